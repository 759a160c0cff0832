#include "ui/mainWindow/overlayScreen.h"

#include "support/logLines.h"
#include "support/servicesRig.h"

#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/overlayBuilders.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace overlays_test
{
using overlayTest::OverlayScreen;
using overlayTest::propsOf;
using Records = std::vector<std::string>;
using Type = ui::NotificationOverlay::Type;
namespace decl = ui::declarative;

// A namespace-scope reference, so the registration runs during the program's static initialisation
// and not inside a test body.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// Counts bytes, so "ab" is rejected and "abc" accepted. Being a named function, it has one
// address, which lets two prompts built with it compare equal.
bool atLeastThree(const std::string& text)
{
    return text.size() >= 3;
}

// The caller's action is the typed() record, so a confirmed prompt shows up in the handled list as
// "Typed " followed by the text.
Action<> prompt(const std::string& initialText, ui::TextValidator validator, int maxLength = 50)
{
    return ui::makeInputOverlayAction("Folder name", 150, maxLength, initialText, overlayTest::typed(), validator);
}

// The description a composite rendered last, and the nodes of type T in it
// (depth first, through rows, columns and stacks).
template <typename T> void nodesIn(const CDesc& description, std::vector<T>& found)
{
    // An empty description has no node behind it; returning here also ends the recursion for empty
    // children.
    const CDescImplBase* node = description.get();
    if (node == nullptr)
        return;
    // The node is tested before its children are visited, so matches come out parent first and
    // siblings in list order. There is no early return: a container that is itself of type T is
    // recorded and still searched.
    if (const auto* typed = dynamic_cast<const CDescImpl<T>*>(node))
        found.push_back(typed->getProps());
    // Calls nodesIn again with the same result vector, from which T is deduced, so all levels
    // append to one list.
    const auto children = [&](const std::vector<CDesc>& list)
    {
        for (const CDesc& child : list)
            nodesIn(child, found);
    };
    // Descent stops at any node that is not one of these three containers: what another kind of
    // node holds is not found. A new container type used in an overlay needs a branch here.
    if (const auto* box = dynamic_cast<const CDescImpl<decl::VBox>*>(node))
        children(box->getProps().children);
    if (const auto* box = dynamic_cast<const CDescImpl<decl::HBox>*>(node))
        children(box->getProps().children);
    if (const auto* stack = dynamic_cast<const CDescImpl<decl::Stack>*>(node))
        children(stack->getProps().children);
}

template <typename T> std::vector<T> renderedNodes(const ui::juceBackend::CompositeComponent& composite)
{
    std::vector<T> found;
    // Without a stored description the result is empty, so the callers' size checks fail cleanly
    // instead of reading a missing value.
    if (composite.getChildWrapper().lastDesc)
        nodesIn(*composite.getChildWrapper().lastDesc, found);
    return found;
}

// The edge cases of prompts, choices and notifications, each on a fresh
// editor: what the user can do with the overlay shown, the records its
// dispatcher handled in order, and what is left shown.
TEST(Overlays, EveryWayOutOfAnOverlayDispatchesItsRecordsInOrder)
{
    // One row of the table: the steps act on the screen, then the loop below compares the records
    // and what remains shown.
    struct Case
    {
        const char* label;
        std::function<void(OverlayScreen&)> steps; // checks as it goes
        Records handled;                            // from the start
        // Defaults to closed, since nearly all cases end by leaving the overlay; a case that stays
        // open must say so.
        bool overlayLeft = false;
    };
    const std::string longText(500, 'x');
    const std::vector<Case> cases = {
        {"a null validator: OK enabled, Return confirms the empty text",
         [](OverlayScreen& screen)
         {
             screen.run(prompt("", nullptr));
             EXPECT_TRUE(screen.enabled("OK"));
             // Return sends the text the field shows, here the empty one, hence the expected
             // record "Typed " with nothing after the space.
             screen.pressReturn();
         },
         {"ShowOverlay", "HideOverlay", "Typed "}},
        {"a validator rejecting the initial text: OK disabled and Return inert until an edit",
         [](OverlayScreen& screen)
         {
             // Two characters against a minimum of three, so the prompt opens in the rejected
             // state.
             screen.run(prompt("ab", &atLeastThree));
             EXPECT_FALSE(screen.enabled("OK"));
             // Had this Return been accepted, a HideOverlay and "Typed ab" would come before the
             // expected records, and the field lookup on the next line would throw.
             screen.pressReturn();
             EXPECT_EQ(screen.fieldText(), "ab");
             // Typing settles the editor, so the button and field are read from the new render;
             // the composites are looked up again on each call.
             screen.type("abc");
             EXPECT_TRUE(screen.enabled("OK"));
             screen.pressReturn();
         },
         {"ShowOverlay", "HideOverlay", "Typed abc"}},
        {"a cleared field shows the empty text, not the initial one",
         [](OverlayScreen& screen)
         {
             screen.run(prompt("New Folder", nullptr));
             EXPECT_EQ(screen.fieldText(), "New Folder");
             screen.type("N");
             // Empty text after an edit is a value in its own right. If it were taken for "not
             // edited yet", the field would fall back to "New Folder" and OK would send that.
             screen.type("");
             EXPECT_EQ(screen.fieldText(), "");
             screen.click("OK");
         },
         {"ShowOverlay", "HideOverlay", "Typed "}},
        {"OK hides first, then runs the caller's action with the shown text",
         [](OverlayScreen& screen)
         {
             screen.run(prompt("New Folder", &atLeastThree));
             screen.type("Drums");
             screen.click("OK");
         },
         {"ShowOverlay", "HideOverlay", "Typed Drums"}},
        {"Cancel only hides",
         [](OverlayScreen& screen)
         {
             screen.run(prompt("New Folder", nullptr));
             screen.click("Cancel");
         },
         {"ShowOverlay", "HideOverlay"}},
        {"a choice with an empty list shows only Cancel",
         [](OverlayScreen& screen)
         {
             // Nothing is clicked in this case, so the overlay is still open at the end and the
             // last member of the row is true.
             screen.run(ui::makeChoiceOverlayAction("Import as", {}, overlayTest::chosen()));
             EXPECT_EQ(screen.buttons(), (std::vector<std::string>{"Cancel"}));
         },
         {"ShowOverlay"},
         true},
        {"the second choice hides, then runs onChoice with 1",
         [](OverlayScreen& screen)
         {
             screen.run(ui::makeChoiceOverlayAction("Import as", {"Preset", "Amp model"}, overlayTest::chosen()));
             // The texts are ordered by horizontal position, so this also fixes the layout: Cancel
             // leftmost, then the choices in list order.
             EXPECT_EQ(screen.buttons(), (std::vector<std::string>{"Cancel", "Preset", "Amp model"}));
             // Choices are numbered from zero: "Preset" would give 0, "Amp model" gives 1.
             screen.click("Amp model");
         },
         {"ShowOverlay", "HideOverlay", "Chosen 1"}},
        {"a confirmation hides, then confirms",
         [](OverlayScreen& screen)
         {
             screen.run(ui::makeConfirmOverlayAction("Exit now?", "Exit", overlayTest::confirmed()));
             EXPECT_EQ(screen.buttons(), (std::vector<std::string>{"Cancel", "Exit"}));
             screen.click("Exit");
         },
         {"ShowOverlay", "HideOverlay", "Confirmed"}},
        {"Dismiss runs the caller's action first, then hides",
         [](OverlayScreen& screen)
         {
             // The order is the reverse of the prompts, choices and confirmations above, which
             // hide before running the caller's action.
             screen.run(ui::makeNotificationOverlayAction(Type::Warning, "Low disk", overlayTest::confirmed()));
             screen.click("Dismiss");
         },
         {"ShowOverlay", "Confirmed", "HideOverlay"}},
        {"Dismiss with the empty action only hides",
         [](OverlayScreen& screen)
         {
             screen.run(ui::makeNotificationOverlayAction(Type::Info, "Saved", {}));
             screen.click("Dismiss");
         },
         {"ShowOverlay", "HideOverlay"}},
        {"an overlay that Dismiss opens is closed again at once",
         [](OverlayScreen& screen)
         {
             // The dismiss action is itself a ShowOverlay. It is handled before the hide, so the
             // hide that follows removes "Next" and not "First".
             const Action<> next = ui::makeNotificationOverlayAction(Type::Info, "Next", {});
             screen.run(ui::makeNotificationOverlayAction(Type::Error, "First", next));
             screen.click("Dismiss");
         },
         {"ShowOverlay", "ShowOverlay", "HideOverlay"}},
        {"a second overlay replaces the first; the hide leaves none",
         [](OverlayScreen& screen)
         {
             // The replaced notification's action must be dropped, not run: no "Confirmed" appears
             // among the expected records.
             screen.run(ui::makeNotificationOverlayAction(Type::Info, "First", overlayTest::confirmed()));
             screen.run(prompt("Second", nullptr));
             EXPECT_TRUE(screen.composites<ui::NotificationOverlay>().empty());
             EXPECT_EQ(screen.composites<ui::InputOverlay>().size(), 1u);
             EXPECT_EQ(screen.window().overlayAction, Action<>()) << "a prompt keeps no action";
             screen.click("Cancel");
         },
         {"ShowOverlay", "ShowOverlay", "HideOverlay"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The screen's constructor settles the editor and clears the log, so records from start-up
        // do not count.
        OverlayScreen screen;
        c.steps(screen);
        EXPECT_EQ(screen.handled(), c.handled);
        EXPECT_EQ(screen.window().overlay.has_value(), c.overlayLeft);
        // Closing must also clear the kept action and remove the rendered composites, not only
        // empty the window's overlay value.
        if (!c.overlayLeft)
        {
            EXPECT_EQ(screen.window().overlayAction, Action<>());
            EXPECT_TRUE(screen.composites<ui::InputOverlay>().empty());
            EXPECT_TRUE(screen.composites<ui::NotificationOverlay>().empty());
        }
    }
}

// The field's editor takes text of any length when the limit is 0, and no
// more than the limit otherwise.
TEST(Overlays, AFieldLimitOfZeroTakesTextOfAnyLength)
{
    for (const int limit : {0, 50})
    {
        SCOPED_TRACE(limit);
        OverlayScreen screen;
        screen.run(prompt("", nullptr, limit));
        auto* entry = overlayTest::firstOf<juce::TextEditor>(screen.overlayLayer());
        ASSERT_NE(entry, nullptr);
        // Inserted into the native text editor itself, because the limit is applied there;
        // OverlayScreen::type() dispatches onChange directly and would bypass it.
        entry->insertTextAtCaret(juce::String(std::string(500, 'x')));
        // With limit 0 all 500 characters stay; with limit 50 the insertion is cut to 50.
        EXPECT_EQ(entry->getText().length(), limit == 0 ? 500 : limit);
    }
}

// A notification shows its type's title and icon; a type outside the three
// shows as Info. The dismiss action is kept with the overlay.
TEST(Overlays, ANotificationOfAnUnknownTypeShowsAsInfo)
{
    struct Case
    {
        Type type;
        std::string title, icon;
    };
    // The cast makes a value that matches no enumerator, which must end in the same title and icon
    // as the first row.
    for (const Case& c : std::vector<Case>{{Type::Info, "Info", "icons/info-circle-filled.svg"},
                                           {Type::Warning, "Warning", "icons/alert-icon-filled.svg"},
                                           {Type::Error, "Error", "icons/alert-circle-filled.svg"},
                                           {static_cast<Type>(7), "Info", "icons/info-circle-filled.svg"}})
    {
        SCOPED_TRACE(c.title);
        OverlayScreen screen;
        screen.run(ui::makeNotificationOverlayAction(c.type, "Saved", overlayTest::confirmed()));
        const auto shown = screen.composites<ui::NotificationOverlay>();
        ASSERT_EQ(shown.size(), 1u);
        const auto icons = renderedNodes<decl::Icon>(*shown.front());
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons.front().resource.toStdString(), c.icon);
        std::vector<std::string> labels;
        for (const auto& label : renderedNodes<decl::Label>(*shown.front()))
            labels.push_back(label.text.toStdString());
        // Compares the whole list, so the title has to be the only Label the walk finds; the
        // message is not among them.
        EXPECT_EQ(labels, std::vector<std::string>{c.title});
        EXPECT_EQ(screen.window().overlayAction,
                  propsOf<ui::NotificationOverlay>(*shown.front()).onDismiss)
            << "the dismiss action is the one kept";
    }
}

// The builders only build values: two renders that build the same overlay
// give equal actions, any other argument an unequal one; run with event
// arguments, an action fails with "Invalid number of arguments", which the
// dispatch logs, and nothing is shown.
TEST(Overlays, BuildersGiveEqualActionsForEqualArgumentsAndRefuseEventArguments)
{
    // Each builder feeds its number into one argument, so calls with 1 and 2 differ in that
    // argument alone.
    const std::vector<std::function<Action<>(int)>> builders = {
        [](int n) { return ui::makeInputOverlayAction("Name", 150, n, "x", overlayTest::typed(), &atLeastThree); },
        [](int n) { return ui::makeConfirmOverlayAction("Sure?", "Exit " + std::to_string(n), overlayTest::confirmed()); },
        [](int n)
        { return ui::makeChoiceOverlayAction("Pick", {UIString("a"), UIString(std::to_string(n))}, overlayTest::chosen()); },
        [](int n) { return ui::makeNotificationOverlayAction(Type::Error, std::to_string(n), {}); },
        [](int n) { return ui::makeOpenLinkAction("https://example.org/" + std::to_string(n)); },
    };
    OverlayScreen screen;
    for (std::size_t i = 0; i < builders.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(builders[i](1), builders[i](1));
        EXPECT_FALSE(builders[i](1) == builders[i](2));
        if (i == builders.size() - 1)
            continue; // the link maker takes its argument by binding, not by a call
        // Created anew in each round, before the failing call, so the count below covers this
        // builder's error only.
        testSupport::LogLines log;
        const Action<> built = builders[i](1);
        // The action takes no event arguments, so passing one value makes the invocation throw.
        auto invokeWithAnArgument = [&] { built.invoke(screen.editor.getRootComponent()->getContext(), {ComparableAny(3)}); };
        // The body is passed as a plain function pointer plus a void pointer. The lambda therefore
        // captures nothing and casts the pointer back to the closure, which must stay alive until
        // the call returns.
        actionDetail::runLoggingExceptions(
            "Exception during ", "dispatchAction",
            [](void* body) { (*static_cast<decltype(invokeWithAnArgument)*>(body))(); }, &invokeWithAnArgument);
        screen.settle();
        // An ASSERT, since front() below must not be called on an empty list.
        ASSERT_EQ(log.errors().size(), 1u);
        // Cuts the line at its last " (" so that a bracketed ending does not matter; with no such
        // ending the whole line is compared.
        EXPECT_EQ(log.errors().front().substr(0, log.errors().front().rfind(" (")),
                  "ERROR: Exception during dispatchAction: Invalid number of arguments");
        EXPECT_TRUE(screen.handled().empty());
        EXPECT_FALSE(screen.window().overlay.has_value());
    }
}

// Hiding with no overlay shown leaves the window as it was. A ShowOverlay
// without a description shows nothing either, rather than a window that
// cannot render its overlay.
TEST(Overlays, HidingWithNoOverlayAndShowingNoDescriptionChangeNothing)
{
    OverlayScreen screen;
    // Read after the constructor has settled, so the increase checked below comes from the hide.
    const int renders = screen.editor.getRenderCount();
    screen.run(makeAppAction<appActions::HideOverlay>());
    EXPECT_EQ(screen.handled(), Records{"HideOverlay"});
    EXPECT_FALSE(screen.window().overlay.has_value());
    EXPECT_EQ(screen.window().overlayAction, Action<>());
    EXPECT_GT(screen.editor.getRenderCount(), renders) << "the dispatcher renders after every record";

    // Opened only now, so it covers the show without a description and not the hide above.
    testSupport::LogLines log;
    // A non-empty action goes with the empty description, to check that it is dropped too and not
    // kept without an overlay.
    screen.run(ui::bindShowOverlay(makeAppAction<appActions::ShowOverlay, CDesc, Action<>>(), CDesc(),
                                   Action<>("kept")));
    EXPECT_EQ(screen.handled(), Records{"ShowOverlay"});
    EXPECT_FALSE(screen.window().overlay.has_value());
    EXPECT_EQ(screen.window().overlayAction, Action<>());
    EXPECT_TRUE(log.errors().empty());
}

// A queued callable that throws is shown as one Error notification with its
// text, which arrives in a later turn than the throw; a thrown int shows
// "Unknown exception".
TEST(Overlays, AnExceptionInQueuedWorkIsShownAsAnErrorNotification)
{
    struct Case
    {
        std::function<void()> work;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{{[] { throw std::runtime_error("disk full"); }, "disk full"},
                                           {[] { throw 42; }, "Unknown exception"}})
    {
        SCOPED_TRACE(c.shown);
        OverlayScreen screen;
        // Starts as true so that the check below also fails if the second callable never runs.
        bool shownRightAfter = true;
        screen.editor.postToMessageThread(c.work);
        // Queued directly behind the throwing work, so it looks at the window before the
        // notification arrives. It also shows that the queue goes on after an exception. Its
        // captures are locals, so settle() has to run it within this round.
        screen.editor.postToMessageThread([&] { shownRightAfter = screen.window().overlay.has_value(); });
        screen.settle();
        EXPECT_FALSE(shownRightAfter) << "not in the turn of the throw";
        EXPECT_EQ(screen.handled(), Records{"ShowOverlay"});
        const auto shown = screen.composites<ui::NotificationOverlay>();
        ASSERT_EQ(shown.size(), 1u);
        const auto& props = propsOf<ui::NotificationOverlay>(*shown.front());
        EXPECT_EQ(props.type, Type::Error);
        EXPECT_EQ(props.message.toStdString(), c.shown);
        // The notification carries no further action to observe here; the click must simply leave
        // the window without an overlay.
        screen.click("Dismiss");
        EXPECT_FALSE(screen.window().overlay.has_value());
    }
}

} // namespace overlays_test
