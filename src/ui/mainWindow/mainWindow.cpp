/*
 * Builds the main window from its props and a small saved State. While nobody is logged in, render
 * returns only the toolbar, an overlay if there is one, the login panel and the background.
 * Otherwise it gathers the selection, the amplifier to show and the actions in a Derived, from
 * which renderContent builds either the capture workflow or the library with the panels of
 * renderPanels. Stacks list their children front to back, so the order of the pushes decides what
 * covers what. Actions change State through its `with` functions, and the next render reads the
 * result.
 */
#include "ui/mainWindow/mainWindow.h"

#include "ui/appActions/appActions.h"
#include "ui/capture/captureWorkflow.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/library/library.h"
#include "ui/mainWindow/actionChains.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/savedStateFields.h"
#include "ui/signalFlow/signalFlowPanels.h"

#include <map>
#include <variant>

namespace
{
namespace decl = ui::declarative;
using qdx::core::UUID;

constexpr std::uint32_t backgroundColour = 0xff0b0b0b;
constexpr std::uint32_t overlayPanelColour = 0xff222222;
// The alpha byte comes first: 0x88 of 0xff is about 53 percent, so the window still shows through
// behind an overlay.
constexpr std::uint32_t dimmingColour = 0x88000000;
constexpr std::uint32_t headerGrey = 0xff666666;
constexpr std::uint32_t ampButtonColour = 0xff888888;

// Text keys compare by address: one array for every use of a key.
constexpr char libraryBGKey[] = "libraryBG";
constexpr char ampPanelBGKey[] = "ampPanelBG";
constexpr char ampPanelKey[] = "ampPanel";
constexpr char overlayKey[] = "overlay";
// The library browser and the capture workflow take turns in the content
// area, each first in its screen's stack. Keyed apart, their saved states
// lie under different names: a state saved in capture mode (which is not
// saved with the project) is not read as the library browser's, and the
// other way round.
constexpr char libraryKey[] = "library";
constexpr char captureWorkflowKey[] = "captureWorkflow";

// The panels' places in the 1372 x 852 window.
const LayoutProps libraryPlace = LayoutProps::at(3, 54, 302, 795);
// The places keep 3 pixels between panels and at the window's edges. Across: 3 + 302 + 3 = 308,
// and 308 + 1061 + 3 = 1372. Down with the amplifier panel open: 54 + 261 + 3 = 318, 318 + 257 + 3
// = 578, 578 + 271 + 3 = 852. Collapsed: 54 + 492 + 3 = 549, and 549 + 26 = 575, the same lower
// edge as the open panel. A change to one place has to be carried through the others.
const LayoutProps wideLibraryPlace = LayoutProps::at(3, 54, 1366, 795);
const LayoutProps headerPlace = LayoutProps::at(308, 54, 1061, 39);
const LayoutProps routingPlace = LayoutProps::at(308, 54, 1061, 261);
const LayoutProps tallRoutingPlace = LayoutProps::at(308, 54, 1061, 492);
const LayoutProps ampPlace = LayoutProps::at(308, 318, 1061, 257);
const LayoutProps collapseButtonPlace = LayoutProps::at(1327, 318, 35, 39);
const LayoutProps ampStripPlace = LayoutProps::at(308, 549, 1061, 26);
const LayoutProps expandButtonPlace = LayoutProps::at(1327, 549, 35, 26);
const LayoutProps parametersPlace = LayoutProps::at(308, 578, 1061, 271);

LayoutProps intrinsicCentred()
{
    LayoutProps layout;
    layout.width = LayoutSize::Intrinsic{};
    layout.height = LayoutSize::Intrinsic{};
    return layout;
}

decl::Rectangle filledBox(float cornerRadius, std::uint32_t fill)
{
    decl::Rectangle box;
    box.cornerRadius = cornerRadius;
    box.fill = fill;
    box.borderWidth = 1.0f;
    return box;
}

decl::Rectangle windowBackground()
{
    decl::Rectangle background = filledBox(0.0f, backgroundColour);
    background.key = ComponentKey("background");
    return background;
}

decl::Image image(const char* key, const LayoutProps& place, const char* resource)
{
    decl::Image picture;
    picture.key = ComponentKey(key);
    picture.layout = place;
    picture.resource = UIString(resource);
    return picture;
}

// The header's labels share the row's width.
decl::Label headerLabel(UIString text, std::int32_t style, std::int32_t justification, std::uint32_t colour)
{
    decl::Label label;
    label.layout.growX = true;
    label.text = std::move(text);
    label.font.size = 16;
    label.font.style = style;
    label.justification = justification;
    label.colour = colour;
    return label;
}

// The routing view's selection: an amplifier chosen there also becomes the
// amplifier panel's block.
Action<> selectInRouting(const AmpSlotList& amps, const Action<UUID>& selectBlock, const Action<UUID>& setAmp,
                         const UUID& slot)
{
    // Runs when a block is chosen and returns the action to run next. A slot that is not among the
    // amplifiers is only selected, and the amplifier panel keeps its block.
    const Action<> select = Action<>::bindArgs(selectBlock, slot);
    for (const UUID& amp : amps)
        if (amp == slot)
            return Action<>::sequence(select, Action<>::bindArgs(setAmp, slot));
    return select;
}

// Appends the amplifier slots in signal order, depth first, a parallel section as split, upper
// path, lower path, join. If B, C and D are amplifiers in A, (split, [B], [C], join), D, the
// result is B, C, D. The order matters because render falls back to the first one.
void addAmpSlots(const signalFlow::Routing& routing, const SlotInstanceMap& instances,
                 const signalFlow::BlockDescriptorMap& descriptors, std::vector<UUID>& out)
{
    const auto test = [&](const UUID& slot)
    {
        // A slot without an instance is looked up under an unset id, and a failed lookup takes the
        // empty descriptor's category, so neither pointer is followed while null.
        const UUID* instance = instances.find(slot);
        const dsp::BlockDescriptor* descriptor = descriptors.find(instance != nullptr ? *instance : UUID());
        if (isAmpBlockType(descriptor != nullptr ? descriptor->category : dsp::emptyDescriptor.category))
            out.push_back(slot);
    };
    for (const signalFlow::SlotOrParallel& entry : routing)
    {
        if (const UUID* slot = std::get_if<UUID>(&entry))
        {
            test(*slot);
            continue;
        }
        // An entry that is not a plain slot has to hold a ParallelBox; std::get throws for
        // anything else.
        const signalFlow::Parallel& parallel = std::get<signalFlow::ParallelBox>(entry).get();
        test(parallel.split);
        addAmpSlots(parallel.upper, instances, descriptors, out);
        addAmpSlots(parallel.lower, instances, descriptors, out);
        test(parallel.join);
    }
}
} // namespace

