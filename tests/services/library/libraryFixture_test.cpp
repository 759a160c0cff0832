#include "support/libraryFixture.h"

#include "services/backend/backendAPI.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"

#include "support/backendStandin.h"
#include "support/errorText.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace libraryFixtureTest
{
using nlohmann::json;
using testSupport::BuiltLibrary;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;
using Node = LibraryFixture::Node;

const auto ann = qdx::core::parseUUID("0a0a0a0a-0000-4000-8000-00000000a11e");

// A small library with every item type: system names, protection, tags and a
// description on folders, items with tags, bytes of their own and references
// (one to an item added after it, one to a folder).
struct SmallLibrary
{
    // Two libraries for one owner can share a database or backend only if their seeds differ,
    // because the ids come from the seed. Tests that add a second library therefore pass 2 or 5
    // instead of the default.
    explicit SmallLibrary(qdx::core::UUID owner, std::uint64_t seed = 1) : tree(owner, seed)
    {
        // The tags are out of order and name "metal" twice on purpose: the built revision is
        // expected to hold "blues", "metal", sorted and without the repeat.
        presets = tree.addFolder(tree.root(), "Presets",
                                 {.systemName = "presets", .isProtected = true, .tags = {"metal", "blues", "metal"},
                                  .description = "Everything that plays"});
        userPresets = tree.addFolder(presets, "Mine", {.systemName = "userPresets"});
        fx = tree.addFolder(tree.root(), "Effects", {.systemName = "fx"});
        empty = tree.addFolder(fx, "Nothing yet");
        capture = tree.addItem(fx, Type::Capture, "Plexi capture", {.tags = {"category:ampCapture"}});
        // The length 8 is needed because the bytes start with a zero; without it the string would
        // end there and be empty. The eight bytes are 00, 01, ff, a space and the four letters of
        // "riff".
        cab = tree.addItem(fx, Type::CabIR, "4x12", {.isProtected = true, .data = std::string("\0\x01\xff riff", 8)});
        reverb = tree.addItem(fx, Type::ReverbIR, "Hall", {.description = "long"});
        amp = tree.addItem(fx, Type::AmpModel, "Lead amp", {.tags = {"category:amp"}, .dataSchemaVersion = 3});
        block = tree.addItem(fx, Type::FXBlock, "Slow chorus", {.tags = {"category:chorus"}, .published = true});
        nam = tree.addItem(fx, Type::NAMModel, "Tweed", {.references = {capture}});
        // The references are deliberately not in the order the nodes were added, and one is an
        // empty folder. The built revision has to keep them as given, with the one added below at
        // the end.
        crunch = tree.addItem(userPresets, Type::Preset, "Crunch",
                              {.systemName = "defaultPreset", .tags = {"category:drive", "warm"},
                               .references = {cab, amp, empty}});
        lead = tree.addItem(userPresets, Type::Preset, "Lead", {.references = {nam}});
        // At the time the first preset is described this one has no node yet, so the reference can
        // only be added afterwards. It also makes the order of adding differ from the dependency
        // order, which must list this preset before the one that references it.
        tree.addReference(crunch, lead);
    }

    LibraryFixture tree;
    // Handles, not records: the same value names the node in the tree and, after build(), the
    // finished record, as in built[library.cab].
    Node presets, userPresets, fx, empty, capture, cab, reverb, amp, block, nam, crunch, lead;
};

// Keeps the order of built.items(), because the tests compare a fetch reply with that list element
// by element.
std::vector<qdx::core::UUID> itemIds(const BuiltLibrary& built)
{
    std::vector<qdx::core::UUID> ids;
    for (const auto& item : built.items())
        ids.push_back(item.id);
    return ids;
}

// In the order of built.revisions(), for the same element-by-element comparison.
std::vector<qdx::core::UUID> revisionIds(const BuiltLibrary& built)
{
    std::vector<qdx::core::UUID> ids;
    for (const auto& revision : built.revisions())
        ids.push_back(revision.id);
    return ids;
}

// One hash for each blob, in the order of built.blobs. The file download test relies on that order
// when it compares files with blobs by index.
std::vector<std::string> blobHashes(const BuiltLibrary& built)
{
    std::vector<std::string> hashes;
    for (const auto& blob : built.blobs)
        hashes.push_back(blob.record.contentHash);
    return hashes;
}

// The database records without their bytes, which is the form in which a bulk fetch returns blobs;
// the bytes are compared separately through the files.
std::vector<Blob> blobRecords(const BuiltLibrary& built)
{
    std::vector<Blob> records;
    for (const auto& blob : built.blobs)
        records.push_back(blob.record);
    return records;
}

// Binary mode keeps line-end translation from altering the bytes on platforms that do it. A file
// that cannot be opened reads as an empty string, so the failure shows up in the caller's
// comparison.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Waits for the migrations, so the caller gets a database whose tables already exist. It is
// returned as a shared pointer because a blob store is constructed from one.
std::shared_ptr<LocalDatabase> migratedDatabase(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

// Every node is listed after every node its revision references.
void expectDependenciesFirst(const BuiltLibrary& built)
{
    // Maps a revision id to its place in the dependency order; the order itself holds node
    // indexes, while references name revisions.
    std::map<qdx::core::UUID, std::size_t> position;
    for (std::size_t i = 0; i < built.dependencyOrder.size(); ++i)
        position[built.nodes[built.dependencyOrder[i]].revision.id] = i;
    // The map being as large as the node list shows that the order leaves no node out. A reference
    // to a revision outside the library is not found below and at() throws, which fails the test
    // as well.
    ASSERT_EQ(position.size(), built.nodes.size());
    for (const auto& node : built.nodes)
        for (const auto& reference : node.revision.references)
            EXPECT_LT(position.at(reference), position.at(node.revision.id)) << node.revision.name;
}

// What the library reads of each folder: its document names exactly its
// children, in order and under their paths, with the children's properties,
// and the revision references them as a save would.
void expectFoldersAsTheLibraryReadsThem(const BuiltLibrary& built,
                                        const std::map<std::string, std::string>& documents)
{
    for (Node index = 0; index < built.nodes.size(); ++index)
    {
        const auto& node = built.nodes[index];
        SCOPED_TRACE(node.revision.name);
        // Items must carry no folder data; the remaining checks apply to the root and the folders.
        if (!LibraryFixture::isFolderType(node.item.type))
        {
            EXPECT_FALSE(node.folder.has_value());
            continue;
        }
        ASSERT_TRUE(node.folder.has_value());
        // Parses the stored bytes instead of trusting the folder kept in memory, then compares the
        // two. A document missing from the map makes at() throw.
        const auto folder = folderDataFromJson(json::parse(documents.at(node.revision.dataHash)));
        EXPECT_NO_THROW(folder.checkIntegrity());
        EXPECT_EQ(folder, *node.folder);
        ASSERT_TRUE(folder.name.has_value());
        EXPECT_EQ(folder.name->value, node.revision.name);
        EXPECT_EQ(node.revision.dataSchemaVersion, folderSchemaVersion);

        // The expected children come from the parent links of the nodes, independently of the
        // document under test. The search starts at 1 because node 0, the root, is the child of no
        // folder.
        std::vector<qdx::core::UUID> children;
        for (Node child = 1; child < built.nodes.size(); ++child)
            if (built.nodes[child].parent == index)
                children.push_back(built.nodes[child].revision.id);
        ASSERT_EQ(folder.entries.size(), children.size());
        for (std::size_t i = 0; i < children.size(); ++i)
        {
            const auto& entry = folder.entries[i];
            EXPECT_EQ(entry.revisionId, children[i]);
            const auto child = std::find_if(built.nodes.begin(), built.nodes.end(),
                                            [&](const auto& n) { return n.revision.id == entry.revisionId; });
            ASSERT_NE(child, built.nodes.end());
            // A child's path is its folder's path plus the key of its entry. The root's path is
            // empty, so a direct child of the root has a path of one key.
            auto expectedPath = node.path;
            expectedPath.push_back(entry.key);
            EXPECT_EQ(child->path, expectedPath);
        }
        // The document lists children in the order they were added, but the folder's revision
        // references them sorted by id, so the two lists are checked against different orders.
        auto sorted = children;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(node.revision.references, sorted);
        // A folder's revision has a tag list even when it is empty, in contrast to an item
        // described without tags, whose list is absent.
        ASSERT_TRUE(node.revision.metadata && node.revision.metadata->tags);
        EXPECT_TRUE(std::is_sorted(node.revision.metadata->tags->begin(), node.revision.metadata->tags->end()));
    }
}

//==============================================================================
TEST(LibraryFixture, DescribesEveryItemTypeWithPropertiesTagsReferencesAndBytes)
{
    const SmallLibrary library(ann);
    const auto built = library.tree.build();

    std::set<Type> types;
    for (const auto& node : built.nodes)
        types.insert(node.item.type);
    // The nine are the root, the folder and the seven item types that SmallLibrary adds.
    EXPECT_EQ(types.size(), 9u) << "every type of item";

    const auto& presets = *built[library.presets].folder;
    const auto& fx = *built[library.fx].folder;
    const auto& userPresets = *built[library.userPresets].folder;
    // The last key of a node's path is the key under which its parent holds it. Protection and
    // system name are stored with that entry in the parent's document, so the checks below ask the
    // parent folder and not the node.
    const auto presetsKey = built[library.presets].path.back();
    const auto& rootFolder = *built.root().folder;
    EXPECT_TRUE(rootFolder.isProtected(presetsKey));
    EXPECT_TRUE(rootFolder.hasSystemName(presetsKey));
    EXPECT_EQ(rootFolder.entryMap.kvMap.at(presetsKey).systemName->value, "presets");
    EXPECT_FALSE(fx.isProtected(built[library.capture].path.back()));
    EXPECT_TRUE(fx.isProtected(built[library.cab].path.back()));
    EXPECT_FALSE(fx.hasSystemName(built[library.cab].path.back()));
    EXPECT_EQ(userPresets.entryMap.kvMap.at(built[library.crunch].path.back()).systemName->value,
              "defaultPreset");
    ASSERT_TRUE(presets.description.has_value());
    EXPECT_EQ(presets.description->value, "Everything that plays");

    const auto& presetsRevision = built[library.presets].revision;
    EXPECT_EQ(presetsRevision.metadata->tags, (std::vector<std::string>{"blues", "metal"}));
    EXPECT_EQ(presetsRevision.metadata->description, "Everything that plays");
    // An untagged folder yields an empty list, whereas the untagged reverb below yields no list at
    // all. The two must stay distinguishable.
    EXPECT_EQ(built[library.empty].revision.metadata->tags, std::vector<std::string>{});
    EXPECT_EQ(built[library.empty].revision.references, std::vector<qdx::core::UUID>{});

    const auto& crunch = built[library.crunch].revision;
    // An item's references keep the order in which they were described, unlike a folder's, which
    // are sorted. The preset added by addReference comes last.
    EXPECT_EQ(crunch.references,
              (std::vector{built[library.cab].revision.id, built[library.amp].revision.id,
                           built[library.empty].revision.id, built[library.lead].revision.id}));
    EXPECT_EQ(crunch.metadata->tags, (std::vector<std::string>{"category:drive", "warm"}));
    EXPECT_EQ(built[library.reverb].revision.metadata->tags, std::nullopt);
    EXPECT_TRUE(built[library.block].revision.published);
    EXPECT_EQ(built[library.amp].revision.dataSchemaVersion, 3);
    EXPECT_EQ(built[library.capture].revision.metadata->description, std::nullopt);

    // Blobs are found by content hash, the link between a revision's dataHash and its bytes.
    const auto cabBlob = std::find_if(built.blobs.begin(), built.blobs.end(), [&](const auto& blob)
                                      { return blob.record.contentHash == built[library.cab].revision.dataHash; });
    ASSERT_NE(cabBlob, built.blobs.end());
    EXPECT_EQ(cabBlob->bytes, std::string("\0\x01\xff riff", 8));
    EXPECT_EQ(cabBlob->record.contentType, "application/octet-stream");
    EXPECT_EQ(cabBlob->record.sizeBytes, 8);

    std::map<std::string, std::string> documents;
    for (const auto& blob : built.blobs)
    {
        // The content hash is the SHA-256 of the bytes in lower-case hex. Recomputing it here also
        // justifies using it as the key of the documents map.
        EXPECT_EQ(toHexLower(qdx::core::sha256(blob.bytes.data(), blob.bytes.size())), blob.record.contentHash);
        EXPECT_EQ(blob.record.bucketId, "library");
        documents[blob.record.contentHash] = blob.bytes;
    }
    EXPECT_EQ(built.blobs.size(), built.nodes.size()) << "every node has bytes of its own";
    expectFoldersAsTheLibraryReadsThem(built, documents);
    expectDependenciesFirst(built);
}

// Equal seeds must reproduce records and bytes exactly, and different seeds must share no id. Both
// matter to tests that rebuild a library to compare with, or that store two libraries side by
// side.
TEST(LibraryFixture, RebuildsTheSameLibraryFromASeedAndKeepsSeedsApart)
{
    const auto first = LibraryFixture::presetTree(ann, 3).build();
    const auto again = LibraryFixture::presetTree(ann, 3).build();
    const auto other = LibraryFixture::presetTree(ann, 4).build();

    EXPECT_EQ(first.items(), again.items());
    EXPECT_EQ(first.revisions(), again.revisions());
    ASSERT_EQ(first.blobs.size(), again.blobs.size());
    for (std::size_t i = 0; i < first.blobs.size(); ++i)
    {
        EXPECT_EQ(first.blobs[i].record, again.blobs[i].record);
        EXPECT_EQ(first.blobs[i].bytes, again.blobs[i].bytes);
    }

    std::size_t presets = 0, deepest = 0;
    for (const auto& node : first.nodes)
    {
        // The comparison counts as 1 or 0, so the sum is the number of presets.
        presets += node.item.type == Type::Preset;
        deepest = std::max(deepest, node.path.size());
    }
    EXPECT_EQ(presets, 1000u);
    EXPECT_EQ(first.nodes.size(), 1111u);
    // The root's path is empty, so three keys mean three levels below it.
    EXPECT_EQ(deepest, 3u) << "root, folder, subfolder, preset";

    std::set<qdx::core::UUID> ids;
    for (const auto& built : {&first, &other})
        for (const auto& node : built->nodes)
        {
            ids.insert(node.item.id);
            ids.insert(node.revision.id);
        }
    // Each node contributes an item id and a revision id, and there are two libraries: 4 × 1111 =
    // 4444 distinct ids. One id shared between an item and a revision would already make the set
    // smaller.
    EXPECT_EQ(ids.size(), 4 * first.nodes.size()) << "no id repeats within a library or across seeds";

    // Ids do not follow the order nodes were added in, so a sorted reference
    // list is no accident of the fixture.
    std::vector<qdx::core::UUID> children;
    for (const auto& entry : first.root().folder->entries)
        children.push_back(entry.revisionId);
    EXPECT_FALSE(std::is_sorted(children.begin(), children.end()));
    expectDependenciesFirst(first);
}

// Each case gets a fresh tree holding the root and one item, makes one invalid call and expects
// both the exact message and an unchanged tree.
TEST(LibraryFixture, RefusesDescriptionsThatNoLibraryHolds)
{
    struct Case
    {
        const char* what;
        // The item passed in is the cab added beforehand. It serves as a parent that cannot hold
        // entries in one case, and as a valid reference target in another, where only the
        // referencing folder is at fault.
        std::function<void(LibraryFixture&, Node item)> describe;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a folder added as an item",
         [](LibraryFixture& tree, Node) { tree.addItem(tree.root(), Type::Folder, "F"); },
         "library fixture: folders are added with addFolder"},
        {"an entry in an item", [](LibraryFixture& tree, Node item) { tree.addItem(item, Type::Preset, "P"); },
         "library fixture: only folders hold entries"},
        {"a reference to no node",
         [](LibraryFixture& tree, Node) { tree.addItem(tree.root(), Type::Preset, "P", {.references = {42}}); },
         "library fixture: no node 42"},
        {"a folder with chosen references",
         [](LibraryFixture& tree, Node item) { tree.addReference(tree.root(), item); },
         "library fixture: a folder references its children only"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LibraryFixture tree(ann);
        const auto item = tree.addItem(tree.root(), Type::CabIR, "cab");
        EXPECT_EQ(thrownBy([&] { c.describe(tree, item); }), c.message);
        // Still the root and the cab: the refusal has to come before the node is added. In the
        // case that references node 42, for example, the preset must not stay behind without its
        // reference.
        EXPECT_EQ(tree.size(), 2u);
    }
}

//==============================================================================
// A database and blob store of the test's own; the client points nowhere, so
// whatever is read comes from the local store.
struct LocalStore
{
    // Must stay the first member: the database and the blob store take their paths from it while
    // they are initialised. Members are destroyed in reverse order, so the folder also goes last.
    testSupport::TempFolder folder{"gravelume-libraryfixture"};
    std::shared_ptr<LocalDatabase> database = migratedDatabase(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> backend =
        std::make_shared<backendAPI::BackendAPI>("http://127.0.0.1:1/api/v1", "GravelumeTest/1");
    BlobStore store{database, backend, folder.file("blobs")};
};

// The write is checked at three levels: the root record, the database rows and the files on disk.
TEST(LibraryFixture, AWrittenLibraryReadsBackFromTheLocalStore)
{
    const SmallLibrary library(ann);
    const auto built = library.tree.build();
    LocalStore local;
    testSupport::writeLibraryLocally(built, *local.database, local.store);

    EXPECT_EQ(local.database->getUserLibraryRoot(ann).wait(), built.userRoot());
    // The four lists are positional: blob hashes, item ids, revision ids, then owners whose root
    // is wanted. The replies are compared in the order of the built library.
    const auto read =
        local.database->bulkFetch({blobHashes(built), itemIds(built), revisionIds(built), {ann}}).wait();
    EXPECT_EQ(read.items, built.items());
    EXPECT_EQ(read.revisions, built.revisions());
    EXPECT_EQ(read.blobs, blobRecords(built));
    EXPECT_EQ(read.userRoots, std::vector{built.userRoot()});

    std::map<std::string, std::string> documents;
    for (const auto& blob : built.blobs)
    {
        const auto& hash = blob.record.contentHash;
        EXPECT_TRUE(local.store.isBlobDownloaded(hash).wait());
        const auto file = local.store.fetch(hash).wait();
        // Hash and size are recomputed from the file, so a truncated or altered file fails even
        // though the database row is right.
        EXPECT_EQ(computeFileHash(file.path), (BlobStore::FileHash{hash, blob.bytes.size()}));
        // Collected from disk, so that the folder check below reads what the store wrote and not
        // the bytes in memory.
        documents[hash] = readFile(file.path);
    }
    expectFoldersAsTheLibraryReadsThem(built, documents);
}

// Writes one library in two parts and then another for the same owner. The root record must appear
// only when asked for, and must move to the second library without disturbing the first.
TEST(LibraryFixture, APartOfALibraryCanBeWrittenAndASecondLibraryMovesTheOwnersRoot)
{
    const SmallLibrary library(ann);
    const auto built = library.tree.build();
    LocalStore local;

    // The preset and its dependencies only, as a download of it would leave them.
    testSupport::writeLibraryLocally(built, *local.database, local.store,
                                     {.nodes = std::vector{library.cab, library.crunch}, .userRoot = false});
    // Asks for the whole library although only two nodes are stored. Ids that are absent are left
    // out of the reply rather than failing it, so the reply shows exactly what was written.
    auto read = local.database->bulkFetch({blobHashes(built), itemIds(built), revisionIds(built), {ann}}).wait();
    // The stored preset also references revisions that are not in the database yet; the local
    // write accepts such a gap.
    EXPECT_EQ(read.revisions, (std::vector{built[library.cab].revision, built[library.crunch].revision}));
    EXPECT_EQ(read.items.size(), 2u);
    EXPECT_EQ(read.blobs.size(), 2u);
    EXPECT_TRUE(read.userRoots.empty());

    // The complement of the nodes already written: eleven of the thirteen. They have to be left
    // out because a repeated write conflicts, as the check further down shows.
    const auto stored = std::vector<Node>{library.cab, library.crunch};
    std::vector<Node> rest;
    for (Node node = 0; node < built.nodes.size(); ++node)
        if (std::find(stored.begin(), stored.end(), node) == stored.end())
            rest.push_back(node);
    testSupport::writeLibraryLocally(built, *local.database, local.store, {.nodes = rest});
    EXPECT_EQ(local.database->getUserLibraryRoot(ann).wait(), built.userRoot());

    // Records are new to the store: writing them a second time is a conflict.
    EXPECT_EQ(thrownBy([&] { testSupport::writeLibraryLocally(built, *local.database, local.store); }),
              "OCCRetryTransactionException");

    // Seed 2 gives the second library ids of its own, so its records do not collide with those
    // already stored.
    const auto second = SmallLibrary(ann, 2).tree.build();
    testSupport::writeLibraryLocally(second, *local.database, local.store);
    // There is one root record for an owner. It now has version counter 2 and points at the second
    // library's root revision.
    EXPECT_EQ(local.database->getUserLibraryRoot(ann).wait(),
              (UserLibraryRoot{ann, 2, second.root().revision.id}));
    read = local.database->bulkFetch({{}, {}, revisionIds(built), {}}).wait();
    EXPECT_EQ(read.revisions, built.revisions()) << "the first library stays";
}

//==============================================================================
std::shared_ptr<backendAPI::BackendAPI> clientOf(const testSupport::BackendStandin& standin,
                                                 const std::string& token)
{
    auto client = std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeTest/1");
    client->setAuthToken(token);
    // The connection comes up in the background after the token is set, hence the polling. After
    // ten seconds the client is returned even if unconnected, so a caller has to check
    // isConnected() itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return client;
}

// Turns a built library into the request an upload would send. Items and revisions go with counter
// 0, as records the backend does not hold yet, while the root carries the counter the backend
// currently has, because that record exists already. The request holds copies, so the built
// library keeps its own counters for later comparison.
backendAPI::UpdateRequest updateOf(const BuiltLibrary& built, std::uint32_t rootCounter)
{
    backendAPI::UpdateRequest request{built.items(), built.revisions(), {built.userRoot()}};
    for (auto& item : request.libraryItem)
        item.versionCounter = 0;
    for (auto& revision : request.libraryItemRevision)
        revision.versionCounter = 0;
    request.userLibraryRoot.front().versionCounter = rootCounter;
    return request;
}

TEST(LibraryFixture, ASeededLibraryIsCompleteForAStrictStandinAndReadsBackThroughTheClient)
{
    testSupport::BackendStandin standin;
    const auto account = standin.createAccount("ann");
    const auto owner = qdx::core::parseUUID(account.id.c_str());
    standin.control("POST", "options", {{"strictLibrary", true}});
    const auto client = clientOf(standin, account.token);
    ASSERT_TRUE(client->isConnected());

    const SmallLibrary library(owner);
    const auto built = library.tree.build();
    testSupport::seedLibrary(built, standin);

    backendAPI::FetchRequest request;
    request.blob = blobHashes(built);
    request.libraryItem = itemIds(built);
    request.libraryItemRevision = revisionIds(built);
    request.userLibraryRoot = {owner};
    const auto reply = client->bulkFetch(request).wait();
    EXPECT_EQ(reply.libraryItem, built.items());
    EXPECT_EQ(reply.libraryItemRevision, built.revisions());
    // The account came with a root record of its own, so seeding updates it and the counter
    // becomes 2. The pushes below pass this same number.
    EXPECT_EQ(reply.userLibraryRoot, (std::vector{UserLibraryRoot{owner, 2, built.root().revision.id}}))
        << "the account's root moved on by one";
    EXPECT_EQ(reply.blob, blobRecords(built));

    // The files come down whole: a blob store with an empty database fetches them.
    {
        testSupport::TempFolder folder{"gravelume-libraryfixture"};
        const auto database = migratedDatabase(folder.file("gravelume.db"));
        BlobStore store(database, client, folder.file("blobs"));
        const auto files = store.fetchMultiple(blobHashes(built)).wait();
        // Has to stop the test on a mismatch, since the loop below indexes both lists. Files are
        // expected in the order of the requested hashes.
        ASSERT_EQ(files.size(), built.blobs.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(readFile(files[i].path), built.blobs[i].bytes);
    }

    // The whole library, pushed as an upload would in one request, passes the
    // strict check with only its blobs on the stand-in: nothing it references
    // lies outside it. Without one referenced revision it does not.
    const auto copy = SmallLibrary(owner, 5).tree.build();
    auto blobsOnly = testSupport::librarySeedDocument(copy, {.userRoot = false});
    blobsOnly["libraryItem"] = json::array();
    blobsOnly["libraryItemRevision"] = json::array();
    standin.control("POST", "seed", blobsOnly);

    auto incomplete = updateOf(copy, 2);
    // Drops only the amp's revision. Its item stays in the request, and both a preset and the
    // folder that holds the amp still reference the missing revision.
    std::erase_if(incomplete.libraryItemRevision,
                  [&](const auto& revision) { return revision.id == copy[library.amp].revision.id; });
    try
    {
        client->bulkUpdate(incomplete).wait();
        ADD_FAILURE() << "the strict stand-in took a library that lacks a referenced revision";
    }
    catch (const backendAPI::HTTPException& error)
    {
        // Only an HTTP error is caught; a failure of another kind leaves the test body and fails
        // it there.
        EXPECT_EQ(error.httpStatus, 422);
    }
    // Sends the same root counter as the refused request, so success also depends on the refusal
    // having left the account's root where it was.
    EXPECT_NO_THROW(client->bulkUpdate(updateOf(copy, 2)).wait());
    // Reuses the earlier request; its other lists still name the first library, and only the
    // revisions of the reply are compared.
    request.libraryItemRevision = revisionIds(copy);
    EXPECT_EQ(client->bulkFetch(request).wait().libraryItemRevision, copy.revisions());
}

} // namespace libraryFixtureTest
