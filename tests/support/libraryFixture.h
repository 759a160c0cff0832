#pragma once

// A user's library built to order, for the library's tests and benchmarks:
// describe a tree of folders and items, build it into the records, folder
// documents and data blobs a real library would hold, then write it into a
// local database and blob folder, or seed it into a stand-in backend.
//
//     testSupport::LibraryFixture tree(ann, /*seed*/ 7);
//     auto presets = tree.addFolder(tree.root(), "Presets", {.systemName = "presets", .isProtected = true});
//     auto cab = tree.addItem(presets, LibraryItem::Type::CabIR, "4x12", {.tags = {"category:cab"}});
//     tree.addItem(presets, LibraryItem::Type::Preset, "Crunch", {.references = {cab}});
//     const auto built = tree.build();                       // records, documents, blobs, ids, paths
//     testSupport::writeLibraryLocally(built, *database, *blobStore);
//     testSupport::seedLibrary(built, standin);
//
// Everything follows from the description and the seed: identifiers, times,
// dots and blob bytes, so two builds of one description are equal record for
// record and byte for byte. Identifiers are scattered (their order is not the
// order the nodes were added in), so code that sorts references or relies on
// request order cannot pass by accident.
//
// What the library reads is what it gets:
//  - every Root and Folder revision holds a folder document (folderDataToJson,
//    compact text) in bucket "library" as "application/json", written as one
//    new folder with its entries in the order added; a child's system name
//    and protection are entry properties in its parent's document;
//  - a folder revision lists its children's revisions as references, sorted
//    and without duplicates, and carries metadata whose tag list is always
//    present (sorted, distinct), as a save of that folder would;
//  - an item's revision references the revisions of the nodes it names, and
//    its data blob holds the given bytes (by default a short text of its own);
//  - the owner's library root names the root folder's revision.
// Records are given as stored (versionCounter 1); the writers store them.

