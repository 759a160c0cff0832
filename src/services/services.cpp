/*
 * Builds the services that one process shares, polls them and takes them down again.
 * getGlobalServices hands out the live container or makes one; its constructor runs start, which
 * creates the services in dependency order, waits a limited time for the migrations, the session
 * and the user checks, then starts the tick and the startup sync. A failed start and the
 * destructor both end in releaseAll. Each processor instance holds the container through
 * InstanceServices, whose own timer polls its signal flow. The look-and-feel, the library factory
 * and the wait limit are process-wide state that outlives a container.
 */
#include "services/services.h"

#include "core/logging.h"
#include "core/platform.h"
#include "core/programVersion.h"
#include "core/privateFiles.h"
#include "services/account/analytics.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/backend/backendOrigin.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/gravelumeLookAndFeel.h"
#include "ui/core/juceBackend/registerNativeComponents.h"
#include "ui/core/resources/uiResourceManager.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#ifndef GRAVELUME_INSTALL_PREFIX
// Applies only when the build sets no prefix; it is the last place the resources are looked for.
#define GRAVELUME_INSTALL_PREFIX "/usr/local"
#endif

namespace
{
const std::string userAgent = std::string("GravelumeClient/v") + qdx::core::programVersion;
constexpr int tickIntervalMs = 1000;
constexpr int instancePollIntervalMs = 100;

// Read afresh for each wait, not once per start-up: the four waits in start may together take up
// to 4 x 30000 ms = 120 s by default.
std::atomic<std::int64_t> startupWaitMs{30000};

std::mutex libraryFactoryMutex;
GlobalServices::LibraryFactory libraryFactory; // guarded by libraryFactoryMutex

std::shared_ptr<Library> makeLibrary(const GlobalServices& services)
{
    GlobalServices::LibraryFactory factory;
    {
        // Only the copy is made under the lock. The factory runs after it is released, so a
        // factory that calls setLibraryFactory does not deadlock on this non-recursive mutex.
        const std::lock_guard lock(libraryFactoryMutex);
        factory = libraryFactory;
    }
    // The factory must return a library: start calls checkUser on the result without testing for
    // null.
    if (factory)
        return factory(services);
    return std::make_shared<Library>(services.localDatabase, services.backendAPI, services.contentLoader,
                                     services.userManager, services.blobStore);
}

// The one look-and-feel of the process; only the container's constructor and
// destructor touch it (and the framework's default that points at it).
std::unique_ptr<GravelumeLookAndFeel>& lookAndFeelOwner()
{
    // As a function-local static this lives until the process exits, so releaseAll has to empty
    // it; otherwise the object would outlast the container it was made for.
    static std::unique_ptr<GravelumeLookAndFeel> owner;
    return owner;
}

std::string utf8(const std::filesystem::path& path)
{
    // u8string yields char8_t text in C++20, which does not convert to std::string, so the bytes
    // are copied over one by one.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

void announceStep(const GlobalServices& services, const char* step)
{
    // Called before the step's work, so an observer sees the state the step starts from: at
    // "database" during start-up, localDatabase is still null.
    if (GlobalServices::stepObserverForTests)
        GlobalServices::stepObserverForTests(services, step);
}

// Waits for a start-up step on the constructing (host) thread, naming the
// step when it does not answer in time.
template <typename T> T waitAtStartup(future::detail::Future<T> future, const char* step)
{
    // Only the timeout is reworded. Whatever else waitFor throws passes through unchanged and
    // fails the start-up with its own message.
    try
    {
        return future.waitFor(GlobalServices::startupWaitLimit());
    }
    catch (const future::detail::WaitTimeout& timeout)
    {
        throw std::runtime_error(std::string(step) + " did not answer: " + timeout.what());
    }
}
} // namespace

//==============================================================================
GlobalServices::Timer::Timer(std::function<void()> callback_) : callback(std::move(callback_)) {}

GlobalServices::Timer::~Timer()
{
    // Stopped here because the base destructor runs only after the callback member is gone; a
    // timer still running then could call a destroyed function.
    stopTimer();
}

void GlobalServices::Timer::timerCallback()
{
    if (callback)
        callback();
}

//==============================================================================
std::filesystem::path chooseResourcesDirectory(const std::string& overrideFolder,
                                               const std::filesystem::path& programFile,
                                               const std::filesystem::path& installPrefix)
{
    namespace fs = std::filesystem;
    // The override is taken as given, even if no such folder exists, so a wrong value is not
    // hidden by falling back to another folder.
    if (!overrideFolder.empty())
        return fs::path(overrideFolder);
    // A relative name would be looked up in whatever folder the host started in.
    if (programFile.is_absolute())
    {
        // With an error code is_directory does not throw; a path that cannot be examined simply
        // counts as no folder.
        std::error_code ignored;
        // The standalone program, as built and as installed, has its folder beside it.
        const fs::path beside = programFile.parent_path() / "resources";
        if (fs::is_directory(beside, ignored))
            return beside;
        // A plug-in lies in its bundle as <name>.vst3/Contents/<architecture>/<file>.
        const fs::path contents = programFile.parent_path().parent_path();
        // For /x/G.vst3/Contents/x86_64-linux/G.so, two parent steps give /x/G.vst3/Contents, and
        // the result is its Resources folder. The name check keeps an unrelated grandparent folder
        // from being used.
        if (contents.filename() == "Contents" && fs::is_directory(contents / "Resources", ignored))
            return contents / "Resources";
    }
    return installPrefix / "share" / "QDX" / "Gravelume" / "Resources";
}

std::filesystem::path getResourcesDirectory()
{
    const char* value = std::getenv("GRAVELUME_RESOURCES_DIR");
    // In a plug-in this is the plug-in's own shared object, not the host.
    const juce::File program = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    // An unset variable becomes the empty string, which means no override. The path goes through
    // u8path because JUCE hands out UTF-8, whatever the platform's narrow encoding is.
    return chooseResourcesDirectory(value != nullptr ? value : "",
                                    std::filesystem::u8path(program.getFullPathName().toStdString()),
                                    GRAVELUME_INSTALL_PREFIX);
}

std::chrono::milliseconds GlobalServices::startupWaitLimit()
{
    return std::chrono::milliseconds(startupWaitMs.load());
}

void GlobalServices::setStartupWaitLimit(std::chrono::milliseconds limit)
{
    startupWaitMs.store(limit.count());
}

void GlobalServices::setLibraryFactory(LibraryFactory factory)
{
    const std::lock_guard lock(libraryFactoryMutex);
    libraryFactory = std::move(factory);
}

GlobalServices::GlobalServices()
{
    try
    {
        start();
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor threw, so the cleanup has to
        // be called here. Destroying the members alone would leave the process-wide look-and-feel
        // installed.
        releaseAll();
        throw;
    }
}

GlobalServices::~GlobalServices()
{
    releaseAll();
    LOG_INFO("Services stopped");
}

void GlobalServices::start()
{
    // A steady clock, so a change of the system time during start-up cannot distort the logged
    // duration.
    const auto started = std::chrono::steady_clock::now();

    // An empty or relative folder would scatter the log, the database and the
    // blobs into whatever the host's working directory happens to be.
    const auto dataFolder = qdx::core::getDataFolder();
    if (dataFolder.empty() || !dataFolder.is_absolute())
        throw std::runtime_error("The data folder is not an absolute path: \"" + utf8(dataFolder) + "\"");
    const auto logPath = utf8(dataFolder / "gravelume.log");
    const auto databasePath = utf8(dataFolder / "gravelume.db");
    const auto blobRoot = utf8(dataFolder / "blobs");

    announceStep(*this, "log");
    // The session, the library and the log are this account's alone. A
    // folder that cannot be made is reported, and fails the database next.
    bool madePrivate = false;
    // Kept until the log is open: the log file lies in this same folder, so the outcome cannot be
    // logged before initLogging.
    std::string folderProblem;
    try
    {
        madePrivate = qdx::core::makePrivateFolder(dataFolder);
    }
    catch (const std::exception& e)
    {
        folderProblem = e.what();
    }
    qdx::core::initLogging(logPath);
    LOG_INFO("Starting services in " << utf8(dataFolder));
    if (madePrivate)
        LOG_INFO("The data folder " << utf8(dataFolder) << " was open to other accounts; made private");
    if (!folderProblem.empty())
        LOG_ERROR("The data folder: " << folderProblem);

    // From here to the analytics, each service is handed shared pointers made above it. Moving one
    // up past a service it takes would pass it a null pointer.
    announceStep(*this, "database");
    localDatabase = std::make_shared<LocalDatabase>(databasePath);
    announceStep(*this, "backend client");
    backendAPI = std::make_shared<backendAPI::BackendAPI>(backendAPI::backendBaseURL(), userAgent);
    announceStep(*this, "blob store");
    blobStore = std::make_shared<BlobStore>(localDatabase, backendAPI, blobRoot);

    // On the database's worker with its busy retry, since another deliverable
    // may be migrating the same file at this moment; one transaction either way.
    announceStep(*this, "migrations");
    // The services made below get the database only once its migrations have finished; a failure
    // or timeout ends the start-up here.
    waitAtStartup(localDatabase->runMigrations(), "The database migrations");

    announceStep(*this, "user manager");
    userManager = std::make_shared<UserManager>(localDatabase, backendAPI);
    announceStep(*this, "session restore");
    // The session is settled before the library and the analytics are made and run their own user
    // checks.
    waitAtStartup(userManager->refreshUserAuth(), "The session restore");

    announceStep(*this, "content loader");
    contentLoader = std::make_shared<LocalContentLoader>(localDatabase, blobStore);
    announceStep(*this, "capture queue");
    captureQueueManager = std::make_shared<CaptureQueueManager>(blobStore, backendAPI, localDatabase, userManager);
    announceStep(*this, "library");
    library = makeLibrary(*this);
    announceStep(*this, "analytics");
    analytics = std::make_shared<Analytics>(localDatabase, backendAPI, userManager);

    announceStep(*this, "library user check");
    waitAtStartup(library->checkUser(), "The library's user check");
    announceStep(*this, "analytics user check");
    waitAtStartup(analytics->checkUser(), "The analytics' user check");

    announceStep(*this, "resources");
    uiResourceManager = std::make_shared<UIResourceManager_FS>(utf8(getResourcesDirectory()));
    announceStep(*this, "component registry");
    nativeComponentRegistry = std::make_shared<NativeComponentRegistry>();
    announceStep(*this, "natives");
    registerNativeComponents(*nativeComponentRegistry);
    announceStep(*this, "default font");
    // Set before the look-and-feel is built from this manager.
    uiResourceManager->defaultFont = UIResourceManager::DefaultFontSpec{"fonts/SourceSans3-Regular.ttf", 1.4f};

    announceStep(*this, "look-and-feel");
    auto& owner = lookAndFeelOwner();
    // The default is cleared first because the assignment below destroys any previous object, and
    // JUCE must not keep a pointer to it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    owner = std::make_unique<GravelumeLookAndFeel>(*uiResourceManager);
    juce::LookAndFeel::setDefaultLookAndFeel(owner.get());

    announceStep(*this, "tick");
    // The tick uses the services through this container without null checks, so the timer starts
    // after they all exist and is the first thing stopped after the look-and-feel.
    timer = std::make_unique<Timer>([this] { tick(); });
    timer->startTimer(tickIntervalMs);

    announceStep(*this, "startup sync");
    // Not waited for: the start-up finishes while the sync may still be running, and a failed sync
    // is only logged. The handler captures nothing, so it does not depend on the container being
    // alive.
    library->doStartupSync().catchError(
        [](std::exception_ptr error)
        {
            if (error)
                LOG_ERROR("Failed to do startup sync: " << future::detail::exceptionMessage(error));
        });

    LOG_INFO("Services started in "
             << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count()
             << " ms");
}

// Also runs after a start that stopped halfway. Members not yet made are null, and resetting them
// does nothing.
void GlobalServices::releaseAll()
{
    announceStep(*this, "look-and-feel");
    auto& owner = lookAndFeelOwner();
    if (owner != nullptr)
    {
        // JUCE's default pointer is dropped before the object it points at, and both go before the
        // resource manager the look-and-feel was made from.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        owner.reset();
    }
    announceStep(*this, "timer");
    timer.reset();
    // Reverse order of the members: a service others hold ends only after
    // the last holder, since each holds the ones it uses.
    const auto release = [this](auto& member, const char* step)
    {
        announceStep(*this, step);
        member.reset();
    };
    release(nativeComponentRegistry, "component registry");
    release(uiResourceManager, "resources");
    release(contentLoader, "content loader");
    release(localDatabase, "database");
    release(backendAPI, "backend client");
    release(analytics, "analytics");
    release(userManager, "user manager");
    release(library, "library");
    release(captureQueueManager, "capture queue");
    release(blobStore, "blob store");
}

void GlobalServices::tick()
{
    try
    {
        // The steps share one try block: if the backend client's step throws, the analytics and
        // the library are skipped for this tick and run again on the next, about a second later.
        captureQueueManager->periodicUpdate();
        backendAPI->periodicUpdate();
        analytics->periodicUpdate();
        library->periodicUpdate();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Exception in GlobalServices timer: " << e.what());
        return;
    }
    tickCount.fetch_add(1);
}

//==============================================================================
std::shared_ptr<GlobalServices> getGlobalServices()
{
    static std::mutex mutex;
    // Only a weak reference is kept, so the instances alone decide how long the container lives.
    static std::weak_ptr<GlobalServices> current;
    std::lock_guard lock(mutex);
    if (auto live = current.lock())
        return live;
    // Runs with the mutex held, so nothing in the start-up may call getGlobalServices on this
    // thread. If it throws, current stays expired and the next call tries again.
    auto made = std::make_shared<GlobalServices>();
    current = made;
    return made;
}

//==============================================================================
InstanceServices::InstanceServices(bool standalone)
{
    globalServices = getGlobalServices();
    signalFlow = std::make_shared<signalFlow::SignalFlow>(globalServices->contentLoader, standalone);
    presetLoadSave = std::make_shared<PresetLoadSave>(signalFlow, globalServices);
    // Started last, because the poll uses signalFlow without a check.
    timer = std::make_unique<GlobalServices::Timer>([this] { tick(); });
    timer->startTimer(instancePollIntervalMs);
}

InstanceServices::~InstanceServices()
{
    // Stopped first, so no poll can reach a signal flow that has been released.
    timer.reset();
    presetLoadSave.reset();
    signalFlow.reset();
    globalServices.reset();
}

void InstanceServices::tick()
{
    // The flag is only raised here, never cleared, so several changes between two reads count as
    // one.
    if (signalFlow->periodicUpdate())
        dirty.exchange(true);
}
