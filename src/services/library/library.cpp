#include "services/library/library.h"

#include "core/logging.h"
#include "services/account/userManager.h"
#include "services/store/localDatabase.h"

#include <chrono>
#include <stdexcept>

namespace
{
// Whether a failure is only the library going away: a wait cut short by the
// stop signal, or a task the worker dropped without running it.
bool isLibraryShutdown(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const qdx::core::ShuttingDown&)
    {
        return true;
    }
    catch (const std::runtime_error& e)
    {
        return std::string_view(e.what()) == "Shutting down";
    }
    catch (...)
    {
        return false;
    }
}

qdx::core::UUIDv7Generator makeLibraryIdGenerator(const std::optional<Library::IdSource>& source)
{
    if (source)
        return qdx::core::UUIDv7Generator(source->clock, source->seed);
    return qdx::core::UUIDv7Generator();
}
} // namespace

Library::Library(std::shared_ptr<LocalDatabase> database_, std::shared_ptr<backendAPI::BackendAPI> api_,
                 std::shared_ptr<ContentLoader> contentLoader_, std::shared_ptr<UserManager> users_,
                 std::shared_ptr<BlobStore> blobStore_, qdx::core::IntervalTimer::Clock timerClock,
                 WallClock wallClock_, std::optional<IdSource> idSource, RetryPacing occPacing_)
    : database(std::move(database_)), api(std::move(api_)), contentLoader(std::move(contentLoader_)),
      users(std::move(users_)), blobStore(std::move(blobStore_)),
      idGenerator(makeLibraryIdGenerator(idSource)), statusTimer(periodicIntervalMs, std::move(timerClock)),
      wallClock(std::move(wallClock_)), occPacing(std::move(occPacing_)), outstanding(makeOutstandingCalls())
{
    // A rerun's pause ends with the service, like every other wait of a task.
    if (!occPacing.sleep)
        occPacing.sleep = [this](std::chrono::milliseconds pause) { stopSignal.sleepFor(pause); };
}

Library::~Library()
{
    {
        const std::lock_guard lock(mutex);
        cancelled = true;
    }
    stopSignal.requestStop();
    lifetime.close();
    // Work that runs off the queue stops at its next step, which may never
    // come while a blob or a request stalls: what callers hold settles now.
    shutDownOutstandingCalls();
    // The queue, the last member, goes first: it joins the worker, whose
    // running task now fails at its next wait, and drops the rest.
}

Library::ServiceState Library::getState()
{
    const std::lock_guard lock(mutex);
    return state;
}

void Library::updateState(const std::function<void(ServiceState&)>& change)
{
    const std::lock_guard lock(mutex);
    change(state);
}

void Library::signalRootChanged()
{
    statusTimer.forceNextRun();
}

qdx::core::DateTime Library::now() const
{
    if (wallClock)
        return qdx::core::DateTime{wallClock()};
    return qdx::core::currentDateTime();
}

//==============================================================================
future::detail::Future<void> Library::checkUser()
{
    return enqueueOperation(
        [this]
        {
            userId.reset();
            replicaId.reset();
            // One copy of the status: the user and the identifier belong together.
            const UserManager::Status status = users->getStatus();
            if (!status.user)
            {
                LOG_WARNING("Not refreshing library: User not logged in");
                return;
            }
            if (!status.installationId)
                throw std::runtime_error("Site not set");
            userId = status.user->id;
            replicaId = status.installationId->toString() + ":" + database->databaseId();
            signalRootChanged();
            reloadRoot();
        });
}

//==============================================================================
void Library::periodicUpdate()
{
    if (statusTimer.shouldRun())
        queuePeriodicStep();
}

void Library::queuePeriodicStep()
{
    // Nobody waits for the check; a failure is only logged, and a check cut
    // short by teardown is no failure.
    enqueueOperation([this] { updateSyncStatus(); })
        .catchError(
            [](std::exception_ptr error)
            {
                if (!isLibraryShutdown(error))
                    LOG_ERROR(
                        "Library: sync status check failed: " << future::detail::exceptionMessage(error));
            });
}

//==============================================================================
future::detail::Future<Library::Binding> Library::bindingForTests()
{
    return enqueueOperation([this] { return Binding{userId, replicaId}; });
}