#include "services/backend/blob.h"
#include "services/backend/libraryRecords.h"
#include "services/library/folderData.h"
#include "services/library/folderDocument.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testSupport
{

// One built node: its item, its one revision, where it lies, and for a
// folder its contents as its document holds them.
struct LibraryFixtureNode
{
    LibraryItem item;
    LibraryItemRevision revision;
    LibraryPath path;                 // empty for the root
    std::size_t parent = 0;           // the root is its own parent
    std::optional<FolderData> folder; // Root and Folder only
};

struct LibraryFixtureBlob
{
    Blob record; // unsigned: signatures are the backend's to add
    std::string bytes;
};

struct BuiltLibrary
{
    qdx::core::UUID owner;
    std::vector<LibraryFixtureNode> nodes; // by handle; 0 is the root
    // Every node, each after the nodes its revision references (as long as
    // the description has no reference cycle): the order in which an upload
    // may send them.
    std::vector<std::size_t> dependencyOrder;
    // One per distinct content hash, in the order of dependencyOrder.
    std::vector<LibraryFixtureBlob> blobs;

    const LibraryFixtureNode& root() const { return nodes.front(); }
    const LibraryFixtureNode& operator[](std::size_t node) const { return nodes.at(node); }

    // The owner's root record as stored when it was first written (a writer
    // that moves an existing root stores a higher counter).
    UserLibraryRoot userRoot() const { return {owner, 1, root().revision.id}; }

    std::vector<LibraryItem> items() const
    {
        std::vector<LibraryItem> list;
        for (const auto node : dependencyOrder)
            list.push_back(nodes[node].item);
        return list;
    }
    std::vector<LibraryItemRevision> revisions() const
    {
        std::vector<LibraryItemRevision> list;
        for (const auto node : dependencyOrder)
            list.push_back(nodes[node].revision);
        return list;
    }
};

// How a folder or an item is described. A system name and protection are the
// node's entry properties in its parent folder.
struct LibraryFolderOptions
{
    std::optional<std::string> systemName = {};
    bool isProtected = false;
    std::vector<std::string> tags = {};
    std::optional<std::string> description = {};
    std::optional<qdx::core::UUID> createdBy = {}; // default: the owner
};

struct LibraryItemOptions
{
    std::optional<std::string> systemName = {};
    bool isProtected = false;
    std::vector<std::string> tags = {}; // stored in this order
    std::optional<std::string> description = {};
    std::vector<std::size_t> references = {};    // these nodes' revisions, in this order
    std::optional<std::string> data = {};        // the data blob's bytes; default: a text of this node's own
    std::optional<std::string> contentType = {}; // default: JSON for presets and effect blocks
    std::int32_t dataSchemaVersion = 1;
    bool published = false;
    std::optional<qdx::core::UUID> createdBy = {}; // default: the owner
};

class LibraryFixture
{
public:
    using Node = std::size_t; // a handle into the description; root() is 0

    using FolderOptions = LibraryFolderOptions;
    using ItemOptions = LibraryItemOptions;

    // The root folder, named rootName, owned by owner.
    explicit LibraryFixture(qdx::core::UUID owner, std::uint64_t seed = 1, std::string rootName = "Library")
        : ownerId(owner), seedValue(seed)
    {
        nodes.push_back(Description{LibraryItem::Type::Root, std::move(rootName), 0, {}, {}});
    }

    Node root() const { return 0; }
    std::size_t size() const { return nodes.size(); }
    const qdx::core::UUID& owner() const { return ownerId; }

    Node addFolder(Node parent, std::string name, FolderOptions options = {})
    {
        ItemOptions asItem;
        asItem.systemName = std::move(options.systemName);
        asItem.isProtected = options.isProtected;
        asItem.tags = std::move(options.tags);
        asItem.description = std::move(options.description);
        asItem.createdBy = options.createdBy;
        return add(parent, LibraryItem::Type::Folder, std::move(name), std::move(asItem));
    }

    // Any type but Root and Folder (std::invalid_argument).
    Node addItem(Node parent, LibraryItem::Type type, std::string name, ItemOptions options = {})
    {
        if (isFolderType(type))
            throw std::invalid_argument("library fixture: folders are added with addFolder");
        return add(parent, type, std::move(name), std::move(options));
    }

    // One more reference of an item's revision, for instance to a node added
    // after it. Folders reference exactly their children.
    void addReference(Node from, Node to)
    {
        checkNode(to);
        auto& node = nodes.at(from);
        if (isFolderType(node.type))
            throw std::invalid_argument("library fixture: a folder references its children only");
        node.options.references.push_back(to);
    }

    // The identifiers the build gives a node (fixed before anything is built).
    qdx::core::UUID itemId(Node node) const { return makeId(0x17e3, checkNode(node)); }
    qdx::core::UUID revisionId(Node node) const
    {
        return checkNode(node) == 0 && rootRevision ? *rootRevision : makeId(0x7e51, node);
    }

    // The root folder's revision gets this id instead of one of the seed's:
    // for a library that others know by its root revision.
    void setRootRevisionId(qdx::core::UUID id) { rootRevision = id; }

    BuiltLibrary build() const
    {
        BuiltLibrary built;
        built.owner = ownerId;
        built.nodes.resize(nodes.size());
        std::vector<std::string> bytes(nodes.size());
        // Parents come before their children in the description, so a single
        // pass in handle order has every parent's path ready.
        for (Node index = 0; index < nodes.size(); ++index)
            buildRecords(index, built, bytes[index]);
        for (Node index = 0; index < nodes.size(); ++index)
            if (isFolderType(nodes[index].type))
                buildFolder(index, built, bytes[index]);
        built.dependencyOrder = dependencyOrder();

        std::set<std::string> seen;
        for (const auto index : built.dependencyOrder)
        {
            const auto& revision = built.nodes[index].revision;
            if (seen.insert(revision.dataHash).second)
                built.blobs.push_back({Blob{revision.dataHash, "library", blobContentType(index),
                                            static_cast<std::int64_t>(bytes[index].size()), std::nullopt},
                                       bytes[index]});
        }
        return built;
    }

    // A four-level library of folders * subfolders * presets presets (1 000
    // by default): root, folders, their subfolders, presets. The first folder
    // carries the system name "presets", its first subfolder "userPresets".
    static LibraryFixture presetTree(qdx::core::UUID owner, std::uint64_t seed = 1, int folders = 10,
                                     int subfolders = 10, int presets = 10)
    {
        LibraryFixture tree(owner, seed);
        for (int f = 0; f < folders; ++f)
        {
            const auto folder =
                tree.addFolder(tree.root(), "Folder " + std::to_string(f),
                               {.systemName = f == 0 ? std::optional<std::string>("presets") : std::nullopt});
            for (int s = 0; s < subfolders; ++s)
            {
                const auto subfolder =
                    tree.addFolder(folder, "Folder " + std::to_string(f) + "." + std::to_string(s),
                                   {.systemName = f == 0 && s == 0 ? std::optional<std::string>("userPresets")
                                                                   : std::nullopt});
                for (int p = 0; p < presets; ++p)
                    tree.addItem(subfolder, LibraryItem::Type::Preset,
                                 "Preset " + std::to_string(f) + "." + std::to_string(s) + "." +
                                     std::to_string(p),
                                 {.tags = {"category:drive", "fixture"}});
            }
        }
        return tree;
    }

    static bool isFolderType(LibraryItem::Type type)
    {
        return type == LibraryItem::Type::Root || type == LibraryItem::Type::Folder;
    }

private:
    struct Description
    {
        LibraryItem::Type type;
        std::string name;
        Node parent;
        ItemOptions options;
        std::vector<Node> children;
    };

    // Folder documents are stamped with this time, and records get times
    // from it on, one millisecond apart per node.
    static constexpr std::int64_t baseTimeMs = 1767225600000; // 2026-01-01T00:00:00.000Z

    Node add(Node parent, LibraryItem::Type type, std::string name, ItemOptions options)
    {
        checkNode(parent);
        if (!isFolderType(nodes[parent].type))
            throw std::invalid_argument("library fixture: only folders hold entries");
        for (const auto reference : options.references)
            checkNode(reference);
        const Node node = nodes.size();
        nodes.push_back(Description{type, std::move(name), parent, std::move(options), {}});
        nodes[parent].children.push_back(node);
        return node;
    }

    Node checkNode(Node node) const
    {
        if (node >= nodes.size())
            throw std::out_of_range("library fixture: no node " + std::to_string(node));
        return node;
    }

    static std::uint64_t mix(std::uint64_t value)
    {
        value += 0x9e3779b97f4a7c15ULL;
        value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
        value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
        return value ^ (value >> 31);
    }

    // Version-4 form: a scrambled first group, then the kind, the seed and the
    // node, so ids are unique per node and kind and apart between seeds.
    qdx::core::UUID makeId(unsigned kind, Node node) const
    {
        const auto scrambled =
            mix(seedValue * 0x100000001b3ULL ^ (static_cast<std::uint64_t>(kind) << 40) ^ node);
        char text[40];
        std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-8%03x-%012llx",
                      static_cast<unsigned>(scrambled >> 32), kind, static_cast<unsigned>(seedValue & 0xfff),
                      static_cast<unsigned>((seedValue >> 12) & 0xfff),
                      static_cast<unsigned long long>(node));
        return qdx::core::parseUUID(text);
    }

    std::string replicaName(Node node) const
    {
        char databaseId[9];
        std::snprintf(databaseId, sizeof(databaseId), "%08x",
                      static_cast<unsigned>(mix(seedValue) & 0xffffffffu));
        return itemId(node).toString() + "@" + makeId(0x1a57, 0).toString() + ":" + databaseId;
    }

    std::string blobContentType(Node node) const
    {
        const auto& description = nodes[node];
        if (isFolderType(description.type))
            return "application/json";
        if (description.options.contentType)
            return *description.options.contentType;
        const bool json =
            description.type == LibraryItem::Type::Preset || description.type == LibraryItem::Type::FXBlock;
        return json ? "application/json" : "application/octet-stream";
    }

    void buildRecords(Node index, BuiltLibrary& built, std::string& bytes) const
    {
        const auto& description = nodes[index];
        auto& node = built.nodes[index];
        const qdx::core::DateTime time{baseTimeMs + static_cast<std::int64_t>(index)};
        const auto creator = description.options.createdBy.value_or(ownerId);

        node.item.id = itemId(index);
        node.item.versionCounter = 1;
        node.item.createdBy = node.item.updatedBy = creator;
        node.item.createdAt = node.item.updatedAt = time;
        node.item.type = description.type;

        auto& revision = node.revision;
        revision.id = revisionId(index);
        revision.versionCounter = 1;
        revision.createdBy = revision.updatedBy = creator;
        revision.createdAt = revision.updatedAt = time;
        revision.item = node.item.id;
        revision.name = description.name;
        node.parent = description.parent;
        if (index != 0)
        {
            const auto& siblings = nodes[description.parent].children;
            const auto place = std::find(siblings.begin(), siblings.end(), index) - siblings.begin();
            // newFolderData gives the name (0, 1), then entry i the key (0, i + 2).
            node.path = built.nodes[description.parent].path;
            node.path.push_back(Dot{0, static_cast<std::uint64_t>(place) + 2});
        }

        if (isFolderType(description.type))
            return; // the document, hash and references follow once every id is known

        revision.dataSchemaVersion = description.options.dataSchemaVersion;
        revision.published = description.options.published;
        if (!description.options.tags.empty() || description.options.description)
            revision.metadata = LibraryItemRevision::Metadata{
                description.options.description,
                description.options.tags.empty() ? std::nullopt : std::optional(description.options.tags),
                std::nullopt};
        for (const auto reference : description.options.references)
            revision.references.push_back(revisionId(reference));
        setData(node, bytes,
                description.options.data.value_or(
                    "{\"fixture\":" + std::to_string(seedValue) + ",\"node\":" + std::to_string(index) +
                    ",\"name\":" + nlohmann::json(description.name).dump() + "}"));
    }

    void buildFolder(Node index, BuiltLibrary& built, std::string& bytes) const
    {
        const auto& description = nodes[index];
        auto& node = built.nodes[index];
        const RegisterClock clock = [] { return qdx::core::DateTime{baseTimeMs}; };

        std::vector<qdx::core::UUID> children;
        for (const auto child : description.children)
            children.push_back(revisionId(child));
        auto folder = newFolderData(description.name, children, replicaName(index), clock);
        DotGenerator generator{folder.dotContext, replicaName(index)};
        for (std::size_t i = 0; i < description.children.size(); ++i)
        {
            const auto& child = nodes[description.children[i]].options;
            if (child.systemName || child.isProtected)
                setEntryProperties(folder, generator, folder.entries[i].key, child.isProtected,
                                   child.systemName, clock);
        }
        if (description.options.description)
            setNameAndDescription(folder, generator, description.name, description.options.description,
                                  clock);
        if (!description.options.tags.empty())
            setTags(folder, generator, description.options.tags);
        folder.dotContext = generator.context;

        auto& revision = node.revision;
        revision.dataSchemaVersion = folderSchemaVersion;
        std::set<std::string> tags(description.options.tags.begin(), description.options.tags.end());
        revision.metadata =
            LibraryItemRevision::Metadata{description.options.description,
                                          std::vector<std::string>(tags.begin(), tags.end()), std::nullopt};
        std::set<qdx::core::UUID> references(children.begin(), children.end());
        revision.references.assign(references.begin(), references.end());
        setData(node, bytes, folderDataToJson(folder).dump());
        node.folder = std::move(folder);
    }

    static void setData(LibraryFixtureNode& node, std::string& target, std::string bytes)
    {
        node.revision.dataHash = toHexLower(qdx::core::sha256(bytes.data(), bytes.size()));
        target = std::move(bytes);
    }

    // Depth first over references, with a stack of its own: a node is listed
    // once everything it references is.
    std::vector<Node> dependencyOrder() const
    {
        auto referencesOf = [this](Node node)
        { return isFolderType(nodes[node].type) ? nodes[node].children : nodes[node].options.references; };
        std::vector<Node> order;
        std::vector<char> state(nodes.size(), 0); // 0 new, 1 open, 2 listed
        for (Node start = 0; start < nodes.size(); ++start)
        {
            if (state[start] != 0)
                continue;
            std::vector<std::pair<Node, std::size_t>> stack{{start, 0}};
            state[start] = 1;
            while (!stack.empty())
            {
                auto& [node, next] = stack.back();
                const auto references = referencesOf(node);
                if (next < references.size())
                {
                    const Node reference = references[next++];
                    if (state[reference] == 0)
                    {
                        state[reference] = 1;
                        stack.push_back({reference, 0});
                    }
                    continue;
                }
                state[node] = 2;
                order.push_back(node);
                stack.pop_back();
            }
        }
        return order;
    }

    qdx::core::UUID ownerId;
    std::uint64_t seedValue;
    std::optional<qdx::core::UUID> rootRevision;
    std::vector<Description> nodes;
};

