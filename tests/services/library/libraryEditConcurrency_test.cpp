// Two processes edit one library at once, each with its own Library on the
// same database file and blob folder: neither loses an edit the other made.

#include "libraryEditRig.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace libraryEditConcurrencyTest
{
using namespace libraryEditTest;

// The races are between processes, over the database file; ThreadSanitizer
// watches the threads inside each of them, which a shorter run exercises as
// well, at a quarter of its cost there.
#if defined(__SANITIZE_THREAD__)
constexpr int raceScale = 4;
#else
constexpr int raceScale = 1;
#endif

constexpr int sharedInserts = 200 / raceScale;
constexpr int ownInserts = 100 / raceScale;
constexpr int insertsPerWorker = sharedInserts + ownInserts;

// Presets stored as records and blobs but in no folder: what the inserts
// insert. Worker w inserts nodes 1 + w * insertsPerWorker onwards.
LibraryFixture insertPool(const UUID& owner)
{
    LibraryFixture pool(owner, 77);
    for (int i = 0; i < 2 * insertsPerWorker; ++i)
        pool.addItem(pool.root(), Type::Preset, "Pooled " + std::to_string(i));
    return pool;
}

std::vector<std::size_t> poolItems(std::size_t count)
{
    std::vector<std::size_t> nodes;
    for (std::size_t node = 1; node <= count; ++node)
        nodes.push_back(node);
    return nodes;
}

std::vector<std::string> fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

//==============================================================================
// Worker w: its 200 inserts into Other and 100 into a folder of its own (Mine
// or Sub), interleaved, each waited for; "ack <revision> <path>" per success,
// "fail <revision> <error>" per failure, then "done <root writes> <edits
// given up and tried again>".
TEST(LibraryEditConcurrency, DISABLED_WorkerInsertsAsFastAsItCan)
{
    EditWorker worker;
    std::srand(static_cast<unsigned>(getpid()));
    const int w = std::atoi(storeTest::workerSetting("GRAVELUME_EDIT_WORKER_INDEX").c_str());
    EditNodes n{};
    const auto built = worker.built(n);
    const auto pool = insertPool(worker.owner);
    std::atomic<int> rootWrites{0};
    worker.library->onEditWrite = [&](TestLibrary::EditWrite write)
    { rootWrites += write == TestLibrary::EditWrite::UserRoot; };
    const auto own = built[w == 0 ? n.mine : n.sub].path;
    const auto shared = built[n.other].path;
    int nextShared = 0, nextOwn = 0, gaveUp = 0;
    for (int i = 0; i < insertsPerWorker; ++i)
    {
        const bool toOwn = i % 3 == 2;
        const int index = toOwn ? sharedInserts + nextOwn++ : nextShared++;
        const auto revision = pool.revisionId(1 + static_cast<std::size_t>(w * insertsPerWorker + index));
        // An edit that lost eleven root writes in a row gave up having
        // written nothing visible; like a user, the worker tries it again.
        // That happens only when the other process edits without pause for
        // longer than the reruns' pauses add up to (a slow, sanitised build).
        for (int attempt = 1;; ++attempt)
        {
            try
            {
                const auto path =
                    worker.library->insert(toOwn ? own : shared, revision, Location::End).wait();
                EditWorker::say("ack " + revision.toString() + " " + nlohmann::json(path).dump());
                break;
            }
            catch (const std::exception& e)
            {
                if (std::string_view(e.what()) == "OCC transaction failed too many times." && attempt < 5)
                {
                    ++gaveUp;
                    continue;
                }
                EditWorker::say("fail " + revision.toString() + " " + e.what());
                break;
            }
        }
    }
    EditWorker::say("done " + std::to_string(rootWrites.load()) + " " + std::to_string(gaveUp));
}

TEST(LibraryEditConcurrency, TwoProcessesInsertingAtOnceLoseNoEdit)
{
    EditRig rig;
    const auto pool = insertPool(rig.ann()).build();
    testSupport::writeLibraryLocally(pool, *rig.account.database, *rig.blobStore,
                                     {.nodes = poolItems(2 * insertsPerWorker), .userRoot = false});
    const char* const name = "LibraryEditConcurrency.DISABLED_WorkerInsertsAsFastAsItCan";
    std::vector<std::unique_ptr<storeTest::WorkerProcess>> workers;
    for (int w = 0; w < 2; ++w)
    {
        auto settings = editWorkerSettings(rig, "inserter" + std::to_string(w));
        settings.emplace_back("GRAVELUME_EDIT_WORKER_INDEX", std::to_string(w));
        workers.push_back(std::make_unique<storeTest::WorkerProcess>(name, settings));
    }

    int edits = 0, rootWrites = 0, gaveUp = 0;
    std::vector<std::pair<UUID, LibraryPath>> acknowledged;
    for (auto& worker : workers)
    {
        EXPECT_TRUE(worker->collect(600s, "done "));
        EXPECT_EQ(worker->wait(), 0);
        for (const auto& line : worker->lines())
        {
            const auto words = fields(line);
            if (words.size() == 3 && words[0] == "ack")
                acknowledged.emplace_back(qdx::core::parseUUID(words[1]),
                                          nlohmann::json::parse(words[2]).get<LibraryPath>());
            else if (!words.empty() && words[0] == "fail")
                ADD_FAILURE() << line;
            else if (words.size() == 3 && words[0] == "done")
            {
                rootWrites += std::stoi(words[1]);
                gaveUp += std::stoi(words[2]);
            }
        }
        edits += insertsPerWorker;
    }

    // Every acknowledged insert is in the stored folders and in the tree.
    rig.library->refresh().wait();
    int lost = 0;
    for (const auto& [revision, path] : acknowledged)
    {
        try
        {
            lost += rig.library->getEntryForPath(path, false).wait().revisionId != revision;
        }
        catch (const std::exception&)
        {
            ++lost;
        }
    }
    std::set<UUID> pooled;
    for (const auto node : poolItems(2 * insertsPerWorker))
        pooled.insert(pool[node].revision.id);
    std::size_t present = 0;
    for (const auto node : {rig.n.other, rig.n.mine, rig.n.sub})
        for (const auto& id : rig.entryRevisions(rig.path(node)))
            present += pooled.count(id);

    std::cout << "FIGURE two-process-edits: " << edits << " edits, " << rootWrites - edits << " reruns, "
              << lost << " lost" << std::endl;
    std::cout << "two-process-edits: " << gaveUp << " edits gave up after eleven runs and were tried again"
              << std::endl;
    EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(2 * insertsPerWorker));
    EXPECT_EQ(present, static_cast<std::size_t>(2 * insertsPerWorker));
    EXPECT_EQ(lost, 0);
}

