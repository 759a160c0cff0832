#include "dsp/polyphaseResampler.h"

#include "core/logging.h"
#include "dsp/polyphaseResamplerTaps.h"
#include "dsp/simd/isa.h"

#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace polyphaseResamplerTest
{
namespace
{
using Signal = std::vector<float>;

struct Conversion
{
    int inputRate;
    int outputRate;
    std::size_t outputFactor; // L
    std::size_t inputFactor;  // M
    // The designed rejection of every image and alias landing in 0-20 kHz,
    // less a 3 dB margin for the measurement. 48000 to 96000 Hz does better
    // than its stop band; 48000 to 88200 Hz, whose design reaches the 32-bit
    // rounding floor, measures up to 5 dB worse.
    double rejectionDb;
};

const Conversion conversions[] = {
    {44100, 48000, 160, 147, 80.0}, {88200, 48000, 80, 147, 78.0},  {96000, 48000, 1, 2, 70.0},
    {48000, 96000, 2, 1, 130.0},    {48000, 44100, 147, 160, 73.0}, {48000, 88200, 147, 80, 116.0},
};

std::string nameOf(const Conversion& c)
{
    return std::to_string(c.inputRate) + "->" + std::to_string(c.outputRate);
}

// Drives a resampler the way the signal flow drives its input resampler:
// write n samples, read floor((n L + r) / M), carry the remainder.
Signal stream(PolyphaseResampler& resampler, const Signal& input, std::size_t maxBlock,
              const std::vector<std::size_t>& blockSizes)
{
    Signal output;
    Signal block(maxBlock * 3);
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < input.size(); ++b)
    {
        const std::size_t n = std::min(blockSizes[b % blockSizes.size()], input.size() - pos);
        const float* in = input.data() + pos;
        resampler.writeInputBuffer(&in, n);
        const auto total = n * resampler.getOutputFactor() + resampler.getCarriedRemainder();
        const std::size_t m = total / resampler.getInputFactor();
        resampler.setCarriedRemainder(total % resampler.getInputFactor());
        float* out = block.data();
        resampler.process(&out, m);
        output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m));
        pos += n;
    }
    return output;
}

Signal resample(const Conversion& c, const Signal& input, std::size_t block = 512)
{
    PolyphaseResampler resampler;
    EXPECT_TRUE(resampler.prepare(c.inputRate, c.outputRate, 1, block));
    return stream(resampler, input, block, {block});
}

Signal cosine(double frequency, double rate, std::size_t length)
{
    Signal x(length);
    for (std::size_t k = 0; k < length; ++k)
        x[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * frequency * double(k) / rate));
    return x;
}

// Spectral analysis of a steady-state segment with a Kaiser window (beta 20:
// side lobes far below anything measured here) and a double-precision FFT.
class Analysis
{
public:
    static constexpr std::size_t size = 1 << 16;

    Analysis(const Signal& y, std::size_t start, double sampleRate)
        : rate(sampleRate), first(start), window(size), samples(size)
    {
        const double beta = 20.0;
        for (std::size_t n = 0; n < size; ++n)
        {
            const double x = 2.0 * double(n) / double(size - 1) - 1.0;
            window[n] = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, beta);
            windowSum += window[n];
            samples[n] = y.at(start + n);
        }
    }

    // Complex amplitude of a tone at frequency f, phase referred to sample 0 of y.
    std::complex<double> tone(double f) const
    {
        std::complex<double> sum;
        for (std::size_t n = 0; n < size; ++n)
            sum += window[n] * samples[n] *
                   std::polar(1.0, -2.0 * std::numbers::pi * f * double(first + n) / rate);
        return 2.0 * sum / windowSum;
    }

    // The largest component between 0 and maxHz, in dB of a full-scale tone,
    // ignoring the main lobe around `exclude` (negative: nothing excluded).
    double strongestDb(double maxHz, double exclude) const
    {
        std::vector<std::complex<double>> bins(size);
        for (std::size_t n = 0; n < size; ++n)
            bins[n] = window[n] * samples[n];
        fft(bins);
        const double binHz = rate / double(size);
        double strongest = 0.0;
        for (std::size_t k = 0; k * binHz <= maxHz; ++k)
            if (exclude < 0.0 || std::abs(double(k) - exclude / binHz) > 12.0)
                strongest = std::max(strongest, 2.0 * std::abs(bins[k]) / windowSum);
        return 20.0 * std::log10(strongest + 1e-300);
    }

