#pragma once

// Records what reaches the block into a 24-bit WAV file. The audio thread only
// copies samples into one lock-free ring per channel; a background thread
// ("Audio Recorder Thread", one per recorder) writes them to the file every
// 100 ms.
//
// Use: prepare (the file takes the prepared rate), startRecording to arm it
// (creates the file), set recording to begin. The block clears recording
// itself at the sample limit (limitReached) or when the rings overflowed
// (overflow); stopRecording completes the file. startRecording and
// stopRecording must not overlap process; the flags may be read and written
// from any thread.

#include "dsp/block.h"
#include "dsp/ringBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace juce
{
class AudioFormatWriter;
class TimeSliceThread;
} // namespace juce

// One channel per sample type: RecorderBlock<float> is mono,
// RecorderBlock<float, float> stereo.
template <typename... Samples> class RecorderBlock
{
public:
    static constexpr std::int32_t numInputs = static_cast<std::int32_t>(sizeof...(Samples));
    static constexpr std::int32_t numOutputs = 0;

    static constexpr int numChannels = static_cast<int>(sizeof...(Samples));
    static constexpr std::size_t ringSize = 32768;
    static constexpr std::uint64_t noLimit = std::numeric_limits<std::uint64_t>::max();

    RecorderBlock();
    ~RecorderBlock();
    RecorderBlock(const RecorderBlock&) = delete;
    RecorderBlock& operator=(const RecorderBlock&) = delete;

    // Completes any previous file, then creates a new one at filePath (an
    // existing file there is replaced) for at most limit samples and arms the
    // recorder, with recording still off. Returns false, with writeFailed set
    // and nothing armed, when there is no sample rate yet (no file is
    // created), when the path names a directory (which is left alone), or
    // when the file cannot be created.
    bool startRecording(const std::string& filePath, std::uint64_t limit);
    // Clears recording, writes out what is buffered and completes the file.
    void stopRecording();
    // Moves buffered samples into the file. The recorder's thread calls it;
    // others only while the thread is not registered (start, stop, destructor).
    void writePendingSamples();

    // Keeps the rate for the next file. An open file is kept as it is at an
    // unchanged rate; a different rate ends it (its samples are at the old
    // rate), clears recording and sets writeFailed.
    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    std::string path;                              // the file last armed; kept after the recording
    std::atomic<bool> recording{false};            // set by the caller to begin; cleared to stop
    std::atomic<bool> overflow{false};             // the rings were full: samples lost, recording stopped
    std::atomic<bool> writeFailed{false};          // the file could not be created or written
    std::atomic<bool> limitReached{false};         // sampleLimit samples have been recorded
    std::atomic<std::uint64_t> samplesRecorded{0}; // accepted from the chain since arming
    std::atomic<std::uint64_t> samplesWritten{0};  // written to the file
    std::atomic<std::uint64_t> sampleLimit{noLimit};
    std::atomic<float> sampleRate{0.0f}; // from the last prepare; 0 before it

private:
    class Client;

    template <typename> static RingBuffer makeRing() { return RingBuffer(ringSize); }

    // Unregisters from the thread, writes out the rings and closes the file.
    void closeWriter();
    bool openWriter(std::string& failure);

    std::array<RingBuffer, sizeof...(Samples)> rings{makeRing<Samples>()...};
    std::atomic<bool> hasWriter{false}; // for the audio thread: samples taken now can reach a file
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::unique_ptr<Client> client;
    std::unique_ptr<juce::TimeSliceThread> thread;
};

using MonoRecorderBlock = RecorderBlock<float>;
using StereoRecorderBlock = RecorderBlock<float, float>;

extern template class RecorderBlock<float>;
extern template class RecorderBlock<float, float>;
