// The synchronisation against a real database, a real blob store and the
// stand-in backend, whose request log shows what was sent.

#include "services/captureManager/captureJobSync.h"

#include "services/account/tokenProtection.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureParameters.h"
#include "services/store/blobStore.h"
#include "services/store/databaseFiles.h"
#include "services/store/localDatabase.h"

#include "support/backendStandin.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace captureJobSyncTest
{
namespace
{
namespace fs = std::filesystem;
using backendAPI::RemoteCaptureJob;
using backendAPI::RemoteCaptureJobIn;
using backendAPI::RemoteCaptureJobState;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits for the migrations, so the tables exist before another member of the rig uses the
// database.
std::shared_ptr<LocalDatabase> migrated(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

// Tries the condition every 10 ms. It is tested before the clock, so it runs at least once even
// with a limit of zero. A timeout returns false and does not fail the test; the caller has to
// assert on the result where it matters.
template <typename F> bool eventually(F&& condition, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A logged-in user ("ann") on the stand-in, with the four services over
// files of the test's own. Retries are counted, not slept.
struct SyncRig
{
    explicit SyncRig(bool logIn = true)
    {
        standin.createAccount("ann");
        users = std::make_unique<UserManager>(database, backend, TokenProtection(folder.path / "keys"));
        if (logIn)
            user = users->logIn("ann", "secret", "").wait().value();
        store = std::make_unique<BlobStore>(database, backend, folder.file("blobs"));
        // A new client checks its connection once, on its own queue; under
        // load that request can end after this point and would be counted
        // as one of the sync's.
        eventually(
            [&]
            {
                const json log = standin.control("GET", "requests");
                for (const auto& entry : log.at("requests"))
                    if (entry.at("path").get<std::string>().ends_with("/connection_check"))
                        return true;
                return false;
            });
        // Drops the requests of the login and the connection check, so a test's first call of
        // requests() shows only what the test itself caused.
        standin.control("DELETE", "requests");
    }

    // True means that the sync wrote something, here or on the backend. Queuing an upload or a
    // download does not count as a write.
    bool sync() { return syncRemoteWithLocal(*database, *backend, *store, *users, pacing); }

    // Returns the text of the exception a sync raised, or an empty text when it succeeded, so
    // tests can compare failures as strings.
    std::string syncError()
    {
        try
        {
            sync();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "";
    }

    // "METHOD path" of each REST request since the last call, the path
    // without "/api/v1/".
    std::vector<std::string> requests()
    {
        // Reading also empties the log, so each call starts a new count. Direct backend calls such
        // as remote() are logged too and have to be cleared before an exact comparison.
        std::vector<std::string> found;
        const json log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            found.push_back(entry.at("method").get<std::string>() + " " +
                            entry.at("path").get<std::string>().substr(std::string("/api/v1/").size()));
        standin.control("DELETE", "requests");
        return found;
    }

    // A capture package's blob record here (not on the backend).
    Blob localPackage(const std::string& bytes)
    {
        // The bytes go to the reserved temporary path first, and finalising turns that file into a
        // blob record. The stream is a temporary object, so the file is flushed and closed before
        // the next line uses it.
        auto reserved = store->reserveBlob("captureUpload");
        std::ofstream(reserved.tempPath, std::ios::binary) << bytes;
        return store->finalizeReservedBlob(std::move(reserved), "application/zip").wait();
    }

    // A new job of the user, stored locally.
    CaptureJob localJob(const std::string& inputBlobHash)
    {
        CaptureJob job;
        // The parameters are real capture parameters turned into text. The job returned is the one
        // the database hands back, so tests can compare later reads and version counters with it.
        job.id = ids.generate();
        job.createdBy = job.updatedBy = user;
        job.createdAt = job.updatedAt = qdx::core::currentDateTime();
        CaptureParameters parameters;
        parameters.inputSignalVersion = "v0_4";
        parameters.metadata.name = "Plexi";
        job.parameters = captureParametersToText(parameters);
        job.inputBlobHash = inputBlobHash;
        return database->createOrUpdateCaptureJob(job).wait();
    }

    // Expects the job to exist: value() throws on an empty optional, which fails the test at this
    // point.
    CaptureJob stored(const qdx::core::UUID& id) { return database->getCaptureJob(id).wait().value(); }

    // The job created on the backend as a sync would, without a sync.
    void createRemote(const CaptureJob& job)
    {
        backend
            ->createCaptureJob({job.id, 0, job.createdBy, job.updatedBy, job.createdAt, job.updatedAt,
                                job.parameters, job.inputBlobHash, job.state, job.hidden, job.cancelled})
            .wait();
        // Discards the creation request, and with it everything logged before, so it does not show
        // up in what a test counts afterwards.
        requests();
    }

    // Asks over the normal REST interface, so the call adds a "GET jobs/<id>" to the request log.
    RemoteCaptureJob remote(const qdx::core::UUID& id) { return backend->getCaptureJob(id).wait().value(); }

    // The backend's own progress on a job (state, progress, output, ...).
    void backendChanges(const qdx::core::UUID& id, const json& changes)
    {
        standin.control("POST", "jobs/" + id.toString(), changes);
    }

    // A blob the backend holds, not yet here.
    std::string remoteBlob(const std::string& bytes, const std::string& bucket)
    {
        return standin.control("POST", "seed", {{"blob", {{{"bucketId", bucket}, {"data", bytes}}}}})
            .at("blob")[0]
            .at("contentHash");
    }

    // The member pointer selects the upload or the download list. The store's mutex is held for
    // the whole walk, because transfers change these lists while a test runs. The result is a
    // count and not a yes or no, so an entry queued twice is noticed.
    std::size_t listed(BlobStore::TransferList& (BlobStore::*list)(), const std::string& hash)
    {
        std::lock_guard lock(store->mutex());
        std::size_t n = 0;
        for (const auto& entry : ((*store).*list)())
            n += entry.contentHash == hash;
        return n;
    }

    testSupport::BackendStandin standin;
    testSupport::TempFolder folder{"gravelume-capture-sync"};
    std::string databasePath = folder.file("gravelume.db");
    std::shared_ptr<LocalDatabase> database = migrated(databasePath);
    std::shared_ptr<backendAPI::BackendAPI> backend =
        std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeTest/1");
    std::unique_ptr<UserManager> users;
    std::unique_ptr<BlobStore> store;
    qdx::core::UUID user;
    qdx::core::UUIDv7Generator ids;
    std::vector<std::chrono::milliseconds> sleeps;
    // The second function records the pause instead of sleeping, so sleeps has one entry for each
    // retry and the tests stay fast.
    RetryPacing pacing{[] { return 0; },
                       [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); }};
};

} // namespace

// Covers the two conditions under which a sync must return false at once: nobody is logged in, or
// the client has no connection. A local job is present in both parts, so there would be something
// to send.
TEST(CaptureJobSync, WithoutAUserOrAConnectionNothingHappens)
{
    testSupport::LogLines log;
    {
        SyncRig rig(false);
        rig.localJob(std::string(64, 'a'));
        EXPECT_FALSE(rig.sync());
        EXPECT_EQ(rig.requests(), std::vector<std::string>{});
    }
    {
        SyncRig rig;
        rig.localJob(std::string(64, 'a'));
        backendAPI::BackendAPI disconnected("http://127.0.0.1:1/api/v1", "GravelumeTest/1");
        ASSERT_FALSE(disconnected.isConnected());
        // The client logs its own first failed request; the sync must add nothing.
        eventually([&] { return log.all().back().find("setting error state") != std::string::npos; }, 3s);
        // Taken after the client's own failure has been logged, so the lines from this index on
        // can only come from the sync.
        const auto linesBefore = log.all().size();
        EXPECT_FALSE(syncRemoteWithLocal(*rig.database, disconnected, *rig.store, *rig.users, rig.pacing));
        EXPECT_EQ(rig.requests(), std::vector<std::string>{});
        const auto lines = log.all();
        EXPECT_EQ(
            std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
            std::vector<std::string>{});
    }
    EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

// A job may go to the backend only after its input package is there. Until then each sync queues
// the upload if needed, writes nothing and returns false.
TEST(CaptureJobSync, ALocalJobWaitsForItsPackageUploadThenIsCreatedOnTheBackend)
{
    SyncRig rig;
    const Blob package = rig.localPackage("zip bytes");
    const CaptureJob job = rig.localJob(package.contentHash);
    const std::string id = job.id.toString();
    const std::string blobPath = "blobs/data/captureUpload/" + backendAPI::urlEncode(package.contentHash);
    // The upload stays in flight while the next two syncs run.
    rig.standin.control(
        "POST", "faults",
        {{"method", "POST"}, {"path", "/api/v1/blobs/data/captureUpload/*"}, {"delayMs", 1500}});

    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.listed(&BlobStore::uploadEntries, package.contentHash), 1u);
    // The upload is still running because of the delay. The second sync must recognise the queued
    // entry and not add another one.
    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.listed(&BlobStore::uploadEntries, package.contentHash), 1u);
    // Each sync: the list, the job and the upload check; besides them only
    // the upload's own check (its POST is logged once it ends).
    std::vector<std::string> seen = rig.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET jobs"), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET jobs/" + id), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "HEAD " + blobPath), 3);
    // The 7 is two lists, two job lookups and three HEAD checks: one for each sync and one by the
    // upload itself. The upload's POST may or may not be logged yet, so it is taken out of the
    // total.
    EXPECT_EQ(
        seen.size() - static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "POST " + blobPath)), 7u)
        << ::testing::PrintToString(seen);

    // Uploaded: the job goes to the backend as it is here, and stays as it is here.
    ASSERT_TRUE(eventually([&] { return rig.listed(&BlobStore::uploadEntries, package.contentHash) == 0; }));
    // Takes what the upload has logged since the last call, so the exact comparison after the next
    // sync sees only that sync.
    seen = rig.requests();
    EXPECT_LE(std::count(seen.begin(), seen.end(), "POST " + blobPath), 1);
    EXPECT_TRUE(rig.sync());
    // The order is part of the check: the list lacks the job, the lookup by id confirms that it is
    // absent, the package is found to be uploaded, and only then is the job created.
    EXPECT_EQ(rig.requests(),
              (std::vector<std::string>{"GET jobs", "GET jobs/" + id, "HEAD " + blobPath, "POST jobs"}));
    // Creating the job on the backend must not write the local row, so the whole record, including
    // its version counter, is unchanged.
    EXPECT_EQ(rig.stored(job.id), job);
    const RemoteCaptureJob remote = rig.remote(job.id);
    EXPECT_EQ(remote.createdBy, job.createdBy);
    EXPECT_EQ(remote.updatedBy, job.updatedBy);
    EXPECT_EQ(remote.createdAt, job.createdAt);
    EXPECT_EQ(remote.updatedAt, job.updatedAt);
    EXPECT_EQ(remote.parameters, job.parameters);
    EXPECT_EQ(remote.inputBlobHash, job.inputBlobHash);
    EXPECT_EQ(remote.hidden, job.hidden);
    EXPECT_EQ(remote.cancelled, job.cancelled);
    EXPECT_EQ(remote.versionCounter, 1); // the stand-in refuses a new job whose counter is not 0
    // Clears the lookup made by remote() above, which would otherwise appear in the next exact
    // comparison.
    rig.requests();

    // Then both sides agree and nothing more is written.
    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.requests(), std::vector<std::string>{"GET jobs"});
}

