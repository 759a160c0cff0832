#pragma once

// The library service as far as the service container needs it today: the
// user check it waits for at start-up, the start-up sync it starts and the
// periodic step of its tick. Items, folders and their synchronisation come
// with the library itself; until then each operation does the least that its
// callers can rely on, on the library's own worker ("Library").

#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/taskQueue.h"

#include <cstdint>
#include <memory>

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
    virtual ~Library();

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Reads the database's identifier (which names this replica) on the
    // library's worker and resolves. Virtual so that the container can be
    // given a library whose check misbehaves (GlobalServices::setLibraryFactory).
    virtual future::detail::Future<void> checkUser();

    // Resolves on the library's worker: there is nothing to synchronise yet.
    future::detail::Future<void> doStartupSync();

    // When the 120 s interval is due, queues the periodic step. Returns at
    // once. One thread at a time (the container's tick).
    void periodicUpdate();

protected:
    // Queues the periodic step (nothing yet) onto the worker; called by
    // periodicUpdate, on its thread, each time the interval is due.
    virtual void queuePeriodicStep();

private:
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<ContentLoader> contentLoader;
    std::shared_ptr<UserManager> users;
    std::shared_ptr<BlobStore> blobStore;
    qdx::core::IntervalTimer periodicTimer;
    // Last: stopped first, before what its tasks use is released.
    qdx::core::SerializedTaskQueue queue{"Library"};
};