private:
    static void fft(std::vector<std::complex<double>>& a)
    {
        const std::size_t n = a.size();
        for (std::size_t i = 1, j = 0; i < n; ++i)
        {
            std::size_t bit = n >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j)
                std::swap(a[i], a[j]);
        }
        for (std::size_t len = 2; len <= n; len <<= 1)
        {
            const auto w = std::polar(1.0, -2.0 * std::numbers::pi / double(len));
            for (std::size_t i = 0; i < n; i += len)
            {
                std::complex<double> wk = 1.0;
                for (std::size_t k = 0; k < len / 2; ++k, wk *= w)
                {
                    const auto u = a[i + k];
                    const auto v = a[i + k + len / 2] * wk;
                    a[i + k] = u + v;
                    a[i + k + len / 2] = u - v;
                }
            }
        }
    }

    double rate;
    std::size_t first;
    std::vector<double> window;
    std::vector<double> samples;
    double windowSum = 0.0;
};

std::size_t inputLengthFor(const Conversion& c, std::size_t outputs)
{
    return outputs * c.inputFactor / c.outputFactor + 2048;
}
} // namespace

TEST(PolyphaseResampler, PreparesOnlyTheSixConversions)
{
    for (const auto& c : conversions)
    {
        PolyphaseResampler resampler;
        ASSERT_TRUE(resampler.prepare(c.inputRate, c.outputRate, 2, 512)) << nameOf(c);
        EXPECT_EQ(resampler.getOutputFactor(), c.outputFactor) << nameOf(c);
        EXPECT_EQ(resampler.getInputFactor(), c.inputFactor) << nameOf(c);
        EXPECT_EQ(resampler.getCarriedRemainder(), 0u);
    }

    const std::pair<int, int> unsupported[] = {{48000, 48000}, {44100, 96000}, {22050, 48000}, {48000, 32000},
                                               {0, 48000},     {48000, 0},     {-44100, 48000}};
    for (const auto& [in, out] : unsupported)
    {
        PolyphaseResampler resampler;
        EXPECT_FALSE(resampler.prepare(in, out, 2, 512)) << in << "->" << out;
        EXPECT_FALSE(resampler.isActive());

        // Inactive: input is ignored and the output is silence on every channel.
        Signal ones(64, 1.0f), left(64, 7.0f), right(64, 7.0f);
        const float* inputs[] = {ones.data(), ones.data()};
        float* outputs[] = {left.data(), right.data()};
        resampler.writeInputBuffer(inputs, 64);
        resampler.process(outputs, 64);
        EXPECT_EQ(left, Signal(64, 0.0f));
        EXPECT_EQ(right, Signal(64, 0.0f));
    }

    // A failed prepare after a good one leaves nothing of the old conversion.
    PolyphaseResampler resampler;
    ASSERT_TRUE(resampler.prepare(44100, 48000, 1, 512));
    EXPECT_FALSE(resampler.prepare(48000, 48000, 1, 512));
    Signal out(16, 7.0f);
    float* outputs[] = {out.data()};
    resampler.process(outputs, 16);
    EXPECT_EQ(out, Signal(16, 0.0f));
}

// Over a long run with uneven blocks the output count is exactly the input
// count times L / M, the window never leaves the history (no warning, no
// silence from a starved window) and a constant comes through at unity gain.
TEST(PolyphaseResampler, OutputCountIsExactOverLongRuns)
{
    std::mt19937 random(7);
    std::vector<std::size_t> uneven(97);
    for (auto& b : uneven)
        b = std::uniform_int_distribution<std::size_t>(1, 512)(random);

    std::vector<std::string> log;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { log.push_back(line); });
    for (const auto& c : conversions)
        for (const auto& blocks :
             {uneven, std::vector<std::size_t>{512}}) // full blocks need every spare sample
        {
            const std::size_t inputs = 7 * 147 * 160 + 13;
            PolyphaseResampler resampler;
            ASSERT_TRUE(resampler.prepare(c.inputRate, c.outputRate, 1, 512));
            const auto output = stream(resampler, Signal(inputs, 0.5f), 512, blocks);
            EXPECT_EQ(output.size(), inputs * c.outputFactor / c.inputFactor) << nameOf(c);
            EXPECT_EQ(resampler.getCarriedRemainder(), inputs * c.outputFactor % c.inputFactor) << nameOf(c);
            for (std::size_t n = 200; n < output.size(); ++n)
                ASSERT_NEAR(output[n], 0.5f, 1e-6f) << nameOf(c) << " output " << n;
        }
    EXPECT_TRUE(log.empty()) << log.front();

    // One cycle of the 44.1 kHz table: 147 samples in, 160 out.
    PolyphaseResampler resampler;
    ASSERT_TRUE(resampler.prepare(44100, 48000, 1, 147));
    EXPECT_EQ(stream(resampler, Signal(147 * 5, 0.0f), 147, {147}).size(), 160u * 5);
}