// The input hash has no blob record here, so there is nothing to upload and the job cannot be
// sent. The sync does not throw; it logs an error on every run and returns false.
TEST(CaptureJobSync, ALocalJobWithoutItsPackageRecordIsNeverSentAndLoggedEveryTime)
{
    testSupport::LogLines log;
    SyncRig rig;
    const std::string missing(64, 'c');
    const CaptureJob job = rig.localJob(missing);
    const std::string line =
        "ERROR: CaptureQueueManager: local item not in remote, _AND_ input blob was not found: " + missing;
    // Compares only the start of each line, so text that the logger adds after the hash does not
    // matter.
    auto errorLines = [&]
    {
        std::size_t n = 0;
        for (const auto& l : log.errors())
            n += l.rfind(line, 0) == 0;
        return n;
    };

    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GET jobs", "GET jobs/" + job.id.toString()}));
    EXPECT_EQ(errorLines(), 1u);

    // The backend holds the job but leaves it out of the list: still not sent.
    rig.createRemote(job);
    rig.standin.control(
        "POST", "faults",
        {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"status", 200}, {"body", R"({"jobs":[]})"}});
    // The lookup by id now finds the job, but the outcome is the same: neither a package check nor
    // a POST follows.
    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GET jobs", "GET jobs/" + job.id.toString()}));
    EXPECT_EQ(errorLines(), 2u);
    EXPECT_EQ(rig.stored(job.id), job);
    // The counter is still the 1 it got at creation, so the backend received no update.
    EXPECT_EQ(rig.remote(job.id).versionCounter, 1);
}