//==============================================================================
// Writers. Each writes the selected nodes (all when none are given): their
// items, revisions and data blobs, and, when asked, the owner's root.

struct LibraryWriteOptions
{
    std::optional<std::vector<std::size_t>> nodes = {};
    bool userRoot = true;
};

namespace libraryFixtureDetail
{
inline std::vector<std::size_t> selectedNodes(const BuiltLibrary& built, const LibraryWriteOptions& options)
{
    if (!options.nodes)
        return built.dependencyOrder;
    std::set<std::size_t> wanted(options.nodes->begin(), options.nodes->end());
    std::vector<std::size_t> selected;
    for (const auto node : built.dependencyOrder)
        if (wanted.count(node) != 0)
            selected.push_back(node);
    return selected;
}

inline std::vector<const LibraryFixtureBlob*> selectedBlobs(const BuiltLibrary& built,
                                                            const std::vector<std::size_t>& selected)
{
    std::set<std::string> hashes;
    for (const auto node : selected)
        hashes.insert(built.nodes[node].revision.dataHash);
    std::vector<const LibraryFixtureBlob*> blobs;
    for (const auto& blob : built.blobs)
        if (hashes.count(blob.record.contentHash) != 0)
            blobs.push_back(&blob);
    return blobs;
}

inline std::string base64(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3)
    {
        const auto byte = [&](std::size_t at) -> std::uint32_t
        { return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at]) : 0u; };
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}
} // namespace libraryFixtureDetail

