#pragma once

// For the tests that start the program's services (the service container, the
// processor): folders of the test's own, and a stored session to restore.

#include "core/platform.h"
#include "services/account/tokenProtection.h"
#include "services/store/localDatabase.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <filesystem>
#include <memory>
#include <string>

namespace servicesTest
{

// While alive, the program's services start in folders of this scope's own
// (data folder, token key folder), read the build's resources folder, and
// find JUCE's GUI side initialised for the look-and-feel and the timers.
class ServicesScope
{
public:
    ServicesScope()
        : config("XDG_CONFIG_HOME", folder.file("config")),
          resources("GRAVELUME_RESOURCES_DIR", GRAVELUME_BINARY_DIR "/Resources")
    {
        qdx::core::setDataFolderOverride(dataFolder());
    }
    ~ServicesScope() { qdx::core::setDataFolderOverride({}); }

    std::filesystem::path dataFolder() const { return folder.path / "data"; }

    testSupport::TempFolder folder;

private:
    testSupport::ScopedEnvironment config;
    testSupport::ScopedEnvironment resources;
    juce::ScopedJuceInitialiser_GUI gui;
};

// A ServicesScope for the whole test program, for suites whose every test
// makes processors: register with `servicesTest::ServicesEnvironment::registerOnce()`.
class ServicesEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { scope = std::make_unique<ServicesScope>(); }
    void TearDown() override { scope.reset(); }

    static ServicesEnvironment& registerOnce()
    {
        static auto* environment =
            static_cast<ServicesEnvironment*>(::testing::AddGlobalTestEnvironment(new ServicesEnvironment));
        return *environment;
    }
    static std::filesystem::path dataFolder() { return registerOnce().scope->dataFolder(); }

private:
    std::unique_ptr<ServicesScope> scope;
};

// Stores a complete session of a user in the database of `dataFolder` (made
// and migrated when new), as a log-in would have left it: the next container
// that starts there restores it.
inline void seedSession(const std::filesystem::path& dataFolder, const std::string& userId,
                        const std::string& userName = "ann", const std::string& token = "token-of-ann")
{
    std::filesystem::create_directories(dataFolder);
    auto database = std::make_shared<LocalDatabase>((dataFolder / "gravelume.db").string());
    database->runMigrations().wait();
    database
        ->changeGlobals({{"userAuthToken", TokenProtection().protect(token)},
                         {"userId", userId},
                         {"userName", userName},
                         {"loginAppVersion", "2.3.1"}})
        .wait();
}

inline const std::string seededUserId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

} // namespace servicesTest
