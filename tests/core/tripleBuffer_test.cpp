/*
 * Checks that a reader gets the newest published value, first step by step on one thread, then
 * with a writer running alongside. The concurrent test publishes rising numbers in a fixed
 * pattern, so a mixed or outdated value gives itself away.
 */
#include "core/tripleBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tripleBufferTest
{
namespace
{
// A set of values that must never be seen half-written.
struct Coefficients
{
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool consistent() const { return b1 == 2 * b0 && b2 == 3 * b0 && a1 == 4 * b0 && a2 == 5 * b0; }
};

// make(2) gives 2, 4, 6, 8, 10. Whole numbers this small are exact in a double, so consistent()
// can use ==.
Coefficients make(double x) { return {x, 2 * x, 3 * x, 4 * x, 5 * x}; }
} // namespace

TEST(TripleBuffer, ReaderSeesTheNewestPublishedValue)
{
    qdx::core::TripleBuffer<int> buffer(7);
    EXPECT_FALSE(buffer.hasNewValue());
    EXPECT_EQ(buffer.read(), 7);
    buffer.write(1);
    buffer.write(2);
    EXPECT_TRUE(buffer.hasNewValue());
    EXPECT_EQ(buffer.read(), 2);
    EXPECT_FALSE(buffer.hasNewValue());
    EXPECT_EQ(buffer.read(), 2);
    buffer.writeSlot() = 3;
    buffer.publish();
    EXPECT_EQ(buffer.read(), 3);
}

TEST(TripleBufferConcurrency, NoTornOrStaleValues)
{
    qdx::core::TripleBuffer<Coefficients> buffer(make(1));
    constexpr int writes = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 2; i <= writes; ++i)
            buffer.write(make(i));
        done = true;
    });
    double last = 1;
    bool torn = false, backwards = false;
    while (!done.load())
    {
        const auto c = buffer.read();
        torn |= !c.consistent();
        // Equal is fine, since the reader may poll faster than the writer publishes.
        backwards |= c.b0 < last;
        last = c.b0;
    }
    writer.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(buffer.read().b0, writes);
}

} // namespace tripleBufferTest
