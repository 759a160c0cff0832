// The NAM block: loading its model, the gain law and smoothing around the
// model, its parameters and descriptor, and the audio-thread rules (pieces
// the model accepts, no allocation, failures silenced and logged later).

#include "dsp/amp/namBlock.h"

#include "dsp/nam/activations.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/waveNet.h"

#include "support/allocationCounting.h"
#include "support/failingModel.h"
#include "support/logLines.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include "dsp/nam/namTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace namBlockTest
{
using nlohmann::json;

namespace
{
// The same struct serves two calls. In prepare the count is the block length to get ready for, in
// process it is the length of the block being played, and the tests let the two differ on purpose.
const dsp::BlockProcessInfo at48k(std::uint64_t samples)
{
    return {samples, 48000.0f};
}

// y = x: a one-tap Linear model.
json identityModel()
{
    return {{"version", "0.5.0"},
            {"architecture", "Linear"},
            {"config", {{"receptive_field", 1}, {"bias", false}}},
            {"weights", {1.0}}};
}

// A small WaveNet (receptive field 15) with fixed random weights.
json smallWaveNet()
{
    const json array = {{"input_size", 1},     {"condition_size", 1},   {"head_size", 1},
                        {"channels", 4},       {"kernel_size", 3},      {"dilations", {1, 2, 4}},
                        {"activation", "Tanh"}, {"gated", false},       {"head_bias", true}};
    // Weights in the order the layer array takes them: 4 to widen the input to 4 channels; for
    // each of the 3 dilations a 4x4x3 convolution (48) with 4 biases, 4 for the condition and a
    // 4x4 mix (16) with 4 biases; then 4 and a bias for the head, and the head scale. That makes 4
    // + 3 * 76 + 6 = 238. A change to channels, kernel size, dilations or head_bias above has to
    // be carried into this sum.
    const std::uint64_t count = 4 + 3 * (48 + 4 + 4 + 16 + 4) + 4 + 1 + 1;
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", {array}}, {"head", nullptr}, {"head_scale", 1.0}}},
            {"weights", testSupport::whiteNoise(count, 21, 0.4f)}};
}

// Stands for a reference whose file is already on disk: the path is where the block reads the
// model, the name is what its descriptor shows.
dsp::ResolvedItemData resolved(const std::string& path, const std::string& name)
{
    return {name, LocalDataRef{path}, {}};
}

// The id is the same for every model, so tests that load several files tell them apart by path
// alone.
dsp::ParamMap revisionParams(const std::string& path, const std::string& name = "Plexi")
{
    return dsp::ParamMap{
        {"model", ParamValue{dsp::ItemRevisionReference{qdx::core::parseUUID("018f0000-0000-7000-8000-000000000001"),
                                                        resolved(path, name)}}}};
}

// Runs the whole input through the block in host blocks of `block` samples.
std::vector<float> run(NAMBlock& b, const std::vector<float>& input, std::size_t block)
{
    // Each call announces its own length n. Repeated calls of run on one block carry on from its
    // current state, since nothing here prepares or resets it; the tests of the level step and of
    // settled gains depend on that.
    return testSupport::runInBlocks(input, block,
                                    [&](const float* const* in, float* const* out, std::size_t n)
                                    { b.process(in, out, at48k(n)); });
}

// One period is 2 pi / 0.05, about 126 samples, whatever the sample rate.
std::vector<float> sine(std::size_t n, float amplitude)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * static_cast<float>(std::sin(0.05 * double(i)));
    return x;
}

ParamValue number(double v)
{
    return ParamValue{v};
}
} // namespace

