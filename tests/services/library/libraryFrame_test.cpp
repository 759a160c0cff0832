// The library service's frame: the user check that binds it to the logged-in
// user and this installation, the order in which its queued operations run,
// the status check that its tick queues, and the real library in the service
// container.

#include "libraryRig.h"
#include "services/services.h"
#include "support/factoryLibrary.h"
#include "support/servicesRig.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace libraryFrameTest
{
using namespace libraryTest;
using qdx::core::parseUUID;
using qdx::core::UUID;

namespace
{
// Searching backwards from position 0 can match only at the start of the line, so a message that
// merely contains the word is not counted.
std::vector<std::string> warnings(testSupport::LogLines& log)
{
    std::vector<std::string> found;
    for (const auto& line : log.all())
        if (line.rfind("WARNING: ", 0) == 0)
            found.push_back(line);
    return found;
}

// A root that no database would deliver, recognisable by its key. Planted in the state, it shows
// whether a user check replaced the root or left it alone.
LibraryEntry markerRoot()
{
    LibraryEntry root;
    root.key = "the root loaded before";
    root.type = LibraryItem::Type::Root;
    return root;
}
} // namespace

//==============================================================================
TEST(LibraryFrame, TheUserCheckBindsOnlyALoggedInUserOfAKnownInstallation)
{
    // The state of the user manager at the moment the library under test checks it.
    enum class Users
    {
        NobodyAfterAnn,         // ann was bound, then logged out
        AnnWithoutInstallation, // logged in, but the identifier was never ensured
        Ann,
    };
    // The two ways of not binding differ: with nobody logged in the check succeeds and logs a
    // warning, while a missing installation identifier fails the future and logs no warning.
    const struct
    {
        const char* label;
        Users users;
        int checks;
        std::string error; // of the last check
        bool bound;
        std::size_t warnings;
    } cases[] = {
        {"nobody logged in", Users::NobodyAfterAnn, 1, "", false, 1},
        {"a user but no installation identifier", Users::AnnWithoutInstallation, 1, "Site not set", false, 0},
        {"a user of this installation", Users::Ann, 1, "", true, 0},
        {"the same user checked twice", Users::Ann, 2, "", true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        LibraryRig rig;
        auto users = rig.users;
        if (c.users == Users::AnnWithoutInstallation)
        {
            // A second user manager over the same account data, logged in directly instead of
            // through the rig, so that the installation identifier is never set on it.
            users = rig.account.makeUsers();
            ASSERT_TRUE(users->logIn("ann", "pw-ann", "").wait());
        }
        else
        {
            rig.logInAnn();
        }
        // Constructed here and not by the rig, because the case decides which user manager it
        // gets. The clock callback refers to the rig, which is declared earlier and so outlives
        // the library.
        auto library =
            std::make_unique<TestLibrary>(rig.account.database, rig.account.api, rig.contentLoader, users,
                                          rig.blobStore, [&rig] { return rig.nowNs.load(); });
        if (c.users == Users::NobodyAfterAnn)
        {
            // Binds Ann first, so that the empty binding expected later proves that the check
            // cleared it and not merely that it was never set.
            library->checkUser().wait();
            ASSERT_TRUE(library->bindingForTests().wait().replicaId);
            users->logOut().wait();
        }
        // Planted after the preparatory check, because a check that binds reloads the root and
        // would overwrite the marker.
        library->updateState([](Library::ServiceState& s) { s.root = markerRoot(); });
        library->periodicUpdate(); // takes what the arrangement raised
        const int checksBefore = library->statusChecksQueued();

        // Opened after the preparation, so that only warnings from the checks below are counted.
        testSupport::LogLines log;
        std::optional<std::string> firstReplica;
        for (int i = 0; i < c.checks; ++i)
        {
            // Only the last check may fail with the case's error. With two checks, the first is
            // expected to give an empty text and the second c.error.
            EXPECT_EQ(errorOf(library->checkUser()), i + 1 == c.checks ? c.error : "");
            if (i == 0)
                firstReplica = library->bindingForTests().wait().replicaId;
        }
        const auto binding = library->bindingForTests().wait();
        const auto lines = warnings(log);
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings > 0)
        {
            EXPECT_EQ(lines[0].rfind("WARNING: Not refreshing library: User not logged in (library.cpp:", 0),
                      0u)
                << lines[0];
        }

        // A bound check makes the status check due at the next tick.
        library->periodicUpdate();
        EXPECT_EQ(library->statusChecksQueued() - checksBefore, c.bound ? 1 : 0);
        // Without a user the library drops its binding but does not touch the loaded root, so the
        // marker must still be there.
        if (!c.bound)
        {
            EXPECT_EQ(binding.userId, std::nullopt);
            EXPECT_EQ(binding.replicaId, std::nullopt);
            EXPECT_EQ(library->getState().root, markerRoot());
            continue;
        }
        EXPECT_EQ(binding.userId, parseUUID(rig.account.ann.id));
        ASSERT_TRUE(binding.replicaId);
        const std::string& replica = *binding.replicaId;
        // 45 characters are the 36 of the installation's UUID, a colon and the 8 of the database
        // id. The next check compares the parts themselves.
        EXPECT_EQ(replica.size(), 45u);
        EXPECT_EQ(replica, rig.storedInstallationId() + ":" + rig.account.database->databaseId());
        // A repeated check must arrive at the same replica id.
        EXPECT_EQ(replica, firstReplica);
    }
}

//==============================================================================
// A long task holds the worker until the test opens its gate: what was queued
// behind it, the public operations among them, completes after it, in call
// order.
TEST(LibraryFrame, OperationsQueuedBehindALongTaskCompleteAfterItInCallOrder)
{
    LibraryRig rig;
    rig.logInAnn();
    // The start-up synchronisation merges the factory library in.
    testSupport::seedLibrary(testSupport::factoryLibrary(parseUUID(rig.account.bob.id)).build(), rig.account.standin,
                             {.userRoot = false});
    auto library = rig.makeLibrary();

    // The continuations may run on another thread than the test, which reads the list while
    // operations are still queued.
    std::mutex orderMutex;
    std::vector<std::string> completed;
    // Returns a callback that copies its label but refers to the mutex and the list. Both must
    // outlive the callbacks, which is why the test waits for all the futures before it ends.
    const auto record = [&](std::string label)
    {
        return [&, label]
        {
            const std::lock_guard lock(orderMutex);
            completed.push_back(label);
        };
    };

    // The first operation waits on this gate and so occupies the worker until the test resolves
    // it. The order is thereby fixed without relying on sleeps.
    auto gate = future::detail::makePromise<void>();
    std::vector<future::detail::Future<void>> futures;
    futures.push_back(
        library->enqueueOperation([opened = std::move(gate.future)]() mutable { opened.wait(); })
            .then(record("long task")));
    futures.push_back(library->enqueueOperation([] {}).then(record("operation 1")));
    futures.push_back(library->checkUser().then(record("checkUser")));
    // This operation yields a value, so its continuation must accept one; the wrapper drops it and
    // records the label.
    futures.push_back(
        library->enqueueOperation([] { return 2; }).then([r = record("operation 2")](int) { r(); }));
    // The longest of the queued operations, with backend requests of its own. The binding query
    // behind it must still wait until it has finished.
    futures.push_back(library->doStartupSync().then(record("doStartupSync")));
    futures.push_back(library->bindingForTests().then([r = record("binding")](Library::Binding) { r(); }));

    {
        const std::lock_guard lock(orderMutex);
        // Has to remain a non-fatal check: leaving the test here would skip the resolve below, and
        // the worker would wait on the closed gate.
        EXPECT_EQ(completed, std::vector<std::string>{}) << "nothing completes while the long task runs";
    }
    // Must come before the waits, since none of the futures can complete while the gate is closed.
    gate.promise.resolve();
    for (auto& f : futures)
        f.wait();
    EXPECT_EQ(completed, (std::vector<std::string>{"long task", "operation 1", "checkUser", "operation 2",
                                                   "doStartupSync", "binding"}));
}

// The worker has to survive whatever a task throws, including a value that is not an exception
// object, and go on with the tasks queued behind it.
TEST(LibraryFrame, AThrowingTaskFailsOnlyItsOwnFuture)
{
    const struct
    {
        const char* label;
        std::function<void()> body;
        std::string error;
    } cases[] = {
        {"a runtime error", [] { throw std::runtime_error("broken"); }, "broken"},
        {"a logic error", [] { throw std::logic_error("misused"); }, "misused"},
        {"no std::exception", [] { throw 42; }, "<not a std::exception>"},
    };
    LibraryRig rig;
    rig.logInAnn();
    auto library = rig.makeLibrary();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // All three are queued before any result is looked at, so the two that follow run behind a
        // task that throws.
        auto failing = library->enqueueOperation(c.body);
        auto next = library->enqueueOperation([] { return 7; });
        auto check = library->checkUser();
        EXPECT_EQ(next.wait(), 7);
        check.wait();
        // Read last, after both successors have completed, which shows that the error stays with
        // its own future.
        EXPECT_EQ(settledError(failing), c.error);
    }
    // The binding made by the checks still stands after three failed tasks.
    EXPECT_TRUE(library->bindingForTests().wait().replicaId);
}

