#pragma once

// The factory library: the library the backend holds for every user, merged
// into each user's own. Built with the library fixture builder, so its
// folder documents are the ones this project's folder code writes.
//
//     const auto built = testSupport::factoryLibrary().build();
//     testSupport::writeLibraryLocally(built, database, blobStore);  // as the factory account's library
//     testSupport::seedLibrary(built, standin);                     // or gravelume-factory-library ORIGIN
//
// What it holds, below a root named "Root" like a new user's, so that the
// merged root keeps that name whichever side wins:
//  - every system folder the library looks for, each entry protected (a
//    protected entry cannot be moved away, which would lose its system name)
//    and carrying its system name, under a display name of its own:
//        presets (userPresets, factoryPresets with the item defaultPreset),
//        captures (userCaptures), cabs (userCabs), amps,
//        fx (drive, dynamics, eq, delay, modulation, filter, pitch, other,
//            reverb with userReverb);
//  - a few items of every type, each tagged with its category and lying in
//    the shared folder of that category; the user folders stay empty;
//  - presets and effect blocks whose data are documents the program plays
//    (built-in blocks only); the models and impulses carry short stand-in
//    bytes, enough for the library, which never reads them.
// The factory account owns every record; the root revision is the program's
// factoryRootRevisionId. Identifiers follow from a fixed seed, so loading the
// library twice replaces the same records.

#include "dsp/blockTypes.h"
#include "services/library/libraryTree.h"
#include "services/library/startupSync.h"
#include "support/libraryFixture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testSupport
{

// The account that owns the factory library, as the developer program
// creates it in a stand-in that has none.
inline constexpr const char* factoryAccountName = "factory";
inline constexpr const char* factoryAccountPassword = "factory";
inline constexpr qdx::core::UUID factoryAccountId =
    qdx::core::uuidLiteral("018eaa18-bfe9-7000-8000-00000000fac7");

namespace factoryLibraryDetail
{
using Type = LibraryItem::Type;

// Slot and instance ids of the factory presets: fixed, distinct per preset
// and block.
inline std::string blockId(unsigned preset, std::size_t block, bool instance)
{
    char text[40];
    std::snprintf(text, sizeof(text), "fac70000-%04x-4000-8%03x-%012zx", preset, instance ? 1u : 0u, block);
    return text;
}

// A preset document: the blocks in a row, each with the parameters given
// (numbers only) and the others at their defaults.
inline std::string presetDocument(unsigned preset,
                                  const std::vector<std::pair<qdx::core::UUID, nlohmann::json>>& blocks)
{
    nlohmann::json slots = nlohmann::json::object(), routing = nlohmann::json::array();
    for (std::size_t block = 0; block < blocks.size(); ++block)
    {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [id, value] : blocks[block].second.items())
            params[id] = {{"type", "double"}, {"value", value}};
        const auto slot = blockId(preset, block, false);
        slots[slot] = {
            {"enabled", true},
            {"instance",
             {{"id", blockId(preset, block, true)},
              {"descriptor",
               {{"type", "systemBlock"},
                {"value",
                 {{"type", blocks[block].first.toString()}, {"ctorParams", nlohmann::json::object()}}}}},
              {"params", params}}}};
        routing.push_back({{"type", "slot"}, {"value", slot}});
    }
    return nlohmann::json{{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}}.dump();
}

// An effect block document: one built-in block at its defaults.
inline std::string effectBlockDocument(const qdx::core::UUID& blockType)
{
    return nlohmann::json{
        {"schemaVersion", 2},
        {"block",
         {{"type", "systemBlock"},
          {"value", {{"type", blockType.toString()}, {"ctorParams", nlohmann::json::object()}}}}}}
        .dump();
}
} // namespace factoryLibraryDetail

