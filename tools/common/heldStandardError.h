#pragma once

// Standard error while a run's outcome is open. A run that fails on bad input
// reports exactly one line, yet the engine logs as it goes (a preset's
// migration, a block that cannot be resolved) and JUCE may print messages of
// its own. So everything written to standard error meanwhile is held in an
// unnamed temporary file and passed on only once the run is known to have
// got that far: in full after a success, not at all after bad input.
//
// Sanitizer reports keep going straight to the real standard error.

#include <functional>
#include <string>
#include <vector>

namespace render
{

class HeldStandardError
{
public:
    // Starts holding. When that is not possible (no temporary file), lines
    // pass straight through instead.
    HeldStandardError();
    // Drops what is still held.
    ~HeldStandardError();
    HeldStandardError(const HeldStandardError&) = delete;
    HeldStandardError& operator=(const HeldStandardError&) = delete;

    // Ends holding and writes out what was held, but for the lines `drop`
    // picks (without their line break), when given.
    void release(const std::function<bool(const std::string&)>& drop = {});
    // Ends holding and forgets what was held.
    void drop();

    // Where a run may show its progress, one line updated in place: the real
    // standard error when that is a terminal, else -1.
    int terminal() const;

private:
    void restore(bool passOn, const std::function<bool(const std::string&)>& drop);

    int original = -1; // the real standard error, while holding
    int held = -1;     // the temporary file
};

// What a run that got to its end reports.
struct ToolOutcome
{
    std::string summary;
    // Empty when the run did what was asked; otherwise what went wrong although
    // the output was written (status 1).
    std::string problem;
    // Held lines not to pass on: those the problem line stands for.
    std::function<bool(const std::string&)> dropLine;
};

// The main of a command-line tool: runs `run` on the arguments while standard
// error is held, and reports its summary line (status 0, or 1 followed by
// "<tool>: <problem>"), "<tool>: <reason>" for bad input (status 2, nothing
// else), or "<tool>: failed: <reason>" (status 1). Every report is one line.
// `run` gets the terminal for its progress line (-1 when there is none).
// With --help or -h among the arguments it only prints help on standard
// output and returns 0.
int runTool(const char* toolName, const char* helpText,
            const std::function<ToolOutcome(const std::vector<std::string>&, int terminal)>& run, int argc,
            char** argv);

} // namespace render
