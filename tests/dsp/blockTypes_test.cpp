/*
 * Covers the way from a stored type identifier to a working block. Two small blocks first pin down
 * the wrapper by itself: what it forwards and what it supplies when an operation is absent. The
 * other tests go through the type table with createBlockInstance, and those that loop over
 * blockTypeFactories take in a new type without being edited. The last two set numbers and rely on
 * the descriptor reporting the current value as defaultValue: extreme numbers must leave output
 * and report finite, and numbers within the knob range must come back unchanged.
 */
#include "dsp/blockTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace blockTypesTest
{
namespace
{
// A block with every operation, and one with only process: the wrapper must
// forward to what exists and supply the defaults for the rest.
struct FullBlock
{
    float gain = 1.0f;
    // A count and not a flag, so that a prepare forwarded twice would show.
    int prepared = 0;
    void prepare(const dsp::BlockProcessInfo&) { ++prepared; }
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            out[0][i] = in[0][i] * gain;
    }
    void setParam(const std::string& id, const ParamValue* value)
    {
        // Other ids leave the gain alone. numberParam turns null and values of the wrong kind into
        // 0, which the second wrapper test relies on.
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

// Ignores its input and writes a constant, so its output cannot be mistaken for that of FullBlock.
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
    // The channel counts are given to the wrapper by whoever creates it; BareBlock has no
    // descriptor to take them from.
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
    // BareBlock has no setParam, so this call has to compile and do nothing.
    bare.setParam("gain", &half);

    float in[4] = {1, 2, 3, 4}, out[4] = {};
    const float* ins[] = {in};
    float* outs[] = {out};
    full.process(ins, outs, info);
    // The last input, 4, times the gain of 0.5.
    EXPECT_EQ(out[3], 2.0f);
    // Writes into the same buffer, where out[0] is 0.5 from the first block, so 0.25 shows that
    // this call really wrote.
    bare.process(ins, outs, info);
    EXPECT_EQ(out[0], 0.25f);

    EXPECT_EQ(full.getDescriptor().name, "Full");
    EXPECT_EQ(bare.getDescriptor(), dsp::emptyDescriptor);
    // getBlock must give the address of the wrapped object itself, not of a copy.
    EXPECT_EQ(full.getBlock(), &full.get());
}

TEST(BlockTypeInstanceWrapper, WrongKindValueCountsAsZeroAndDoesNotThrow)
{
    BlockTypeInstanceWrapper<FullBlock> full(1, 1);
    const ParamValue wrong = std::string("loud");
    EXPECT_NO_THROW(full.setParam("gain", &wrong));
    EXPECT_EQ(full.get().gain, 0.0f);
    // Puts the gain back to 1 first; otherwise the 0 left by the string would satisfy the check
    // for null.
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
            // FAIL leaves the test at once without throwing, so the handler below sees only what
            // createBlockInstance throws.
            FAIL() << "no error for " << id;
        }
        catch (const std::runtime_error& e)
        {
            // The identifier was parsed and turned back into text, so this also checks that the
            // message spells it as it is stored, in lower case with dashes.
            EXPECT_EQ(std::string(e.what()), "Unknown block type: " + id);
        }
    }
}

