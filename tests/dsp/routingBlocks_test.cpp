/*
 * Tests the blocks that split, join, amplify and generate signals, first as plain objects and then
 * as instances created from a type id. Parameters go in through setParam as an id and a pointer to
 * a value; the results are read either from processed samples or from the descriptor, which
 * reports the current values. The gain tests mostly push a single frame through a block and
 * compare it with a table, while the tone generator needs long runs because its phase carries on
 * from call to call.
 */
#include "dsp/blockTypes.h"
#include "dsp/routingBlocks.h"

#include "core/logging.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace routingBlocksTest
{
namespace
{
// Runs one process call on one-sample-per-channel buffers: enough for the
// memoryless blocks, whose gains are constant within a call.
template <typename Block, std::size_t In, std::size_t Out>
std::array<float, Out> processFrame(Block& block, const std::array<float, In>& frame)
{
    std::array<float, Out> out{};
    // A block without inputs still gets an array of one null pointer, because data() of a
    // zero-length std::array need not point to anything usable.
    std::array<const float*, In == 0 ? 1 : In> inPtrs{};
    std::array<float*, Out> outPtrs{};
    for (std::size_t c = 0; c < In; ++c)
        inPtrs[c] = &frame[c];
    for (std::size_t c = 0; c < Out; ++c)
        outPtrs[c] = &out[c];
    block.process(inPtrs.data(), outPtrs.data(), dsp::BlockProcessInfo{1, 48000.0f});
    return out;
}

// setParam takes the address of a value, so the tests store the result of this helper in a named
// variable before passing it on.
ParamValue number(double v)
{
    return ParamValue{v};
}
ParamValue toggle(bool v)
{
    return ParamValue{v};
}
} // namespace

//==============================================================================
struct SplitCase
{
    double blend;
    bool splitStereo;
    bool lowerInvert;
    std::array<float, 4> expected; // for the input L = 1, R = 0.5
};

TEST(SplitBlock, GainLawAndRouting)
{
    // The upper gain is 2 * (1 - blend) and the lower one 2 * blend, each limited to 1, so 0.25
    // gives 1 and 0.5. The expected outputs are upper left, upper right, lower left, lower right.
    // In the last row the right input, 0.5, feeds both lower outputs, is halved by the blend and
    // then negated: -0.25.
    const SplitCase cases[] = {
        {0.5, false, false, {1.0f, 0.5f, 1.0f, 0.5f}},    // both branches at full level
        {0.25, false, false, {1.0f, 0.5f, 0.5f, 0.25f}},  // upper 1, lower 0.5
        {0.75, false, false, {0.5f, 0.25f, 1.0f, 0.5f}},  // upper 0.5, lower 1
        {0.0, false, false, {1.0f, 0.5f, 0.0f, 0.0f}},    // only the upper branch
        {1.0, false, false, {0.0f, 0.0f, 1.0f, 0.5f}},    // only the lower branch
        {0.5, true, false, {1.0f, 1.0f, 0.5f, 0.5f}},     // left feeds upper, right feeds lower
        {0.5, false, true, {1.0f, 0.5f, -1.0f, -0.5f}},   // lower branch inverted
        {0.25, true, true, {1.0f, 1.0f, -0.25f, -0.25f}}, // all three together
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "blend " << c.blend << " splitStereo " << c.splitStereo
                                        << " invert " << c.lowerInvert);
        // A new block for each row keeps the parameters of one case from leaking into the next.
        SplitBlock split;
        const auto blend = number(c.blend);
        const auto stereo = toggle(c.splitStereo);
        const auto invert = toggle(c.lowerInvert);
        split.setParam("blend", &blend);
        split.setParam("splitStereo", &stereo);
        split.setParam("lowerInvert", &invert);
        const auto out = processFrame<SplitBlock, 2, 4>(split, {1.0f, 0.5f});
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "output " << i;
    }
}

TEST(SplitBlock, ProcessesInPlace)
{
    // A schedule may reuse the input buffers as the upper outputs.
    SplitBlock split;
    const auto blend = number(0.25);
    split.setParam("blend", &blend);
    float left = 1.0f, right = 0.5f, lowerLeft = 0.0f, lowerRight = 0.0f;
    const float* in[] = {&left, &right};
    // The first two outputs are the input variables themselves, so whatever the block writes there
    // replaces its own input. The lower outputs must still come out as half of the original 1 and
    // 0.5.
    float* out[] = {&left, &right, &lowerLeft, &lowerRight};
    split.process(in, out, {1, 48000.0f});
    EXPECT_FLOAT_EQ(lowerLeft, 0.5f);
    EXPECT_FLOAT_EQ(lowerRight, 0.25f);
}

