#pragma once

// The processing block: a fixed number of input and output channels, prepared
// for a sample rate, processing one buffer of 32-bit float samples per call.
// Block classes are plain classes; BlockTypeInstanceWrapper adapts each one to
// the abstract BlockInstanceWrapper through which the signal flow owns it.

#include "dsp/params.h"

#include <cstdint>
#include <string>
#include <utility>

namespace dsp
{

struct BlockProcessInfo
{
    std::uint64_t numSamples = 0; // samples per channel in this call
    float sampleRate = 48000.0f;
    // The host renders offline (faster or slower than real time): a block may
    // wait for its own background work without that being a fault.
    bool offline = false;
};

} // namespace dsp

class BlockInstanceWrapper
{
public:
    BlockInstanceWrapper(std::int32_t inputs, std::int32_t outputs)
        : numInputChannels(inputs), numOutputChannels(outputs)
    {
    }
    virtual ~BlockInstanceWrapper() = default;

    // Before the first process and whenever the signal flow is prepared.
    virtual void prepare(const dsp::BlockProcessInfo& info) = 0;
    // Reads numSamples from each input pointer, writes numSamples to each output
    // pointer; channels in graph port order (port 0 is left). Audio thread.
    virtual void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info) = 0;
    // Applies one parameter. Unknown ids are ignored; a null value or one of
    // another kind counts as 0 / false. May overlap process of the same block:
    // the new value takes effect at the latest with the next process call.
    virtual void setParam(const std::string& id, const ParamValue* value) = 0;
    // Current parameter values are reported as the defaults.
    virtual dsp::BlockDescriptor getDescriptor() = 0;
    // The concrete block object, for callers that need it.
    virtual void* getBlock() = 0;

    const std::int32_t numInputChannels;
    const std::int32_t numOutputChannels;
};

namespace dsp::detail
{
template <typename T>
concept HasPrepare = requires(T& t, const BlockProcessInfo& i) { t.prepare(i); };
template <typename T>
concept HasSetParam = requires(T& t, const std::string& id, const ParamValue* v) { t.setParam(id, v); };
template <typename T>
concept HasDescriptor = requires(T& t) {
    {
        t.getDescriptor()
    } -> std::convertible_to<BlockDescriptor>;
};
// A block class that states its own channel counts (every block of the type
// table and every system block does: the table and the descriptor read them).
template <typename T>
concept DeclaresChannels = requires {
    {
        T::numInputs
    } -> std::convertible_to<std::int32_t>;
    {
        T::numOutputs
    } -> std::convertible_to<std::int32_t>;
};
} // namespace dsp::detail

template <typename T>
class BlockTypeInstanceWrapper final : public BlockInstanceWrapper
{
public:
    template <typename... Args>
    BlockTypeInstanceWrapper(std::int32_t inputs, std::int32_t outputs, Args&&... args)
        : BlockInstanceWrapper(inputs, outputs), block(std::forward<Args>(args)...)
    {
    }

    // T default-constructed, with the channel counts it states.
    BlockTypeInstanceWrapper()
        requires dsp::detail::DeclaresChannels<T>
        : BlockInstanceWrapper(T::numInputs, T::numOutputs)
    {
    }

    void prepare(const dsp::BlockProcessInfo& info) override
    {
        if constexpr (dsp::detail::HasPrepare<T>)
            block.prepare(info);
    }
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info) override
    {
        block.process(inputs, outputs, info);
    }
    void setParam(const std::string& id, const ParamValue* value) override
    {
        if constexpr (dsp::detail::HasSetParam<T>)
            block.setParam(id, value);
    }
    dsp::BlockDescriptor getDescriptor() override
    {
        if constexpr (dsp::detail::HasDescriptor<T>)
            return block.getDescriptor();
        else
            return dsp::emptyDescriptor;
    }
    void* getBlock() override { return &block; }

    T& get() { return block; }

private:
    T block;
};
