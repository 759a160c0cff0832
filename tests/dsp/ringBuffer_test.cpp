/*
 * Exercises a float ring buffer through its two interfaces: copying reads and writes, and regions
 * that expose the storage and are then committed. Small single-threaded cases fix the arithmetic
 * of wrapping and partial transfers. A stress test then has one producer and one consumer thread
 * pass a numbered sequence through the ring, for each pairing of two capacities and the two
 * interfaces.
 */
#include "dsp/ringBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ringBufferTest
{
TEST(RingBuffer, WrapsAndReportsPartialTransfers)
{
    RingBuffer ring(8);
    std::vector<float> in(20);
    std::iota(in.begin(), in.end(), 1.0f);
    std::vector<float> out(20, 0.0f);

    EXPECT_EQ(ring.write(in.data(), 5), 5u);
    EXPECT_EQ(ring.read(out.data(), 3), 3u); // 1 2 3
    EXPECT_EQ(ring.freeSpace(), 6u);
    // Five written and three read leave two samples, so six of the eight slots are free: 5, 6, 7
    // and then 0, 1, 2. The values 6 to 11 go in and the other four are not taken.
    EXPECT_EQ(ring.write(in.data() + 5, 10), 6u); // full: only 6 fit, wrapping at the end
    EXPECT_EQ(ring.freeSpace(), 0u);
    EXPECT_EQ(ring.write(in.data(), 1), 0u);
    EXPECT_EQ(ring.available(), 8u);
    EXPECT_EQ(ring.read(out.data() + 3, 20), 8u); // only 8 were there
    // A read from the empty ring must also leave out[0] alone, since the comparison below still
    // expects the 1 there.
    EXPECT_EQ(ring.read(out.data(), 1), 0u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 11),
              std::vector<float>(in.begin(), in.begin() + 11));
}

TEST(RingBuffer, RegionsStopAtTheEndOfTheStorage)
{
    RingBuffer ring(8);
    const float six[] = {1, 2, 3, 4, 5, 6};
    ring.write(six, 6);
    float sink[4];
    ring.read(sink, 4);
    // Free: slots 6, 7 and then 0 ... 3; the region is the part before the wrap.
    auto w = ring.writeRegion();
    EXPECT_EQ(w.size(), 2u);
    w[0] = 7;
    w[1] = 8;
    ring.commitWrite(2);
    // The commit filled slots 6 and 7, so the write position is back at slot 0 and the four free
    // slots now lie in one piece.
    EXPECT_EQ(ring.writeRegion().size(), 4u);
    auto r = ring.readRegion();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(std::vector<float>(r.begin(), r.end()), (std::vector<float>{5, 6, 7, 8}));
    ring.commitRead(4);
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_TRUE(ring.readRegion().empty());
}

struct StressCase
{
    std::size_t capacity;
    bool regions; // the direct-storage interface the player and recorder use
};

// GoogleTest finds this overload by argument type and uses it to print the parameter in its
// messages.
void PrintTo(const StressCase& c, std::ostream* os)
{
    *os << c.capacity << (c.regions ? " regions" : " copies");
}

class RingBufferConcurrency : public testing::TestWithParam<StressCase>
{
};

TEST_P(RingBufferConcurrency, TenMillionSamplesArriveInOrder)
{
    // Staying below 2^24 = 16777216 keeps every sample's value different, so a lost, repeated or
    // swapped sample shows up as a mismatch.
    constexpr std::uint64_t total = 10'000'000;
    const auto [capacity, regions] = GetParam();
    RingBuffer ring(capacity);
    // Exact in float up to 2^24.
    auto value = [](std::uint64_t i) { return static_cast<float>(i % (1u << 24)); };

    std::thread producer(
        [&]
        {
            // Each thread has its own generator, because a std::mt19937 must not be shared without
            // a lock. The fixed seeds repeat the same random draws in each run; the thread timing
            // still varies.
            std::mt19937 random(1);
            std::vector<float> chunk(700);
            std::uint64_t sent = 0;
            while (sent < total)
            {
                const auto want = std::min<std::uint64_t>(random() % chunk.size() + 1, total - sent);
                std::size_t n;
                if (regions)
                {
                    auto region = ring.writeRegion();
                    n = std::min<std::size_t>(region.size(), want);
                    for (std::size_t i = 0; i < n; ++i)
                        region[i] = value(sent + i);
                    ring.commitWrite(n);
                }
                else
                {
                    for (std::size_t i = 0; i < want; ++i)
                        chunk[i] = value(sent + i);
                    n = ring.write(chunk.data(), want);
                }
                // Only the accepted samples count. Whatever did not fit is generated again from
                // the new position on the next pass, so nothing is skipped when the ring is full.
                sent += n;
                if (n == 0)
                    std::this_thread::yield();
            }
        });

    std::mt19937 random(2);
    std::vector<float> chunk(900);
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    while (received < total)
    {
        std::size_t n;
        if (regions)
        {
            const auto region = ring.readRegion();
            n = std::min<std::size_t>(region.size(), random() % chunk.size() + 1);
            std::copy_n(region.begin(), n, chunk.begin());
            ring.commitRead(n);
        }
        else
        {
            n = ring.read(chunk.data(), random() % chunk.size() + 1);
        }
        for (std::size_t i = 0; i < n; ++i)
            mismatches += chunk[i] != value(received + i);
        received += n;
        if (n == 0)
            std::this_thread::yield();
    }
    // The totals below are only final once the producer has ended, and destroying a thread that
    // was not joined would terminate the program.
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(ring.freeSpace(), capacity);
}

// 1021 is not a power of two, so the wrap cannot rely on masking the index, and it is small enough
// for chunks of up to 700 and 900 samples to meet the end of the storage often.
INSTANTIATE_TEST_SUITE_P(, RingBufferConcurrency,
                         testing::Values(StressCase{32768, false}, StressCase{32768, true},
                                         StressCase{1021, false}, StressCase{1021, true}),
                         [](const testing::TestParamInfo<StressCase>& param) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // needs each name to be unique, for example capacity1021Regions.
                             return "capacity" + std::to_string(param.param.capacity) +
                                    (param.param.regions ? "Regions" : "Copies");
                         });

} // namespace ringBufferTest
