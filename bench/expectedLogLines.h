#pragma once

// Keeps the log lines a benchmark expects out of its table. While alive,
// standard error (where the log's debugger output goes) is sent to
// /dev/null and every logged line is collected; at the end the lines that
// contain none of the expected texts are written to standard error after all,
// so an unexpected error still shows.

#include "core/logging.h"

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench
{

class ExpectedLogLines
{
public:
    explicit ExpectedLogLines(std::initializer_list<const char*> expectedTexts) : expected(expectedTexts)
    {
        std::fflush(stderr);
        savedStderr = dup(STDERR_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (savedStderr >= 0 && devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        if (devNull >= 0)
            close(devNull);
    }

    ~ExpectedLogLines()
    {
        capture.reset();
        std::fflush(stderr);
        if (savedStderr >= 0)
        {
            dup2(savedStderr, STDERR_FILENO);
            close(savedStderr);
        }
        for (const auto& line : lines)
            if (!isExpected(line))
                std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    ExpectedLogLines(const ExpectedLogLines&) = delete;
    ExpectedLogLines& operator=(const ExpectedLogLines&) = delete;

private:
    bool isExpected(const std::string& line) const
    {
        for (const char* text : expected)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<const char*> expected;
    std::vector<std::string> lines;
    int savedStderr = -1;
    // Lines from any thread are added under the log's lock; the capture ends
    // before they are read.
    std::optional<qdx::core::ScopedLogCapture> capture{std::in_place,
                                                      [this](const std::string& line) { lines.push_back(line); }};
};

} // namespace bench