TEST(BlockTypeTable, EveryEntryCreatesItsBlockWithTheTableChannelCounts)
{
    for (const auto& [type, factory] : blockTypeFactories())
    {
        SCOPED_TRACE(type.toString());
        // Goes through createBlockInstance and not the factory at hand, so the lookup by type is
        // tested too.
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

// The identifiers are the stored document format and the channel counts are
// how the graph wires each block: both written out here independently of the
// names the code uses, so a slip in either place fails.
TEST(BlockTypeTable, EachNamedTypeIsItsStoredIdentifierAndMakesItsBlockWithItsChannels)
{
    struct Case
    {
        const qdx::core::UUID& id;
        const char* text;
        std::int32_t inputs;
        std::int32_t outputs;
        const char* category; // of the descriptor; nullptr: the empty descriptor
    };
    const Case cases[] = {
        {blockTypeIds::stereoGain, "9fd079fa-66e8-4203-b903-e5c040deb4d9", 2, 2, nullptr},
        {blockTypeIds::input, "ac99100c-95d3-4fc7-ae87-a4ec94f2db9d", 2, 2, "input"},
        {blockTypeIds::output, "36f409e4-b236-4b07-a880-87cbf3e0fe75", 2, 2, "output"},
        {blockTypeIds::tuner, "9b32132e-5ee7-453c-a442-21eef523526f", 1, 0, "tuner"},
        {blockTypeIds::amp, "2abdf7c4-51b7-420f-beaa-195d74019013", 1, 1, ""},
        {blockTypeIds::ampAlias, "dbdc5c36-b792-4d15-b9eb-d41cc8a5b06f", 1, 1, ""},
        {blockTypeIds::cab, "1b06d2d6-6e35-4a76-8757-ea88dd989f79", 2, 2, "cab"},
        {blockTypeIds::nam, "21774ec7-593c-4502-8337-e73441d0ee13", 1, 1, "namModel"},
        {blockTypeIds::convolutionReverb, "d6ca670e-3d6b-466c-8c8c-6bbad16a9740", 2, 2, "reverb"},
        {blockTypeIds::noiseGate, "0da2d501-8f32-4f86-8e79-b292b90f315f", 1, 1, "gate"},
        {blockTypeIds::threeBandEQ, "50461e53-45df-4e92-bdda-d9d4563c9e19", 2, 2, "eq"},
        {blockTypeIds::boost, "ec375005-9ee1-48e7-aade-4621e47d26e4", 1, 1, "boost"},
        {blockTypeIds::stompChorus, "263807ed-8d65-4abf-9ab6-96823be87817", 1, 1, "chorus"},
        {blockTypeIds::stompPhaser, "d6c691f7-9cc9-49bb-a40f-e9947730c97b", 1, 1, "phaser"},
        {blockTypeIds::stereoChorus, "cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9", 2, 2, "chorus"},
        {blockTypeIds::tremolo, "e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c", 1, 1, "tremolo"},
        {blockTypeIds::univibe, "0a4501bf-b755-4c1d-a1bc-0426f6ea5876", 2, 2, "vibrato"},
        {blockTypeIds::phase90, "1dfaa92f-bd74-4415-89ca-79884ce5249a", 2, 2, "phaser"},
        {blockTypeIds::dynaComp, "aed57205-9f9e-4728-b1b9-e452e8c460e6", 1, 1, "compressor"},
        {blockTypeIds::analogDelay, "d06793b8-a0f3-4d97-8ecb-b15273d014be", 2, 2, "delay"},
        {blockTypeIds::modDelay, "ad10bd9c-45cf-456a-851f-c4ff8c280710", 2, 2, "delay"},
        {blockTypeIds::pingPongDelay, "f124ac5d-1bc5-4b15-a515-50be3a152f79", 2, 2, "delay"},
        {blockTypeIds::octaveDivider, "e63d587f-591a-47f3-bda8-d21eaa6241fa", 1, 1, "pitch"},
        {blockTypeIds::split, "ba35b200-19b6-4e06-b70d-7f63cc78f8c9", 2, 4, "split"},
        {blockTypeIds::join, "e981155a-fdd1-45a7-90d8-1a6aa6474778", 4, 2, "join"},
    };
    // Together with the lookup of each row below, equal sizes mean that no registered type is left
    // out here. A new type needs a new row.
    EXPECT_EQ(blockTypeFactories().size(), std::size(cases));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.id, qdx::core::parseUUID(c.text));
        const auto block = createBlockInstance({c.id, {}});
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->numInputChannels, c.inputs);
        EXPECT_EQ(block->numOutputChannels, c.outputs);
        const auto descriptor = block->getDescriptor();
        if (c.category == nullptr)
        {
            EXPECT_EQ(descriptor, dsp::emptyDescriptor);
            // The empty descriptor has just been compared as a whole; the checks below are for
            // blocks that describe themselves.
            continue;
        }
        EXPECT_EQ(descriptor.category, c.category);
        // The cabinet describes itself as mono; every other block as it is wired.
        const bool describedAsMono = c.id == blockTypeIds::cab;
        // The cabinet is wired 2 in and 2 out but must describe itself as 1 and 1, while the split
        // must describe the same 2 and 4 it is wired with.
        EXPECT_EQ(descriptor.numInputChannels, describedAsMono ? 1 : c.inputs);
        EXPECT_EQ(descriptor.numOutputChannels, describedAsMono ? 1 : c.outputs);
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
    // Added for every block: those that do not know the id ignore it, and one that already lists
    // it is merely tried twice.
    params.push_back({"gain", "Gain", dsp::NumberSpec{}});
    return params;
}

