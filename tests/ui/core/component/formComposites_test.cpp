/*
 * Checks how text fields, password fields, combo boxes and drop-downs turn their props into a tree
 * of simpler descriptions, and how their menus behave under real mouse and keyboard input. The
 * first two tests call render directly through renderOnce and compare the result with a tree built
 * by hand, so a changed colour, margin or child order fails them. The next one renders through a
 * host and counts updates and subscriptions. The last two put the component on the desktop, click
 * it, pick an entry by keyboard and compare a log that the bound actions fill in order of arrival.
 */
#include "ui/core/component/formComposites.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/popupDialog.h"
#include "ui/core/juceBackend/textNatives.h"

#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace formCompositesTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using Kind = testSupport::CountingRegistry::Kind;
using Calls = std::vector<std::string>;

const std::string dot = "\xe2\x97\x8f"; // U+25CF

// Bound to text actions with the log as its first argument. The "text " prefix keeps these lines
// apart from the "select " lines that noteChoice puts into the same log.
void noteText(Calls* log, const std::string& text)
{
    log->push_back("text " + text);
}

// Takes an int although the actions it is bound to carry a ComparableAny, so it fits menus whose
// entries hold ints, as numbered() makes them.
void noteChoice(Calls* log, const int& value)
{
    log->push_back("select " + std::to_string(value));
}

// Order and duplicates are kept as given, which the drop-down cases rely on when two entries share
// the value 2.
decl::PopupItems numbered(std::initializer_list<std::pair<int, const char*>> entries)
{
    std::vector<decl::PopupItem> items;
    for (const auto& [value, text] : entries)
        items.push_back({ComparableAny(value), text});
    return decl::PopupItems(items);
}

// Calls render once without a host or natives. A state made here lives for this call alone, while
// whatever render puts into the context stays there, so a second call with the same context finds
// the named slots of the first.
template <typename Props> CDesc renderOnce(const Props& props, ComponentContext& context)
{
    if constexpr (CompositeWithState<Props>)
    {
        typename Props::State state;
        RenderContext<typename Props::State> render{state, context};
        return props.render(render);
    }
    else
    {
        std::monostate none;
        RenderContext<void> render{none, context};
        return props.render(render);
    }
}

// Returns a reference into the description's node, so the description has to outlive the result.
// The cast gives null for a node of another type and for an empty description, and both end in the
// exception.
template <typename T> const T& propsOf(const CDesc& description)
{
    const auto* node = dynamic_cast<const CDescImpl<T>*>(description.get());
    if (node == nullptr)
        throw std::runtime_error("not the expected type");
    return node->getProps();
}

// The frame that closes the expected trees. The border colour tells an editable field (0xffcccccc)
// from a read-only one (0xff999999).
decl::Rectangle box(std::uint32_t border)
{
    return decl::Rectangle{.cornerRadius = 5.0f, .fill = 0xff333333, .border = border, .borderWidth = 1.0f};
}

// The expected editor of an editable text or password field. It sets what both share; the caller
// adds what differs, such as multiLine, updateMode and justification for the one and password for
// the other.
decl::TextEntry editor(const std::string& text, const Action<std::string>& onChange,
                       const Action<std::string>& onReturn)
{
    decl::TextEntry entry{.key = decl::fieldEditorKey,
                          .text = text,
                          .font = {UIString(), 14, 0},
                          .textColour = 0xffcccccc,
                          .highlightColour = 0xff6666cc,
                          .highlightedTextColour = 0xffffffff,
                          .maxLength = 12,
                          .onChange = onChange,
                          .onReturn = onReturn};
    entry.layout.margin = 6;
    return entry;
}

// What a read-only field shows in place of an editor, with the same font size and margin as
// editor() but in grey and without actions.
decl::Label greyLabel(const std::string& text)
{
    decl::Label label{.text = UIString(text),
                      .font = {UIString(), 14, 0},
                      .justification = Alignment::centredLeft,
                      .colour = 0xff999999};
    label.layout.margin = 6;
    return label;
}