// What one render works out once and hands to renderContent and renderPanels. It must not outlive
// that render: `state` is a reference to the context's state, and shownAmpSlot points into the
// slot map of the props.
struct MainWindow::Derived
{
    const State& state;
    Action<UUID> selectBlock;
    Action<> selectPrevious;
    Action<bool> setLibraryExpanded;
    Action<bool> setAmpExpanded;
    Action<UUID> setSelectedAmpSlotId;
    Trigger<LibraryPath> showLibraryPath;
    Trigger<> clearSearchMode;
    // The selected slot: a slot of the map or a system slot.
    std::optional<std::variant<signalFlow::GraphSlot, signalFlow::Slot>> selectedSlot;
    signalFlow::BlockInstance selectedInstance;
    AmpSlotList ampSlots;
    // Unset while the amplifier panel is collapsed or the routing has no amplifier.
    UUID shownAmpSlotId;
    const signalFlow::GraphSlot* shownAmpSlot = nullptr;
    bool presetModified = false;
    bool captureMode = false;
};

std::optional<nlohmann::json> MainWindow::saveState(const State& state)
{
    // loadState asks for each of these keys by the same name, so the two functions have to change
    // together.
    return nlohmann::json{{"libraryExpanded", state.libraryExpanded},
                          {"ampExpanded", state.ampExpanded},
                          {"selectedSlotId", state.selectedSlotId},
                          {"previousSelectedSlotId", state.previousSelectedSlotId},
                          {"selectedAmpSlotId", state.selectedAmpSlotId}};
}

