/*
 * Serves library revisions from a folder described by its library.json. The constructor reads and
 * checks the whole manifest and fills entries, so one bad revision makes construction fail. Later
 * lookups use only that map and the file system, and hand back futures that are already settled.
 */
#include "services/store/directoryContentLoader.h"

#include "core/json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{
constexpr std::uintmax_t maxManifestBytes = 16u * 1024u * 1024u;

[[noreturn]] void invalid(const std::string& what)
{
    throw std::runtime_error("Invalid library manifest: " + what);
}

// A relative path that stays inside the folder.
bool staysInside(const std::filesystem::path& relative)
{
    // Purely lexical: "a/../b" is refused although it would end up inside, while a name such as
    // "a..b" passes. The root name test catches Windows paths like "C:x", which are not absolute.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name())
        return false;
    for (const auto& part : relative)
        if (part == "..")
            return false;
    return true;
}
} // namespace

DirectoryContentLoader::DirectoryContentLoader(const std::filesystem::path& libraryFolder) : folder(libraryFolder)
{
    const auto manifestPath = folder / "library.json";
    std::error_code ec;
    // The error_code overload does not throw, so a missing manifest is reported in the same form
    // as the other manifest errors.
    const auto size = std::filesystem::file_size(manifestPath, ec);
    if (ec)
        invalid("cannot read " + manifestPath.string());
    if (size > maxManifestBytes)
        invalid("too large");
    std::ifstream in(manifestPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();

    try
    {
        const auto doc = nlohmann::json::parse(text.str());
        const auto revisions = qdx::core::getRequiredField<nlohmann::json>(doc, "revisions");
        if (!revisions.is_object())
            invalid("revisions is not an object");
        for (const auto& [key, value] : revisions.items())
        {
            const auto id = qdx::core::parseUUID(key);
            if (!id.isSet())
                invalid("bad revision id " + key);
            const auto typeName = qdx::core::getRequiredField<std::string>(value, "type");
            const auto type = parseLibraryItemType(typeName);
            if (!type)
                invalid("unknown item type " + typeName);
            Entry entry;
            // Without an itemId the revision's own id doubles as the item's id, giving it an item
            // of its own; revisions that name the same itemId share one.
            entry.item.id = value.contains("itemId") ? value.at("itemId").get<qdx::core::UUID>() : id;
            entry.item.type = *type;
            entry.revision.id = id;
            entry.revision.item = entry.item.id;
            entry.revision.name = value.value("name", std::string());
            // Without tags the metadata stays absent, whereas an empty tags array yields metadata
            // with an empty list.
            if (value.contains("tags"))
                entry.revision.metadata = LibraryItemRevision::Metadata{
                    std::nullopt, value.at("tags").get<std::vector<std::string>>(), std::nullopt};
            entry.file = qdx::core::getRequiredField<std::string>(value, "file");
            // Checked before the entry is stored, because the lookup joins this path to the folder
            // without testing it again.
            if (!staysInside(std::filesystem::path(entry.file)))
                invalid("file outside the library folder: " + entry.file);
            entries[id] = std::move(entry);
        }
    }
    catch (const nlohmann::json::exception& e)
    {
        invalid(e.what());
    }
    catch (const std::runtime_error& e)
    {
        const std::string message = e.what();
        // The calls to invalid inside the try block land here as well; they already carry the
        // prefix and are passed on unchanged, so it is not added twice.
        if (message.rfind("Invalid library manifest", 0) == 0)
            throw;
        invalid(message);
    }
}

future::detail::Future<ContentLoader::ItemData> DirectoryContentLoader::getDataForItemRevision(
    const qdx::core::UUID& revisionId)
{
    auto [promise, future] = future::detail::makePromise<ItemData>();
    const auto it = entries.find(revisionId);
    if (it == entries.end())
    {
        promise.reject(std::make_exception_ptr(
            std::runtime_error("LibraryItemRevision not found: " + revisionId.toString())));
        return std::move(future);
    }
    const auto path = folder / std::filesystem::path(it->second.file);
    // The data file is looked for on each request, not at construction, so a manifest may name
    // files that do not exist yet.
    if (!std::filesystem::is_regular_file(path))
    {
        promise.reject(std::make_exception_ptr(std::runtime_error("Blob was not downloaded")));
        return std::move(future);
    }
    promise.resolve(ItemData{it->second.item, it->second.revision, LocalDataRef{path.string()}});
    return std::move(future);
}
