#include "core/logging.h"

#include "core/privateFiles.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qdx::core
{
namespace
{
struct LogState
{
    std::mutex lock;
    int file = -1;
    std::function<void(const std::string&)> capture;
    bool debugOutput = true;
};

// Never destroyed: threads may still log while static destructors run.
LogState& state()
{
    static auto* s = new LogState();
    return *s;
}

// The debugger output; standard error where there is no debugger output.
void writeDebugOutput(const std::string& textWithNewline)
{
    std::fwrite(textWithNewline.data(), 1, textWithNewline.size(), stderr);
    std::fflush(stderr);
}

// The log, opened for appending, never through a link (its folder may once
// have been writable by others), as a plain file of this account's alone.
//
// The standalone program and the plug-ins share the data folder, so several
// processes may write this file at once: each holds a shared lock on it while
// it has it open, and only a start that finds no holder (its exclusive try
// succeeds) empties it first. So a start never destroys another's lines, and
// lines from several processes land whole, since each is one appending write.
int openLog(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return -1;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::fchmod(fd, S_IRUSR | S_IWUSR); // best effort: the data folder is private anyway
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ftruncate(fd, 0) != 0)
    {
        // Kept as it is: appending to the last run's lines loses nothing.
    }
    // Held (after the exclusive one, not atomically: another start may empty
    // the file in between, before this process has written a line) until
    // the file is closed. Without locks (some network file systems) every
    // start appends.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR)
    {
    }
    return fd;
}
} // namespace

void initLogging(const std::string& pathUtf8)
{
    auto& s = state();
    {
        std::lock_guard guard(s.lock);
        // Closed first, which also gives up this process's hold on the file:
        // reopening the same log empties it unless another process has it.
        if (s.file >= 0)
        {
            ::close(s.file);
            s.file = -1;
        }
        s.file = openLog(std::filesystem::path(std::u8string(pathUtf8.begin(), pathUtf8.end())));
        if (s.file >= 0)
            return;
    }
    // Only after releasing the lock: logMessage takes it again.
    LOG_ERROR("Failed to open log file: " << pathUtf8);
}

void logMessage(const char* line)
{
    if (line == nullptr)
        line = "";
    try
    {
        auto& s = state();
        const std::string text = std::string(line) + '\n';
        std::lock_guard guard(s.lock);
        if (s.debugOutput)
            writeDebugOutput(text);
        // One unbuffered write per line: after a crash the file holds every line before it.
        // A full disk costs log lines, never the caller: the error is dropped.
        if (s.file >= 0)
            writeAll(s.file, text.data(), text.size());
        if (s.capture)
            s.capture(line);
    }
    catch (...)
    {
        // Logging never fails outward.
    }
}

void setDebugOutput(bool enabled)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.debugOutput = enabled;
}

ScopedLogCapture::ScopedLogCapture(std::function<void(const std::string&)> sink)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    previous = std::exchange(s.capture, std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.capture = std::move(previous);
}

} // namespace qdx::core