void MainWindow::loadState(State& live, const nlohmann::json& saved)
{
    // Read whole before anything changes: a bad field leaves the live state as it was.
    State read;
    read.libraryExpanded = ui::requiredField(saved, "libraryExpanded").get<bool>();
    read.ampExpanded = ui::requiredField(saved, "ampExpanded").get<bool>();
    read.selectedSlotId = ui::requiredField(saved, "selectedSlotId").get<qdx::core::UUID>();
    read.previousSelectedSlotId = ui::requiredField(saved, "previousSelectedSlotId").get<qdx::core::UUID>();
    read.selectedAmpSlotId = ui::requiredField(saved, "selectedAmpSlotId").get<qdx::core::UUID>();
    // Replaces the whole state, so a member that is not read above would fall back to its default
    // here.
    live = read;
}

// Like the other `with` functions, it copies the state it is handed and changes one field. A
// selection sets two fields in two steps, and the second step keeps what the first one wrote as
// long as it is handed the first one's result.
MainWindow::State MainWindow::State::withLibraryExpanded(const State& state, const bool& expanded)
{
    State next = state;
    next.libraryExpanded = expanded;
    return next;
}

MainWindow::State MainWindow::State::withAmpExpanded(const State& state, const bool& expanded)
{
    State next = state;
    next.ampExpanded = expanded;
    return next;
}

MainWindow::State MainWindow::State::withSelectedSlotId(const State& state, const UUID& id)
{
    State next = state;
    next.selectedSlotId = id;
    return next;
}

MainWindow::State MainWindow::State::withPreviousSelectedSlotId(const State& state, const UUID& id)
{
    State next = state;
    next.previousSelectedSlotId = id;
    return next;
}

MainWindow::State MainWindow::State::withSelectedAmpSlotId(const State& state, const UUID& id)
{
    State next = state;
    next.selectedAmpSlotId = id;
    return next;
}