//==============================================================================
struct JoinCase
{
    const char* what;
    // Only the listed parameters are set; the rest stay at their defaults. The literals choose the
    // kind of value: 1.0 becomes a number and true a toggle.
    std::vector<std::pair<const char*, ParamValue>> params;
    std::array<float, 4> in; // upper L, upper R, lower L, lower R
    std::array<float, 2> expected;
};

TEST(JoinBlock, MixPanAndBlendLaws)
{
    // Panning moves the faded part of one side across at k, while the receiving side itself drops
    // towards k, by 1 - k = 0.2929 at full pan. For pan +0.5 and inputs of 1, the left keeps 0.5
    // and the right becomes 0.35355 + 0.85355 = 1.2071. At full pan both parts stand at k, which
    // gives k * (L + R).
    constexpr float k = 0.7071f;
    // The default blend of 0.5 weighs each pair by one half after level and pan. In the last row
    // -6.02 dB is a factor of 0.5 and +6.02 dB a factor of 2, so inputs of 1 give 0.5 * 0.5 + 0.5
    // * 2 = 1.25.
    const JoinCase cases[] = {
        {"defaults: equal pairs come back unchanged", {}, {0.8f, -0.4f, 0.8f, -0.4f}, {0.8f, -0.4f}},
        {"defaults: each pair is halved", {}, {1.0f, 0.0f, 0.0f, 1.0f}, {0.5f, 0.5f}},
        {"upper pan +1, lower pan -1: each pair moves to one side at 0.7071",
         {{"upperPan", 1.0}, {"lowerPan", -1.0}},
         {1.0f, 0.5f, 0.25f, 0.125f},
         {0.5f * k * (0.25f + 0.125f), 0.5f * k * (1.0f + 0.5f)}},
        {"pan +0.5: left fades, 0.7071 of the faded part goes right",
         {{"upperPan", 0.5}, {"blend", 0.0}},
         {1.0f, 1.0f, 0.0f, 0.0f},
         {0.5f, k * 0.5f + (1.0f - 0.2929f * 0.5f)}},
        {"lower invert with equal pairs cancels",
         {{"lowerInvert", true}},
         {0.3f, -0.7f, 0.3f, -0.7f},
         {0.0f, 0.0f}},
        {"blend 0: upper only", {{"blend", 0.0}}, {1.0f, 2.0f, 4.0f, 8.0f}, {1.0f, 2.0f}},
        {"blend 1: lower only", {{"blend", 1.0}}, {1.0f, 2.0f, 4.0f, 8.0f}, {4.0f, 8.0f}},
        {"blend 0.25 follows the smoothstep (s = 0.15625)",
         {{"blend", 0.25}},
         {1.0f, 0.0f, 0.0f, 1.0f},
         {0.84375f, 0.15625f}},
        {"blend beyond 1 is limited", {{"blend", 3.0}}, {1.0f, 2.0f, 4.0f, 8.0f}, {4.0f, 8.0f}},
        {"levels in dB",
         {{"upperLevel", -6.0205999}, {"lowerLevel", 6.0205999}},
         {1.0f, 1.0f, 1.0f, 1.0f},
         {0.25f + 1.0f, 0.25f + 1.0f}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        JoinBlock join;
        // The value is bound by reference, so the pointer passed to setParam leads into the table,
        // which outlives the call.
        for (const auto& [id, value] : c.params)
            join.setParam(id, &value);
        const auto out = processFrame<JoinBlock, 4, 2>(join, c.in);
        EXPECT_NEAR(out[0], c.expected[0], 1e-5f);
        EXPECT_NEAR(out[1], c.expected[1], 1e-5f);
    }
}

//==============================================================================
TEST(GainBlocks, GainInDbAndTheSharedRule)
{
    StereoGainBlock stereo;
    MonoGainBlock mono;
    // 20 * log10(0.5) is about -6.0206, so this level halves the signal.
    const auto minus6 = number(-6.0205999);
    stereo.setParam("gain", &minus6);
    mono.setParam("gain", &minus6);
    const auto s = processFrame<StereoGainBlock, 2, 2>(stereo, {1.0f, -0.5f});
    EXPECT_NEAR(s[0], 0.5f, 1e-6f);
    EXPECT_NEAR(s[1], -0.25f, 1e-6f);
    // The extra parentheses are needed: without them the preprocessor would take the commas
    // between the template arguments as separators of macro arguments.
    EXPECT_NEAR((processFrame<MonoGainBlock, 1, 1>(mono, {0.8f})[0]), 0.4f, 1e-6f);

    // Other ids leave the gain alone; a null value means 0 dB.
    std::atomic<float> gain{-6.0f};
    // The atomic holds decibels, not a linear factor. That is why the null value below leaves 0.0,
    // which is unity gain and not silence.
    applyGainParam(gain, "level", &minus6);
    EXPECT_EQ(gain.load(), -6.0f);
    applyGainParam(gain, "gain", nullptr);
    EXPECT_EQ(gain.load(), 0.0f);
    // Neither gain block describes itself.
    EXPECT_EQ(BlockTypeInstanceWrapper<MonoGainBlock>(1, 1).getDescriptor(), dsp::emptyDescriptor);
}

TEST(ToneGeneratorBlock, PeriodAndLevel)
{
    ToneGeneratorBlock tone;
    const auto level = number(-6.0205999);
    tone.setParam("level", &level);

    // One second at 48 kHz in uneven calls: 440 periods of 109.09 samples.
    std::vector<float> out(48000);
    std::size_t done = 0;
    // The call sizes run 1, 4, 13, 40, 121, 364, 75 and so on. A phase that restarted or slipped
    // at a call boundary would shift the crossings and spoil the measured period.
    for (std::size_t size = 1; done < out.size(); size = size * 3 % 509 + 1)
    {
        const auto n = std::min(size, out.size() - done);
        float* outPtr[] = {out.data() + done};
        tone.process(nullptr, outPtr, {n, 48000.0f});
        done += n;
    }

    std::vector<double> upwardCrossings;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f)
            upwardCrossings.push_back(static_cast<double>(i - 1) + out[i - 1] / (out[i - 1] - out[i]));
    // One second holds about 440 periods, so the bound leaves some room. It also stops the test
    // before front() and back() could be called on an empty vector.
    ASSERT_GE(upwardCrossings.size(), 400u);
    // N crossings enclose N - 1 periods. Dividing the whole span by that count spreads the small
    // error of the two end points over hundreds of periods.
    const double period =
        (upwardCrossings.back() - upwardCrossings.front()) / static_cast<double>(upwardCrossings.size() - 1);
    EXPECT_NEAR(period, 48000.0 / 440.0, 0.01);

    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    EXPECT_NEAR(*hi, 0.5f, 1e-3f);
    EXPECT_NEAR(*lo, -0.5f, 1e-3f);
}