// For every conversion and a range of input tones: the pass band (0-20 kHz) is
// flat, and whatever else lands between 0 and 20 kHz (images, aliases,
// folded stop-band input) stays below the designed rejection.
TEST(PolyphaseResampler, FrequencyResponseMatchesTheDesign)
{
    for (const auto& c : conversions)
    {
        std::vector<double> tones = {100.0, 1000.0, 6000.0, 12345.0, 19000.0, 19990.0, 21000.0};
        tones.insert(tones.end(), {28500.0, c.inputRate / 2.0 - 1000.0}); // stop band, folds into 0-20 kHz
        for (double f : tones)
        {
            if (f >= c.inputRate / 2.0)
                continue;
            const std::size_t settle = 256;
            const auto y = resample(c, cosine(f, c.inputRate, inputLengthFor(c, Analysis::size + settle)));
            const Analysis analysis(y, settle, c.outputRate);
            const bool audible = f <= 20000.0;
            if (audible)
            {
                EXPECT_NEAR(20.0 * std::log10(std::abs(analysis.tone(f))), 0.0, 0.001)
                    << nameOf(c) << " " << f;
            }
            EXPECT_LT(analysis.strongestDb(20000.0, f < c.outputRate / 2.0 ? f : -1.0), -c.rejectionDb)
                << nameOf(c) << " tone " << f;
        }
    }
}

// The prototypes are minimum phase: a tone comes out a few input samples late,
// not the half filter length (31 samples) of a linear-phase design.
TEST(PolyphaseResampler, AddsOnlyAFewSamplesOfDelay)
{
    for (const auto& c : conversions)
    {
        const double f = 1000.0;
        const auto y = resample(c, cosine(f, c.inputRate, inputLengthFor(c, Analysis::size + 256)));
        const auto phase = std::arg(Analysis(y, 256, c.outputRate).tone(f));
        const double delayInInputSamples = -phase / (2.0 * std::numbers::pi * f) * c.inputRate;
        EXPECT_GT(delayInInputSamples, 1.0) << nameOf(c);
        EXPECT_LT(delayInInputSamples, 6.0) << nameOf(c);
    }
}

namespace
{
// The signal flow's round trip: host rate to 48000 Hz and back, in host blocks.
Signal roundTrip(int hostRate, const Signal& input, std::size_t hostBlock,
                 const std::vector<std::size_t>& blocks)
{
    PolyphaseResampler in, out;
    EXPECT_TRUE(in.prepare(hostRate, 48000, 1, hostBlock));
    const std::size_t internalBlock =
        (hostBlock * in.getOutputFactor() + in.getInputFactor() - 1) / in.getInputFactor();
    EXPECT_TRUE(out.prepare(48000, hostRate, 1, internalBlock));

    Signal result, internal(internalBlock), host(hostBlock);
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < input.size(); ++b)
    {
        const std::size_t n = std::min(blocks[b % blocks.size()], input.size() - pos);
        const float* hostIn = input.data() + pos;
        in.writeInputBuffer(&hostIn, n);
        const auto total = n * in.getOutputFactor() + in.getCarriedRemainder();
        const std::size_t m = total / in.getInputFactor();
        in.setCarriedRemainder(total % in.getInputFactor());
        EXPECT_LE(m, internalBlock);
        float* internalOut = internal.data();
        in.process(&internalOut, m);
        const float* internalIn = internal.data();
        out.writeInputBuffer(&internalIn, m);
        float* hostOut = host.data();
        out.process(&hostOut, n);
        result.insert(result.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(n));
        pos += n;
    }
    return result;
}
} // namespace

