// The factory pull with its quarantine of a library that lacks the "presets"
// system folder and the restore after a failed pull; the reset and the forced
// push, which replace one side's root with the other's.

#include "startupRig.h"

#include <gtest/gtest.h>

#include <regex>

namespace factoryPullTest
{
using namespace libraryTest;
using qdx::core::UUID;

// The tests compare these three, as whole vectors, with the lines linesOf picks for
// startupSync.cpp, so the level prefix, the wording and the order of the messages all count.
const std::string quarantining = "WARNING: Quarantining library before pulling factory root";
const std::string restoring = "ERROR: Failed to pull factory library, restoring old root";
const std::string notRestoring =
    "ERROR: Not restoring the old root: the library's root changed after the quarantine";

// Ann's own library here, loaded, and the factory library on the backend
// unless the test wants the pull to fail.
struct PullRig : StartupRig
{
    // By default the own library lacks the system folder and the factory is there, the case that
    // quarantines and then succeeds. False for the first argument makes the pull fail, true for
    // the second avoids the quarantine.
    explicit PullRig(bool factoryOnBackend = true, bool withPresets = false)
    {
        if (factoryOnBackend)
            seedFactory();
        own_ = storeOwn(withPresets);
        library->refresh().wait();
        // The result is dropped: the refresh above may have signalled, and a test that asks again
        // later means the signal of its own operation.
        signalled();
    }
    testSupport::BuiltLibrary own_;
};

TEST(FactoryLibrary, ALibraryWithoutPresetsGoesWholeIntoOneBackupFolderBeforeTheFactoryIsMergedIn)
{
    PullRig rig;
    const auto formerEntries = rig.revisionsOf(rig.storedFolder());
    testSupport::LogLines log;
    rig.library->triggerPullFactory().wait();

    EXPECT_EQ(StartupRig::linesOf(log, "startupSync.cpp"), std::vector<std::string>{quarantining});
    EXPECT_TRUE(log.errors().empty());
    const auto root = rig.storedFolder();
    // The backup folder and the factory's folders side by side; none of the
    // former entries is left at the top.
    std::vector<const FolderEntry*> backups;
    for (const auto& entry : root.entries)
    {
        EXPECT_EQ(std::count(formerEntries.begin(), formerEntries.end(), entry.revisionId), 0);
        const auto revision = rig.account.database->getLibraryItemRevision(entry.revisionId).wait();
        if (revision.name.rfind("Backup ", 0) == 0)
        {
            backups.push_back(&entry);
            // 7 characters for "Backup " and 25 for a time in the form of asctime: 24 such as "Sun
            // Jan  4 09:05:07 2026" and a line feed. The pattern below needs that line feed too,
            // since regex_match has to match the whole name, and it takes a day below 10 padded
            // with a space.
            EXPECT_EQ(revision.name.size(), 32u);
            EXPECT_TRUE(std::regex_match(
                revision.name, std::regex("Backup (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n")))
                << revision.name;
        }
    }
    // Fatal, because the next check indexes the vector. The pointers stay valid, as they point
    // into root, a local copy that is not changed.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(rig.revisionsOf(rig.storedFolder({backups[0]->key})), formerEntries)
        << "the whole former content, in its order";
    EXPECT_TRUE(rig.systemPath({"presets", "factoryPresets"}).has_value());
    EXPECT_TRUE(rig.signalled());
}

TEST(FactoryLibrary, ALibraryWithPresetsIsNotQuarantined)
{
    PullRig rig(true, true);
    const auto formerEntries = rig.revisionsOf(rig.storedFolder());
    testSupport::LogLines log;
    rig.library->triggerPullFactory().wait();

    EXPECT_TRUE(StartupRig::linesOf(log, "startupSync.cpp").empty());
    const auto names = rig.rootNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Mine"), 1);
    // Looks for "Backup" without the space that the test above requires, so a folder of a slightly
    // different name would be counted as well.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("Backup", 0) == 0; }),
              0);
    // Her entries stay where they were; the factory's join them.
    const auto after = rig.revisionsOf(rig.storedFolder());
    for (const auto& id : formerEntries)
        EXPECT_EQ(std::count(after.begin(), after.end(), id), 1);
    EXPECT_GT(after.size(), formerEntries.size());
}

TEST(FactoryLibrary, AFailedPullAfterTheQuarantineBringsTheOldRootBackAndKeepsTheBackup)
{
    PullRig rig(false);
    const auto before = rig.localRecord().value();
    std::optional<UUID> quarantined;
    // The hook runs between the quarantine and the failing pull, while the quarantined root is the
    // local one. The optional stays empty if the hook never ran, which the ASSERT below catches
    // before the value is dereferenced.
    rig.library->onAfterQuarantine = [&] { quarantined = rig.localRoot(); };
    testSupport::LogLines log;

    EXPECT_NE(StartupRig::failure(rig.library->triggerPullFactory()), "");

    ASSERT_TRUE(quarantined.has_value());
    // Both comparisons are needed: the root did change in between, and it is the old one now. The
    // second alone would also hold if the quarantine had stored nothing.
    EXPECT_NE(*quarantined, *before.rootItemRevision);
    EXPECT_EQ(rig.localRoot(), before.rootItemRevision);
    EXPECT_EQ(StartupRig::linesOf(log, "startupSync.cpp"),
              (std::vector<std::string>{quarantining, restoring}));
    // The quarantined root and its backup folder stay stored.
    const auto backupRoot = rig.account.database->getLibraryItemRevision(*quarantined).wait();
    ASSERT_EQ(backupRoot.references.size(), 1u);
    EXPECT_NO_THROW(rig.account.database->getLibraryItemRevision(backupRoot.references.front()).wait());
    EXPECT_EQ(rig.library->getState().root->revisionId, *before.rootItemRevision)
        << "the tree shows it again";
    EXPECT_TRUE(rig.signalled());
}

