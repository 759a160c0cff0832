/*
 * Tests the worker queue that runs tasks one at a time in order, and the list through which
 * running work is cancelled and waited for. Tasks go in through enqueue, where an exception ends
 * in the log, or enqueueWithFuture, where it ends in the returned future; destroying the queue
 * lets the running task finish and fails the futures of those still waiting. PendingTaskList keeps
 * ScopedTask registrations: cancelAll marks them, calls their callbacks and blocks until the last
 * is gone. Latches, promises and short sleeps put the threads into the state under test, and
 * LogLines and Watched record what comes out.
 */
#include "core/taskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace taskQueueTest
{
using qdx::core::PendingTaskList;
using qdx::core::SerializedTaskQueue;
using namespace future::detail;
using namespace std::chrono_literals;

namespace
{

// Collects every log line while alive; the lines come from other threads.
class LogLines
{
public:
    LogLines()
        : capture(
              [this](const std::string& line)
              {
                  std::lock_guard lock(mutex);
                  lines.push_back(line);
              })
    {
    }

    std::vector<std::string> get() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    // Declared last so that it is destroyed first: while the capture can still call back, the
    // mutex and the lines exist.
    qdx::core::ScopedLogCapture capture;
};

// Everything queued so far has run once this returns.
void drain(SerializedTaskQueue& queue)
{
    // The empty task goes to the end, and as tasks run one at a time in order, its future
    // completes only after all before it. Tasks that those tasks enqueue meanwhile may still be
    // waiting.
    queue.enqueueWithFuture([] {}).wait();
}

// Consumes a future and records its outcome: "value", the error's text, or
// nothing while it is pending.
struct Watched
{
    explicit Watched(Future<void> f)
    {
        // Both callbacks hold this, so the object must stay in place until the future settles. The
        // mutex makes it impossible to copy or move, which is why the tests build it with
        // make_unique or emplace.
        f.then(
             [this]
             {
                 std::lock_guard lock(mutex);
                 outcome = "value";
             })
            .catchError(
                [this](std::exception_ptr error)
                {
                    std::lock_guard lock(mutex);
                    outcome = exceptionMessage(error);
                });
    }
    std::optional<std::string> get()
    {
        std::lock_guard lock(mutex);
        return outcome;
    }

private:
    std::mutex mutex;
    std::optional<std::string> outcome;
};

} // namespace

//==============================================================================
TEST(TaskQueue, ThrowingTaskIsLoggedAndTheNextRuns)
{
    struct Case
    {
        const char* name;
        std::function<void(SerializedTaskQueue&)> enqueueFailing;
        const char* expectedLog; // nullptr: the queue logs nothing
    };
    // The patterns pin down the source file but take any line number; the row for the empty task
    // also accepts any error text.
    const std::vector<Case> cases{
        {"std::runtime_error",
         [](SerializedTaskQueue& q) { q.enqueue([] { throw std::runtime_error("disk gone"); }); },
         R"(ERROR: SerializedTaskQueue: unhandled exception: disk gone \(taskQueue\.cpp:\d+\))"},
        {"not a std::exception", [](SerializedTaskQueue& q) { q.enqueue([] { throw 7; }); },
         R"(ERROR: SerializedTaskQueue: unhandled exception: Unknown exception \(taskQueue\.cpp:\d+\))"},
        {"empty task", [](SerializedTaskQueue& q) { q.enqueue(nullptr); },
         R"(ERROR: SerializedTaskQueue: unhandled exception: .+ \(taskQueue\.cpp:\d+\))"},
        {"through enqueueWithFuture",
         [](SerializedTaskQueue& q)
         {
             // The exception goes into the future instead of the log. The chain ends in
             // catchError, because a failed future that nobody consumes would be logged too.
             q.enqueueWithFuture([]() -> int { throw std::runtime_error("disk gone"); })
                 .then(mapTo())
                 .catchError([](std::exception_ptr) {});
         },
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogLines log;
        SerializedTaskQueue queue("test");
        c.enqueueFailing(queue);
        std::atomic<bool> nextRan{false};
        queue.enqueue([&] { nextRan = true; });
        // The task above refers to nextRan, which is destroyed before the queue is, so it must
        // have run before the scope ends. Waiting also makes the collected log complete.
        drain(queue);

        EXPECT_TRUE(nextRan);
        const auto lines = log.get();
        if (c.expectedLog == nullptr)
        {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        }
        else
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.expectedLog))) << lines[0];
        }
    }
}

