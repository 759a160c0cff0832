/*
 * Sends short stereo signals through the input and output blocks at 48 kHz and compares the
 * samples with gains worked out by hand. The signal tests construct a block from an empty
 * parameter map, set parameters by id, and then let run() replace the signal with the block's
 * output. The descriptor tests go through createBlockInstance with a UUID and a parameter map, and
 * so cover the way from construction parameters to the reported descriptor. Each table row gets a
 * new block, because state such as the level glide and the episode count carries over from one
 * process call to the next.
 */
#include "dsp/blockTypes.h"
#include "dsp/ioBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ioBlocksTest
{
namespace
{
// Takes a double, so the ParamValue holds the floating-point alternative even when a table entry
// is written as a whole number.
ParamValue number(double v)
{
    return ParamValue{v};
}

// Runs a stereo block over whole signals in calls of blockSize samples.
template <typename Block>
void run(Block& block, std::vector<float>& left, std::vector<float>& right, std::size_t blockSize = 128)
{
    for (std::size_t start = 0; start < left.size(); start += blockSize)
    {
        // The last call takes what is left: 1000 samples in calls of 37 give 27 full calls and one
        // of a single sample. The length of left drives the loop, so right must be at least as
        // long.
        const auto n = std::min(blockSize, left.size() - start);
        // Input and output point at the same memory, so the block works in place and the caller's
        // vectors hold the result afterwards.
        const float* in[] = {left.data() + start, right.data() + start};
        float* out[] = {left.data() + start, right.data() + start};
        block.process(in, out, {n, 48000.0f});
    }
}

// Returns a reference into the descriptor, so callers keep the descriptor in a local variable for
// as long as they use the result. An unknown id throws, which gtest reports as a failure naming
// the id, instead of reading a wrong entry.
const dsp::ParamDescriptor& param(const dsp::BlockDescriptor& d, const std::string& id)
{
    for (const auto& p : d.params)
        if (p.id == id)
            return p;
    throw std::runtime_error("no parameter " + id);
}
} // namespace

TEST(InputBlock, ScalesToTheInternalLevel)
{
    struct Case
    {
        double interfaceLevel;
        double gain;
        float expectedGain;
    };
    const Case cases[] = {
        {12.0, 0.0, 1.09083f},      // the defaults: 10^(0.7551 / 20)
        {24.0, 0.0, 4.34267f},      // 10^((24 - 11.2449) / 20)
        {11.244866, 0.0, 1.0f},     // the reference level passes unscaled
        {11.244866, -6.0206, 0.5f}, // gain adds to the interface level
        {-12.0, 24.0, 1.09083f},
    };
    // Interface level and gain add up in dB before the conversion to a factor. The last row gives
    // -12 + 24 = 12 dBu, hence the same 1.09083 as the first row with its 12 dBu and 0 dB.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.interfaceLevel << " dBu, " << c.gain << " dB");
        InputBlock input{dsp::ParamMap{}};
        // setParam takes a pointer, so each value needs a named variable that outlives the call.
        const auto level = number(c.interfaceLevel);
        const auto gain = number(c.gain);
        input.setParam("interfaceLevel", &level);
        input.setParam("gain", &gain);
        std::vector<float> left{1.0f, 0.25f}, right{-0.5f, 0.0f};
        run(input, left, right);
        // The very first sample is already expected at the full gain, so parameters set before the
        // first call must apply without a glide. The tolerance scales with the gain, which keeps
        // the check equally strict in all rows.
        EXPECT_NEAR(left[0], c.expectedGain, 2e-4f * c.expectedGain);
        EXPECT_NEAR(left[1], 0.25f * c.expectedGain, 2e-4f * c.expectedGain);
        EXPECT_NEAR(right[0], -0.5f * c.expectedGain, 2e-4f * c.expectedGain);
    }
}