TEST(ToneGeneratorBlock, StaysFiniteForAnyFrequency)
{
    // Negative and zero steps are covered, then 47000 Hz, which is nearly a whole turn per sample,
    // and 1e9 Hz, which is more than 20000 turns per sample. A phase wrapped by a single
    // subtraction would grow without bound in the last case.
    for (const double freq : {-440.0, 0.0, 47000.0, 1e9})
    {
        ToneGeneratorBlock tone;
        const auto f = number(freq);
        tone.setParam("freq", &f);
        std::vector<float> out(100000);
        float* outPtr[] = {out.data()};
        tone.process(nullptr, outPtr, {out.size(), 48000.0f});
        for (const float x : out)
            ASSERT_TRUE(std::isfinite(x) && std::abs(x) <= 1.0f) << "freq " << freq;
    }
}

TEST(SharedBlocks, Mean2AndZerosAreSingleStatelessObjects)
{
    auto& mean = Mean2Block::instance();
    auto& zeros = ZerosBlock::instance();
    // Comparing addresses shows that repeated calls hand out the same object. The next two checks
    // show that this object is both the instance and the block it returns.
    EXPECT_EQ(mean.get(), Mean2Block::instance().get());
    EXPECT_EQ(mean->getBlock(), mean.get());
    EXPECT_EQ(zeros->getBlock(), zeros.get());
    EXPECT_EQ(mean->numInputChannels, 2);
    EXPECT_EQ(mean->numOutputChannels, 1);
    EXPECT_EQ(zeros->numInputChannels, 0);
    EXPECT_EQ(zeros->numOutputChannels, 1);

    EXPECT_FLOAT_EQ((processFrame<Mean2Block, 2, 1>(*mean, {1.0f, -0.5f})[0]), 0.25f);
    // The buffer starts at 1 so that the count of 64 zeros proves the block wrote every sample.
    std::vector<float> out(64, 1.0f);
    float* outPtr[] = {out.data()};
    zeros->process(nullptr, outPtr, {out.size(), 48000.0f});
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 64);
}

//==============================================================================
struct TableEntry
{
    const char* typeId;
    int inputs;
    int outputs;
    // An empty name and category mark a type whose descriptor is blank; its channel counts are
    // then checked on the instance only.
    const char* name;
    const char* category;
};