// A job that exists only on the backend takes two syncs to arrive in full. The first stores it
// without its output hash. That makes the two sides differ, so the second one merges the hash in,
// updates the backend and queues the download.
TEST(CaptureJobSync, ABackendJobComesInWithoutItsOutputWhichTheNextSyncAddsAndDownloads)
{
    SyncRig rig;
    const std::string model = rig.remoteBlob("trained model", "captureOutput");
    CaptureJob made;
    made.id = rig.ids.generate();
    made.createdBy = made.updatedBy = rig.user;
    made.createdAt = made.updatedAt = qdx::core::DateTime{1700000000000};
    made.parameters = "{}";
    made.inputBlobHash = std::string(64, 'e');
    // Sent straight to the backend and not stored locally, so the job is unknown here when the
    // first sync runs.
    rig.backend
        ->createCaptureJob({made.id, 0, made.createdBy, made.updatedBy, made.createdAt, made.updatedAt,
                            made.parameters, made.inputBlobHash, made.state, false, false})
        .wait();
    rig.backendChanges(made.id, {{"state", "COMPLETE"},
                                 {"progress", 100},
                                 {"outputBlobHash", model},
                                 {"estimatedStartSeconds", 0},
                                 {"estimatedCompletionSeconds", 0}});
    const RemoteCaptureJob before = rig.remote(made.id);
    rig.requests();

    EXPECT_TRUE(rig.sync());
    CaptureJob inserted = rig.stored(made.id);
    EXPECT_EQ(inserted.outputBlobHash, std::nullopt);
    EXPECT_EQ(inserted.state, RemoteCaptureJobState::COMPLETE);
    EXPECT_EQ(inserted.progress, 100.0f);
    EXPECT_EQ(inserted.updatedAt, before.updatedAt);
    EXPECT_EQ(inserted.estimatedCompletionSeconds, 0);
    // The local counter starts at 1 for the new row. It is separate from the backend's counter,
    // which is not copied.
    EXPECT_EQ(inserted.versionCounter, 1);
    // Storing a job that comes in needs no further request: the list already holds all of its
    // fields.
    EXPECT_EQ(rig.requests(), std::vector<std::string>{"GET jobs"});

    EXPECT_TRUE(rig.sync());
    EXPECT_EQ(rig.stored(made.id).outputBlobHash, model);
    EXPECT_EQ(rig.remote(made.id).versionCounter, before.versionCounter + 1);
    // The download runs in the background after the sync has returned, so its end has to be waited
    // for.
    ASSERT_TRUE(eventually([&] { return rig.store->isBlobDownloaded(model).wait(); }));

    // Equal now; an output that goes missing is queued again and nothing is written.
    rig.requests();
    // Removes only the file; the job still names the output. The next sync has to notice that the
    // blob is gone although the two jobs are equal.
    fs::remove(rig.store->blobPath("captureOutput", model, false));
    const CaptureJob settled = rig.stored(made.id);
    // Queuing the download again changes neither job record, so the sync reports no write.
    EXPECT_FALSE(rig.sync());
    EXPECT_EQ(rig.stored(made.id), settled);
    ASSERT_TRUE(eventually([&] { return rig.store->isBlobDownloaded(model).wait(); }));
    const auto seen = rig.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET jobs"), 1);
    // The prefix covers both the creation of a job, "POST jobs", and an update, "POST jobs/<id>".
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& r) { return r.rfind("POST jobs", 0) == 0; }),
              0);
    // One request for the output shows that the missing file was queued once and fetched once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET blobs/data/captureOutput/" + model), 1);
}