// Four ways of having no model: no parameter at all, a revision and a blob without resolved data,
// and a value of another kind. None of them may throw; the block must turn into a plain wire that
// still describes its parameters.
TEST(NamBlock, WithoutAModelTheInputPassesUnchangedAndTheDescriptorListsTheSevenParameters)
{
    const dsp::ParamMap withoutModel[] = {
        {},
        {{"model", ParamValue{dsp::ItemRevisionReference{qdx::core::parseUUID("018f0000-0000-7000-8000-000000000001"),
                                                         std::nullopt}}}},
        {{"model", ParamValue{dsp::BlobReference{std::string(64, 'a'), std::nullopt}}}},
        {{"model", number(3.0)}},
    };
    const auto input = testSupport::whiteNoise(100, 1, 1.0f);
    for (const auto& params : withoutModel)
    {
        NAMBlock block(params);
        EXPECT_FALSE(block.hasModel());
        block.prepare(at48k(64));
        // Exact equality, although the output level stands at -18 dB by default: without a model
        // the gain stages have to be bypassed, not merely set to something close to unity.
        EXPECT_EQ(run(block, input, 64), input);

        const dsp::BlockDescriptor d = block.getDescriptor();
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.category, "namModel");
        EXPECT_TRUE(d.tags.empty());
        EXPECT_TRUE(d.extraParams.empty());
        EXPECT_EQ(d.numInputChannels, 1);
        EXPECT_EQ(d.numOutputChannels, 1);
        struct Expected
        {
            const char* id;
            const char* label;
            double min, max, value;
            int unit;
        };
        const Expected expected[] = {
            {"gain", "Gain", 0, 1, 0.5, dsp::unitPercent},
            {"bass", "Bass", 0, 1, 0.5, dsp::unitPercent},
            {"middle", "Middle", 0, 1, 0.5, dsp::unitPercent},
            {"treble", "Treble", 0, 1, 0.5, dsp::unitPercent},
            {"presence", "Presence", 0, 1, 0.5, dsp::unitPercent},
            {"spkrComp", "Speaker Compression", 0, 6, 0, dsp::unitDb},
            {"outLevel", "Output Level", -48, 0, -18, dsp::unitDb},
        };
        // An assertion rather than an expectation, because the loop below indexes the expected
        // table by the descriptor's length. Matching by index also fixes the order of the
        // parameters, on which other tests here rely when they read params[0] to params[2].
        ASSERT_EQ(d.params.size(), std::size(expected));
        for (std::size_t i = 0; i < d.params.size(); ++i)
        {
            const auto& p = d.params[i];
            EXPECT_EQ(p.id, expected[i].id);
            EXPECT_EQ(p.label, expected[i].label);
            // Throws, and so fails the test, if the parameter is not described as a number.
            const auto& spec = std::get<dsp::NumberSpec>(p.spec);
            EXPECT_EQ(spec.min, expected[i].min) << p.id;
            EXPECT_EQ(spec.max, expected[i].max) << p.id;
            EXPECT_EQ(spec.defaultValue, expected[i].value) << p.id;
            EXPECT_EQ(spec.unit, expected[i].unit) << p.id;
            EXPECT_EQ(spec.spare, 2);
        }
    }
}

// Both kinds of reference lead to the same loading path once they carry resolved data. The
// loudness flag is checked on the loaded model itself, because the block has to switch it on; the
// model file says nothing about it.
TEST(NamBlock, AModelComesFromAResolvedRevisionOrBlobWithLoudnessNormalisationOn)
{
    testSupport::TempFolder folder;
    const std::string path = folder.write("model.nam", identityModel().dump());
    NAMBlock fromRevision(revisionParams(path, "Plexi"));
    ASSERT_TRUE(fromRevision.hasModel());
    EXPECT_TRUE(fromRevision.getModelData()->model->getNormaliseLoudness());
    EXPECT_TRUE(fromRevision.getModelData()->params.empty());
    EXPECT_EQ(fromRevision.getDescriptor().name, "Plexi");

    NAMBlock fromBlob(dsp::ParamMap{{"model", ParamValue{dsp::BlobReference{std::string(64, 'a'), resolved(path, "")}}}});
    ASSERT_TRUE(fromBlob.hasModel());
    EXPECT_EQ(fromBlob.getDescriptor().name, "");
}

