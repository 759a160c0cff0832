/*
 * Checks the main window's child components on two levels. Some tests render real descriptions
 * into a counting host and watch which children are updated, which state is stored and what a
 * restore reaches. The others work on bare values: states compared through ComparableAny, states
 * saved to JSON and read back, and typed callables invoked with wrong arguments. Small builders
 * supply equal but separately built buttons and filled states, so a comparison has to look at
 * values. Each test makes its own host and states, so no test depends on another having run.
 */
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/mainWindow.h"

#include "ui/appActions/appActions.h"
#include "ui/capture/captureWorkflow.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/library/library.h"
#include "ui/signalFlow/signalFlowPanels.h"

#include "support/errorText.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <any>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace mainWindowChildrenTest
{
namespace
{
using nlohmann::json;
using testSupport::CountedUI;
using testSupport::CountingRegistry;
using ui::juceBackend::CompositeComponent;
namespace decl = ui::declarative;

// The same id is spelled out as text in the expected saved forms below; change both together.
const qdx::core::UUID idA = qdx::core::parseUUID("0190a1b2-0000-7000-8000-00000000000a");

// The first entry is fixed and only the second text varies, so two menus differ in that one item's
// text or not at all.
MenuButton menu(const char* secondText)
{
    MenuButton button;
    button.text = UIString(std::string("Menu"));
    // Built afresh each time: new storage, equal actions and texts.
    button.items = {{makeAppAction<appActions::NewPreset>(), UIString(std::string("New preset"))},
                    {makeAppAction<appActions::LogOut>(), UIString(std::string(secondText))}};
    return button;
}

// Everything but the two parameters is fixed, so any difference between two of these buttons comes
// from the arguments of the calls.
ToolbarButton toolbarButton(bool enabled, double iconScale = 1.0)
{
    ToolbarButton button;
    button.icon = UIString("icons/undo.svg");
    button.iconScale = iconScale;
    button.text = UIString(std::string("Undo"));
    button.onClick = makeAppAction<appActions::Undo>();
    button.enabled = enabled;
    return button;
}

// Walks the host's live component tree by key path on each call, so a result looked up after a
// state change reflects the tree as it is then.
CompositeComponent* compositeAt(CountedUI& ui, const std::vector<ComponentKey>& path)
{
    return testSupport::nativeAtPath<CompositeComponent>(ui.host.rootJuce(), path);
}

// Fills the four fields that are saved and leaves the drop indicator and the popup unset; tests
// that need those two set them on top.
ui::Library::State filledLibraryState()
{
    ui::Library::State state;
    state.mode = ui::Library::State::Mode::CloudSearch;
    state.selectedSearchResult = idA;
    state.selectedItemPath = {Dot{1, 2}, Dot{3, 4}};
    // The path {0, 9} stands last here but comes first in the saved form: the container keeps its
    // paths ordered, comparing dot by dot, with a shorter path before a longer one that starts the
    // same.
    state.expandedItemPaths = {{Dot{1, 2}}, {Dot{1, 2}, Dot{3, 4}}, {Dot{0, 9}}};
    return state;
}

// The two pages differ on purpose of the checks: they are saved as 4 and 3, so a mix-up of the
// fields would show. The name with a non-ASCII letter and the setting with an empty value must
// both survive the way through JSON text.
CaptureWorkflow::State filledCaptureState()
{
    CaptureWorkflow::State state;
    state.page = CaptureWorkflowPage::Process;
    state.workflowPage = CaptureWorkflowPage::Acquire;
    state.selectedCaptureID = idA;
    state.captureType = CaptureParameters::Type::AmpAndCab;
    state.captureMetadata.name = "Plexi Überdrive";
    state.captureMetadata.settings = {{"Drive", "7"}, {"Bass", ""}};
    state.captureMetadata.audioDeviceName = "Fake Device";
    return state;
}
} // namespace

// The reconciler updates a live child exactly when its new node differs from
// the last one; these are the cases where a wrong props equality would leave
// a stale button on the screen or update it needlessly on every render.
TEST(MainWindowChildren, AButtonIsUpdatedExactlyWhenItsPropsDiffer)
{
    // NaN is unequal to itself, so props holding it differ from an exact rebuild of themselves.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        // Functions rather than finished descriptions: each render gets a newly built node, so
        // equality by address could not pass for equality by value.
        std::function<CDesc()> first;
        std::function<CDesc()> next;
        int updates; // over two renders of `next`
    };
    // The expected counts follow from comparing neighbouring renders. With enabled going true,
    // false, false, the first step differs and the second does not: 1. With NaN, both steps
    // differ: 2. Equal rebuilds differ in neither: 0.
    const std::vector<Case> cases = {
        {"a toolbar button rebuilt equal", [] { return CDesc(toolbarButton(true)); },
         [] { return CDesc(toolbarButton(true)); }, 0},
        {"only enabled changed", [] { return CDesc(toolbarButton(true)); },
         [] { return CDesc(toolbarButton(false)); }, 1},
        {"a NaN icon scale, at every render", [=] { return CDesc(toolbarButton(true, nan)); },
         [=] { return CDesc(toolbarButton(true, nan)); }, 2},
        {"a menu rebuilt with equal items", [] { return CDesc(menu("Log out")); },
         [] { return CDesc(menu("Log out")); }, 0},
        {"a menu item's text changed", [] { return CDesc(menu("Log out")); },
         [] { return CDesc(menu("Sign out")); }, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new host for each case, so neither live children nor counts carry over from the case
        // before.
        CountedUI ui;
        ui.host.render(c.first());
        // Drops the counts of the first render, which has to create the child; without this the
        // check for zero creations below would fail.
        ui.counting.clear();
        ui.host.render(c.next());
        // The second render of the same description tells a single update apart from one that
        // repeats at every render.
        ui.host.render(c.next());
        // A case shows either a toolbar button or a menu button, so one of the two counts is zero
        // and the sum serves both kinds.
        EXPECT_EQ(
            ui.counting.count(CountingRegistry::Kind::update, CountingRegistry::typeName<ToolbarButton>()) +
                ui.counting.count(CountingRegistry::Kind::update, CountingRegistry::typeName<MenuButton>()),
            c.updates);
        // A child that was replaced instead of kept would also show no updates; counting creations
        // of every type rules that out.
        EXPECT_EQ(ui.counting.count(CountingRegistry::Kind::create), 0);
    }
}

TEST(MainWindowChildren, StatesWithoutEqualityRefuseAComparisonAndTheOthersCompareTheirMembers)
{
    // The composites never compare their own states; a comparison of two
    // states without equality is a fault somewhere else and must say so.
    const std::vector<std::pair<const char*, ComparableAny>> notComparable = {
        {"ToolbarButton", ComparableAny(ToolbarButton::State{})},
        {"LoginPanel", ComparableAny(LoginPanel::State{})},
        {"SignalFlow", ComparableAny(ui::SignalFlow::State{})},
    };
    for (const auto& [name, value] : notComparable)
    {
        SCOPED_TRACE(name);
        // Only a part of the message is searched for, because the name of the type follows it. An
        // empty text from a comparison that did not throw would fail here too.
        EXPECT_NE(
            thrownBy([&] { (void)(value == ComparableAny(value)); }).find("Can't compare values of type"),
            std::string::npos);
        // The types are compared before the values, so a state without equality can still be held
        // against a different type.
        EXPECT_FALSE(value == ComparableAny(MainWindow::State{})); // another type: unequal, no error
    }

    // The library's transient drag and popup are not part of its state's identity.
    ui::Library::State withTransients = filledLibraryState();
    withTransients.dropIndicator =
        ui::Library::State::DropIndicator{{Dot{1, 2}}, LibraryInsertLocation::Before};
    withTransients.contextPopup = CDesc(decl::Empty{});
    EXPECT_TRUE(ComparableAny(filledLibraryState()) == ComparableAny(withTransients));
    ui::Library::State otherPath = filledLibraryState();
    // Leaves two of the three expanded paths. Unlike the transient fields above, this one counts
    // in the comparison.
    otherPath.expandedItemPaths.erase({Dot{0, 9}});
    EXPECT_FALSE(ComparableAny(filledLibraryState()) == ComparableAny(otherPath));

    CaptureWorkflow::State otherSetting = filledCaptureState();
    // Entry 1 is "Bass", whose value goes from empty to "3": the comparison has to reach through
    // the metadata into each pair of the settings.
    otherSetting.captureMetadata.settings[1].second = "3";
    EXPECT_FALSE(ComparableAny(filledCaptureState()) == ComparableAny(otherSetting));

    // Records without fields: equal to their own kind, unequal to another, never an error.
    EXPECT_TRUE(ComparableAny(appActions::Undo{}) == ComparableAny(appActions::Undo{}));
    EXPECT_FALSE(ComparableAny(appActions::Undo{}) == ComparableAny(appActions::Redo{}));
}

// A state mutation assigns and re-renders without comparing: a change of the
// drop indicator alone, equal by the state's equality, still reaches the browser.
TEST(MainWindowChildren, AMutationOfTheLibraryStateIsStoredEvenWhenTheStatesCompareEqual)
{
    CountedUI ui;
    ui.host.render(ui::Library{.key = ComponentKey("library")});
    const std::vector<ComponentKey> path = {ComponentKey("library")};
    ui::Library::State next;
    next.dropIndicator = ui::Library::State::DropIndicator{{Dot{1, 2}}, LibraryInsertLocation::After};
    // The premise of the test: if the two states compared unequal, storing the new one would prove
    // nothing about skipped comparisons, so the test stops here.
    ASSERT_TRUE(ComparableAny(next) == compositeAt(ui, path)->getCompositeState());
    ASSERT_TRUE(ui.host.root().setStateByPath({path, 0}, ComparableAny(next)));
    // Looked up again after the mutation. The cast to a reference reads the stored state in place
    // and throws when the composite holds a state of another type.
    const auto& stored =
        std::any_cast<const ui::Library::State&>(compositeAt(ui, path)->getCompositeState().value);
    EXPECT_TRUE(stored.dropIndicator.has_value());
}

TEST(MainWindowChildren, TheSavedFormsHaveTheirKeysAndRoundTripByteForByte)
{
    const json library = *ui::Library::saveState(filledLibraryState());
    // Compared as JSON values: the order of the object's keys does not matter, but the order of
    // the arrays does, and an additional key would make the two unequal. CloudSearch is saved as
    // the number 1.
    EXPECT_EQ(library,
              json::parse(R"({"mode": 1, "selectedSearchResult": "0190a1b2-0000-7000-8000-00000000000a",
        "selectedItemPath": [[1, 2], [3, 4]], "expandedItemPaths": [[[0, 9]], [[1, 2]], [[1, 2], [3, 4]]]})"));
    ui::Library::State libraryBack;
    // Goes through text and back, as a form read from a file would, instead of handing over the
    // JSON value in memory.
    ui::Library::loadState(libraryBack, json::parse(library.dump()));
    EXPECT_TRUE(libraryBack == filledLibraryState());
    // The state's equality leaves out some fields, so the form is also written a second time and
    // compared as text.
    EXPECT_EQ(ui::Library::saveState(libraryBack)->dump(), library.dump());

    const json capture = *CaptureWorkflow::saveState(filledCaptureState());
    // Pages are saved as numbers, Process as 4 and Acquire as 3, while the capture type is saved
    // by name. Reordering the page enumerators would therefore change the meaning of forms already
    // saved.
    EXPECT_EQ(capture["page"], 4);
    EXPECT_EQ(capture["workflowPage"], 3);
    EXPECT_EQ(capture["selectedCaptureID"], "0190a1b2-0000-7000-8000-00000000000a");
    EXPECT_EQ(capture["captureType"], "AmpAndCab");
    EXPECT_EQ(capture["captureMetadata"]["name"], "Plexi Überdrive");
    // Together with the five keys read above, this shows that nothing else is written at the top
    // level.
    EXPECT_EQ(capture.size(), 5u);
    CaptureWorkflow::State captureBack;
    CaptureWorkflow::loadState(captureBack, json::parse(capture.dump()));
    EXPECT_TRUE(captureBack == filledCaptureState());
    EXPECT_EQ(CaptureWorkflow::saveState(captureBack)->dump(), capture.dump());

    // A fresh state as the composites start: nil ids as 36 characters, Setup, Amp.
    const json fresh = *CaptureWorkflow::saveState(CaptureWorkflow::State{});
    EXPECT_EQ(fresh["selectedCaptureID"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(fresh["captureType"], "Amp");
    EXPECT_EQ(fresh["page"], 0);
}

// A saved state comes from a file that may be old, cut short or edited: a
// form that cannot be read changes nothing of the live state.
TEST(MainWindowChildren, AnUnreadableSavedFormIsRefusedAndLeavesTheLiveStateAsItWas)
{
    // Both forms are valid as they stand, so the error in each case below comes from its single
    // spoiled place.
    const json library = *ui::Library::saveState(filledLibraryState());
    const json capture = *CaptureWorkflow::saveState(filledCaptureState());
    struct Case
    {
        const char* name;
        bool isLibrary;
        // Edits a copy of the valid form in place; the originals stay whole for the next case.
        std::function<void(json&)> spoil;
        std::string error;
    };
    std::vector<Case> cases = {
        {"a dot of three numbers", true, [](json& j) { j["selectedItemPath"] = json::parse("[[1, 2, 3]]"); },
         "Invalid pair size"},
        {"a negative counter", true, [](json& j) { j["expandedItemPaths"] = json::parse("[[[1, -2]]]"); },
         "Number out of range"},
        {"a mode of 2", true, [](json& j) { j["mode"] = 2; }, "Invalid enum value"},
        {"a page of 9", false, [](json& j) { j["page"] = 9; }, "Invalid enum value"},
        {"a negative step", false, [](json& j) { j["workflowPage"] = -1; }, "Invalid enum value"},
        {"a capture type \"Guitar\"", false, [](json& j) { j["captureType"] = "Guitar"; },
         "Invalid enum value"},
    };
    // The key is captured by value, since the loop variable is gone when the function runs later.
    // The pointer stays good because it points to a string literal, which also serves as the name
    // of the case.
    for (const char* key : {"mode", "selectedSearchResult", "selectedItemPath", "expandedItemPaths"})
        cases.push_back({key, true, [key](json& j) { j.erase(key); }, std::string("Missing field: ") + key});
    for (const char* key : {"page", "workflowPage", "selectedCaptureID", "captureType", "captureMetadata"})
        cases.push_back({key, false, [key](json& j) { j.erase(key); }, std::string("Missing field: ") + key});

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The flag picks the form here and the matching reader below; a case with the wrong flag
        // would spoil a form that does not have the field.
        json saved = c.isLibrary ? library : capture;
        c.spoil(saved);
        if (c.isLibrary)
        {
            ui::Library::State live; // a fresh browser, with a drag in progress
            live.dropIndicator = ui::Library::State::DropIndicator{{Dot{5, 5}}, LibraryInsertLocation::Start};
            // The whole text must match, so an error raised for a different reason does not pass.
            EXPECT_EQ(thrownBy([&] { ui::Library::loadState(live, saved); }), c.error);
            // Compares the saved fields with those of a fresh state. With only "expandedItemPaths"
            // missing, the mode and the selection are readable, yet they must not have been taken
            // over before the failure.
            EXPECT_EQ(*ui::Library::saveState(live), *ui::Library::saveState(ui::Library::State{}));
            // The drag is neither saved nor part of the state's equality, so it needs a check of
            // its own.
            EXPECT_TRUE(live.dropIndicator.has_value());
        }
        else
        {
            CaptureWorkflow::State live;
            EXPECT_EQ(thrownBy([&] { CaptureWorkflow::loadState(live, saved); }), c.error);
            EXPECT_TRUE(live == CaptureWorkflow::State{});
        }
    }
}

// The editor restores the whole tree: the two states that are saved come
// back (the library keeping its live drag and popup), the others are neither
// written nor touched, and a tree whose saved library lacks a key ends with
// the reader's error and the live state unchanged.
TEST(MainWindowChildren, RestoringTheTreeReachesOnlyTheLibraryAndTheCaptureWorkflow)
{
    // Called once for each of the two hosts, so both trees have the same keys and a form saved
    // from one finds its places in the other.
    const auto tree = []
    {
        decl::VBox box;
        box.children = {CDesc(ui::Library{.key = ComponentKey("library")}),
                        CDesc(CaptureWorkflow{.key = ComponentKey("capture")}),
                        CDesc(ToolbarButton{.key = ComponentKey("button")}),
                        CDesc(LoginPanel{.key = ComponentKey("login")}),
                        CDesc(ui::SignalFlow{.key = ComponentKey("signalFlow")})};
        return box;
    };
    CountedUI ui;
    ui.host.render(tree());
    // The lambda's plain return type makes this a copy of the path, which stays valid when the
    // tree changes. The key has to be unique among the composites, as the search takes a match by
    // the last key alone.
    const auto pathOf = [&](const char* key)
    {
        // The box is unkeyed: find the composite whose path ends with the key.
        return testSupport::findNative<CompositeComponent>(
                   ui.host.rootJuce(),
                   [&](CompositeComponent& c) { return c.getContext().path.back() == ComponentKey(key); })
            ->getContext()
            .path;
    };
    ASSERT_TRUE(ui.host.root().setStateByPath({pathOf("library"), 0}, ComparableAny(filledLibraryState())));
    ASSERT_TRUE(ui.host.root().setStateByPath({pathOf("capture"), 0}, ComparableAny(filledCaptureState())));
    const std::optional<json> saved = ui.host.root().getState();
    ASSERT_TRUE(saved.has_value());
    const std::string text = saved->dump();
    EXPECT_NE(text.find("expandedItemPaths"), std::string::npos);
    EXPECT_NE(text.find("captureMetadata"), std::string::npos);
    // "pressed" and "password" are words from the button's and the login panel's states; finding
    // neither shows that those states were left out of the saved text.
    EXPECT_EQ(text.find("pressed"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);

    // A new tree with states of its own, then the restore.
    testSupport::PlainUI fresh;
    fresh.host.render(tree());
    const auto freshPathOf = [&](const char* key)
    {
        return testSupport::findNative<CompositeComponent>(
                   fresh.host.rootJuce(),
                   [&](CompositeComponent& c) { return c.getContext().path.back() == ComponentKey(key); })
            ->getContext()
            .path;
    };
    // The return type is spelled out because a plain lambda would return a copy, and the
    // references cast out of it below would then point into a destroyed temporary.
    const auto stateOf = [&](const char* key) -> const ComparableAny&
    {
        return testSupport::nativeAtPath<CompositeComponent>(fresh.host.rootJuce(), freshPathOf(key))
            ->getCompositeState();
    };
    ui::Library::State liveLibrary;
    liveLibrary.dropIndicator = ui::Library::State::DropIndicator{{Dot{5, 5}}, LibraryInsertLocation::Start};
    // The value 3 marks this popup, so a kept one can be told from a default one put in its place.
    liveLibrary.contextPopup = CDesc(decl::Empty{.value = 3});
    ASSERT_TRUE(fresh.host.root().setStateByPath({freshPathOf("library"), 0}, ComparableAny(liveLibrary)));
    // The button and the login panel get states that differ from their defaults, so a restore that
    // reset them would be noticed at the end.
    ASSERT_TRUE(fresh.host.root().setStateByPath({freshPathOf("button"), 0},
                                                 ComparableAny(ToolbarButton::State{.pressed = true})));
    ASSERT_TRUE(fresh.host.root().setStateByPath({freshPathOf("login"), 0},
                                                 ComparableAny(LoginPanel::State{.userName = "ann"})));

    json broken = *saved;
    std::string brokenText = broken.dump();
    const std::string key = "\"expandedItemPaths\":";
    // Renames the key in the text by dropping its last letter, so the reader finds one field
    // missing. Quotes and colon belong to the pattern so that only a key matches, and it relies on
    // dump() writing no blank before the colon. If nothing matched, replace would throw.
    brokenText.replace(brokenText.find(key), key.size(), "\"expandedItemPath\":");
    EXPECT_EQ(thrownBy([&] { fresh.host.root().setState(json::parse(brokenText)); }),
              "Missing field: expandedItemPaths");
    // Holds although a drag and a popup are set, because the equality passes over them; what it
    // shows is that no saved field was taken from the broken form.
    EXPECT_TRUE(stateOf("library") == ComparableAny(ui::Library::State{}));

    // The same host after the failed attempt: a refused restore must not hinder a good one.
    fresh.host.root().setState(*saved);
    const auto& library = std::any_cast<const ui::Library::State&>(stateOf("library").value);
    // Says nothing about the drag and the popup, which is why the next two lines look at them
    // separately.
    EXPECT_TRUE(library == filledLibraryState());
    EXPECT_TRUE(library.dropIndicator.has_value());
    EXPECT_TRUE(library.contextPopup == CDesc(decl::Empty{.value = 3}));
    EXPECT_TRUE(stateOf("capture") == ComparableAny(filledCaptureState()));
    EXPECT_TRUE(std::any_cast<const ToolbarButton::State&>(stateOf("button").value).pressed);
    EXPECT_EQ(std::any_cast<const LoginPanel::State&>(stateOf("login").value).userName, "ann");
}

TEST(MainWindowChildren, TypedCallablesCheckTheirArgumentsBeforeRunning)
{
    // A setter as the window's state mutations carry it.
    const TypeErasedFunction setter = TypeErasedFunction::bind(
        &renderContextDetail::applySetter<MainWindow::State, bool>, &MainWindow::State::withAmpExpanded);
    // One argument where the setter takes a state and a bool. The count is checked first, so this
    // ends with a message and not with a failed cast.
    EXPECT_EQ(
        thrownBy([&] { setter.invoke(std::vector<ComparableAny>{ComparableAny(MainWindow::State{})}); }),
        "Invalid number of arguments");
    // The second way to pass arguments: a single value holding all of them as one tuple. Its
    // element types must be exactly those of the setter, since the tuple is taken out by type.
    const std::any collapsed =
        setter.invoke(ComparableAny(std::tuple<MainWindow::State, bool>(MainWindow::State{}, false)));
    EXPECT_FALSE(std::any_cast<const MainWindow::State&>(collapsed).ampExpanded);
    // Selects the first kind of argument pack but puts no value into it, so there is no tuple to
    // take out and the cast throws.
    EXPECT_THROW(setter.invoke(TypeErasedArgs(std::in_place_index<0>)), std::bad_any_cast);

    // A menu entry's choice.
    const TypeErasedFunction choose(&chosenMenuEntry);
    const Action<> entry = makeAppAction<appActions::NewPreset>();
    EXPECT_EQ(thrownBy(
                  [&] {
                      choose.invoke(std::vector<ComparableAny>{ComparableAny(entry), ComparableAny(entry)});
                  }),
              "Invalid number of arguments");
    // The count is right here and only the type is wrong, which leads to the cast error instead of
    // the message about the number.
    EXPECT_THROW(choose.invoke(std::vector<ComparableAny>{ComparableAny(7)}), std::bad_any_cast);
    // The entry comes back unchanged. The reference into the temporary result is good only until
    // the end of this full expression, so it is compared right here.
    EXPECT_TRUE(std::any_cast<const Action<>&>(
                    choose.invoke(std::vector<ComparableAny>{ComparableAny(entry)})) == entry);
}

TEST(MainWindowChildren, TheDragHandleNeedsItsFactoryAndTheApprovalMakerItsArguments)
{
    // Has no factories at all, so creating any component through it has to fail with an error that
    // names the type.
    NativeComponentRegistry empty;
    ComponentContext context;
    context.registry = &empty;
    const CDesc handle(decl::WindowDragHandle{});
    // The context is moved away here and not used again; the approval below gets a context of its
    // own.
    EXPECT_NE(thrownBy([&] { handle.get()->create(std::move(context)); })
                  .find("Component not registered for type: "),
              std::string::npos);

    // The capture workflow's approval: job, name, metadata, in this order.
    std::vector<ComparableAny> received;
    ComponentContext sink;
    // Stands in for the program's receiver and keeps each dispatched record, so both the content
    // and the number of dispatches can be checked.
    sink.dispatchExternalAction = [&](const ComparableAny& record) { received.push_back(record); };
    // Declared as an optional because arguments are matched by their exact stored type; a bare
    // Metadata would be stored as a different type.
    const std::optional<LibraryItemRevision::Metadata> metadata = LibraryItemRevision::Metadata{};
    approveCaptureAction().invoke(
        sink, {ComparableAny(idA), ComparableAny(std::string("Plexi")), ComparableAny(metadata)});
    // Stops the test when nothing arrived, as the next line reads the first element.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == ComparableAny(appActions::ApproveCapture{idA, "Plexi", metadata}));
    // A name given as a C string is another type: nothing is dispatched.
    EXPECT_THROW(approveCaptureAction().invoke(
                     sink, {ComparableAny(idA), ComparableAny("Plexi"), ComparableAny(metadata)}),
                 std::bad_any_cast);
    // Still the one record from the valid call: the arguments are all converted before anything is
    // dispatched.
    EXPECT_EQ(received.size(), 1u);
}

} // namespace mainWindowChildrenTest