TEST(InputBlock, ConstructionParametersAndDescriptor)
{
    const dsp::ValueList channels{dsp::makeChannelList({"In 1", "In 2", "In 3"})};
    const auto withList = createBlockInstance(
        {qdx::core::parseUUID("ac99100c-95d3-4fc7-ae87-a4ec94f2db9d"),
         dsp::ParamMap{{"channelList", ParamValue{channels}}, {"defaultMono", ParamValue{false}}}});
    const auto d = withList->getDescriptor();
    ASSERT_EQ(d.params.size(), 5u);
    EXPECT_EQ(d.params[0].id, "interfaceLevel");
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[0].spec).unit, dsp::unitDbu);
    EXPECT_FALSE(std::get<dsp::ToggleSpec>(param(d, "mono").spec).defaultValue);
    const auto& left = std::get<dsp::ListSpec>(param(d, "leftChannel").spec);
    ASSERT_EQ(left.options.size(), 3u);
    // An option's id is the channel's zero-based position written as text, so the third channel
    // has the id "2" and the label "In 3".
    EXPECT_EQ(left.options[2], (dsp::ListOption{"2", "In 3"}));
    EXPECT_EQ(left.defaultValue, "");
    EXPECT_EQ(std::get<dsp::ListSpec>(param(d, "rightChannel").spec).options, left.options);

    // Wrong alternatives: no channels, mono stays on.
    const auto wrong = createBlockInstance(
        {qdx::core::parseUUID("ac99100c-95d3-4fc7-ae87-a4ec94f2db9d"),
         dsp::ParamMap{{"channelList", ParamValue{std::string("In 1")}}, {"defaultMono", ParamValue{0.0}}}});
    const auto dw = wrong->getDescriptor();
    EXPECT_TRUE(std::get<dsp::ToggleSpec>(param(dw, "mono").spec).defaultValue);
    EXPECT_TRUE(std::get<dsp::ListSpec>(param(dw, "leftChannel").spec).options.empty());

    // The channel selections and mono belong to the signal flow: setParam ignores them.
    const auto on = ParamValue{false};
    wrong->setParam("mono", &on);
    const auto gain = number(-3.0);
    wrong->setParam("gain", &gain);
    const auto after = wrong->getDescriptor();
    EXPECT_TRUE(std::get<dsp::ToggleSpec>(param(after, "mono").spec).defaultValue);
    // The descriptor reports the current setting as the default value: the -3 dB just set comes
    // back here.
    EXPECT_EQ(std::get<dsp::NumberSpec>(param(after, "gain").spec).defaultValue, -3.0);
}

TEST(OutputBlock, LevelGlides)
{
    OutputBlock output{dsp::ParamMap{}};
    const auto level = number(-6.0205999);
    output.setParam("level", &level);
    std::vector<float> left(1000, 1.0f), right(1000, 1.0f);
    // With calls of 37 samples, sample 99 falls into the third call, so the glide has to continue
    // across call boundaries to reach the expected value.
    run(output, left, right, 37);
    // A fixed 1 % step per sample: 63.4 % of the way after 100 samples.
    const float expected100 = 1.0f - 0.5f * (1.0f - std::pow(0.99f, 100.0f));
    // Index 99 is the 100th sample: 0.99^100 is about 0.366, which gives 1 - 0.5 * 0.634 = 0.683.
    // After 1000 samples the rest of the way is about 0.00002, well inside the tolerance of the
    // next check.
    EXPECT_NEAR(left[99], expected100, 1e-4f);
    EXPECT_NEAR(left[999], 0.5f, 1e-4f);
    EXPECT_EQ(left, right);
}

TEST(OutputBlock, LimiterHoldsPeaksAtMinus3dB)
{
    struct Case
    {
        bool limiter;
        double levelDb;
        float input;
        float expectedPeak;
    };
    const float threshold = std::pow(10.0f, -3.0f / 20.0f); // 0.708
    const Case cases[] = {
        {true, 0.0, 1.0f, threshold},       // full-scale square settles at -3 dBFS
        {true, 6.0205999, 1.0f, threshold}, // whatever the level in front of it
        {true, 0.0, 0.5f, 0.5f},            // below the threshold nothing changes
        {false, 0.0, 1.0f, 1.0f},           // off: the level gain only
        {false, -6.0205999, 1.0f, 0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "limiter " << c.limiter << " level " << c.levelDb << " in " << c.input);
        OutputBlock output{dsp::ParamMap{}};
        const auto level = number(c.levelDb);
        const auto limiter = ParamValue{c.limiter};
        output.setParam("level", &level);
        output.setParam("limiter", &limiter);
        // One second of a 100 Hz square wave.
        std::vector<float> left(48000), right(48000);
        // A half wave lasts 240 samples, so a period is 480 samples, or 100 Hz at 48 kHz. The
        // magnitude stays constant throughout, which lets the settled peak be compared directly
        // with the threshold.
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = (i / 240) % 2 == 0 ? c.input : -c.input;
        run(output, left, right);
        float peak = 0.0f;
        // The first half second is left out so that the level glide and the limiter have settled.
        // Before that, the peak could still exceed the expected value.
        for (std::size_t i = 24000; i < left.size(); ++i)
            peak = std::max(peak, std::abs(left[i]));
        EXPECT_NEAR(peak, c.expectedPeak, 2e-3f);
    }
}