// The factory library's description, owned by owner (the factory account
// when the stand-in already has one under another id).
inline LibraryFixture factoryLibrary(qdx::core::UUID owner = factoryAccountId)
{
    using namespace factoryLibraryDetail;
    namespace names = systemFolderNames;
    LibraryFixture tree(owner, /*seed*/ 0xfac7, "Root");
    tree.setRootRevisionId(factoryRootRevisionId);

    const auto system = [&](LibraryFixture::Node parent, std::string name, const char* systemName)
    {
        return tree.addFolder(parent, std::move(name),
                              {.systemName = std::string(systemName), .isProtected = true});
    };
    const auto item = [&](LibraryFixture::Node folder, Type type, std::string name,
                          const std::string& category, std::optional<std::string> data = std::nullopt)
    {
        return tree.addItem(folder, type, std::move(name),
                            {.tags = {"category:" + category, "factory"}, .data = std::move(data)});
    };

    const auto presets = system(tree.root(), "Presets", names::presets);
    system(presets, "My Presets", names::userPresets);
    const auto factoryPresets = system(presets, "Factory Presets", names::factoryPresets);
    tree.addItem(
        factoryPresets, Type::Preset, "Clean",
        {.systemName = std::string(names::defaultPreset),
         .isProtected = true,
         .tags = {"category:clean", "factory"},
         .data = presetDocument(0, {{blockTypeIds::noiseGate, {}}, {blockTypeIds::threeBandEQ, {}}})});
    item(factoryPresets, Type::Preset, "Crunch", "crunch",
         presetDocument(1, {{blockTypeIds::noiseGate, {{"thresh", -60}}},
                            {blockTypeIds::boost, {{"gain", 9}}},
                            {blockTypeIds::threeBandEQ, {{"midGain", 3}}}}));
    item(factoryPresets, Type::Preset, "Ambient", "ambient",
         presetDocument(2, {{blockTypeIds::stereoChorus, {{"mix", 0.4}}},
                            {blockTypeIds::pingPongDelay, {{"time", 0.375}, {"mix", 0.35}}}}));

    const auto captures = system(tree.root(), "Quillet", names::captures);
    system(captures, "My Captures", names::userCaptures);
    item(captures, Type::Capture, "Plexi Capture", "ampCapture");
    item(captures, Type::Capture, "Green Pedal Capture", "pedalCapture");
    item(captures, Type::NAMModel, "Tweed NAM", "namModel");
    item(captures, Type::NAMModel, "Stack and Cab NAM", "ampCabCapture");

    const auto cabs = system(tree.root(), "Cabinets", names::cabs);
    system(cabs, "My Cabinets", names::userCabs);
    item(cabs, Type::CabIR, "4x12 Closed Back", "cab");
    item(cabs, Type::CabIR, "2x12 Open Back", "cab");

    const auto amps = system(tree.root(), "Amplifiers", names::amps);
    item(amps, Type::AmpModel, "Clean Combo", "amp");
    item(amps, Type::AmpModel, "Lead Stack", "amp");

    // One folder per effect category, with the blocks of the categories it
    // gathers.
    const auto fx = system(tree.root(), "Effects", names::fx);
    const auto effects = [&](const char* display, const char* systemName,
                             std::vector<std::tuple<std::string, std::string, qdx::core::UUID>> blocks)
    {
        const auto folder = system(fx, display, systemName);
        for (const auto& [name, category, blockType] : blocks)
            item(folder, Type::FXBlock, name, category, effectBlockDocument(blockType));
        return folder;
    };
    effects("Drive", "drive", {{"Clean Boost", "boost", blockTypeIds::boost}});
    effects("Dynamics", "dynamics",
            {{"Pedal Compressor", "compressor", blockTypeIds::dynaComp},
             {"Noise Gate", "gate", blockTypeIds::noiseGate}});
    effects("EQ", "eq", {{"Three Band EQ", "eq", blockTypeIds::threeBandEQ}});
    effects("Delay", "delay",
            {{"Analog Delay", "delay", blockTypeIds::analogDelay},
             {"Ping Pong", "delay", blockTypeIds::pingPongDelay}});
    effects("Modulation", "modulation",
            {{"Stereo Chorus", "chorus", blockTypeIds::stereoChorus},
             {"Classic Phaser", "phaser", blockTypeIds::phase90},
             {"Tremolo", "tremolo", blockTypeIds::tremolo},
             {"Classic Vibe", "vibrato", blockTypeIds::univibe}});
    effects("Filter", "filter", {});
    effects("Pitch", "pitch", {{"Octave Divider", "pitch", blockTypeIds::octaveDivider}});
    effects("Other", "other", {{"Gain", "utility", blockTypeIds::stereoGain}});
    const auto reverb = system(fx, "Reverb", names::reverb);
    system(reverb, "My Reverbs", names::userReverb);
    item(reverb, Type::ReverbIR, "Small Room", "reverb");
    item(reverb, Type::ReverbIR, "Concert Hall", "reverb");
    return tree;
}

} // namespace testSupport