//==============================================================================
constexpr int rounds = 200 / raceScale;
// One entry per round, so that every acknowledged replacement is the last
// one of its item and must stay reachable.
constexpr std::size_t raced = rounds;

LibraryFixture racePool(const UUID& owner)
{
    LibraryFixture pool(owner, 78);
    for (std::size_t i = 0; i < raced; ++i)
        pool.addItem(pool.root(), Type::Preset, "Raced " + std::to_string(i));
    return pool;
}

// The first node of the item in Other, else in Sub, as this worker's freshly
// loaded tree shows it.
std::optional<LibraryEntry> findRaced(TestLibrary& library, const BuiltLibrary& built, const EditNodes& n,
                                      const UUID& item)
{
    library.refresh().wait();
    for (const auto folder : {n.other, n.sub})
        for (const auto& child : library.getEntryForPath(built[folder].path, true).wait().children)
            if (child.itemId == item)
                return child;
    return std::nullopt;
}

// Per round: "ready NNN", then once the round's go file is there, the mover
// moves the round's entry to the other folder ("move NNN ok" or "move NNN
// failed <error>"), the replacer stores a new revision of its item and
// points the entry at it ("replace NNN ok <revision>", "replace NNN failed
// <revision> <error>").
TEST(LibraryEditConcurrency, DISABLED_WorkerMovesOrReplaces)
{
    EditWorker worker;
    std::srand(static_cast<unsigned>(getpid()));
    const bool mover = storeTest::workerSetting("GRAVELUME_EDIT_WORKER_ROLE") == "mover";
    const std::filesystem::path folder = storeTest::workerSetting("GRAVELUME_EDIT_WORKER_FOLDER");
    EditNodes n{};
    const auto built = worker.built(n);
    const auto pool = racePool(worker.owner);
    auto& library = *worker.library;
    for (int round = 0; round < rounds; ++round)
    {
        char name[8];
        std::snprintf(name, sizeof(name), "%03d", round);
        EditWorker::say(std::string("ready ") + name);
        while (!std::filesystem::exists(folder / (std::string("go") + name)))
            std::this_thread::sleep_for(1ms);
        const auto item = pool.itemId(1 + static_cast<std::size_t>(round));
        std::string revision;
        try
        {
            const auto entry = findRaced(library, built, n, item);
            if (!entry)
                throw std::runtime_error("not in the tree");
            if (mover)
            {
                const auto& from = entry->path;
                const auto to =
                    parentLibraryPath(from) == built[n.other].path ? built[n.sub].path : built[n.other].path;
                library.move(from, to, Location::End).wait();
                EditWorker::say(std::string("move ") + name + " ok");
            }
            else
            {
                const auto current = library.getItemRevision(entry->revisionId).wait();
                const auto owner = worker.database->getLibraryItem(item).wait();
                const auto next =
                    library.enqueueOperation([&] { return library.prepareNewRevision(current, owner); })
                        .wait();
                revision = next.id.toString();
                library.storeRevision(next).wait();
                library.replace(entry->path, next.id).wait();
                EditWorker::say(std::string("replace ") + name + " ok " + revision);
            }
        }
        catch (const std::exception& e)
        {
            EditWorker::say(std::string(mover ? "move " : "replace ") + name + " failed " +
                            (revision.empty() ? "" : revision + " ") + e.what());
        }
    }
}

