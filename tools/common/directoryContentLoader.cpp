/*
 * Loads a library manifest once into a map keyed by revision id and answers later requests from
 * that map. The constructor resolves the folder, reads the text and checks each revision before
 * storing it; a request then looks up the id and resolves the data file again. Manifest errors are
 * thrown from the constructor, while request errors arrive through the returned future. The stored
 * folder has to be its real path, because the containment check compares real paths part by part.
 */
#include "directoryContentLoader.h"

#include "core/json.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace
{
constexpr std::uintmax_t maxManifestBytes = 16u * 1024u * 1024u;

// The prefix added here is also what the constructor's handler looks for, so the two texts must
// change together.
[[noreturn]] void invalid(const std::string& what)
{
    throw std::runtime_error("Invalid library manifest: " + what);
}

// A relative path that names something inside the folder.
bool staysInside(const fs::path& relative)
{
    // Judges the spelling alone and touches no file. Even "a/../b" is refused, although it would
    // stay inside; links are left to resolveInside.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name())
        return false;
    for (const auto& part : relative)
        if (part == "..")
            return false;
    return true;
}

// Whether the real path `inner` lies in the real folder `outer`, compared part
// by part ("/lib2" is not inside "/lib").
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    // For "/lib/a.wav" in "/lib" the loop matches "/" and "lib" and leaves i at "a.wav", so the
    // result is true. The folder itself leaves nothing over and gives false.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return i != inner.end();
}

// The real path of folder / relative when it is a regular file inside the
// folder; otherwise throws the reason. Checked at every request, so a link
// placed after the manifest was read cannot lead out either.
fs::path resolveInside(const fs::path& folder, const std::string& relative)
{
    std::error_code error;
    // canonical follows every link and fails when the file does not exist, so a missing file ends
    // up with the message below. readManifest compares that exact text.
    const fs::path real = fs::canonical(folder / fs::path(relative), error);
    if (error)
        throw std::runtime_error("Blob was not downloaded");
    if (!isWithin(real, folder))
        throw std::runtime_error("Library file leaves the library folder: " + relative);
    if (!fs::is_regular_file(real, error))
        throw std::runtime_error("Library file is not a regular file: " + relative);
    return real;
}

std::string readManifest(const fs::path& folder)
{
    const fs::path path = folder / "library.json";
    fs::path real;
    try
    {
        real = resolveInside(folder, "library.json");
    }
    catch (const std::runtime_error& e)
    {
        const std::string reason = e.what();
        // A missing manifest gets a message with its path; other reasons pass through unchanged.
        invalid(reason == "Blob was not downloaded" ? "cannot read " + path.string() : reason);
    }
    std::ifstream in(real, std::ios::binary);
    if (!in)
        invalid("cannot read " + path.string());
    // Read up to one byte past the limit, whatever the size said a moment ago.
    std::string text;
    char chunk[65536];
    // The last read usually comes up short and fails, yet its bytes count. A file of 70000 bytes
    // gives 65536, then 4464 with the stream failed, then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxManifestBytes)
            invalid("too large");
    }
    return text;
}

std::string requiredText(const nlohmann::json& entry, const char* key)
{
    const nlohmann::json& value = qdx::core::requiredField(entry, key);
    if (!value.is_string())
        invalid(std::string(key) + " is not a text");
    return value.get<std::string>();
}
} // namespace

DirectoryContentLoader::DirectoryContentLoader(const fs::path& libraryFolder)
{
    std::error_code error;
    folder = fs::canonical(libraryFolder, error);
    if (error || !fs::is_directory(folder, error))
        invalid("cannot read " + (libraryFolder / "library.json").string());
    const std::string text = readManifest(folder);

    // The document is only ever read in place, never copied or compared:
    // both would recurse as deep as the document nests, and the parser itself
    // does not.
    try
    {
        const nlohmann::json doc = nlohmann::json::parse(text);
        const nlohmann::json& revisions = qdx::core::requiredField(doc, "revisions");
        if (!revisions.is_object())
            invalid("revisions is not an object");
        for (const auto& [key, value] : revisions.items())
        {
            const auto id = qdx::core::parseUUID(key);
            if (!id.isSet())
                invalid("bad revision id " + key);
            if (!value.is_object())
                invalid("revision " + key + " is not an object");
            const std::string typeName = requiredText(value, "type");
            const auto type = parseLibraryItemType(typeName);
            if (!type)
                invalid("unknown item type " + typeName);
            Entry entry;
            const nlohmann::json* itemId = qdx::core::findField(value, "itemId");
            // Without an itemId the revision id doubles as the item id.
            entry.item.id = itemId != nullptr ? itemId->get<qdx::core::UUID>() : id;
            entry.item.type = *type;
            entry.revision.id = id;
            entry.revision.item = entry.item.id;
            if (qdx::core::findField(value, "name") != nullptr)
                entry.revision.name = requiredText(value, "name");
            if (const nlohmann::json* tags = qdx::core::findField(value, "tags"))
            {
                if (!tags->is_array())
                    invalid("tags is not a list");
                std::vector<std::string> names;
                for (const nlohmann::json& tag : *tags)
                {
                    if (!tag.is_string())
                        invalid("tags is not a list of texts");
                    names.push_back(tag.get<std::string>());
                }
                entry.revision.metadata =
                    LibraryItemRevision::Metadata{std::nullopt, std::move(names), std::nullopt};
            }
            entry.file = requiredText(value, "file");
            if (!staysInside(fs::path(entry.file)))
                invalid("file outside the library folder: " + entry.file);
            // Stored only after every check has passed. Should two keys parse to the same id, the
            // one visited later replaces the earlier.
            entries[id] = std::move(entry);
        }
    }
    catch (const nlohmann::json::exception& e)
    {
        // The JSON library's exceptions do not derive from std::runtime_error, so they need a
        // handler of their own.
        invalid(e.what());
    }
    catch (const std::runtime_error& e)
    {
        const std::string message = e.what();
        // Messages made by invalid already have the prefix and are rethrown as they are; errors
        // from the helpers get it here, once.
        if (message.rfind("Invalid library manifest", 0) == 0)
            throw;
        invalid(message);
    }
}

future::detail::Future<ContentLoader::ItemData>
DirectoryContentLoader::getDataForItemRevision(const qdx::core::UUID& revisionId)
{
    // Created outside the try block so that the handler can still reject it.
    auto [promise, future] = future::detail::makePromise<ItemData>();
    try
    {
        const auto it = entries.find(revisionId);
        if (it == entries.end())
            throw std::runtime_error("LibraryItemRevision not found: " + revisionId.toString());
        const fs::path real = resolveInside(folder, it->second.file);
        promise.resolve(ItemData{it->second.item, it->second.revision, LocalDataRef{real.string()}});
    }
    catch (...)
    {
        promise.reject(std::current_exception());
    }
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(future);
}