//==============================================================================
TEST(LibraryFrame, RootChangesBetweenTwoTicksQueueOneStatusCheckAtTheNextTick)
{
    LibraryRig rig;
    rig.logInAnn();
    auto library = rig.makeLibrary();

    // Ann has no local root yet: each check logs that (ERROR) as it reloads.
    for (int change = 0; change < 5; ++change)
        library->checkUser().wait();
    // Opened only now, so that the errors the five checks logged do not count in the final
    // expectation.
    testSupport::LogLines log;
    EXPECT_EQ(library->statusChecksQueued(), 0) << "only a tick queues it";
    library->periodicUpdate();
    EXPECT_EQ(library->statusChecksQueued(), 1);
    // Three more seconds are far below the two-minute interval, so a further status check could
    // only come from a change that had not been cleared.
    for (int tick = 0; tick < 3; ++tick)
    {
        rig.advanceMs(1000);
        library->periodicUpdate();
    }
    EXPECT_EQ(library->statusChecksQueued(), 1);

    // Queued does not mean run: the status check has to finish before the log can show whether it
    // failed.
    library->drain();
    EXPECT_EQ(log.errors(), std::vector<std::string>{}) << "the check ran and did not fail";
}

// Nobody logs in and no user check is made, so elapsed time is the only thing that can make a
// status check due.
TEST(LibraryFrame, WithoutChangesTheStatusCheckIsQueuedAtTheFirstTickPastTheInterval)
{
    // The interval is 120000 ms and has to be exceeded, not just reached: nothing at 120000, one
    // check at 120001. The next period counts from that tick, so 240001 is exactly 120000 later
    // and still too early, while 240002 queues the second.
    const struct
    {
        std::int64_t ms; // since the library was made
        int queued;      // status checks queued so far
    } ticks[] = {
        {1000, 0}, {119999, 0}, {120000, 0}, {120001, 1}, {120002, 1}, {240001, 1}, {240002, 2},
    };
    LibraryRig rig;
    auto library = rig.makeLibrary();
    std::int64_t at = 0;
    for (const auto& tick : ticks)
    {
        SCOPED_TRACE(tick.ms);
        // The table gives absolute times but the clock moves by steps, so the step is the
        // difference: 119999 - 1000 = 118999 for the second row.
        rig.advanceMs(tick.ms - at);
        at = tick.ms;
        library->periodicUpdate();
        EXPECT_EQ(library->statusChecksQueued(), tick.queued);
    }
}