// The normal update path: the listed job differs, the merge is written here first, and the update
// is then sent with the version counter from the list.
TEST(CaptureJobSync, TheBackendsProgressIsMergedHereAndTheMergeSentWithTheBackendsCounter)
{
    SyncRig rig;
    const CaptureJob job = rig.localJob(rig.localPackage("zip").contentHash);
    rig.createRemote(job);
    EXPECT_FALSE(rig.sync()); // equal
    rig.requests();

    rig.backendChanges(job.id,
                       {{"state", "PROCESSING"}, {"progress", 55.5}, {"estimatedCompletionSeconds", 120}});
    const RemoteCaptureJob listed = rig.remote(job.id);
    rig.requests();
    EXPECT_TRUE(rig.sync());
    const CaptureJob merged = rig.stored(job.id);
    // One step up means exactly one local write. The backend's own counter plays no part in it.
    EXPECT_EQ(merged.versionCounter, job.versionCounter + 1);
    EXPECT_EQ(merged.state, RemoteCaptureJobState::PROCESSING);
    // 55.5 is exact in a float, so the equality check is reliable.
    EXPECT_EQ(merged.progress, 55.5f);
    EXPECT_EQ(merged.estimatedCompletionSeconds, 120);
    EXPECT_EQ(merged.updatedAt, listed.updatedAt); // the backend's change is the later one
    // The stand-in takes an update only with its current counter.
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GET jobs", "POST jobs/" + job.id.toString()}));
    EXPECT_EQ(rig.remote(job.id).versionCounter, listed.versionCounter + 1);
    EXPECT_EQ(rig.sleeps.size(), 0u);
}

