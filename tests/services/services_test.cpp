#include "services/services.h"

#include "services/account/analytics.h"
#include "services/account/userManager.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "services/store/localDatabaseMigrations.h"
#include "ui/core/juceBackend/gravelumeLookAndFeel.h"
#include "ui/core/resources/uiResourceManager.h"
#include "services/store/blobStoreRig.h"
#include "services/store/storeRecords.h"
#include "support/logLines.h"
#include "support/hangingLibrary.h"
#include "support/servicesRig.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace serviceContainerTest
{
namespace
{
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// Index of the first line that starts with prefix; lines.size() when none does.
std::size_t firstLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
        lines.begin());
}

// A database file made by hand with the given SQL.
void writeDatabase(const std::filesystem::path& path, const std::string& sql)
{
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
}
} // namespace

// A first start on a new data folder: the log, every migration, the
// interface's resources and look-and-feel, then the tick.
TEST(GlobalServices, StartsOnANewDataFolderInOrder)
{
    servicesTest::ServicesScope scope;
    testSupport::LogLines log;
    auto services = getGlobalServices();
    const auto lines = log.all();

    EXPECT_EQ(linesStartingWith(lines, "INFO: Running migration ").size(), localDatabaseMigrations().size());
    const auto start = firstLine(lines, "INFO: Starting services in ");
    const auto firstMigration = firstLine(lines, "INFO: Running migration ");
    const auto started = firstLine(lines, "INFO: Services started in ");
    EXPECT_LT(start, firstMigration);
    EXPECT_LT(firstMigration, started);
    EXPECT_LT(started, lines.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(scope.dataFolder() / "gravelume.log"));
    EXPECT_TRUE(std::filesystem::is_regular_file(scope.dataFolder() / "gravelume.db"));

    ASSERT_NE(services->timer, nullptr);
    EXPECT_TRUE(services->timer->isTimerRunning());
    EXPECT_EQ(services->tickCount.load(), 0);
    ASSERT_NE(services->uiResourceManager, nullptr);
    EXPECT_EQ(dynamic_cast<GravelumeLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()) != nullptr, true);
    EXPECT_NEAR(dynamic_cast<GravelumeLookAndFeel&>(juce::LookAndFeel::getDefaultLookAndFeel()).getFontHeightFactor(),
                1.4f, 1e-6f);
    services.reset();
    EXPECT_EQ(dynamic_cast<GravelumeLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST(GlobalServices, ASessionStoredInTheDatabaseIsRestoredBeforeTheUserChecks)
{
    servicesTest::ServicesScope scope;
    servicesTest::seedSession(scope.dataFolder(), servicesTest::seededUserId);
    testSupport::LogLines log;
    auto services = getGlobalServices();
    const auto user = services->userManager->tryGetCurrentUserId();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->toString(), servicesTest::seededUserId);
    // The library's check ran for the restored user and reloaded its tree:
    // this user has no library in the new database yet. The start-up
    // synchronisation that follows cannot fetch one (this session's backend
    // knows nobody), and the container logs that.
    services->library->resolveSystemPath({}).wait(); // everything the start-up queued has run
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("ERROR: User root not found in local database (", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("ERROR: Failed to do startup sync: ", 0), 0u) << errors[1];
    EXPECT_FALSE(services->library->getState().root);
    // The analytics started its period for the restored user, which it could
    // only do once the session was back.
    const auto period = services->localDatabase->getGlobal("currentAnalyticsPeriod").wait();
    ASSERT_TRUE(period.has_value());
    EXPECT_NE(period->find(servicesTest::seededUserId), std::string::npos) << *period;
}

