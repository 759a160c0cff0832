#include "services/library/library.h"

#include "services/store/localDatabase.h"

Library::Library(std::shared_ptr<LocalDatabase> database_, std::shared_ptr<backendAPI::BackendAPI> api_,
                 std::shared_ptr<ContentLoader> contentLoader_, std::shared_ptr<UserManager> users_,
                 std::shared_ptr<BlobStore> blobStore_, qdx::core::IntervalTimer::Clock timerClock)
    : database(std::move(database_)),
      api(std::move(api_)),
      contentLoader(std::move(contentLoader_)),
      users(std::move(users_)),
      blobStore(std::move(blobStore_)),
      periodicTimer(periodicIntervalMs, std::move(timerClock))
{
}

Library::~Library() = default;

future::detail::Future<void> Library::checkUser()
{
    return queue.enqueueWithFuture(
        [database = database]
        {
            if (database == nullptr)
                throw std::runtime_error("Library has no database");
            (void)database->databaseId();
        });
}

future::detail::Future<void> Library::doStartupSync()
{
    return queue.enqueueWithFuture([] {});
}

void Library::periodicUpdate()
{
    if (periodicTimer.shouldRun())
        queuePeriodicStep();
}

void Library::queuePeriodicStep()
{
    auto pair = future::detail::makePromise<void>();
    queue.enqueue([promise = pair.promise] { promise.resolve(); });
}
