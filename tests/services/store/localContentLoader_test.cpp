// The local store's content loader over a real database, blob folder and the
// stand-in backend: revisions with their files and items, texts stored and
// read back byte for byte, and a destruction that waits for pending loads.

#include "services/store/localContentLoader.h"

#include "services/store/blobStoreRig.h"
#include "storeRecords.h"

#include "support/fullDisk.h"

#include <gtest/gtest.h>

namespace localContentLoaderTest
{
using namespace blobStoreTests;

namespace
{
// A rig whose store the loader shares, as the service container does.
struct LoaderRig
{
    explicit LoaderRig(BackendStandin* standin = nullptr) : rig(standin)
    {
        store = std::shared_ptr<BlobStore>(rig.store.release());
        loader = std::make_unique<LocalContentLoader>(rig.database, store);
    }

    // An item and a revision of it whose data blob has this hash.
    LibraryItemRevision addRevision(long long n, const std::string& dataHash, bool withItem = true)
    {
        // Item and revision are built from the same number, which makes the revision's item field
        // match the item's id. With withItem false the revision is still written, and its item id
        // then points at no row.
        auto item = storeTest::sampleItem(n);
        auto revision = storeTest::sampleRevision(n);
        revision.dataHash = dataHash;
        if (withItem)
            rig.database->createOrUpdateLibraryItem(item).wait();
        return rig.database->createOrUpdateLibraryItemRevision(revision).wait();
    }