// Host blocks of 1, 512 and uneven sizes give the same samples through the
// whole round trip, which is transparent in the pass band.
TEST(PolyphaseResampler, RoundTripIsIndependentOfHostBlockSize)
{
    std::mt19937 random(3);
    std::vector<std::size_t> uneven(61);
    for (auto& b : uneven)
        b = std::uniform_int_distribution<std::size_t>(1, 512)(random);

    for (int hostRate : {44100, 88200, 96000})
    {
        Signal noise(Analysis::size + 4096);
        std::normal_distribution<float> gauss(0.0f, 0.1f);
        for (auto& s : noise)
            s = gauss(random);
        const auto reference = roundTrip(hostRate, noise, 512, {512});
        ASSERT_EQ(reference.size(), noise.size());
        EXPECT_EQ(roundTrip(hostRate, noise, 1, {1}), reference) << hostRate;
        EXPECT_EQ(roundTrip(hostRate, noise, 512, uneven), reference) << hostRate;

        const double f = 3000.0;
        const auto y = roundTrip(hostRate, cosine(f, hostRate, Analysis::size + 512), 512, uneven);
        const Analysis analysis(y, 512, hostRate);
        EXPECT_NEAR(std::abs(analysis.tone(f)), 1.0, 1e-4) << hostRate;
        EXPECT_LT(analysis.strongestDb(20000.0, f), -70.0) << hostRate;
    }
}

// The channels of one resampler are independent and each is computed exactly
// like a mono stream; missing input channels read as silence.
TEST(PolyphaseResampler, ChannelsAreIndependent)
{
    const std::size_t channels = 5, length = 3000;
    const std::vector<Signal> inputs = testSupport::whiteNoiseChannels(channels, length, 11);

    for (std::size_t count : {std::size_t{1}, std::size_t{2}, channels})
    {
        PolyphaseResampler multi;
        ASSERT_TRUE(multi.prepare(44100, 48000, count, length));
        std::vector<const float*> in(count);
        for (std::size_t j = 0; j < count; ++j)
            in[j] = j == 1 ? nullptr : inputs[j].data();
        multi.writeInputBuffer(in.data(), length);
        const std::size_t outputs = length * 160 / 147;
        multi.setCarriedRemainder(length * 160 % 147);
        std::vector<Signal> out(count, Signal(outputs));
        std::vector<float*> outPointers(count);
        for (std::size_t j = 0; j < count; ++j)
            outPointers[j] = out[j].data();
        multi.process(outPointers.data(), outputs);

        for (std::size_t j = 0; j < count; ++j)
        {
            PolyphaseResampler mono;
            ASSERT_TRUE(mono.prepare(44100, 48000, 1, length));
            const auto expected = stream(mono, j == 1 ? Signal(length, 0.0f) : inputs[j], length, {length});
            EXPECT_EQ(out[j], expected) << count << " channels, channel " << j;
        }
    }
}