TEST(FactoryLibrary, TheRestoreNeverClearsOrOverwritesARootItDidNotStore)
{
    {
        SCOPED_TRACE("no root loaded, a root stored, the pull failing");
        PullRig rig(false);
        // A library bound to her whose tree was never loaded.
        const auto ann = rig.ann();
        // Read before the library is replaced, so that its successor is bound to the same user and
        // site. bindForTests sets these without loading a tree, which leaves a stored root that
        // the library's state does not show.
        const auto site = rig.site();
        rig.library = rig.makePacedLibrary();
        rig.run([&] { rig.library->bindForTests(ann, site); });
        ASSERT_FALSE(rig.library->getState().root.has_value());
        const auto before = rig.localRecord();

        testSupport::LogLines log;
        EXPECT_NE(StartupRig::failure(rig.library->triggerPullFactory()), "");
        EXPECT_EQ(rig.localRecord(), before);
        EXPECT_TRUE(StartupRig::linesOf(log, "startupSync.cpp").empty());
    }
    {
        SCOPED_TRACE("another writer's root stored between the quarantine and the failure");
        PullRig rig(false);
        // The other program: a library of its own on the same database.
        auto other = rig.makePacedLibrary();
        other->checkUser().wait();
        // The insert builds on the root that the quarantine has just stored, hence the two entries
        // expected at the end. The join holds the hook until the other library's root is stored;
        // without it the pull could fail and restore first.
        rig.library->onAfterQuarantine = [&]
        {
            // Off the worker: the other library has its own.
            std::thread(
                [&]
                { other->insert({}, rig.own_[rig.own.a].revision.id, LibraryInsertLocation::End).wait(); })
                .join();
        };
        testSupport::LogLines log;
        EXPECT_NE(StartupRig::failure(rig.library->triggerPullFactory()), "");

        const auto otherRoot = other->getState().root->revisionId;
        EXPECT_EQ(rig.localRoot(), otherRoot) << "the other writer's root is kept";
        // The order matters: the restore is begun, then given up because the local root is no
        // longer the one the quarantine stored.
        EXPECT_EQ(StartupRig::linesOf(log, "startupSync.cpp"),
                  (std::vector<std::string>{quarantining, restoring, notRestoring}));
        // It holds the backup and the preset it added.
        EXPECT_EQ(rig.storedFolder().entries.size(), 2u);
    }
}

TEST(FactoryLibrary, AResetThenASynchronisationBringsBackTheBackendsRoot)
{
    PullRig rig;
    rig.library->triggerSync().wait();
    const auto synced = rig.localRoot();
    ASSERT_TRUE(synced.has_value());
    ASSERT_EQ(rig.remoteRoot(), synced);
    rig.signalled();

    rig.library->resetLibrary().wait();
    const auto record = rig.localRecord();
    ASSERT_TRUE(record.has_value()) << "the record stays";
    // The reset empties the root inside the record and keeps the record, so a missing record and a
    // record without a root are separate cases.
    EXPECT_FALSE(record->rootItemRevision.has_value());
    EXPECT_FALSE(rig.library->getState().root.has_value());
    EXPECT_TRUE(rig.signalled());
    EXPECT_EQ(rig.remoteRoot(), synced) << "the backend is not touched";
    EXPECT_NO_THROW(rig.account.database->getLibraryItemRevision(*synced).wait()) << "nothing is deleted";

    rig.library->triggerSync().wait();
    EXPECT_EQ(rig.localRoot(), synced);
    EXPECT_EQ(rig.library->getState().root->revisionId, *synced);
}

TEST(FactoryLibrary, AForcedPushMakesTheLocalRootTheBackendsAndIsRefusedAfterAReset)
{
    PullRig rig;
    rig.library->triggerSync().wait();
    const auto synced = rig.localRoot();
    // An edit here that the backend does not have.
    rig.library->insert({}, rig.own_[rig.own.a].revision.id, LibraryInsertLocation::End).wait();
    const auto edited = rig.localRoot();
    // If the insert had left the root as it was, the push would seem to work even when it sent
    // nothing.
    ASSERT_NE(edited, synced);

    rig.library->triggerForcePush().wait();
    EXPECT_EQ(rig.remoteRoot(), edited);

    rig.library->resetLibrary().wait();
    // Cleared after the reset, so the count below covers the refused push alone: zero bulk updates
    // means that it stops before it sends one.
    rig.clearRequests();
    const auto before = rig.account.standin.control("GET", "records").at("userLibraryRoot");
    EXPECT_EQ(StartupRig::failure(rig.library->triggerForcePush()), "Root not set for user");
    EXPECT_EQ(rig.countRequests(bulkUpdateLine), 0u);
    EXPECT_EQ(rig.account.standin.control("GET", "records").at("userLibraryRoot"), before);
}

} // namespace factoryPullTest
