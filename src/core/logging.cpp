#include "core/logging.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

namespace qdx::core
{
namespace
{
struct LogState
{
    std::mutex lock;
    std::unique_ptr<std::ofstream> stream;
    std::function<void(const std::string&)> capture;
};

// Never destroyed: threads may still log while static destructors run.
LogState& state()
{
    static auto* s = new LogState();
    return *s;
}
} // namespace

void initLogging(const std::string& pathUtf8)
{
    auto& s = state();
    {
        std::unique_lock guard(s.lock);
        auto next = std::make_unique<std::ofstream>(pathUtf8, std::ios::out | std::ios::trunc);
        if (next->is_open())
        {
            s.stream = std::move(next);
            return;
        }
        s.stream.reset();
    }
    // The lock is released first: logMessage takes it again.
    LOG_ERROR("Failed to open log file: " << pathUtf8);
}

void logMessage(const char* line)
{
    try
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        if (s.stream)
        {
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
