#pragma once

// A circular buffer of past samples with fractional reads, owned by one block
// and made by its prepare. Within a sample a block reads its taps before it
// writes, so a delay of d samples returns the sample written d samples ago
// (linearly interpolated between the two neighbours of a fractional d).
//
// Every delay a caller can compute is safe: a delay is limited to
// 1 ... length - 2 samples before it becomes an index (NaN counts as 1, +inf as
// length - 2), so no parameter value reads outside the buffer. A non-finite
// sample is stored as 0, so one NaN input cannot keep a feedback loop silent
// (or NaN) for good. A line shorter than 3 samples (or a default-made one, before
// prepare) holds nothing and reads 0.
//
// Audio thread only, except construction and assignment (prepare).

#include <cmath>
#include <cstdint>
#include <vector>

namespace dsp
{

class DelayLine
{
public:
    DelayLine() = default;
    // A silent line of length samples; lengths below 3 make an empty line.
    explicit DelayLine(std::int32_t length);

    std::int32_t length() const noexcept { return size; }
    // The longest delay a read gives: length - 2 (0 for an empty line).
    float longestDelay() const noexcept
    {
        return size >= minimumLength ? static_cast<float>(size - 2) : 0.0f;
    }

    float read(float delaySamples) const noexcept
    {
        if (size < minimumLength)
            return 0.0f;
        const float longest = static_cast<float>(size - 2);
        float d = delaySamples;
        if (!(d >= 1.0f)) // NaN and everything below 1
            d = 1.0f;
        else if (d > longest)
            d = longest;
        const auto n = static_cast<std::int32_t>(d);
        const float fraction = d - static_cast<float>(n);
        std::int32_t i = writeIndex - n;
        if (i < 0)
            i += size;
        std::int32_t j = i - 1;
        if (j < 0)
            j += size;
        return (1.0f - fraction) * samples[static_cast<std::size_t>(i)] +
               fraction * samples[static_cast<std::size_t>(j)];
    }

    void write(float sample) noexcept
    {
        if (size < minimumLength)
            return;
        samples[static_cast<std::size_t>(writeIndex)] = std::isfinite(sample) ? sample : 0.0f;
        if (++writeIndex == size)
            writeIndex = 0;
    }

private:
    static constexpr std::int32_t minimumLength = 3;

    std::vector<float> samples;
    std::int32_t size = 0;
    std::int32_t writeIndex = 0; // always 0 ... size - 1
};

// The length of a line holding seconds at sampleRate, truncated as the blocks
// size their lines: fs x seconds samples (480 for 10 ms at 48 kHz). A rate that is not positive and
// finite gives 0 (an empty line); lengths are capped at 2^24 samples, the
// largest count whose every delay a float still holds exactly.
std::int32_t delayLineLength(float sampleRate, double seconds) noexcept;

} // namespace dsp
