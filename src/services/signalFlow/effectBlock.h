#pragma once

// Library items that stand in the chain as blocks (captures, amplifier and NAM
// models, cabinet and reverb impulse responses, effect blocks), and the effect
// block document (".fxblock") that an effect block item stores as its data:
//
//   {"schemaVersion": 2,
//    "block": {"type": "systemBlock",
//              "value": {"type": <block type id>, "ctorParams": {<id>: <param value>, ...}}}}
//
// Effect block documents come from outside (the backend, shared presets,
// dropped files), so every malformed one ends in an exception, never in a
// block built from half a document. The program reads them and writes none.

#include "core/future.h"
#include "dsp/blockTypes.h"
#include "services/store/contentLoader.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace signalFlow
{

// What a library block turns into: a type of the block-type table and the
// block's constructor parameters.
struct ResolvedLibraryBlock
{
    qdx::core::UUID blockType;
    dsp::ParamMap params;

    friend bool operator==(const ResolvedLibraryBlock&, const ResolvedLibraryBlock&) = default;
};

// The only version read; any other is refused.
inline constexpr std::int32_t effectBlockSchemaVersion = 2;

struct EffectBlockDocument
{
    std::int32_t schemaVersion = effectBlockSchemaVersion;
    // Tagged "systemBlock", its only alternative.
    std::variant<SystemBlockInstanceDescriptor> block;

    friend bool operator==(const EffectBlockDocument&, const EffectBlockDocument&) = default;
};

// Reads the record as it stands (any schema version): "schemaVersion" and
// "block" required ("Missing field: <key>"); a "block" tag other than
// "systemBlock" fails with "Unknown variant tag: <tag>".
void from_json(const nlohmann::json& j, EffectBlockDocument& document);

// The local data a block reads from a loaded revision: its name, its data file
// and the tags of its metadata (none when it has no metadata or no tags).
dsp::ResolvedItemData makeResolvedItemData(const ContentLoader::ItemData& itemData);

// The block of an effect block document, settled before it is returned.
// Throws the JSON library's parse error for text that is not JSON, its type
// error when "schemaVersion" is absent or neither a number nor a flag,
// "Block schema version mismatch: Expected 2, got <version>" for another
// version, and the record's errors above. Reference values among the
// constructor parameters are left unresolved.
future::detail::Future<ResolvedLibraryBlock> readEffectBlockDocument(const std::string& text);

// The block that stands for a library item revision in the chain:
//   Capture  -> amp block, "model": the revision, "forceCapture": true
//   AmpModel -> amp block, "model": the revision
//   NAMModel -> NAM block, "model": the revision
//   CabIR    -> cabinet block, "impulse": the revision
//   ReverbIR -> convolution reverb block, "impulse": the revision
//   FXBlock  -> the block of the effect block document in the revision's data
// The revision reference arrives already resolved from itemData, so the block
// reads its file directly. Root, Folder and Preset items throw
// "Cannot create block descriptor for library item type". For an effect block
// the document is read first: "Failed to open file" and the document's errors
// fail the returned future; every other future is settled at once.
future::detail::Future<ResolvedLibraryBlock>
createBlockDescriptorForLibraryItem(const qdx::core::UUID& revisionId,
                                    const ContentLoader::ItemData& itemData);

} // namespace signalFlow
