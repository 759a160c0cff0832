#pragma once

// One processing graph made runnable: the block calls in order, each with its
// input and output pointer lists, over sample buffers that are all allocated
// up front. Running it copies the host inputs into the graph's input buffers,
// calls every block once and copies the graph's output buffers to the host.
//
// GraphBuilder::generateSchedule makes a schedule on the committing thread;
// afterwards only the audio thread runs it. Running allocates nothing, takes
// no lock and never logs: every buffer and pointer table exists already.
// The schedule does not own its blocks; whoever hands it over keeps them
// alive for as long as it may run.

#include "dsp/block.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class GraphBuilder;

namespace signalFlow
{

class Schedule
{
public:
    // One block call. The pointer lists live in the schedule's pointer table.
    struct Step
    {
        BlockInstanceWrapper* block = nullptr;
        const float* const* inputs = nullptr;
        float* const* outputs = nullptr;
    };

    // An empty schedule: runs nothing.
    Schedule() = default;
    Schedule(Schedule&&) noexcept = default;
    Schedule& operator=(Schedule&&) noexcept = default;
    // The steps point into the schedule's own tables, which a copy would not share.
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    bool empty() const { return !built; }
    explicit operator bool() const { return built; }

    // Samples per channel the buffers hold.
    std::size_t getNumBuffers() const { return numBuffers; }
    std::size_t getNumGraphInputs() const { return numGraphInputs; }
    std::size_t getNumGraphOutputs() const { return numGraphOutputs; }
    std::span<const Step> getSteps() const { return steps; }
    // The buffer host input i is copied into (null when nothing reads that
    // input) and the buffer host output i is copied from.
    const float* getGraphInputBuffer(std::size_t i) const { return pointers.at(graphInputPos + i); }
    const float* getGraphOutputBuffer(std::size_t i) const { return pointers.at(graphOutputPos + i); }

    // Runs the graph once. inputs must have an entry per graph input and
    // outputs one per graph output; a null entry is a channel the host does
    // not provide: it reads as silence, or its output is dropped. A call
    // longer than the buffers runs in pieces of at most the samples they
    // hold, so no block ever sees more samples than it was built for; a
    // schedule built for 0 samples runs nothing. Blocks do not throw from
    // process.
    void operator()(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    friend class ::GraphBuilder;

    void runPiece(const float* const* inputs, float* const* outputs, std::uint64_t offset,
                  const dsp::BlockProcessInfo& piece);

    bool built = false;
    std::uint64_t maxBlockSize = 0;
    std::size_t numBuffers = 0;
    std::size_t numGraphInputs = 0;
    std::size_t numGraphOutputs = 0;
    std::vector<float> memory;    // numBuffers x maxBlockSize samples
    std::vector<float*> pointers; // per slot: its buffer; null for a graph input nothing reads
    std::vector<Step> steps;
    std::size_t graphInputPos = 0;  // first graph input slot in pointers
    std::size_t graphOutputPos = 0; // first graph output slot in pointers
};

} // namespace signalFlow
