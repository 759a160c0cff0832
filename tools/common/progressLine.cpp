/*
 * Keeps a single terminal line up to date by overwriting it, and blanks it on destruction if it
 * was ever drawn.
 */
#include "progressLine.h"

#include <cstdio>

#include <unistd.h>

namespace render
{

ProgressLine::ProgressLine(int terminalDescriptor, double totalSeconds)
    : terminal(terminalDescriptor), total(totalSeconds)
{
    update(0.0);
}

ProgressLine::~ProgressLine()
{
    if (shown)
        show("");
}

void ProgressLine::update(double seconds)
{
    if (terminal < 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next)
        return;
    next = now + std::chrono::milliseconds(100);
    char text[128];
    // With a total of 120, 30 seconds give "30.0 of 120.0 s (25 %)" and 125 give "120.0 s and 5.0
    // s of tail". A total of 0 shows 100 %, which avoids a division by zero.
    if (seconds <= total)
        std::snprintf(text, sizeof text, "%.1f of %.1f s (%d %%)", seconds, total,
                      total > 0.0 ? static_cast<int>(100.0 * seconds / total) : 100);
    else
        std::snprintf(text, sizeof text, "%.1f s and %.1f s of tail", total, seconds - total);
    show(text);
    shown = true;
}

void ProgressLine::show(const std::string& text)
{
    // Back to the start of the line, the text, and the rest of the old line erased.
    const std::string line = "\r" + text + "\x1b[K";
    for (std::size_t written = 0; written < line.size();)
    {
        const ssize_t n = ::write(terminal, line.data() + written, line.size() - written);
        // A failed write is ignored: losing the progress display must not end the run.
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace render