// One bad record must not stop the sync of the other jobs. The hashes tried are wrong in letter
// case, in length (63 and 65 instead of 64) or in kind, on jobs known here and on new ones.
TEST(CaptureJobSync, ABackendJobWithAMalformedHashIsSkippedWithOneWarningAndTheOthersMerge)
{
    const std::string valid(64, 'd');
    const struct
    {
        const char* name;
        std::string inputHash;  // of the refused job
        std::string outputHash; // of the refused job; empty: none
        // Chooses the path under test: a job stored here would be merged, an unknown one would be
        // inserted. Both have to be refused.
        bool knownHere;         // the refused job is stored locally too
    } cases[] = {
        {"an output hash in upper case", valid, std::string(64, 'D'), true},
        {"an output hash of 63 characters", valid, std::string(63, 'd'), true},
        {"an output hash that names a path", valid, "../../../../etc/passwd", true},
        {"an output hash on a job new here", valid, std::string(65, 'd'), false},
        {"an input hash that is no hash", "not a hash", "", false},
        {"an input hash in upper case", std::string(64, 'A'), "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SyncRig rig;
        // The refused job comes first in every list, so that it is met before the healthy one.
        CaptureJob refused;
        refused.id = rig.ids.generate();
        refused.createdBy = refused.updatedBy = rig.user;
        refused.createdAt = refused.updatedAt = qdx::core::DateTime{1700000000000};
        refused.parameters = "{}";
        refused.inputBlobHash = c.inputHash;
        if (c.knownHere)
            refused = rig.database->createOrUpdateCaptureJob(refused).wait();
        rig.createRemote(refused);
        if (!c.outputHash.empty())
            rig.backendChanges(refused.id, {{"state", "COMPLETE"}, {"progress", 100}, {"outputBlobHash", c.outputHash}});

        const CaptureJob healthy = rig.localJob(rig.localPackage("zip").contentHash);
        rig.createRemote(healthy);
        rig.backendChanges(healthy.id, {{"state", "PROCESSING"}, {"progress", 50}});
        // Holds the stored row, or nothing if the job is not known here. The comparison after the
        // sync then covers both: an existing row is unchanged, and no new one appeared.
        const std::optional<CaptureJob> refusedBefore = rig.database->getCaptureJob(refused.id).wait();

        // Created only now, so the lines of the preparation above are not among the warnings
        // counted.
        testSupport::LogLines log;
        // The sync has to succeed as a whole; the malformed hash shows up only as a warning.
        EXPECT_EQ(rig.syncError(), "");
        const CaptureJob merged = rig.stored(healthy.id);
        EXPECT_EQ(merged.state, RemoteCaptureJobState::PROCESSING);
        EXPECT_EQ(merged.progress, 50.0f);
        EXPECT_EQ(rig.remote(healthy.id).progress, 50.0f);

        std::vector<std::string> warnings;
        for (const auto& line : log.all())
            if (line.rfind("WARNING: ", 0) == 0)
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.all());
        EXPECT_NE(warnings[0].find(refused.id.toString()), std::string::npos) << warnings[0];
        // An empty outputHash marks the cases in which the input hash is the bad one. The warning
        // has to say which of the two was refused.
        EXPECT_NE(warnings[0].find(c.outputHash.empty() ? "input hash" : "output hash"), std::string::npos)
            << warnings[0];
        EXPECT_EQ(log.errors(), std::vector<std::string>{});
        // Nothing of the refused record is taken: no row, no download, no update.
        EXPECT_EQ(rig.database->getCaptureJob(refused.id).wait(), refusedBefore);
        EXPECT_EQ(rig.listed(&BlobStore::downloadEntries, c.outputHash), 0u);
        const auto seen = rig.requests();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST jobs/" + refused.id.toString()), 0);
    }
}

