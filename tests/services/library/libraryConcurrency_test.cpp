// The library service under concurrent use: copies of its state taken while
// a task updates it, and a teardown while a task waits on a stalled backend
// with more queued behind it.

#include "libraryRig.h"

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

namespace libraryConcurrencyTest
{
using namespace libraryTest;

// A task moves the sync progress and status on in many small locked steps;
// each step passes through values that no reader may see (completed above
// total, an invalid phase or status) before it ends on valid ones. Four
// threads copy the state all the while: no copy shows a step half done.
TEST(LibraryConcurrency, GetStateNeverShowsAHalfDoneUpdate)
{
    constexpr int steps = 20000;
    LibraryRig rig;
    auto library = rig.makeLibrary();

    std::atomic<bool> done{false};
    auto updates = library->enqueueOperation(
        [&library = *library, &done]
        {
            for (int step = 1; step <= steps; ++step)
                library.updateState(
                    [step](Library::ServiceState& s)
                    {
                        auto& progress = s.syncProgress ? *s.syncProgress : s.syncProgress.emplace();
                        progress.phase = -1;
                        s.syncStatus = static_cast<Library::SyncStatus>(-1);
                        // Kept in this order by the compiler, so that an
                        // unlocked copy could catch each value.
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                        progress.completed = step;
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                        progress.total = step;
                        progress.phase = 1 + step % 2;
                        s.syncStatus = static_cast<Library::SyncStatus>(step % 6);
                    });
            done = true;
        });

    std::atomic<int> copies{0};
    std::atomic<int> mixtures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back(
            [&]
            {
                do
                {
                    const auto state = library->getState();
                    const auto status = static_cast<std::int32_t>(state.syncStatus);
                    if (status < 0 || status > 5)
                        ++mixtures;
                    if (state.syncProgress)
                    {
                        const auto& p = *state.syncProgress;
                        if (p.completed > p.total || p.phase < 1 || p.phase > 2)
                            ++mixtures;
                    }
                    ++copies;
                } while (!done);
            });
    updates.wait();
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(mixtures.load(), 0) << "of " << copies.load() << " copies";
    EXPECT_GE(copies.load(), 4);
    EXPECT_EQ(library->getState().syncProgress, (Library::SyncProgress{1 + steps % 2, steps, steps}));
}

// The running task waits on a backend request that the stand-in holds back
// for 60 s; ten operations are queued behind it. Destroying the library ends
// that wait at once: the destruction returns within a bound, the task writes
// nothing after its wait, and every future settles with "Shutting down".
TEST(LibraryConcurrency, DestructionWithWorkInFlightReturnsAtOnceAndSettlesEveryFuture)
{
    LibraryRig rig;
    rig.logInAnn();
    rig.account.fault({{"method", "GET"}, {"path", "/api/v1/user"}, {"delayMs", 60000}});
    auto library = rig.makeLibrary();

    auto waiting = future::detail::makePromise<void>();
    auto pastTheWait = std::make_shared<std::atomic<bool>>(false);
    std::vector<future::detail::Future<void>> settled;
    settled.push_back(library->enqueueOperation(
        [api = rig.account.api, waiting = waiting.promise, pastTheWait]
        {
            auto reply = api->getCurrentUser();
            waiting.resolve();
            reply.wait();
            *pastTheWait = true;
        }));
    // Ten behind it, the public operations among them.
    std::vector<future::detail::Future<int>> values;
    std::vector<future::detail::Future<Library::Binding>> bindings;
    for (int i = 0; i < 2; ++i)
    {
        settled.push_back(library->checkUser());
        settled.push_back(library->doStartupSync());
        bindings.push_back(library->bindingForTests());
        values.push_back(library->enqueueOperation([i] { return i; }));
        settled.push_back(library->enqueueOperation([pastTheWait] { *pastTheWait = true; }));
    }
    const int queued = static_cast<int>(settled.size() + values.size() + bindings.size()) - 1;
    ASSERT_EQ(queued, 10);
    waiting.future.wait();

    const auto start = std::chrono::steady_clock::now();
    library.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 3s);

    int shutDown = 0;
    const auto count = [&shutDown](auto& future)
    {
        const auto error = settledError(future);
        EXPECT_EQ(error, "Shutting down");
        shutDown += error == "Shutting down";
    };
    for (auto& f : settled)
        count(f);
    for (auto& f : values)
        count(f);
    for (auto& f : bindings)
        count(f);
    EXPECT_FALSE(pastTheWait->load());
    std::cout << "FIGURE library-shutdown: ms="
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
              << " queued=" << queued << " settled=" << shutDown << std::endl;
    EXPECT_EQ(shutDown, 11);
}

} // namespace libraryConcurrencyTest
