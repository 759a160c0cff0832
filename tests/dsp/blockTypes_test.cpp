#include "dsp/blockTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
// A block with every operation, and one with only process: the wrapper must
// forward to what exists and supply the defaults for the rest.
struct FullBlock
{
    float gain = 1.0f;
    int prepared = 0;
    void prepare(const dsp::BlockProcessInfo&) { ++prepared; }
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            out[0][i] = in[0][i] * gain;
    }
    void setParam(const std::string& id, const ParamValue* value)
    {
        if (id == "gain")
            gain = static_cast<float>(dsp::numberParam(id, value));
    }
    dsp::BlockDescriptor getDescriptor()
    {
        dsp::BlockDescriptor d;
        d.name = "Full";
        d.numInputChannels = d.numOutputChannels = 1;
        return d;
    }
};

struct BareBlock
{
    void process(const float* const*, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            out[0][i] = 0.25f;
    }
};
} // namespace

TEST(BlockTypeInstanceWrapper, ForwardsOrFallsBackToDefaults)
{
    BlockTypeInstanceWrapper<FullBlock> full(1, 1);
    BlockTypeInstanceWrapper<BareBlock> bare(0, 1);
    EXPECT_EQ(full.numInputChannels, 1);
    EXPECT_EQ(bare.numInputChannels, 0);

    const dsp::BlockProcessInfo info{4, 48000.0f};
    full.prepare(info);
    bare.prepare(info);
    EXPECT_EQ(full.get().prepared, 1);

    const ParamValue half = 0.5;
    full.setParam("gain", &half);
    full.setParam("unknown", &half);
    bare.setParam("gain", &half);

    float in[4] = {1, 2, 3, 4}, out[4] = {};
    const float* ins[] = {in};
    float* outs[] = {out};
    full.process(ins, outs, info);
    EXPECT_EQ(out[3], 2.0f);
    bare.process(ins, outs, info);
    EXPECT_EQ(out[0], 0.25f);

    EXPECT_EQ(full.getDescriptor().name, "Full");
    EXPECT_EQ(bare.getDescriptor(), dsp::emptyDescriptor);
    EXPECT_EQ(full.getBlock(), &full.get());
}

TEST(BlockTypeInstanceWrapper, WrongKindValueCountsAsZeroAndDoesNotThrow)
{
    BlockTypeInstanceWrapper<FullBlock> full(1, 1);
    const ParamValue wrong = std::string("loud");
    EXPECT_NO_THROW(full.setParam("gain", &wrong));
    EXPECT_EQ(full.get().gain, 0.0f);
    const ParamValue one = 1.0;
    full.setParam("gain", &one);
    EXPECT_NO_THROW(full.setParam("gain", nullptr));
    EXPECT_EQ(full.get().gain, 0.0f);
}

TEST(BlockTypeTable, UnknownTypeFailsWithItsIdentifier)
{
    for (const std::string id :
         {"00000000-0000-0000-0000-000000000000", "ffffffff-0000-4000-8000-000000000001"})
    {
        signalFlow::SystemBlockInstanceDescriptor d{qdx::core::parseUUID(id), {}};
        try
        {
            createBlockInstance(d);
            FAIL() << "no error for " << id;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "Unknown block type: " + id);
        }
    }
}

TEST(BlockTypeTable, EveryEntryCreatesItsBlockWithTheTableChannelCounts)
{
    for (const auto& [type, factory] : blockTypeFactories())
    {
        SCOPED_TRACE(type.toString());
        const auto block = createBlockInstance({type, {}});
        ASSERT_NE(block, nullptr);
        EXPECT_GE(block->numInputChannels, 0);
        EXPECT_GE(block->numOutputChannels, 0);
        // Unknown ids and wrong kinds are ignored without error by every block.
        const ParamValue text = std::string("?");
        EXPECT_NO_THROW(block->setParam("noSuchParameter", &text));
        EXPECT_NO_THROW(block->setParam("gain", &text));
    }
}

