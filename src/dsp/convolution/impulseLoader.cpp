#include "dsp/convolution/impulseLoader.h"

#include "core/logging.h"
#include "dsp/primitives/realFft.h"
#include "dsp/sampleWidths.h"

#include <FLAC/stream_decoder.h>

#include <juce_audio_formats/juce_audio_formats.h>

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
// fit in the file (the samples may run short; what is there is read). The
// samples' chunk must be there: without it JUCE's AIFF reader reads from a
// position it never set.
std::string damagedChunk(const std::uint8_t* data, std::size_t size)
{
    const auto is = [&](std::size_t at, const char* id) { return at + 4 <= size && std::memcmp(data + at, id, 4) == 0; };
    const bool wav = (is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE");
    const bool aiff = is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"));
    if (!wav && !aiff)
        return {};
    const char* samples = wav ? "data" : "SSND";
    bool found = false;
    for (std::size_t pos = 12; pos + 8 <= size;)
    {
        std::uint64_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= std::uint64_t{data[pos + 4 + static_cast<std::size_t>(i)]} << (wav ? 8 * i : 8 * (3 - i));
        found = found || is(pos, samples);
        if (pos + 8 + length > size)
            return is(pos, samples) ? std::string()
                                    : "a chunk of " + std::to_string(length) + " bytes in a file of " +
                                          std::to_string(size);
        pos += 8 + length + (length & 1);
    }
    return found ? std::string() : std::string("no ") + samples + " chunk";
}

// What a header claims, checked before anything is allocated for it.
std::string unsupportedLayout(unsigned int channels, double rate)
{
    // Frames wider than JUCE's fixed read buffer would make its WAV and AIFF
    // readers loop for ever.
    constexpr unsigned int maxFileChannels = 64;
    if (channels < 1 || channels > maxFileChannels)
        return "unsupported channel count " + std::to_string(channels);
    if (!std::isfinite(rate) || rate < minSampleRate || rate > maxSampleRate)
        return "unsupported sample rate " + std::to_string(rate);
    return {};
}

// How many samples per channel to decode of a file announcing `announced`
// at `rate`: at most maxSeconds (a longer file is cut, with a warning) or,
// when maxSeconds is 0, at most maxSamples (a longer file is refused).
std::int64_t decodedLength(std::int64_t announced, double rate, double maxSeconds, std::int64_t maxSamples,
                           std::string& failure)
{
    if (maxSeconds > 0.0)
    {
        const auto cap = static_cast<std::int64_t>(maxSeconds * rate);
        if (announced > cap)
            LOG_WARNING("Audio file of " << announced << " samples at " << rate << " Hz is longer than "
                                         << maxSeconds << " s: only its start is used");
        return std::min(announced, cap);
    }
    if (announced > maxSamples)
        failure = std::to_string(announced) + " samples is more than the limit of " + std::to_string(maxSamples);
    return announced;
}

// FLAC through libFLAC itself rather than JUCE's reader, which ignores the
// decoder's errors and fills what it could not decode with silence: a cut or
// damaged file would load as a silent impulse. Every frame carries a
// checksum, and the stream information the total length and (usually) an
// MD5 signature of all samples, so damage shows; any of it refuses the file.
class FlacDecoding
{
public:
    FlacDecoding(const std::uint8_t* data, std::size_t size) : bytes(data), size(size) {}
    ~FlacDecoding()
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete(decoder);
    }
    FlacDecoding(const FlacDecoding&) = delete;
    FlacDecoding& operator=(const FlacDecoding&) = delete;

    // Nothing when the bytes hold no FLAC stream information; else the
    // decoded audio or why there is none.
    std::optional<Decoded> decode(int maxChannels, double maxSeconds, std::int64_t maxSamples)
    {
        decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr)
            return std::nullopt;
        FLAC__stream_decoder_set_md5_checking(decoder, true);
        if (FLAC__stream_decoder_init_stream(decoder, &FlacDecoding::read, nullptr, nullptr, nullptr, nullptr,
                                             &FlacDecoding::write, &FlacDecoding::metadata, &FlacDecoding::error,
                                             this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return std::nullopt;
        FLAC__stream_decoder_process_until_end_of_metadata(decoder);
        if (!info)
            return std::nullopt;

        Decoded result;
        const auto announced = static_cast<std::int64_t>(info->total_samples); // 0: not known
        result.failure = unsupportedLayout(info->channels, info->sample_rate);
        if (!result.failure.empty())
            return result;
        if (announced > 0)
            wanted = decodedLength(announced, info->sample_rate, maxSeconds, maxSamples, result.failure);
        else
            wanted = maxSeconds > 0.0 ? static_cast<std::int64_t>(maxSeconds * info->sample_rate) : maxSamples;
        if (!result.failure.empty())
            return result;

        kept = std::min(static_cast<int>(info->channels), maxChannels);
        channels.resize(static_cast<std::size_t>(kept));
        if (announced > 0)
            for (auto& channel : channels)
                channel.reserve(static_cast<std::size_t>(wanted) + 1);
        FLAC__stream_decoder_process_until_end_of_stream(decoder);
        const bool whole = FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
        // Only a stream decoded to its end can be held against its signature.
        const bool signatureMatches = FLAC__stream_decoder_finish(decoder) || !whole;

        const auto decoded = static_cast<std::int64_t>(channels[0].size());
        const std::string count = std::to_string(decoded) + " of " + std::to_string(announced) + " samples decoded";
        // A cut file ends mid-frame, which the decoder also reports as lost
        // sync: the two cannot be told apart then.
        if (!frameFault.empty() && whole && decoded < announced)
            result.failure = "FLAC stream damaged or cut short (" + frameFault + "): " + count;
        else if (!frameFault.empty())
            result.failure = "damaged FLAC stream (" + frameFault + ")";
        else if (!whole && !full)
            result.failure = "damaged FLAC stream (the decoder stopped)";
        else if (full && announced == wanted)
            result.failure = "damaged FLAC stream (more samples than the " + std::to_string(announced) +
                             " announced)";
        else if (full && announced == 0 && maxSeconds <= 0.0)
            result.failure = "more samples than the limit of " + std::to_string(maxSamples);
        else if (whole && decoded < announced)
            result.failure = "cut short: " + count;
        else if (!signatureMatches)
            result.failure = "damaged FLAC stream (the samples do not match its MD5 signature)";
        else if (decoded < 1)
            result.failure = "no samples";
        else if (full && announced == 0)
            LOG_WARNING("Audio file at " << info->sample_rate << " Hz is longer than " << maxSeconds
                                         << " s: only its start is used");
        if (!result.failure.empty())
            return result;

        const auto length = static_cast<int>(std::min(decoded, wanted));
        result.audio.setSize(kept, length);
        for (int c = 0; c < kept; ++c)
            std::copy_n(channels[static_cast<std::size_t>(c)].begin(), length, result.audio.getWritePointer(c));
        result.sampleRate = info->sample_rate;
        return result;
    }

private:
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* count,
                                              void* self)
    {
        auto& d = *static_cast<FlacDecoding*>(self);
        const std::size_t n = std::min(*count, d.size - d.position);
        if (n > 0)
            std::memcpy(buffer, d.bytes + d.position, n);
        d.position += n;
        *count = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self)
    {
        if (block->type == FLAC__METADATA_TYPE_STREAMINFO)
            static_cast<FlacDecoding*>(self)->info = block->data.stream_info;
    }

    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
    {
        auto& d = *static_cast<FlacDecoding*>(self);
        if (!d.frameFault.empty())
            return; // the first fault says where the damage starts
        switch (status)
        {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
            d.frameFault = "lost sync";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            d.frameFault = "a damaged frame header";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            d.frameFault = "a frame that fails its checksum";
            break;
        default:
            d.frameFault = "decoder error " + std::to_string(static_cast<int>(status));
            break;
        }
    }

    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* self)
    {
        auto& d = *static_cast<FlacDecoding*>(self);
        const FLAC__FrameHeader& header = frame->header;
        if (!d.info || header.channels != d.info->channels || header.bits_per_sample != d.info->bits_per_sample ||
            header.sample_rate != d.info->sample_rate)
        {
            if (d.frameFault.empty())
                d.frameFault = "a frame whose format differs from the stream's";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // One sample beyond what is wanted tells a longer stream from one
        // that ends exactly there.
        const auto room = static_cast<std::size_t>(d.wanted + 1) - d.channels[0].size();
        const std::size_t n = std::min<std::size_t>(header.blocksize, room);
        const double scale = std::ldexp(1.0, 1 - static_cast<int>(header.bits_per_sample));
        for (std::size_t c = 0; c < d.channels.size(); ++c)
            for (std::size_t i = 0; i < n; ++i)
                d.channels[c].push_back(static_cast<float>(buffer[c][i] * scale));
        if (n < header.blocksize || d.channels[0].size() > static_cast<std::size_t>(d.wanted))
        {
            d.full = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    const std::uint8_t* bytes;
    std::size_t size;
    std::size_t position = 0;
    FLAC__StreamDecoder* decoder = nullptr;
    std::optional<FLAC__StreamMetadata_StreamInfo> info;
    std::int64_t wanted = 0; // samples per channel to decode
    int kept = 0;            // channels kept
    std::vector<std::vector<float>> channels;
    bool full = false; // decoding stopped with more than `wanted` samples
    std::string frameFault;
};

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
        if (dynamic_cast<juce::FlacAudioFormat*>(format) != nullptr)
        {
            FlacDecoding flac(static_cast<const std::uint8_t*>(data), size);
            if (auto decoded = flac.decode(maxChannels, maxSeconds, maxSamples))
                return std::move(*decoded);
            continue;
        }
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

    const double rate = reader->sampleRate;
    result.failure = unsupportedLayout(reader->numChannels, rate);
    // Other sample widths JUCE's WAV and AIFF readers would misread.
    if (result.failure.empty() && uncompressed)
        result.failure = dsp::unsupportedSampleWidth(reader->usesFloatingPointData, reader->bitsPerSample);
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
    length = decodedLength(length, rate, maxSeconds, maxSamples, result.failure);
    if (!result.failure.empty())
        return result;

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
        bytes = readFileBytes(path);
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

    const std::size_t n = std::bit_ceil(std::max<std::size_t>(longer, RealFft::minSize));
    if (n > std::size_t(RealFft::maxSize))
        throw std::runtime_error("Signals too long to correlate (" + std::to_string(longer) + " samples)");
    const RealFft fft(static_cast<int>(n));

    AlignedFloats ref(n), rec(n), refBins(n + 2), recBins(n + 2);
    std::copy(reference.begin(), reference.end(), ref.data());
    std::copy(recording.begin(), recording.end(), rec.data());
    fft.forward(ref.data(), refBins.data());
    fft.forward(rec.data(), recBins.data());

    // recording x conj(reference): element k of the inverse is the sum over t
    // of reference[t] recording[t + k], circularly (unnormalised: only the
    // peaks' relative heights matter).
    auto* referenceBins = reinterpret_cast<std::complex<float>*>(refBins.data());
    auto* recordingBins = reinterpret_cast<std::complex<float>*>(recBins.data());
    for (std::size_t k = 0; k <= n / 2; ++k)
        recordingBins[k] *= std::conj(referenceBins[k]);
    fft.inverse(recBins.data(), rec.data());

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