TEST(TaskQueue, EnqueueWithFutureCarriesTheOutcome)
{
    SerializedTaskQueue queue("test");

    auto answer = queue.enqueueWithFuture([] { return 42; });
    static_assert(std::is_same_v<decltype(answer), Future<int>>);
    EXPECT_EQ(answer.wait(), 42);

    auto nothing = queue.enqueueWithFuture([] {});
    static_assert(std::is_same_v<decltype(nothing), Future<void>>);
    nothing.wait();

    // A lambda holding a unique_ptr cannot be copied, so this compiles only if the queue moves
    // tasks all the way through.
    auto owned = std::make_unique<std::string>("move-only capture");
    EXPECT_EQ(queue.enqueueWithFuture([owned = std::move(owned)] { return *owned; }).wait(),
              "move-only capture");

    auto failing = queue.enqueueWithFuture([]() -> std::string { throw std::out_of_range("no such row"); });
    EXPECT_THROW(failing.wait(), std::out_of_range);

    // A task that returns a future does not give a future of a future: the outer one takes over
    // the inner result.
    auto flattened = queue.enqueueWithFuture([] { return makeResolvedFuture(std::string("inner")); });
    static_assert(std::is_same_v<decltype(flattened), Future<std::string>>);
    EXPECT_EQ(flattened.wait(), "inner");
}

TEST(TaskQueueConcurrency, DestructionFinishesTheRunningTaskAndDropsTheWaitingOnes)
{
    LogLines log;
    auto queue = std::make_unique<SerializedTaskQueue>("test");
    // started tells the test that the worker is inside the first task, and release keeps it there.
    // Without them the later tasks might run before the queue is destroyed.
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> runningFinished{false};
    queue->enqueue(
        [&]
        {
            started.count_down();
            release.wait();
            runningFinished = true;
        });

    std::atomic<int> waitingRan{0};
    auto capture = std::make_shared<int>(0);
    // The weak pointer sees whether the dropped task was destroyed. The test's own reference is
    // given up below, leaving the task's copy as the last one.
    std::weak_ptr<int> captureWatch = capture;
    auto second = std::make_unique<Watched>(queue->enqueueWithFuture([&, capture] { ++waitingRan; }));
    auto third = std::make_unique<Watched>(queue->enqueueWithFuture([&] { ++waitingRan; }));
    capture.reset();
    started.wait();

    // The destructor blocks until the running task ends, and that task waits for release. On this
    // thread the reset would never return.
    std::thread destroyer([&] { queue.reset(); });
    // Give the destructor time to stop the queue while the first task still runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(runningFinished);
    release.count_down();
    destroyer.join();

    EXPECT_TRUE(runningFinished) << "the running task completes";
    EXPECT_EQ(waitingRan.load(), 0) << "waiting tasks never run";
    EXPECT_EQ(second->get(), "Shutting down");
    EXPECT_EQ(third->get(), "Shutting down") << "their futures fail instead of staying pending";
    EXPECT_TRUE(captureWatch.expired()) << "dropped tasks are destroyed with what they captured";
    // Both futures were consumed by Watched, so their errors do not count as uncaught and nothing
    // is logged.
    EXPECT_TRUE(log.get().empty());
}

TEST(TaskQueueConcurrency, AWaiterOfADroppedTaskIsReleased)
{
    auto queue = std::make_unique<SerializedTaskQueue>("test");
    std::latch started(1);
    std::latch release(1);
    queue->enqueue(
        [&]
        {
            started.count_down();
            release.wait();
        });
    auto dropped = queue->enqueueWithFuture([] { return 42; });
    started.wait();

    // Blocks in wait() on another thread, as a caller of a service would.
    std::atomic<bool> waiterReturned{false};
    std::string waiterSaw;
    std::thread waiter(
        [&]
        {
            try
            {
                dropped.wait();
                waiterSaw = "a value";
            }
            catch (const std::runtime_error& e)
            {
                waiterSaw = e.what();
            }
            waiterReturned = true;
        });
    std::thread destroyer([&] { queue.reset(); });
    std::this_thread::sleep_for(50ms);
    // The waiter is not released while the running task still holds up the destructor; its failure
    // comes once that task has ended.
    EXPECT_FALSE(waiterReturned);
    release.count_down();
    destroyer.join();
    waiter.join();
    EXPECT_EQ(waiterSaw, "Shutting down");
}

