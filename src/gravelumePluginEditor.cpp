#include "gravelumePluginEditor.h"

#include "gravelumePluginProcessor.h"

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/logging.h"
#include "core/programVersion.h"
#include "core/uuid.h"
#include "editor/releaseOnMessageThread.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/graphForms.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/localDatabase.h"
#include "standalone/standaloneHost.h"
#include "ui/appActions/appActions.h"
#include "ui/mainWindow/connectionStatus.h"
#include "ui/mainWindow/overlayBuilders.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <exception>
#include <utility>

namespace
{
constexpr std::uint32_t backgroundColour = 0xff0b0b0b;
constexpr int editorTimerPeriodMs = 33;

std::string exceptionText(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Unknown exception";
    }
}
} // namespace

// The editor as the action branches see it.
class GravelumePluginEditor::ActionAccess final : public actions::ActionContext
{
public:
    explicit ActionAccess(GravelumePluginEditor& owner) : editor(owner) {}

    std::shared_ptr<EditorLink> link() override { return editor.link; }
    MainWindow& mainWindow() override { return editor.mainWindow; }
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers() override { return editor.uuidGenerator; }
    juce::ResizableWindow* hostWindow() override { return editor.hostWindow; }
    const ComponentContext* rootContext() override
    {
        return editor.rootComponent != nullptr ? &editor.rootComponent->getContext() : nullptr;
    }
    InstanceServices& instance() override { return *editor.processor.getInstanceServices(); }
    std::shared_ptr<GlobalServices> services() override { return releasedOnMessageThread(instance().globalServices); }
    UndoHistory& undoHistory() override { return *editor.undoHistory; }
    std::function<void()> quitCallback() override { return editor.quitCallback; }
    GravelumePluginProcessor* processor() override { return &editor.processor; }

private:
    GravelumePluginEditor& editor;
};

GravelumePluginEditor::GravelumePluginEditor(GravelumePluginProcessor& owner)
    : juce::AudioProcessorEditor(owner), processor(owner), startupError(owner.getStartupError())
{
    InstanceServices* services = owner.getInstanceServices();
    if (services == nullptr)
    {
        // Without services the editor can only say why; startupError is never
        // empty then (the processor gives a reason for every failure).
        if (startupError.empty())
            startupError = "unknown reason";
        setSize(800, 500);
        return;
    }

    // The link's trigger runs under its lock: the destructor closes the link
    // before the update can go, so no trigger reaches a destroyed editor.
    link = std::make_shared<EditorLink>([this] { triggerAsyncUpdate(); });
    link->setErrorReporter(
        [weakLink = std::weak_ptr<EditorLink>(link), this](const std::string& text)
        {
            // An Error notification, opened like every overlay: the builder's
            // action dispatches its ShowOverlay record. The log keeps what
            // the user was shown.
            if (auto shared = weakLink.lock())
                shared->post(
                    [this, text]
                    {
                        LOG_ERROR("Error for the user: " << text);
                        if (rootComponent != nullptr)
                            dispatchAction(rootComponent->getContext(),
                                           ui::makeNotificationOverlayAction(ui::NotificationOverlay::Type::Error,
                                                                             UIString(text), {}));
                    });
        });
    stateMutations = std::make_unique<UIStateMutationQueue>(
        [weakLink = std::weak_ptr<EditorLink>(link), this]
        {
            if (auto shared = weakLink.lock())
                shared->post(
                    [this]
                    {
                        std::lock_guard lock(renderMutex);
                        if (rootComponent != nullptr)
                            stateMutations->applyPending(*rootComponent);
                    });
        });

    uuidGenerator = std::make_shared<qdx::core::UUIDv7Generator>();
    undoHistory = std::make_unique<UndoHistory>(*services->signalFlow, *services->presetLoadSave);
    editorTimer = std::make_unique<EditorTimer>();
    actionAccess = std::make_unique<ActionAccess>(*this);
    dispatcher = std::make_unique<actions::ActionDispatcher>(*actionAccess);

    tooltipWindow = std::make_unique<juce::TooltipWindow>(this, tooltipDelayMs);

    GlobalServices& global = *services->globalServices;
    ComponentContext context;
    context.registry = global.nativeComponentRegistry.get();
    context.resources = global.uiResourceManager.get();
    context.dispatchUIStateMutation = stateMutations->dispatchFunction();
    context.dispatchExternalAction = [this](const ComparableAny& record) { dispatchExternalAction(record); };
    rootComponent = std::make_unique<ui::juceBackend::RootComponent>(std::move(context));
    addAndMakeVisible(*rootComponent);

    mainWindow.isStandalone = standalone::host() != nullptr;
    createTriggerStates();

    renderMainWindow();
    layoutRoot();

    setSize(logicalWidth, logicalHeight);
    setResizable(true, true);
    getConstrainer()->setFixedAspectRatio(std::max(0.0f, float(logicalWidth) / float(logicalHeight)));
    // Also applies the limits to the current bounds.
    setResizeLimits(logicalWidth / 2, logicalHeight / 2, logicalWidth * 2, logicalHeight * 2);

    startTimer(editorTimerPeriodMs);

    processor.installStateHooks(
        [this]() -> std::optional<nlohmann::json>
        {
            std::lock_guard lock(renderMutex);
            return getUIState();
        },
        [this, weakLink = std::weak_ptr<EditorLink>(link)](const std::optional<nlohmann::json>& ui)
        {
            if (!ui.has_value())
                return;
            {
                std::lock_guard lock(renderMutex);
                pendingUIState = *ui;
            }
            if (auto shared = weakLink.lock())
                shared->triggerUpdate();
        });

    if (auto held = processor.getUIState())
    {
        std::lock_guard lock(renderMutex);
        restoreUIState(*held);
    }

    if (StandaloneHost* host = standalone::host())
    {
        host->setInputMuteChanged([this] { onInputMuteChanged(); });
        standaloneMuteInstalled = true;
        onInputMuteChanged();
    }
}