CDesc MainWindow::render(RenderContext<State>& context) const
{
    const State& state = context.state;
    const Action<bool> setLibraryExpanded = context.mutation(&State::withLibraryExpanded);
    const Action<bool> setAmpExpanded = context.mutation(&State::withAmpExpanded);
    const Action<UUID> setSelectedSlotId = context.mutation(&State::withSelectedSlotId);
    const Action<UUID> setPreviousSelectedSlotId = context.mutation(&State::withPreviousSelectedSlotId);
    const Action<UUID> setSelectedAmpSlotId = context.mutation(&State::withSelectedAmpSlotId);
    // Made ahead of the log-in branch because both sides need it: the login panel's action fires
    // it, and the library receives its state.
    const Trigger<LibraryPath> showLibraryPath = context.makeTrigger<LibraryPath>("showLibraryPath");

    // The slot selected so far becomes the previous one, as this render saw it.
    const Action<UUID> selectBlock = chainActionsSecondDropLast(
        setSelectedSlotId, Action<>::bindArgs(setPreviousSelectedSlotId, state.selectedSlotId));
    // With B selected and A before it, this selects A and makes B the previous slot, so running it
    // again after the next render goes back to B.
    const Action<> selectPrevious = Action<>::bindArgs(selectBlock, state.previousSelectedSlotId);

    decl::Stack window;
    // Logging in and a failed log-in count as not logged in too, so the login panel stays up and
    // can show the progress or the error.
    if (userStatus.state != UserManager::LoginState::LoggedIn)
    {
        LoginPanel login;
        login.layout = intrinsicCentred();
        login.status = userStatus;
        // Once logged in: show the folder the log-in names, and select the
        // Input block so the parameters panel is never empty at first.
        login.onLoggedIn = Action<LibraryPath>::sequence(
            showLibraryPath.fire, Action<LibraryPath>::dropArgs<0, 1>(
                                      Action<>::bindArgs(selectBlock, signalFlowState.inputSlot.slotId)));
        // The overlay layer is pushed before the login panel, so its click blocker lies in front
        // of the form.
        window.children.push_back(renderToolbar({}, flexibleSpacer()));
        renderOverlayLayer(window.children);
        window.children.emplace_back(std::move(login));
        window.children.emplace_back(windowBackground());
        return window;
    }

    // Designated initialisers have to follow the order in which Derived declares its members.
    // Those left out start at their defaults and are filled in below.
    Derived derived{.state = state,
                    .selectBlock = selectBlock,
                    .selectPrevious = selectPrevious,
                    .setLibraryExpanded = setLibraryExpanded,
                    .setAmpExpanded = setAmpExpanded,
                    .setSelectedAmpSlotId = setSelectedAmpSlotId,
                    .showLibraryPath = showLibraryPath,
                    .clearSearchMode = context.makeTrigger<>("clearSearchMode")};

    const signalFlow::SlotMap& slots = signalFlowState.graph.slots;
    if (state.selectedSlotId.isSet())
    {
        // The three system slots are held outside the graph's slot map, so they are compared first
        // and the map is searched only when none of them matches. An id found in neither place
        // leaves selectedSlot empty, and the parameters panel is then not built.
        for (const signalFlow::Slot* system :
             {&signalFlowState.inputSlot, &signalFlowState.outputSlot, &signalFlowState.tunerSlot})
            if (system->slotId == state.selectedSlotId)
            {
                // Which type the variant holds is used later: renderPanels takes a
                // signalFlow::Slot to mean a system slot.
                derived.selectedSlot = *system;
                derived.selectedInstance = system->instance;
                break;
            }
        if (!derived.selectedSlot.has_value())
            if (const signalFlow::GraphSlot* slot = slots.find(state.selectedSlotId))
            {
                derived.selectedSlot = *slot;
                derived.selectedInstance = slot->instance;
            }
    }

    // The amplifier list is computed from this id map and not from the slots, so it depends on
    // which instance each slot holds and on nothing else in the slot.
    const SlotInstanceMap& instances = context.memoize("slotIdToInstanceIdMap", &memoSlotIdToInstanceIdMap,
                                                       slots, signalFlowState.graph.routing);
    derived.ampSlots =
        context.memoize("orderedAmpSlotList", &memoOrderedAmpSlotList, signalFlowState.graph.routing,
                        instances, signalFlowState.blockDescriptors);
    if (state.ampExpanded && !derived.ampSlots.empty())
    {
        // The first amplifier is the fallback, replaced when the remembered one is still in the
        // routing. With amplifiers A and B, a remembered B shows B, while an unset id or one since
        // removed shows A. The emptiness test above is what allows front().
        derived.shownAmpSlotId = derived.ampSlots.front();
        for (const UUID& amp : derived.ampSlots)
            if (amp == state.selectedAmpSlotId)
                derived.shownAmpSlotId = amp;
        derived.shownAmpSlot = slots.find(derived.shownAmpSlotId);
    }
    derived.presetModified = presetInfo.has_value() && presetInfo->modified;
    derived.captureMode = signalFlowState.capture.captureMode;

    decl::TransitionPanel content;
    content.keepPrevious = true;
    // The child is a stack keyed "capture" or "normal", so the two screens can be told apart by
    // key.
    content.child = renderContent(derived);
    content.duration = 0.3f;
    content.offsetX = 0.0f;
    content.offsetY = 50.0f;

    // The top bar is pushed before the overlay layer, so it lies in front of the click blocker and
    // the dimming, while the content lies behind both.
    renderTopBar(state, window.children);
    renderOverlayLayer(window.children);
    window.children.emplace_back(std::move(content));
    window.children.emplace_back(windowBackground());
    return window;
}