// Runs the block on a full-scale signal; false when any output is not finite.
bool outputStaysFinite(BlockInstanceWrapper& block)
{
    // The caller prepares its blocks with this same size, so the two must change together.
    constexpr std::size_t n = 256;
    std::vector<std::vector<float>> in(static_cast<std::size_t>(block.numInputChannels),
                                       std::vector<float>(n));
    // The tuner has no outputs, so this list is empty for it and the function returns true once
    // process has run through.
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
    // Eight calls on one block, so that a bad value kept in its state, such as a filter or delay
    // memory, has time to reach the output.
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
    // Each size strains a different step. 1e30 fits in a float but its square does not, 3.5e38 is
    // just past float's largest value of about 3.4e38, and 1e300 is far beyond it. 1000 is
    // harmless as a plain number, but taken as decibels it is a gain of 10 to the power 50, which
    // overflows a float.
    const double hostile[] = {1e30,        -1e30,   1e300,
                              -1e300,      3.5e38,  -3.5e38,
                              1000.0,      -1000.0, std::numeric_limits<double>::infinity(),
                              std::nan("")};
    for (const auto& [type, factory] : blockTypeFactories())
    {
        // Used just to list the parameters; the values go to blocks of their own.
        const auto probe = createBlockInstance({type, {}});
        for (const auto& param : numberParams(*probe))
            for (const double value : hostile)
            {
                SCOPED_TRACE(type.toString() + " " + param.id + " = " + std::to_string(value));
                // A new block for each value, so that state spoiled by one cannot be blamed on the
                // next.
                const auto block = createBlockInstance({type, {}});
                block->prepare({256, 48000.0f});
                const ParamValue v = value;
                block->setParam(param.id, &v);
                EXPECT_TRUE(outputStaysFinite(*block));
                // The block reports a value it can work with.
                for (const auto& reported : block->getDescriptor().params)
                {
                    // Toggles and lists hold no number to check.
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
        // One block serves all its parameters, because only the one just set is compared. It needs
        // no prepare, since nothing is processed.
        const auto block = createBlockInstance({type, {}});
        for (const auto& param : block->getDescriptor().params)
        {
            const auto* spec = std::get_if<dsp::NumberSpec>(&param.spec);
            if (spec == nullptr)
                continue;
            // Both ends and a point between them: for a range of -60 to 12 that point is -18 + 8.4
            // = -9.6.
            for (const double value : {spec->min, spec->max, 0.3 * spec->min + 0.7 * spec->max})
            {
                SCOPED_TRACE(type.toString() + " " + param.id + " = " + std::to_string(value));
                const ParamValue v = value;
                block->setParam(param.id, &v);
                // Asks for a new descriptor, since the one being looped over was made before the
                // value was set.
                for (const auto& reported : block->getDescriptor().params)
                {
                    if (reported.id == param.id)
                    {
                        // Blocks keep numbers as float, so the expected value takes the same round
                        // trip: in a range of 0 to 1 the middle value 0.7 comes back as about
                        // 0.69999999, which would not equal the double 0.7.
                        EXPECT_EQ(std::get<dsp::NumberSpec>(reported.spec).defaultValue,
                                  static_cast<double>(static_cast<float>(value)));
                    }
                }
            }
        }
    }
}

} // namespace blockTypesTest