// Unlike a missing reference, which gives a wire, a reference to a file that cannot be used must
// throw from the constructor, so that no half-built block comes into being.
TEST(NamBlock, AModelThatCannotBeLoadedFailsTheConstruction)
{
    testSupport::TempFolder folder;
    json old = identityModel();
    old["version"] = "0.4.0";
    // One case per stage of loading: opening the file, parsing it, checking its version, and
    // limiting its depth. The last document has balanced brackets and is therefore valid JSON, so
    // only the nesting limit can turn it down.
    const std::pair<std::string, std::string> cases[] = {
        {folder.file("missing.nam"), "Failed to open file"},
        {folder.write("text.nam", "not JSON"), "[json.exception.parse_error.101]"},
        {folder.write("old.nam", old.dump()), "Model config is an unsupported version 0.4.0."},
        {folder.write("deep.nam", std::string(100000, '[') + std::string(100000, ']')),
         "Invalid model document: nested more than 64 levels deep"},
    };
    for (const auto& [path, error] : cases)
    {
        try
        {
            NAMBlock block(revisionParams(path));
            ADD_FAILURE() << path << ": loaded";
        }
        catch (const std::exception& e)
        {
            // rfind with position 0 can only match at the start, so this tests a prefix. The rest
            // of the message, such as a parse position, is free to vary.
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
}

// With a one-tap model of weight 1 and centred tone knobs the whole block reduces to one constant
// factor, so each output sample can be compared with its input sample.
TEST(NamBlock, SettledGainsFollowTheGainLawTheModelsSixDecibelsAndTheOutputLevel)
{
    testSupport::TempFolder folder;
    const std::string path = folder.write("model.nam", identityModel().dump());
    const double modelGain = std::pow(10.0, 0.3); // +6 dB inside the model
    struct Case
    {
        double gain, outLevel, spkrComp;
        double inputGain; // (81^gain - 1) / 8
    };
    // The gain law in numbers: 81^0.5 = 9 gives (9 - 1) / 8 = 1, 81^1 gives 80 / 8 = 10, 81^0
    // gives 0, and 81^0.75 = 27 gives 26 / 8 = 3.25. The middle of the knob is thus unity and its
    // lower end true silence.
    const Case cases[] = {
        {0.5, -18, 0, 1.0},
        {1.0, -18, 0, 10.0},                      // 20 dB hotter
        {0.0, -18, 0, 0.0},                       // silence
        {0.75, -30, 0, (std::pow(81.0, 0.75) - 1.0) / 8.0},
        {0.5, 0, 0, 1.0},
        {0.5, -18, 6, 1.0}, // +0.71 dB of output per dB of compression
    };
    // A quiet signal: the compression at 6 dB leaves it all but untouched.
    const auto input = sine(40000, 1e-4f);
    for (const auto& c : cases)
    {
        NAMBlock block(revisionParams(path));
        const auto gain = number(c.gain), level = number(c.outLevel), comp = number(c.spkrComp);
        block.setParam("gain", &gain);
        block.setParam("outLevel", &level);
        block.setParam("spkrComp", &comp);
        block.prepare(at48k(128));
        const auto output = run(block, input, 128);
        // For the first case 1 * 1.995 * 10^(-18/20) = 0.251. For the last one the make-up adds
        // 0.71 * 6 = 4.26 dB, so the total is 6 + 4.26 - 18 = -7.74 dB, a factor of 0.41.
        const double factor = c.inputGain * modelGain * std::pow(10.0, (0.71 * c.spkrComp + c.outLevel) / 20.0);
        // 0.9992^30000 is below 1e-10: the smoothing has settled, as far as
        // single precision goes (a glide of 0.0008 per sample stops about 1e-4
        // short of its target). Within 3e-4 of the signal's peak.
        const double tolerance = 3e-4 * factor * 1e-4 + 1e-12;
        // A step of 37 samples against a period of about 126 lands on ever different phases of the
        // sine. In the silent case the factor is 0 and the tolerance shrinks to its 1e-12 floor,
        // so the output has to be practically zero.
        for (std::size_t i = 30000; i < input.size(); i += 37)
            ASSERT_NEAR(output[i], factor * input[i], tolerance)
                << "gain " << c.gain << " outLevel " << c.outLevel << " spkrComp " << c.spkrComp << " at " << i;
    }
}

// Pins the speed of the smoothing from two sides: the fade from silence, where the input gain and
// the output gain glide together, and a later level step, where only the output gain moves.
TEST(NamBlock, ANewBlockFadesInAndAnOutputLevelStepCovers63PercentIn1250Samples)
{
    testSupport::TempFolder folder;
    NAMBlock block(revisionParams(folder.write("model.nam", identityModel().dump())));
    block.prepare(at48k(125));
    // A constant input makes every output sample proportional to the momentary gain, so the glide
    // can be read straight from the output.
    const std::vector<float> ones(40000, 1e-3f);
    const auto start = run(block, ones, 125);
    const double settled = 1e-3 * std::pow(10.0, 0.3) * std::pow(10.0, -18.0 / 20.0);
    // Both gains start at 0: the first samples rise from silence.
    EXPECT_LT(start[0], 1e-6 * settled);
    // Two glides multiplied: after 101 steps each has covered 1 - 0.9992^101 = 0.078 of its way,
    // together about 0.006, well below 0.02. A single smoothed gain would already stand at 0.078
    // and fail here.
    EXPECT_LT(start[100], 0.02 * settled);
    EXPECT_NEAR(start.back(), settled, 3e-4 * settled); // single precision ends the glide a little short

    const auto level = number(-12.0);
    block.setParam("outLevel", &level);
    // Continues the same block without another prepare, so the glide starts from the level reached
    // above. 1250 samples are 1 / 0.0008, one time constant of the smoothing.
    const auto step = run(block, std::vector<float>(1250, 1e-3f), 125);
    const double target = settled * std::pow(10.0, 6.0 / 20.0);
    // Measured from the level really reached rather than from the ideal one, so the small
    // shortfall of the first glide does not count as part of the step.
    const double covered = (step.back() - start.back()) / (target - start.back());
    EXPECT_NEAR(covered, 1.0 - std::pow(0.9992, 1250.0), 1e-3); // about 63 %
}

// Three copies of one network that differ only in what their files declare, fed the same noise, so
// that a difference in output can come only from the declared rate or loudness.
TEST(NamBlock, TheModelRunsAtTheBlockRateWhateverRateItDeclaresAndAtItsDeclaredLoudness)
{
    testSupport::TempFolder folder;
    json declared = smallWaveNet();
    declared["sample_rate"] = 44100;
    json louder = smallWaveNet();
    louder["metadata"] = {{"loudness", -12.0}};
    NAMBlock plain(revisionParams(folder.write("plain.nam", smallWaveNet().dump())));
    NAMBlock at44k(revisionParams(folder.write("declared.nam", declared.dump())));
    NAMBlock loud(revisionParams(folder.write("loud.nam", louder.dump())));
    const auto input = testSupport::whiteNoise(5000, 3, 0.5f);
    std::vector<std::vector<float>> outputs;
    for (NAMBlock* b : {&plain, &at44k, &loud})
    {
        b->prepare(at48k(256));
        outputs.push_back(run(*b, input, 256));
    }
    // Zero error, not a small one: a declared 44.1 kHz must not lead to resampling or to any other
    // change in the arithmetic.
    EXPECT_EQ(testSupport::relativeError(outputs[1], outputs[0]), 0.0);
    // Declared 6 dB louder, played 6 dB quieter.
    std::vector<double> scaled(outputs[0].begin(), outputs[0].end());
    // A plain scaling is a fair comparison only because the correction is applied behind the
    // network. The Tanh layers are not linear, so a 6 dB change at the model's input would alter
    // the waveform and break the 1e-6 limit.
    for (auto& v : scaled)
        v *= std::pow(10.0, -6.0 / 20.0);
    EXPECT_LT(testSupport::relativeError(outputs[2], scaled), 1e-6);
}

// Runs on a block without a model, which shows that parameters are kept and reported independently
// of any loaded network.
TEST(NamBlock, ParametersOfTheWrongKindCountAsZeroAndUnknownIdsChangeNothing)
{
    NAMBlock block(nullptr, "");
    testSupport::LogLines log;
    const ParamValue on{true};
    const auto high = number(0.8);
    EXPECT_NO_THROW(block.setParam("bass", &on));
    block.setParam("gain", &high);
    block.setParam("noSuchParameter", &high);
    // Ids are case-sensitive, so this one is unknown. Its value is also of the wrong kind, yet it
    // must not add a warning, as the count of one line below shows.
    block.setParam("Gain", &on);
    const auto d = block.getDescriptor();
    // The descriptor reports the current value in defaultValue. The knob is held in single
    // precision, so the comparison is with 0.8f; the double 0.8 would differ from it. Next to it
    // bass has dropped to 0 because of the bool, while middle keeps its 0.5.
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[0].spec).defaultValue, 0.8f);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[1].spec).defaultValue, 0.0);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[2].spec).defaultValue, 0.5);
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARNING: Parameter bass expects a number", 0), 0u) << lines[0];
}

