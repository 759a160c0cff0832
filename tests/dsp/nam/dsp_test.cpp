/*
 * Checks the block pipeline that the models share: input gain and clean-up, the core, output gain
 * with loudness normalisation, parameter tracking, and the sample history of models that look
 * back. Small test models make each stage visible: one passes its input, one reads it back through
 * the history, one spoils a chosen output value. The feed helper pairs process with endBlock for
 * the same frame count, while tests that look at a single call use process alone. The last test
 * loads six architectures from documents and compares a reset model with a new one.
 */
#include "dsp/nam/dsp.h"
#include "dsp/nam/modelLoader.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace dspTest
{
namespace
{
// The base pipeline with the base core (a copy).
class PassModel : public NAMCore::DSP
{
public:
    using DSP::DSP;
};

// A Buffer whose core only updates the history and outputs the current sample.
class HistoryModel : public NAMCore::Buffer
{
public:
    using Buffer::Buffer;

protected:
    void processCore() override
    {
        // This has to come first: it puts the block into history at historyStart, and the loop
        // reads it back from there.
        updateBuffers();
        for (std::size_t i = 0; i < blockInput.size(); ++i)
            blockOutput[i] = history[static_cast<std::size_t>(historyStart) + i];
    }
};

// Passes its input until told to put a value of its own at one position of
// the next block; counts the resets it is given.
class SpoilingModel : public NAMCore::DSP
{
public:
    SpoilingModel() : DSP(-18.0, -1.0) {}
    // Counts and restores nothing; the model keeps no audio state of its own that a reset would
    // have to clear.
    void resetState() noexcept override { ++resets; }

    float spoilWith = 0.0f;
    // Index in the next block to overwrite, or -1 for none. It must be below that block's frame
    // count.
    int spoilAt = -1;
    int resets = 0;

protected:
    void processCore() override
    {
        // The base core fills blockOutput, so the spoiling has to follow it or it would be
        // overwritten.
        DSP::processCore();
        if (spoilAt >= 0)
            blockOutput[std::size_t(spoilAt)] = spoilWith;
        // Back to -1, so that one setting spoils one block and the next one runs normally.
        spoilAt = -1;
    }
};

// Runs one mono block with unit gains and no parameters and drops the output. Both calls get the
// block's size as their frame count.
void feed(NAMCore::DSP& model, const std::vector<float>& block)
{
    const float* in = block.data();
    std::vector<float> out(block.size());
    float* o = out.data();
    model.process(&in, &o, 1, static_cast<int>(block.size()), 1.0, 1.0, {});
    model.endBlock(static_cast<int>(block.size()));
}
} // namespace

TEST(NamDsp, OutputGainAndLoudnessNormalisationScaleTheCoreOutput)
{
    struct Case
    {
        bool normalise;
        double loudnessDb;
        double outputGain;
        // The output gain, times 10^((-18 - loudnessDb) / 20) when normalising. A loudness of -12
        // dB gives about 0.501 and -24 dB about 1.995; with normalisation off, -12 dB has no
        // effect and the gain of 0.5 remains.
        double expectedFactor;
    };
    const Case cases[] = {
        {true, -18.0, 2.0, 2.0},
        {true, -12.0, 1.0, std::pow(10.0, -6.0 / 20.0)},
        {true, -24.0, 1.0, std::pow(10.0, 6.0 / 20.0)},
        {false, -12.0, 0.5, 0.5},
    };
    const std::vector<float> input = {0.1f, -0.7f, 0.33f, 1.0f};
    for (const auto& c : cases)
    {
        PassModel model(c.loudnessDb, -1.0);
        model.setNormaliseLoudness(c.normalise);
        const float* in = input.data();
        std::vector<float> left(4), right(4);
        float* outs[] = {left.data(), right.data()};
        model.process(&in, outs, 2, 4, 1.0, c.outputGain, {});
        for (std::size_t i = 0; i < 4; ++i)
        {
            // An exact comparison: the product must be formed in double and rounded to float once.
            EXPECT_EQ(left[i], static_cast<float>(double(input[i]) * c.expectedFactor)) << c.loudnessDb;
            EXPECT_EQ(right[i], left[i]);
        }
    }
}

TEST(NamDsp, InputGainIsAppliedInDoublePrecision)
{
    PassModel model(-18.0, -1.0);
    const std::vector<float> input = {0.1f, 3.0f};
    const float* in = input.data();
    std::vector<float> out(2);
    float* o = out.data();
    model.process(&in, &o, 1, 2, 1.0 / 3.0, 1.0, {});
    EXPECT_EQ(model.getBlockInput()[0], static_cast<float>(double(0.1f) / 3.0));
    EXPECT_EQ(out[1], 1.0f);
}

TEST(NamDsp, AnEmptyBlockWritesNothing)
{
    PassModel model(-18.0, -1.0);
    feed(model, {1.0f, 2.0f, 3.0f});
    float sentinel = 42.0f;
    float* o = &sentinel;
    const float* in = &sentinel;
    // Zero frames after a block of three: blockInput follows the count down to 0, while
    // blockOutput keeps its 3 values and the sentinel is not touched.
    model.process(&in, &o, 1, 0, 1.0, 1.0, {});
    EXPECT_EQ(sentinel, 42.0f);
    EXPECT_TRUE(model.getBlockInput().empty());
    EXPECT_EQ(model.getBlockOutput().size(), 3u); // never shrinks
}

TEST(NamDsp, AbsentChannelsReadAsSilenceAndAreNotWritten)
{
    PassModel model(-18.0, -1.0);
    const float* noInput[] = {nullptr};
    std::vector<float> out(3, 5.0f);
    float* outs[] = {nullptr, out.data()};
    // The null first output is skipped and the second still gets its block. It was filled with 5,
    // so the zeros must have been written.
    model.process(noInput, outs, 2, 3, 1.0, 1.0, {});
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
    EXPECT_THROW(model.process(noInput, outs, 2, -1, 1.0, 1.0, {}), std::invalid_argument);
}

TEST(NamDsp, ParametersAreMatchedCaseInsensitivelyAndFlagTheBlocksThatChangeThem)
{
    PassModel model(-18.0, -1.0);
    EXPECT_TRUE(model.getParamsChanged()); // until the first process
    const float x = 0.0f;
    const float* in = &x;
    float y;
    float* out = &y;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step
    {
        std::unordered_map<std::string, double> params;
        bool changed;
    };
    // The steps run in order on one model, each compared with the values kept from those before.
    // In step 4 drive stays at 0.25 but gain is new, which is enough to count as a change.
    const Step steps[] = {
        {{}, false},
        {{{"Drive", 0.5}}, true},
        {{{"drive", 0.5}}, false},
        {{{"DRIVE", 0.25}}, true},
        {{{"dRIVE", 0.25}, {"Gain", 1.0}}, true},
        {{{"gain", 1.0}}, false},
        {{{"gain", nan}}, true},
        {{{"gain", nan}}, true}, // NaN never equals itself
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
    {
        model.process(&in, &out, 1, 1, 1.0, 1.0, steps[i].params);
        model.endBlock(1);
        EXPECT_EQ(model.getParamsChanged(), steps[i].changed) << "step " << i;
    }
    EXPECT_EQ(model.getParamValues().size(), 2u);
    // The last three steps leave drive out, and a parameter that is left out keeps its value.
    EXPECT_EQ(model.getParamValues().at("drive"), 0.25);
    EXPECT_TRUE(std::isnan(model.getParamValues().at("gain")));
}

TEST(NamBuffer, HistoryGrowsToPowersOfTwoAndRewindsEvery32Blocks)
{
    // A receptive field of 3 starts with 32 x 3 = 96 zeros. The first block of 4 needs 32 x 4 + 3
    // = 131 values, rounded up to 256.
    HistoryModel model(-18.0, 3, -1.0);
    EXPECT_EQ(model.getHistory(), std::vector<float>(96, 0.0f));
    EXPECT_EQ(model.getHistoryStart(), 3);

    std::vector<float> block(4);
    float next = 1.0f;
    for (int b = 1; b <= 64; ++b)
    {
        for (auto& v : block)
            v = next++;
        const int startBefore = model.getHistoryStart();
        feed(model, block);
        const auto& history = model.getHistory();
        ASSERT_EQ(history.size(), 256u) << "block " << b;
        if (b == 1)
        {
            // Grown and cleared, then the block written at the start index.
            EXPECT_EQ(std::vector<float>(history.begin(), history.begin() + 8),
                      (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 0}));
        }
        if (b < 64)
        {
            EXPECT_EQ(model.getHistoryStart(), startBefore + 4);
        }
        else
        {
            // Block 64 would end beyond index 255: the newest 3 samples moved to 0-2 first.
            const float first = block[0];
            // Before block 64 the start is 3 + 63 x 4 = 255, and 255 + 4 exceeds 256. The block
            // holds 253 to 256, so 250, 251 and 252 must stand in front of it at the start of the
            // history.
            EXPECT_EQ(std::vector<float>(history.begin(), history.begin() + 7),
                      (std::vector<float>{first - 3, first - 2, first - 1, first, first + 1, first + 2, first + 3}));
            EXPECT_EQ(model.getHistoryStart(), 3 + 4);
        }
    }
}

TEST(NamBuffer, ALongerBlockGrowsTheHistoryAndClearsIt)
{
    HistoryModel model(-18.0, 5, -1.0);
    feed(model, std::vector<float>(64, 1.0f));
    EXPECT_EQ(model.getHistory().size(), 4096u); // 32 x 64 + 5 -> 4096
    feed(model, std::vector<float>(256, 2.0f));
    const auto& history = model.getHistory();
    ASSERT_EQ(history.size(), 16384u); // 32 x 256 + 5 -> 16384
    std::size_t ones = 0;
    for (float v : history)
        ones += v == 1.0f;
    // A history that was copied on growth would still hold the 64 ones of the first block.
    EXPECT_EQ(ones, 0u);
}

TEST(NamBuffer, APreparedModelKeepsItsHistoryForEveryBlockUpToTheMaximum)
{
    HistoryModel model(-18.0, 7, -1.0);
    model.prepare(558);
    const auto length = model.getHistory().size();
    EXPECT_EQ(length, 32768u); // 32 x 558 + 7 -> 32768
    const auto input = testSupport::whiteNoise(20000, 3, 1.0f);
    const auto output = namTest::run(model, input, {64, 557, 558, 1, 128});
    EXPECT_EQ(model.getHistory().size(), length);
    EXPECT_EQ(output, input); // nothing was cleared on the way
}

TEST(NamDsp, InputIsCleanedAndBoundedBeforeTheCoreReadsIt)
{
    PassModel model(-18.0, -1.0);
    const float largest = std::numeric_limits<float>::max();
    const std::vector<float> input = {0.5f, NAN, INFINITY, -INFINITY, 1e13f, -1e13f, largest, -2.0f};
    const float* in = input.data();
    std::vector<float> out(input.size());
    float* o = out.data();
    model.process(&in, &o, 1, static_cast<int>(input.size()), 1.0, 1.0, {});
    // Values that are not finite become 0 and finite ones are limited to 1e4 either way, so 1e13
    // gives 1e4 and -2 passes unchanged.
    const std::vector<float> expected = {0.5f, 0.0f, 0.0f, 0.0f, 1e4f, -1e4f, 1e4f, -2.0f};
    EXPECT_EQ(model.getBlockInput(), expected);
    // The input gain comes first: a product beyond a float is bounded as well.
    model.process(&in, &o, 1, 1, 1e300, 1.0, {});
    EXPECT_EQ(model.getBlockInput()[0], 1e4f);
}

// A model whose output turns non-finite (its sums overflowed, or its state)
// would otherwise stay so: the block's values that are not finite are
// silenced and the model starts again from its initial state.
TEST(NamDsp, ABlockWithAnOutputThatIsNotFiniteIsSilencedThereAndResetsTheModel)
{
    const float largest = std::numeric_limits<float>::max();
    struct Case
    {
        const char* name;
        float value;
        int expectedResets;
    };
    const Case cases[] = {
        {"NaN", NAN, 1}, {"infinity", INFINITY, 1}, {"-infinity", -INFINITY, 1}, {"the largest float", largest, 0},
    };
    for (const auto& c : cases)
    {
        SpoilingModel model;
        const std::vector<float> input = {0.1f, 0.2f, 0.3f, 0.4f};
        const float* in = input.data();
        std::vector<float> out(4);
        float* o = out.data();
        model.spoilWith = c.value;
        model.spoilAt = 2;
        model.process(&in, &o, 1, 4, 1.0, 1.0, {});
        EXPECT_EQ(model.resets, c.expectedResets) << c.name;
        // Only position 2 may differ from the input. The largest float is still finite, so it
        // passes and causes no reset.
        EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, c.expectedResets ? 0.0f : largest, 0.4f})) << c.name;
        // An output gain that overflows what the core gave is silenced too.
        model.process(&in, &o, 1, 4, 1.0, 1e300, {});
        // 0.1 x 1e300 fits a double but not a float, so the check has to cover the value after the
        // output gain.
        for (float y : out)
            EXPECT_TRUE(std::isfinite(y)) << c.name;
    }
}

