#pragma once

// A processor with the program's real services and the chain-edit branches
// run through the real dispatcher, without an editor or a window: a context
// of its own gives the branches a main-window record, an undo history over
// the processor's signal flow and a link whose error reports it records.
// The test's thread is the message thread.

#include "support/realInput.h"

#include "actions/actionDispatcher.h"
#include "editor/releaseOnMessageThread.h"
#include "editor/undoHistory.h"
#include "gravelumePluginProcessor.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/mainWindow/mainWindow.h"

#include "core/uuid.h"
#include "dsp/blockTypes.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace editorTest
{

class ChainEditContext final : public actions::ActionContext
{
public:
    explicit ChainEditContext(GravelumePluginProcessor& owner)
        : processor(owner), history(*owner.getInstanceServices()->signalFlow,
                                    *owner.getInstanceServices()->presetLoadSave)
    {
        testLink->setErrorReporter(
            [this](const std::string& text)
            {
                std::lock_guard lock(mutex);
                shown.push_back(text);
            });
    }
    ~ChainEditContext() override { testLink->close(); }

    std::shared_ptr<EditorLink> link() override { return testLink; }
    MainWindow& mainWindow() override { return window; }
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers() override { return generator; }
    InstanceServices& instance() override { return *processor.getInstanceServices(); }
    std::shared_ptr<GlobalServices> services() override
    {
        return releasedOnMessageThread(instance().globalServices);
    }
    UndoHistory& undoHistory() override { return history; }
    const ComponentContext* rootContext() override { return root.get(); }

    // The main window's context for results handed to components; none
    // until a test gives one.
    std::unique_ptr<ComponentContext> root;

    // Runs what the branches posted to the message thread, as the editor's runner would.
    void runPosted()
    {
        for (auto batch = testLink->takePending(256); !batch.empty(); batch = testLink->takePending(256))
            for (auto& work : batch)
                work();
        testLink->renderStarting();
        testLink->finishRun();
    }
    std::vector<std::string> shownErrors()
    {
        std::lock_guard lock(mutex);
        return shown;
    }

private:
    GravelumePluginProcessor& processor;
    MainWindow window;
    UndoHistory history;
    std::shared_ptr<qdx::core::UUIDv7Generator> generator = std::make_shared<qdx::core::UUIDv7Generator>();
    std::shared_ptr<EditorLink> testLink = std::make_shared<EditorLink>([] {});
    std::mutex mutex;
    std::vector<std::string> shown;
};

struct ChainEditRig
{
    ChainEditRig()
    {
        // Library content that no test stores resolves to the pass-through
        // substitute, after a short wait that keeps every commit quick. A
        // boost stands in for it: a block with parameters, which a
        // structural commit completes with their defaults.
        flow().setContentWaitLimit(std::chrono::milliseconds(20));
        flow().setBlockCreator(
            [](const signalFlow::SystemBlockInstanceDescriptor& descriptor)
            {
                if (descriptor.type == blockTypeIds::stereoGain)
                    return createBlockInstance({blockTypeIds::boost, {}});
                return createBlockInstance(descriptor);
            });
    }

    signalFlow::SignalFlow& flow() { return *processor.getInstanceServices()->signalFlow; }
    PresetLoadSave& presets() { return *processor.getInstanceServices()->presetLoadSave; }
    UndoHistory& history() { return context.undoHistory(); }

    template <typename K> void dispatch(const K& record) { dispatcher.dispatch(ComparableAny(record)); }

    // A chain that ran on the services' threads lets go of the services on
    // the message thread: runs the message loop until it has.
    bool servicesReleasedByChains(long heldByTheRig)
    {
        const auto& global = processor.getInstanceServices()->globalServices;
        return testSupport::pumpUntil([&] { return global.use_count() <= heldByTheRig; }, 5000);
    }
    long servicesHeld() const { return processor.getInstanceServices()->globalServices.use_count(); }

    signalFlow::Chain chain() { return history().capture(); }
    signalFlow::SignalFlowState state()
    {
        std::lock_guard lock(flow().stateLock);
        return flow().state;
    }
    // The slot ids of the top-level routing, in order.
    std::vector<qdx::core::UUID> slotIds()
    {
        std::vector<qdx::core::UUID> ids;
        for (const auto& entry : chain().graph.routing)
            if (const auto* id = std::get_if<qdx::core::UUID>(&entry))
                ids.push_back(*id);
        return ids;
    }
    qdx::core::UUID instanceOf(const qdx::core::UUID& slotId) { return chain().graph.slots.at(slotId).instance.id; }

    // A preset as loaded, unmodified.
    void loadSomePreset()
    {
        PresetInfo info;
        info.revisionId = qdx::core::parseUUID("01900000-0000-7000-8000-000000000001");
        info.name = "Loaded";
        presets().setPresetInfo(info);
    }
    bool modified()
    {
        const auto info = presets().getPresetInfo();
        return info.has_value() && info->modified;
    }

    GravelumePluginProcessor processor;
    ChainEditContext context{processor};
    actions::ActionDispatcher dispatcher{context};
};

} // namespace editorTest
