#pragma once

// A signal flow in capture mode on a fake audio device, for the tests of the
// capture workflow: the host runs at 48000 Hz with two inputs and two
// outputs, and the device returns what the send output (output 0) played,
// delayed and scaled, at the return input (input 1), as a loopback cable
// through an amplifier would. The audition amplifier and cabinet are stand-in
// gain blocks (their real blocks are not needed to capture).

#include "services/signalFlow/signalFlow.h"

#include "core/future.h"
#include "dsp/blockTypes.h"
#include "dsp/ioBlocks.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace captureTests
{

using namespace signalFlow;

inline std::string resource(const std::string& name)
{
    return std::string(GRAVELUME_SOURCE_DIR) + "/resources/" + name;
}

inline const std::string checkSignal = resource("audio/captureCheck_v0.wav");
inline const std::string acquisitionSignal = resource("audio/captureInput_v0_4.wav");

struct WavContent
{
    double rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    std::vector<float> samples; // the first channel
};

inline std::optional<WavContent> readWav(const std::string& path)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(
        juce::File(juce::String::fromUTF8(path.c_str())).createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    WavContent content{reader->sampleRate, reader->numChannels, reader->bitsPerSample, {}};
    content.samples.resize(static_cast<std::size_t>(reader->lengthInSamples));
    float* channel = content.samples.data();
    reader->read(&channel, 1, 0, static_cast<int>(content.samples.size()));
    return content;
}

// A mono 48000 Hz WAV file of 24-bit samples.
inline void writeWav(const std::string& path, const std::vector<float>& samples)
{
    juce::WavAudioFormat wav;
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), 48000.0, 1, 24, {}, 0));
    if (writer == nullptr)
        return;
    stream.release();
    const float* channel = samples.data();
    writer->writeFromFloatArrays(&channel, 1, static_cast<int>(samples.size()));
}

inline float peakOf(const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (float x : samples)
        peak = std::max(peak, std::abs(x));
    return peak;
}

// How a future ended, watched without blocking.
template <typename T> struct Outcome
{
    bool settled = false;
    std::optional<T> value;
    std::string error;
};
template <> struct Outcome<void>
{
    bool settled = false;
    bool value = false;
    std::string error;
};

template <typename T> std::shared_ptr<Outcome<T>> watch(future::detail::Future<T> future)
{
    auto outcome = std::make_shared<Outcome<T>>();
    future::detail::attachContinuation(future,
                                       [outcome](future::detail::Result<T>&& result)
                                       {
                                           outcome->settled = true;
                                           if (result.index() == 1)
                                               outcome->error = future::detail::exceptionMessage(
                                                   std::get<1>(std::move(result)));
                                           else if constexpr (std::is_void_v<T>)
                                               outcome->value = true;
                                           else
                                               outcome->value.emplace(std::move(std::get<0>(result).value));
                                       });
    return outcome;
}

class CaptureRig
{
public:
    static constexpr std::uint32_t blockSize = 256;
    static constexpr float rate = 48000.0f;

