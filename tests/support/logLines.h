/*
 * Collects log lines through a capture callback into a mutex-guarded list, which readers get as
 * copies, whole or errors only; a free function trims such copies for comparison.
 */
#pragma once

// Every line logged while an object of this class lives, from any thread.

#include "core/logging.h"

#include <mutex>
#include <string>
#include <vector>

namespace testSupport
{

class LogLines
{
public:
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::vector<std::string> errors()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.rfind("ERROR: ", 0) == 0)
                found.push_back(line);
        return found;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
    // Declared last, so it is built after and destroyed before the mutex and list its callback
    // uses.
    qdx::core::ScopedLogCapture capture{[this](const std::string& line)
                                        {
                                            std::lock_guard lock(mutex);
                                            lines.push_back(line);
                                        }};
};

// The lines without their " (file:line)" suffix.
inline std::vector<std::string> withoutSourceLocations(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    // Cuts at the last " (", so "ERROR: x (a.cpp:3)" gives "ERROR: x"; with none, rfind returns
    // npos and the line stays whole.
    for (const auto& line : lines)
        out.push_back(line.substr(0, line.rfind(" (")));
    return out;
}

} // namespace testSupport