TEST(NamDsp, AfterAResetEveryArchitecturePlaysAsANewModel)
{
    const auto first = testSupport::whiteNoise(700, 41, 0.8f);
    const auto second = testSupport::whiteNoise(900, 42, 0.8f);
    for (const char* architecture : {"Linear", "ConvNet", "LSTM", "CatLSTM", "WaveNet", "CatWaveNet"})
    {
        SCOPED_TRACE(architecture);
        const auto doc = namTest::document(architecture);
        auto played = NAMCore::loadModel(doc);
        auto unreset = NAMCore::loadModel(doc);
        auto fresh = NAMCore::loadModel(doc);
        // Prepared for the longest block used below, so that no history grows and clears itself on
        // the way; that would hide the difference between the reset and the unreset model.
        for (auto* model : {played.get(), unreset.get(), fresh.get()})
            model->prepare(64);
        namTest::run(*played, first, {64, 37});
        namTest::run(*unreset, first, {64, 37});
        played->resetState();
        const auto asNew = namTest::run(*fresh, second, {64, 5});
        EXPECT_LT(testSupport::relativeError(namTest::run(*played, second, {64, 5}), asNew), 1e-6);
        // What was played before does show without the reset.
        EXPECT_GT(testSupport::relativeError(namTest::run(*unreset, second, {64, 5}), asNew), 1e-4);
    }
}

} // namespace dspTest
