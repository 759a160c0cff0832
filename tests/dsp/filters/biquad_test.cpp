/*
 * Checks the peak and shelf designs and the sections that run them. One table of cases feeds the
 * design tests: closed-form gains at three frequencies, a whole-curve comparison computed by
 * scipy, and boost-then-cut cancellation. Further tests cover zero gain, out-of-range arguments
 * and the difference equation. The smoothed section is tested for its handover of targets, its
 * glide and its behaviour while another thread keeps replacing the target.
 */
#include "dsp/filters/biquad.h"

#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <algorithm>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace biquadTest
{
namespace
{
constexpr double fs = 48000.0;

// The numeric values matter: nameOf() indexes its array with them, and the Python script reads 0
// as peak, 1 as low shelf and anything else as high shelf. Reordering the enumerators means
// changing both.
enum class Design
{
    peak,
    lowShelf,
    highShelf,
};

struct Case
{
    Design design;
    double hz;
    float q; // peaks only
    // The sign chooses boost or cut; analytic() works from the magnitude and inverts the result
    // for a cut.
    float gainDb;
};

BiquadCoefficients designOf(const Case& c)
{
    // The designs take frequency in cycles per sample, so 750 Hz becomes 0.015625 and Nyquist is
    // 0.5.
    const auto f = static_cast<float>(c.hz / fs);
    switch (c.design)
    {
    case Design::peak:
        return designPeakFilter(f, c.q, c.gainDb);
    case Design::lowShelf:
        return designLowShelfFilter(f, c.gainDb);
    case Design::highShelf:
        return designHighShelfFilter(f, c.gainDb);
    }
    return {};
}

std::string nameOf(const Case& c)
{
    const char* names[] = {"peak", "lowShelf", "highShelf"};
    std::ostringstream out;
    out << names[static_cast<int>(c.design)] << " " << c.hz << " Hz q " << c.q << " " << c.gainDb << " dB";
    return out.str();
}

// |H| of a section at a normalised frequency, evaluated in double.
double magnitude(const BiquadCoefficients& c, double f)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f);
    const auto num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z1 * z1;
    // The leading denominator coefficient is an implied 1, and a1 and a2 are added here because
    // the difference equation subtracts them.
    const auto den = 1.0 + double(c.a1) * z1 + double(c.a2) * z1 * z1;
    return std::abs(num / den);
}

double toDb(double gain)
{
    return 20.0 * std::log10(gain);
}

// The shelf rows carry q = 0 as a filler, since designOf() does not pass it on. Boosts and cuts of
// the three shapes are both present; the cancellation test uses the boosts alone and derives its
// own cuts.
const std::vector<Case> cases = {
    {Design::peak, 750.0, 0.707f, 6.0f},      {Design::peak, 750.0, 0.707f, -6.0f},
    {Design::peak, 120.0, 2.0f, 12.0f},       {Design::peak, 20000.0, 0.03f, 6.0f},
    {Design::peak, 20000.0, 0.03f, -6.0f},    {Design::peak, 5000.0, 0.5f, -15.0f},
    {Design::lowShelf, 150.0, 0.0f, 6.0f},    {Design::lowShelf, 300.0, 0.0f, -6.0f},
    {Design::lowShelf, 100.0, 0.0f, 12.0f},   {Design::lowShelf, 2000.0, 0.0f, -3.0f},
    {Design::highShelf, 2000.0, 0.0f, 6.0f},  {Design::highShelf, 2000.0, 0.0f, -6.0f},
    {Design::highShelf, 4500.0, 0.0f, 12.0f}, {Design::highShelf, 12000.0, 0.0f, -9.0f},
};

// The values a textbook gives for the analog prototypes, which the bilinear
// transform with a pre-warped frequency keeps at 0 Hz, at the design
// frequency and at Nyquist: a peak has its gain at f and unity elsewhere; a
// shelf has its gain at one end, unity at the other and the gain's
// root-mean-square with unity, sqrt((1 + V^2) / 2), at its corner.
struct Expected
{
    double dc, atF, nyquist;
};

Expected analytic(const Case& c)
{
    // Worked for 6 dB: v = 1.995, so a shelf's corner gain is sqrt((1 + 3.981) / 2) = 1.578, or
    // 3.96 dB. That is neither half the gain in dB nor 3 dB below it.
    const double v = std::pow(10.0, std::abs(c.gainDb) / 20.0);
    const double corner = std::sqrt((1.0 + v * v) / 2.0);
    const bool cut = c.gainDb < 0.0f;
    // A cut mirrors the boost of the same size, so each gain becomes its reciprocal: -6 dB gives 1
    // / 1.995 = 0.501.
    const auto g = [cut](double boost) { return cut ? 1.0 / boost : boost; };
    switch (c.design)
    {
    case Design::peak:
        return {1.0, g(v), 1.0};
    case Design::lowShelf:
        return {g(v), g(corner), 1.0};
    case Design::highShelf:
        return {1.0, g(corner), g(v)};
    }
    return {};
}