CDesc MainWindow::renderContent(const Derived& derived) const
{
    // Capture mode takes over the whole content area, whatever libraryExpanded says. State is left
    // alone here, so the selection and the expanded flags still hold when the mode ends.
    if (derived.captureMode)
    {
        CaptureWorkflow workflow;
        workflow.key = ComponentKey(captureWorkflowKey);
        workflow.layout.growX = true;
        workflow.layout.growY = true;
        workflow.capture = signalFlowState.capture;
        workflow.jobs = captureJobs;
        workflow.inputMeters = inputMeters;
        workflow.outputMeters = outputMeters;
        workflow.inputChannelNames = signalFlowState.inputChannelNames;
        workflow.outputChannelNames = signalFlowState.outputChannelNames;
        workflow.auditionParameters = auditionParameters;
        workflow.onApprove = approveCaptureAction();

        decl::Stack capture;
        capture.key = ComponentKey("capture");
        capture.layout = wideLibraryPlace;
        capture.children.emplace_back(std::move(workflow));
        // Placed at 0, 0 because this stack already has wideLibraryPlace as its layout. The normal
        // stack has no place of its own, so its children use window coordinates.
        capture.children.emplace_back(
            image(libraryBGKey, LayoutProps::at(0, 0, 1366, 795), "images/BrowserPanelExpanded.png"));
        return capture;
    }

    const State& state = derived.state;
    ui::Library library;
    library.key = ComponentKey(libraryKey);
    library.layout = state.libraryExpanded ? wideLibraryPlace : libraryPlace;
    library.libraryState = libraryState;
    library.expanded = state.libraryExpanded;
    library.rootPath = libraryRootPath;
    // Binds the opposite of the value this render saw. Two events before the next render therefore
    // set the same value twice and do not cancel each other.
    library.onToggleExpanded = Action<>::bindArgs(derived.setLibraryExpanded, !state.libraryExpanded);
    // The first of the three arguments is fixed to the slot selected in this render; the library
    // supplies the revision and the path when an item is loaded.
    library.onLoadItem = Action<UUID, std::optional<LibraryPath>>::bindArgs(
        makeAppAction<appActions::LoadLibraryItem, UUID, UUID, std::optional<LibraryPath>>(),
        state.selectedSlotId);
    // The library gets the receiving side of both triggers. The routing, amplifier and parameters
    // panels get the firing side of clearSearchMode, which is how they reach the library without
    // knowing it.
    library.clearSearchModeTrigger = derived.clearSearchMode.state;
    library.showPathTrigger = derived.showLibraryPath.state;

    decl::Stack normal;
    normal.key = ComponentKey("normal");
    // The library goes in before renderPanels adds its background image, which has to lie behind
    // it.
    normal.children.emplace_back(std::move(library));
    renderPanels(derived, normal.children);
    return normal;
}

