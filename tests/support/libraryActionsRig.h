#pragma once

// For the tests of the library actions: a processor with the program's real
// services, logged in as Ann on a stand-in backend that holds the factory
// library, her library started from it (the start-up synchronisation), and
// the branches run through a context of the test's own (chainEditRig.h).
// Starting all this takes seconds, so a suite builds one and shares it
// across its cases (SetUpTestSuite).
//
// Besides the factory library, Ann has presets and blocks of her own:
//  - stored here, blobs included: a playable preset, one of schema version
//    5, and hostile ones (not JSON, a JSON array, a slot routed twice, an
//    unknown system block type);
//  - only on the stand-in, fetched when loaded: pairs of presets and of
//    cabinet impulses for the races, a preset whose blob the stand-in can be
//    told to refuse, and 30 published presets for the cloud search.

#include "support/backendStandin.h"
#include "support/chainEditRig.h"
#include "support/factoryLibrary.h"
#include "support/libraryFixture.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "core/platform.h"
#include "dsp/blockTypes.h"
#include "services/account/userManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace editorTest
{

inline std::size_t nodeNamed(const testSupport::BuiltLibrary& built, const std::string& name)
{
    for (std::size_t node = 0; node < built.nodes.size(); ++node)
        if (built.nodes[node].revision.name == name)
            return node;
    throw std::invalid_argument("no node named " + name);
}

// A preset document of one boost at the gain given, edited by change.
template <typename F = void (*)(nlohmann::json&)>
std::string boostPreset(
    unsigned preset, double gain, F change = [](nlohmann::json&) {})
{
    auto document = nlohmann::json::parse(
        testSupport::factoryLibraryDetail::presetDocument(preset, {{blockTypeIds::boost, {{"gain", gain}}}}));
    change(document);
    return document.dump();
}

class LibraryActionsWorld
{
public:
    static constexpr int searchablePresets = 30; // more than one page of 25

    LibraryActionsWorld()
    {
        using Type = LibraryItem::Type;
        const auto factoryAccount =
            standin.createAccount(testSupport::factoryAccountName, testSupport::factoryAccountPassword);
        factory = testSupport::factoryLibrary(qdx::core::parseUUID(factoryAccount.id)).build();
        testSupport::seedLibrary(factory, standin);
        annId = qdx::core::parseUUID(standin.createAccount("ann").id);

        testSupport::LibraryFixture stored(annId, /*seed*/ 0x10ad, "Own");
        const auto item =
            [&](testSupport::LibraryFixture& tree, Type type, const char* name, std::string data)
        { tree.addItem(tree.root(), type, name, {.tags = {"category:crunch"}, .data = std::move(data)}); };
        item(stored, Type::Preset, "Mine", boostPreset(20, 4));
        item(stored, Type::Preset, "Future", boostPreset(21, 4, [](auto& d) { d["schemaVersion"] = 5; }));
        item(stored, Type::Preset, "Not JSON", "{\"schemaVersion\": 4, \"graph\": ");
        item(stored, Type::Preset, "Array", "[4, {\"graph\": {}}]");
        item(stored, Type::Preset, "Routed Twice",
             boostPreset(22, 4, [](auto& d) { d["graph"]["routing"].push_back(d["graph"]["routing"][0]); }));
        item(stored, Type::Preset, "Unknown Block",
             boostPreset(23, 4,
                         [](auto& d)
                         {
                             for (auto& slot : d["graph"]["slots"])
                                 slot["instance"]["descriptor"]["value"]["type"] =
                                     "0190ffff-0000-7000-8000-00000000dead";
                         }));
        own = stored.build();

        testSupport::LibraryFixture remoteTree(annId, /*seed*/ 0x10ae, "Remote");
        unsigned presetNumber = 30; // distinct documents: each its own blob
        for (const char* name : {"Race A1", "Race B1", "Race A2", "Race B2", "Race A3", "Lost"})
            item(remoteTree, Type::Preset, name, boostPreset(presetNumber++, 2));
        for (const char* name : {"Cab A1", "Cab B1", "Cab A2", "Cab B2"})
            remoteTree.addItem(remoteTree.root(), Type::CabIR, name, {.tags = {"category:cab"}});
        for (int n = 0; n < searchablePresets; ++n)
            remoteTree.addItem(remoteTree.root(), Type::Preset, "Searchable " + std::to_string(100 + n),
                               {.tags = {"category:clean"}, .data = boostPreset(40, 1), .published = true});
        remote = remoteTree.build();
        testSupport::seedLibrary(remote, standin, {.userRoot = false});

        qdx::core::setDataFolderOverride(folder.path / "data");
        rig = std::make_unique<ChainEditRig>();
        GlobalServices& services = global();
        if (!services.userManager->logIn("ann", "secret", "").wait().has_value())
            throw std::runtime_error("Ann could not log in to the stand-in");
        services.library->checkUser().wait();
        services.library->doStartupSync().wait();
        testSupport::writeLibraryLocally(own, *services.localDatabase, *services.blobStore,
                                         {.userRoot = false});
    }

    ~LibraryActionsWorld()
    {
        rig.reset();
        qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
    }

    GlobalServices& global() { return *rig->processor.getInstanceServices()->globalServices; }
    ::Library& library() { return *global().library; }

    LibraryItemRevision revision(const testSupport::BuiltLibrary& built, const std::string& name)
    {
        return built[nodeNamed(built, name)].revision;
    }

    // Makes the stand-in act on requests for the revision's data blob:
    // {"delayMs": 800}, {"status": 404, "count": "always"}...
    void blobFault(const LibraryItemRevision& revision, nlohmann::json rule)
    {
        rule["method"] = "GET";
        rule["path"] = "/api/v1/blobs/data/*/" + revision.dataHash;
        standin.control("POST", "faults", rule);
    }

    // Runs a branch as the dispatcher would, its failures reported, and
    // tells when its chain has settled.
    template <typename K> std::shared_ptr<std::atomic<bool>> start(const K& record)
    {
        auto settled = std::make_shared<std::atomic<bool>>(false);
        auto chain = actions::Branch<K>::run(rig->context, record);
        future::detail::attachContinuation(
            chain,
            [link = rig->context.link(), settled](future::detail::Result<void>&& result)
            {
                if (result.index() == 1)
                    actions::reportFailure(*link, std::get<1>(std::move(result)));
                *settled = true;
            });
        return settled;
    }
    // Runs the message thread's part until every chain has settled and what
    // they posted has run.
    bool settle(const std::vector<std::shared_ptr<std::atomic<bool>>>& chains, int timeoutMs = 20000)
    {
        const bool done = testSupport::pumpUntil(
            [&]
            {
                rig->context.runPosted();
                for (const auto& chain : chains)
                    if (!chain->load())
                        return false;
                return true;
            },
            timeoutMs);
        rig->context.runPosted();
        return done;
    }
    template <typename K> bool runToEnd(const K& record) { return settle({start(record)}); }

    testSupport::TempFolder folder{"gravelume-library-actions"};
    testSupport::BackendStandin standin;
    testSupport::ScopedEnvironment origin{"GRAVELUME_BACKEND_ORIGIN", standin.origin()};
    qdx::core::UUID annId;
    testSupport::BuiltLibrary factory; // the factory library, as seeded
    testSupport::BuiltLibrary own;     // Ann's, stored here
    testSupport::BuiltLibrary remote;  // Ann's, on the stand-in only
    std::unique_ptr<ChainEditRig> rig;
};

// The frame of a suite that shares one world among its cases: the
// stand-in's faults are cleared before each case, and the errors shown
// before it are set aside.
class LibraryActionsSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world = std::make_unique<LibraryActionsWorld>(); }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override
    {
        world->standin.control("DELETE", "faults");
        errorsBefore = world->rig->context.shownErrors().size();
    }

    // The errors shown since the case began.
    std::vector<std::string> newErrors()
    {
        const auto all = world->rig->context.shownErrors();
        return {all.begin() + static_cast<long>(errorsBefore), all.end()};
    }

    static inline std::unique_ptr<LibraryActionsWorld> world;
    std::size_t errorsBefore = 0;
};

} // namespace editorTest
