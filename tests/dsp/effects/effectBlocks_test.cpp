// What every modulation, delay and octave block owes the chain, whatever its
// settings: its descriptor, its dry/wet law, finite output at every corner of
// its parameter ranges and for any parameter value, recovery from a
// non-finite input, safe use before prepare, and parameter changes that may
// overlap processing.

#include "dsp/effects/effectMeasurements.h"

#include "core/logging.h"
#include "dsp/primitives/mixLaws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace effectBlocksTest
{
namespace
{
using namespace effectTest;

// Selects the gains expected at half mix. The test of processing before prepare also takes
// equalPower as the mark of a block whose wet signal comes from a delay line.
enum class MixLaw
{
    smoothstep,
    equalPower,
};

// One case of the parameterised suites. type is a C string, so tests compare it through
// std::string: == on two pointers would compare addresses, not text.
struct Effect
{
    const char* name;
    const char* type;
    MixLaw law;
    // Hidden parameters with the values that bound their sensible use.
    std::vector<std::tuple<const char*, double, double>> hidden = {};
};

// The one list behind the parameterised suites: an entry added here is run through all of them,
// the mix suite only if its descriptor lists a mix knob. Built on first use and returned by
// reference, so callers may iterate over it freely.
const std::vector<Effect>& effects()
{
    static const std::vector<Effect> all = {
        {"StompChorus", type::stompChorus, MixLaw::smoothstep},
        {"StereoChorus", type::stereoChorus, MixLaw::smoothstep},
        {"StompPhaser", type::stompPhaser, MixLaw::smoothstep},
        {"Tremolo", type::tremolo, MixLaw::smoothstep},
        {"Univibe", type::univibe, MixLaw::smoothstep},
        {"Phase90", type::phase90, MixLaw::smoothstep},
        {"ModDelay", type::modDelay, MixLaw::equalPower},
        {"PingPongDelay", type::pingPongDelay, MixLaw::equalPower},
        {"AnalogDelay", type::analogDelay, MixLaw::equalPower},
        {"OctaveDivider",
         type::octaveDivider,
         MixLaw::smoothstep,
         {{"detFilterFreq", 20.0, 20000.0}, {"hyst", 0.0, 10.0}}},
    };
    return all;
}

// Test lists show the block's name, not the bytes of the case.
void PrintTo(const Effect& effect, std::ostream* out)
{
    *out << effect.name;
}

// googletest puts this into the test's name, so names must be unique and made of letters, digits
// or underscores.
std::string effectName(const testing::TestParamInfo<Effect>& info)
{
    return info.param.name;
}

// One setting of a parameter: a number or a toggle.
struct Setting
{
    std::string id;
    double number = 0.0;
    // Decides which of the two values apply reads; the other is ignored.
    bool isToggle = false;
    bool toggle = false;
};

void apply(BlockInstanceWrapper& block, const Setting& s)
{
    if (s.isToggle)
        setToggle(block, s.id, s.toggle);
    else
        set(block, s.id, s.number);
}

// Both ends of every parameter: the knob ranges of the described ones, the
// given bounds of the hidden ones, off and on for toggles.
std::vector<std::pair<Setting, Setting>> parameterEnds(const Effect& effect)
{
    std::vector<std::pair<Setting, Setting>> ends;
    // A throwaway block, created to read its descriptor and never run.
    const auto probe = createBlockInstance({qdx::core::parseUUID(effect.type), {}});
    for (const auto& p : probe->getDescriptor().params)
    {
        // A parameter that is not a number is taken for a toggle here, so a third kind of spec
        // would need its own branch.
        if (const auto* number = std::get_if<dsp::NumberSpec>(&p.spec))
            ends.push_back({{p.id, number->min}, {p.id, number->max}});
        else
            ends.push_back({{p.id, 0.0, true, false}, {p.id, 0.0, true, true}});
    }
    // Hidden parameters are missing from the descriptor, so they have to be added by hand or the
    // corner test would not reach them.
    for (const auto& [id, low, high] : effect.hidden)
        ends.push_back({{id, low}, {id, high}});
    return ends;
}

// Toggles are left out, because the callers try numeric extremes on the ids returned. The hidden
// parameters count as numbers.
std::vector<std::string> numberIds(const Effect& effect)
{
    std::vector<std::string> ids;
    const auto probe = createBlockInstance({qdx::core::parseUUID(effect.type), {}});
    for (const auto& p : probe->getDescriptor().params)
        if (std::holds_alternative<dsp::NumberSpec>(p.spec))
            ids.push_back(p.id);
    for (const auto& hidden : effect.hidden)
        ids.push_back(std::get<0>(hidden));
    return ids;
}

// Two channels of noise (different on each), the way the chain feeds a block.
Channels stereoNoise(std::size_t n, float amplitude, unsigned seed = 3)
{
    // Neighbouring seeds give the two channels different noise, so a mix-up of channels changes
    // the result.
    return {testSupport::whiteNoise(n, seed, amplitude), testSupport::whiteNoise(n, seed + 1, amplitude)};
}

// Runs n samples of full-scale noise in 128-sample calls; false at the first
// non-finite output sample.
bool staysFinite(BlockInstanceWrapper& block, std::size_t n, float amplitude = 1.0f)
{
    constexpr std::size_t blockSize = 128;
    // One second of noise is enough: longer runs read it again from the start.
    const Channels input = stereoNoise(48000, amplitude);
    // Two output channels are provided even for a mono block; the check below reads only those the
    // block declares.
    Channels output(2, Signal(blockSize));
    const float* in[2];
    float* out[2] = {output[0].data(), output[1].data()};
    for (std::size_t done = 0; done < n; done += blockSize)
    {
        // Wraps at 47872, which is 374 whole calls, so the last start is 47744 and the read ends
        // at 47872, inside the 48000 samples.
        const std::size_t at = done % (input[0].size() - blockSize);
        in[0] = input[0].data() + at;
        in[1] = input[1].data() + at;
        block.process(in, out, {blockSize, fs});
        for (std::size_t c = 0; c < static_cast<std::size_t>(block.numOutputChannels); ++c)
            for (const float s : output[c])
                if (!std::isfinite(s))
                    return false;
    }
    return true;
}

class EffectBlock : public testing::TestWithParam<Effect>
{
};

// A suite of its own, so the tests with a second thread can be selected by a filter of their own.
class EffectBlockConcurrency : public testing::TestWithParam<Effect>
{
};

//==============================================================================
// A number knob (unit 0 ... 7) or, with unit -1, a toggle whose default is max != 0.
struct Knob
{
    const char* id;
    const char* label;
    double min;
    double max;
    double initial;
    int unit;
};

// The knobs stand in the order of the descriptor, which the test compares position by position.
// The channel counts are checked twice, on the wrapper and in the descriptor.
struct Description
{
    const char* type;
    const char* name;
    const char* category;
    int inputs;
    int outputs;
    std::vector<Knob> knobs;
};

// Lies outside the unit range 0 ... 7, so it cannot be confused with a real unit.
constexpr int toggle = -1;
constexpr int percent = dsp::unitPercent, rate = dsp::unitRate, frequency = dsp::unitFrequency,
              seconds = dsp::unitTime;

TEST(EffectBlockDescriptors, NamesChannelsAndKnobsAsPresetsAndTheEditorKnowThem)
{
    const Description descriptions[] = {
        {type::stompChorus,
         "Stomp Chorus",
         "chorus",
         1,
         1,
         {{"rate", "Rate", 0, 10, 1, rate},
          {"depth", "Depth", 0, 0.01, 0.005, seconds},
          {"asymmetry", "Asymmetry", 0, 1, 0, percent},
          {"mix", "Mix", 0, 1, 0.3, percent}}},
        {type::stereoChorus,
         "Stereo Chorus",
         "chorus",
         2,
         2,
         {{"rate", "Rate", 0, 5, 1, rate},
          {"depth", "Depth", 0, 0.025, 0.005, seconds},
          {"asymmetry", "Asymmetry", 0, 1, 0, percent},
          {"mix", "Mix", 0, 1, 0.3, percent}}},
        {type::stompPhaser,
         "Stomp Phaser",
         "phaser",
         1,
         1,
         {{"rate", "Rate", 0, 10, 1, rate},
          {"depth", "Depth", 0, 1, 0.2, percent},
          {"offset", "Offset", 0, 1, 0.5, percent},
          {"feedback", "Feedback", 0, 1, 0, percent},
          {"negPolarity", "Neg. Polarity", 0, 0, 0, toggle},
          {"negK", "(Neg. K)", 0, 0, 0, toggle},
          {"mix", "Mix", 0, 1, 0.3, percent}}},
        {type::tremolo,
         "Tremolo",
         "tremolo",
         1,
         1,
         {{"rate", "Rate", 0, 10, 4, rate},
          {"depth", "Depth", 0, 1, 0.5, percent},
          {"shape", "Shape", -1, 1, 0, percent}}},
        {type::univibe,
         "Classic Vibe",
         "vibrato",
         2,
         2,
         {{"rate", "Rate", 0, 5, 0.75, rate},
          {"intensity", "Intensity", 0, 1, 1, percent},
          {"bias", "Bias", -1, 1, 0, percent},
          {"mix", "Mix", 0, 1, 0.5, percent}}},
        {type::phase90,
         "Classic Phaser",
         "phaser",
         2,
         2,
         {{"rate", "Rate", 0, 5, 0.75, rate},
          {"feedback", "Feedback", 0, 1, 0, percent},
          {"mix", "Mix", 0, 1, 0.5, percent}}},
        {type::modDelay,
         "Mod Delay",
         "delay",
         2,
         2,
         {{"time", "Time", 0.01, 1, 0.35, seconds},
          {"feedback", "Feedback", 0, 1, 0.2, percent},
          {"mix", "Mix", 0, 1, 0.15, percent},
          {"modDepth", "Mod Depth", 0, 0.005, 0.0005, seconds},
          {"modRate", "Mod Rate", 0, 5, 0.75, rate},
          {"lowFreq", "Low Freq", 10, 1000, 80, frequency},
          {"highFreq", "High Freq", 1000, 15000, 5000, frequency}}},
        {type::pingPongDelay,
         "Ping Pong Delay",
         "delay",
         2,
         2,
         {{"time", "Time", 0.01, 1, 0.25, seconds},
          {"feedback", "Feedback", 0, 1, 0.3, percent},
          {"mix", "Mix", 0, 1, 0.3, percent}}},
        {type::analogDelay,
         "Analog Delay",
         "delay",
         2,
         2,
         {{"time", "Time", 0.02, 1, 0.35, seconds},
          {"feedback", "Feedback", 0, 1, 0.2, percent},
          {"filter", "Filter", 1000, 5000, 2000, frequency},
          {"modDepth", "Mod Depth", 0, 0.005, 0.0005, seconds},
          {"modRate", "Mod Rate", 0, 5, 0.75, rate},
          {"mix", "Mix", 0, 1, 0.15, percent}}},
        {type::octaveDivider,
         "Octave Divider",
         "pitch",
         1,
         1,
         {{"mix", "Mix", 0, 1, 0.3, percent}, {"filterFreq", "Filter", 100, 10000, 250, frequency}}},
    };
    for (const Description& expected : descriptions)
    {
        SCOPED_TRACE(expected.name);
        const auto block = createBlockInstance({qdx::core::parseUUID(expected.type), {}});
        EXPECT_EQ(block->numInputChannels, expected.inputs);
        EXPECT_EQ(block->numOutputChannels, expected.outputs);
        const dsp::BlockDescriptor d = block->getDescriptor();
        EXPECT_EQ(d.name, expected.name);
        EXPECT_EQ(d.category, expected.category);
        EXPECT_TRUE(d.tags.empty());
        EXPECT_TRUE(d.extraParams.empty());
        EXPECT_EQ(d.numInputChannels, expected.inputs);
        EXPECT_EQ(d.numOutputChannels, expected.outputs);
        // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
        ASSERT_EQ(d.params.size(), expected.knobs.size());
        for (std::size_t i = 0; i < expected.knobs.size(); ++i)
        {
            const Knob& knob = expected.knobs[i];
            const dsp::ParamDescriptor& p = d.params[i];
            EXPECT_EQ(p.id, knob.id);
            EXPECT_EQ(p.label, knob.label);
            // For a toggle the id, the label and a spec that is switched off are compared; the
            // number columns of the table are not read.
            if (knob.unit == toggle)
            {
                EXPECT_EQ(p.spec, (decltype(p.spec){dsp::ToggleSpec{false}})) << knob.id;
                continue;
            }
            const auto* number = std::get_if<dsp::NumberSpec>(&p.spec);
            // get_if returns null when the parameter is of another kind, so this must end the test
            // before the pointer is used.
            ASSERT_NE(number, nullptr) << knob.id;
            EXPECT_EQ(number->min, knob.min) << knob.id;
            EXPECT_EQ(number->max, knob.max) << knob.id;
            // The reported value has been through a float: 0.3 comes back as about 0.300000012,
            // which differs from the double 0.3. The ends of the range are compared without the
            // cast and must match the doubles exactly.
            EXPECT_EQ(number->defaultValue, static_cast<double>(static_cast<float>(knob.initial))) << knob.id;
            EXPECT_EQ(number->spare, 2) << knob.id;
            EXPECT_EQ(number->unit, knob.unit) << knob.id;
        }
    }
}

TEST(EffectBlockDescriptors, ReportTheCurrentValuesAndHideTheHiddenParameters)
{
    const auto phaser = makeBlock(type::stompPhaser);
    set(*phaser, "offset", 0.75);
    setToggle(*phaser, "negK", true);
    // The positions used below follow the table above: offset is the third parameter (index 2),
    // negK the sixth (index 5).
    const auto params = phaser->getDescriptor().params;
    EXPECT_EQ(std::get<dsp::NumberSpec>(params[2].spec).defaultValue, 0.75);
    EXPECT_EQ(std::get<dsp::ToggleSpec>(params[5].spec).defaultValue, true);

    // The octave divider takes its two hidden parameters without listing them.
    const auto octave = makeBlock(type::octaveDivider);
    set(*octave, "hyst", 3.0);
    set(*octave, "detFilterFreq", 800.0);
    // Whole descriptors are compared with those of a fresh block, so the hidden parameters may
    // appear neither as entries nor through a changed value.
    EXPECT_EQ(octave->getDescriptor(), makeBlock(type::octaveDivider)->getDescriptor());
}

//==============================================================================
TEST_P(EffectBlock, TenSecondsOfNoiseAtEveryCornerOfTheParameterRangesStayFinite)
{
    const Effect& effect = GetParam();
    const auto ends = parameterEnds(effect);
    // Two to the power of the parameter count, so each added parameter doubles the run time. The
    // stomp phaser's five numbers and two toggles make 128 corners, or 1280 seconds of audio; the
    // octave divider's two knobs and two hidden parameters make 16.
    const std::size_t corners = std::size_t{1} << ends.size();
    for (std::size_t corner = 0; corner < corners; ++corner)
    {
        // A new block per corner keeps the state left by one setting out of the next.
        const auto block = makeBlock(effect.type);
        testing::Message settings;
        for (std::size_t p = 0; p < ends.size(); ++p)
        {
            // Bit p of the corner number picks the end of parameter p. Corner 5, binary 101, puts
            // parameters 0 and 2 at their second end and the others at their first.
            const Setting& s = (corner >> p) & 1 ? ends[p].second : ends[p].first;
            apply(*block, s);
            settings << s.id << "=" << (s.isToggle ? double(s.toggle) : s.number) << " ";
        }
        ASSERT_TRUE(staysFinite(*block, 10 * 48000)) << settings;
    }
}

TEST_P(EffectBlock, NonFiniteAndHugeParameterValuesGiveFiniteOutput)
{
    const Effect& effect = GetParam();
    // Besides the non-finite values there are finite doubles no float can hold: the largest float
    // is about 3.403e38, so 3.5e38 is just out of range and 1e300 far out. A range check made only
    // after narrowing to float would come too late for them.
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             -1e300,
                             3.5e38,
                             -3.5e38};
    for (const auto& id : numberIds(effect))
        for (const double value : values)
        {
            SCOPED_TRACE(id + " = " + std::to_string(value));
            const auto block = makeBlock(effect.type);
            set(*block, id, value);
            EXPECT_TRUE(staysFinite(*block, 48000));
            // The descriptor hands back the current value, so a non-finite number kept by the
            // block shows up here even if the audio hides it.
            for (const auto& reported : block->getDescriptor().params)
                if (const auto* number = std::get_if<dsp::NumberSpec>(&reported.spec))
                {
                    EXPECT_TRUE(std::isfinite(number->defaultValue)) << reported.id;
                }
        }
    // Every parameter at once, as a broken preset would set them.
    for (const double value : values)
    {
        // Setting all the numbers together also reaches expressions that combine two parameters,
        // such as a difference of two infinities, which one bad value alone would not spoil.
        const auto block = makeBlock(effect.type);
        for (const auto& id : numberIds(effect))
            set(*block, id, value);
        EXPECT_TRUE(staysFinite(*block, 48000)) << value;
    }
}

//==============================================================================
bool hasParam(const Effect& effect, const std::string& id)
{
    // Looks at described parameters only: a hidden one such as hyst counts as absent.
    for (const auto& p : makeBlock(effect.type)->getDescriptor().params)
        if (p.id == id)
            return true;
    return false;
}

// The block's output for the input, with the settings applied to a fresh block.
Channels render(const Effect& effect, const std::vector<Setting>& settings, const Channels& input)
{
    // Each rendering starts from a new block, so the LFO and the filters begin in the same state
    // and two renderings can be compared sample by sample.
    const auto block = makeBlock(effect.type);
    for (const auto& s : settings)
        apply(*block, s);
    return run(*block, input);
}

// The blocks with a mix knob (the tremolo has none).
std::vector<Effect> mixedEffects()
{
    std::vector<Effect> mixed;
    for (const auto& effect : effects())
        if (hasParam(effect, "mix"))
            mixed.push_back(effect);
    // The filter reads the descriptors, so a block that gains or loses its mix knob moves in or
    // out of the suite without an edit here.
    return mixed;
}

class EffectBlockWithMix : public testing::TestWithParam<Effect>
{
};

TEST_P(EffectBlockWithMix, MixZeroPassesTheInputMixOneTheWetSignalAndHalfBlendsByTheLaw)
{
    const Effect& effect = GetParam();
    const Channels input = stereoNoise(48000, 0.3f);

    // The stomp phaser's inverted wet signal follows the same law.
    std::vector<std::vector<Setting>> variants = {{}};
    // Compared as text through std::string. The extra variant turns the wet signal over and adds
    // feedback, so the law is also checked with a negative wet part.
    if (effect.type == std::string(type::stompPhaser))
        variants.push_back({{"negPolarity", 0.0, true, true}, {"feedback", 0.5}});

    for (const auto& variant : variants)
    {
        // Prints 0 for the plain variant and 2 for the inverted one.
        SCOPED_TRACE(variant.size());
        auto with = [&](double mix)
        {
            // Works on a copy, so the mix value of one rendering does not pile up in the variant
            // for the next.
            auto settings = variant;
            settings.push_back({"mix", mix});
            return render(effect, settings, input);
        };
        const Channels dry = with(0.0), half = with(0.5), wet = with(1.0);
        // Written out as numbers instead of calling the mix functions, so a change to either law
        // fails here. Smoothstep at 0.5 is 0.25 x (3 - 1) = 0.5; the equal-power gain is close to,
        // but a little below, 1/sqrt(2) = 0.7071. Wet and dry are equal at this point, so their
        // order in MixGains does not matter.
        const dsp::MixGains gains = effect.law == MixLaw::smoothstep ? dsp::MixGains{0.5f, 0.5f}
                                                                     : dsp::MixGains{0.703353f, 0.703353f};
        double wetLevel = 0.0;
        for (std::size_t c = 0; c < dry.size(); ++c)
        {
            // Exact equality: at mix 0 the input must come through unrounded, and nothing of the
            // wet signal may be added.
            EXPECT_EQ(dry[c], input[c]) << "channel " << c;
            for (std::size_t i = 0; i < input[c].size(); ++i)
                ASSERT_NEAR(half[c][i], gains.wet * wet[c][i] + gains.dry * input[c][i], 2e-6f)
                    << "channel " << c << " sample " << i;
            wetLevel += rms(wet[c]);
        }
        // With a silent wet signal the blend check above would confirm only the dry gain.
        EXPECT_GT(wetLevel, 0.005) << "the wet signal is there";
    }
}

TEST(EffectBlockToggles, AValueThatIsNotAToggleCountsAsOffLogsAWarningAndNeverThrows)
{
    // One value of each wrong kind: a number, a string and a list. The loop below adds a null
    // pointer as the fourth case.
    const ParamValue notToggles[] = {ParamValue{1.0}, ParamValue{std::string("on")},
                                     ParamValue{dsp::ValueList{{{"1", "on"}}}}};
    const Channels input = {testSupport::whiteNoise(24000, 1, 0.3f)};
    // Both toggles are off by default, so a phaser nobody touched is the reference for what off
    // sounds like.
    const Channels untouched = run(*makeBlock(type::stompPhaser), input);
    for (const char* id : {"negPolarity", "negK"})
        for (const ParamValue* value :
             {&notToggles[0], &notToggles[1], &notToggles[2], static_cast<const ParamValue*>(nullptr)})
        {
            // 99 stands for the null pointer, which has no alternative to report.
            SCOPED_TRACE(testing::Message() << id << " given alternative " << (value ? value->index() : 99));
            const auto block = makeBlock(type::stompPhaser);
            // Switched on first, so that falling back to off is a visible change. From the default
            // state, a block that simply ignored the bad value would pass as well.
            setToggle(*block, id, true);

            std::vector<std::pair<std::string, std::thread::id>> lines;
            {
                // The capture lives in its own scope, so only lines logged during setParam are
                // counted, and it has ended before lines is examined.
                qdx::core::ScopedLogCapture capture(
                    [&](const std::string& line) { lines.emplace_back(line, std::this_thread::get_id()); });
                EXPECT_NO_THROW(block->setParam(id, value));
            }
            // Logged at once, by the thread that set it: never from process.
            if (value != nullptr)
            {
                ASSERT_EQ(lines.size(), 1u);
                // rfind with position 0 tests whether the line starts with this text; whatever
                // follows it is left open.
                EXPECT_EQ(
                    lines[0].first.rfind("WARNING: Parameter " + std::string(id) + " expects a toggle", 0),
                    0u)
                    << lines[0].first;
                EXPECT_EQ(lines[0].second, std::this_thread::get_id());
            }
            for (const auto& p : block->getDescriptor().params)
                if (p.id == id)
                {
                    EXPECT_EQ(std::get<dsp::ToggleSpec>(p.spec).defaultValue, false);
                }
            // The descriptor might say off while the audio path still has the old state, so the
            // sound itself is compared, sample for sample.
            EXPECT_EQ(run(*block, input), untouched);
        }
}

TEST_P(EffectBlock, ANonFiniteInputSampleSpoilsAtMostTheCallItArrivesIn)
{
    const Effect& effect = GetParam();
    // Handed to run for the spoiled block and used again by inSpoiledCall: both must use the same
    // size, or the excused samples would not match the calls.
    constexpr std::size_t blockSize = 128;
    const auto clean = makeBlock(effect.type);
    const auto spoiled = makeBlock(effect.type);
    // Full feedback where there is some: the state must still recover.
    for (auto* block : {clean.get(), spoiled.get()})
        for (const char* id : {"feedback"})
            if (hasParam(effect, id))
                set(*block, id, 1.0);

    Channels input = stereoNoise(96000, 0.3f);
    // Rendered before the bad samples are written into input; after them the reference would be
    // spoiled too.
    const Channels reference = run(*clean, input);
    // With 128 samples per call these fall into calls 156, 234 and 313, so three separate calls
    // are excused. The first strikes the first channel, the second the other, and the third both
    // at once.
    const std::size_t bad[] = {20000, 30001, 40100};
    input[0][bad[0]] = std::numeric_limits<float>::quiet_NaN();
    input[1][bad[1]] = std::numeric_limits<float>::infinity();
    input[0][bad[2]] = -std::numeric_limits<float>::infinity();
    input[1][bad[2]] = std::numeric_limits<float>::quiet_NaN();
    const Channels output = run(*spoiled, input, blockSize);

    // Integer division gives the number of the call. For 20000 it is 156, which excuses samples
    // 19968 ... 20095 on every channel, while 20096 must be finite again.
    const auto inSpoiledCall = [&](std::size_t i)
    {
        for (const std::size_t b : bad)
            if (i / blockSize == b / blockSize)
                return true;
        return false;
    };
    for (std::size_t c = 0; c < output.size(); ++c)
        for (std::size_t i = 0; i < output[c].size(); ++i)
        {
            if (!inSpoiledCall(i))
            {
                ASSERT_TRUE(std::isfinite(output[c][i])) << "channel " << c << " sample " << i;
            }
        }
    // And the block works on: its last half second is as loud as an unspoiled one's.
    for (std::size_t c = 0; c < output.size(); ++c)
    {
        // The window opens 31900 samples, about 0.66 s, after the last bad sample. Levels are
        // compared within a factor of two rather than sample by sample, since a block that
        // recovered need not be in the state of the undisturbed one.
        const double level = rms(slice(output[c], 72000, 96000));
        const double expected = rms(slice(reference[c], 72000, 96000));
        EXPECT_GT(level, 0.5 * expected) << "channel " << c;
        EXPECT_LT(level, 2.0 * expected) << "channel " << c;
    }
}

TEST_P(EffectBlock, InputsAtTheEdgeOfFloatRangeLeaveTheBlockWorking)
{
    const Effect& effect = GetParam();
    const auto clean = makeBlock(effect.type);
    const auto block = makeBlock(effect.type);
    Channels input = stereoNoise(96000, 0.3f);
    // Has to come before the loop below, which overwrites part of the same input.
    const Channels reference = run(*clean, input);
    // 3e38 is still a finite float, so a test of the input for NaN or infinity does not catch it,
    // but the sum of two such samples overflows. Two hundred of them with alternating signs drive
    // filters and feedback paths to the edge.
    for (std::size_t i = 10000; i < 10200; ++i)
        input[0][i] = input[1][i] = (i % 2 ? 3e38f : -3e38f);
    const Channels output = run(*block, input);
    for (std::size_t c = 0; c < output.size(); ++c)
    {
        // Finite output is required only from 72000 on, which leaves the block more than a second
        // after the burst to settle; the 200 loud samples themselves may overflow.
        const Signal tail = slice(output[c], 72000, 96000);
        EXPECT_TRUE(allFinite({tail})) << "channel " << c;
        const double expected = rms(slice(reference[c], 72000, 96000));
        EXPECT_GT(rms(tail), 0.5 * expected) << "channel " << c;
        EXPECT_LT(rms(tail), 2.0 * expected) << "channel " << c;
    }
}

TEST_P(EffectBlock, ProcessingBeforeThePrepareIsSafeAndLeavesTheDelayLinesSilent)
{
    const Effect& effect = GetParam();
    // Created directly rather than by makeBlock, because this test is about a block whose prepare
    // has not been called.
    const auto block = createBlockInstance({qdx::core::parseUUID(effect.type), {}});
    const Channels input = stereoNoise(24000, 0.5f);
    const Channels output = run(*block, input);
    ASSERT_TRUE(allFinite(output));
    // The blocks whose wet signal comes from a line made by prepare pass only the dry part.
    const bool hasLine = effect.type == std::string(type::stompChorus) ||
                         effect.type == std::string(type::stereoChorus) || effect.law == MixLaw::equalPower;
    // For the phasers, the vibe, the tremolo and the octave divider the check ends with finite
    // output.
    if (!hasLine)
        return;
    for (const auto& p : block->getDescriptor().params)
        if (p.id == "mix")
        {
            // The mix was never set, so the descriptor reports the block's initial one, for
            // instance 0.15 for the mod delay.
            const float m = static_cast<float>(std::get<dsp::NumberSpec>(p.spec).defaultValue);
            const float dry =
                effect.law == MixLaw::smoothstep ? dsp::smoothstepMix(m).dry : dsp::equalPowerMix(m).dry;
            // Every 101st sample is enough for a constant gain, and since 101 shares no factor
            // with 128 the checks fall on changing positions within a call.
            for (std::size_t c = 0; c < output.size(); ++c)
                for (std::size_t i = 0; i < input[c].size(); i += 101)
                    ASSERT_NEAR(output[c][i], dry * input[c][i], 1e-6f) << "channel " << c << " sample " << i;
        }
}

// The empty first argument leaves out the prefix, so a test name begins with the suite, and
// effectName supplies the part after the slash.
INSTANTIATE_TEST_SUITE_P(, EffectBlock, testing::ValuesIn(effects()), effectName);
// mixedEffects creates blocks to read their descriptors, and this happens while googletest
// registers the tests, before the first one runs.
INSTANTIATE_TEST_SUITE_P(, EffectBlockWithMix, testing::ValuesIn(mixedEffects()), effectName);

//==============================================================================
TEST(EffectBlockPrepare, ANewPrepareSilencesTheLinesButKeepsTheModulationRunning)
{
    struct Case
    {
        const char* type;
        std::vector<Setting> settings;
        // Samples after the prepare in which the wet part is silent: from
        // quietFrom (the loop filters' ringing over) to quietTo (the first echo).
        std::size_t quietFrom;
        std::size_t quietTo;
        std::size_t refilled; // samples after which both blocks agree again
    };
    // The bounds follow from the settings at 48 kHz. The stomp chorus's shortest delay is about
    // 0.119 x 480 = 57 samples, so 50 is still silent, and its line is refilled after 480. A time
    // of 0.05 s is 2400 samples: the ping-pong's first echo comes after 2300, and its second, at
    // 4800, before 4900. The octave divider's zeros skip the silence check and demand agreement
    // from the first sample.
    const Case cases[] = {
        {type::stompChorus, {{"rate", 3.0}, {"depth", 0.01}, {"mix", 1.0}}, 0, 50, 480},
        {type::stereoChorus, {{"rate", 3.0}, {"depth", 0.025}, {"mix", 1.0}}, 0, 50, 1200},
        {type::modDelay,
         {{"time", 0.05}, {"feedback", 0.0}, {"modRate", 3.0}, {"mix", 1.0}},
         1000,
         2300,
         12000},
        {type::pingPongDelay, {{"time", 0.05}, {"feedback", 0.0}, {"mix", 1.0}}, 0, 2300, 4900},
        {type::octaveDivider, {{"mix", 1.0}}, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        // Two equal blocks get the same settings and the same noise. Only one is prepared again,
        // so any difference afterwards comes from that prepare.
        const auto prepared = makeBlock(c.type);
        const auto kept = makeBlock(c.type);
        for (const auto& s : c.settings)
        {
            apply(*prepared, s);
            apply(*kept, s);
        }
        const Channels before = stereoNoise(30000, 0.3f, 11);
        run(*prepared, before);
        run(*kept, before);
        // Must stand between the two runs: the lines are full and the LFO has moved on by then, so
        // a prepare that reset the LFO would leave the two blocks out of step for good.
        prepared->prepare({128, fs});

        const Channels after = stereoNoise(48000, 0.3f, 12);
        const Channels a = run(*prepared, after);
        const Channels b = run(*kept, after);
        for (std::size_t ch = 0; ch < a.size(); ++ch)
        {
            for (std::size_t i = c.quietFrom; i < c.quietTo; ++i)
                ASSERT_NEAR(a[ch][i], 0.0f, 1e-4f) << "channel " << ch << " sample " << i;
            // An empty window has no energy, so the octave divider would fail this check. For the
            // others it shows that the silence above comes from the prepare and not from a window
            // without echoes.
            if (c.quietTo > 0)
            {
                EXPECT_GT(energy(b[ch], c.quietFrom, c.quietTo), 0.1) << "the kept block still echoes";
            }
            // Float rounding of the two loop filters' differing states
            // settles at a few parts in 1e5, not at 0.
            for (std::size_t i = c.refilled; i < a[ch].size(); ++i)
                ASSERT_NEAR(a[ch][i], b[ch][i], 1e-4f) << "channel " << ch << " sample " << i;
        }
    }
}

//==============================================================================
TEST_P(EffectBlockConcurrency, ParameterChangesWhileTheAudioThreadRunsNeverGiveANonFiniteSample)
{
    const Effect& effect = GetParam();
    const auto block = makeBlock(effect.type);
    // Collected before the audio thread starts, so the edit loop needs no descriptor to know the
    // ranges it may draw from.
    std::vector<std::pair<std::string, std::pair<double, double>>> numbers;
    std::vector<std::string> toggles;
    for (const auto& p : block->getDescriptor().params)
    {
        if (const auto* n = std::get_if<dsp::NumberSpec>(&p.spec))
            numbers.push_back({p.id, {n->min, n->max}});
        else
            toggles.push_back(p.id);
    }
    for (const auto& [id, low, high] : effect.hidden)
        numbers.push_back({id, {low, high}});

    // Both flags cross between the threads and are therefore atomic. finite is only ever cleared,
    // so one bad pass is remembered although the thread goes on processing.
    std::atomic<bool> done{false};
    std::atomic<bool> finite{true};
    // Two passes of 24000 samples make the one-second minimum; after that the loop depends on done
    // alone. The block is shared with the edits below without a lock, which is the overlap under
    // test.
    std::thread audio(
        [&]
        {
            // Keeps processing until the edits are over, and at least a second.
            for (int pass = 0; pass < 2 || !done.load(); ++pass)
                if (!staysFinite(*block, 24000))
                    finite = false;
        });
    // The fixed seed repeats the sequence of edits, but not how they interleave with the audio
    // thread.
    std::mt19937 random(5);
    for (int edit = 0; edit < 3000; ++edit)
    {
        const auto& [id, range] = numbers[random() % numbers.size()];
        // Values stay within the knob's own range, so a non-finite sample here points to the
        // overlap and not to an extreme setting.
        std::uniform_real_distribution<double> value(range.first, range.second);
        set(*block, id, value(random));
        if (!toggles.empty() && edit % 7 == 0)
            setToggle(*block, toggles[random() % toggles.size()], random() % 2 == 0);
        // Reads the descriptor while the other thread is processing. The result is dropped; the
        // point is that the read overlaps too.
        if (edit % 100 == 0)
            block->getDescriptor();
    }
    // Has to precede the join: the audio loop runs until it sees this flag, so the join would
    // otherwise never return.
    done = true;
    audio.join();
    EXPECT_TRUE(finite.load());
}

// Takes the full list, so the tremolo, which has no mix knob, is covered as well.
INSTANTIATE_TEST_SUITE_P(, EffectBlockConcurrency, testing::ValuesIn(effects()), effectName);

} // namespace

} // namespace effectBlocksTest
