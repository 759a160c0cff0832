#include "dsp/recorderBlock.h"

#include "core/logging.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace
{
juce::File recordingFile(const std::string& path)
{
    // Relative paths are taken from the working directory, as the C library would.
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}
} // namespace

template <typename... Samples> class RecorderBlock<Samples...>::Client : public juce::TimeSliceClient
{
public:
    explicit Client(RecorderBlock& recorder) : owner(recorder) {}

    int useTimeSlice() override
    {
        owner.writePendingSamples();
        return 100;
    }

private:
    RecorderBlock& owner;
};

template <typename... Samples>
RecorderBlock<Samples...>::RecorderBlock()
    : client(std::make_unique<Client>(*this)),
      thread(std::make_unique<juce::TimeSliceThread>("Audio Recorder Thread"))
{
    thread->startThread();
}

template <typename... Samples> RecorderBlock<Samples...>::~RecorderBlock()
{
    recording = false;
    closeWriter();
    thread->stopThread(2000);
}

template <typename... Samples>
bool RecorderBlock<Samples...>::startRecording(const std::string& filePath, std::uint64_t limit)
{
    recording = false;
    closeWriter();
    path = filePath;

    overflow = false;
    writeFailed = false;
    limitReached = false;
    samplesRecorded = 0;
    samplesWritten = 0;
    sampleLimit = limit;
    // Consumer-side emptying: safe even against a late producer.
    for (auto& ring : rings)
        ring.commitRead(ring.available());

    std::string failure;
    if (!openWriter(failure))
    {
        writeFailed = true;
        LOG_WARNING("Recorder cannot record to " << path << ": " << failure);
        return false;
    }
    hasWriter = true;
    thread->addTimeSliceClient(client.get());
    return true;
}

template <typename... Samples> bool RecorderBlock<Samples...>::openWriter(std::string& failure)
{
    const double rate = sampleRate.load();
    if (!(rate > 0.0) || !std::isfinite(rate))
    {
        failure = "not prepared with a sample rate";
        return false;
    }
    if (path.empty())
    {
        failure = "no file name";
        return false;
    }

    const auto file = recordingFile(path);
    // A directory in the way is never deleted: it may hold anything.
    if (file.isDirectory())
    {
        failure = "a directory of that name exists";
        return false;
    }
    // Replaced, never appended to.
    if (file.exists() && !file.deleteFile())
    {
        failure = "the existing file cannot be replaced";
        return false;
    }

    auto stream = std::make_unique<juce::FileOutputStream>(file, 32768);
    if (!stream->openedOk())
    {
        failure = "the file cannot be created (" + stream->getStatus().getErrorMessage().toStdString() + ")";
        return false;
    }

    juce::WavAudioFormat wav;
    writer.reset(wav.createWriterFor(stream.get(), rate, static_cast<unsigned int>(numChannels), 24, {}, 0));
    if (writer == nullptr)
    {
        failure = "no WAV writer for this format";
        return false;
    }
    stream.release(); // the writer owns it now
    return true;
}

template <typename... Samples> void RecorderBlock<Samples...>::stopRecording()
{
    recording = false;
    closeWriter();
}

template <typename... Samples> void RecorderBlock<Samples...>::closeWriter()
{
    thread->removeTimeSliceClient(client.get()); // waits for a write in progress
    hasWriter = false;
    writePendingSamples();
    writer.reset(); // completes the file's header
}

template <typename... Samples> void RecorderBlock<Samples...>::writePendingSamples()
{
    if (writer == nullptr || writeFailed)
        return;
    for (;;)
    {
        // The audio thread fills the rings one after the other, so the last
        // one may lag: take only what every ring already holds.
        const float* channels[numChannels];
        std::size_t run = ringSize;
        for (int c = 0; c < numChannels; ++c)
        {
            const auto region = rings[static_cast<std::size_t>(c)].readRegion();
            channels[c] = region.data();
            run = std::min(run, region.size());
        }
        const auto k = std::min<std::uint64_t>(run, sampleLimit.load() - samplesWritten.load());
        if (k == 0)
            return;

        if (!writer->writeFromFloatArrays(channels, numChannels, static_cast<int>(k)))
        {
            writeFailed = true;
            return;
        }
        for (auto& ring : rings)
            ring.commitRead(k);
        samplesWritten += k;
    }
}

template <typename... Samples> void RecorderBlock<Samples...>::prepare(const dsp::BlockProcessInfo& info)
{
    const float previousRate = sampleRate.exchange(info.sampleRate);
    if (!hasWriter || previousRate == info.sampleRate)
        return; // nothing open, or the open file stays valid: keep writing

    // The file's header holds the old rate; samples at a new one would play
    // back at the wrong speed. End the file with what it has and say so.
    recording = false;
    closeWriter();
    writeFailed = true;
    LOG_WARNING("Recording to " << path << " ended: the sample rate changed from " << previousRate << " to "
                                << info.sampleRate << " Hz");
}

template <typename... Samples>
void RecorderBlock<Samples...>::process(const float* const* inputs, float* const*,
                                        const dsp::BlockProcessInfo& info)
{
    if (!recording)
        return;
    if (!hasWriter)
    {
        // Armed without a file: nothing could ever be written, so this is a
        // failure, not a recording.
        writeFailed = true;
        recording = false;
        return;
    }

    const std::uint64_t n = info.numSamples;
    std::uint64_t space = ringSize;
    for (const auto& ring : rings)
        space = std::min<std::uint64_t>(space, ring.freeSpace());
    const std::uint64_t recorded = samplesRecorded.load(std::memory_order_relaxed);
    const std::uint64_t remaining = sampleLimit.load(std::memory_order_relaxed) - recorded;
    const std::uint64_t m = std::min(space, remaining);

    const std::uint64_t accepted = std::min(m, n);
    for (int c = 0; c < numChannels; ++c)
        rings[static_cast<std::size_t>(c)].write(inputs[c], accepted);
    samplesRecorded.store(recorded + accepted, std::memory_order_relaxed);

    if (m < n)
    {
        // The reason first, so whoever sees recording fall also sees why.
        if (space < remaining)
            overflow = true;
        else
            limitReached = true;
        recording = false;
    }
}

template class RecorderBlock<float>;
template class RecorderBlock<float, float>;