// Each tick pulls exactly one of the capture queue's triggers: the
// synchronisation at the first tick and every 30 s after, the update
// otherwise; the library's step every 120 s. A step that throws ends its
// tick uncounted.
TEST(GlobalServices, TheTickDrivesEachServiceAndCountsOnlyCompleteTicks)
{
    servicesTest::ServicesScope scope;
    auto services = getGlobalServices();
    services->timer->stopTimer(); // this test is the clock
    std::int64_t nowNs = 0;
    const auto clock = [&nowNs] { return nowNs; };
    // The capture queue's triggers, counted as they are pulled; a set
    // `breakTriggers` makes each one throw instead.
    struct Triggers
    {
        std::atomic<int> syncs{0};
        std::atomic<int> updates{0};
        std::atomic<bool> breakTriggers{false};
    };
    auto triggers = std::make_shared<Triggers>();
    auto capture = std::make_shared<CaptureQueueManager>(
        services->blobStore, services->backendAPI, services->localDatabase, services->userManager, clock,
        CaptureQueueManager::WallClock{},
        [triggers](CaptureQueueManager::Trigger trigger)
        {
            if (triggers->breakTriggers)
                throw std::runtime_error("queue broke");
            ++(trigger == CaptureQueueManager::Trigger::Sync ? triggers->syncs : triggers->updates);
        });
    // The library's periodic steps, counted as they are queued.
    class CountingLibrary : public Library
    {
    public:
        using Library::Library;
        std::atomic<int> stepsQueued{0};

    protected:
        void queuePeriodicStep() override
        {
            ++stepsQueued;
            Library::queuePeriodicStep();
        }
    };
    auto library = std::make_shared<CountingLibrary>(services->localDatabase, services->backendAPI,
                                                     services->contentLoader, services->userManager,
                                                     services->blobStore, clock);
    services->captureQueueManager = capture;
    services->library = library;

    int expectedSyncs = 0;
    for (int second = 0; second < 125; ++second)
    {
        SCOPED_TRACE(second);
        const int syncsBefore = triggers->syncs;
        const int updatesBefore = triggers->updates;
        services->tick();
        const bool synced = triggers->syncs == syncsBefore + 1;
        const bool updated = triggers->updates == updatesBefore + 1;
        EXPECT_NE(synced, updated) << "exactly one trigger per tick";
        // Due at once, then when more than 30 s have passed since the last one.
        if (synced)
            ++expectedSyncs;
        EXPECT_EQ(synced, second % 31 == 0);
        EXPECT_EQ(services->tickCount.load(), second + 1);
        nowNs += 1'000'000'000;
    }
    EXPECT_EQ(triggers->syncs, expectedSyncs);
    EXPECT_EQ(library->stepsQueued, 1); // more than 120 s passed once

    // A throwing first step: the library's due step is skipped, the tick not counted.
    nowNs += 200'000'000'000;
    triggers->breakTriggers = true;
    testSupport::LogLines log;
    const int ticks = services->tickCount.load();
    services->tick();
    EXPECT_EQ(services->tickCount.load(), ticks);
    EXPECT_EQ(library->stepsQueued, 1);
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR: Exception in GlobalServices timer: queue broke", 0), 0u) << errors[0];

    // The next tick starts again from the first step.
    triggers->breakTriggers = false;
    services->tick();
    EXPECT_EQ(services->tickCount.load(), ticks + 1);
    EXPECT_EQ(library->stepsQueued, 2);
}