    // The order of these members matters: they are destroyed in reverse, so the loader goes first,
    // while the store and the database it works on still exist.
    Rig rig;
    std::shared_ptr<BlobStore> store;
    std::unique_ptr<LocalContentLoader> loader;
};
} // namespace

TEST(ContentLoader, ARevisionOnDiskResolvesWithItsFileRevisionAndItemWithoutTheNetwork)
{
    LoaderRig rig; // the backend client points nowhere
    const auto blob = rig.loader->createTextBlob("library", "application/json", R"({"amp":1})").wait();
    const auto revision = rig.addRevision(1, blob.contentHash);

    const auto data = rig.loader->getDataForItemRevision(revision.id).wait();
    // The hash returned by createTextBlob is also the file name, inside a folder named after the
    // bucket.
    EXPECT_EQ(data.data.path, rig.rig.root + "/library/" + blob.contentHash + ".blob");
    EXPECT_EQ(data.revision, revision);
    EXPECT_EQ(data.item.id, revision.item);
    EXPECT_EQ(data.item.type, LibraryItem::Type::CabIR);
    EXPECT_EQ(rig.loader->fetchBlob(blob.contentHash).wait().path, data.data.path);
}

TEST(ContentLoader, ARevisionLoadFailsWithWhatIsMissing)
{
    BackendStandin standin;
    LoaderRig rig(&standin);
    const auto onDisk = rig.loader->createTextBlob("library", "application/json", "{}").wait();
    const auto remote = seedRemote(standin, {blobBytes(1), blobBytes(2)});

    // The download lands, then the load resolves with the checked file.
    const auto downloaded = rig.addRevision(1, remote[0]);
    const auto data = rig.loader->getDataForItemRevision(downloaded.id).wait();
    EXPECT_EQ(readFile(data.data.path), blobBytes(1));
    // One request in total: the text stored above was already on disk and caused no download.
    EXPECT_EQ(downloadRequests(standin), 1u);

    // Added after the first load has finished, so that one download succeeds and the next one
    // meets the 404.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"status", 404}});
    const auto failedDownload = rig.addRevision(2, remote[1]);
    // Uses the hash of the blob already on disk, so the missing item is the one thing that can
    // make this load fail.
    const auto noItem = rig.addRevision(3, onDisk.contentHash, false);
    const auto unknown = storeTest::testId(4, 0x2);

    const std::pair<qdx::core::UUID, std::string> cases[] = {
        {failedDownload.id, "Blob was not downloaded"},
        {noItem.id, "LibraryItem not found: " + noItem.item.toString()}, // even with its blob on disk
        {unknown, "LibraryItemRevision not found: " + unknown.toString()},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(errorOf(rig.loader->getDataForItemRevision(id)), expected);
}

TEST(ContentLoader, TextsAreStoredUnderTheHashOfTheirBytesAndReadBackUnchanged)
{
    LoaderRig rig;
    // Through the interface that the library holds.
    ContentLoader& loader = *rig.loader;
    // The lengths are given because a string built from a bare character pointer stops at the
    // first NUL: the second text would shrink from six bytes to "a".
    const std::string texts[] = {
        "",
        std::string("a\0b\0\0c", 6),
        std::string("\xff\xfe\x80 caf\xc3\xa9 \xc3\x28\r\n", 15),
    };
    for (const auto& text : texts)
    {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto blob = loader.createTextBlob("library", "application/json", text).wait();
        // The expected hash is computed here from the raw bytes, independently of the loader.
        EXPECT_EQ(blob.contentHash, toHexLower(qdx::core::sha256(text.data(), text.size())));
        EXPECT_EQ(blob.sizeBytes, static_cast<std::int64_t>(text.size()));
        EXPECT_EQ(loader.loadTextForBlob(blob.contentHash).wait(), text);
        // Stored again: the same blob, and nothing left in the bucket but blobs.
        EXPECT_EQ(loader.createTextBlob("library", "application/json", text).wait().contentHash,
                  blob.contentHash);
    }
    // Three texts, each stored twice, must leave three files; a duplicate or a leftover temporary
    // file would raise the count.
    EXPECT_EQ(filesIn(rig.rig.root + "/library").size(), std::size(texts));
    // A well-formed hash of 64 characters that no blob was stored under; with no backend to ask,
    // the load ends in this error.
    EXPECT_EQ(errorOf(loader.loadTextForBlob(std::string(64, 'd'))),
              "Blob not found in local DB, and not connected to server.");
}

TEST(ContentLoader, ATextWhoseFileCannotBeReservedThrowsAtOnce)
{
    LoaderRig rig;
    ContentLoader& loader = *rig.loader;
    fs::create_directories(rig.rig.root);
    std::ofstream(rig.rig.root + "/taken") << "a file where the bucket's folder would go";
    const std::pair<std::string, std::string> cases[] = {
        {"../library", "Invalid bucket id"},
        {"taken", rig.rig.root + "/taken is not a folder"},
    };
    for (const auto& [bucket, expected] : cases)
    {
        SCOPED_TRACE(bucket);
        // The returned future is not waited on, so the error has to come out of the call itself to
        // be caught here.
        const auto error = thrownBy([&] { loader.createTextBlob(bucket, "application/json", "{}"); });
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
    EXPECT_EQ(filesIn(rig.rig.root), std::vector<std::string>{"taken"});
}

TEST(ContentLoader, ATextThatCannotBeWrittenWholeIsNeitherFinalisedNorLeftBehind)
{
    // A full disk under the blob root; the database lives outside it.
    const auto verdict = testSupport::runWithFullDisk(
        [](const fs::path& disk) -> std::string
        {
            auto database = migratedDatabase((disk.parent_path() / "gravelume.db").string());
            auto backend = std::make_shared<backendAPI::BackendAPI>(nowhere, "GravelumeTest/1");
            auto store = std::make_shared<BlobStore>(database, backend, (disk / "blobs").string());
            LocalContentLoader local(database, store);
            ContentLoader& loader = local;
            // Four times the room on the disk, so the write must run out of space part of the way
            // through.
            const std::string text(4 * testSupport::fullDiskRoom, 'x');
            const auto error = thrownBy([&] { loader.createTextBlob("library", "application/json", text); });
            // A result other than 0 means the message does not begin with this text. The file's
            // own name after the last slash is left unchecked.
            if (error.rfind("Failed to write file: " + (disk / "blobs" / "library").string() + "/", 0) != 0)
                return "unexpected error: " + error;
            if (!filesIn(disk / "blobs" / "library").empty())
                return "left behind: " + filesIn(disk / "blobs" / "library").front();
            // A text that fits still goes through.
            if (loader.createTextBlob("library", "text/plain", "fits").wait().sizeBytes != 4)
                return "a small text was not stored";
            // The checks report through the returned string, and an empty one means that they
            // passed.
            return "";
        });
    EXPECT_EQ(verdict, "");
}

TEST(ContentLoader, DestroyingTheLoaderWaitsForAPendingLoad)
{
    BackendStandin standin;
    LoaderRig rig(&standin);
    const auto hash = seedRemote(standin, {blobBytes(9)})[0];
    const auto revision = rig.addRevision(1, hash);
    // The 800 ms delay keeps the download pending when the loader is destroyed. The test asks for
    // more than 400 ms, which leaves room for the time that passes before the clock starts.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 800}});

    auto load = rig.loader->getDataForItemRevision(revision.id);
    const auto started = std::chrono::steady_clock::now();
    rig.loader.reset();
    EXPECT_GT(std::chrono::steady_clock::now() - started, 400ms) << "the destruction did not wait";
    // Settled before the destructor returned: this wait is immediate.
    const auto waited = std::chrono::steady_clock::now();
    // The future outlives the loader and still delivers its result.
    EXPECT_EQ(readFile(load.wait().data.path), blobBytes(9));
    EXPECT_LT(std::chrono::steady_clock::now() - waited, 100ms);
}

} // namespace localContentLoaderTest
