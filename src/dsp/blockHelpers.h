#pragma once

// Small pieces the built-in blocks share: level conversion, descriptor
// entries, parameter stores and the guard against non-finite samples.
// Parameters are single atomics, written by the committing thread and read by
// the audio thread, so relaxed order suffices.
//
// Numbers from presets. A preset may hold any double (1e300, -1e30, a level
// of 1000 dB); blocks work in float. Every block therefore reads a number
// parameter with storeNumber and a NumberBound:
// - the double is narrowed with narrowToFloat, never with a plain cast (a
//   double beyond float's range makes a plain cast undefined behaviour);
// - the block works with the value limited to the bound, while the preset
//   keeps what it stores (the signal flow never writes the bounded value
//   back), so saving a preset loses nothing.
// Choose the bound so that every value the block can meet in a valid preset
// passes unchanged and the block's arithmetic stays finite at both ends:
// levelBound for levels in dB or dBu, the knob's own range where the block's
// law already limits the value (a blend of 0 ... 1, a pan of -1 ... +1), and
// no bound where the block handles any finite float itself.

#include "dsp/params.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace dsp
{

// The order of every parameter load and store (see above).
inline constexpr auto relaxed = std::memory_order_relaxed;

// The closed range a block keeps a number parameter's working value in.
struct NumberBound
{
    float lowest = -std::numeric_limits<float>::max();
    float highest = std::numeric_limits<float>::max();
};

// Levels and gains in dB or dBu. Far beyond every knob and every level the
// capture calibration computes, yet 10^(dB / 20) of the sum of two such
// levels stays a finite float (10^20), so no gain becomes infinite and no
// silent input becomes inf x 0 = NaN.
inline constexpr NumberBound levelBound{-200.0f, 200.0f};

// A double as a float without undefined behaviour: values beyond float's range
// saturate at the largest finite float of their sign, infinities included;
// NaN gives 0.
constexpr float narrowToFloat(double value) noexcept
{
    if (value != value)
        return 0.0f;
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -largest, largest));
}

// Gain of a level in dB; finite for every level within levelBound.
inline float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// A number knob showing value as its current setting, with two decimals.
inline ParamDescriptor numberDescriptor(const char* id, const char* label, double min, double max,
                                        float value, Unit unit)
{
    return {id, label, NumberSpec{min, max, static_cast<double>(value), 2, unit}};
}

inline ParamDescriptor toggleDescriptor(const char* id, const char* label, bool value)
{
    return {id, label, ToggleSpec{value}};
}

// Stores a number parameter as the block works with it: 0 for a null, wrong
// kind or non-finite value (numberParam), then limited to bound and narrowed.
inline void storeNumber(std::atomic<float>& member, const std::string& id, const ParamValue* value,
                        NumberBound bound = {})
{
    const double number = std::clamp(numberParam(id, value), static_cast<double>(bound.lowest),
                                     static_cast<double>(bound.highest));
    member.store(narrowToFloat(number), std::memory_order_relaxed);
}

inline void storeBool(std::atomic<bool>& member, const std::string& id, const ParamValue* value)
{
    member.store(boolParam(id, value), std::memory_order_relaxed);
}

// The local data behind a reference parameter (an item revision or a blob)
// once the signal flow has resolved it; null for a missing, unresolved or
// other kind of value.
inline const ResolvedItemData* resolvedReference(const ParamMap& params, const std::string& id)
{
    const ParamValue* value = params.find(id);
    if (value == nullptr)
        return nullptr;
    if (const auto* revision = std::get_if<ItemRevisionReference>(value); revision && revision->resolved)
        return &*revision->resolved;
    if (const auto* blob = std::get_if<BlobReference>(value); blob && blob->resolved)
        return &*blob->resolved;
    return nullptr;
}

// Silences non-finite samples on their way out: each NaN or infinite sample
// becomes 0, and the signal comes back with the first frame in which every
// channel is finite again. A run of frames holding such samples, across calls,
// is one episode. The audio thread counts episodes; another thread takes the
// count and reports it, so the audio thread neither logs nor allocates.
class NonFiniteGuard
{
public:
    // Audio thread. Checks numSamples frames of the channels in place; null
    // channels are skipped.
    void process(float* const* channels, std::size_t numChannels, std::uint64_t numSamples) noexcept
    {
        // Almost always every sample is finite: one quick pass per channel
        // settles that, and only a buffer holding a bad sample is gone
        // through frame by frame.
        bool anyBad = false;
        for (std::size_t c = 0; c < numChannels; ++c)
            if (channels[c] != nullptr)
                anyBad = anyBad || holdsNonFinite(channels[c], numSamples);
        if (!anyBad)
        {
            if (numSamples > 0)
                inEpisode = false;
            return;
        }

        for (std::uint64_t i = 0; i < numSamples; ++i)
        {
            bool bad = false;
            for (std::size_t c = 0; c < numChannels; ++c)
                if (float* channel = channels[c]; channel != nullptr && !std::isfinite(channel[i]))
                {
                    channel[i] = 0.0f;
                    bad = true;
                }
            if (bad && !inEpisode)
                episodes.fetch_add(1, std::memory_order_relaxed);
            inEpisode = bad;
        }
    }

    // Any thread: the episodes begun since the previous call.
    std::uint32_t takeEpisodes() noexcept { return episodes.exchange(0, std::memory_order_relaxed); }

private:
    // A NaN or infinity is a float whose exponent bits are all set. Written
    // as an integer OR over the buffer, without a branch per sample, so that
    // the compiler vectorises it for any instruction set.
    static bool holdsNonFinite(const float* samples, std::uint64_t numSamples) noexcept
    {
        constexpr std::uint32_t exponent = 0x7f800000u;
        std::uint32_t found = 0;
        for (std::uint64_t i = 0; i < numSamples; ++i)
        {
            std::uint32_t bits;
            std::memcpy(&bits, samples + i, sizeof bits);
            found |= static_cast<std::uint32_t>((bits & exponent) == exponent);
        }
        return found != 0;
    }

    std::atomic<std::uint32_t> episodes{0};
    bool inEpisode = false; // audio thread only
};

} // namespace dsp
