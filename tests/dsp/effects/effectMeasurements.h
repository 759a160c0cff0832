#pragma once

// Running effect blocks over whole signals and measuring what comes out: the
// delay a tone has been given (and so an LFO's rate, depth and pitch
// deviation), magnitude spectra, notches and echoes.

#include "dsp/blockTypes.h"
#include "dsp/primitives/realFft.h"
#include "support/signals.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace effectTest
{

constexpr float fs = 48000.0f;
constexpr double pi = std::numbers::pi;

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// The type identifiers of the blocks under test, as presets store them.
namespace type
{
inline constexpr const char* stompChorus = "263807ed-8d65-4abf-9ab6-96823be87817";
inline constexpr const char* stompPhaser = "d6c691f7-9cc9-49bb-a40f-e9947730c97b";
inline constexpr const char* stereoChorus = "cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9";
inline constexpr const char* tremolo = "e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c";
inline constexpr const char* univibe = "0a4501bf-b755-4c1d-a1bc-0426f6ea5876";
inline constexpr const char* phase90 = "1dfaa92f-bd74-4415-89ca-79884ce5249a";
inline constexpr const char* analogDelay = "d06793b8-a0f3-4d97-8ecb-b15273d014be";
inline constexpr const char* modDelay = "ad10bd9c-45cf-456a-851f-c4ff8c280710";
inline constexpr const char* pingPongDelay = "f124ac5d-1bc5-4b15-a515-50be3a152f79";
inline constexpr const char* octaveDivider = "e63d587f-591a-47f3-bda8-d21eaa6241fa";
} // namespace type

// A block from the type table, prepared at 48 kHz.
inline std::shared_ptr<BlockInstanceWrapper> makeBlock(const char* typeId, float sampleRate = fs)
{
    auto block = createBlockInstance({qdx::core::parseUUID(typeId), {}});
    block->prepare({128, sampleRate});
    return block;
}

inline void set(BlockInstanceWrapper& block, const std::string& id, double value)
{
    const ParamValue v = value;
    block.setParam(id, &v);
}

inline void setToggle(BlockInstanceWrapper& block, const std::string& id, bool value)
{
    const ParamValue v = value;
    block.setParam(id, &v);
}

// Runs the block over the whole input in calls of blockSize samples (the last
// may be shorter). A block with fewer inputs than given channels reads the
// first ones; one with more reads the first channel again.
inline Channels run(BlockInstanceWrapper& block, const Channels& input, std::size_t blockSize = 128,
                    float sampleRate = fs)
{
    Channels inputs(static_cast<std::size_t>(std::max(block.numInputChannels, 1)));
    for (std::size_t c = 0; c < inputs.size(); ++c)
        inputs[c] = input[std::min(c, input.size() - 1)];
    return testSupport::runInBlocks(inputs, static_cast<std::size_t>(block.numOutputChannels), blockSize,
                                    [&](const float* const* in, float* const* out, std::size_t count)
                                    { block.process(in, out, {count, sampleRate}); });
}

inline Signal tone(double frequency, std::size_t n, float amplitude = 0.5f, float sampleRate = fs)
{
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude *
               static_cast<float>(std::sin(2.0 * pi * frequency * static_cast<double>(i) / sampleRate));
    return x;
}

// Silence with one sample of the given height at index at.
inline Signal impulse(std::size_t n, std::size_t at, float height = 1.0f)
{
    Signal x(n, 0.0f);
    x[at] = height;
    return x;
}

inline Signal slice(const Signal& x, std::size_t from, std::size_t to)
{
    return Signal(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to));
}