// A preset may hold any double: a level of 1e300 dB, a knob of -1e30. The
// block works with bounded values, never puts out a non-finite sample and
// never reports a non-finite value.
TEST(NamBlock, ExtremeParameterValuesGiveFiniteOutputAndFiniteReportedValues)
{
    testSupport::TempFolder folder;
    const std::string path = folder.write("model.nam", smallWaveNet().dump());
    const auto input = testSupport::whiteNoise(3000, 7, 0.5f);
    testSupport::LogLines log; // non-finite values are warned about
    // 1e30 still fits a float and 1e300 does not, so the values reach the block's limits both as
    // large finite numbers and as ones beyond single precision. Infinity and NaN are separate
    // cases, as ordinary comparisons do not catch a NaN.
    for (double extreme : {1e300, -1e300, 1e30, -1e30, double(INFINITY), double(NAN)})
    {
        SCOPED_TRACE(extreme);
        NAMBlock block(revisionParams(path));
        // All seven are set to the same extreme at once, so the gains, the tone filters and the
        // compression have to cope with each other's results as well as with their own value.
        for (const char* id : {"gain", "bass", "middle", "treble", "presence", "spkrComp", "outLevel"})
        {
            const auto value = number(extreme);
            block.setParam(id, &value);
        }
        block.prepare(at48k(128));
        for (float y : run(block, input, 128))
            ASSERT_TRUE(std::isfinite(y));
        for (const auto& p : block.getDescriptor().params)
            EXPECT_TRUE(std::isfinite(std::get<dsp::NumberSpec>(p.spec).defaultValue)) << p.id;
    }
}