// Editable fields must render an editor and a frame, read-only ones a label and a grey frame. The
// comparison takes in the whole tree, so onChange and onReturn have to be passed on to the editor
// as well.
TEST(FormComposites, TextAndPasswordFieldsRenderTheirExactTrees)
{
    Calls log;
    const Action<std::string> onChange(TypeErasedFunction::bind(&noteText, &log));
    const Action<std::string> onReturn("return");
    ComponentContext context;

    for (const bool multiLine : {false, true})
    {
        SCOPED_TRACE(multiLine);
        const decl::InputField field{.text = "hello",
                                     .multiLine = multiLine,
                                     .updateMode = 1,
                                     .maxLength = 12,
                                     .onChange = onChange,
                                     .onReturn = onReturn,
                                     .editable = true};
        decl::TextEntry entry = editor("hello", onChange, onReturn);
        entry.multiLine = multiLine;
        entry.updateMode = 1;
        // Multi-line text starts at the top left, while a single line is centred vertically at the
        // left edge.
        entry.justification = multiLine ? Alignment::topLeft : Alignment::centredLeft;
        EXPECT_TRUE(renderOnce(field, context) == CDesc(decl::Stack{.children = {entry, box(0xffcccccc)}}));
    }

    decl::InputField readOnly{.text = "hello", .maxLength = 12, .editable = false};
    EXPECT_TRUE(renderOnce(readOnly, context) ==
                CDesc(decl::Stack{.children = {greyLabel("hello"), box(0xff999999)}}));
    // Without text the label is left out altogether, so the frame is the one child that remains.
    readOnly.text.clear();
    EXPECT_TRUE(renderOnce(readOnly, context) == CDesc(decl::Stack{.children = {box(0xff999999)}}));

    const decl::PasswordField password{
        .text = "secret", .maxLength = 12, .onChange = onChange, .onReturn = onReturn, .editable = true};
    // An editable password field hands the real text to the editor and leaves the masking to its
    // password flag. The dots below belong to the read-only form.
    decl::TextEntry masked = editor("secret", onChange, onReturn);
    masked.password = true;
    EXPECT_TRUE(renderOnce(password, context) == CDesc(decl::Stack{.children = {masked, box(0xffcccccc)}}));

    struct Case
    {
        const char* text;
        // Counted in code points, which can differ from the byte length: "h\xc3\xa9llo" has six
        // bytes, but c3 a9 form one code point, so five dots are expected.
        int dots;
    };
    // One dot per code point, never the text itself.
    for (const Case& c : {Case{"abc", 3}, Case{"h\xc3\xa9llo", 5}, Case{"\xf0\x9f\x8e\xb8!", 2}})
    {
        SCOPED_TRACE(c.text);
        const decl::PasswordField shown{.text = c.text, .editable = false};
        std::string dots;
        for (int i = 0; i < c.dots; ++i)
            dots += dot;
        EXPECT_TRUE(renderOnce(shown, context) ==
                    CDesc(decl::Stack{.children = {greyLabel(dots), box(0xff999999)}}));
    }
    EXPECT_TRUE(renderOnce(decl::PasswordField{.editable = false}, context) ==
                CDesc(decl::Stack{.children = {box(0xff999999)}}));
}