// Every instruction set the processor runs computes each channel of a
// resampler of any width exactly as a mono stream at that level (the vector
// paths for 1, 2 and 4 channels, the channel-wise one for others), a sample
// that is not a number reaching only the outputs whose window holds it; and
// every level stays within rounding of the baseline.
TEST(PolyphaseResampler, EveryInstructionSetComputesEachChannelAsAMonoStream)
{
    const std::size_t length = 2000;
    std::vector<Signal> inputs = testSupport::whiteNoiseChannels(5, length, 17);
    inputs[0][1000] = std::numeric_limits<float>::quiet_NaN();
    const auto same = [](const Signal& a, const Signal& b)
    {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); });
    };

    std::map<std::string, std::vector<Signal>> baseline; // by conversion, per input channel
    for (const simd::Isa isa : simd::supportedIsas())
    {
        const simd::ScopedIsaOverride level(isa);
        for (const Conversion& c : conversions)
        {
            SCOPED_TRACE(std::string(simd::isaName(isa)) + " " + nameOf(c));
            std::vector<Signal> mono;
            for (const Signal& input : inputs)
            {
                PolyphaseResampler resampler;
                ASSERT_TRUE(resampler.prepare(c.inputRate, c.outputRate, 1, length));
                mono.push_back(stream(resampler, input, length, {length}));
            }
            const std::size_t outputs = mono[0].size();
            for (std::size_t count = 1; count <= inputs.size(); ++count)
            {
                PolyphaseResampler multi;
                ASSERT_TRUE(multi.prepare(c.inputRate, c.outputRate, count, length));
                std::vector<const float*> in(count);
                for (std::size_t j = 0; j < count; ++j)
                    in[j] = inputs[j].data();
                multi.writeInputBuffer(in.data(), length);
                std::vector<Signal> out(count, Signal(outputs));
                std::vector<float*> outPointers(count);
                for (std::size_t j = 0; j < count; ++j)
                    outPointers[j] = out[j].data();
                multi.process(outPointers.data(), outputs);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_TRUE(same(out[j], mono[j])) << count << " channels, channel " << j;
            }

            const std::size_t nans = static_cast<std::size_t>(std::count_if(mono[0].begin(), mono[0].end(),
                                                                             [](float y) { return std::isnan(y); }));
            EXPECT_GE(nans, 1u);
            // The windows that hold one input sample: its taps' worth of input, in outputs.
            EXPECT_LE(nans, (polyphaseResamplerTaps::tapsPerPhase * c.outputFactor + c.inputFactor - 1) /
                                    c.inputFactor +
                                1);
            auto& reference = baseline[nameOf(c)];
            if (reference.empty())
                reference = mono;
            for (std::size_t j = 0; j < inputs.size(); ++j)
                for (std::size_t n = 0; n < outputs; ++n)
                {
                    if (!std::isnan(reference[j][n]) || !std::isnan(mono[j][n]))
                    {
                        ASSERT_NEAR(mono[j][n], reference[j][n], 2e-6) << "channel " << j << " output " << n;
                    }
                }
        }
    }
}

// Overruns and over-long reads never touch memory outside the history. An
// overrun logs one warning for the whole process; later ones stay silent.
TEST(PolyphaseResampler, OverrunIsDroppedAndWarnedOnce)
{
    std::vector<std::string> log;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { log.push_back(line); });

    PolyphaseResampler resampler;
    ASSERT_TRUE(resampler.prepare(96000, 48000, 2, 512));
    Signal ones(1000, 1.0f);
    const float* inputs[] = {ones.data(), ones.data()};
    resampler.writeInputBuffer(inputs, 513); // fits exactly
    EXPECT_TRUE(log.empty());
    resampler.writeInputBuffer(inputs, 600);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("WARNING: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("PolyphaseResampler::writeInputBuffer: count  600  > readOfs  0  "
                          "(furhter warnings suppressed)"),
              std::string::npos)
        << log[0];

    PolyphaseResampler other;
    ASSERT_TRUE(other.prepare(44100, 48000, 2, 64));
    other.writeInputBuffer(inputs, 1000);
    resampler.writeInputBuffer(inputs, 1000);
    EXPECT_EQ(log.size(), 1u);

    // The history still holds the 513 samples that fitted: the output settles
    // at 1 and never reads past the newest sample.
    Signal left(300, 7.0f), right(300, 7.0f);
    float* outputs[] = {left.data(), right.data()};
    resampler.process(outputs, 300);
    EXPECT_NEAR(left[250], 1.0f, 1e-5f);
    EXPECT_EQ(left, right);
    EXPECT_EQ(left[299], 0.0f); // 300 outputs need 600 inputs: the end is silence
}

// A reader that asks for more than its input supports gets silence for the
// excess instead of a window past the newest sample.
TEST(PolyphaseResampler, ReadingAheadOfTheInputGivesSilence)
{
    PolyphaseResampler resampler;
    ASSERT_TRUE(resampler.prepare(44100, 48000, 1, 147));
    const Signal ones(147, 1.0f);
    const float* in = ones.data();
    resampler.writeInputBuffer(&in, 147);
    Signal y(200, 7.0f);
    float* out = y.data();
    resampler.process(&out, 200);
    EXPECT_NEAR(y[159], 1.0f, 1e-5f);
    EXPECT_TRUE(std::all_of(y.begin() + 170, y.end(), [](float s) { return s == 0.0f; }));
}

