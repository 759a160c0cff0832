#pragma once

// How many times a soak test repeats its rounds (kills, racing processes).
// The everyday test command runs enough rounds to catch a fault that shows up
// often; GRAVELUME_FULL_SOAK=1 runs the full count, for changes to the code
// these tests guard and for the rare interleavings.

#include <cstdlib>
#include <string_view>

namespace testSupport
{

inline int soakRounds(int everyday, int full)
{
    const char* value = std::getenv("GRAVELUME_FULL_SOAK");
    return value != nullptr && std::string_view(value) == "1" ? full : everyday;
}

} // namespace testSupport