// The tick reaches the backend client's connection check (due once a
// minute) and the analytics' check (every five minutes): with both clocks in
// the test's hands, each runs at the first tick past its interval, not before.
TEST(GlobalServices, TheTickReachesTheConnectionCheckAndTheAnalyticsCheck)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    servicesTest::ServicesScope scope;
    servicesTest::seedSession(scope.dataFolder(), ann.id, "ann", ann.token);
    auto services = getGlobalServices();
    services->timer->stopTimer(); // this test is the clock
    ASSERT_TRUE(services->userManager->tryGetCurrentUserId().has_value());

    std::atomic<std::int64_t> nowNs{0};
    std::atomic<std::int64_t> wallMs{0};
    const auto clock = [&nowNs] { return nowNs.load(); };
    standin.control("DELETE", "requests");
    auto backend = std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeTest/1", "", clock);
    backend->setAuthToken(ann.token);
    auto analytics = std::make_shared<Analytics>(
        services->localDatabase, backend, services->userManager,
        [&wallMs] { return qdx::core::DateTime{wallMs.load()}; }, clock);
    analytics->checkUser().wait();
    const auto period =
        nlohmann::json::parse(services->localDatabase->getGlobal(Analytics::periodKey).wait().value())
            .get<CurrentAnalyticsPeriod>();
    wallMs = period.startTime.milliseconds + 2 * Analytics::reportPeriodMs; // due for its report
    services->backendAPI = backend;
    services->analytics = analytics;

    const auto checks = [&]
    {
        backend->getCurrentUser().wait(); // the client's queue runs in order: every check queued before has run
        return blobStoreTests::requestsTo(standin, "connection_check");
    };
    const auto reported = [&] { return standin.control("GET", "reports").contains(period.reportId.toString()); };
    EXPECT_EQ(checks(), 1u) << "the first check, queued as the client starts";

    for (int second = 1; second <= 60; ++second)
    {
        nowNs = std::int64_t{second} * 1'000'000'000;
        services->tick();
    }
    EXPECT_EQ(checks(), 1u) << "a check within its minute";
    nowNs += 1;
    services->tick();
    EXPECT_EQ(checks(), 2u) << "the tick past the minute did not reach the connection check";

    nowNs = Analytics::checkIntervalMs * 1'000'000;
    services->tick();
    for (int i = 0; i < 3; ++i)
        services->localDatabase->getGlobal("settle").wait();
    EXPECT_FALSE(reported()) << "the analytics' check ran within its five minutes";
    nowNs += 1;
    services->tick();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reported()) << "the tick past five minutes did not reach the analytics' check";
}