// ---- The committed tables against their design script --------------------------------
//
// The committed polyphaseResamplerTaps.cpp is the source of truth; these tests
// check that tools/design_resampler_taps.py still makes it. numpy picks SIMD
// kernels for the processor it runs on, so the last bits of a design differ
// between machines and the tables are compared as numbers: every coefficient
// within 2.4e-7, 4 ULPs of a float in [0.5, 1), where the largest taps lie.
// Between numpy's AVX-512, AVX2 and baseline kernels the tables differ by at
// most one such ULP; moving the pass-band edge by 1 Hz moves every table by
// 8e-5 or more.

namespace
{
constexpr double tapTolerance = 2.4e-7;

const std::string committedTable = std::string(GRAVELUME_SOURCE_DIR) + "/src/dsp/polyphaseResamplerTaps.cpp";

struct GeneratedFile
{
    std::vector<std::string> header; // the comment lines before the code
    std::map<std::string, std::vector<double>> coefficients; // by "44100To48000"
    std::map<std::string, std::vector<double>> steps;
};

std::string tableName(const polyphaseResamplerTaps::Conversion& c)
{
    return std::to_string(c.inputRate) + "To" + std::to_string(c.outputRate);
}

// The values of every "const <type> <prefix><name>[n] = {...};" array.
void readArrays(const std::string& text, const std::string& declaration,
                std::map<std::string, std::vector<double>>& into)
{
    for (std::size_t at = text.find(declaration); at != std::string::npos; at = text.find(declaration, at + 1))
    {
        const std::size_t nameStart = at + declaration.size();
        const std::size_t open = text.find('{', nameStart);
        const std::size_t close = text.find('}', open);
        ASSERT_NE(close, std::string::npos) << declaration;
        auto& values = into[text.substr(nameStart, text.find('[', nameStart) - nameStart)];
        std::istringstream items(text.substr(open + 1, close - open - 1));
        for (std::string item; std::getline(items, item, ',');)
        {
            if (item.find_first_not_of(" \n") == std::string::npos)
                continue;
            char* end = nullptr;
            values.push_back(std::strtof(item.c_str(), &end)); // the compiler reads "…f" as a float
            ASSERT_TRUE(std::string(end) == "f" || std::string(end).empty()) << "not a number: " << item;
        }
    }
}

GeneratedFile parseGenerated(const std::string& text)
{
    GeneratedFile file;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line) && line.rfind("//", 0) == 0;)
        file.header.push_back(line);
    readArrays(text, "const float coefficients", file.coefficients);
    readArrays(text, "const std::uint8_t steps", file.steps);
    return file;
}

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The script's file for the given options, read back; nothing when it failed.
std::optional<GeneratedFile> runDesignScript(const std::string& options)
{
    const testSupport::TempFolder folder("gravelume-taps");
    const std::string output = folder.file("taps.cpp");
    const std::string command = std::string(testSupport::debianPython) + " '" + GRAVELUME_SOURCE_DIR +
                                "/tools/design_resampler_taps.py' " + options + " --output '" + output + "'";
    if (!testSupport::runCommand(command))
    {
        ADD_FAILURE() << "failed: " << command;
        return std::nullopt;
    }
    return parseGenerated(readText(output));
}

// One line per compiled table that the design does not reproduce.
std::vector<std::string> deviationsFromCommitted(const GeneratedFile& design)
{
    std::vector<std::string> deviations;
    for (const auto& c : polyphaseResamplerTaps::conversions)
    {
        const std::string name = tableName(c);
        const std::size_t phases = c.outputFactor;
        const auto& taps = design.coefficients.count(name) ? design.coefficients.at(name) : std::vector<double>{};
        const auto& steps = design.steps.count(name) ? design.steps.at(name) : std::vector<double>{};
        if (taps.size() != phases * polyphaseResamplerTaps::tapsPerPhase || steps.size() != phases)
        {
            deviations.push_back(name + ": " + std::to_string(taps.size()) + " taps, " +
                                 std::to_string(steps.size()) + " steps");
            continue;
        }
        std::size_t off = 0;
        double largest = 0.0;
        for (std::size_t i = 0; i < taps.size(); ++i)
        {
            const double difference = std::abs(taps[i] - double(c.coefficients[i]));
            off += difference > tapTolerance ? 1 : 0;
            largest = std::max(largest, difference);
        }
        bool stepsDiffer = false;
        for (std::size_t p = 0; p < phases; ++p)
            stepsDiffer |= steps[p] != double(c.steps[p]);
        if (off > 0 || stepsDiffer)
            deviations.push_back(name + ": " + std::to_string(off) + " of " + std::to_string(taps.size()) +
                                 " taps off, by up to " + std::to_string(largest) +
                                 (stepsDiffer ? "; steps differ" : ""));
    }
    return deviations;
}

