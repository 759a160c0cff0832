#pragma once

// The capture queue as far as the service container needs it today: its
// 30 s synchronisation interval and the two triggers that the container's
// tick pulls, one of them in every tick. The jobs themselves come with the
// capture queue; until then each trigger queues an empty step on the
// manager's own worker ("CaptureQueueManager").

#include "core/intervalTimer.h"
#include "core/taskQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class LocalDatabase;
class BlobStore;
class UserManager;
namespace backendAPI
{
class BackendAPI;
}

class CaptureQueueManager
{
public:
    static constexpr std::int64_t syncIntervalMs = 30000;

    // The first synchronisation is due at once. timerClock: for tests
    // (empty: the steady clock).
    CaptureQueueManager(std::shared_ptr<BlobStore> blobStore, std::shared_ptr<backendAPI::BackendAPI> api,
                        std::shared_ptr<LocalDatabase> database, std::shared_ptr<UserManager> users,
                        qdx::core::IntervalTimer::Clock timerClock = {});
    // Stops the worker, dropping queued steps, then releases the services.
    ~CaptureQueueManager();

    CaptureQueueManager(const CaptureQueueManager&) = delete;
    CaptureQueueManager& operator=(const CaptureQueueManager&) = delete;

    // The tick's step: triggerSync when the interval is due, else
    // triggerUpdate. One thread at a time.
    void periodicUpdate();

    // Queue a synchronisation (followed by an update of the job views), or an
    // update alone. Return at once.
    void triggerSync();
    void triggerUpdate();

    int syncsTriggered() const { return syncs.load(); }
    int updatesTriggered() const { return updates.load(); }

    // Test aid: called at the start of each trigger; what it throws leaves the trigger.
    std::function<void()> beforeTriggerForTests;

private:
    std::shared_ptr<BlobStore> blobStore;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<UserManager> users;
    qdx::core::IntervalTimer syncTimer;
    std::atomic<int> syncs{0};
    std::atomic<int> updates{0};
    // Last: stopped first, before the services its tasks use are released.
    qdx::core::SerializedTaskQueue queue{"CaptureQueueManager"};
};
