/*
 * Stress-tests one manager from several threads at once and then destroys it in the middle of a
 * request. Four workers pick operations at random, one thread ticks and two read the views, until
 * a shared flag stops them. The futures of fetches and mutations are collected under a mutex and
 * judged after the threads are joined and the manager is gone. By then each of them has to hold a
 * value or an error.
 */
#include "captureQueueRig.h"

#include <random>

namespace captureQueueConcurrencyTest
{
using namespace captureQueueTests;

// Every public operation from four threads, the tick every millisecond and
// two readers of the views for 2 s, then a teardown while a sync waits on a
// stalled backend: no race, every view in range, every future settled.
TEST(CaptureQueueConcurrency, PublicOperationsTicksAndReadersRunTogetherAndTeardownSettlesEverything)
{
    Rig rig;
    // Even ids start as ERROR and odd ones as PROCESSING, so restart, which acts on a failed job,
    // has jobs 2 and 4 to work on from the start.
    for (std::uint8_t n = 1; n <= 4; ++n)
        rig.store_(rig.job(n, n % 2 == 0 ? RemoteCaptureJobState::ERROR : RemoteCaptureJobState::PROCESSING));

    std::atomic<int> changes{0};
    std::atomic<bool> outOfRange{false};
    // The worker reads the manager through this, not through rig.manager,
    // which the teardown below resets.
    CaptureQueueManager* const manager = rig.manager.get();
    manager->onChange = [&changes, &outOfRange, manager]
    {
        changes.fetch_add(1);
        // The range test is written as a negation so that NaN, which fails every such comparison,
        // counts as out of range too.
        for (const auto& view : manager->getJobViews())
            if (!(view.progress >= 0.0f && view.progress <= 1.0f))
                outOfRange = true;
    };

    std::atomic<bool> running{true};
    std::mutex futuresMutex;
    std::vector<future::detail::Future<CaptureOutputData>> fetches;
    std::vector<future::detail::Future<void>> mutations;
    // Ids of their own for added jobs: an id that exists already would be a
    // conflict retried for seconds.
    std::atomic<int> nextAdded{0};
    // The last two bytes carry the counter, high byte first: 300 becomes 0x01 0x2C. That is unique
    // for 65536 adds, far more than four threads pausing 5 ms a round can make in 2 s.
    const auto addedId = [](int n)
    {
        UUID::Bytes bytes = idOf(0).data();
        bytes[13] = 0xAD;
        bytes[14] = static_cast<std::uint8_t>(n >> 8);
        bytes[15] = static_cast<std::uint8_t>(n);
        return UUID(bytes);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                // A fixed seed per thread repeats that thread's choices from run to run; the
                // interleaving still varies.
                std::mt19937 random(static_cast<unsigned>(t));
                while (running)
                {
                    const UUID id = idOf(static_cast<std::uint8_t>(1 + random() % 4));
                    switch (random() % 9)
                    {
                    case 0: rig.manager->approve(id); break;
                    case 1: rig.manager->reject(id, "thin"); break;
                    case 2: rig.manager->cancel(id); break;
                    case 3: rig.manager->restart(id); break;
                    case 4: rig.manager->triggerSync(); break;
                    case 5: rig.manager->triggerUpdate(); break;
                    case 6:
                        rig.manager->add({addedId(nextAdded.fetch_add(1)), hashOf('b'), parametersNamed("added"), rig.user,
                                          static_cast<std::int64_t>(random() % 5000)});
                        break;
                    case 7:
                    {
                        // The call is made before the lock is taken, so the mutex covers just the
                        // push and does not serialise the manager calls under test.
                        auto fetched = rig.manager->fetchOutputData(id);
                        std::lock_guard lock(futuresMutex);
                        fetches.push_back(std::move(fetched));
                        break;
                    }
                    default:
                    {
                        auto mutated = rig.manager->mutateJob(id,
                                                              [](CaptureJob& job)
                                                              {
                                                                  job.cancelled = !job.cancelled;
                                                                  return true;
                                                              });
                        std::lock_guard lock(futuresMutex);
                        mutations.push_back(std::move(mutated));
                    }
                    }
                    std::this_thread::sleep_for(5ms);
                }
            });
    threads.emplace_back(
        [&]
        {
            while (running)
            {
                rig.manager->periodicUpdate();
                std::this_thread::sleep_for(1ms);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back(
            [&]
            {
                while (running)
                    for (const auto& view : rig.manager->getJobViews())
                        if (!(view.progress >= 0.0f && view.progress <= 1.0f))
                            outOfRange = true;
            });

    std::this_thread::sleep_for(2s);
    // The threads have to be joined before the manager is reset and before the vectors are read,
    // which below happens without the mutex.
    running = false;
    for (auto& thread : threads)
        thread.join();

    // Then a teardown while a sync waits on a list the stand-in holds back.
    rig.standin.control("POST", "faults", {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"delayMs", 5000}});
    rig.manager->triggerSync();
    // Gives the worker time to reach the held request. The reply would then still be about 4.8 s
    // away, so a teardown under 2 s cannot have waited for it.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    rig.manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    EXPECT_FALSE(outOfRange.load());
    EXPECT_GT(changes.load(), 0);
    std::size_t settled = 0;
    for (auto& fetched : fetches)
    {
        // Settled futures answer at once; a pending one would time out.
        try
        {
            // A value and a stored error both count as settled. The timeout has its own handler
            // ahead of the general one, so a pending future is left out of the count.
            fetched.waitFor(0ms);
            ++settled;
        }
        catch (const future::detail::WaitTimeout&)
        {
        }
        catch (const std::exception&)
        {
            ++settled;
        }
    }
    for (auto& mutated : mutations)
    {
        try
        {
            mutated.waitFor(0ms);
            ++settled;
        }
        catch (const future::detail::WaitTimeout&)
        {
        }
        catch (const std::exception&)
        {
            ++settled;
        }
    }
    EXPECT_EQ(settled, fetches.size() + mutations.size());
    // Without at least one future of each kind the count above would hold trivially.
    EXPECT_FALSE(fetches.empty());
    EXPECT_FALSE(mutations.empty());
}

} // namespace captureQueueConcurrencyTest