// Splitting a host block must not be audible: the model's history and the gliding gains have to
// run on across the pieces. A restart or a lost sample at a seam would push the error far above
// 1e-6.
TEST(NamBlock, HostBlocksLongerThanPreparedOrThanTheModelAcceptsArePlayedInPieces)
{
    testSupport::TempFolder folder;
    const std::string path = folder.write("model.nam", smallWaveNet().dump());
    const auto input = testSupport::whiteNoise(70000, 4, 0.5f);
    NAMBlock reference(revisionParams(path));
    reference.prepare(at48k(128));
    const auto expected = run(reference, input, 128);

    // One block of 70 000 samples: beyond the 65 536 - 15 the model takes at once.
    NAMBlock whole(revisionParams(path));
    // Prepared for the full length, so the only limit left is the model's own: 65 536 - 15 = 65
    // 521 samples. The remaining 4479 have to go into a further piece.
    whole.prepare(at48k(70000));
    EXPECT_LT(testSupport::relativeError(run(whole, input, 70000), expected), 1e-6);
    // Blocks longer than the block was prepared for.
    NAMBlock longer(revisionParams(path));
    // 333 samples against a prepared length of 100 take at least four pieces, for example 100 +
    // 100 + 100 + 33.
    longer.prepare(at48k(100));
    EXPECT_LT(testSupport::relativeError(run(longer, input, 333), expected), 1e-6);
}

TEST(NamBlock, ProcessAllocatesNothingWhenTheBlockSizeChanges)
{
    // Without the counting allocator in place the counts below would be zero whatever the block
    // did, and the test would pass without testing anything.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    testSupport::TempFolder folder;
    NAMBlock block(revisionParams(folder.write("model.nam", smallWaveNet().dump())));
    block.prepare(at48k(558));
    // Sized for the largest block played below, 1000 samples, which is also longer than the
    // prepared 558, so the path that splits blocks is counted too.
    const auto input = testSupport::whiteNoise(1000, 5, 0.5f);
    std::vector<float> output(input.size());
    const float* in = input.data();
    float* out = output.data();
    // One block is played before the counter starts, so the count covers running playback and not
    // the very first call.
    block.process(&in, &out, at48k(64));
    const auto bass = number(0.9);
    testSupport::AllocationCounter counter;
    for (int round = 0; round < 20; ++round)
        for (std::uint64_t n : {64u, 557u, 558u, 1u, 128u, 0u, 300u, 1000u, 17u})
            block.process(&in, &out, at48k(n));
    EXPECT_EQ(counter.count(), 0u);
    block.setParam("bass", &bass); // the control side may allocate; the next blocks may not
    // A fresh counter begins after setParam, so only the block that picks up the new tone setting
    // is measured.
    testSupport::AllocationCounter after;
    block.process(&in, &out, at48k(558));
    EXPECT_EQ(after.count(), 0u);
}

