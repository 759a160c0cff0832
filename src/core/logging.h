#pragma once

// One process-wide log. Every line goes to the debugger output (standard error
// where there is none) and, once initLogging has opened it, to the log file. Lines
// are built at the call site, outside the lock, and written whole under one
// process-wide lock, flushed per line.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace qdx::core
{

// Opens the log file at pathUtf8 (mode 0600 when new), closing any previous
// one. It starts empty unless another process has it open (the standalone
// program and the plug-ins share it): then this process appends. A link, or
// anything but a plain file, at that name is not opened. On failure logs one
// ERROR line, which reaches the debugger output only, and carries on without
// a file. Never throws.
void initLogging(const std::string& pathUtf8);

// Writes one finished line (no trailing line break). Never throws.
void logMessage(const char* line);

// Whether lines also go to the debugger output: on from the start. A program
// whose standard error its user reads for something else (the benchmarks,
// which print their table beside it) turns it off after opening a log file.
void setDebugOutput(bool enabled);

// The file name part of a source path: everything after the last '/' or '\'.
constexpr std::string_view sourceBaseName(std::string_view path)
{
    const auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Test aid: while alive, every logged line is also handed to the callback
// (under the log lock, so the callback must not log). Nests; the newest wins.
class ScopedLogCapture
{
public:
    explicit ScopedLogCapture(std::function<void(const std::string&)> sink);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

private:
    std::function<void(const std::string&)> previous;
};

namespace detail
{
template <typename Build> void logLine(const char* prefix, Build&& build, std::string_view file, int line)
{
    std::ostringstream out;
    out << prefix;
    build(out);
    out << " (" << sourceBaseName(file) << ':' << line << ')';
    logMessage(out.str().c_str());
}
} // namespace detail

} // namespace qdx::core

// Usage: LOG_ERROR("Failed to open log file: " << path);
#define QDX_LOG_AT(prefix, expr)                                                                             \
    ::qdx::core::detail::logLine(                                                                            \
        prefix, [&](std::ostringstream& qdxLogStream_) { qdxLogStream_ << expr; }, __FILE__, __LINE__)
#define LOG_INFO(expr) QDX_LOG_AT("INFO: ", expr)
#define LOG_WARNING(expr) QDX_LOG_AT("WARNING: ", expr)
#define LOG_ERROR(expr) QDX_LOG_AT("ERROR: ", expr)