TEST(BiquadDesign, GainsAtZeroTheDesignFrequencyAndNyquistAreTheAnalogPrototypes)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(nameOf(c));
        const auto coefficients = designOf(c);
        const auto expected = analytic(c);
        // 32-bit coefficients: a few thousandths of a dB near 0 Hz, where the
        // sums cancel most.
        EXPECT_NEAR(toDb(magnitude(coefficients, 0.0)), toDb(expected.dc), 0.005);
        // Evaluated at the double-precision frequency, while the design received it rounded to
        // float.
        EXPECT_NEAR(toDb(magnitude(coefficients, c.hz / fs)), toDb(expected.atF), 0.005);
        EXPECT_NEAR(toDb(magnitude(coefficients, 0.5)), toDb(expected.nyquist), 0.005);
    }
}

// The whole curve against an independent derivation: scipy maps the analog
// prototypes through its own bilinear transform (pre-warped to the design
// frequency) and evaluates both responses with freqz.
TEST(BiquadDesign, WholeResponseMatchesScipysBilinearTransformOfThePrototypes)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder;
    std::ostringstream table;
    // Nine significant digits are enough to carry a float through text unchanged, so the script
    // judges the very coefficients the design returned.
    table.precision(9);
    for (const auto& c : cases)
    {
        const auto k = designOf(c);
        // One line per case, in the column order that the script unpacks; the two must change
        // together.
        table << static_cast<int>(c.design) << ' ' << c.hz / fs << ' ' << c.q << ' ' << c.gainDb << ' ' << k.b0
              << ' ' << k.b1 << ' ' << k.b2 << ' ' << k.a1 << ' ' << k.a2 << '\n';
    }
    folder.write("cases.txt", table.str());
    // The script prints one number per input line: the largest difference in dB over 301
    // frequencies. Its peak prototype uses q times sqrt(2), so q = 0.707 means a prototype Q of
    // about 1. At the design frequency the s^2 and constant terms cancel, which leaves the ratio
    // of the middle terms, v. A cut swaps numerator and denominator.
    folder.write("oracle.py", R"(
import sys
import numpy as np
from scipy import signal

for line in open(sys.argv[1]):
    kind, f, q, gain, b0, b1, b2, a1, a2 = map(float, line.split())
    v = 10.0 ** (abs(gain) / 20.0)
    # Prototypes in s normalised to the design frequency.
    if kind == 0:
        qs = q * np.sqrt(2.0)
        num, den = [1.0, v / qs, 1.0], [1.0, 1.0 / qs, 1.0]
    elif kind == 1:
        num, den = [1.0, np.sqrt(2.0 * v), v], [1.0, np.sqrt(2.0), 1.0]
    else:
        num, den = [v, np.sqrt(2.0 * v), 1.0], [1.0, np.sqrt(2.0), 1.0]
    if gain < 0:
        num, den = den, num
    w0 = 2.0 * np.tan(np.pi * f)  # pre-warped, sample rate 1
    scale = np.array([1.0 / w0 ** 2, 1.0 / w0, 1.0])
    bz, az = signal.bilinear(np.array(num) * scale, np.array(den) * scale, fs=1.0)
    freqs = np.concatenate(([1e-5], np.geomspace(10.0 / 48000, 0.499, 300)))
    _, ours = signal.freqz([b0, b1, b2], [1.0, a1, a2], worN=freqs, fs=1.0)
    _, theirs = signal.freqz(bz, az, worN=freqs, fs=1.0)
    print(np.max(np.abs(20 * np.log10(np.abs(ours)) - 20 * np.log10(np.abs(theirs)))))
)");
    const auto output = testSupport::runCommand(std::string(testSupport::debianPython) + " " +
                                                folder.file("oracle.py") + " " + folder.file("cases.txt"));
    ASSERT_TRUE(output.has_value());
    std::istringstream lines(*output);
    for (const auto& c : cases)
    {
        double worstDb = 1e9;
        // Results are matched to cases by order alone, so a script that stops early fails here
        // with the name of the first case lacking a number.
        ASSERT_TRUE(lines >> worstDb) << nameOf(c);
        EXPECT_LT(worstDb, 0.005) << nameOf(c);
    }
}