TEST(TaskQueueConcurrency, WorkQueuedByTheContinuationOfADroppedTaskIsDroppedToo)
{
    LogLines log;
    auto queue = std::make_unique<SerializedTaskQueue>("test");
    std::latch started(1);
    std::latch release(1);
    queue->enqueue(
        [&]
        {
            started.count_down();
            release.wait();
        });

    // A caller that answers a failure by queueing a follow-up, and one that
    // ignores the future altogether.
    std::atomic<int> followUpRan{0};
    // Stays empty unless the continuation runs; emplace then builds the Watched in place, as it
    // cannot be moved.
    auto followUp = std::make_unique<std::optional<Watched>>();
    auto* raw = queue.get(); // queue itself is null while its object is destroyed
    // The destructor fails this task's future, so catchError runs while the queue is shutting down
    // and calls enqueueWithFuture on it once more. That late task must be dropped as well, or its
    // future would stay pending.
    queue->enqueueWithFuture([] {}).catchError(
        [&, raw](std::exception_ptr)
        { followUp->emplace(raw->enqueueWithFuture([&] { ++followUpRan; })); });
    (void)queue->enqueueWithFuture([] { return 1; });
    started.wait();

    std::thread destroyer([&] { queue.reset(); });
    std::this_thread::sleep_for(50ms);
    release.count_down();
    destroyer.join();

    EXPECT_EQ(followUpRan.load(), 0);
    ASSERT_TRUE(followUp->has_value());
    EXPECT_EQ((*followUp)->get(), "Shutting down");
    // The ignored future is reported like any error that nobody consumed.
    const auto lines = log.get();
    // One line and not three: the first future is consumed by catchError and the follow-up by
    // Watched, which leaves the ignored one.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ERROR: Uncaught exception in future: Shutting down \(future\.h:\d+\))")))
        << lines[0];
}

//==============================================================================
TEST(TaskQueueConcurrency, ThreeProducersRunInEnqueueOrderOneAtATime)
{
    constexpr int perProducer = 300;
    SerializedTaskQueue queue("Producers");

    // The producers take this lock around enqueue, so the numbering is the
    // order in which enqueue took the queue's own lock.
    std::mutex orderLock;
    int nextNumber = 0;
    // No lock guards ran: the tasks append to it one after the other on the worker, and the test
    // reads it only after drain.
    std::vector<int> ran;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> onProducerThread{false};
    std::vector<std::thread::id> producerIds(3);

    std::latch start(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back(
            [&, p]
            {
                producerIds[static_cast<std::size_t>(p)] = std::this_thread::get_id();
                // No producer enqueues before all three have arrived, so every id is stored before
                // a task can read it, and the producers compete from the first task on.
                start.arrive_and_wait();
                for (int i = 0; i < perProducer; ++i)
                {
                    std::lock_guard lock(orderLock);
                    // The number is taken in the capture while orderLock is held, so numbering and
                    // enqueueing form one step. Taken inside the task, it would follow the run
                    // order and prove nothing.
                    queue.enqueue(
                        [&, number = nextNumber++]
                        {
                            // fetch_add returns the value before the addition: 0 when no other
                            // task is running, 1 or more when two overlap.
                            if (inFlight.fetch_add(1) != 0)
                                ++overlaps;
                            ran.push_back(number);
                            const auto self = std::this_thread::get_id();
                            for (const auto& id : producerIds)
                                if (id == self)
                                    onProducerThread = true;
                            inFlight.fetch_sub(1);
                        });
                }
            });
    for (auto& producer : producers)
        producer.join();
    drain(queue);

    ASSERT_EQ(ran.size(), 3u * perProducer);
    for (std::size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], static_cast<int>(i)) << "strict queue order";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(onProducerThread) << "tasks run on the worker";
}