// Follows a failure through its whole life: the exception stays inside process, the block turns
// silent for good, and the message waits until a thread that may log asks for it.
TEST(NamBlock, AModelThatFailsMidStreamIsSilencedAndLoggedOnceOffTheAudioThread)
{
    // Built from model data instead of a file, so a model that plays for three blocks and then
    // throws can be put in place.
    auto data = std::make_shared<NAMBlock::ModelData>();
    data->model = std::make_unique<testSupport::FailingNamModel>();
    auto block = std::make_unique<NAMBlock>(data, "Broken");
    block->prepare(at48k(64));
    const auto input = std::vector<float>(64, 0.5f);
    std::vector<float> output(64);
    const float* in = input.data();
    float* out = output.data();

    testSupport::LogLines log;
    for (int i = 0; i < 3; ++i)
        block->process(&in, &out, at48k(64));
    EXPECT_GT(output[63], 0.0f);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NO_THROW(block->process(&in, &out, at48k(64)));
        // The buffer still holds sound from the last good block when the first of these calls is
        // made, so silence has to be written actively; leaving the output alone would repeat old
        // samples.
        EXPECT_EQ(output, std::vector<float>(64, 0.0f));
    }
    EXPECT_TRUE(log.all().empty()); // nothing logged from the audio thread

    // Three occasions outside the audio thread on which the failure may be reported: describing
    // the block, asking for the report, and destroying the block. Together they must produce a
    // single line, so the first report has to mark the failure as told.
    block->getDescriptor();
    block->reportFailure();
    block.reset();
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR: NAM model \"Broken\" failed, its block is silent: the model broke", 0), 0u)
        << lines[0];
}

// One bad sample, or a gain stage gone wild before the block, must cost a few
// samples at most: a recurrent model's state, once not a number, would stay so.
TEST(NamBlock, AHostileSampleOrAHugeGainBeforeTheModelLeavesItPlayingWithinAFewSamples)
{
    testSupport::TempFolder folder;
    // The LSTM feeds its own state back, so a NaN would stay in it forever. The WaveNet sees just
    // its last 15 input samples and would recover by itself, but the stages around it hold state
    // as well.
    const json lstm = {{"version", "0.5.4"},
                       {"architecture", "LSTM"},
                       {"config", {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 8}}},
                       {"weights", testSupport::whiteNoise(NAMCore::lstm::LSTM::weightCount(2, 1, 8), 31, 0.4f)}};
    struct Model
    {
        const char* name;
        std::string path;
    };
    const Model models[] = {
        {"LSTM", folder.write("lstm.nam", lstm.dump())},
        {"WaveNet", folder.write("wavenet.nam", smallWaveNet().dump())},
    };
    // With blocks of 128 samples, sample 2000 is number 80 of its block (15 * 128 = 1920), so the
    // disturbance strikes in mid-block with good samples on both sides.
    constexpr std::size_t hit = 2000, frames = 8000;
    struct Hostile
    {
        const char* name;
        float value;       // at sample `hit`, or the gain from `hit` on
        std::size_t count; // 0: one sample replaced; otherwise that many samples gained
    };
    const float largest = std::numeric_limits<float>::max();
    const Hostile cases[] = {
        {"one NaN", std::nanf(""), 0},
        {"one +infinity", INFINITY, 0},
        {"one -infinity", -INFINITY, 0},
        {"one sample of 1e13", 1e13f, 0},
        {"one sample of -FLT_MAX", -largest, 0},
        {"+400 dB for 100 samples", 1e20f, 100},
        {"a gain that overflows to infinity for 100 samples", largest, 100},
    };
    const std::vector<float> clean = sine(frames, 0.3f);
    const auto rms = [](const std::vector<float>& x, std::size_t from)
    {
        double sum = 0.0;
        for (std::size_t i = from; i < x.size(); ++i)
            sum += double(x[i]) * x[i];
        return std::sqrt(sum / double(x.size() - from));
    };
    // The reference is built again under each instruction set, so the disturbed run is compared
    // with a clean run of the same kernels.
    for (simd::Isa isa : simd::supportedIsas())
    {
        simd::ScopedIsaOverride forcedIsa(isa);
        for (const auto& m : models)
        {
            NAMBlock reference(revisionParams(m.path));
            reference.prepare(at48k(128));
            const auto expected = run(reference, clean, 128);
            for (const auto& c : cases)
            {
                SCOPED_TRACE(std::string(m.name) + ", " + c.name + ", " + simd::isaName(isa));
                auto input = clean;
                if (c.count == 0)
                    input[hit] = c.value;
                // Does nothing for a count of 0, where the single sample has already been
                // replaced; otherwise it scales samples 2000 to 2099.
                for (std::size_t i = hit; i < hit + c.count; ++i)
                    input[i] *= c.value;
                NAMBlock block(revisionParams(m.path));
                block.prepare(at48k(128));
                const auto output = run(block, input, 128);
                for (std::size_t i = 0; i < frames; ++i)
                    ASSERT_TRUE(std::isfinite(output[i])) << "at " << i;
                // The first undisturbed sample: 2001 after a single bad one, 2100 after a burst.
                // The window checked next starts 8 samples later and is 32 long.
                const std::size_t after = hit + std::max<std::size_t>(c.count, 1);
                // Playing again a few samples later, and at its level once the disturbance has passed.
                double recent = 0.0;
                for (std::size_t i = after + 8; i < after + 40; ++i)
                    recent = std::max(recent, std::fabs(double(output[i])));
                EXPECT_GT(recent, 0.0);
                // Compares only the second half, from sample 4000 on, long after the disturbance.
                // Being within 1 dB of the clean run shows that neither the model nor a gain is
                // stuck at a wrong level.
                const double level = 20.0 * std::log10(rms(output, frames / 2) / rms(expected, frames / 2));
                EXPECT_LT(std::fabs(level), 1.0) << level << " dB";
            }
        }
    }
}

