// The start-up synchronisation: which way it takes for what this machine and
// the backend hold, with its log lines and the requests it sends; and the
// second start of an installation, which must cost next to nothing.

#include "startupRig.h"

#include <gtest/gtest.h>

namespace libraryStartupTest
{
using namespace libraryTest;
using qdx::core::UUID;

const std::string notLocal = "INFO: User root not found locally, should fetch from backend";
const std::string notOnBackend = "INFO: User root not found on backend, pulling factory root";
const std::string onBackend = "INFO: User root found on backend, syncing";

TEST(LibraryStartup, TakesTheWayThatWhatBothSidesHoldCallsFor)
{
    enum class Setup
    {
        NewUser,            // nothing here, a backend record without a root
        NoBackendRecord,    // the backend knows no root record of hers
        LocalRecordNoRoot,  // a local record whose root revision is empty
        LibraryOnBackend,   // her library on the backend only
        LocalRoot,          // her library here
        LocalRootPullFails, // her library here, the factory pull failing
    };
    const struct
    {
        const char* label;
        Setup setup;
        std::string error;
        std::vector<std::string> lines; // startupSync.cpp's, the failure's line by its start
        bool rootWritten;               // the local root record names a root afterwards
        bool ownContent;                // her folder "Mine" is in the tree
        bool factoryContent;            // the system folder "presets" resolves
        bool backendWritten;            // a bulk update was sent
    } cases[] = {
        {"a new user", Setup::NewUser, "", {notLocal, notOnBackend}, true, false, true, false},
        {"no backend record",
         Setup::NoBackendRecord,
         "User not found on backend",
         {notLocal},
         false,
         false,
         false,
         false},
        {"a local record without a root",
         Setup::LocalRecordNoRoot,
         "",
         {notLocal, notOnBackend},
         true,
         false,
         true,
         false},
        {"a library on the backend only",
         Setup::LibraryOnBackend,
         "",
         {notLocal, onBackend},
         true,
         true,
         true,
         true},
        {"a local root", Setup::LocalRoot, "", {}, true, true, true, false},
        {"a local root whose factory pull fails",
         Setup::LocalRootPullFails,
         "",
         {"ERROR: Failed to pull factory remote: "},
         true,
         true,
         false,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        StartupRig rig;
        if (c.setup != Setup::LocalRootPullFails)
            rig.seedFactory();
        switch (c.setup)
        {
        case Setup::NewUser:
            break;
        case Setup::NoBackendRecord:
        {
            // Another user with no root record at all on the backend.
            const auto carol = rig.account.standin.control(
                "POST", "accounts",
                {{"username", "carol"}, {"password", "pw-carol"}, {"libraryRoot", false}});
            rig.account.api->setAuthToken(carol.at("access_token").get<std::string>());
            const auto replica = rig.library->bindingForTests().wait().replicaId;
            const auto carolId = qdx::core::parseUUID(carol.at("id").get<std::string>());
            rig.run([&] { rig.library->bindForTests(carolId, replica); });
            break;
        }
        case Setup::LocalRecordNoRoot:
            rig.account.database->bulkUpdate({.userRoots = {{rig.ann(), 0, std::nullopt}}}).wait();
            break;
        case Setup::LibraryOnBackend:
        {
            const auto built = ownLibrary(rig.ann(), rig.own);
            testSupport::seedLibrary(built, rig.account.standin);
            break;
        }
        case Setup::LocalRoot:
        case Setup::LocalRootPullFails:
            rig.storeOwn();
            break;
        }
        rig.library->refresh().wait();
        rig.library->drain();
        rig.signalled(); // the check's and the refresh's signals are spent
        rig.clearRequests();

        testSupport::LogLines log;
        EXPECT_EQ(StartupRig::failure(rig.library->doStartupSync()), c.error);

        auto lines = StartupRig::linesOf(log, "startupSync.cpp");
        if (c.setup == Setup::LocalRootPullFails && lines.size() == 1)
            lines[0] = lines[0].substr(0, c.lines[0].size());
        EXPECT_EQ(lines, c.lines);
        if (c.setup == Setup::NoBackendRecord)
            continue;
        EXPECT_EQ(rig.localRoot().has_value(), c.rootWritten);
        EXPECT_EQ(rig.systemPath({}).has_value(), c.rootWritten) << "the tree is loaded";
        const auto names = rig.rootNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Mine"), c.ownContent ? 1 : 0);
        EXPECT_EQ(rig.systemPath({"presets", "factoryPresets"}).has_value(), c.factoryContent);
        EXPECT_EQ(rig.countRequests(bulkUpdateLine) > 0, c.backendWritten);
        EXPECT_TRUE(rig.signalled()) << "the status is due at the next tick";
        if (c.setup == Setup::NewUser)
        {
            EXPECT_EQ(rig.library->getState().root->name, "Root");
            EXPECT_TRUE(rig.remoteRoot() == std::nullopt) << "the backend's root is left alone";
        }
        if (c.setup == Setup::LibraryOnBackend)
        {
            EXPECT_EQ(rig.remoteRoot(), ownLibrary(rig.ann(), rig.own).root().revision.id)
                << "the factory is merged only locally";
        }
    }
}

TEST(LibraryStartup, WithoutAUserFailsBeforeAskingAnything)
{
    StartupRig rig;
    rig.run([&] { rig.library->bindForTests(std::nullopt, std::nullopt); });
    rig.clearRequests();
    EXPECT_EQ(StartupRig::failure(rig.library->doStartupSync()), "User ID not set");
    EXPECT_TRUE(rig.requestLines().empty());
}

TEST(LibraryStartup, TheSecondStartOfAnInstallationCostsOneRequestAndWritesNothing)
{
    StartupRig rig;
    rig.seedFactory();
    rig.storeOwn();
    rig.library->doStartupSync().wait();
    const auto record = rig.localRecord();

    // A restart on the same files.
    rig.library = rig.makePacedLibrary();
    rig.library->checkUser().wait();
    rig.clearRequests();
    testSupport::LogLines log;
    rig.library->doStartupSync().wait();

    EXPECT_EQ(rig.requestLines().size(), 1u) << ::testing::PrintToString(rig.requestLines());
    EXPECT_EQ(rig.localRecord(), record);
    EXPECT_TRUE(log.errors().empty());
}

} // namespace libraryStartupTest
