#pragma once

// A lock-free ring of float samples between exactly one producer thread and
// exactly one consumer thread (the audio thread on one side, a file thread on
// the other).
//
// Each side owns its index and its running count and publishes the count only
// after the samples it counts have been copied (release), and the other side
// loads it with acquire. So the consumer never reads a slot the producer is
// still writing and the producer never overwrites a slot the consumer is still
// reading. Neither side allocates, locks or waits.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class RingBuffer
{
public:
    explicit RingBuffer(std::size_t capacity) : data(std::max<std::size_t>(capacity, 1)) {}
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    std::size_t capacity() const { return data.size(); }

    // Empties the ring. Touches both sides: only while neither side runs.
    void reset()
    {
        readIndex = writeIndex = 0;
        readCount = writeCount = 0;
        readCountPublished.store(0, std::memory_order_release);
        writeCountPublished.store(0, std::memory_order_release);
    }

    //==============================================================================
    // Producer side.

    std::size_t freeSpace() const
    {
        return static_cast<std::size_t>(capacity() + readCountPublished.load(std::memory_order_acquire) -
                                        writeCount);
    }

    // Copies up to n samples in; returns how many fitted.
    std::size_t write(const float* source, std::size_t n)
    {
        n = std::min(n, freeSpace());
        if (n == 0)
            return 0;
        const std::size_t first = std::min(n, capacity() - writeIndex);
        std::memcpy(data.data() + writeIndex, source, first * sizeof(float));
        std::memcpy(data.data(), source + first, (n - first) * sizeof(float));
        advanceWrite(n);
        return n;
    }

    // The free slots that follow each other from the write position, for a
    // producer that fills the storage directly (a file reader); then commitWrite.
    std::span<float> writeRegion()
    {
        return {data.data() + writeIndex, std::min(freeSpace(), capacity() - writeIndex)};
    }
    void commitWrite(std::size_t n) { advanceWrite(n); }

    //==============================================================================
    // Consumer side.

    std::size_t available() const
    {
        return static_cast<std::size_t>(writeCountPublished.load(std::memory_order_acquire) - readCount);
    }

    // Copies up to n samples out; returns how many there were.
    std::size_t read(float* destination, std::size_t n)
    {
        n = std::min(n, available());
        if (n == 0)
            return 0;
        const std::size_t first = std::min(n, capacity() - readIndex);
        std::memcpy(destination, data.data() + readIndex, first * sizeof(float));
        std::memcpy(destination + first, data.data(), (n - first) * sizeof(float));
        advanceRead(n);
        return n;
    }

    // The readable samples that follow each other from the read position, for
    // a consumer that takes them straight from the storage (a file writer).
    std::span<const float> readRegion() const
    {
        return {data.data() + readIndex, std::min(available(), capacity() - readIndex)};
    }
    void commitRead(std::size_t n) { advanceRead(n); }

private:
    void advanceWrite(std::size_t n)
    {
        writeIndex = (writeIndex + n) % capacity();
        writeCount += n;
        writeCountPublished.store(writeCount, std::memory_order_release);
    }
    void advanceRead(std::size_t n)
    {
        readIndex = (readIndex + n) % capacity();
        readCount += n;
        readCountPublished.store(readCount, std::memory_order_release);
    }

    std::vector<float> data;

    // Consumer's own, then the count it publishes (on its own cache line so
    // the two sides do not keep stealing each other's line).
    alignas(64) std::size_t readIndex = 0;
    std::uint64_t readCount = 0;
    alignas(64) std::atomic<std::uint64_t> readCountPublished{0};

    alignas(64) std::size_t writeIndex = 0;
    std::uint64_t writeCount = 0;
    alignas(64) std::atomic<std::uint64_t> writeCountPublished{0};
};
