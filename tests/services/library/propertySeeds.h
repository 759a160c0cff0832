#pragma once

// Seeds for the library's property tests, which draw their cases from seeded
// generators of their own. Every run uses a fixed table of seeds, so a failure
// in CI repeats on any machine from the seed it prints; GRAVELUME_PROPERTY_RUNS
// raises the number of runs for a local soak, continuing past the table with
// the seeds that follow its last one.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace libraryTestSupport
{

inline constexpr std::uint64_t propertySeedTable[] = {
    0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004, 0x5eed0005,
    0x5eed0006, 0x5eed0007, 0x5eed0008, 0x5eed0009, 0x5eed000a,
};

// The number of runs: everyday, or GRAVELUME_PROPERTY_RUNS when that is a
// larger number.
inline std::size_t propertyRuns(std::size_t everyday)
{
    const char* value = std::getenv("GRAVELUME_PROPERTY_RUNS");
    if (value == nullptr)
        return everyday;
    char* end = nullptr;
    const unsigned long long asked = std::strtoull(value, &end, 10);
    return end != value && *end == '\0' && asked > everyday ? static_cast<std::size_t>(asked) : everyday;
}

// One seed per group of runsPerSeed runs: the table first, then its last seed + 1, + 2 ...
inline std::vector<std::uint64_t> propertySeeds(std::size_t runs, std::size_t runsPerSeed)
{
    std::vector<std::uint64_t> seeds;
    const std::size_t count = (runs + runsPerSeed - 1) / runsPerSeed;
    for (std::size_t i = 0; i < count; ++i)
        seeds.push_back(i < std::size(propertySeedTable)
                            ? propertySeedTable[i]
                            : propertySeedTable[std::size(propertySeedTable) - 1] +
                                  (i - std::size(propertySeedTable) + 1));
    return seeds;
}

} // namespace libraryTestSupport
