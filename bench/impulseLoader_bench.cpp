// Loading an impulse as the cabinet and the reverb do when they are prepared:
// a 1 s stereo 24-bit WAV at 44.1 kHz, decoded, resampled to 48 kHz and
// normalised. The "ratio" counter of BM_ImpulseLoad is its time over the time
// of decoding alone (the file read and the format reader, BM_ImpulseDecode),
// measured in the same run: what resampling and normalising add.

#include "dsp/convolution/impulseLoader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace impulseLoaderBench
{
namespace
{
constexpr double sourceRate = 44100.0;

// The impulse file, written once for the whole run and removed at its end.
struct ImpulseFile
{
    ImpulseFile()
        : path(std::filesystem::temp_directory_path() /
               ("gravelume-bench-impulse-" + std::to_string(getpid()) + ".wav"))
    {
        const int length = static_cast<int>(sourceRate);
        juce::AudioBuffer<float> audio(2, length);
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < length; ++n)
                audio.setSample(c, n, noise(random) * std::exp(-float(n) / 8000.0f));

        auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path.string()));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), sourceRate, 2, 24, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            writer->writeFromAudioSampleBuffer(audio, 0, length);
        }
    }
    ~ImpulseFile()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    std::filesystem::path path;
};

const ImpulseFile& impulseFile()
{
    static const ImpulseFile file;
    return file;
}

dsp::ResolvedItemData item()
{
    return {"bench", LocalDataRef{impulseFile().path.string()}, {}};
}

// Decoding alone: the bytes read whole, the first format that accepts them,
// every sample read as float at the file's own rate.
int decodeOnly()
{
    const auto bytes = readBlobBytes(item());
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(
        formats.createReaderFor(std::make_unique<juce::MemoryInputStream>(bytes.data(), bytes.size(), false)));
    if (reader == nullptr)
        return 0;
    juce::AudioBuffer<float> audio(2, static_cast<int>(reader->lengthInSamples));
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    benchmark::DoNotOptimize(audio.getReadPointer(0));
    return audio.getNumSamples();
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_ImpulseDecode(benchmark::State& state)
{
    if (decodeOnly() != static_cast<int>(sourceRate))
    {
        state.SkipWithError("the impulse file could not be written or read");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeOnly());
}
BENCHMARK(BM_ImpulseDecode)->Unit(benchmark::kMillisecond);

// Argument: the maximum length (0: the reverb's whole impulse, 4096: the
// cabinet's). Each iteration also decodes the file alone, outside the timed
// part: on a busy machine both see the same load, so their ratio holds.
void BM_ImpulseLoad(benchmark::State& state)
{
    const auto maxLength = static_cast<int>(state.range(0));
    if (loadImpulseResponse(item(), maxLength, 48000.0).getNumSamples() == 0)
    {
        state.SkipWithError("the impulse file could not be loaded");
        return;
    }

    Clock::duration decoding{}, loading{};
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto decodeStart = Clock::now();
        decodeOnly();
        decoding += Clock::now() - decodeStart;
        state.ResumeTiming();

        const auto loadStart = Clock::now();
        auto impulse = loadImpulseResponse(item(), maxLength, 48000.0);
        benchmark::DoNotOptimize(impulse.getReadPointer(0));
        loading += Clock::now() - loadStart;
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = seconds(decoding) / calls * 1e3;
    state.counters["ratio"] = seconds(loading) / seconds(decoding);
    // Seconds of impulse (at 48 kHz) loaded per second.
    state.counters["realtime"] = calls / seconds(loading);
}
BENCHMARK(BM_ImpulseLoad)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace impulseLoaderBench
