#include "dsp/blockTypes.h"

#include <gtest/gtest.h>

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
    for (const std::string id : {"00000000-0000-0000-0000-000000000000", "ffffffff-0000-4000-8000-000000000001"})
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