// Into the local store: each blob's file where the store keeps it (folders
// 0700, files 0600, named by hash), then one bulk update with the blob
// records (not marked as held by the backend), items, revisions and the root.
// An owner who already has a root record keeps it and sees it moved to the
// new root revision. Throws what the database throws (a record already
// stored under another counter: OCCRetryTransactionException).
inline void writeLibraryLocally(const BuiltLibrary& built, LocalDatabase& database, const BlobStore& store,
                                const LibraryWriteOptions& options = {})
{
    namespace fs = std::filesystem;
    const auto selected = libraryFixtureDetail::selectedNodes(built, options);
    LocalDatabase::BulkUpdate update;
    for (const auto* blob : libraryFixtureDetail::selectedBlobs(built, selected))
    {
        const fs::path path = store.blobPath(blob->record.bucketId, blob->record.contentHash, false);
        for (const auto& folder : {path.parent_path().parent_path(), path.parent_path()})
            if (fs::create_directory(folder))
                fs::permissions(folder, fs::perms::owner_all);
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(blob->bytes.data(), static_cast<std::streamsize>(blob->bytes.size()));
            if (!file.flush())
                throw std::runtime_error("library fixture: cannot write " + path.string());
        }
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        update.blobs.push_back(blob->record);
    }
    for (const auto node : selected)
    {
        update.items.push_back(built.nodes[node].item);
        update.items.back().versionCounter = 0;
        update.revisions.push_back(built.nodes[node].revision);
        update.revisions.back().versionCounter = 0;
    }
    if (options.userRoot)
    {
        const auto stored = database.getUserLibraryRoot(built.owner).wait();
        update.userRoots.push_back(
            {built.owner, stored ? stored->versionCounter : 0u, built.root().revision.id});
    }
    database.bulkUpdate(std::move(update)).wait();
}