TEST(TaskQueueConcurrency, FuturesResolveOnTheWorkerOrWhereTheReturnedFutureCompletes)
{
    SerializedTaskQueue queue("Resolving");
    std::thread::id workerId;
    // A first task records the worker's thread id, and waiting for it makes the id readable here
    // for the comparisons below.
    queue.enqueueWithFuture([&] { workerId = std::this_thread::get_id(); }).wait();

    // Plain value: resolved on the worker. The gate keeps the task from running
    // before the continuation is attached.
    {
        std::latch gate(1);
        queue.enqueue([&] { gate.wait(); });
        std::thread::id resolvedOn;
        auto done = queue.enqueueWithFuture([] { return 42; })
                        .then(
                            [&](int v)
                            {
                                resolvedOn = std::this_thread::get_id();
                                return v;
                            });
        gate.count_down();
        EXPECT_EQ(done.wait(), 42);
        EXPECT_EQ(resolvedOn, workerId);
    }

    // Returned future: completes later, on the thread that completes it, and
    // the worker is free in between.
    {
        auto inner = makePromise<int>();
        std::thread::id resolvedOn;
        std::atomic<bool> outerSettled{false};
        auto outer = queue.enqueueWithFuture([f = inner.future] { return f; })
                         .then(
                             [&](int v)
                             {
                                 resolvedOn = std::this_thread::get_id();
                                 outerSettled = true;
                                 return v;
                             });
        queue.enqueueWithFuture([] { return 1; }).wait(); // the worker runs the next task meanwhile
        EXPECT_FALSE(outerSettled);

        std::thread::id completer;
        std::thread other(
            [&, p = inner.promise]
            {
                completer = std::this_thread::get_id();
                p.resolve(7);
            });
        other.join();
        EXPECT_EQ(outer.wait(), 7);
        // The continuation ran inside resolve, so its thread is the one that completed the promise
        // and not the worker.
        EXPECT_EQ(resolvedOn, completer);
    }
}

TEST(TaskQueueConcurrency, TasksMayEnqueueOnTheirOwnQueue)
{
    SerializedTaskQueue queue("Reentrant");
    std::vector<std::string> order;
    auto done = makePromise<void>();
    queue.enqueue(
        [&]
        {
            order.push_back("outer start");
            // The enqueue call returns while the outer task is still running, so the inner task
            // waits its turn. A queue that held its lock while running tasks would hang here.
            queue.enqueue(
                [&]
                {
                    order.push_back("inner");
                    done.promise.resolve();
                });
            order.push_back("outer end");
        });
    done.future.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "outer end", "inner"}));
}

TEST(TaskQueueConcurrency, DestroyingABusyQueueRunsOrDropsEveryTask)
{
    for (int round = 0; round < 20; ++round)
    {
        auto token = std::make_shared<int>(0);
        std::atomic<int> ran{0};
        auto queue = std::make_unique<SerializedTaskQueue>("Shutdown");
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back(
                [&]
                {
                    // Each task holds its own copy of token, so up to 800 extra references exist.
                    // When use_count is back to 1 below, no task is left over, run or not.
                    for (int i = 0; i < 200; ++i)
                        queue->enqueue([&ran, token] { ++ran; });
                });
        for (auto& producer : producers)
            producer.join();
        queue.reset();
        EXPECT_LE(ran.load(), 800);
        EXPECT_EQ(token.use_count(), 1) << "every task ran or was destroyed unrun";
    }
}

//==============================================================================
TEST(PendingTaskList, CancelAllWithNothingRegisteredReturnsAtOnce)
{
    PendingTaskList list;
    int cancelCalls = 0;
    // Work that ended before is no longer registered: nothing to wait for or call.
    std::make_shared<PendingTaskList::ScopedTask>(list, [&] { ++cancelCalls; }).reset();

    // Asked on another thread with a time limit: a wait that never ends is
    // reported as such before the test program times out.
    auto cancelling = std::async(std::launch::async, [&] {
        list.cancelAll();
        list.cancelAll();
    });
    ASSERT_EQ(cancelling.wait_for(10s), std::future_status::ready) << "cancelAll waits for nothing";
    EXPECT_EQ(cancelCalls, 0);

    // Nothing sticks: work registered afterwards starts uncancelled.
    PendingTaskList::ScopedTask later(list, [&] { ++cancelCalls; });
    EXPECT_FALSE(later.cancelled);
    EXPECT_EQ(cancelCalls, 0);
}

