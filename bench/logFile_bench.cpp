// Where the benchmarks' log lines go: the blocks, databases and services they
// set up log as they do in the program (migrations, kernel levels, a reverb
// waiting for its tail), and on the terminal those lines would land between
// the rows of the table. From before the first benchmark runs, every line goes
// to gravelume_bench.log beside the program instead, and one line on standard
// error says where. Should the file not open, the lines stay on standard error.
//
// The file is fed through a log capture rather than the log's own file: the
// processor benchmarks start services, which open a log file of their own in
// a data folder that is deleted afterwards, and mute the lines with a capture
// of their own while they run. Once they end, this capture is the newest
// again, so later lines still reach the file.

#include "core/logging.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace logFileBench
{
namespace
{
const bool logToFile = []
{
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return false;
    const auto path = program.parent_path() / "gravelume_bench.log";
    // Neither is ever destroyed: benchmark threads may still log while static
    // destructors run.
    auto* file = new std::ofstream(path, std::ios::out | std::ios::trunc);
    if (!file->is_open())
        return false;
    new qdx::core::ScopedLogCapture(
        [file](const std::string& line)
        {
            *file << line << '\n';
            file->flush();
        });
    qdx::core::setDebugOutput(false);
    std::fprintf(stderr, "Log lines: %s\n", path.c_str());
    return true;
}();
} // namespace

} // namespace logFileBench