TEST(BiquadDesign, ZeroGainIsExactlyFlat)
{
    for (const float f : {0.001f, 0.015625f, 0.2f, 0.45f})
        for (const auto& k : {designPeakFilter(f, 0.707f, 0.0f), designPeakFilter(f, 0.03f, 0.0f),
                              designLowShelfFilter(f, 0.0f), designHighShelfFilter(f, 0.0f)})
        {
            // With the numerator equal to the denominator the response is 1 at every frequency,
            // wherever the poles lie. The comparison is exact because a flat band must not colour
            // the signal even by rounding of its coefficients.
            EXPECT_EQ(k.b0, 1.0f);
            EXPECT_EQ(k.b1, k.a1);
            EXPECT_EQ(k.b2, k.a2);
        }
}

// A cut is the exact inverse of the boost of the same size, response and
// samples alike.
TEST(BiquadDesign, BoostFollowedByTheSameCutRestoresTheInput)
{
    const std::vector<float> input = testSupport::gaussianNoise(4800, 7, 0.3f);

    for (const auto& c : cases)
    {
        if (c.gainDb < 0.0f)
            continue;
        SCOPED_TRACE(nameOf(c));
        const auto boost = designOf(c);
        const auto cut = designOf({c.design, c.hz, c.q, -c.gainDb});
        // The step is 1/128, which binary floating point holds exactly, so the loop lands on 0.5
        // and Nyquist is included.
        for (double f = 0.0; f <= 0.5; f += 0.5 / 64)
            EXPECT_NEAR(toDb(magnitude(boost, f) * magnitude(cut, f)), 0.0, 0.01) << f;

        // Both sections start from silence, so the cancellation must hold from the first sample
        // and not only once they have settled.
        Biquad first{boost}, second{cut};
        double worst = 0.0;
        for (const float x : input)
            worst = std::max(worst, double(std::abs(second.processSample(first.processSample(x)) - x)));
        EXPECT_LT(worst, 1e-4);
    }
}

// Designs never give a section that can blow up, whatever they are given.
TEST(BiquadDesign, ArgumentsOutsideTheRangeGiveStableSections)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        // Frequencies at, beyond and below the valid range, q of zero and below, enormous gains,
        // and non-finite values in each position. The shelves take no q, so for them the rows that
        // alter only q repeat an ordinary design.
        float f, q, gainDb;
    } edges[] = {{0.5f, 0.707f, 6.0f}, {0.75f, 0.707f, 6.0f}, {-0.1f, 0.707f, 6.0f}, {0.0f, 0.707f, 6.0f},
                 {0.1f, 0.0f, 6.0f},   {0.1f, -1.0f, -6.0f},  {0.1f, 0.707f, 900.0f}, {0.1f, 0.707f, -900.0f},
                 {nan, 0.707f, 6.0f},  {0.1f, nan, 6.0f},     {0.1f, 0.707f, inf},    {inf, 0.707f, 6.0f}};
    for (const auto& e : edges)
        for (const auto& k : {designPeakFilter(e.f, e.q, e.gainDb), designLowShelfFilter(e.f, e.gainDb),
                              designHighShelfFilter(e.f, e.gainDb)})
        {
            SCOPED_TRACE(::testing::Message() << e.f << " " << e.q << " " << e.gainDb);
            for (const float v : {k.b0, k.b1, k.b2, k.a1, k.a2})
                ASSERT_TRUE(std::isfinite(v));
            // The stability triangle of a second-order denominator.
            EXPECT_LE(std::abs(k.a2), 1.0f);
            // Together with the bound on a2 this keeps both poles within the unit circle; equality
            // is accepted. The identity, with a1 = a2 = 0, passes as 0 <= 1.
            EXPECT_LE(std::abs(k.a1), 1.0f + k.a2);
        }
    // A frequency that is not a number yields the default coefficients, which pass the input
    // through unchanged.
    EXPECT_EQ(designPeakFilter(nan, 1.0f, 6.0f), BiquadCoefficients{});
}

// The transposed direct form against the difference equation written out.
TEST(Biquad, RunsTheDifferenceEquation)
{
    const auto k = designPeakFilter(0.05f, 1.0f, 9.0f);
    Biquad section{k};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 2000; ++n)
    {
        const float x = noise(random);
        const double y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
        ASSERT_NEAR(section.processSample(x), y, 1e-5) << n;
        // The order matters: each older value is overwritten before the newer one it copies from
        // is replaced.
        x2 = x1, x1 = x, y2 = y1, y1 = y;
    }
}