    // delay: samples between the send output and the return input (at least
    // one block, as on a real device). returnGain scales the return.
    // With ownTemporaryFolder, TMPDIR points at a folder of the rig's own
    // while it lives; otherwise the caller has set TMPDIR.
    explicit CaptureRig(std::size_t delaySamples = 300, double gain = 1.0, bool ownTemporaryFolder = true)
        : CaptureRig(nullptr, delaySamples, gain, ownTemporaryFolder)
    {
    }
    // The same device around a signal flow of someone else's (a processor's),
    // which must outlive the rig.
    explicit CaptureRig(SignalFlow& external, std::size_t delaySamples = 300, double gain = 1.0,
                        bool ownTemporaryFolder = true)
        : CaptureRig(&external, delaySamples, gain, ownTemporaryFolder)
    {
    }
    ~CaptureRig() { ownFlow.reset(); } // before the folder and the log it writes to
    CaptureRig(const CaptureRig&) = delete;
    CaptureRig& operator=(const CaptureRig&) = delete;

private:
    CaptureRig(SignalFlow* external, std::size_t delaySamples, double gain, bool ownTemporaryFolder)
        : ownFlow(external != nullptr ? nullptr : std::make_unique<SignalFlow>(nullptr, false)),
          flow(external != nullptr ? *external : *ownFlow), delay(delaySamples), returnGain(gain)
    {
        if (ownTemporaryFolder)
        {
            temp.emplace("gravelume-capture");
            tmpdir.emplace("TMPDIR", temp->path.string());
        }
        flow.setBlockCreator(
            [](const SystemBlockInstanceDescriptor& descriptor) -> std::shared_ptr<BlockInstanceWrapper>
            {
                if (descriptor.type == blockTypeIds::amp)
                    return std::make_shared<BlockTypeInstanceWrapper<MonoGainBlock>>(1, 1);
                if (descriptor.type == blockTypeIds::cab)
                    return std::make_shared<BlockTypeInstanceWrapper<StereoGainBlock>>(2, 2);
                return createBlockInstance(descriptor);
            });
        prepare();
        flow.setCaptureMode(true);
        flow.commitGraphChanges(false);
    }

public:
    void prepare(float hostRate = rate, std::uint32_t hostBlock = blockSize)
    {
        flow.prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, hostRate, hostBlock);
    }

    // Runs the device for about `seconds` of audio, at twice real time at
    // most when paced (the player and the recorders exchange their samples
    // with the disk every 100 ms on their threads), calling periodicUpdate
    // after every 100 ms of audio as the instance's timer does.
    void run(double seconds, bool paced = true)
    {
        const auto blocks = static_cast<std::size_t>(seconds * rate / blockSize);
        for (std::size_t b = 0; b < blocks; ++b)
            step(paced);
    }

    // Runs until periodicUpdate has left the running states (or maxSeconds
    // of audio passed); the status reached. The limit is generous: the
    // recording's writer runs on its own thread, which a loaded machine can
    // hold back for seconds.
    CaptureStatus runUntilSettled(double maxSeconds = 40.0)
    {
        const auto blocks = static_cast<std::size_t>(maxSeconds * rate / blockSize);
        for (std::size_t b = 0; b < blocks; ++b)
        {
            step(true);
            const CaptureStatus status = capture().captureStatus;
            if (status != CaptureStatus::Checking && status != CaptureStatus::Acquiring)
                return status;
        }
        return capture().captureStatus;
    }

    // One host block: the return is what was sent `delay` samples ago.
    // periodicUpdate follows every 100 ms of audio unless updates is false
    // (an audio thread of its own). A block longer than the standard one
    // needs a prepare for it, and a delay of at least its length.
    void step(bool paced, bool updates = true, std::uint32_t length = blockSize)
    {
        if (paced)
        {
            if (!pacing)
            {
                pacing = true;
                started = std::chrono::steady_clock::now();
                pacedFrom = time;
            }
            std::this_thread::sleep_until(
                started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(double(time - pacedFrom) / (2.0 * rate))));
        }
        else
        {
            pacing = false;
        }
        std::vector<float> instrument(length, instrumentLevel);
        std::vector<float> returned(length, 0.0f);
        for (std::uint32_t i = 0; i < length; ++i)
        {
            const std::size_t t = time + i;
            if (t >= delay && t - delay < sent.size())
                returned[i] = static_cast<float>(returnGain * double(sent[t - delay]));
        }
        std::vector<float> send(length), monitor(length);
        const float* inputs[] = {instrument.data(), returned.data()};
        float* outputs[] = {send.data(), monitor.data()};
        flow.process(inputs, outputs, length);
        sent.insert(sent.end(), send.begin(), send.end());
        lastMonitor = monitor;
        time += length;
        sinceUpdate += length;
        if (updates && sinceUpdate >= 4800)
        {
            sinceUpdate = 0;
            flow.periodicUpdate();
        }
    }

    CaptureState capture()
    {
        std::lock_guard lock(flow.stateLock);
        return flow.state.capture;
    }

    // The files in this rig's private temporary folder.
    std::vector<std::string> temporaryFiles() const
    {
        std::vector<std::string> files;
        const auto folder =
            std::filesystem::temp_directory_path() / ("gravelume-" + std::to_string(::geteuid()));
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                files.push_back(entry.path().string());
        return files;
    }

    bool logged(const std::string& text)
    {
        for (const auto& line : log.all())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<SignalFlow> ownFlow; // reset first, by the destructor
    SignalFlow& flow;
    std::optional<testSupport::TempFolder> temp;
    std::optional<testSupport::ScopedEnvironment> tmpdir;
    testSupport::LogLines log;
    std::size_t delay;
    double returnGain;
    float instrumentLevel = 0.0f;
    std::vector<float> sent; // every sample of the send output so far
    std::vector<float> lastMonitor;
    std::size_t time = 0;
    std::size_t sinceUpdate = 0;
    bool pacing = false;
    std::size_t pacedFrom = 0;
    std::chrono::steady_clock::time_point started;
};

// The return gain that makes the check signal come back with a peak of levelDb.
inline double gainForReturnPeak(double levelDb)
{
    const auto signal = readWav(checkSignal);
    return signal ? std::pow(10.0, levelDb / 20.0) / double(peakOf(signal->samples)) : 0.0;
}

} // namespace captureTests