// After the first sync both sides are hidden, but the pair is still not treated as settled: as
// long as the backend lists the job, the sync sends it again and returns true.
TEST(CaptureJobSync, AJobHiddenHereIsSentOnEverySyncWhileTheBackendListsIt)
{
    SyncRig rig;
    CaptureJob job = rig.localJob(rig.localPackage("zip").contentHash);
    rig.createRemote(job);
    job.hidden = true;
    job = rig.database->createOrUpdateCaptureJob(job).wait();

    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        EXPECT_TRUE(rig.sync());
        EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GET jobs", "POST jobs/" + job.id.toString()}));
        EXPECT_TRUE(rig.remote(job.id).hidden);
        EXPECT_TRUE(rig.stored(job.id).hidden);
        // The remote() call above has logged a lookup, which must be gone before the next run
        // compares its requests.
        rig.requests();
    }
}

// The sync reads the local jobs, waits for the backend and then writes with the counter it read. A
// write in between makes that counter stale, so the local write is refused and the whole sync runs
// again with fresh lists.
TEST(CaptureJobSync, ALocalChangeByAnotherConnectionDuringTheBackendsReplyRunsTheSyncAgain)
{
    SyncRig rig;
    const CaptureJob job = rig.localJob(rig.localPackage("zip").contentHash);
    rig.createRemote(job);
    rig.backendChanges(job.id, {{"progress", 10}});
    // Holds back the reply to the list for 4 seconds, which leaves time for the other write after
    // the local jobs have been read.
    rig.standin.control("POST", "faults", {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"delayMs", 4000}});

    auto running = std::async(std::launch::async, [&] { return rig.sync(); });
    // The local list has long been read when the other connection writes, and
    // the write has long landed when the backend's reply comes; the margins are
    // wide for a slow, loaded machine.
    std::this_thread::sleep_for(1500ms);
    {
        // A second database object on the same file stands for another writer. The block closes it
        // again before the result of the sync is awaited.
        LocalDatabase other(rig.databasePath);
        CaptureJob changed = other.getCaptureJob(job.id).wait().value();
        changed.cancelled = true;
        other.createOrUpdateCaptureJob(changed).wait();
    }
    EXPECT_TRUE(running.get());
    EXPECT_EQ(rig.sleeps.size(), 1u);
    const auto seen = rig.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET jobs"), 2);
    // Two lists but only one update: the first run failed at the local write, which comes before
    // anything is sent.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST jobs/" + job.id.toString()), 1);
    const CaptureJob merged = rig.stored(job.id);
    // One step comes from the other connection's write and one from the merge of the second run;
    // the refused write adds none.
    EXPECT_EQ(merged.versionCounter, job.versionCounter + 2);
    // Both changes survive: the cancellation made during the sync and the backend's progress. A
    // merge based on the first, stale list would have lost the cancellation.
    EXPECT_TRUE(merged.cancelled);
    EXPECT_EQ(merged.progress, 10.0f);
    EXPECT_TRUE(rig.remote(job.id).cancelled);
}