TEST(SmoothedBiquad, StartsAsTheIdentityAndGlidesTowardsItsTargetPerSample)
{
    SmoothedBiquad section;
    section.setAlpha(0.01f);
    EXPECT_EQ(section.processSample(0.25f), 0.25f);

    const BiquadCoefficients target = designLowShelfFilter(0.01f, 6.0f);
    section.setTarget(target);
    // Handover has two steps: setTarget() only leaves the coefficients for collection, and the
    // running side takes them up with pullTarget().
    EXPECT_EQ(section.targetCoefficients(), BiquadCoefficients{}) << "adopted before pullTarget";
    section.pullTarget();
    EXPECT_EQ(section.targetCoefficients(), target);

    // Share of the way travelled, read from b1. It is 0 in the identity the section starts from,
    // so the ratio to the target's b1 is enough.
    const auto covered = [&] { return (section.currentCoefficients().b1 - 0.0f) / (target.b1 - 0.0f); };
    for (int n = 0; n < 100; ++n)
        section.processSample(0.0f);
    EXPECT_NEAR(covered(), 1.0 - std::pow(0.99, 100), 1e-4); // about 63 %
    for (int n = 100; n < 1000; ++n)
        section.processSample(0.0f);
    // What remains after 1000 samples is 0.99^1000, about 0.000043, just under the bound.
    EXPECT_LT(std::abs(1.0 - covered()), 0.00005);
    EXPECT_NE(section.currentCoefficients(), target) << "the glide only approaches";
}

TEST(SmoothedBiquad, SettledOnItsTargetItFiltersLikeAPlainSection)
{
    const auto k = designHighShelfFilter(0.1f, -4.0f);
    SmoothedBiquad smoothed;
    // Each step now covers the whole distance to the target, so there is no glide to disturb the
    // comparison. The input also begins with sin(0) = 0, which leaves the state at zero whichever
    // coefficients handle that first sample.
    smoothed.setAlpha(1.0f);
    smoothed.setTarget(k);
    std::vector<float> samples(512);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = std::sin(0.3f * float(n));
    // process() works in place, so the plain section needs a copy of the input.
    const auto input = samples;
    // There is no pullTarget() call here: process() takes up the waiting target itself.
    smoothed.process(samples.data(), static_cast<int>(samples.size()));

    Biquad plain{k};
    for (std::size_t n = 0; n < samples.size(); ++n)
        ASSERT_NEAR(samples[n], plain.processSample(input[n]), 1e-6f) << n; // same sums, other order
}

// A control thread redesigns the section as fast as it can while the audio
// thread runs it: every target arrives whole, and the glide between two
// stable sections stays stable, so no sample is ever non-finite.
TEST(SmoothedBiquadConcurrency, CoefficientChangesUnderLoadNeverGiveANonFiniteSample)
{
    SmoothedBiquad section;
    section.setAlpha(0.01f);
    std::atomic<bool> done{false};
    std::thread control(
        [&]
        {
            // Each thread has its own generator, because std::mt19937 must not be shared without
            // locking.
            std::mt19937 random(11);
            std::uniform_real_distribution<float> f(0.0001f, 0.4999f), gain(-24.0f, 24.0f), q(0.03f, 10.0f);
            for (int i = 0; !done.load(); ++i)
            {
                // Cycling through the three shapes makes successive targets differ in kind, so the
                // glide crosses between unlike sections.
                switch (i % 3)
                {
                case 0:
                    section.setTarget(designPeakFilter(f(random), q(random), gain(random)));
                    break;
                case 1:
                    section.setTarget(designLowShelfFilter(f(random), gain(random)));
                    break;
                default:
                    section.setTarget(designHighShelfFilter(f(random), gain(random)));
                }
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });

    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> block(64);
    bool allFinite = true;
    // Up to 192000 samples in blocks of 64, ending at the first bad block. The result is only
    // recorded: an assertion that returned from here would destroy a thread still joinable, which
    // terminates the program.
    for (int b = 0; b < 3000 && allFinite; ++b)
    {
        for (auto& s : block)
            s = noise(random);
        section.process(block.data(), static_cast<int>(block.size()));
        for (const float s : block)
            allFinite = allFinite && std::isfinite(s);
    }
    // The flag must be set before join(), since the control loop has no other way to end.
    done = true;
    control.join();
    EXPECT_TRUE(allFinite);
}

} // namespace

} // namespace biquadTest
