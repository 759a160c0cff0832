#pragma once

// What the action branches may reach of the editor, and nothing more: its
// queue to the message thread (with error notifications and render
// requests), the main-window fields that actions write, the identifiers for
// what the flows create, and the instance's and the process's services. The
// editor gives one; tests give their own and run branches without a window.
//
// Lifetime. The context lives as long as the editor, and a chain may outlive
// both the editor and its processor. So a continuation that runs on a worker
// thread holds only what the shared handles below give (the link, the
// identifier generator, the services) and never the context itself. Work it
// posts to the message thread runs only while the editor is open, and with
// it the processor: there it may use the context, the main window and the
// instance's services.

#include "actions/latestRequest.h"
#include "core/uuid.h"
#include "editor/editorLink.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class ComponentContext;
class GlobalServices;
class GravelumePluginProcessor;
class InstanceServices;
namespace signalFlow
{
class SignalFlow;
}
class UndoHistory;
struct MainWindow;
class ComponentContext;

namespace juce
{
class ResizableWindow;
}

namespace qdx::core
{
class UUIDv7Generator;
}

namespace actions
{

class ActionContext
{
public:
    virtual ~ActionContext() = default;

    // The editor's queue to the message thread; it outlives the editor, and
    // drops what is posted once the editor has closed. Usable on any thread.
    virtual std::shared_ptr<EditorLink> link() = 0;

    // The main window's props; actions write the overlay and its action, the
    // gesture flag, the audition parameters and the library's root path.
    virtual MainWindow& mainWindow() = 0;

    // The generator of every identifier the flows make (items, revisions,
    // jobs, slots, block instances). Usable on any thread.
    virtual std::shared_ptr<qdx::core::UUIDv7Generator> identifiers() = 0;

    // The processor's own services: its signal flow and preset loader. Never
    // held by a continuation: they live only as long as the processor.
    virtual InstanceServices& instance() = 0;

    // The process-wide services, shared. A chain holds this pointer rather
    // than a service of it: whichever thread lets go of it last, the
    // services end on the message thread (a service's own worker cannot
    // stop itself). Usable on any thread.
    virtual std::shared_ptr<GlobalServices> services() = 0;

    // The editor's undo history of the chain (editor/undoHistory.h). Message
    // thread only, like the chain it records.
    virtual UndoHistory& undoHistory() = 0;

    // The context of the main window's root component, through which a flow
    // carries out an action of the user interface as an event would (results
    // handed to a component's action among them); null while there is no
    // window. Message thread only.
    virtual const ComponentContext* rootContext() { return nullptr; }

    // The standalone program's window; null in the plug-ins.
    virtual juce::ResizableWindow* hostWindow() { return nullptr; }
    // How the standalone program quits once quitting is decided; empty in
    // the plug-ins, and until the program has handed it over.
    virtual std::function<void()> quitCallback() { return {}; }
    // The processor, for the project state it holds; null where a context
    // has none. Message thread only, like instance().
    virtual GravelumePluginProcessor* processor() { return nullptr; }

    // Shorthands of the link's own.
    void post(EditorLink::Work work) { link()->post(std::move(work)); }
    void showError(const std::string& text) { link()->showError(text); }
    void requestRender() { link()->requestRender(); }

    // The instance's signal flow, and a commit of its working state without
    // waiting for the audio thread. Message thread only, like instance().
    signalFlow::SignalFlow& flow();
    void commitFlow();

    // Auditions of capture results: only the one asked for last is applied.
    LatestRequest& auditions() { return auditionRequests; }
    // Loads of library items: the target is the preset (no slot) or the
    // slot whose block is replaced. Message thread only.
    using LoadTarget = std::optional<qdx::core::UUID>;
    LatestRequestPerTarget<LoadTarget>& libraryLoads() { return libraryLoadRequests; }
    // The library browser's folder: only the navigation asked for last sets it.
    LatestRequest& libraryNavigation() { return libraryNavigationRequests; }

private:
    LatestRequest auditionRequests;
    LatestRequestPerTarget<LoadTarget> libraryLoadRequests;
    LatestRequest libraryNavigationRequests;
};

} // namespace actions
