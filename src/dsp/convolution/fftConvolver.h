#pragma once

// Partitioned FFT convolution for the cabinet and the convolution reverb.
//
// FFTConvolver convolves one channel with an impulse response cut into
// partitions of equal length, each held as a spectrum (uniform-partitioned
// overlap-add). It runs in one of two forms, chosen by the call:
//   - zero latency: every call's output is the convolution up to its last
//     sample; each call chunk costs one forward and one inverse transform;
//   - added latency: the output is the convolution delayed by exactly the
//     block size B, and all transform work happens once per B samples.
// Use one form per convolver.
//
// StereoFFTConvolver runs two channels, each split into a short head
// convolver and, for long impulses, a tail convolver of larger partitions that
// starts where the head ends and is delayed by exactly its offset, so that
// head and tail join without latency and with bounded work per call.
//
// Threads: construction allocates and plans transforms (the thread that
// prepares a block); processing allocates nothing, takes no lock and may run
// on the audio thread. reloadImpulse may run on another thread while
// processing goes on: it fills a spare set of partition spectra and hands it
// over through the triple buffer (core/tripleBuffer.h); processing adopts the
// newest set at its next block boundary, so a block is never convolved with a
// mixture of old and new partitions, and reloads in quick succession never
// keep processing from adopting one. One processing thread and one
// reloading thread at a time; everything else is the owner's to serialise.
//
// Non-finite samples count as 0, in impulses and in inputs: one bad sample
// never leaves a spectrum or the overlap not a number.

#include "core/tripleBuffer.h"
#include "dsp/primitives/realFft.h"

#include <array>
#include <cstddef>
#include <memory>

class FFTConvolver
{
public:
    static constexpr int maxBlockSizeLimit = 1 << 16;

    // The block size B is the next power of two at or above maxBlockSize; the
    // transform size F is 2B above 128 and 4B up to it, so that small blocks
    // still use partitions of 3B samples; partitions are S = F - B samples
    // long, floor(impulseLength / S) + 1 of them. Throws std::invalid_argument
    // for a maxBlockSize outside [1, maxBlockSizeLimit] or a negative length.
    FFTConvolver(const float* impulse, int impulseLength, int maxBlockSize);

    FFTConvolver(const FFTConvolver&) = delete;
    FFTConvolver& operator=(const FFTConvolver&) = delete;

    int getBlockSize() const noexcept { return blockSize; }             // B
    int getFftSize() const noexcept { return fftSize; }                 // F
    int getPartitionLength() const noexcept { return partitionLength; } // S
    int getNumPartitions() const noexcept { return numPartitions; }     // P
    int getNumInputSlots() const noexcept { return numSlots; }          // Q: P, or 3P for the small blocks

    // Any numSamples; input and output may be the same array.
    void processZeroLatency(const float* input, float* output, int numSamples) noexcept;
    void processAddedLatency(const float* input, float* output, int numSamples) noexcept;

    // New impulse samples for the same partitions: input history, overlap
    // and position stay, and processing adopts them at its next block
    // boundary. Samples beyond the partitions' room (P x S) are ignored; a
    // shorter impulse is padded with zeros. The first call allocates two
    // spare sets of partitions (a convolver never reloaded holds one).
    void reloadImpulse(const float* impulse, int impulseLength);

private:
    float* slot(int index) noexcept
    {
        return slots.data() + static_cast<std::size_t>(index) * spectrumStride;
    }
    const float* partition(int index) const noexcept
    {
        return partitionSets[static_cast<std::size_t>(activeSet)].data() +
               static_cast<std::size_t>(index) * spectrumStride;
    }
    void fillPartitions(AlignedFloats& set, const float* impulse, int impulseLength) const;
    void adoptReloadedPartitions() noexcept;
    // Adds the products of partitions from..P-1 with their input slots into target.
    void accumulateOlderBlocks(int fromPartition, float* target) noexcept;
    void readInput(const float* input, int numSamples) noexcept;
    void finishBlock() noexcept;

    int blockSize;
    int fftSize;
    int partitionLength;
    int numPartitions;
    int numSlots;
    int slotStep;
    std::size_t spectrumStride; // floats per spectrum, a whole number of cache lines
    RealFft fft;

    AlignedFloats inputBlock; // F: the current block's input, zero beyond it
    AlignedFloats timeOutput; // F: the last inverse transform
    AlignedFloats overlap;    // F - B: what earlier blocks add to the coming ones
    AlignedFloats accumulator;
    AlignedFloats spectrum;
    AlignedFloats slots; // Q input spectra

    // Partition spectra (already scaled by 1 / F). Set 0 is made at
    // construction, sets 1 and 2 at the first reload. The triple buffer
    // hands over the number of the newest set: each of its three slots holds
    // a different set once the first two reloads have each brought in a new
    // one, so the reloading side always fills a set that processing neither
    // uses nor may adopt meanwhile.
    std::array<AlignedFloats, 3> partitionSets;
    qdx::core::TripleBuffer<int> newestSet{0};
    int activeSet = 0;     // processing thread: the set of the block under way
    int setsBroughtIn = 1; // reloading thread

    int currentSlot = 0;
    int position = 0;
};

class StereoFFTConvolver
{
public:
    // impulse: impulseChannels (at least 1) arrays of impulseLength samples;
    // a channel beyond them uses the last one. Both channels get a head
    // convolver over the first samples, prepared for maxBufferSize; with
    // headSize 0 it covers the whole impulse. Otherwise a tail convolver takes
    // the rest, delayed by exactly the head's length: the head covers
    // min(impulseLength, headSize) samples, rounded up where needed to a
    // block boundary of the tail (headSize a power of two needs no rounding
    // with zeroDelay). Without zeroDelay the heads run in the added-latency
    // form and the whole convolution is delayed by getLatency() samples.
    // numSamples of a process call are at most maxBlockSize (larger calls are
    // cut into such pieces). Throws std::invalid_argument for sizes out of
    // range.
    StereoFFTConvolver(const float* const* impulse, int impulseChannels, int impulseLength, int maxBlockSize,
                       int maxBufferSize, int headSize, bool zeroDelay);

    int getLatency() const noexcept { return latency; }
    int getHeadLength() const noexcept { return headLength; }
    bool hasTail() const noexcept { return tails[0] != nullptr; }
    const FFTConvolver& head(int channel) const { return *heads[static_cast<std::size_t>(channel)]; }
    const FFTConvolver* tail(int channel) const { return tails[static_cast<std::size_t>(channel)].get(); }

    // Convolves min(2, numInputs, numOutputs) channels; outputs beyond them
    // get a copy of output 0 (silence when no channel is convolved). Each
    // output may be its own input.
    void process(const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                 int numSamples) noexcept;

    // New samples of the same length (std::invalid_argument otherwise), split
    // between heads and tails as at construction (FFTConvolver::reloadImpulse).
    // Heads and tails each adopt them at their own next block boundary.
    void reloadImpulse(const float* const* impulse, int impulseChannels, int impulseLength);

private:
    static const float* channelOf(const float* const* impulse, int impulseChannels, int channel);

    std::array<std::unique_ptr<FFTConvolver>, 2> heads;
    std::array<std::unique_ptr<FFTConvolver>, 2> tails;
    AlignedFloats tailBuffer;
    int impulseLength;
    int maxBlockSize;
    int headLength = 0;
    int latency = 0;
    bool zeroDelay;
};