// Every step of the start-up in its order, each one's result in place before
// the next begins; the teardown uninstalls the look-and-feel, stops the
// tick, then releases the services in the reverse order of the members. Run
// on a new data folder (the migrations show) and on one with a stored
// session (the restore and the analytics' period for its user show).
TEST(GlobalServices, StartsAndEndsStepByStepInItsOrder)
{
    // Each step, and what it puts in place on a new data folder and on one
    // with a session ("" where that run cannot see it).
    struct Step
    {
        const char* name;
        const char* onNewFolder;
        const char* withSession;
    };
    const std::vector<Step> startUp = {
        {"log", "log", ""},
        {"database", "database", "database"},
        {"backend client", "backend client", "backend client"},
        {"blob store", "blob store", "blob store"},
        {"migrations", "migrated", ""},
        {"user manager", "user manager", "user manager"},
        {"session restore", "", "session"},
        {"content loader", "content loader", "content loader"},
        {"capture queue", "capture queue", "capture queue"},
        {"library", "library", "library"},
        {"analytics", "analytics", "analytics"},
        {"library user check", "", ""},
        {"analytics user check", "", "period"},
        {"resources", "resources", "resources"},
        {"component registry", "component registry", "component registry"},
        {"natives", "", ""},
        {"default font", "default font", "default font"},
        {"look-and-feel", "look-and-feel", "look-and-feel"},
        {"tick", "tick", "tick"},
        {"startup sync", "", ""},
    };
    ASSERT_EQ(startUp.size(), 20u);
    const std::vector<std::string> teardown = {
        "look-and-feel", "timer",   "component registry", "resources",     "content loader", "database",
        "backend client", "analytics", "user manager",     "library",       "capture queue",  "blob store"};

    for (const bool withSession : {false, true})
    {
        SCOPED_TRACE(withSession ? "with a session" : "on a new data folder");
        servicesTest::ServicesScope scope;
        if (withSession)
            servicesTest::seedSession(scope.dataFolder(), servicesTest::seededUserId);
        const auto logFile = scope.dataFolder() / "gravelume.log";
        // What is in place, by the names of the steps' results.
        const auto inPlace = [&](const GlobalServices& s)
        {
            std::set<std::string> found;
            const auto add = [&](bool present, const char* name)
            {
                if (present)
                    found.insert(name);
            };
            // A global read fails until the migrations have made the table.
            const auto stored = [&](const char* key) -> std::optional<bool>
            {
                try
                {
                    return s.localDatabase->getGlobal(key).wait().has_value();
                }
                catch (const std::exception&)
                {
                    return std::nullopt;
                }
            };
            add(std::filesystem::exists(logFile), "log");
            add(s.localDatabase != nullptr, "database");
            add(s.backendAPI != nullptr, "backend client");
            add(s.blobStore != nullptr, "blob store");
            add(s.localDatabase && stored("userId").has_value(), "migrated");
            add(s.userManager != nullptr, "user manager");
            add(s.userManager && s.userManager->tryGetCurrentUserId().has_value(), "session");
            add(s.contentLoader != nullptr, "content loader");
            add(s.captureQueueManager != nullptr, "capture queue");
            add(s.library != nullptr, "library");
            add(s.analytics != nullptr, "analytics");
            add(s.localDatabase && stored(Analytics::periodKey).value_or(false), "period");
            add(s.uiResourceManager != nullptr, "resources");
            add(s.nativeComponentRegistry != nullptr, "component registry");
            add(s.uiResourceManager && s.uiResourceManager->defaultFont.has_value(), "default font");
            add(dynamic_cast<GravelumeLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()) != nullptr,
                "look-and-feel");
            add(s.timer != nullptr, "timer");
            add(s.timer && s.timer->isTimerRunning(), "tick");
            return found;
        };
        struct Seen
        {
            std::string step;
            std::set<std::string> inPlace;
        };
        std::vector<Seen> seen;
        GlobalServices::stepObserverForTests = [&](const GlobalServices& s, const char* step)
        { seen.push_back({step, inPlace(s)}); };
        auto services = getGlobalServices();
        const auto afterStart = inPlace(*services);
        const auto started = seen;
        seen.clear();
        services.reset();
        GlobalServices::stepObserverForTests = nullptr;
        const auto ended = seen;

        std::vector<std::string> names, expected;
        for (const auto& step : started)
            names.push_back(step.step);
        for (const auto& step : startUp)
            expected.push_back(step.name);
        ASSERT_EQ(names, expected);
        for (std::size_t i = 0; i < startUp.size(); ++i)
        {
            const std::string result = withSession ? startUp[i].withSession : startUp[i].onNewFolder;
            if (result.empty())
                continue;
            SCOPED_TRACE(startUp[i].name);
            const auto& after = i + 1 < started.size() ? started[i + 1].inPlace : afterStart;
            EXPECT_EQ(started[i].inPlace.count(result), 0u) << "in place before its step";
            EXPECT_EQ(after.count(result), 1u) << "not in place after its step";
        }

        names.clear();
        for (const auto& step : ended)
            names.push_back(step.step);
        ASSERT_EQ(names, teardown);
        for (std::size_t i = 0; i < teardown.size(); ++i)
        {
            SCOPED_TRACE(teardown[i]);
            EXPECT_EQ(ended[i].inPlace.count(teardown[i]), 1u) << "gone before its step";
            if (i + 1 < ended.size())
            {
                EXPECT_EQ(ended[i + 1].inPlace.count(teardown[i]), 0u) << "still in place after its step";
            }
        }
        EXPECT_EQ(ended[1].inPlace.count("look-and-feel"), 0u);
        EXPECT_EQ(ended[2].inPlace.count("timer"), 0u)
            << "a service was released while the tick could still reach it";
    }
}

