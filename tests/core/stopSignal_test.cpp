#include "core/stopSignal.h"

#include "core/future.h"
#include "support/errorText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace stopSignalTest
{
using namespace std::chrono_literals;
using qdx::core::StopSignal;

namespace
{
} // namespace

// A worker waiting on work that never answers ends its wait as soon as its
// owner raises the signal; the work's late answer goes nowhere.
TEST(StopSignal, AWaitOnAnUnansweredFutureEndsWhenTheSignalIsRaised)
{
    StopSignal signal;
    auto pending = future::detail::makePromise<int>();
    std::string error;
    std::chrono::steady_clock::duration waited{};
    std::thread worker(
        [&]
        {
            const StopSignal::Scope scope(signal);
            const auto start = std::chrono::steady_clock::now();
            error = thrownBy([&] { pending.future.wait(); });
            waited = std::chrono::steady_clock::now() - start;
        });
    std::this_thread::sleep_for(100ms);
    signal.requestStop();
    worker.join();
    EXPECT_EQ(error, "Shutting down");
    EXPECT_LT(waited, 2s);
    pending.promise.resolve(7); // nobody waits any more: no crash, no leak
}

// Waits watch only the signal installed on their own thread, and only while
// it is installed; once raised, even a future with its value is not waited
// for, so a stopping task starts nothing more.
TEST(StopSignal, OnlyTheInstallingThreadsWaitsWatchItAndARaisedSignalWinsOverAValue)
{
    StopSignal signal;
    EXPECT_EQ(StopSignal::current(), nullptr);
    {
        const StopSignal::Scope scope(signal);
        EXPECT_EQ(StopSignal::current(), &signal);
        EXPECT_EQ(future::detail::makeResolvedFuture(3).wait(), 3);

        std::thread other([&] { EXPECT_EQ(StopSignal::current(), nullptr); });
        other.join();

        signal.requestStop();
        EXPECT_EQ(thrownBy([] { future::detail::makeResolvedFuture(3).wait(); }), "Shutting down");
        EXPECT_EQ(thrownBy([] { future::detail::makeResolvedFuture().wait(); }), "Shutting down");
    }
    EXPECT_EQ(StopSignal::current(), nullptr);
    EXPECT_EQ(future::detail::makeResolvedFuture(4).wait(), 4);

    // Scopes nest: the outer signal comes back.
    StopSignal outer, inner;
    const StopSignal::Scope first(outer);
    {
        const StopSignal::Scope second(inner);
        EXPECT_EQ(StopSignal::current(), &inner);
    }
    EXPECT_EQ(StopSignal::current(), &outer);
}

TEST(StopSignal, ASleepEndsEarlyWhenTheSignalIsRaised)
{
    StopSignal signal;
    EXPECT_EQ(thrownBy([&] { signal.sleepFor(1ms); }), "");

    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] { error = thrownBy([&] { signal.sleepFor(60s); }); });
    std::this_thread::sleep_for(50ms);
    signal.requestStop();
    sleeper.join();
    EXPECT_EQ(error, "Shutting down");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(thrownBy([&] { signal.sleepFor(60s); }), "Shutting down");
}

} // namespace stopSignalTest