// Appends the panels to the stack that already holds the library. Each panel is pushed before its
// own background image, since an image pushed first would cover it.
void MainWindow::renderPanels(const Derived& derived, std::vector<CDesc>& children) const
{
    const State& state = derived.state;
    // The wide library covers the places of all the other panels, so none of them is built.
    if (state.libraryExpanded)
    {
        children.emplace_back(image(libraryBGKey, wideLibraryPlace, "images/BrowserPanelExpanded.png"));
        return;
    }
    children.emplace_back(image(libraryBGKey, libraryPlace, "images/BrowserPanel.png"));

    // The preset header: a click anywhere on it opens the library's presets.
    decl::HBox row;
    row.spacing = 10;
    row.children.emplace_back(decl::Empty{});
    decl::Label presetWord = headerLabel(UIString("Preset"), 0, Alignment::centred, headerGrey);
    row.children.emplace_back(std::move(presetWord));
    decl::VerticalLine divider;
    divider.layout.height = 24;
    divider.thickness = 1.0f;
    divider.colour = headerGrey;
    row.children.emplace_back(std::move(divider));
    row.children.emplace_back(
        headerLabel(presetInfo.has_value() ? UIString(presetInfo->name) : UIString("(No preset loaded)"), 0,
                    Alignment::centred, 0xffffffff));
    if (derived.presetModified)
        row.children.emplace_back(headerLabel(UIString("(edited) "), 2, Alignment::centredLeft, 0xffaaaaaa));
    decl::InputArea headerClicks;
    headerClicks.onMouseDown = makeAppAction<appActions::ShowLibraryPresets>();
    decl::Stack header;
    header.layout = headerPlace;
    header.children = decl::hboxWithInputArea(std::move(row), std::move(headerClicks));
    // Header and routing view both start at 308, 54. Pushed first, the header lies over the top 39
    // pixels of the routing view and gets the clicks there.
    children.emplace_back(std::move(header));

    // The routing view, tall while the amplifier panel is collapsed.
    const LayoutProps& routing = state.ampExpanded ? routingPlace : tallRoutingPlace;
    ui::SignalFlow flow;
    flow.key = ComponentKey("signalFlow");
    flow.graph = signalFlowState.graph;
    flow.inputSlot = signalFlowState.inputSlot;
    flow.outputSlot = signalFlowState.outputSlot;
    flow.tunerSlot = signalFlowState.tunerSlot;
    flow.blockDescriptors = signalFlowState.blockDescriptors;
    flow.inputMuted = signalFlowState.inputMuted;
    flow.recording = signalFlowState.recordingOutput;
    flow.selectedBlockId = state.selectedSlotId;
    // Unset while the amplifier panel is collapsed, so no block is then named as the one it shows.
    flow.ampPanelBlockId = derived.shownAmpSlotId;
    // Three arguments are bound now and the event brings the fourth, the chosen slot. The function
    // then sees the amplifiers and actions of this render.
    flow.selectBlock = Action<UUID>::fromFunction(&selectInRouting, derived.ampSlots, derived.selectBlock,
                                                    derived.setSelectedAmpSlotId);
    flow.selectPreviousBlock = derived.selectPrevious;
    flow.afterBrowse = derived.clearSearchMode.fire;
    flow.inputMeters = inputMeters;
    flow.outputMeters = outputMeters;
    flow.inputBlockMeters = extraMeters1;
    flow.outputBlockMeters = extraMeters2;
    // The place goes on the wrapper and not on the flow itself. The background image below uses
    // the same `routing` value, so both change height together.
    decl::ScaleToFit scaled;
    scaled.layout = routing;
    scaled.child = std::move(flow);
    children.emplace_back(std::move(scaled));
    children.emplace_back(
        image("routingBG", routing,
              state.ampExpanded ? "images/RoutingPanel.png" : "images/ExpandedRoutingPanel.png"));

    ui::appComponents::TextButton ampButton;
    ampButton.iconScale = 1.0;
    ampButton.spacing = 8;
    ampButton.font.size = 16;
    ampButton.colour = ampButtonColour;
    ampButton.enabled = true;
    if (state.ampExpanded)
    {
        ampButton.layout = collapseButtonPlace;
        ampButton.icon = UIString("icons/chevron-down.svg");
        ampButton.onClick = Action<>::bindArgs(derived.setAmpExpanded, false);
        // The button lies inside the amplifier panel's area, so it is pushed before the panel and
        // its image to stay in front.
        children.emplace_back(std::move(ampButton));
        if (derived.shownAmpSlot != nullptr)
        {
            AmpPanel amp;
            amp.key = ComponentKey(ampPanelKey);
            amp.layout = ampPlace;
            amp.slotId = derived.shownAmpSlotId;
            amp.slot = *derived.shownAmpSlot;
            amp.instance = derived.shownAmpSlot->instance;
            // Only the selection changes: the panel already shows this amplifier, so
            // selectedAmpSlotId is not set. The search is cleared after the selection.
            amp.onSelect = Action<>::sequence(Action<>::bindArgs(derived.selectBlock, derived.shownAmpSlotId),
                                              derived.clearSearchMode.fire);
            children.emplace_back(std::move(amp));
        }
        else
        {
            decl::Label none;
            // Takes the amplifier panel's key and place, as only one of the two is ever in the
            // stack.
            none.key = ComponentKey(ampPanelKey);
            none.layout = ampPlace;
            none.text = UIString("(No amp block in routing)");
            none.font.size = 14;
            none.colour = 0xffffffff;
            children.emplace_back(std::move(none));
        }
        children.emplace_back(image(ampPanelBGKey, ampPlace, "images/AmpPanel.png"));
    }
    else
    {
        ampButton.layout = expandButtonPlace;
        ampButton.icon = UIString("icons/chevron-up.svg");
        ampButton.onClick = Action<>::bindArgs(derived.setAmpExpanded, true);
        children.emplace_back(std::move(ampButton));
        children.emplace_back(image(ampPanelBGKey, ampStripPlace, "images/CollapsedAmpPanel.png"));
    }

    if (derived.selectedSlot.has_value())
    {
        Parameters parameters;
        parameters.key = ComponentKey("parametersPanel");
        parameters.layout = parametersPlace;
        parameters.slotId = state.selectedSlotId;
        parameters.slot = *derived.selectedSlot;
        // True for the input, output and tuner slots, false for a slot from the graph's map.
        parameters.systemSlot = std::holds_alternative<signalFlow::Slot>(*derived.selectedSlot);
        parameters.instance = derived.selectedInstance;
        parameters.tuner = tuner;
        parameters.flag = false;
        parameters.onClearSearchMode = derived.clearSearchMode.fire;
        children.emplace_back(std::move(parameters));
    }
    // Drawn without a selection too, so the area shows an empty panel and not the bare window.
    children.emplace_back(image("parametersBG", parametersPlace, "images/GenericControlPanel.png"));
}