//==============================================================================
namespace
{
// The number parameters of a block as its descriptor lists them, and "gain",
// which the stereo gain block takes without describing it.
std::vector<dsp::ParamDescriptor> numberParams(BlockInstanceWrapper& block)
{
    std::vector<dsp::ParamDescriptor> params;
    for (const auto& p : block.getDescriptor().params)
        if (std::holds_alternative<dsp::NumberSpec>(p.spec))
            params.push_back(p);
    params.push_back({"gain", "Gain", dsp::NumberSpec{}});
    return params;
}

// Runs the block on a full-scale signal; false when any output is not finite.
bool outputStaysFinite(BlockInstanceWrapper& block)
{
    constexpr std::size_t n = 256;
    std::vector<std::vector<float>> in(static_cast<std::size_t>(block.numInputChannels),
                                       std::vector<float>(n));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(block.numOutputChannels),
                                        std::vector<float>(n));
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    for (auto& channel : in)
    {
        for (std::size_t i = 0; i < n; ++i)
            channel[i] = std::sin(0.1f * static_cast<float>(i));
        channel[3] = 0.0f; // silence too: inf x 0 would be NaN
        inputs.push_back(channel.data());
    }
    for (auto& channel : out)
        outputs.push_back(channel.data());
    for (int call = 0; call < 8; ++call)
    {
        block.process(inputs.data(), outputs.data(), {n, 48000.0f});
        for (const auto& channel : out)
            for (const float x : channel)
                if (!std::isfinite(x))
                    return false;
    }
    return true;
}
} // namespace

TEST(BlockTypeTable, EveryNumberParameterAtAnyValueGivesFiniteOutput)
{
    const double hostile[] = {1e30,        -1e30,   1e300,
                              -1e300,      3.5e38,  -3.5e38,
                              1000.0,      -1000.0, std::numeric_limits<double>::infinity(),
                              std::nan("")};
    for (const auto& [type, factory] : blockTypeFactories())
    {
        const auto probe = createBlockInstance({type, {}});
        for (const auto& param : numberParams(*probe))
            for (const double value : hostile)
            {
                SCOPED_TRACE(type.toString() + " " + param.id + " = " + std::to_string(value));
                const auto block = createBlockInstance({type, {}});
                block->prepare({256, 48000.0f});
                const ParamValue v = value;
                block->setParam(param.id, &v);
                EXPECT_TRUE(outputStaysFinite(*block));
                // The block reports a value it can work with.
                for (const auto& reported : block->getDescriptor().params)
                {
                    if (const auto* spec = std::get_if<dsp::NumberSpec>(&reported.spec))
                    {
                        EXPECT_TRUE(std::isfinite(spec->defaultValue)) << reported.id;
                    }
                }
            }
    }
}

TEST(BlockTypeTable, NumbersWithinTheirKnobRangeAreUsedAsTheyStand)
{
    // Bounding must not change a value a valid preset holds.
    for (const auto& [type, factory] : blockTypeFactories())
    {
        const auto block = createBlockInstance({type, {}});
        for (const auto& param : block->getDescriptor().params)
        {
            const auto* spec = std::get_if<dsp::NumberSpec>(&param.spec);
            if (spec == nullptr)
                continue;
            for (const double value : {spec->min, spec->max, 0.3 * spec->min + 0.7 * spec->max})
            {
                SCOPED_TRACE(type.toString() + " " + param.id + " = " + std::to_string(value));
                const ParamValue v = value;
                block->setParam(param.id, &v);
                for (const auto& reported : block->getDescriptor().params)
                {
                    if (reported.id == param.id)
                    {
                        EXPECT_EQ(std::get<dsp::NumberSpec>(reported.spec).defaultValue,
                                  static_cast<double>(static_cast<float>(value)));
                    }
                }
            }
        }
    }
}
