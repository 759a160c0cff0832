#include "dsp/convolution/impulseLoader.h"

#include "core/logging.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace impulseLoader;

namespace
{
std::filesystem::path toPath(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The whole file into any contiguous byte container.
template <typename Bytes>
Bytes readWholeFile(const std::string& pathUtf8, std::uint64_t maxBytes = maxBlobFileBytes)
{
    maxBytes = std::min<std::uint64_t>(maxBytes, maxBlobFileBytes);
    const auto path = toPath(pathUtf8);
    std::error_code error;
    // Only regular files: a directory opens but reads nothing, a FIFO would block.
    if (pathUtf8.empty() || !std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("Failed to open file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Failed to open file");

    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
        throw std::runtime_error("Failed to open file");
    if (static_cast<std::uint64_t>(size) > maxBytes)
    {
        LOG_ERROR("Refused to read " << pathUtf8 << ": " << size << " bytes is more than the limit of "
                                     << maxBytes << " bytes");
        throw std::runtime_error("File too large");
    }
    in.seekg(0, std::ios::beg);

    Bytes bytes(static_cast<std::size_t>(size), {});
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (in.gcount() != size)
        throw std::runtime_error("Failed to read file");
    return bytes;
}

// Decoded audio at its own rate, or the reason why there is none.
struct Decoded
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    std::string failure; // empty on success
};

bool allFinite(const juce::AudioBuffer<float>& audio)
{
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        const float* samples = audio.getReadPointer(c);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (!std::isfinite(samples[i]))
                return false;
    }
    return true;
}

// JUCE's WAV and AIFF readers reserve a metadata chunk's whole announced
// length before reading it, so a damaged length field could make them take
// gigabytes. Such a file is refused here: every chunk but the samples must
// fit in the file (the samples may run short; what is there is read).
std::string damagedChunk(const std::uint8_t* data, std::size_t size)
{
    const auto is = [&](std::size_t at, const char* id) { return at + 4 <= size && std::memcmp(data + at, id, 4) == 0; };
    const bool wav = (is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE");
    const bool aiff = is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"));
    if (!wav && !aiff)
        return {};
    const char* samples = wav ? "data" : "SSND";
    for (std::size_t pos = 12; pos + 8 <= size;)
    {
        std::uint64_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= std::uint64_t{data[pos + 4 + static_cast<std::size_t>(i)]} << (wav ? 8 * i : 8 * (3 - i));
        if (pos + 8 + length > size)
            return is(pos, samples) ? std::string()
                                    : "a chunk of " + std::to_string(length) + " bytes in a file of " +
                                          std::to_string(size);
        pos += 8 + length + (length & 1);
    }
    return {};
}

// Tries every format on the bytes, the first that accepts them wins, and
// reads at most maxChannels channels of at most maxSeconds (at the file's own
// rate; a longer file is cut, with a warning) or, when maxSeconds is 0, of at
// most maxSamples (a longer file is refused).
Decoded decode(const void* data, std::size_t size, int maxChannels, double maxSeconds, std::int64_t maxSamples)
{
    Decoded result;
    result.failure = damagedChunk(static_cast<const std::uint8_t*>(data), size);
    if (!result.failure.empty())
        return result;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader;
    bool uncompressed = false;
    for (int i = 0; i < formats.getNumKnownFormats() && reader == nullptr; ++i)
    {
        juce::AudioFormat* format = formats.getKnownFormat(i);
        auto stream = std::make_unique<juce::MemoryInputStream>(data, size, false);
        reader.reset(format->createReaderFor(stream.get(), false));
        if (reader == nullptr)
            continue;
        stream.release(); // the reader owns it now
        // A WAV file may wrap Ogg Vorbis: then the reader is not the format's own.
        uncompressed = !format->isCompressed() && reader->getFormatName() == format->getFormatName();
    }
    if (reader == nullptr)
    {
        result.failure = "not an audio file of a known format";
        return result;
    }

    // What a header claims is checked before anything is allocated for it.
    // Frames wider than JUCE's fixed read buffer would make its WAV and AIFF
    // readers loop for ever; other sample widths they cannot convert.
    constexpr unsigned int maxFileChannels = 64;
    const double rate = reader->sampleRate;
    if (reader->numChannels < 1 || reader->numChannels > maxFileChannels)
        result.failure = "unsupported channel count " + std::to_string(reader->numChannels);
    else if (!std::isfinite(rate) || rate < minSampleRate || rate > maxSampleRate)
        result.failure = "unsupported sample rate " + std::to_string(rate);
    else if (uncompressed && reader->bitsPerSample != 8 && reader->bitsPerSample != 16 &&
             reader->bitsPerSample != 24 && reader->bitsPerSample != 32)
        result.failure = "unsupported sample width " + std::to_string(reader->bitsPerSample);
    if (!result.failure.empty())
        return result;

    std::int64_t length = reader->lengthInSamples;
    // Uncompressed: a truncated file, or a header that claims more than the
    // file holds, plays no silence past the real end.
    if (uncompressed)
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(size) /
                                                    (reader->numChannels * (reader->bitsPerSample / 8)));
    if (length < 1)
    {
        result.failure = "no samples";
        return result;
    }
    if (maxSeconds > 0.0)
    {
        const auto cap = static_cast<std::int64_t>(maxSeconds * rate);
        if (length > cap)
        {
            LOG_WARNING("Audio file of " << length << " samples at " << rate << " Hz is longer than "
                                         << maxSeconds << " s: only its start is used");
            length = cap;
        }
    }
    else if (length > maxSamples)
    {
        result.failure = std::to_string(length) + " samples is more than the limit of " +
                         std::to_string(maxSamples);
        return result;
    }

    const int channels = std::min(static_cast<int>(reader->numChannels), maxChannels);
    result.audio.setSize(channels, static_cast<int>(length));
    result.audio.clear();
    if (!reader->read(&result.audio, 0, static_cast<int>(length), 0, true, true))
    {
        result.audio.setSize(0, 0);
        result.failure = "read error";
        return result;
    }
    result.sampleRate = rate;
    return result;
}

juce::AudioBuffer<float> resample(juce::AudioBuffer<float>& source, double sourceRate, double targetRate)
{
    const double ratio = sourceRate / targetRate;
    const int newLength =
        static_cast<int>(std::lround(std::max(static_cast<double>(source.getNumSamples()) / ratio, 1.0)));
    juce::MemoryAudioSource memory(source, false);
    juce::ResamplingAudioSource resampler(&memory, false, source.getNumChannels());
    resampler.setResamplingRatio(ratio);
    resampler.prepareToPlay(newLength, sourceRate);
    juce::AudioBuffer<float> result(source.getNumChannels(), newLength);
    result.clear();
    resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(result));
    resampler.releaseResources();
    return result;
}

