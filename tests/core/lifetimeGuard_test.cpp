// The guard that lets a service's asynchronous steps outlive the service:
// steps run only while it lives, and its closing waits for a running step.

#include "core/lifetimeGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace lifetimeGuardTest
{
using qdx::core::LifetimeGuard;
using qdx::core::OwnerGone;
using namespace std::chrono_literals;

TEST(LifetimeGuard, StepsRunUntilTheGuardClosesAndAreDroppedAfter)
{
    // The guard is held by pointer so that it can be destroyed while alive is still in scope.
    auto guard = std::make_unique<LifetimeGuard>();
    const auto alive = guard->ref();
    EXPECT_EQ(alive([] { return 7; }), 7);
    EXPECT_THROW(alive([]() -> int { throw std::logic_error("step failed"); }), std::logic_error)
        << "a step's own error passes through";
    EXPECT_EQ(alive([] { return 8; }), 8) << "and leaves the guard usable";

    guard.reset(); // the references outlive the guard
    bool ran = false;
    try
    {
        // This call has to throw, so the failure line after it is reached only if the step was let
        // through.
        alive([&] { ran = true; });
        ADD_FAILURE() << "a step ran after the guard closed";
    }
    catch (const OwnerGone& e)
    {
        EXPECT_STREQ(e.what(), "Shutting down");
    }
    EXPECT_FALSE(ran);
}

TEST(LifetimeGuardConcurrency, ClosingWaitsForTheRunningStepOnly)
{
    LifetimeGuard guard;
    const auto alive = guard.ref();
    // The two promises fix the order without relying on time: entered shows that the step is
    // inside the guard, and release keeps it there until closed has been checked.
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> stepDone{false};
    std::thread step(
        [&]
        {
            alive(
                [&]
                {
                    entered.set_value();
                    release.get_future().wait();
                    stepDone = true;
                });
        });
    entered.get_future().wait();

    std::atomic<bool> closed{false};
    std::thread closer(
        [&]
        {
            guard.close();
            closed = true;
        });
    // The sleep gives close time to return too early. On a slow machine closer may not have
    // started yet, and then the check still passes.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed) << "close returned while a step was running";
    release.set_value();
    closer.join();
    step.join();
    EXPECT_TRUE(stepDone);
    // Here close() shut the guard while the object is still alive, and the result is the same
    // OwnerGone as after destruction.
    EXPECT_THROW(alive([] {}), OwnerGone);
}

} // namespace lifetimeGuardTest