GravelumePluginEditor::~GravelumePluginEditor()
{
    if (isDegraded())
        return;
    if (standaloneMuteInstalled)
        if (StandaloneHost* host = standalone::host())
            host->setInputMuteChanged(nullptr);
    stopTimer();
    nextRun.stopTimer();
    // Continuations that finish later find the link closed: nothing they
    // post runs, and errors they report are only logged.
    link->close();
    cancelPendingUpdate();
    // The processor's lock comes before renderMutex: the state is taken
    // first, then handed over without holding the editor's lock.
    nlohmann::json ui;
    {
        std::lock_guard lock(renderMutex);
        ui = getUIState();
    }
    processor.setUIState(std::move(ui));
    processor.removeStateHooks();
    tooltipWindow.reset();
    rootComponent.reset();
    stateMutations.reset();
}

juce::String GravelumePluginEditor::titleText()
{
    return juce::String(JucePlugin_Name) + " v" + qdx::core::programVersion;
}

void GravelumePluginEditor::postToMessageThread(EditorLink::Work work)
{
    if (link != nullptr)
        link->post(std::move(work));
}

void GravelumePluginEditor::postToMessageThreadAfterRender(EditorLink::Work work)
{
    if (link != nullptr)
        link->postAfterRender(std::move(work));
}

void GravelumePluginEditor::dispatchExternalAction(const ComparableAny& record)
{
    postToMessageThread([this, record] { dispatcher->dispatch(record); });
}

void GravelumePluginEditor::dispatchUIStateMutation(const std::vector<ComponentKey>& path,
                                                    const TypeErasedFunction& mutation,
                                                    const std::type_info& stateType,
                                                    const std::vector<ComparableAny>& args)
{
    if (stateMutations != nullptr)
        stateMutations->dispatch(path, mutation, stateType, args);
}

void GravelumePluginEditor::showError(const std::string& text)
{
    if (link != nullptr)
        link->showError(text);
    else
        LOG_ERROR("Error with no editor to show it: " << text);
}

void GravelumePluginEditor::runGuarded(const EditorLink::Work& work)
{
    // Nothing may leave through JUCE's message loop: in a plug-in that ends the host.
    try
    {
        work();
    }
    catch (...)
    {
        const std::string text = exceptionText(std::current_exception());
        LOG_ERROR("Exception while dispatching action: " << text);
        showError(text);
    }
}

void GravelumePluginEditor::handleAsyncUpdate()
{
    if (link == nullptr)
        return;
    // Work queued by work runs in a later pass of the same run. A run takes
    // a bounded number of passes of bounded size, so that threads posting
    // faster than their work runs cannot hold the message thread in it: what
    // is left waits for the next run, which starts a moment after this one.
    constexpr int maxPasses = 64;
    constexpr std::size_t maxPassSize = 256;
    int passes = 0;
    for (auto batch = link->takePending(maxPassSize); !batch.empty(); batch = link->takePending(maxPassSize))
    {
        for (const auto& work : batch)
            runGuarded(work);
        if (++passes == maxPasses)
            break;
    }
    link->renderStarting();
    try
    {
        renderMainWindow();
        layoutRoot();
    }
    catch (...)
    {
        // The post-render work still runs: the link expects its drain.
        LOG_ERROR("Failed to render the main window: " << exceptionText(std::current_exception()));
    }
    passes = 0;
    for (auto batch = link->takePostRender(maxPassSize); !batch.empty(); batch = link->takePostRender(maxPassSize))
    {
        for (const auto& work : batch)
            runGuarded(work);
        if (++passes == maxPasses)
            break;
    }
    if (link->finishRun())
        nextRun.startTimer(nextRunDelayMs);
}

