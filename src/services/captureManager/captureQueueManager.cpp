#include "services/captureManager/captureQueueManager.h"

CaptureQueueManager::CaptureQueueManager(std::shared_ptr<BlobStore> blobStore_,
                                         std::shared_ptr<backendAPI::BackendAPI> api_,
                                         std::shared_ptr<LocalDatabase> database_,
                                         std::shared_ptr<UserManager> users_,
                                         qdx::core::IntervalTimer::Clock timerClock)
    : blobStore(std::move(blobStore_)),
      api(std::move(api_)),
      database(std::move(database_)),
      users(std::move(users_)),
      syncTimer(syncIntervalMs, std::move(timerClock))
{
    syncTimer.forceNextRun();
}

CaptureQueueManager::~CaptureQueueManager() = default;

void CaptureQueueManager::periodicUpdate()
{
    if (syncTimer.shouldRun())
        triggerSync();
    else
        triggerUpdate();
}

void CaptureQueueManager::triggerSync()
{
    if (beforeTriggerForTests)
        beforeTriggerForTests();
    ++syncs;
    queue.enqueue([] {});
    queue.enqueue([] {});
}

void CaptureQueueManager::triggerUpdate()
{
    if (beforeTriggerForTests)
        beforeTriggerForTests();
    ++updates;
    queue.enqueue([] {});
}
