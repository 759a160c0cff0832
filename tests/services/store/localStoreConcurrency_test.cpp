// Optimistic concurrency between processes: two worker processes change one
// item in read-modify-write rounds through their own database services, each
// retrying a round that lost with OCCRetryTransactionException. No change may
// be lost: the counter ends at 1 plus the successful writes, and the item's
// update time, which every write advances by one millisecond from the value
// it read, by the same amount.

#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"
#include "workerProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace localStoreConcurrencyTest
{
using namespace std::chrono_literals;

namespace
{
constexpr int writesPerWorker = 500;
const LibraryItem sharedItem = storeTest::sampleItem(1);
} // namespace

// The worker: waits for the go file, then makes its writes and prints
// "done <writes> <conflicts>".
TEST(LocalStoreConcurrency, DISABLED_WorkerChangesTheSharedItem)
{
    const auto path = storeTest::workerSetting("GRAVELUME_STORE_WORKER_DB");
    const auto go = storeTest::workerSetting("GRAVELUME_STORE_WORKER_GO");
    ASSERT_FALSE(path.empty());
    LocalDatabase db(path);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(go))
        std::this_thread::sleep_for(1ms);

    int writes = 0;
    int conflicts = 0;
    while (writes < writesPerWorker)
    {
        auto item = db.getLibraryItem(sharedItem.id).wait();
        item.updatedAt.milliseconds += 1;
        try
        {
            db.createOrUpdateLibraryItem(item).wait();
            ++writes;
        }
        catch (const OCCRetryTransactionException&)
        {
            ++conflicts;
        }
    }
    std::printf("done %d %d\n", writes, conflicts);
    std::fflush(stdout);
}

TEST(LocalStoreConcurrency, TwoProcessesChangingOneItemLoseNoUpdate)
{
    storeTest::DatabaseFile file;
    file.database.createOrUpdateLibraryItem(sharedItem).wait();
    const auto go = file.folder.file("go");

    const std::vector<std::pair<std::string, std::string>> settings{{"GRAVELUME_STORE_WORKER_DB", file.path},
                                                                    {"GRAVELUME_STORE_WORKER_GO", go}};
    storeTest::WorkerProcess first("LocalStoreConcurrency.DISABLED_WorkerChangesTheSharedItem", settings);
    storeTest::WorkerProcess second("LocalStoreConcurrency.DISABLED_WorkerChangesTheSharedItem", settings);
    ASSERT_TRUE(first.collect(60s, "ready"));
    ASSERT_TRUE(second.collect(60s, "ready"));
    file.folder.write("go", "");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    int writes = 0;
    int conflicts = 0;
    for (auto* worker : {&first, &second})
        for (const auto& line : worker->lines())
        {
            int w = 0;
            int c = 0;
            if (std::sscanf(line.c_str(), "done %d %d", &w, &c) == 2)
            {
                writes += w;
                conflicts += c;
            }
        }
    std::cout << "FIGURE occ-two-processes: " << writes << " writes, " << conflicts << " conflicts"
              << std::endl;

    EXPECT_EQ(writes, 2 * writesPerWorker);
    const auto stored = file.database.getLibraryItem(sharedItem.id).wait();
    EXPECT_EQ(stored.versionCounter, static_cast<std::uint32_t>(1 + writes));
    EXPECT_EQ(stored.updatedAt.milliseconds - sharedItem.updatedAt.milliseconds, writes);
}

} // namespace localStoreConcurrencyTest
