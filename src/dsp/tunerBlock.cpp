#include "dsp/tunerBlock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr std::uint32_t size = TunerBlock::analysisSize;
constexpr std::uint32_t paddedSize = 2 * size; // room for the lags without wrap-around

constexpr double presenceThresholdDb = -75.0;
} // namespace

TunerBlock::TunerBlock()
    : analysisBuffer(paddedSize, 0.0f), work(2 * paddedSize), spectrum(paddedSize + 2), fft(int(paddedSize)),
      window(size), windowCorrelation(size)
{
    for (std::uint32_t i = 0; i < size; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / size));

    // The window's own autocorrelation: dividing by it takes the window's
    // taper out of the signal's autocorrelation, which would otherwise pull
    // every peak towards shorter lags (about 3 cents sharp on a low E string).
    work.clear();
    std::copy(window.begin(), window.end(), work.data());
    autocorrelate();
    std::copy_n(work.data(), size, windowCorrelation.begin());
}

TunerBlock::~TunerBlock() = default;

void TunerBlock::process(const float* const* inputs, float* const*,
                         const dsp::BlockProcessInfo& info) noexcept
{
    sampleRate.store(info.sampleRate, std::memory_order_relaxed);
    const auto filled = fillCount.load(std::memory_order_acquire);
    if (filled >= size || inputs == nullptr || inputs[0] == nullptr)
        return;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(info.numSamples, size - filled));
    std::copy_n(inputs[0], count, analysisBuffer.data() + filled);
    // The samples belong to the analysis once the count covers them.
    fillCount.store(filled + count, std::memory_order_release);
}

dsp::BlockDescriptor TunerBlock::getDescriptor() const
{
    dsp::BlockDescriptor descriptor;
    descriptor.name = "Tuner";
    descriptor.category = "tuner";
    descriptor.numInputChannels = numInputs;
    descriptor.numOutputChannels = numOutputs;
    return descriptor;
}

void TunerBlock::autocorrelate() noexcept
{
    fft.forward(work.data(), spectrum.data());
    for (std::uint32_t k = 0; k <= paddedSize / 2; ++k)
    {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        spectrum[2 * k] = re * re + im * im;
        spectrum[2 * k + 1] = 0.0f;
    }
    fft.inverse(spectrum.data(), work.data());
    // The inverse is unnormalised: dividing by its size leaves the
    // autocorrelation itself, which the overlap energies below are measured in.
    constexpr float scale = 1.0f / paddedSize;
    for (std::uint32_t i = 0; i < paddedSize; ++i)
        work[i] *= scale;
}

TunerBlock::PitchReading TunerBlock::estimatePitch() noexcept
{
    if (fillCount.load(std::memory_order_acquire) < size)
    {
        auto reading = lastReading;
        reading.updated = false;
        return reading;
    }

    const float fs = sampleRate.load(std::memory_order_relaxed);
    float* b = analysisBuffer.data();
    double energy = 0.0;
    for (std::uint32_t i = 0; i < size; ++i)
    {
        b[i] *= window[i];
        energy += double(b[i]) * b[i];
    }
    std::fill(b + size, b + paddedSize, 0.0f);
    std::copy(b, b + paddedSize, work.data());
    autocorrelate();
    const float* r = work.data();

    // Normalised square difference: the autocorrelation over the energy of the
    // overlapping parts of the padded signal. Kept in the transform's unused
    // upper half.
    float* n = work.data() + paddedSize;
    n[0] = 1.0f;
    double overlap = 2.0 * r[0];
    for (std::uint32_t t = 1; t < size; ++t)
    {
        overlap -= double(b[t - 1]) * b[t - 1]; // the padded partner is always zero here
        n[t] = static_cast<float>(2.0 * r[t] / overlap);
    }

    // Lags of the guitar range (about 30 Hz to fs / 2000 samples).
    long first = 1, end = 0;
    if (std::isfinite(fs) && fs > 0.0f)
    {
        first = 1 + static_cast<long>(fs / 2000.0f);
        end = std::min(static_cast<long>(fs / 30.0f), long(size - 1)) - 1;
    }

    // The strongest peak; on a tie the shorter lag stays.
    long peak = -1;
    float best = 0.0f;
    for (long t = first; t < end; ++t)
        if (n[t] > n[t - 1] && n[t] > n[t + 1] && n[t] > best)
        {
            best = n[t];
            peak = t;
        }

    const double level = 20.0 * std::log10(std::sqrt(2.0 * energy / size));
    PitchReading reading = lastReading;
    reading.updated = true;
    reading.signalPresent = false;
    if (peak > 0)
    {
        // Refine on the taper-free autocorrelation: its maximum lies within a
        // sample of the peak found above.
        const auto corrected = [&](long t) { return r[t] / windowCorrelation[std::size_t(t)]; };
        long t = peak;
        for (int i = 0; i < 4 && t + 2 < long(size) && corrected(t + 1) > corrected(t); ++i)
            ++t;
        for (int i = 0; i < 4 && t > 1 && corrected(t - 1) > corrected(t); ++i)
            --t;
        const double before = corrected(t - 1), at = corrected(t), after = corrected(t + 1);
        const double curvature = before - 2.0 * at + after;
        const double lag = curvature < 0.0 ? t + (before - after) / (2.0 * curvature) : double(t);

        const double semitones = 12.0 * std::log2(fs / lag / 440.0);
        if (std::isfinite(semitones))
        {
            const double note = std::round(semitones);
            reading.centsOffset = static_cast<float>((semitones - note) * 100.0);
            const auto index = static_cast<std::int32_t>(std::fmod(note, 12.0));
            reading.noteIndex = index < 0 ? index + 12 : index;
            reading.signalPresent = level > presenceThresholdDb;
        }
    }

    lastReading = reading;
    // Last step: the buffer goes back to the audio thread.
    fillCount.store(0, std::memory_order_release);
    return reading;
}
