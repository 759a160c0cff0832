/*
 * Points descriptor 2 at a temporary file while a tool runs and copies the text back, whole,
 * filtered or not at all, once the outcome is known. The constructor saves the real descriptor in
 * original; release, drop and the destructor all go through restore, which puts it back and does
 * its work only once because it resets original. runTool ties this to the outcome: release for a
 * finished run or an unexpected exception, drop for BadInput. Its report lines follow that call,
 * so they reach the real standard error.
 */
#include "heldStandardError.h"

#include "harnessFiles.h"
#include "toolOptions.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define GRAVELUME_SANITIZED 1
#endif

namespace render
{

namespace
{
void pointSanitizerReportsAt([[maybe_unused]] int descriptor)
{
#ifdef GRAVELUME_SANITIZED
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(descriptor)));
#endif
}
} // namespace

HeldStandardError::HeldStandardError()
{
    // Text still buffered was written before holding began; unflushed, it would land in the held
    // file.
    std::cerr.flush();
    std::fflush(stderr);
    held = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (held < 0)
    {
        // A file system without unnamed files: a named one, unlinked at once.
        char name[] = P_tmpdir "/gravelume-render-XXXXXX";
        held = ::mkostemp(name, O_CLOEXEC);
        if (held < 0)
            return;
        ::unlink(name);
    }
    // The copy gets a number of 3 or above, so it cannot take the place of a closed standard
    // stream, and close-on-exec keeps it from programs started meanwhile.
    original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original < 0 || ::dup2(held, STDERR_FILENO) < 0)
    {
        if (original >= 0)
            ::close(original);
        ::close(held);
        original = held = -1;
        return;
    }
    pointSanitizerReportsAt(original);
}

HeldStandardError::~HeldStandardError()
{
    restore(false, {});
}

void HeldStandardError::release(const std::function<bool(const std::string&)>& drop)
{
    restore(true, drop);
}

void HeldStandardError::drop()
{
    restore(false, {});
}

int HeldStandardError::terminal() const
{
    // While nothing is held, descriptor 2 itself is the real one.
    const int real = original >= 0 ? original : STDERR_FILENO;
    return ::isatty(real) == 1 ? real : -1;
}

namespace
{
void writeAll(const char* bytes, std::size_t n)
{
    for (std::size_t written = 0; written < n;)
    {
        const ssize_t w = ::write(STDERR_FILENO, bytes + written, n - written);
        if (w <= 0)
            return;
        written += static_cast<std::size_t>(w);
    }
}
} // namespace

void HeldStandardError::restore(bool passOn, const std::function<bool(const std::string&)>& drop)
{
    if (original < 0)
        return;
    // Flushed while descriptor 2 still leads to the temporary file, so buffered text is held or
    // dropped with the rest instead of slipping out.
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(original, STDERR_FILENO);
    pointSanitizerReportsAt(STDERR_FILENO);
    ::close(original);
    original = -1;

    if (passOn)
    {
        char buffer[65536];
        std::string line; // the unfinished line, while lines are picked
        for (off_t at = 0;;)
        {
            // Reads at an offset of its own: the descriptor's shared position stands where the
            // last held write ended, so a plain read would miss the text.
            const ssize_t n = ::pread(held, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            at += n;
            if (!drop)
            {
                writeAll(buffer, static_cast<std::size_t>(n));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i)
            {
                if (buffer[i] != '\n')
                {
                    line += buffer[i];
                    continue;
                }
                if (!drop(line))
                    writeAll((line += '\n').data(), line.size());
                line.clear();
            }
        }
        // Text after the last line break is offered to drop as well, and passed on without adding
        // a break.
        if (!line.empty() && !drop(line))
            writeAll(line.data(), line.size());
    }
    ::close(held);
    held = -1;
}

namespace
{
void reportLine(const std::string& line)
{
    std::cerr << escapeForOneLine(line) << std::endl;
}
} // namespace

int runTool(const char* toolName, const char* helpText,
            const std::function<ToolOutcome(const std::vector<std::string>&, int terminal)>& run, int argc,
            char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")
        {
            std::cout << helpText << std::flush;
            return 0;
        }
    HeldStandardError held;
    try
    {
        const ToolOutcome outcome = run(std::vector<std::string>(argv + 1, argv + argc), held.terminal());
        held.release(outcome.dropLine);
        reportLine(outcome.summary);
        if (outcome.problem.empty())
            return 0;
        reportLine(std::string(toolName) + ": " + outcome.problem);
        return 1;
    }
    catch (const BadInput& e)
    {
        held.drop();
        reportLine(std::string(toolName) + ": " + e.what());
        return 2;
    }
    catch (const std::exception& e)
    {
        held.release();
        reportLine(std::string(toolName) + ": failed: " + e.what());
        return 1;
    }
}

} // namespace render

// This file's own: in a unity batch, other sources follow it.
#undef GRAVELUME_SANITIZED