TEST(TaskQueueConcurrency, CancelAllMarksAndCallsInRegistrationOrder)
{
    PendingTaskList list;
    std::vector<int> calls;
    auto first = std::make_shared<PendingTaskList::ScopedTask>(list, [&] { calls.push_back(1); });
    // A registration without a callback is allowed: it is marked as cancelled but adds nothing to
    // calls.
    auto silent = std::make_shared<PendingTaskList::ScopedTask>(list, nullptr);
    auto third = std::make_shared<PendingTaskList::ScopedTask>(list, [&] { calls.push_back(3); });
    EXPECT_FALSE(first->cancelled);

    // The work ends on another thread once it has been cancelled.
    std::thread work(
        [first = std::move(first), silent = std::move(silent), third = std::move(third)]() mutable
        {
            // third is registered last, so once it is marked the other two must be marked already.
            // The registrations have to be released on this thread, since cancelAll blocks the
            // other one until they are gone.
            while (!third->cancelled)
                std::this_thread::yield();
            EXPECT_TRUE(first->cancelled);
            EXPECT_TRUE(silent->cancelled);
            first.reset();
            silent.reset();
            third.reset();
        });
    list.cancelAll();
    work.join();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(PendingTaskList, ThrowingCancelCallbackLeavesTheListUsable)
{
    PendingTaskList list;
    bool laterCalled = false;
    auto throwing =
        std::make_shared<PendingTaskList::ScopedTask>(list, [] { throw std::runtime_error("abort failed"); });
    auto later = std::make_shared<PendingTaskList::ScopedTask>(list, [&] { laterCalled = true; });

    // The exception leaves cancelAll before it waits; both registrations are still held here, so
    // waiting would never end.
    EXPECT_THROW(list.cancelAll(), std::runtime_error);
    EXPECT_FALSE(laterCalled) << "the remaining callbacks are not called";
    EXPECT_TRUE(throwing->cancelled);
    // The lock was released: registrations can still end.
    throwing.reset();
    later.reset();
    // With both gone the list is empty again, and this call returns at once instead of waiting.
    list.cancelAll();
}

TEST(TaskQueueConcurrency, CancelAllWaitsForTheLastRegistration)
{
    PendingTaskList list;
    std::atomic<bool> cancelSignal{false};
    std::atomic<bool> released{false};
    auto task = std::make_shared<PendingTaskList::ScopedTask>(list, [&] { cancelSignal = true; });
    std::thread work(
        [&, task = std::move(task)]() mutable
        {
            while (!cancelSignal)
                std::this_thread::yield();
            // The pause gives a cancelAll that does not wait the time to return early. released is
            // set before the registration goes, so once cancelAll returns it must be true.
            std::this_thread::sleep_for(20ms);
            released = true;
            task.reset();
        });
    list.cancelAll();
    EXPECT_TRUE(released) << "cancelAll returns only after the work released its registration";
    work.join();
}

TEST(TaskQueueConcurrency, WrappedFutureHoldsItsRegistrationUntilForwarded)
{
    for (const bool failing : {false, true})
    {
        SCOPED_TRACE(failing ? "error" : "value");
        PendingTaskList list;
        auto source = makePromise<int>();
        // The wrapped future passes on the outcome of source and keeps a registration in the list
        // until it has done so.
        auto wrapped = list(std::move(source.future));

        std::atomic<bool> cancelReturned{false};
        std::thread canceller(
            [&]
            {
                list.cancelAll();
                cancelReturned = true;
            });

        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(cancelReturned) << "still registered while pending";
        // The downstream continuations run inside the forwarding; were the
        // registration gone already, the waiting canceller would return meanwhile.
        std::atomic<int> heldDuringForwarding{0};
        const auto check = [&]
        {
            std::this_thread::sleep_for(30ms);
            if (!cancelReturned)
                ++heldDuringForwarding;
        };
        // One of the two callbacks runs check, never both: a value goes to then, while an error
        // skips it and reaches catchError. Hence the expected count of 1 in both rounds.
        wrapped.then([&](int) { check(); }).catchError([&](std::exception_ptr) { check(); });
        if (failing)
            source.promise.reject(std::make_exception_ptr(std::runtime_error("transfer failed")));
        else
            source.promise.resolve(1);
        canceller.join();
        EXPECT_TRUE(cancelReturned);
        EXPECT_EQ(heldDuringForwarding.load(), 1);
    }
}

TEST(TaskQueueConcurrency, ListDestructorWaitsForRunningWork)
{
    std::atomic<bool> released{false};
    std::atomic<bool> cancelSignal{false};
    // The thread and both flags live outside the inner scope, because they are still used after
    // the list's destructor has run.
    std::thread work;
    {
        PendingTaskList list;
        auto task = std::make_shared<PendingTaskList::ScopedTask>(list, [&] { cancelSignal = true; });
        work = std::thread(
            [&, task = std::move(task)]() mutable
            {
                // The loop ends only if the list's destructor calls the cancel callback, as
                // nothing here calls cancelAll. released is set before the registration goes, so
                // the destructor cannot return ahead of it.
                while (!cancelSignal)
                    std::this_thread::yield();
                released = true;
                task.reset();
            });
    }
    EXPECT_TRUE(released);
    work.join();
}

} // namespace taskQueueTest
