// The library as the program runs it: the service container over a real
// database and blob folder, its backend the stand-in (strict, holding the
// factory library) through GRAVELUME_BACKEND_ORIGIN. A user's first start on
// one installation, a preset added there and synchronised, and her first
// start on a second installation, which finds it.

#include "startupRig.h"

#include "services/services.h"
#include "support/servicesRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace libraryEndToEndTest
{
using namespace libraryTest;
using qdx::core::UUID;

// Returns once every task queued on the library before has run.
void drainLibrary(GlobalServices& services)
{
    services.library->resolveSystemPath({}).wait();
}

std::vector<std::string> startupLines(testSupport::LogLines& log)
{
    return StartupRig::linesOf(log, "startupSync.cpp");
}

// The errors but the one of every start on a new data folder: the user check
// finds no library there yet.
std::vector<std::string> unexpectedErrors(testSupport::LogLines& log)
{
    std::vector<std::string> errors;
    for (const auto& line : log.errors())
        if (line.rfind("ERROR: User root not found in local database (", 0) != 0)
            errors.push_back(line);
    return errors;
}

TEST(LibraryEndToEnd, APresetAddedOnOneInstallationIsAtItsPlaceOnTheNextAfterAStartUp)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann", "pw-ann");
    const auto factoryAccount =
        standin.createAccount(testSupport::factoryAccountName, testSupport::factoryAccountPassword);
    standin.control("POST", "options", {{"strictLibrary", true}});
    testSupport::seedLibrary(testSupport::factoryLibrary(qdx::core::parseUUID(factoryAccount.id)).build(),
                             standin, {.userRoot = false});
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());

    // Her preset, made on installation A.
    testSupport::LibraryFixture presetTree(qdx::core::parseUUID(ann.id), 31);
    const auto presetNode = presetTree.addItem(presetTree.root(), LibraryItem::Type::Preset, "My tone");
    const auto presetLibrary = presetTree.build();
    const UUID preset = presetLibrary[presetNode].revision.id;

    LibraryPath presetPath;
    {
        SCOPED_TRACE("installation A");
        servicesTest::ServicesScope scope;
        servicesTest::seedSession(scope.dataFolder(), ann.id, "ann", ann.token);
        testSupport::LogLines log;
        const auto started = std::chrono::steady_clock::now();
        auto services = getGlobalServices();
        services->timer->stopTimer();
        drainLibrary(*services);
        const auto firstStart = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(startupLines(log),
                  (std::vector<std::string>{"INFO: User root not found locally, should fetch from backend",
                                            "INFO: User root not found on backend, pulling factory root"}));
        storeTest::RawConnection raw{(scope.dataFolder() / "gravelume.db").string()};
        const auto entities = raw.rows("SELECT id FROM library_item").size() +
                              raw.rows("SELECT id FROM library_item_revision").size();
        std::printf(
            "FIGURE first-start: ms=%lld entities=%zu\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(firstStart).count()),
            entities);
        const auto state = services->library->getState();
        ASSERT_TRUE(state.root.has_value());
        EXPECT_EQ(state.root->name, "Root");

        const auto userPresets = services->library->getDefaultPathForPresets(true).wait();
        testSupport::writeLibraryLocally(presetLibrary, *services->localDatabase, *services->blobStore,
                                         {.nodes = std::vector<std::size_t>{presetNode}, .userRoot = false});
        presetPath = services->library->insert(userPresets, preset, LibraryInsertLocation::End).wait();
        services->library->triggerSync().wait();
        EXPECT_EQ(unexpectedErrors(log), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("installation B");
        servicesTest::ServicesScope scope;
        servicesTest::seedSession(scope.dataFolder(), ann.id, "ann", ann.token);
        testSupport::LogLines log;
        auto services = getGlobalServices();
        services->timer->stopTimer();
        drainLibrary(*services);
        EXPECT_EQ(startupLines(log),
                  (std::vector<std::string>{"INFO: User root not found locally, should fetch from backend",
                                            "INFO: User root found on backend, syncing"}));
        EXPECT_EQ(services->library->getEntryForPath(presetPath, false).wait().revisionId, preset);

        services->library->periodicUpdate(); // the start-up's signal
        drainLibrary(*services);
        EXPECT_EQ(services->library->getState().syncStatus, Library::SyncStatus::InSync);
        EXPECT_EQ(unexpectedErrors(log), std::vector<std::string>{});
    }
}

// A user the backend holds no root record for: the start-up synchronisation
// fails, the container says so, and nothing is written on either side.
TEST(LibraryEndToEnd, AUserUnknownToTheBackendsLibraryFailsTheStartUpSynchronisation)
{
    testSupport::BackendStandin standin;
    const auto zoe = standin.control("POST", "accounts",
                                     {{"username", "zoe"}, {"password", "pw-zoe"}, {"libraryRoot", false}});
    const std::string zoeId = zoe.at("id").get<std::string>();
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    servicesTest::ServicesScope scope;
    servicesTest::seedSession(scope.dataFolder(), zoeId, "zoe", zoe.at("access_token").get<std::string>());
    testSupport::LogLines log;
    auto services = getGlobalServices();
    services->timer->stopTimer();
    drainLibrary(*services);

    const auto errors = unexpectedErrors(log);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(
        errors[0].rfind("ERROR: Failed to do startup sync: User not found on backend (services.cpp:", 0), 0u)
        << errors[0];
    EXPECT_EQ(services->localDatabase->getUserLibraryRoot(qdx::core::parseUUID(zoeId)).wait(), std::nullopt);
    const auto requests = standin.control("GET", "requests");
    for (const auto& entry : requests.at("requests"))
        EXPECT_NE(entry.at("path").get<std::string>(), "/api/v1/sync/bulk_update");
}

} // namespace libraryEndToEndTest
