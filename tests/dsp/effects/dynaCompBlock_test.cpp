/*
 * Runs sine stages through a compressor block and compares what comes out with an external numeric
 * model, with a closed-form recharge curve and with the output taper, then checks what the block
 * reports about its knobs. The tests that process audio set the knobs first, then prepare, then
 * call run, which returns the audio together with the control voltage read after each process
 * call. Block state carries over from one run to the next on the same object, and the recovery
 * test depends on that. The model comparison exchanges raw binary samples with a Python script
 * through a temporary folder.
 */
#include "dsp/effects/dynaCompBlock.h"

#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

namespace dynaCompBlockTest
{
namespace
{
constexpr float rate = 48000.0f;

// The value is a local, so the pointer handed to setParam is valid for the length of that call and
// no longer.
void set(DynaCompBlock& comp, const std::string& id, double value)
{
    const ParamValue v{value};
    comp.setParam(id, &v);
}

struct Trace
{
    std::vector<float> output;
    // One entry per process call, so the index is a sample index only when run was asked for every
    // sample.
    std::vector<float> controlVoltage;
};

// In calls of 64 samples, noting the control voltage after each sample's call.
Trace run(DynaCompBlock& comp, const std::vector<float>& x, bool everySample = false)
{
    Trace trace;
    // One-sample calls let the recovery test turn seconds straight into an index of
    // controlVoltage; otherwise the step equals the 64 samples given to prepare.
    const std::size_t step = everySample ? 1 : 64;
    trace.output = testSupport::runInBlocks(x, step,
                                            [&](const float* const* in, float* const* out, std::size_t n)
                                            {
                                                comp.process(in, out, dsp::BlockProcessInfo{n, rate});
                                                trace.controlVoltage.push_back(comp.controlVoltage());
                                            });
    return trace;
}

// A 440 Hz tone in stages of the given amplitudes, 0.4 s each.
std::vector<float> stages(const std::vector<double>& amplitudes)
{
    // 0.4 s is 19200 samples, so i / each moves to the second amplitude at sample 19200. The
    // sine's phase runs on over the whole signal, and 440 Hz makes 176 whole turns per stage, so
    // the level changes at a zero crossing.
    const std::size_t each = static_cast<std::size_t>(0.4 * rate);
    std::vector<float> x(each * amplitudes.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitudes[i / each] * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
    return x;
}

// The caller keeps from + count within y and count above 0; neither is checked here.
double rms(const std::vector<float>& y, std::size_t from, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += double(y[i]) * y[i];
    return std::sqrt(sum / count);
}
} // namespace

// The circuit stepped by numpy in double precision is the reference: a tone
// that gets louder and quieter again, at three settings. The level of every
// 20 ms (static curve, attack and release alike) must agree within 3 %.
TEST(DynaCompBlock, LevelsFollowTheCircuitStepIndependently)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy"), "Debian's python3 with numpy");
    testSupport::TempFolder folder("gravelume-dynacomp");
    const auto x = stages({0.003, 0.03, 0.3, 1.0, 0.1, 0.01, 0.0});
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // script opens the file.
    std::ofstream(folder.file("x.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));

    for (const auto& [sensitivity, output] : {std::pair{0.5, 0.5}, std::pair{1.0, 0.8}, std::pair{0.1, 1.0}})
    {
        SCOPED_TRACE(testing::Message() << "sensitivity " << sensitivity << " output " << output);
        DynaCompBlock comp;
        set(comp, "sensitivity", sensitivity);
        set(comp, "output", output);
        comp.prepare(dsp::BlockProcessInfo{64, rate});
        const auto y = run(comp, x).output;

        ASSERT_TRUE(testSupport::runCommand(std::string(testSupport::debianPython) + " '" + GRAVELUME_SOURCE_DIR +
                                            "/tests/dsp/effects/dynacomp_reference.py' '" + folder.file("x.f32") +
                                            "' '" + folder.file("y.f64") + "' " + std::to_string(sensitivity) +
                                            " " + std::to_string(output)));
        // Room for two doubles per input sample, of which the comparison takes the first x.size().
        std::vector<double> expected(2 * x.size());
        std::ifstream(folder.file("y.f64"), std::ios::binary)
            .read(reinterpret_cast<char*>(expected.data()),
                  static_cast<std::streamsize>(expected.size() * sizeof(double)));
        const std::vector<float> reference(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(x.size()));

        // A stage of 19200 samples holds exactly 20 windows of 960, so no window straddles a
        // change of level.
        const std::size_t window = 960;
        for (std::size_t from = 0; from + window <= x.size(); from += window)
        {
            const double want = rms(reference, from, window);
            // A relative tolerance means little near silence: 3 % of 1e-5 would be 3e-7.
            if (want > 1e-5)
            {
                ASSERT_NEAR(rms(y, from, window), want, 0.03 * want) << "at " << from / rate << " s";
            }
        }
    }
}

// After a loud passage the control capacitor recharges from the supply through
// 150 kOhm: in silence its distance from 9 V falls with a time constant of
// 1.5 s (150 kOhm x 10 uF), whatever the knobs.
TEST(DynaCompBlock, TheControlVoltageRecoversWithATimeConstantOfOneAndAHalfSeconds)
{
    DynaCompBlock comp;
    set(comp, "sensitivity", 1.0);
    comp.prepare(dsp::BlockProcessInfo{64, rate});
    run(comp, stages({1.0, 1.0}));
    ASSERT_LT(comp.controlVoltage(), 8.0f); // the loud tone discharged it

    // The same block runs on without a new prepare, so the four seconds of zeros start from the
    // discharged voltage.
    const auto trace = run(comp, std::vector<float>(static_cast<std::size_t>(4.0 * rate)), true);
    const auto distance = [&](double seconds) {
        return 9.0 - trace.controlVoltage[static_cast<std::size_t>(seconds * rate)];
    };
    // Dividing by the distance at 0.1 s cancels the starting voltage. The expected ratios are
    // about 0.717, 0.368 and 0.135.
    for (const double t : {0.5, 1.5, 3.0})
        EXPECT_NEAR(distance(0.1 + t) / distance(0.1), std::exp(-t / 1.5), 0.02 * std::exp(-t / 1.5)) << t;
}

// The output knob scales the inverted output node by its audio taper: 0 is
// silent, 0.5 a tenth of full.
TEST(DynaCompBlock, TheOutputKnobScalesByItsTaper)
{
    struct Case
    {
        double knob;
        float taper;
    };
    // Knob positions outside 0 ... 1 count as the nearer end: -1 gives 0 and 3 gives 1.
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{0.5, 0.1f}, Case{1, 1}, Case{3, 1}})
        EXPECT_NEAR(DynaCompBlock::taper(float(c.knob)), c.taper, 1e-6) << c.knob;

