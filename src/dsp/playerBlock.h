#pragma once

// Plays the first channel of a WAV file into the chain (capture and check
// signals, monitor loops). A background thread ("Audio Player Thread") reads
// the file ahead into a lock-free ring every 100 ms; the audio thread only
// copies samples out of the ring and updates counters and flags.
//
// Use: loadFile (which clears loop), then set loop as wanted, then set playing. The block clears
// playing itself when the file has been played (finished), when the ring ran
// dry (underrun) or when reading failed (readFailed). loadFile and stop must
// not overlap process; the flags may be read and written from any thread.

#include "dsp/block.h"
#include "dsp/ringBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace juce
{
class AudioFormatReader;
class TimeSliceThread;
} // namespace juce

class PlayerBlock
{
public:
    static constexpr std::int32_t numInputs = 0;
    static constexpr std::int32_t numOutputs = 1;

    static constexpr std::size_t ringSize = 32768;

    PlayerBlock();
    ~PlayerBlock();
    PlayerBlock(const PlayerBlock&) = delete;
    PlayerBlock& operator=(const PlayerBlock&) = delete;

    // Stops, then opens the file. A WAV file is loaded and its start read into
    // the ring at once, with all flags cleared; anything else (missing,
    // unreadable, not a WAV file) leaves the player without a file and sets
    // readFailed, so a caller that starts it anyway gets a failure, never
    // finished. Does not start playback.
    void loadFile(const std::string& filePath);
    // Clears playing, waits for a read in progress, closes the file.
    void stop();

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // Samples read ahead and waiting for the audio thread.
    std::size_t bufferedSamples() const { return ring.available(); }

    std::string path;                       // the file last loaded
    std::atomic<bool> loop{false};          // play endlessly; set before playing
    std::atomic<bool> playing{false};       // set by the caller, cleared by the block when it stops
    std::atomic<bool> underrun{false};      // the ring ran dry before the end of the file
    std::atomic<bool> readFailed{false};    // the file could not be opened or read
    std::atomic<bool> finished{false};      // the whole file has been played
    std::atomic<std::uint64_t> length{0};   // the file's length in samples; 0 without a file
    std::atomic<std::uint64_t> position{0}; // samples handed to the chain (within 0 ... length when looping)

private:
    class Client;

    // Reads from the file into the ring until the ring is full or the file
    // ends. wrap: a looping player continues at the file's start.
    void fill(bool wrap);

    RingBuffer ring{ringSize};
    std::uint64_t filePosition = 0; // next sample to read; the reading thread's own
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<Client> client;
    std::unique_ptr<juce::TimeSliceThread> thread;
};
