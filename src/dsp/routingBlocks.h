#pragma once

// The blocks that open and close a parallel branch, plain gain stages, the
// test tone, and the two stateless blocks every graph shares (silence and the
// mean of two channels).
//
// Parameters arrive through setParam on the committing thread while process
// may be running on the audio thread; every parameter is one atomic value
// written whole (relaxed: no other memory hangs on it, see dsp/blockParams.h),
// and process reads each one once per call.

#include "dsp/block.h"
#include "dsp/blockParams.h"

#include <atomic>
#include <memory>
#include <string>

// Feeds an upper (outputs 0, 1) and a lower (outputs 2, 3) branch from one
// stereo pair; the blend moves the signal between the branches.
class SplitBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 4;

    SplitBlock();

    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<3> params;
};

// Mixes the upper pair (inputs 0, 1) and the lower pair (inputs 2, 3) back into
// one stereo pair, each with its level and pan; the blend crossfades the pairs
// along a smoothstep curve.
class JoinBlock
{
public:
    static constexpr std::int32_t numInputs = 4;
    static constexpr std::int32_t numOutputs = 2;

    JoinBlock();

    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<6> params;
};

// The "gain" parameter rule shared by the gain blocks and the signal flow's own
// gain stages: for "gain", the number in dB (0 for a null or non-number value),
// used within dsp::levelBound; any other id leaves the gain unchanged.
void applyGainParam(std::atomic<float>& gain, const std::string& id, const ParamValue* value);

class StereoGainBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    void setParam(const std::string& id, const ParamValue* value) { applyGainParam(gain, id, value); }
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    std::atomic<float> gain{0.0f}; // dB
};

class MonoGainBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    void setParam(const std::string& id, const ParamValue* value) { applyGainParam(gain, id, value); }
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    std::atomic<float> gain{0.0f}; // dB
};

// A sine for calibration and level checks: "level" in dB, "freq" in Hz.
class ToneGeneratorBlock
{
public:
    static constexpr std::int32_t numInputs = 0;
    static constexpr std::int32_t numOutputs = 1;

    ToneGeneratorBlock();

    void setParam(const std::string& id, const ParamValue* value) { params.set(id, value); }
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<2> params; // both hidden: the tone has no descriptor
    // Audio thread only.
    float phase = 0.0f; // radians, kept within -pi ... pi
    float increment = 0.0f;
};

// (left + right) / 2: how the graph turns two channels into one. Stateless,
// so one object serves every graph.
class Mean2Block final : public BlockInstanceWrapper
{
public:
    static const std::shared_ptr<Mean2Block>& instance();

    Mean2Block() : BlockInstanceWrapper(2, 1) {}

    void prepare(const dsp::BlockProcessInfo&) override {}
    void process(const float* const* inputs, float* const* outputs,
                 const dsp::BlockProcessInfo& info) override;
    void setParam(const std::string&, const ParamValue*) override {}
    dsp::BlockDescriptor getDescriptor() override { return dsp::emptyDescriptor; }
    void* getBlock() override { return this; }
};

// Silence: the graph's source for an input nothing is connected to.
class ZerosBlock final : public BlockInstanceWrapper
{
public:
    static const std::shared_ptr<ZerosBlock>& instance();

    ZerosBlock() : BlockInstanceWrapper(0, 1) {}

    void prepare(const dsp::BlockProcessInfo&) override {}
    void process(const float* const* inputs, float* const* outputs,
                 const dsp::BlockProcessInfo& info) override;
    void setParam(const std::string&, const ParamValue*) override {}
    dsp::BlockDescriptor getDescriptor() override { return dsp::emptyDescriptor; }
    void* getBlock() override { return this; }
};
