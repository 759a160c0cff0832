#pragma once

// A run's progress on the terminal: one line, rewritten in place a few times a
// second, and erased when the run ends so that the report lines follow on a
// clean line. Without a terminal it shows nothing, so that logs and pipes get
// only the report.

#include <chrono>
#include <cstdint>
#include <string>

namespace render
{

class ProgressLine
{
public:
    // terminal: a descriptor open on a terminal, or -1 for none. totalSeconds:
    // the length of the input, in seconds of audio.
    ProgressLine(int terminal, double totalSeconds);
    // Erases the line.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Seconds of audio done so far; past the input's length they count as its
    // tail. Rewrites the line at most ten times a second.
    void update(double seconds);

private:
    void show(const std::string& text);

    int terminal;
    double total;
    std::chrono::steady_clock::time_point next{};
    bool shown = false;
};

} // namespace render