TEST(OutputBlock, RecoversAfterNonFiniteInputOrLevel)
{
    // One bad sample, or a level no float can hold, must not silence or
    // poison everything that follows.
    struct Case
    {
        const char* name;
        float badSample;
        double levelDb;
        float expectedLast;
    };
    const float threshold = std::pow(10.0f, -3.0f / 20.0f);
    const Case cases[] = {
        {"NaN sample", std::nanf(""), 0.0, 0.25f},
        {"infinite sample", INFINITY, 0.0, 0.25f},
        // The level is used at its bound, 200 dB: the limiter holds the
        // signal at its threshold.
        {"level beyond a float", 0.25f, 1.0e6, threshold},
        {"level of 1e300 dB", 0.25f, 1.0e300, threshold},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputBlock output{dsp::ParamMap{}};
        const auto level = number(c.levelDb);
        const auto on = ParamValue{true};
        output.setParam("level", &level);
        output.setParam("limiter", &on);
        std::vector<float> left(4800, 0.25f), right(4800, 0.25f);
        // In the two level cases this writes the same 0.25 that is there already, so the level
        // alone is under test. In the others one channel gets the bad sample and both are checked.
        left[10] = c.badSample;
        run(output, left, right);
        for (std::size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << "sample " << i;
        EXPECT_NEAR(left.back(), c.expectedLast, 1e-3f);
    }
}

TEST(OutputBlock, WritesZeroForNonFiniteSamplesAndCountsEachRun)
{
    const float nan = std::nanf("");
    struct Case
    {
        const char* name;
        std::vector<std::size_t> badLeft;
        std::vector<std::size_t> badRight;
        float bad;
        bool limiter;
        std::uint32_t episodes;
    };
    const Case cases[] = {
        {"one NaN", {100}, {}, nan, false, 1},
        {"a run of infinities over two calls",
         {120, 121, 122, 123, 124, 125, 126, 127, 128, 129},
         {},
         INFINITY,
         false,
         1},
        {"runs on both channels, one frame apart", {10, 11}, {12, 14}, -INFINITY, false, 2},
        {"two runs through the limiter", {50}, {300, 301}, nan, true, 2},
    };
    // Episodes are counted by frame across both channels, not per channel. In the third row frames
    // 10, 11 and 12 are bad on one side or the other and form one run; frame 13 is finite on both,
    // so frame 14 starts the second.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputBlock output{dsp::ParamMap{}};
        const auto limiter = ParamValue{c.limiter};
        output.setParam("limiter", &limiter);
        std::vector<float> left(512), right(512);
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        // The copy is taken before the bad samples go in and serves as the reference for both
        // channels, which start out identical.
        const std::vector<float> input = left;
        for (const std::size_t i : c.badLeft)
            left[i] = c.bad;
        for (const std::size_t i : c.badRight)
            right[i] = c.bad;

        run(output, left, right);
        for (const std::size_t i : c.badLeft)
            EXPECT_EQ(left[i], 0.0f) << i;
        for (const std::size_t i : c.badRight)
            EXPECT_EQ(right[i], 0.0f) << i;
        // Every other sample passes as it came (level 0 dB, peaks below the
        // limiter's threshold): the signal is back with the next finite frame.
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            // Each channel is judged by its own list: in the third row right[10] must pass
            // unchanged although left[10] in the same frame is replaced by zero.
            if (std::find(c.badLeft.begin(), c.badLeft.end(), i) == c.badLeft.end())
            {
                ASSERT_FLOAT_EQ(left[i], input[i]) << i;
            }
            if (std::find(c.badRight.begin(), c.badRight.end(), i) == c.badRight.end())
            {
                ASSERT_FLOAT_EQ(right[i], input[i]) << i;
            }
        }
        // Taking the count also resets it, so the second call must give zero.
        EXPECT_EQ(output.takeNonFiniteEpisodes(), c.episodes);
        EXPECT_EQ(output.takeNonFiniteEpisodes(), 0u);
    }
}

TEST(OutputBlock, DescriptorReportsLevelButNotTheLimiter)
{
    const dsp::ValueList channels{dsp::makeChannelList({"Out 1", "Out 2"})};
    const auto output = createBlockInstance({qdx::core::parseUUID("36f409e4-b236-4b07-a880-87cbf3e0fe75"),
                                             dsp::ParamMap{{"channelList", ParamValue{channels}}}});
    const auto level = number(-12.0);
    const auto on = ParamValue{true};
    output->setParam("level", &level);
    output->setParam("limiter", &on);
    const auto d = output->getDescriptor();
    ASSERT_EQ(d.params.size(), 4u);
    EXPECT_EQ(d.params[0].id, "leftChannel");
    EXPECT_EQ(std::get<dsp::ListSpec>(d.params[1].spec).options.size(), 2u);
    EXPECT_EQ(std::get<dsp::NumberSpec>(param(d, "level").spec).defaultValue, -12.0);
    // The limiter was switched on above, yet the descriptor still gives false, unlike the level,
    // whose new value is reported.
    EXPECT_FALSE(std::get<dsp::ToggleSpec>(param(d, "limiter").spec).defaultValue);
}

} // namespace ioBlocksTest