// A combo box has an editable text with a menu behind its chevron; a drop-down shows the selected
// entry's text. In both, one trigger links the part that is pressed, through fire, with the popup
// that listens, through state.
TEST(FormComposites, AComboBoxAndADropDownRenderTheirExactTreesAroundOneTrigger)
{
    Calls log;
    const Action<ComparableAny> onSelect("select");
    const Action<std::string> onTextChange(TypeErasedFunction::bind(&noteText, &log));
    const decl::PopupItems items = numbered({{1, "One"}, {2, "Two"}, {2, "Second two"}});
    ComponentContext context;

    const decl::ComboBox combo{.justification = Alignment::centredLeft,
                               .text = "Tw",
                               .items = items,
                               .maxLength = 8,
                               .onSelect = onSelect,
                               .onTextChange = onTextChange};
    const CDesc first = renderOnce(combo, context);
    // Asking for "showMenu" in the context that was just rendered finds the slot render filled, so
    // this trigger's fire and state can stand in the expected tree.
    const Trigger<> trigger = RenderContext<void>{std::monostate{}, context}.makeTrigger<>("showMenu");

    // The chevron: 14 pixels square in the field's last 32, clear of its border.
    decl::Icon chevronIcon{.resource = "icons/chevron-down.svg", .colour = 0xffffffff};
    chevronIcon.layout.width = 14;
    chevronIcon.layout.height = 14;
    // 9 + 14 + 9 makes up the 32 pixels of the chevron's stack below. The drop-down has no such
    // stack, but the same margin and right alignment put its icon in the same place.
    chevronIcon.layout.margin = 9;
    chevronIcon.layout.alignment = Alignment::centredRight;
    // The press area is confined to the chevron's 32 pixels here, whereas in the drop-down it is a
    // direct child that fills the field.
    decl::Stack chevron{.children = {decl::InputArea{.onMouseDown = trigger.fire}, chevronIcon}};
    chevron.layout.width = 32;
    chevron.layout.alignment = Alignment::centredRight;
    decl::TextEntry entry{.text = "Tw",
                          .font = {UIString(), 14, 0},
                          .textColour = 0xffffffff,
                          .highlightColour = 0xff6666cc,
                          .highlightedTextColour = 0xffffffff,
                          .justification = Alignment::centredLeft,
                          .maxLength = 8,
                          .onChange = onTextChange};
    entry.layout.margin = 4;
    const decl::Popup popup{.anchor = 4, .items = items, .trigger = trigger.state, .onSelect = onSelect};
    EXPECT_TRUE(first == CDesc(decl::Stack{.children = {popup, chevron, entry, box(0xffcccccc)}}));
    // The popup shares the entries instead of copying them.
    EXPECT_EQ(&*propsOf<decl::Popup>(propsOf<decl::Stack>(first).children[0]).items.begin(), &*items.begin());

    // A second render: the same trigger state, an equal tree.
    EXPECT_TRUE(renderOnce(combo, context) == first);

    struct Case
    {
        // Empty when nothing is selected, which gives a label with empty text rather than no
        // label.
        std::optional<ComparableAny> selected;
        const char* shown;
    };
    // The label shows the text of the first entry whose value equals the selection and is empty
    // without a match: 7 is in no entry, and the string "1" does not equal the int 1.
    const Case cases[] = {
        {ComparableAny(2), "Two"}, // the first of two equal values
        {ComparableAny(1), "One"},
        {std::nullopt, ""},
        {ComparableAny(7), ""},
        {ComparableAny(std::string("1")), ""}, // another type is simply unequal
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shown);
        // A context per case gives the drop-down its own "showMenu" slot, so no trigger state is
        // carried over from the case before.
        ComponentContext own;
        const decl::DropDown dropDown{.font = {UIString(), 13, 1}, .selected = c.selected, .items = items,
                                      .onSelect = onSelect};
        const CDesc rendered = renderOnce(dropDown, own);
        const Trigger<> menu = RenderContext<void>{std::monostate{}, own}.makeTrigger<>("showMenu");
        const decl::Label label{.text = c.shown,
                                .font = {UIString(), 13, 1},
                                .justification = Alignment::centred,
                                .colour = 0xffffffff};
        const decl::Popup itsPopup{.anchor = 4, .items = items, .trigger = menu.state, .onSelect = onSelect};
        EXPECT_TRUE(rendered ==
                    CDesc(decl::Stack{.children = {itsPopup, decl::InputArea{.onMouseDown = menu.fire},
                                                   chevronIcon, label, box(0xffcccccc)}}));
    }
}

// A re-render could update the popup although its props are equal, or make it unsubscribe and
// subscribe again. The listener count would be 1 after the latter too, so the next listener id,
// which moves on with a subscription, is compared as well.
TEST(FormComposites, ReRenderingAComboBoxNeitherUpdatesNorResubscribesItsPopup)
{
    testSupport::CountedUI ui;
    decl::ComboBox combo{.text = "a", .items = numbered({{1, "One"}})};
    combo.layout = LayoutProps::at(0, 0, 200, 30);
    ui.host.render(combo);
    const auto& slots = ui.host.top()->getContext().namedSlots;
    const auto slot = slots.find(UIString("showMenu"));
    ASSERT_NE(slot, slots.end());
    // any_cast needs the exact stored type and throws otherwise. Holding the shared pointer lets
    // the test watch the same state object across the second render.
    const auto state = std::any_cast<std::shared_ptr<TriggerState<>>>(slot->second);
    EXPECT_EQ(state->listenerCount(), 1u);
    const std::uint64_t subscriptions = state->getNextListenerId();

    ui.counting.clear();
    combo.text = "ab"; // the editor changes, the menu does not
    ui.host.render(combo);
    EXPECT_EQ(ui.counting.count(Kind::update, testSupport::CountingRegistry::typeName<decl::Popup>()), 0);
    EXPECT_EQ(ui.counting.count(Kind::update, testSupport::CountingRegistry::typeName<decl::TextEntry>()), 1);
    EXPECT_EQ(state->getNextListenerId(), subscriptions);
    EXPECT_EQ(state->listenerCount(), 1u);
}