// The lines of two headers that differ in their words, or in a number by more
// than one unit of its last printed digit (two roundings of nearly the same
// value may land one unit apart). Whole numbers must be equal.
std::vector<std::string> headerDifferences(const std::vector<std::string>& expected,
                                           const std::vector<std::string>& actual)
{
    if (expected.size() != actual.size())
        return {"header of " + std::to_string(expected.size()) + " lines, now " + std::to_string(actual.size())};
    const std::regex number(R"(-?\d+(\.(\d+))?(e([-+]\d+))?)");
    std::vector<std::string> differences;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto words = [&](const std::string& line) { return std::regex_replace(line, number, "#"); };
        bool same = words(expected[i]) == words(actual[i]);
        std::sregex_iterator a(expected[i].begin(), expected[i].end(), number), b(actual[i].begin(),
                                                                                 actual[i].end(), number);
        for (const std::sregex_iterator end; same && a != end && b != end; ++a, ++b)
        {
            const int decimals = int((*a)[2].length());
            const int exponent = (*a)[4].matched ? std::stoi((*a)[4].str()) : 0;
            const double unit = (*a)[1].matched ? std::pow(10.0, exponent - decimals) : 0.0;
            same = std::abs(std::stod(a->str()) - std::stod(b->str())) <= unit * (1.0 + 1e-9);
        }
        if (!same)
            differences.push_back(expected[i] + "  |  " + actual[i]);
    }
    return differences;
}
} // namespace

TEST(PolyphaseResamplerTaps, DesignScriptReproducesTheCommittedTableWithinRoundingNoise)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"), "Debian's python3 with numpy and scipy");
    const auto design = runDesignScript("");
    ASSERT_TRUE(design);
    EXPECT_THAT(deviationsFromCommitted(*design), ::testing::IsEmpty());
}

// The tolerance tells a design change from rounding noise: a pass-band edge
// 1 Hz lower is a different design, and every table shows it.
TEST(PolyphaseResamplerTaps, APassBandEdgeMovedByOneHertzFailsEveryTable)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"), "Debian's python3 with numpy and scipy");
    const auto design = runDesignScript("--pass-edge 19999");
    ASSERT_TRUE(design);
    EXPECT_EQ(deviationsFromCommitted(*design).size(), polyphaseResamplerTaps::numConversions);
}

// The figures in the committed file's header are those of its coefficients:
// the script measures the committed tables afresh (--table) and every figure
// agrees to its printed precision.
TEST(PolyphaseResamplerTaps, HeaderFiguresAreMeasuredOnTheCommittedCoefficients)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"), "Debian's python3 with numpy and scipy");
    const GeneratedFile committed = parseGenerated(readText(committedTable));
    const auto measured = runDesignScript("--table '" + committedTable + "'");
    ASSERT_TRUE(measured);

    // Read and written again, the tables are the compiled ones to the bit.
    for (const auto& c : polyphaseResamplerTaps::conversions)
    {
        const std::vector<double> compiled(c.coefficients,
                                           c.coefficients + c.outputFactor * polyphaseResamplerTaps::tapsPerPhase);
        EXPECT_EQ(measured->coefficients.at(tableName(c)), compiled) << tableName(c);
        EXPECT_EQ(committed.coefficients.at(tableName(c)), compiled) << tableName(c);
    }

    ASSERT_GT(committed.header.size(), 40u);
    EXPECT_THAT(headerDifferences(committed.header, measured->header), ::testing::IsEmpty());

    // One unit of the last printed digit is rounding; two are a change.
    const auto withStopBand = [&](const char* figure)
    {
        auto altered = committed.header;
        for (auto& line : altered)
            if (const auto at = line.find("-83.3 dB"); at != std::string::npos)
                line.replace(at, 5, figure);
        return headerDifferences(altered, measured->header).size();
    };
    EXPECT_EQ(withStopBand("-83.4"), 0u);
    EXPECT_EQ(withStopBand("-83.5"), 1u);
}

} // namespace polyphaseResamplerTest