// The trigger uses RAISE(IGNORE), which makes SQLite skip the row without an error. The update
// then changes no row, which looks the same as a counter that no longer matches, and it does so on
// every run.
TEST(CaptureJobSync, ALocalConflictOnEveryRunGivesUpAfterElevenRuns)
{
    SyncRig rig;
    const CaptureJob job = rig.localJob(rig.localPackage("zip").contentHash);
    rig.createRemote(job);
    rig.backendChanges(job.id, {{"progress", 10}});
    // Every local update is skipped, as if another writer always got there first.
    storeTest::RawConnection(rig.databasePath)
        .exec("CREATE TRIGGER always_lose BEFORE UPDATE ON job BEGIN SELECT RAISE(IGNORE); END;");
    rig.requests();

    EXPECT_EQ(rig.syncError(), "OCC transaction failed too many times.");
    // Eleven runs have ten pauses between them; after the last failed run the error is raised
    // without another pause.
    EXPECT_EQ(rig.sleeps.size(), 10u);
    const auto seen = rig.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET jobs"), 11);
    // The local write comes before the request, so a sync that never gets past it has sent
    // nothing.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST jobs/" + job.id.toString()), 0);
}

// Only a lost local write is retried. A refusal by the backend ends the sync at once, and the
// merge already written here is not rolled back.
TEST(CaptureJobSync, ABackendConflictFailsTheSyncWithoutARetryAndTheLocalWriteStays)
{
    SyncRig rig;
    const CaptureJob job = rig.localJob(rig.localPackage("zip").contentHash);
    rig.createRemote(job);
    rig.backendChanges(job.id, {{"progress", 20}});
    rig.standin.control("POST", "faults",
                        {{"method", "POST"},
                         {"path", "/api/v1/jobs/" + job.id.toString()},
                         {"status", 409},
                         {"body", "versionCounter is stale"}});
    rig.requests();

    const std::string error = rig.syncError();
    // The message has to carry the status, the failed operation and the body of the reply, so the
    // log shows why the backend refused.
    EXPECT_NE(error.find("409"), std::string::npos) << error;
    EXPECT_NE(error.find("postJSON failed: "), std::string::npos) << error;
    EXPECT_NE(error.find("versionCounter is stale"), std::string::npos) << error;
    EXPECT_EQ(rig.sleeps.size(), 0u);
    // A single list request confirms that there was no second run, in line with the empty list of
    // pauses.
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GET jobs", "POST jobs/" + job.id.toString()}));
    const CaptureJob written = rig.stored(job.id);
    // The local row holds the merged job, one version further, although the backend did not accept
    // the update.
    EXPECT_EQ(written.versionCounter, job.versionCounter + 1);
    EXPECT_EQ(written.progress, 20.0f);
}

