#pragma once

// The convolution reverb: a stereo signal convolved with a reverb impulse
// response of any length from the library, with a decay control that
// reshapes the impulse's decay, a wet/dry mix and a low and high cut on the
// wet signal.
//
// Zero latency at bounded cost to the audio thread: the first 8192 samples of
// the impulse (the head) are convolved on the audio thread; the rest (the
// tail) on the process's shared tail workers (tailWorkers.h: at most four
// threads for all reverbs), one 1024-sample chunk at a time. The audio
// thread writes its input into a ring of 8192 samples and flags each full
// chunk; a worker convolves flagged chunks, in ring order, into an output
// ring and flags them ready; the audio thread adds a chunk's output one pass
// of the ring later, 8192 samples, which is exactly the tail's offset in the
// impulse. A chunk flag is 0 while the tail side owns the chunk and 1 while
// the audio thread does; each side flips it only after its work on the chunk.
//
// When the tail falls behind (an offline render faster than real time, a
// starved machine, many reverbs sharing the workers) the audio thread waits
// for the chunk it needs in 1 ms steps, so the output stays exact; each wait
// is counted with its length (tailWaits). Offline (info.offline) that is the
// design and goes unreported; in real time the block's destruction logs a
// warning with the count. It waits only while the block is with the workers:
// once stopTailThread has withdrawn it, it plays the head alone.
//
// Threads: prepare, setParam and destruction on the thread that prepares the
// chain and commits; process on the audio thread; prepare never runs during
// process, setParam may. A decay change hands the reshaped spectra to both
// convolvers through their reload (they adopt a whole new set at a block
// boundary), so neither the audio thread nor a worker ever convolves with a
// half-written set; the workers keep convolving meanwhile. Filter
// coefficients reach the audio thread whole through a triple buffer, the mix
// as one atomic float. The audio thread never takes the tail mutex; it only
// requests the workers (lock-free).

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/convolution/fftConvolver.h"
#include "dsp/convolution/tailWorkers.h"
#include "dsp/filters/butterworth.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ConvolutionReverbBlock : private TailWorkers::Job
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    static constexpr int headLength = 8192; // samples convolved on the audio thread
    static constexpr int chunkLength = 1024;
    static constexpr int ringLength = 8192; // one pass = the tail's offset
    static constexpr int numChunks = ringLength / chunkLength;
    // Longer impulses are cut (with a warning) before any convolver is built
    // for them: a 20 s tail already holds about 60 MB of spectra.
    static constexpr double maxImpulseSeconds = 20.0;

    // What decay reshaping works from: the decay time (the start of the first
    // 50 ms window 45 dB below the loudest) and the clip level, 1.5 times the
    // peak of the analysed windows.
    struct DecayAnalysis
    {
        double decaySeconds = 0.0;
        double clipLevel = 0.0;
        // An impulse shorter than one window, or one already 45 dB down in its
        // first window, has no usable decay time: it stays unshaped.
        bool shapeable() const { return decaySeconds > 0.0; }
    };
    static DecayAnalysis analyseDecay(const float* samples, int length, double sampleRate);

    // Reshapes samples [firstIndex, firstIndex + count) of one channel so
    // that a decay of 45 dB over T becomes one over T x scale, then limits
    // them to +-clipLevel. Unshaped (copied) when the analysis is not
    // shapeable. The gain is one exponential computed in double precision,
    // its exponent capped, so no sample becomes infinite or not a number.
    static void shapeDecay(const float* source, float* target, int count, int firstIndex, double sampleRate,
                           const DecayAnalysis& analysis, double scale);

    // Takes the "impulse" parameter (a library revision or blob reference
    // with its resolved local data); anything else means no impulse. Joins
    // the shared tail workers (starting them for the first reverb); throws
    // std::runtime_error when they cannot be started.
    explicit ConvolutionReverbBlock(const dsp::ParamMap& ctorParams);
    // Leaves the workers (waiting for a chunk under way) before anything else
    // is released.
    ~ConvolutionReverbBlock() override;

    ConvolutionReverbBlock(const ConvolutionReverbBlock&) = delete;
    ConvolutionReverbBlock& operator=(const ConvolutionReverbBlock&) = delete;

    // Loads the whole impulse at the rate (cut to maxImpulseSeconds), analyses
    // its decay and builds the head convolver for calls of up to
    // info.numSamples and, beyond 8192 samples, the tail convolver. An impulse
    // that cannot be loaded is logged as one error and the block passes its
    // input through. Rings, flags and positions stay as they are.
    void prepare(const dsp::BlockProcessInfo& info);

    // Two inputs, two outputs (each output may be its own input). Waits for
    // a late tail chunk; info.offline says whether that is expected.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "decayScale" (0.1 to 1.5), "mix" (0 to 1), "lowCut" (5 to 1000 Hz) and
    // "highCut" (1000 to 20000 Hz). A value of another kind, none, or one that
    // is not finite counts as 0; each value is kept within its range (the
    // frequencies also below half the rate when the filters are designed).
    // Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    // The audio thread's waits for its tail, since construction.
    struct TailWaits
    {
        std::uint64_t waits = 0;          // chunks the audio thread had to wait for
        std::uint64_t realTimeWaits = 0;  // of them, in calls that were not offline
        std::uint64_t sleeps = 0;         // 1 ms steps taken
        std::uint64_t nanoseconds = 0;    // total time waited
        std::uint64_t longestNanoseconds = 0;
        std::uint64_t skippedChunks = 0;  // chunks played without their tail (withdrawn from the workers)
    };
    TailWaits tailWaits() const;
    std::uint64_t tailChunksConvolved() const { return chunksConvolved.load(std::memory_order_relaxed); }

    // Withdraws the block from the tail workers ahead of destruction, waiting
    // for a chunk under way. Afterwards process never waits and plays the
    // head alone.
    void stopTailThread();

    // Inspection for tests, while nothing processes.
    bool hasHead() const { return head != nullptr; }
    bool hasTail() const { return tail != nullptr; }
    int impulseLength() const { return static_cast<int>(impulse[0].size()); }

