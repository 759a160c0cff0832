#include "wavFile.h"

#include "renderOptions.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace render
{

namespace
{

juce::File toFile(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

constexpr int readChunkFrames = 65536;

} // namespace

AudioData readWavFile(const std::string& path)
{
    const juce::File file = toFile(path);
    if (!file.existsAsFile())
        throw BadInput("cannot read " + path + ": no such file");
    auto stream = file.createInputStream();
    if (stream == nullptr)
        throw BadInput("cannot read " + path + ": cannot open it");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        throw BadInput("cannot read " + path + ": not a WAV file");

    const auto channels = static_cast<int>(reader->numChannels);
    const auto bits = static_cast<int>(reader->bitsPerSample);
    if (channels < 1 || channels > maxChannels)
        throw BadInput("cannot read " + path + ": " + std::to_string(channels) + " channels (1 to " +
                       std::to_string(maxChannels) + " are supported)");
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        throw BadInput("cannot read " + path + ": " + std::to_string(bits) +
                       "-bit samples are not supported");
    if (!(reader->sampleRate > 0.0))
        throw BadInput("cannot read " + path + ": no sample rate");

    // The header's length must be backed by the file: a truncated file (or a
    // header claiming gigabytes) must not become a huge allocation.
    const auto frames = reader->lengthInSamples;
    const auto bytesPerFrame = static_cast<juce::int64>(channels) * (bits / 8);
    if (frames < 0 || frames > file.getSize() / bytesPerFrame)
        throw BadInput("cannot read " + path + ": truncated WAV file");
    if (static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) > maxSamplesInMemory)
        throw BadInput("cannot read " + path + ": too long");

    AudioData data;
    data.sampleRate = reader->sampleRate;
    data.channels.assign(static_cast<std::size_t>(channels),
                         std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float*> destination(static_cast<std::size_t>(channels));
    for (juce::int64 position = 0; position < frames; position += readChunkFrames)
    {
        const auto n = static_cast<int>(std::min<juce::int64>(readChunkFrames, frames - position));
        for (int c = 0; c < channels; ++c)
            destination[static_cast<std::size_t>(c)] =
                data.channels[static_cast<std::size_t>(c)].data() + position;
        if (!reader->read(destination.data(), channels, position, n))
            throw BadInput("cannot read " + path + ": read error");
    }
    return data;
}

void writeFloatWavFile(const std::string& path, double sampleRate,
                       const std::vector<std::vector<float>>& channels)
{
    const juce::File target = toFile(path);
    const juce::File temporary =
        target.getSiblingFile(target.getFileName() + ".partial-" +
                              juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
    const auto fail = [&](const std::string& why)
    {
        temporary.deleteFile();
        throw BadInput("cannot write " + path + ": " + why);
    };

    if (!target.getParentDirectory().isDirectory())
        fail("no such folder");
    {
        auto stream = std::make_unique<juce::FileOutputStream>(temporary);
        if (!stream->openedOk() || !stream->setPosition(0) || !stream->truncate().wasOk())
            fail("cannot create it");

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            stream.get(), sampleRate, static_cast<unsigned int>(channels.size()), 32, {}, 0));
        if (writer == nullptr)
            fail("unsupported format");
        stream.release(); // the writer owns it now

        const std::size_t frames = channels.empty() ? 0 : channels.front().size();
        std::vector<const float*> source(channels.size());
        for (std::size_t position = 0; position < frames; position += readChunkFrames)
        {
            const auto n = static_cast<int>(std::min<std::size_t>(readChunkFrames, frames - position));
            for (std::size_t c = 0; c < channels.size(); ++c)
                source[c] = channels[c].data() + position;
            if (!writer->writeFromFloatArrays(source.data(), static_cast<int>(channels.size()), n))
                fail("write error");
        }
        if (!writer->flush())
            fail("write error");
    } // the writer completes the header when it is destroyed

    std::error_code error;
    std::filesystem::rename(temporary.getFullPathName().toStdString(), target.getFullPathName().toStdString(),
                            error);
    if (error)
        fail(error.message());
}

} // namespace render