// Scales so that the loudest channel has unit energy; a (nearly) silent
// impulse is left as it is. Sums in double, so no float overflow.
void normaliseEnergy(juce::AudioBuffer<float>& audio)
{
    double largest = 0.0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        double energy = 0.0;
        const float* samples = audio.getReadPointer(c);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            energy += static_cast<double>(samples[i]) * samples[i];
        largest = std::max(largest, energy);
    }
    if (largest < 1e-8)
        return;
    const double gain = 1.0 / std::sqrt(largest);
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        float* samples = audio.getWritePointer(c);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            samples[i] = static_cast<float>(samples[i] * gain);
    }
}
} // namespace

std::string readBlobData(const dsp::ResolvedItemData& item, std::uint64_t maxBytes)
{
    return readWholeFile<std::string>(item.data.path, maxBytes);
}

std::vector<std::uint8_t> readBlobBytes(const dsp::ResolvedItemData& item, std::uint64_t maxBytes)
{
    return readWholeFile<std::vector<std::uint8_t>>(item.data.path, maxBytes);
}

juce::AudioBuffer<float> loadImpulseResponse(const dsp::ResolvedItemData& item, int maxLength,
                                             double targetSampleRate)
{
    const auto bytes = readBlobBytes(item);

    const auto refuse = [&](const std::string& why)
    {
        LOG_WARNING("Impulse response " << item.data.path << " refused: " << why);
        LOG_ERROR("Failed to load impulse response");
        return juce::AudioBuffer<float>();
    };
    if (!std::isfinite(targetSampleRate) || targetSampleRate < minSampleRate || targetSampleRate > maxSampleRate)
        return refuse("unsupported target sample rate " + std::to_string(targetSampleRate));

    Decoded decoded = decode(bytes.data(), bytes.size(), 2, maxImpulseSeconds, 0);
    if (!decoded.failure.empty())
        return refuse(decoded.failure);

    juce::AudioBuffer<float> impulse = decoded.sampleRate == targetSampleRate
                                           ? std::move(decoded.audio)
                                           : resample(decoded.audio, decoded.sampleRate, targetSampleRate);
    // One bad sample would spread through the resampler and the energy into
    // every sample of the impulse.
    if (!allFinite(impulse))
        return refuse("samples that are not finite numbers");
    normaliseEnergy(impulse);

    // Two channels (a mono impulse's channel twice), cut in place.
    const int length = maxLength > 0 ? std::min(maxLength, impulse.getNumSamples()) : impulse.getNumSamples();
    const bool mono = impulse.getNumChannels() == 1;
    impulse.setSize(2, length, true, false, true);
    if (mono)
        impulse.copyFrom(1, 0, impulse, 0, 0, length);
    return impulse;
}

