#pragma once

// The one hand-over of a set of values (filter coefficients, a block's whole
// parameter set) from a control thread to the audio thread without tearing.
//
// Three slots: the writer fills its own slot and publishes it by swapping it
// with the shared middle slot; the reader, when the middle slot is fresh, swaps
// it with its own. Each side only ever touches its own slot, both operations
// are wait-free and nothing allocates, so the reader may be the audio thread.
// One writer thread and one reader thread at a time.

#include <array>
#include <atomic>
#include <cstdint>

namespace qdx::core
{

template <typename T>
class TripleBuffer
{
public:
    explicit TripleBuffer(const T& initial = T()) : slots{initial, initial, initial} {}
    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // Writer side: fill the slot, then publish it. The previous value is not
    // carried into the slot, so edit a copy and assign it whole.
    T& writeSlot() { return slots[back]; }
    void publish() { back = static_cast<std::uint8_t>(middle.exchange(back | freshBit, std::memory_order_acq_rel) & indexMask); }
    void write(const T& value)
    {
        slots[back] = value;
        publish();
    }

    // Reader side: the newest published value (or the last one read).
    const T& read()
    {
        if (middle.load(std::memory_order_relaxed) & freshBit)
            front = static_cast<std::uint8_t>(middle.exchange(front, std::memory_order_acq_rel) & indexMask);
        return slots[front];
    }
    // True when a value was published since the last read.
    bool hasNewValue() const { return (middle.load(std::memory_order_acquire) & freshBit) != 0; }

private:
    static constexpr std::uint8_t indexMask = 0x3;
    static constexpr std::uint8_t freshBit = 0x4;

    std::array<T, 3> slots;
    std::atomic<std::uint8_t> middle{1};
    std::uint8_t back = 0;  // writer's own
    std::uint8_t front = 2; // reader's own
};

} // namespace qdx::core
