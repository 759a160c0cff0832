#pragma once

// The library service as far as the service container needs it today: the
// user check it waits for at start-up, the start-up sync it starts and the
// periodic step of its tick. Items, folders and their synchronisation come
// with the library itself; until then each operation does the least that its
// callers can rely on, on the library's own worker ("Library").

#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/taskQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class LocalDatabase;
class BlobStore;
class ContentLoader;
class UserManager;
namespace backendAPI
{
class BackendAPI;
}

class Library
{
public:
    static constexpr std::int64_t periodicIntervalMs = 120000;

    // timerClock: for tests (empty: the steady clock).
    Library(std::shared_ptr<LocalDatabase> database, std::shared_ptr<backendAPI::BackendAPI> api,
            std::shared_ptr<ContentLoader> contentLoader, std::shared_ptr<UserManager> users,
            std::shared_ptr<BlobStore> blobStore, qdx::core::IntervalTimer::Clock timerClock = {});
    // Stops the worker; work still queued is dropped (its futures fail with "Shutting down").
    ~Library();

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Reads the database's identifier (which names this replica) on the
    // library's worker and resolves.
    future::detail::Future<void> checkUser();

    // Resolves on the library's worker: there is nothing to synchronise yet.
    future::detail::Future<void> doStartupSync();

    // When the 120 s interval is due, queues the periodic step (nothing yet).
    // Returns at once. One thread at a time (the container's tick).
    void periodicUpdate();

    // Periodic steps queued so far.
    int periodicStepsQueued() const { return periodicSteps.load(); }

    // Test aid: while set, checkUser answers never (its promise is kept
    // unsettled until the library goes), standing for a user check that hangs.
    static std::atomic<bool> checkUserHangsForTests;

private:
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<ContentLoader> contentLoader;
    std::shared_ptr<UserManager> users;
    std::shared_ptr<BlobStore> blobStore;
    qdx::core::IntervalTimer periodicTimer;
    std::atomic<int> periodicSteps{0};
    std::vector<future::detail::Promise<void>> unanswered;
    // Last: stopped first, before what its tasks use is released.
    qdx::core::SerializedTaskQueue queue{"Library"};
};