void MainWindow::renderOverlayLayer(std::vector<CDesc>& children) const
{
    if (!overlay.has_value())
        return;
    decl::Stack inset;
    // The margin sits on an inner stack, so the filled box behind it reaches 50 pixels beyond the
    // overlay on each side.
    inset.layout.margin = 50;
    inset.children = {*overlay};

    decl::Stack panel;
    panel.key = ComponentKey(overlayKey);
    panel.layout = intrinsicCentred();
    panel.children.emplace_back(std::move(inset));
    panel.children.emplace_back(filledBox(10.0f, overlayPanelColour));

    // No mouse action: the area takes every click meant for the window below.
    // It also holds the keyboard focus while no field of the overlay has it,
    // so a text field below cannot take keys or run its Return action.
    decl::InputArea blocker;
    blocker.holdsKeyboardFocus = true;

    decl::Stack layer;
    layer.key = ComponentKey(overlayKey);
    // Front to back: the panel, the click blocker, the dimming. With the blocker in front of the
    // panel, the overlay's own controls would get no clicks.
    layer.children.emplace_back(std::move(panel));
    layer.children.emplace_back(std::move(blocker));
    layer.children.emplace_back(filledBox(0.0f, dimmingColour));
    children.emplace_back(std::move(layer));
}

// Exact, case-sensitive names. A category not listed here is left out of the amplifier list, so
// its block can be selected in the routing view but not shown in the amplifier panel.
bool isAmpBlockType(const std::string& category)
{
    return category == "amp" || category == "ampCapture" || category == "ampCabCapture" ||
           category == "namModel";
}

// One set of counters for the whole program, created at the first call. Each memoized function
// raises its own counter when its body runs, so a result reused by memoize leaves the count as it
// was.
MainWindowMemoRuns& mainWindowMemoRuns()
{
    static MainWindowMemoRuns runs;
    return runs;
}

// Maps the slots of the graph to their instance ids, including any the routing does not name. The
// routing is accepted because the render passes it to memoize, but it has no effect on the result.
SlotInstanceMap memoSlotIdToInstanceIdMap(const signalFlow::SlotMap& slots, const signalFlow::Routing&)
{
    ++mainWindowMemoRuns().slotIdToInstanceIdMap;
    std::map<UUID, UUID> map;
    for (const auto& [slotId, slot] : slots)
        map.emplace(slotId, slot.instance.id);
    return SlotInstanceMap(std::move(map));
}

AmpSlotList memoOrderedAmpSlotList(const signalFlow::Routing& routing, const SlotInstanceMap& instances,
                                   const signalFlow::BlockDescriptorMap& descriptors)
{
    ++mainWindowMemoRuns().orderedAmpSlotList;
    std::vector<UUID> amps;
    addAmpSlots(routing, instances, descriptors, amps);
    return AmpSlotList(std::move(amps));
}

// Nothing is bound, unlike in the library's load action: the capture workflow supplies all three
// arguments when a capture is approved.
Action<UUID, std::string, std::optional<LibraryItemRevision::Metadata>> approveCaptureAction()
{
    return makeAppAction<appActions::ApproveCapture, UUID, std::string,
                         std::optional<LibraryItemRevision::Metadata>>();
}

// The reference points either into the state's descriptor map or to the shared empty descriptor.
// It must not be kept longer than `state`, and the state passed in must not be a temporary if the
// result is stored.
const dsp::BlockDescriptor& blockDescriptorOf(const signalFlow::SignalFlowState& state,
                                              const qdx::core::UUID& instanceId)
{
    const dsp::BlockDescriptor* descriptor = state.blockDescriptors.find(instanceId);
    return descriptor != nullptr ? *descriptor : dsp::emptyDescriptor;
}
