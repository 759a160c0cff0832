/*
 * Turns a library item into the block type and parameters that describe an effect block.
 * createBlockDescriptorForLibraryItem chooses by item type: models and impulses become a fixed
 * block type with a parameter that refers to the revision, while an FXBlock item's data is read as
 * text and handed to readEffectBlockDocument. That function checks the schema version first and
 * leaves the rest of the layout to from_json. Item types that stand for no block are refused with
 * an exception.
 */
#include "services/signalFlow/effectBlock.h"

#include "dsp/blockTypes.h"

#include "services/signalFlow/signalFlowJson.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

using nlohmann::json;

namespace signalFlow
{

namespace
{
using qdx::core::findField;
using qdx::core::optionalField;
using qdx::core::readSchemaVersion;
using qdx::core::requiredField;

ResolvedLibraryBlock referenceBlock(const UUID& blockType, const char* paramId, const UUID& revisionId,
                                    const ContentLoader::ItemData& itemData)
{
    // Pairs the revision id with the item's name, data and tags, so the parameter brings its
    // content along.
    const dsp::ItemRevisionReference reference{revisionId, makeResolvedItemData(itemData)};
    return {blockType, dsp::ParamMap{{paramId, reference}}};
}

} // namespace

void from_json(const json& j, EffectBlockDocument& document)
{
    // Filled as a local and moved out last, so a missing field or an unknown tag throws with the
    // caller's document unchanged.
    EffectBlockDocument read;
    read.schemaVersion =
        readSchemaVersion(requiredField(j, "schemaVersion"), "Block", effectBlockSchemaVersion);
    const json& block = requiredField(j, "block");
    const auto tag = requiredField(block, "type").get<std::string>();
    if (tag != "systemBlock")
        throw std::runtime_error("Unknown variant tag: " + tag);
    read.block = requiredField(block, "value").get<SystemBlockInstanceDescriptor>();
    document = std::move(read);
}

dsp::ResolvedItemData makeResolvedItemData(const ContentLoader::ItemData& itemData)
{
    // The metadata and the tags inside it are both optional; if either is absent, the tag list is
    // empty.
    const auto& metadata = itemData.revision.metadata;
    return {itemData.revision.name, itemData.data,
            metadata && metadata->tags ? *metadata->tags : std::vector<std::string>{}};
}

future::detail::Future<ResolvedLibraryBlock> readEffectBlockDocument(const std::string& text)
{
    const json document = json::parse(text);

    // The version first, so that a document of another version is reported as
    // such rather than by whatever else its layout changed.
    static const json absent;
    // A missing version is passed on as JSON null, which leaves its handling to readSchemaVersion.
    const json* version = findField(document, "schemaVersion");
    const auto schemaVersion =
        readSchemaVersion(version != nullptr ? *version : absent, "Block", effectBlockSchemaVersion);
    // Only the exact version passes; an older document is refused just like a newer one.
    if (schemaVersion != effectBlockSchemaVersion)
        qdx::core::throwSchemaVersionMismatch("Block", effectBlockSchemaVersion,
                                              std::to_string(schemaVersion));

    const auto read = document.get<EffectBlockDocument>();
    // from_json stores no other alternative in block, so this get always finds its type.
    const auto& block = std::get<SystemBlockInstanceDescriptor>(read.block);
    return future::detail::makeResolvedFuture(ResolvedLibraryBlock{block.type, block.ctorParams});
}

future::detail::Future<ResolvedLibraryBlock>
createBlockDescriptorForLibraryItem(const UUID& revisionId, const ContentLoader::ItemData& itemData)
{
    using Type = LibraryItem::Type;
    switch (itemData.item.type)
    {
    case Type::Capture:
    {
        auto block = referenceBlock(blockTypeIds::amp, "model", revisionId, itemData);
        // This flag is all that sets a capture apart from an AmpModel item. The map that set
        // returns has to be assigned back.
        block.params = block.params.set("forceCapture", true);
        return future::detail::makeResolvedFuture(std::move(block));
    }
    case Type::AmpModel:
        return future::detail::makeResolvedFuture(
            referenceBlock(blockTypeIds::amp, "model", revisionId, itemData));
    case Type::NAMModel:
        return future::detail::makeResolvedFuture(
            referenceBlock(blockTypeIds::nam, "model", revisionId, itemData));
    case Type::CabIR:
        return future::detail::makeResolvedFuture(
            referenceBlock(blockTypeIds::cab, "impulse", revisionId, itemData));
    case Type::ReverbIR:
        return future::detail::makeResolvedFuture(
            referenceBlock(blockTypeIds::convolutionReverb, "impulse", revisionId, itemData));
    case Type::FXBlock:
        // The document is parsed only once its text has arrived, so malformed JSON throws inside
        // this continuation and not from the call itself.
        return readLocalDataText(itemData.data)
            .then([](std::string text) { return readEffectBlockDocument(text); });
    case Type::Root:
    case Type::Folder:
    case Type::Preset:
        break;
    }
    // Thrown directly from the call, not delivered through a future, so callers must handle both
    // ways of failing.
    throw std::runtime_error("Cannot create block descriptor for library item type");
}

} // namespace signalFlow