TEST(LibraryEditConcurrency, AMoveRacingAReplacementLosesNoRevision)
{
    EditRig rig;
    const auto pool = racePool(rig.ann()).build();
    testSupport::writeLibraryLocally(pool, *rig.account.database, *rig.blobStore,
                                     {.nodes = poolItems(raced), .userRoot = false});
    std::vector<UUID> raceRevisions;
    for (const auto node : poolItems(raced))
        raceRevisions.push_back(pool[node].revision.id);
    rig.library->insertMultiple(rig.path(rig.n.other), raceRevisions, Location::End).wait();

    const char* const worker = "LibraryEditConcurrency.DISABLED_WorkerMovesOrReplaces";
    auto moverSettings = editWorkerSettings(rig, "mover");
    moverSettings.emplace_back("GRAVELUME_EDIT_WORKER_ROLE", "mover");
    auto replacerSettings = editWorkerSettings(rig, "replacer");
    replacerSettings.emplace_back("GRAVELUME_EDIT_WORKER_ROLE", "replacer");
    storeTest::WorkerProcess mover(worker, moverSettings);
    storeTest::WorkerProcess replacer(worker, replacerSettings);

    const auto outcome = [](storeTest::WorkerProcess& process, const std::string& prefix)
    {
        for (const auto& line : process.lines())
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        return std::string("no answer");
    };
    int moves = 0, changed = 0, replaces = 0;
    std::vector<UUID> acknowledged;
    for (int round = 0; round < rounds; ++round)
    {
        char number[8];
        std::snprintf(number, sizeof(number), "%03d", round);
        const std::string name = number;
        SCOPED_TRACE("round " + name);
        ASSERT_TRUE(mover.collect(60s, "ready " + name));
        ASSERT_TRUE(replacer.collect(60s, "ready " + name));
        rig.account.folder.write("go" + name, "");
        ASSERT_TRUE(mover.collect(60s, "move " + name));
        ASSERT_TRUE(replacer.collect(60s, "replace " + name));

        const auto moved = outcome(mover, "move " + name + " ");
        if (moved == "ok")
            ++moves;
        else if (moved == "failed Entry changed while being moved")
            ++changed;
        else
            ADD_FAILURE() << "move: " << moved;
        const auto words = fields(outcome(replacer, "replace " + name + " "));
        if (words.size() == 2 && words[0] == "ok")
        {
            ++replaces;
            acknowledged.push_back(qdx::core::parseUUID(words[1]));
        }
        else if (words.size() < 2 || words[0] != "failed" ||
                 outcome(replacer, "replace " + name + " failed " + words[1] + " ") !=
                     "Entry not found in folder")
            ADD_FAILURE() << "replace: " << outcome(replacer, "replace " + name + " ");
    }
    EXPECT_EQ(mover.wait(), 0);
    EXPECT_EQ(replacer.wait(), 0);

    const auto reachable = rig.reachable();
    int lost = 0;
    for (const auto& revision : acknowledged)
        lost += reachable.count(revision.toString()) == 0;
    std::cout << "FIGURE move-vs-replace: " << moves << " moves, " << changed << " changed while moved, "
              << replaces << " replaces, " << lost << " lost" << std::endl;
    EXPECT_EQ(lost, 0);
    EXPECT_GT(moves, 0);
    EXPECT_GT(replaces, 0);
}

} // namespace libraryEditConcurrencyTest