// What POST /__test/seed takes for the selection: records as stored, the
// owner's root with the given counter, and the blobs with their bytes. The
// stand-in signs a seeded blob at some 20 ms apiece, so blobs are left
// unsigned unless asked (nothing the library reads checks them).
inline nlohmann::json librarySeedDocument(const BuiltLibrary& built, const LibraryWriteOptions& options = {},
                                          std::uint32_t rootCounter = 1, bool signBlobs = false)
{
    const auto selected = libraryFixtureDetail::selectedNodes(built, options);
    nlohmann::json items = nlohmann::json::array(), revisions = nlohmann::json::array(),
                   roots = nlohmann::json::array(), blobs = nlohmann::json::array();
    for (const auto node : selected)
    {
        items.push_back(built.nodes[node].item);
        revisions.push_back(built.nodes[node].revision);
    }
    if (options.userRoot)
    {
        auto root = built.userRoot();
        root.versionCounter = rootCounter;
        roots.push_back(root);
    }
    for (const auto* blob : libraryFixtureDetail::selectedBlobs(built, selected))
        blobs.push_back({{"bucketId", blob->record.bucketId},
                         {"contentType", blob->record.contentType},
                         {"dataBase64", libraryFixtureDetail::base64(blob->bytes)},
                         {"signed", signBlobs}});
    return {{"libraryItem", items},
            {"libraryItemRevision", revisions},
            {"userLibraryRoot", roots},
            {"blob", blobs}};
}

// Into the stand-in, in one seed request. The owner's root moves on from the
// counter the stand-in holds (an account starts with 1) as an update would.
inline void seedLibrary(const BuiltLibrary& built, const BackendStandin& standin,
                        const LibraryWriteOptions& options = {}, bool signBlobs = false)
{
    std::uint32_t counter = 1;
    if (options.userRoot)
    {
        const auto records = standin.control("GET", "records");
        for (const auto& root : records.at("userLibraryRoot"))
            if (root.at("id") == built.owner.toString())
                counter = root.at("versionCounter").get<std::uint32_t>() + 1;
    }
    standin.control("POST", "seed", librarySeedDocument(built, options, counter, signBlobs));
}

} // namespace testSupport