// Services end after the last holder: teardown releases the members in
// reverse order, and each service outlives those that hold it.
TEST(GlobalServices, TeardownEndsEveryServiceAndUninstallsTheLookAndFeel)
{
    servicesTest::ServicesScope scope;
    auto services = getGlobalServices();
    std::weak_ptr<LocalDatabase> database = services->localDatabase;
    std::weak_ptr<UserManager> users = services->userManager;
    std::weak_ptr<BlobStore> blobs = services->blobStore;
    std::weak_ptr<Library> library = services->library;
    std::weak_ptr<CaptureQueueManager> capture = services->captureQueueManager;
    services.reset();
    for (const bool expired : {database.expired(), users.expired(), blobs.expired(), library.expired(),
                               capture.expired()})
        EXPECT_TRUE(expired);
    EXPECT_EQ(dynamic_cast<GravelumeLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

// One container while anyone holds it; after the last goes, the next start
// runs the whole start-up again, with nothing left to migrate.
TEST(GlobalServices, IsSharedWhileHeldAndStartsAgainAfterTheLastHolderGoes)
{
    servicesTest::ServicesScope scope;
    auto first = getGlobalServices();
    auto second = getGlobalServices();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->localDatabase, second->localDatabase);
    std::weak_ptr<GlobalServices> old = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(old.expired());

    testSupport::LogLines log;
    auto again = getGlobalServices();
    const auto lines = log.all();
    EXPECT_LT(firstLine(lines, "INFO: Starting services in "), lines.size());
    EXPECT_LT(firstLine(lines, "INFO: Services started in "), lines.size());
    EXPECT_EQ(firstLine(lines, "INFO: Running migration "), lines.size());
}

// Each cause fails the start-up with its reason, leaves nothing behind, and
// the next attempt starts from scratch.
TEST(GlobalServices, AFailedStartUpThrowsAndTheNextAttemptStartsAfresh)
{
    struct Case
    {
        const char* label;
        std::function<void(const std::filesystem::path& dataFolder)> arrange;
        const char* reason; // part of the error's text
    };
    std::optional<testSupport::HangingLibraryUserCheck> hanging; // made by the case that needs it
    const std::vector<Case> cases = {
        {"the data folder is a file",
         [](const std::filesystem::path& folder)
         {
             std::filesystem::create_directories(folder.parent_path());
             std::ofstream(folder) << "not a folder";
         },
         "gravelume.db"},
        {"a migration conflicts with the file",
         [](const std::filesystem::path& folder)
         { writeDatabase(folder / "gravelume.db", "CREATE TABLE library_item_revision (id TEXT PRIMARY KEY, metadata TEXT);"); },
         "duplicate column"},
        {"the session cannot be read",
         [](const std::filesystem::path& folder)
         {
             std::string sql = "CREATE TABLE migrations (id TEXT PRIMARY KEY);";
             for (const auto& migration : localDatabaseMigrations())
                 sql += std::string("INSERT INTO migrations VALUES ('") + migration.id + "');";
             writeDatabase(folder / "gravelume.db", sql);
         },
         "global_settings"},
        {"a user check never answers",
         [&hanging](const std::filesystem::path& folder)
         {
             // Migrated beforehand, so that only the hanging check meets the short limit.
             std::filesystem::create_directories(folder);
             LocalDatabase((folder / "gravelume.db").string()).runMigrations().wait();
             hanging.emplace();
         },
         "The library's user check did not answer: Timed out after 1000 ms"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        servicesTest::ServicesScope scope;
        c.arrange(scope.dataFolder());
        // Only the hanging check waits for the short limit; the others fail on their own.
        const auto limit = GlobalServices::startupWaitLimit();
        if (hanging)
            GlobalServices::setStartupWaitLimit(std::chrono::milliseconds(1000));
        try
        {
            getGlobalServices();
            ADD_FAILURE() << "the start-up succeeded";
        }
        catch (const std::exception& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        GlobalServices::setStartupWaitLimit(limit);
        hanging.reset();
        EXPECT_EQ(dynamic_cast<GravelumeLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);

        // Mended, the next attempt runs the whole start-up.
        std::filesystem::remove_all(scope.dataFolder());
        EXPECT_NE(getGlobalServices(), nullptr);
    }
}

// The data folder holds the session, the library and the log: it is its
// account's alone. One left open to others by an earlier version is closed,
// and the log says so once.
TEST(GlobalServices, TheDataFolderIsPrivateAndOneOpenToOthersIsClosedWithOneLine)
{
    const auto modeOf = [](const std::filesystem::path& path)
    {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    for (const bool openBefore : {false, true})
    {
        SCOPED_TRACE(openBefore ? "open to others before" : "new");
        servicesTest::ServicesScope scope;
        if (openBefore)
        {
            std::filesystem::create_directories(scope.dataFolder());
            std::filesystem::permissions(scope.dataFolder(), std::filesystem::perms(0755));
        }
        const mode_t previous = ::umask(022);
        testSupport::LogLines log;
        auto services = getGlobalServices();
        ::umask(previous);
        EXPECT_EQ(modeOf(scope.dataFolder()), 0700u);
        EXPECT_EQ(modeOf(scope.dataFolder() / "gravelume.log"), 0600u);
        EXPECT_EQ(modeOf(scope.dataFolder() / "gravelume.db"), 0600u);
        const auto lines = linesStartingWith(log.all(), "INFO: The data folder ");
        ASSERT_EQ(lines.size(), openBefore ? 1u : 0u) << ::testing::PrintToString(log.all());
        if (openBefore)
        {
            EXPECT_NE(lines[0].find("made private"), std::string::npos) << lines[0];
        }
        services.reset();
    }
}

// A data folder that is empty or relative would put the log, the database
// and the blobs wherever the host's working directory is.
TEST(GlobalServices, RefusesADataFolderThatIsNotAnAbsolutePath)
{
    servicesTest::ServicesScope scope;
    testSupport::ScopedEnvironment relative("GRAVELUME_DATA_DIR", "relative/data");
    qdx::core::setDataFolderOverride({});
    try
    {
        getGlobalServices();
        ADD_FAILURE() << "the start-up succeeded";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "The data folder is not an absolute path: \"relative/data\"");
    }
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

// Two threads making the first processor at once make one container.
TEST(GlobalServicesConcurrency, CreationFromTwoThreadsAtOnceMakesOneContainer)
{
    servicesTest::ServicesScope scope;
    for (int round = 0; round < 3; ++round)
    {
        std::shared_ptr<GlobalServices> a, b;
        std::barrier start(2);
        std::thread first([&] { start.arrive_and_wait(); a = getGlobalServices(); });
        std::thread second([&] { start.arrive_and_wait(); b = getGlobalServices(); });
        first.join();
        second.join();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
    }
}

// Shutting down while a log-in, a download, a content load and a report
// upload are all on their way: every future settles, and no continuation
// reaches a service that is gone (the sanitizers watch for that).
TEST(GlobalServices, DestroyingTheContainerWithWorkInFlightSettlesEveryFuture)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    standin.createAccount("bob", "pw-bob");
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    servicesTest::ServicesScope scope;
    servicesTest::seedSession(scope.dataFolder(), ann.id, "ann", ann.token);
    auto services = getGlobalServices();
    ASSERT_TRUE(services->userManager->tryGetCurrentUserId().has_value());

    const auto hashes = blobStoreTests::seedRemote(standin, {blobStoreTests::blobBytes(1), blobStoreTests::blobBytes(2)});
    auto item = storeTest::sampleItem(1);
    auto revision = storeTest::sampleRevision(1);
    revision.dataHash = hashes[1];
    services->localDatabase->createOrUpdateLibraryItem(item).wait();
    services->localDatabase->createOrUpdateLibraryItemRevision(revision).wait();
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/v1/login"}, {"GET", "/api/v1/blobs/data/*"}, {"POST", "/api/v1/analytics/report/*"}})
        standin.control("POST", "faults", {{"method", method}, {"path", path}, {"delayMs", 1500}, {"count", 5}});

    auto login = services->userManager->logIn("bob", "pw-bob", "");
    auto download = services->contentLoader->fetchBlob(hashes[0]);
    auto load = services->contentLoader->getDataForItemRevision(revision.id);
    auto report = services->analytics->submitReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // all on their way

    std::weak_ptr<LocalDatabase> database = services->localDatabase;
    std::weak_ptr<BlobStore> blobs = services->blobStore;
    std::weak_ptr<UserManager> users = services->userManager;
    std::weak_ptr<Analytics> analytics = services->analytics;
    services.reset();
    EXPECT_TRUE(database.expired() && blobs.expired() && users.expired() && analytics.expired());

    // Settled, with a value or an error, but settled.
    const auto settles = [](auto& future)
    {
        try
        {
            future.waitFor(std::chrono::seconds(10));
        }
        catch (const future::detail::WaitTimeout&)
        {
            return false;
        }
        catch (const std::exception&)
        {
        }
        return true;
    };
    EXPECT_TRUE(settles(login));
    EXPECT_TRUE(settles(download));
    EXPECT_TRUE(settles(load));
    EXPECT_TRUE(settles(report));
    // The replies that were still coming arrive against nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
}

} // namespace serviceContainerTest
