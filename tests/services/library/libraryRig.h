#pragma once

// The library service over a migrated database file of the test's own, the
// stand-in backend, a blob store and content loader on them, and a user
// manager; the status timer's clock is in the test's hands.

#include "services/library/library.h"

#include "../account/accountRig.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "support/errorText.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace libraryTest
{
using namespace std::chrono_literals;

// The library with its queue, its locked state update and the status checks
// it queues in the test's reach.
class TestLibrary : public Library
{
public:
    using Library::enqueueOperation;
    using Library::Library;
    using Library::updateState;

    int statusChecksQueued() const { return statusChecks.load(); }

    // Returns once everything queued before has run.
    void drain() { bindingForTests().wait(); }

protected:
    void queuePeriodicStep() override
    {
        ++statusChecks;
        Library::queuePeriodicStep();
    }

private:
    std::atomic<int> statusChecks{0};
};

// What a future holds once settled: its error's text, "" for a value;
// nullopt while it is still pending. Never waits.
template <typename T> std::optional<std::string> settledError(future::detail::Future<T>& future)
{
    try
    {
        future.waitFor(0ms);
        return std::string();
    }
    catch (const future::detail::WaitTimeout&)
    {
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        return std::string(e.what());
    }
    catch (...)
    {
        return std::string("<not a std::exception>");
    }
}

struct LibraryRig
{
    // The user manager as a start-up leaves it: the installation identifier
    // ensured, nobody logged in yet.
    LibraryRig() { users->refreshUserAuth().wait(); }

    void logInAnn() { ASSERT_TRUE(users->logIn("ann", "pw-ann", "").wait()); }

    std::unique_ptr<TestLibrary> makeLibrary()
    {
        return std::make_unique<TestLibrary>(account.database, account.api, contentLoader, users, blobStore,
                                             [this] { return nowNs.load(); });
    }

    // The installation identifier as stored.
    std::string storedInstallationId() { return account.globals().at("installationId"); }

    void advanceMs(std::int64_t ms) { nowNs += ms * 1'000'000; }

    accountTest::AccountRig account;
    std::shared_ptr<UserManager> users{account.makeUsers()};
    std::shared_ptr<BlobStore> blobStore =
        std::make_shared<BlobStore>(account.database, account.api, account.folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> contentLoader =
        std::make_shared<LocalContentLoader>(account.database, blobStore);
    std::atomic<std::int64_t> nowNs{0};
};

} // namespace libraryTest