TEST(RoutingBlockTypes, TableCreatesEachBlock)
{
    const TableEntry entries[] = {
        {"9fd079fa-66e8-4203-b903-e5c040deb4d9", 2, 2, "", ""},
        {"ac99100c-95d3-4fc7-ae87-a4ec94f2db9d", 2, 2, "Input", "input"},
        {"36f409e4-b236-4b07-a880-87cbf3e0fe75", 2, 2, "Output", "output"},
        {"ba35b200-19b6-4e06-b70d-7f63cc78f8c9", 2, 4, "Split", "split"},
        {"e981155a-fdd1-45a7-90d8-1a6aa6474778", 4, 2, "Join", "join"},
    };
    for (const auto& e : entries)
    {
        SCOPED_TRACE(e.typeId);
        // Construction parameters of blocks that take none are ignored.
        const signalFlow::SystemBlockInstanceDescriptor d{qdx::core::parseUUID(e.typeId),
                                                          dsp::ParamMap{{"junk", ParamValue{1.0}}}};
        const auto block = createBlockInstance(d);
        // The fatal form ends the test here if no block was created, because the following lines
        // dereference the pointer.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->numInputChannels, e.inputs);
        EXPECT_EQ(block->numOutputChannels, e.outputs);
        const auto descriptor = block->getDescriptor();
        EXPECT_EQ(descriptor.name, e.name);
        EXPECT_EQ(descriptor.category, e.category);
        if (!descriptor.name.empty())
        {
            EXPECT_EQ(descriptor.numInputChannels, e.inputs);
            EXPECT_EQ(descriptor.numOutputChannels, e.outputs);
        }
    }
}

TEST(RoutingBlockTypes, SetParamReportsCurrentValuesAndNeverThrows)
{
    // The result refers into the descriptor passed in. With a temporary descriptor it is valid
    // only until the end of that full expression, so a reference that is kept needs a named
    // descriptor behind it, as with d below.
    auto find = [](const dsp::BlockDescriptor& d, const std::string& id) -> const dsp::ParamDescriptor&
    {
        for (const auto& p : d.params)
            if (p.id == id)
                return p;
        // Throwing makes a missing parameter fail the test with its id in the message, and spares
        // the lambda from returning a reference to nothing.
        throw std::runtime_error("no parameter " + id);
    };
    const auto split =
        createBlockInstance({qdx::core::parseUUID("ba35b200-19b6-4e06-b70d-7f63cc78f8c9"), {}});
    const auto join = createBlockInstance({qdx::core::parseUUID("e981155a-fdd1-45a7-90d8-1a6aa6474778"), {}});

    EXPECT_EQ(std::get<dsp::NumberSpec>(find(split->getDescriptor(), "blend").spec).defaultValue, 0.5);
    const auto quarter = number(0.25);
    split->setParam("blend", &quarter);
    const auto on = toggle(true);
    split->setParam("lowerInvert", &on);
    // The descriptor has to be fetched again after setParam, because the current value is reported
    // through its defaultValue field.
    const auto d = split->getDescriptor();
    const auto& blend = std::get<dsp::NumberSpec>(find(d, "blend").spec);
    EXPECT_EQ(blend.defaultValue, 0.25);
    EXPECT_EQ(blend.unit, dsp::unitPercent);
    EXPECT_EQ(blend.spare, 2);
    EXPECT_TRUE(std::get<dsp::ToggleSpec>(find(d, "lowerInvert").spec).defaultValue);

    const auto joinDescriptor = join->getDescriptor();
    // A wrong count must end the test before params[0] is used.
    ASSERT_EQ(joinDescriptor.params.size(), 6u);
    const auto& upperLevel = std::get<dsp::NumberSpec>(joinDescriptor.params[0].spec);
    EXPECT_EQ(joinDescriptor.params[0].label, "Upper Level");
    EXPECT_EQ(upperLevel.min, -60.0);
    EXPECT_EQ(upperLevel.max, 12.0);
    EXPECT_EQ(upperLevel.unit, dsp::unitDb);

    // A value of the wrong kind counts as 0 / false and is logged; unknown ids
    // and null values are quietly taken as they come.
    std::vector<std::string> lines;
    // The callback appends to lines by reference, so lines is declared first and thus destroyed
    // after the capture.
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    const ParamValue text{std::string("loud")};
    EXPECT_NO_THROW(split->setParam("blend", &text));
    // The number 0.25 is not converted to true although it is not zero: for a toggle it is the
    // wrong kind, so the earlier true becomes false.
    EXPECT_NO_THROW(split->setParam("lowerInvert", &quarter));
    EXPECT_NO_THROW(join->setParam("noSuchParam", &text));
    EXPECT_NO_THROW(join->setParam("upperPan", nullptr));
    const auto after = split->getDescriptor();
    EXPECT_EQ(std::get<dsp::NumberSpec>(find(after, "blend").spec).defaultValue, 0.0);
    EXPECT_FALSE(std::get<dsp::ToggleSpec>(find(after, "lowerInvert").spec).defaultValue);
    // Of the four calls only the two with a value of the wrong kind may log. The string sent to
    // the unknown id adds no line, nor does the null value. The first line therefore belongs to
    // blend.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARNING"), std::string::npos);
    EXPECT_NE(lines[0].find("blend"), std::string::npos);
}

} // namespace routingBlocksTest