// The local and the backend list are read side by side, so both can fail. The first failure
// becomes the error of the sync; the other must not get lost and is logged.
TEST(CaptureJobSync, WhenBothListsFailTheFirstErrorFailsTheSyncAndTheSecondIsLogged)
{
    testSupport::LogLines log;
    SyncRig rig;
    rig.localJob(std::string(64, 'a'));
    // Without the table the local read fails straight away, while the backend's error is delayed
    // by 300 ms. That fixes which of the two comes first.
    storeTest::RawConnection(rig.databasePath).exec("DROP TABLE job;");
    // The backend's failure comes second.
    rig.standin.control("POST", "faults",
                        {{"method", "GET"},
                         {"path", "/api/v1/jobs"},
                         {"status", 500},
                         {"delayMs", 300},
                         {"body", "list is down"}});

    const std::string error = rig.syncError();
    EXPECT_NE(error.find("no such table: job"), std::string::npos) << error;
    EXPECT_EQ(rig.sleeps.size(), 0u);
    // The sync fails at the first error; the second comes later.
    std::vector<std::string> ignored;
    ASSERT_TRUE(eventually(
        [&]
        {
            // Each poll looks at the whole log again, so the lines collected before have to be
            // dropped or they would be counted twice.
            ignored.clear();
            for (const auto& line : log.errors())
                if (line.rfind("ERROR: Subsequent error ignored in joinAll: ", 0) == 0)
                    ignored.push_back(line);
            return !ignored.empty();
        }));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_NE(ignored[0].find("list is down"), std::string::npos) << ignored[0];
}

// The cost of a sync with nothing to do must not grow with the number of jobs: the list alone has
// to be enough to see that all pairs are equal.
TEST(CaptureJobSync, ASyncOfTwoHundredEqualJobsMakesOneRequestAndNoWrite)
{
    SyncRig rig;
    // All the jobs share one package; only their ids have to differ.
    const std::string hash = rig.localPackage("zip").contentHash;
    std::vector<CaptureJob> jobs;
    for (int i = 0; i < 200; ++i)
    {
        jobs.push_back(rig.localJob(hash));
        rig.createRemote(jobs.back());
    }
    // This first run sees to any work left over from the setup, so the timed run below measures
    // only the comparison.
    EXPECT_FALSE(rig.sync()); // every pair equal from the start
    rig.requests();

    const auto start = std::chrono::steady_clock::now();
    const bool wrote = rig.sync();
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(wrote);
    const auto seen = rig.requests();
    EXPECT_EQ(seen, std::vector<std::string>{"GET jobs"});
    std::size_t writes = 0;
    // Each write raises a job's version counter, so a counter that differs from the one at
    // creation reveals a write.
    for (const auto& job : jobs)
        writes += rig.stored(job.id).versionCounter != job.versionCounter;
    EXPECT_EQ(writes, 0u);
    // The time is printed for information only and not checked, as it depends on the machine; the
    // request and write counts are what can fail the test.
    std::cout << "FIGURE capture-sync: jobs=" << jobs.size() << " backend-requests=" << seen.size()
              << " writes=" << writes << " ms=" << ms << std::endl;
}

} // namespace captureJobSyncTest