void GravelumePluginEditor::timerCallback()
{
    if (editorTimer != nullptr)
        editorTimer->tick(*processor.getInstanceServices(), mainWindow, link);
}

void GravelumePluginEditor::setTimerClockForTests(qdx::core::IntervalTimer::Clock clock)
{
    if (!isDegraded())
        editorTimer = std::make_unique<EditorTimer>(std::move(clock));
}

void GravelumePluginEditor::createTriggerStates()
{
    const auto meters = [](std::size_t count)
    {
        MainWindow::MeterStates states;
        for (std::size_t i = 0; i < count; ++i)
            states.push_back(TriggerState<signalFlow::MeterState>::create());
        return states;
    };
    mainWindow.inputMeters = meters(signalFlow::hostOutputMeters - signalFlow::hostInputMeters);
    mainWindow.outputMeters = meters(signalFlow::inputPairMeters - signalFlow::hostOutputMeters);
    mainWindow.extraMeters1 = meters(signalFlow::outputPairMeters - signalFlow::inputPairMeters);
    mainWindow.extraMeters2 = meters(signalFlow::numMeters - signalFlow::outputPairMeters);
    mainWindow.tuner = TriggerState<signalFlow::TunerValues>::create();
}

void GravelumePluginEditor::renderMainWindow()
{
    // Each service's part is copied under that service's own lock alone, and
    // all of them before renderMutex: a service lock is never held with
    // another, so no order among them (or with the host's state save, which
    // holds renderMutex) can deadlock. The parts may come from different
    // moments; each is whole in itself.
    InstanceServices& services = *processor.getInstanceServices();
    GlobalServices& global = *services.globalServices;
    mainWindow.presetInfo = services.presetLoadSave->getPresetInfo();
    {
        signalFlow::SignalFlow& flow = *services.signalFlow;
        std::lock_guard lock(flow.stateLock);
        mainWindow.signalFlowState = flow.state;
    }
    mainWindow.libraryState = global.library->getState();
    mainWindow.captureJobs = global.captureQueueManager->getJobViews();
    mainWindow.userStatus = global.userManager->getStatus();
    mainWindow.connectionStatus = connectionStatusOf(global.backendAPI->readConnection());
    mainWindow.canUndo = undoHistory->canUndo();
    mainWindow.canRedo = undoHistory->canRedo();

    std::lock_guard lock(renderMutex);
    std::optional<nlohmann::json> uiState = std::exchange(pendingUIState, std::nullopt);
    // An equal description leaves the window alone; other props re-render it.
    rootComponent->setChild(CDesc(mainWindow));
    ++renderCount;
    // After the reconciliation, so that the state lands on the tree it was saved from.
    if (uiState.has_value())
        restoreUIState(*uiState);
}

void GravelumePluginEditor::layoutRoot()
{
    // The root places its child in the logical area and covers what the child covers.
    static_cast<NativeComponent&>(*rootComponent).setBounds({0, 0, logicalWidth, logicalHeight});
    ++layoutCount;
}

void GravelumePluginEditor::resized()
{
    {
        std::lock_guard lock(sizeMutex);
        recordedWidth = getWidth();
        recordedHeight = getHeight();
    }
    if (rootComponent == nullptr)
        return;
    // The logical area scales to the editor's width; the constrainer keeps the height in step.
    const float scale = float(getWidth()) / float(logicalWidth);
    rootComponent->setTransform(juce::AffineTransform::scale(scale));
}

void GravelumePluginEditor::parentHierarchyChanged()
{
    if (!isDegraded())
        if (StandaloneHost* host = standalone::host())
            hostWindow = host->hostWindowOf(*this);
}

nlohmann::json GravelumePluginEditor::getUIState()
{
    nlohmann::json state = nlohmann::json::object();
    state["root"] = nullptr;
    if (rootComponent != nullptr)
        if (auto root = rootComponent->getState())
            state["root"] = std::move(*root);
    std::lock_guard lock(sizeMutex);
    state["size"] = nlohmann::json::array({recordedWidth, recordedHeight});
    return state;
}

