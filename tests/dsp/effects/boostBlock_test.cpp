/*
 * Checks the boost block against a closed-form model: a sine goes through the block, its steady
 * gain is read from the output by correlation, and the result is compared with the magnitude
 * computed from the two one-pole filters and the decibel gain. A second test reads the applied
 * coefficients directly, with a corner set before prepare and another set after it, then checks
 * what the descriptor reports. Both tests run at the one shared sample rate, on which the model's
 * coefficients depend as well.
 */
#include "dsp/effects/boostBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace boostBlockTest
{
namespace
{
constexpr float rate = 48000.0f;
using Complex = std::complex<double>;

void set(BoostBlock& boost, const std::string& id, double value)
{
    // The value is a local, so the pointer handed to setParam is good only during the call.
    const ParamValue v{value};
    boost.setParam(id, &v);
}

// The steady gain for a sine of integer frequency f, measured over the second
// of two seconds.
double measuredGain(BoostBlock& boost, double f)
{
    // One second of samples. An integer f completes whole cycles in it, so a constant offset or
    // the mirror-frequency term sums to zero below.
    const std::size_t n = 48000;
    std::vector<float> x(2 * n), y(2 * n);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * f * i / rate));
    const float* in[] = {x.data()};
    float* out[] = {y.data()};
    boost.process(in, out, dsp::BlockProcessInfo{x.size(), rate});
    Complex sum = 0.0;
    // Starts at n to leave out the filters' settling. A sine of amplitude A sums to magnitude A *
    // n / 2, hence the factor 2 / n; dividing by the input's 0.1 leaves the gain.
    for (std::size_t i = n; i < 2 * n; ++i)
        sum += double(y[i]) * std::polar(1.0, -2.0 * std::numbers::pi * f * i / rate);
    return 2.0 * std::abs(sum) / n / 0.1;
}

// A one-pole low-pass with coefficient a, then the difference between its
// output and a one-pole tracker with coefficient b, times the gain.
double expectedGain(double gainDb, double lowCut, double highCut, double f)
{
    // Evaluates the exact sampled response, so a corner need not sit at -3 dB: with highCut and f
    // both 20000, a is about 0.927 and the low-pass gain about 0.87.
    const Complex zInverse = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * highCut / rate);
    const double b = 1.0 - std::exp(-2.0 * std::numbers::pi * lowCut / rate);
    const Complex lowPass = a / (1.0 - (1.0 - a) * zInverse);
    const Complex tracker = b / (1.0 - (1.0 - b) * zInverse);
    // At zero frequency the tracker equals 1, so the difference blocks DC.
    return std::pow(10.0, gainDb / 20.0) * std::abs(lowPass * (1.0 - tracker));
}
} // namespace

TEST(BoostBlock, GainAndCornersFollowTheOnePoleLaws)
{
    struct Case
    {
        double gainDb, lowCut, highCut, probe;
    };
    const Case cases[] = {
        {6, 20, 20000, 1000},   {6, 20, 20000, 20},     {0, 20, 20000, 20000}, {15, 500, 1000, 700},
        {-15, 5, 20000, 5},     {-3, 100, 3000, 3000}, {0, 500, 20000, 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.gainDb << " dB, " << c.lowCut << " to " << c.highCut << " Hz at "
                                        << c.probe << " Hz");
        BoostBlock boost;
        set(boost, "gain", c.gainDb);
        set(boost, "lowCut", c.lowCut);
        set(boost, "highCut", c.highCut);
        boost.prepare(dsp::BlockProcessInfo{128, rate});
        const double expected = expectedGain(c.gainDb, c.lowCut, c.highCut, c.probe);
        // The tolerance is relative because the expected gains span from well below 1 to several
        // times that.
        EXPECT_NEAR(measuredGain(boost, c.probe), expected, 2e-3 * expected);
    }

    // The defaults: about 1.995 (6 dB) in the pass band.
    BoostBlock boost;
    boost.prepare(dsp::BlockProcessInfo{128, rate});
    EXPECT_NEAR(measuredGain(boost, 1000), std::pow(10.0, 6.0 / 20.0), 0.01);
}

TEST(BoostBlock, CornerChangesBeforeAndAfterPrepareComputeBothCoefficients)
{
    BoostBlock boost;
    set(boost, "lowCut", 100.0); // before prepare: kept for it
    boost.prepare(dsp::BlockProcessInfo{128, rate});
    std::vector<float> x(1, 0.0f), y(1);
    const float* in[] = {x.data()};
    float* out[] = {y.data()};
    // One sample is processed before the coefficients are read, so the check holds whether a
    // corner takes effect in setParam or in process.
    boost.process(in, out, dsp::BlockProcessInfo{1, rate});
    EXPECT_FLOAT_EQ(boost.appliedCoefficients().highPass, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 100.0f / rate));
    EXPECT_FLOAT_EQ(boost.appliedCoefficients().lowPass, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 20000.0f / rate));

    set(boost, "highCut", 5000.0);
    boost.process(in, out, dsp::BlockProcessInfo{1, rate});
    EXPECT_FLOAT_EQ(boost.appliedCoefficients().lowPass, 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 5000.0f / rate));

    // The reported defaults follow the current settings: 100 and 5000 are the corners set above,
    // while gain, never set here, stays at 6.
    const auto d = boost.getDescriptor();
    EXPECT_EQ(d.name, "Clean Boost");
    EXPECT_EQ(d.category, "boost");
    // Asserts rather than expects, since the indexing below needs three entries.
    ASSERT_EQ(d.params.size(), 3u);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[0].spec).defaultValue, 6.0);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[1].spec).defaultValue, 100.0);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[2].spec).defaultValue, 5000.0);
}

} // namespace boostBlockTest