// ---------------------------------------------------------------------------
// Real menus

juce::Component* openMenu()
{
    // The popup opens as a window of its own, so it is looked for among the desktop's top-level
    // components and not in the host's tree. The returned pointer is borrowed, and null while no
    // menu is showing.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (juce::Component* window = desktop.getComponent(i); window->getName() == "menu" && window->isShowing())
            return window;
    return nullptr;
}

// Opens the menu with a click at `point` (window coordinates), chooses the
// second entry with the keyboard and waits until the choice arrives.
void chooseSecondEntry(testSupport::CountedUI& ui, juce::Point<int> point, const Calls& log)
{
    // The point is relative to the root component, so the root must already be on the desktop for
    // its screen position to lead to the right pixel.
    testSupport::moveMouseTo(ui.host.rootJuce().getScreenPosition() + point);
    testSupport::clickMouse(testSupport::mouseButton::left);
    // A fatal failure here leaves this helper but not the calling test, which goes on to its own
    // check of the log.
    ASSERT_TRUE(testSupport::pumpUntil([] { return openMenu() != nullptr; }));
    testSupport::giveKeyboardFocus(ui.host.rootJuce());
    // The first Down reaches the first entry and the second Down the second one; Return then
    // chooses it.
    testSupport::pressKey("Down");
    testSupport::pressKey("Down");
    testSupport::pressKey("Return");
    EXPECT_TRUE(testSupport::pumpUntil([] { return openMenu() == nullptr; }));
    EXPECT_TRUE(testSupport::pumpUntil([&] { return !log.empty(); }));
    // Messages are pumped a little longer after the choice has arrived, so that a second, unwanted
    // callback would be logged before the caller compares.
    testSupport::pumpMessages(100);
}

// The text is free input: choosing an entry reports its value but must not write into the editor.
// noteText shares the log, so a text change caused by the choice would show up beside "select 2".
TEST(FormCompositesInput, ChoosingFromAComboBoxRunsOnSelectOnceAndLeavesTheText)
{
    REQUIRE_REAL_INPUT();
    testSupport::CountedUI ui;
    Calls log;
    decl::ComboBox combo{.text = "typed",
                         .items = numbered({{1, "One"}, {2, "Two"}}),
                         .onSelect = Action<ComparableAny>(TypeErasedFunction::bind(&noteChoice, &log)),
                         .onTextChange = Action<std::string>(TypeErasedFunction::bind(&noteText, &log))};
    combo.layout = LayoutProps::at(0, 0, 300, 30);
    ui.host.render(combo);
    testSupport::OnDesktop window(ui.host.rootJuce(), {100, 100, 300, 30});

    // x = 284 is the middle of the chevron's 32 pixels, which run from 268 to 300.
    chooseSecondEntry(ui, {300 - 16, 15}, log); // on the chevron
    EXPECT_EQ(log, Calls{"select 2"});
    auto* entry = testSupport::findNative<backend::TextEntry>(ui.host.rootJuce(), [](auto&) { return true; });
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getText(), "typed");
}

// A press at x = 40, well left of the icon, still has to open the menu, which holds the press area
// to the whole field. The missing selection must not prevent this.
TEST(FormCompositesInput, ADropDownWithoutSelectionOpensItsMenuOnAPressAnywhere)
{
    REQUIRE_REAL_INPUT();
    testSupport::CountedUI ui;
    Calls log;
    decl::DropDown dropDown{.items = numbered({{1, "One"}, {2, "Two"}}),
                            .onSelect = Action<ComparableAny>(TypeErasedFunction::bind(&noteChoice, &log))};
    dropDown.layout = LayoutProps::at(0, 0, 300, 30);
    ui.host.render(dropDown);
    testSupport::OnDesktop window(ui.host.rootJuce(), {100, 100, 300, 30});

    chooseSecondEntry(ui, {40, 15}, log); // far from the chevron
    EXPECT_EQ(log, Calls{"select 2"});
}

} // namespace

} // namespace formCompositesTest