private:
    // The wet filters run in double precision, for the low cut's sake (see
    // dsp/filters/butterworth.h).
    using Section = DoubleBiquadCoefficients;
    struct WetFilters
    {
        Section lowPass;
        Section highPass;
    };
    struct SectionState
    {
        double s1 = 0.0, s2 = 0.0;
    };

    // A worker's turn: convolves every chunk handed over, in ring order.
    void runRequestedWork() noexcept override;
    void designFilters();
    // Shaped copies of the impulse for the current decay scale; the caller
    // holds controlMutex.
    void shapeInto(std::array<std::vector<float>, 2>& target, int first, int count, double scale) const;
    void reloadShapedImpulse(double scale);
    bool acquireChunk(int chunk, bool offline);
    void exchangeWithTail(const float* dryL, const float* dryR, float* outL, float* outR, int numSamples,
                          bool offline);
    void applyMixAndFilters(const float* dryL, const float* dryR, float* outL, float* outR, int numSamples);

    std::optional<dsp::ResolvedItemData> impulseItem;
    dsp::NumberParams<4> params;

    // Control side (prepare, setParam), serialised by controlMutex.
    std::mutex controlMutex;
    double sampleRate = 0.0; // of the last prepare; 0 before it
    std::array<std::vector<float>, 2> impulse; // as loaded, kept for reshaping
    DecayAnalysis analysis;

    // Audio side.
    std::unique_ptr<StereoFFTConvolver> head;
    int maxBlock = 0;
    std::array<AlignedFloats, 2> dry; // the call's input, finite, as the mix needs it
    qdx::core::TripleBuffer<WetFilters> pendingFilters;
    WetFilters filters;
    std::array<SectionState, 2> lowPassStates;
    std::array<SectionState, 2> highPassStates;
    int audioPosition = 0;
    enum class ChunkOwnership : std::uint8_t { unknown, owned, skipped };
    ChunkOwnership currentChunk = ChunkOwnership::unknown;

    // The hand-over between the audio thread and the workers.
    std::array<AlignedFloats, 2> tailInput;
    std::array<AlignedFloats, 2> tailOutput;
    std::array<std::atomic<std::uint8_t>, numChunks> chunkReady;
    std::atomic<std::uint64_t> waitCount{0};
    std::atomic<std::uint64_t> realTimeWaitCount{0};
    std::atomic<std::uint64_t> sleepCount{0};
    std::atomic<std::uint64_t> waitNanoseconds{0};
    std::atomic<std::uint64_t> longestWaitNanoseconds{0};
    std::atomic<std::uint64_t> skippedChunks{0};

    // The tail side, guarded by tailMutex: the tail convolver (replaced by
    // prepare, never by setParam) and the position of the next chunk.
    std::mutex tailMutex;
    std::unique_ptr<StereoFFTConvolver> tail;
    int tailPosition = 0;
    std::atomic<bool> tailAlive{true}; // with the workers: the audio thread may wait
    std::atomic<std::uint64_t> chunksConvolved{0};
    std::shared_ptr<TailWorkers> workers;
};