inline double rms(const Signal& x)
{
    double sum = 0.0;
    for (const float s : x)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

inline bool allFinite(const Channels& channels)
{
    for (const auto& channel : channels)
        for (const float s : channel)
            if (!std::isfinite(s))
                return false;
    return true;
}

// Phase (radians, -pi ... pi) of the tone of the given frequency in y
// relative to sin(2 pi f n / fs), averaged over a window around each sample:
// for y = A sin(w n + phi), phi. A window of whole periods (the default, one
// period, for tones whose period is a whole number of samples) cancels the
// double-frequency terms and lets an LFO far slower than the tone pass; for
// a steady tone of any frequency a long window does.
inline std::vector<double> tonePhase(const Signal& y, double frequency, std::size_t window = 0,
                                     float sampleRate = fs)
{
    const double w = 2.0 * pi * frequency / sampleRate;
    if (window == 0)
        window = static_cast<std::size_t>(std::lround(sampleRate / frequency));
    const std::size_t n = y.size();
    std::vector<double> sumSin(n + 1, 0.0), sumCos(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
    {
        sumSin[i + 1] = sumSin[i] + y[i] * std::sin(w * static_cast<double>(i));
        sumCos[i + 1] = sumCos[i] + y[i] * std::cos(w * static_cast<double>(i));
    }
    std::vector<double> phase(n, 0.0);
    for (std::size_t i = window / 2; i + window - window / 2 <= n; ++i)
    {
        const std::size_t from = i - window / 2, to = from + window;
        // y sin -> A/2 cos(phi), y cos -> A/2 sin(phi)
        phase[i] = std::atan2(sumCos[to] - sumCos[from], sumSin[to] - sumSin[from]);
    }
    return phase;
}

// The delay in samples a tone has been given, from its phase; valid while
// the delay stays below one period of the tone.
inline std::vector<double> toneDelay(const Signal& y, double frequency, float sampleRate = fs)
{
    const double w = 2.0 * pi * frequency / sampleRate;
    std::vector<double> delay = tonePhase(y, frequency, 0, sampleRate);
    for (auto& d : delay)
    {
        double turn = -d;
        if (turn < 0.0)
            turn += 2.0 * pi;
        d = turn / w;
    }
    return delay;
}

// What a slowly varying series does over [from, to): its extremes, its mean
// period (from crossings of its mid-level, upwards) and its steepest slopes,
// per sample, each taken over a span of samples (one period of the tone a
// delay was measured with cancels the ripple such a measurement carries).
struct Swing
{
    double lowest = 0.0;
    double highest = 0.0;
    double period = 0.0; // samples; 0 when fewer than two upward crossings
    double steepestRise = 0.0;
    double steepestFall = 0.0; // most negative slope, per sample
};

inline Swing measureSwing(const std::vector<double>& x, std::size_t from, std::size_t to,
                          std::size_t span = 1)
{
    Swing s;
    s.lowest = *std::min_element(x.begin() + static_cast<std::ptrdiff_t>(from),
                                 x.begin() + static_cast<std::ptrdiff_t>(to));
    s.highest = *std::max_element(x.begin() + static_cast<std::ptrdiff_t>(from),
                                  x.begin() + static_cast<std::ptrdiff_t>(to));
    const double mid = 0.5 * (s.lowest + s.highest);
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to; ++i)
    {
        if (x[i - 1] < mid && x[i] >= mid)
            crossings.push_back(static_cast<double>(i - 1) + (mid - x[i - 1]) / (x[i] - x[i - 1]));
        if (i >= from + span)
        {
            const double slope = (x[i] - x[i - span]) / static_cast<double>(span);
            s.steepestRise = std::max(s.steepestRise, slope);
            s.steepestFall = std::min(s.steepestFall, slope);
        }
    }
    if (crossings.size() >= 2)
        s.period = (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
    return s;
}

// The pitch of a tone, period by period between its upward zero crossings in
// [from, to), in cents relative to f0.
inline std::vector<double> periodCents(const Signal& y, double f0, std::size_t from, std::size_t to,
                                       float sampleRate = fs)
{
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to; ++i)
        if (y[i - 1] < 0.0f && y[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + y[i - 1] / (y[i - 1] - y[i]));
    std::vector<double> cents;
    for (std::size_t k = 1; k < crossings.size(); ++k)
        cents.push_back(1200.0 * std::log2(sampleRate / (crossings[k] - crossings[k - 1]) / f0));
    return cents;
}

// Magnitude spectrum of x (zero-padded or cut to 2^order samples), one value
// per bin from 0 Hz to Nyquist.
inline std::vector<float> magnitudeSpectrum(const Signal& x, int order)
{
    const std::size_t size = std::size_t{1} << order;
    AlignedFloats time(size), bins(size + 2);
    std::copy_n(x.begin(), std::min(x.size(), size), time.data());
    const RealFft fft(static_cast<int>(size));
    fft.forward(time.data(), bins.data());
    std::vector<float> magnitude(size / 2 + 1);
    for (std::size_t k = 0; k < magnitude.size(); ++k)
        magnitude[k] = std::hypot(bins[2 * k], bins[2 * k + 1]);
    return magnitude;
}

inline double binFrequency(std::size_t bin, int order, float sampleRate = fs)
{
    return static_cast<double>(bin) * sampleRate / static_cast<double>(std::size_t{1} << order);
}

// The amplitude of one frequency in x, by a Hann-windowed correlation, scaled
// so that a sine of amplitude A reads A.
inline double amplitudeAt(const Signal& x, double frequency, float sampleRate = fs)
{
    std::complex<double> sum = 0.0;
    double windowSum = 0.0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double h = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / n);
        sum += h * x[i] * std::polar(1.0, -2.0 * pi * frequency * static_cast<double>(i) / sampleRate);
        windowSum += h;
    }
    return 2.0 * std::abs(sum) / windowSum;
}

// Frequencies (Hz) of the local minima of a magnitude spectrum that lie at
// least depthDb below the spectrum's median, between the given limits.
inline std::vector<double> notches(const std::vector<float>& magnitude, int order, double depthDb,
                                   double lowest = 20.0, double highest = 23900.0)
{
    std::vector<float> sorted = magnitude;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    const double threshold = sorted[sorted.size() / 2] * std::pow(10.0, -depthDb / 20.0);
    std::vector<double> found;
    for (std::size_t k = 1; k + 1 < magnitude.size(); ++k)
    {
        const double f = binFrequency(k, order);
        if (f < lowest || f > highest)
            continue;
        if (magnitude[k] < threshold && magnitude[k] <= magnitude[k - 1] && magnitude[k] < magnitude[k + 1])
            found.push_back(f);
    }
    return found;
}

// Index of the largest |x| in [from, to).
inline std::size_t peakIndex(const Signal& x, std::size_t from, std::size_t to)
{
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (std::abs(x[i]) > std::abs(x[best]))
            best = i;
    return best;
}

// The energy of x in [from, to).
inline double energy(const Signal& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

} // namespace effectTest