    const auto x = stages({0.2});
    // A fresh block for each knob position, so the three outputs differ by the knob alone and can
    // be compared sample by sample.
    const auto at = [&x](double knob) {
        DynaCompBlock comp;
        set(comp, "output", knob);
        comp.prepare(dsp::BlockProcessInfo{64, rate});
        return run(comp, x).output;
    };
    const auto full = at(1.0);
    const auto tenth = at(0.5);
    const auto silent = at(0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        ASSERT_NEAR(tenth[i], 0.1f * full[i], 1e-6f + 1e-5f * std::abs(full[i]));
        ASSERT_EQ(silent[i], 0.0f);
    }
    // If full were silent too, the comparisons above would pass without showing anything.
    EXPECT_GT(rms(full, 0, x.size()), 0.01);
}

// The descriptor carries the current value in defaultValue: the untouched knob reads 0.5, the
// other the 0.75 set here. Both are exact in binary, so the equality survives storage as a float.
TEST(DynaCompBlock, DescriptorReportsBothKnobsWithTheirCurrentValues)
{
    DynaCompBlock comp;
    set(comp, "output", 0.75);
    const auto d = comp.getDescriptor();
    EXPECT_EQ(d.name, "Pedal Comp");
    EXPECT_EQ(d.category, "compressor");
    ASSERT_EQ(d.params.size(), 2u);
    EXPECT_EQ(d.params[0].id, "sensitivity");
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[0].spec).defaultValue, 0.5);
    EXPECT_EQ(d.params[1].id, "output");
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[1].spec).defaultValue, 0.75);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[1].spec).unit, dsp::unitPercent);
}

} // namespace dynaCompBlockTest