// The choice of tanh is a switch for the whole process, and other tests that build blocks have set
// it already. Only a new process can show that building a block is what turns it on.
TEST(NamBlock, BuildingABlockSwitchesTheProcessToTheFastTanh)
{
    namTest::inFreshProcess(
        []() -> std::string
        {
            using NAMCore::activations::Activation;
            testSupport::TempFolder folder;
            NAMBlock block(revisionParams(folder.write("model.nam", smallWaveNet().dump())));
            if (!Activation::isFastTanhEnabled())
                return "the fast tanh is off";
            // The switch alone proves little, so the test also looks into the loaded network: a
            // layer whose file says Tanh has to hold the fast function. The cast to a reference
            // throws if the model is of another kind.
            const auto& model = dynamic_cast<const NAMCore::wavenet::WaveNet&>(*block.getModelData()->model);
            if (model.getLayerArrays()[0].getLayers()[0].getActivation()->getFunction() !=
                NAMCore::kernels::Function::fastTanh)
                return "the model's Tanh layers are not the fast tanh";
            return "";
        });
}

TEST(NamBlockConcurrency, ParametersChangeWhileTheAudioThreadPlays)
{
    testSupport::TempFolder folder;
    NAMBlock block(revisionParams(folder.write("model.nam", smallWaveNet().dump())));
    block.prepare(at48k(128));
    std::atomic<bool> done{false};
    // A plain bool is enough: only the audio thread writes it while running, and it is read after
    // join, which orders the two accesses.
    bool finite = true;
    std::thread audio(
        [&]
        {
            const auto input = testSupport::whiteNoise(128, 6, 0.5f);
            std::vector<float> output(128);
            const float* in = input.data();
            float* out = output.data();
            for (int i = 0; i < 3000; ++i)
            {
                block.process(&in, &out, at48k(128));
                for (float v : output)
                    finite = finite && std::isfinite(v);
            }
            done = true;
        });
    const char* ids[] = {"gain", "bass", "middle", "treble", "presence", "spkrComp", "outLevel"};
    // Keeps writing until the audio thread has played its 3000 blocks, so parameter writes overlap
    // with playback however fast either thread runs.
    for (int i = 0; !done; ++i)
    {
        const auto value = number(double(i % 7) / 7.0);
        block.setParam(ids[i % 7], &value);
    }
    audio.join();
    EXPECT_TRUE(finite);
}

} // namespace namBlockTest
