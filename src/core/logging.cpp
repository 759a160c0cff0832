#include "core/logging.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

namespace qdx::core
{
namespace
{
struct LogState
{
    std::mutex lock;
    std::unique_ptr<std::ofstream> stream;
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
#if defined(_WIN32)
    OutputDebugStringA(textWithNewline.c_str());
#else
    std::fwrite(textWithNewline.data(), 1, textWithNewline.size(), stderr);
    std::fflush(stderr);
#endif
}
} // namespace

void initLogging(const std::string& pathUtf8)
{
    auto& s = state();
    {
        std::lock_guard guard(s.lock);
        // The UTF-8 text as the platform's path (wide on Windows).
        const std::filesystem::path path(std::u8string(pathUtf8.begin(), pathUtf8.end()));
        // Plain output mode: an existing file is truncated, a missing one created.
        auto next = std::make_unique<std::ofstream>(path, std::ios::out);
        // Either way the previous stream is closed: after a failure there is no file.
        s.stream.reset();
        if (next->is_open())
        {
            s.stream = std::move(next);
            return;
        }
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
        std::lock_guard guard(s.lock);
        if (s.debugOutput)
            writeDebugOutput(std::string(line) + '\n');
        if (s.stream)
        {
            // Flushed per line, so after a crash the file holds every line before it.
            *s.stream << line << '\n';
            s.stream->flush();
        }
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
