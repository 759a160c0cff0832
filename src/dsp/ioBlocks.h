#pragma once

// The fixed first and last stages of every chain. The input scales the
// interface signal to the chain's internal level; the output applies the
// output level (with a short glide, so level changes do not click) and an
// optional peak limiter, and lets no NaN or infinite sample through to the
// host. Both carry the host channel selections as list parameters that the
// signal flow reads from the slot's values; the blocks themselves only offer
// the options.
//
// setParam may overlap process: each parameter is one atomic value written
// whole, read once per process call.

#include "dsp/block.h"
#include "dsp/blockHelpers.h"
#include "dsp/blockParams.h"

#include <cmath>
#include <string>

class InputBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    // Reads "channelList" (a ValueList of index text and channel name, the
    // options of both channel selections) and "defaultMono" (a toggle; mono
    // stays on when it is absent or not a toggle). Other entries are ignored.
    explicit InputBlock(const dsp::ParamMap& ctorParams);

    // "interfaceLevel" (dBu) and "gain" (dB), each used within dsp::levelBound;
    // the channel selections and "mono" belong to the signal flow and are not
    // stored here.
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    // The interface level at which the input passes unscaled (about 11.2449 dBu).
    const float referenceLevelDb = 20.0f * std::log10(3.6495833f);
    dsp::NumberParams<5> params; // mono and the channel options as construction gave them
};

class OutputBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    // Reads "channelList" as the input does; other entries are ignored.
    explicit OutputBlock(const dsp::ParamMap& ctorParams);

    // "level" (dB, used within dsp::levelBound) and "limiter" (toggle).
    void setParam(const std::string& id, const ParamValue* value);
    // Reports the current level; the limiter always reports off as its default.
    dsp::BlockDescriptor getDescriptor() const;

    // A NaN or infinite sample (from the input or from a level no float
    // holds) leaves as 0; the limiter's envelope skips it, so the signal
    // returns unharmed with the next finite sample.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // Any thread: how many runs of non-finite samples were silenced since the
    // previous call (the signal flow reports them; process never logs).
    std::uint32_t takeNonFiniteEpisodes() noexcept { return guard.takeEpisodes(); }

private:
    dsp::NumberParams<4> params; // the channel options as construction gave them

    // Audio thread only.
    float levelGain = 1.0f; // glides towards the level's gain
    float envelope = 0.0f;  // limiter peak envelope; held while the limiter is off
    dsp::NonFiniteGuard guard;
};