namespace
{
// One side of a saved size, as a number the constrainer can take: the
// project may hold anything, and a double beyond int's range must not be
// converted as it stands.
int savedSide(const nlohmann::json& value)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, "type must be number, but is " + std::string(value.type_name()), &value);
    const double side = value.get<double>();
    if (!std::isfinite(side))
        throw std::runtime_error("Invalid size");
    return static_cast<int>(std::clamp(std::round(side), -1.0e6, 1.0e6));
}
} // namespace

void GravelumePluginEditor::restoreUIState(const nlohmann::json& state)
{
    try
    {
        if (!state.is_object())
            return;
        if (auto root = state.find("root"); root != state.end())
        {
            if (!root->is_object() && !root->is_null())
                throw nlohmann::json::type_error::create(
                    302, "type must be object, but is " + std::string(root->type_name()), &*root);
            if (root->is_object() && rootComponent != nullptr)
                rootComponent->setState(*root);
        }
        if (auto size = state.find("size"); size != state.end())
        {
            if (!size->is_array() || size->size() != 2)
                throw std::runtime_error("Invalid size: an array of a width and a height expected");
            const int width = savedSide((*size)[0]);
            const int height = savedSide((*size)[1]);
            // Held within the limits, at the window's aspect ratio.
            juce::Rectangle<int> bounds = getBounds().withSize(width, height);
            // The screen is the host's concern: no limits of its own here.
            getConstrainer()->checkBounds(bounds, getBounds(), {}, false, false, false, false);
            setBounds(bounds);
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to restore UI state: " << e.what());
    }
}

void GravelumePluginEditor::onSystemRequestedQuit(const std::function<void()>& quit)
{
    if (isDegraded())
    {
        quit();
        return;
    }
    quitCallback = quit;
    InstanceServices* services = processor.getInstanceServices();
    std::shared_ptr<LocalDatabase> database = services->globalServices->localDatabase;

    // The answer comes on the database's worker, maybe after this editor has
    // closed: the continuation holds its own copy of the quit and the link,
    // never the editor, and reaches the message thread only through the link
    // (which drops what arrives once the editor is gone).
    std::weak_ptr<EditorLink> weakLink = link;
    auto askUser = [weakLink, this]
    {
        if (auto shared = weakLink.lock())
            shared->post(
                [this]
                {
                    if (rootComponent == nullptr)
                        return;
                    dispatchAction(rootComponent->getContext(),
                                   ui::makeConfirmOverlayAction(
                                       UIString("You have unsynced changes to your local library. Are you sure "
                                                "you want to exit?"),
                                       UIString("Exit"), makeAppAction<appActions::Quit>()));
                });
    };
    database->getGlobal("unsyncedLibraryChanges")
        .then(
            [askUser, quit](const std::optional<std::string>& value)
            {
                if (value.has_value() && *value == "published")
                    askUser();
                else
                    quit();
            })
        .catchError(
            [askUser](std::exception_ptr error)
            {
                // Without the answer the user decides: refusing to quit would
                // refuse every later request the same way.
                LOG_ERROR("Could not read the library's unsynced changes before quitting: "
                          << exceptionText(error));
                askUser();
            });
}

void GravelumePluginEditor::onInputMuteChanged()
{
    postToMessageThread(
        [this]
        {
            StandaloneHost* host = standalone::host();
            InstanceServices* services = processor.getInstanceServices();
            if (host == nullptr || services == nullptr)
                return;
            auto& flow = *services->signalFlow;
            {
                std::lock_guard lock(flow.stateLock);
                flow.state.inputMuted = host->isInputMuted();
            }
            flow.structureDirty = true;
            flow.commitGraphChanges(false);
        });
}

void GravelumePluginEditor::paint(juce::Graphics& g)
{
    if (!isDegraded())
    {
        g.fillAll(juce::Colour(backgroundColour));
        return;
    }
    g.fillAll(juce::Colour(0xff1d1f22));
    g.setColour(juce::Colours::white);
    g.setFont(28.0f);
    auto area = getLocalBounds();
    // Without its services the program can only say why.
    g.drawFittedText(titleText(), area.removeFromTop(area.getHeight() / 2), juce::Justification::centredBottom, 1);
    g.setFont(16.0f);
    g.setColour(juce::Colour(0xffff8a80));
    g.drawFittedText("The program's services could not start: " + juce::String(startupError), area.reduced(24, 12),
                     juce::Justification::centredTop, 6);
}