std::vector<float> readAudioFile(const std::string& path)
{
    const auto failure = std::runtime_error("Failed to read audio file: " + path);
    std::vector<std::uint8_t> bytes;
    try
    {
        bytes = readWholeFile<std::vector<std::uint8_t>>(path);
    }
    catch (const std::exception& e)
    {
        LOG_WARNING("Audio file " << path << " not read: " << e.what());
        throw failure;
    }

    Decoded decoded = decode(bytes.data(), bytes.size(), 1, 0.0, maxAudioFileSamples);
    if (decoded.failure.empty() && !allFinite(decoded.audio))
        decoded.failure = "samples that are not finite numbers";
    if (!decoded.failure.empty())
    {
        LOG_WARNING("Audio file " << path << " not read: " << decoded.failure);
        throw failure;
    }
    const float* samples = decoded.audio.getReadPointer(0);
    return std::vector<float>(samples, samples + decoded.audio.getNumSamples());
}

int findCorrelationPeak(const std::vector<float>& reference, const std::vector<float>& recording)
{
    constexpr std::size_t keptLags = 16384;
    const std::size_t longer = std::max(reference.size(), recording.size());
    if (reference.empty() || recording.empty())
        throw std::runtime_error("No correlation peaks found");

    const std::size_t n = std::bit_ceil(longer);
    const int order = std::countr_zero(n);
    juce::dsp::FFT fft(order);

    // Real-only transforms work in place on 2n floats: n complex bins out.
    std::vector<float> ref(2 * n, 0.0f), rec(2 * n, 0.0f);
    std::copy(reference.begin(), reference.end(), ref.begin());
    std::copy(recording.begin(), recording.end(), rec.begin());
    fft.performRealOnlyForwardTransform(ref.data());
    fft.performRealOnlyForwardTransform(rec.data());

    // recording x conj(reference): element k of the inverse is the sum over t
    // of reference[t] recording[t + k], circularly.
    auto* refBins = reinterpret_cast<std::complex<float>*>(ref.data());
    auto* recBins = reinterpret_cast<std::complex<float>*>(rec.data());
    for (std::size_t k = 0; k < n; ++k)
        recBins[k] *= std::conj(refBins[k]);
    fft.performRealOnlyInverseTransform(rec.data());

    std::vector<float> correlation(keptLags, 0.0f);
    for (std::size_t k = 0; k < std::min(n, keptLags); ++k)
        correlation[k] = std::abs(rec[k]);

    struct Peak
    {
        int index;
        float value;
    };
    std::vector<Peak> peaks;
    float strongest = 0.0f;
    for (std::size_t i = 1; i + 1 < keptLags; ++i)
        if (correlation[i] > correlation[i - 1] && correlation[i] > correlation[i + 1])
        {
            peaks.push_back({static_cast<int>(i), correlation[i]});
            strongest = std::max(strongest, correlation[i]);
        }
    std::erase_if(peaks, [&](const Peak& p) { return p.value < 0.1f * strongest; });
    // Strongest first; of equal values the earlier lag stays ahead.
    std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b)
              { return a.value != b.value ? a.value > b.value : a.index < b.index; });
    if (peaks.size() > 10)
        peaks.resize(10);
    if (peaks.empty())
        throw std::runtime_error("No correlation peaks found");
    return std::min_element(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.index < b.index; })
        ->index;
}