//==============================================================================
// The container starts with the real library and a stored log-in: its
// start-up waits for the user check, which bound the library to the stored
// user and the installation identifier the session restore stored.
TEST(LibraryFrame, TheContainerStartsTheRealLibraryBoundToTheStoredSession)
{
    servicesTest::ServicesScope scope;
    // Has to precede the creation of the services, which restore the stored session as they start.
    servicesTest::seedSession(scope.dataFolder(), servicesTest::seededUserId);
    auto services = getGlobalServices();
    ASSERT_NE(services->library, nullptr);
    // Compares the exact dynamic type, so a test double derived from the library would not pass.
    EXPECT_EQ(typeid(*services->library), typeid(Library));

    const auto stored = services->localDatabase->getGlobal("installationId").wait();
    ASSERT_TRUE(stored);
    EXPECT_EQ(services->userManager->getStatus().installationId, parseUUID(*stored));
    // Needs no wait for the start-up, as the user check is already done when the container is
    // returned.
    const auto binding = services->library->bindingForTests().wait();
    EXPECT_EQ(binding.userId, parseUUID(servicesTest::seededUserId));
    // The same form as in the user check test: the stored installation identifier, a colon and the
    // database id.
    EXPECT_EQ(binding.replicaId, *stored + ":" + services->localDatabase->databaseId());
}

} // namespace libraryFrameTest
