// Crash consistency: a worker process writes batches of library records
// through the database service and says which ones it has seen acknowledged;
// the test kills it with SIGKILL at random moments and checks the file after
// each kill. Every record carries what the checker needs to judge it: its
// batch (the creator), the batch's size and the version of its references
// (the revision's name), and references that follow from the revision's id
// and version.

#include "services/store/localDatabase.h"

#include "services/store/blobStoreRig.h"

#include "databaseFiles.h"
#include "storeRecords.h"
#include "support/soak.h"
#include "workerProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace localStoreCrashTest
{
using namespace std::chrono_literals;
using qdx::core::UUID;
using storeTest::RawConnection;
using storeTest::testId;

namespace
{
// Tags handed to testId beside a number. Item 0 and revision 0 of one batch are made from the same
// number, so the tag is what tells them apart.
constexpr unsigned batchTag = 0xba7c;
constexpr unsigned itemTag = 0x17e;
constexpr unsigned revisionTag = 0x2e7;
constexpr unsigned referenceTag = 0x2ef;
// Stride between the numbers of neighbouring batches. An index within a batch must stay below it,
// or two batches would share numbers; the worker goes no higher than index 4.
constexpr int maxPerBatch = 16;

// The number an identifier was made from (its last twelve digits).
long long numberOf(const std::string& idText)
{
    // In the 36-character text form the last group starts at offset 24, after 20 digits and 4
    // hyphens. It is read as decimal, so the number must have been written in decimal digits.
    return std::stoll(idText.substr(24));
}

// Derives the references from the revision alone, so the checker can rebuild them without a log of
// what was written. Revision 1600000 at version 2 has 1600000020, 1600000021 and so on. The
// numbers stay distinct while count is at most 10 and version below 100.
std::vector<UUID> referencesFor(long long revisionNumber, int version, int count)
{
    std::vector<UUID> references;
    for (int r = 0; r < count; ++r)
        references.push_back(testId(revisionNumber * 1000 + version * 10 + r, referenceTag));
    return references;
}

// The text must match the format in parseName field by field. An example is "batch 100003 items 2
// revisions 3 v0 refs 4".
std::string revisionName(long long batch, int items, int revisions, int version, int references)
{
    return "batch " + std::to_string(batch) + " items " + std::to_string(items) + " revisions " +
           std::to_string(revisions) + " v" + std::to_string(version) + " refs " + std::to_string(references);
}

struct RevisionName
{
    long long batch = -1;
    int items = 0, revisions = 0, version = 0, references = 0;
};

// Reads back what revisionName wrote. Unless all five numbers are found, batch becomes -1, which
// no batch of the worker has, so inspect reports the revision instead of trusting a half-read
// name.
RevisionName parseName(const std::string& name)
{
    RevisionName parsed;
    if (std::sscanf(name.c_str(), "batch %lld items %d revisions %d v%d refs %d", &parsed.batch,
                    &parsed.items, &parsed.revisions, &parsed.version, &parsed.references) != 5)
        parsed.batch = -1;
    return parsed;
}

// Builds a revision that describes its whole batch: createdBy gives the batch and the name gives
// the counts. Index 2 of batch 100003 gets the number 100003 * 16 + 2 = 1600050, and its
// references follow from that.
LibraryItemRevision batchRevision(long long batch, int index, int items, int revisions, int version,
                                  int references)
{
    auto revision = storeTest::sampleRevision(0);
    const long long number = batch * maxPerBatch + index;
    revision.id = testId(number, revisionTag);
    revision.createdBy = testId(batch, batchTag);
    revision.name = revisionName(batch, items, revisions, version, references);
    revision.references = referencesFor(number, version, references);
    return revision;
}

// What the checker found in the file.
struct Findings
{
    std::string integrity;
    std::vector<std::string> problems;
    // Batch -> the version of its single revision found (bulk batches: 0).
    std::map<long long, int> completeBatches;
};

// Judges the file through a raw connection, using only what the rows say about themselves.
// References are gathered first, each revision then claims its own, and what is left over belongs
// to no revision. Last, the rows counted per batch are compared with the counts the batch
// declares.
Findings inspect(const std::string& path)
{
    RawConnection raw(path);
    Findings found;
    found.integrity = raw.value("PRAGMA integrity_check").value_or("");
    const auto problem = [&](const std::string& text) { found.problems.push_back(text); };

    // Rows found for one batch beside what its revisions declare. All revisions of a batch carry
    // the same counts, so it does not matter which one sets declared last.
    struct Batch
    {
        int items = 0;
        int revisions = 0;
        RevisionName declared;
    };
    std::map<long long, Batch> batches;
    std::map<std::string, std::vector<std::string>> referencesByRevision; // in the order written
    for (const auto& row : raw.rows("SELECT fromId, toId FROM library_item_reference ORDER BY id"))
        referencesByRevision[*row.at(0)].push_back(*row.at(1));
    // The lookup creates the batch's entry even when no revision of it exists, so items left
    // without their revisions still reach the check at the end.
    for (const auto& row : raw.rows("SELECT createdBy FROM library_item"))
        ++batches[numberOf(*row.at(0))].items;
    for (const auto& row : raw.rows("SELECT id, createdBy, name FROM library_item_revision"))
    {
        const auto& id = *row.at(0);
        const auto batch = numberOf(*row.at(1));
        const auto name = parseName(*row.at(2));
        auto& b = batches[batch];
        ++b.revisions;
        b.declared = name;
        // The creator column and the name must agree on the batch. After a mismatch the references
        // stay unclaimed in the map, so any there are get reported below as well.
        if (name.batch != batch)
        {
            problem("revision " + id + " has the name '" + *row.at(2) + "'");
            continue;
        }
        // Because the version goes into each number, a new name beside old references shows up.
        // Revision 1600000 at v1 with two references expects 1600000010 and 1600000011, while rows
        // left from v0 would be 1600000000 and up.
        std::vector<std::string> expected;
        for (const auto& reference : referencesFor(numberOf(id), name.version, name.references))
            expected.push_back(reference.toString());
        // A copy, since the entry is erased next. A revision without references gets an empty list
        // here, which matches a declared count of 0. The comparison covers order as well as
        // content.
        const auto stored = referencesByRevision[id];
        referencesByRevision.erase(id);
        if (stored != expected)
            problem("revision " + id + " v" + std::to_string(name.version) + " has " +
                    std::to_string(stored.size()) + " references, not its " +
                    std::to_string(expected.size()));
    }
    for (const auto& [id, references] : referencesByRevision)
        problem(std::to_string(references.size()) + " references of no revision, from " + id);

    for (const auto& [batch, b] : batches)
    {
        // Only revisions carry the declared counts, so a batch with none cannot be complete; the
        // worker therefore puts at least one in each batch. A single write declares 0 items and 1
        // revision and passes the same test.
        if (b.revisions == 0 || b.items != b.declared.items || b.revisions != b.declared.revisions)
            problem("batch " + std::to_string(batch) + " is present in part: " + std::to_string(b.items) +
                    " items, " + std::to_string(b.revisions) + " revisions");
        else
            found.completeBatches[batch] = b.declared.version;
    }
    return found;
}
} // namespace

//==============================================================================
// The worker: writes until it is killed. Each round is a bulk update of a new
// batch (0-4 items, 1-5 revisions of 0-5 references each) or a single revision
// write, new or a new version of one written earlier. After each write has
// resolved it prints "ack <batch> <version>".
TEST(LocalStoreCrash, DISABLED_WorkerWritesUntilKilled)
{
    const auto path = storeTest::workerSetting("GRAVELUME_STORE_WORKER_DB");
    const auto run = std::stoll(storeTest::workerSetting("GRAVELUME_STORE_WORKER_RUN"));
    ASSERT_FALSE(path.empty());
    LocalDatabase db(path);
    db.runMigrations().wait();
    // The parent starts its random delay at this line, so the kill falls among the writes and not
    // in the start-up or the migrations.
    std::printf("ready\n");
    std::fflush(stdout);

    // Seeded with the run number, so a run repeats its sequence of draws; the moment of the kill
    // is what varies.
    std::mt19937 random(static_cast<unsigned>(run));
    const auto draw = [&](int low, int high)
    { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<LibraryItemRevision> singles; // acknowledged, for later versions
    for (long long round = 0;; ++round)
    {
        // Keeps batches of different runs apart, as all runs write to one file: run 2, round 7 is
        // batch 200007. This holds for up to 100000 rounds in a run.
        const long long batch = run * 100000 + round;
        long long acknowledged = batch;
        int version = 0;
        // About one round in three is a single write, and half of those rewrite an earlier record
        // once there is one.
        if (draw(0, 2) == 0)
        {
            if (!singles.empty() && draw(0, 1) == 0)
            {
                auto& single =
                    singles[static_cast<std::size_t>(draw(0, static_cast<int>(singles.size()) - 1))];
                const auto name = parseName(single.name);
                version = name.version + 1;
                const int references = draw(0, 5);
                // The name keeps the batch the record was created in, since createdBy does not
                // change. If batch 200003 is rewritten in round 9, the line printed is "ack 200003
                // 1", not one for 200009.
                single.name = revisionName(name.batch, 0, 1, version, references);
                single.references = referencesFor(numberOf(single.id.toString()), version, references);
                // The record the write returns replaces the one in the list, so the next version
                // builds on it.
                single = db.createOrUpdateLibraryItemRevision(single).wait();
                acknowledged = name.batch;
            }
            else
            {
                singles.push_back(
                    db.createOrUpdateLibraryItemRevision(batchRevision(batch, 0, 0, 1, 0, draw(0, 5)))
                        .wait());
            }
        }
        else
        {
            // Items and revisions go into one update, so after a kill either all of them or none
            // may be in the file.
            LocalDatabase::BulkUpdate update;
            const int items = draw(0, 4);
            const int revisions = draw(1, 5);
            for (int i = 0; i < items; ++i)
            {
                auto item = storeTest::sampleItem(batch * maxPerBatch + i);
                item.id = testId(batch * maxPerBatch + i, itemTag);
                item.createdBy = testId(batch, batchTag);
                update.items.push_back(item);
            }
            for (int j = 0; j < revisions; ++j)
                update.revisions.push_back(batchRevision(batch, j, items, revisions, 0, draw(0, 5)));
            db.bulkUpdate(std::move(update)).wait();
        }
        // Printed only after wait() has returned, and flushed at once: SIGKILL would discard
        // whatever still sat in the stdio buffer. A kill between the write and this line leaves a
        // stored batch without an acknowledgement, which the checker accepts if it is whole.
        std::printf("ack %lld %d\n", acknowledged, version);
        std::fflush(stdout);
    }
}

TEST(LocalStoreCrash, EveryAcknowledgedBatchSurvivesAKillAndNoneIsPresentInPart)
{
    testSupport::TempFolder folder;
    // One file serves all runs, so each worker opens what the previous kill left behind.
    const auto path = folder.file("gravelume.db");
    const int runs = testSupport::soakRounds(10, 50);
    std::mt19937 random(std::random_device{}());

    // Batch -> the newest version acknowledged.
    std::map<long long, int> acknowledged;
    std::set<std::string> problems; // each reported once, though later runs see it again
    for (int run = 1; run <= runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        storeTest::WorkerProcess worker(
            "LocalStoreCrash.DISABLED_WorkerWritesUntilKilled",
            {{"GRAVELUME_STORE_WORKER_DB", path}, {"GRAVELUME_STORE_WORKER_RUN", std::to_string(run)}});
        ASSERT_TRUE(worker.collect(60s, "ready")) << "the worker did not start";
        // Lets the worker write for 0 to 400 ms while its lines are read.
        worker.collect(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
        worker.kill();

        for (const auto& line : worker.lines())
        {
            long long batch = 0;
            int version = 0;
            // Other output, such as "ready", does not yield two numbers and is skipped.
            if (std::sscanf(line.c_str(), "ack %lld %d", &batch, &version) == 2)
                acknowledged[batch] = std::max(acknowledged[batch], version);
        }

        auto found = inspect(path);
        EXPECT_EQ(found.integrity, "ok");
        // Covers the acknowledgements of earlier runs too, so a batch that survived its own kill
        // must also survive the later ones.
        for (const auto& [batch, version] : acknowledged)
        {
            const auto it = found.completeBatches.find(batch);
            // A newer version than the acknowledged one is fine, because its write may have
            // finished before its line was printed. With v2 acknowledged, v3 in the file passes
            // and v1 fails.
            if (it == found.completeBatches.end() || it->second < version)
                found.problems.push_back("acknowledged batch " + std::to_string(batch) + " v" +
                                         std::to_string(version) + " is missing");
        }
        for (const auto& text : found.problems)
            if (problems.insert(text).second)
                ADD_FAILURE() << text;
    }
    const auto inconsistent = problems.size();
    std::cout << "FIGURE kill9-database: " << runs << " runs, " << acknowledged.size() << " acknowledged, "
              << inconsistent << " inconsistent" << std::endl;
    EXPECT_EQ(inconsistent, 0u);
    // Guards against a pass in which the workers were killed before they had written anything
    // worth checking.
    EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(runs))
        << "the kills should land after some writes";
}

//==============================================================================
// The same for the blob store: a worker finalises blobs and fetches blobs from
// the stand-in until it is killed. It prints "ack final <hash>" once a
// finalisation has resolved and "ack fetch <hash>" once a fetch has, after
// checking the fetched file.
TEST(BlobStoreCrash, DISABLED_WorkerFinalisesAndFetchesUntilKilled)
{
    using namespace blobStoreTests;
    const auto run = std::stoi(storeTest::workerSetting("GRAVELUME_BLOB_WORKER_RUN"));
    WorkerStore worker;
    BlobStore& store = worker.store;
    std::vector<std::string> remote = worker.hashes;
    std::printf("ready\n");
    std::fflush(stdout);

    // The seeded list holds six blobs, so three rounds of fetching use it up and every later round
    // finalises.
    std::mt19937 random(static_cast<unsigned>(run));
    for (int round = 0;; ++round)
    {
        // Fetches go two at a time, so a kill can land between two downloads.
        if (!remote.empty() && random() % 2 == 0)
        {
            std::vector<std::string> wanted(remote.begin(),
                                            remote.begin() + std::min<std::ptrdiff_t>(2, std::ssize(remote)));
            remote.erase(remote.begin(), remote.begin() + static_cast<std::ptrdiff_t>(wanted.size()));
            const auto files = store.fetchMultiple(wanted).wait();
            // Relies on the files coming back in the order of the hashes asked for. The verdict is
            // printed and not asserted, so the parent does the judging.
            for (std::size_t i = 0; i < files.size(); ++i)
                std::printf("ack fetch %s %s\n", wanted[i].c_str(),
                            computeFileHash(files[i].path).first == wanted[i] ? "ok" : "wrong");
        }
        else
        {
            // Run and round give each blob its own number. The parent seeds its remote blobs with
            // negative numbers, so the two never use the same one.
            const auto bytes = blobBytes(run * 100000 + round, 1 + random() % (256 * 1024));
            auto reserved = store.reserveBlob(round % 3 == 0 ? "captures" : "library");
            // The temporary stream closes at the end of this statement, so the bytes have left its
            // buffer before the file is finalised.
            std::ofstream(reserved.tempPath, std::ios::binary) << bytes;
            const auto blob = store.finalizeReservedBlob(std::move(reserved), "application/octet-stream").wait();
            std::printf("ack final %s\n", blob.contentHash.c_str());
        }
        std::fflush(stdout);
    }
}

TEST(BlobStoreCrash, AfterEachKillEveryHashNamesItsBytesAndEveryAcknowledgedBlobIsThere)
{
    using namespace blobStoreTests;
    BackendStandin standin;
    Rig rig(&standin); // the parent's own store and database on the same folder and file
    const auto token = standin.createAccount("bob").token;
    // Slows the downloads, so that more of the kills land in the middle of a fetch.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 60}, {"count", "always"}});
    const int runs = testSupport::soakRounds(10, 50);
    std::mt19937 random(std::random_device{}());

    std::set<std::string> problems;
    std::map<std::string, std::uintmax_t> known; // files already found sound
    std::size_t finalised = 0, fetched = 0;
    for (int run = 1; run <= runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        // New contents for each run, between 32 and 224 KiB, so the worker has something to
        // download that earlier runs did not leave on disk.
        std::vector<std::string> contents;
        for (int i = 0; i < 6; ++i)
            contents.push_back(blobBytes(-run * 100 - i, 32 * 1024 + static_cast<std::size_t>(random() % (192 * 1024))));
        const auto remote = seedRemote(standin, contents);
        std::string list;
        for (const auto& hash : remote)
            list += hash + " ";

        storeTest::WorkerProcess worker("BlobStoreCrash.DISABLED_WorkerFinalisesAndFetchesUntilKilled",
                                        {{"GRAVELUME_BLOB_WORKER_RUN", std::to_string(run)},
                                         {"GRAVELUME_BLOB_WORKER_DB", rig.folder.file("gravelume.db")},
                                         {"GRAVELUME_BLOB_WORKER_ROOT", rig.root},
                                         {"GRAVELUME_BLOB_WORKER_URL", standin.baseUrl()},
                                         {"GRAVELUME_BLOB_WORKER_TOKEN", token},
                                         {"GRAVELUME_BLOB_WORKER_HASHES", list}});
        ASSERT_TRUE(worker.collect(60s, "ready")) << "the worker did not start";
        worker.collect(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
        worker.kill();

        std::vector<std::string> acknowledged;
        for (const auto& line : worker.lines())
        {
            // The widths in the format leave room for the terminating zero. A "final" line fills
            // two fields and a "fetch" line three, which is why verdict starts out empty.
            char kind[16], hash[80], verdict[16] = "";
            const int fields = std::sscanf(line.c_str(), "ack %15s %79s %15s", kind, hash, verdict);
            if (fields >= 2 && std::string(kind) == "final")
                acknowledged.emplace_back(hash), ++finalised;
            else if (fields == 3 && std::string(kind) == "fetch")
            {
                ++fetched;
                if (std::string(verdict) != "ok")
                    problems.insert("the worker's fetch of " + std::string(hash) + " served wrong bytes");
            }
        }

        // Every file under a hash name is that hash's content.
        for (const auto& path : checkBlobFolder(rig.root, &known).wrongFiles)
            problems.insert("wrong bytes under " + path);
        // Every acknowledged finalisation has its record and its file.
        for (const auto& hash : acknowledged)
        {
            // The record supplies the bucket that the path is built from, so the file can only be
            // looked for once the record is found.
            const auto record = rig.record(hash);
            if (!record)
                problems.insert("acknowledged blob " + hash + " has no record");
            else if (!fs::is_regular_file(rig.store->blobPath(record->bucketId, hash, false)))
                problems.insert("acknowledged blob " + hash + " has no file");
        }
        // A fetch serves whole files only, whatever the kill left behind.
        auto wanted = remote;
        wanted.insert(wanted.end(), acknowledged.begin(), acknowledged.end());
        try
        {
            const auto files = rig.store->fetchMultiple(wanted).wait();
            for (std::size_t i = 0; i < files.size(); ++i)
                if (computeFileHash(files[i].path).first != fs::path(files[i].path).stem().string())
                    problems.insert("a fetch served " + files[i].path);
        }
        catch (const std::exception& e)
        {
            // Recorded as a problem and not left to end the test, so the remaining runs still take
            // place.
            problems.insert(std::string("a fetch failed: ") + e.what());
        }
    }
    for (const auto& text : problems)
        ADD_FAILURE() << text;
    std::cout << "FIGURE kill9-blobstore: " << runs << " runs, " << problems.size() << " inconsistent ("
              << finalised << " finalisations and " << fetched << " fetches acknowledged)" << std::endl;
    EXPECT_GT(finalised + fetched, static_cast<std::size_t>(runs)) << "the kills should land after some work";
}

} // namespace localStoreCrashTest
