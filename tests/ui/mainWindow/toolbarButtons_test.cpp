// The toolbar and menu buttons drawn with the program's resources: the state
// colour on the icon's solid inside and on the text, and the press protocol.

#include "mainWindowFixture.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/imageNatives.h"
#include "ui/core/juceBackend/pointerInput.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/popupDialog.h"
#include "ui/mainWindow/buttonsAndLogin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace toolbarButtonsTest
{
namespace
{
namespace decl = ui::declarative;

// Opaque black, darker than every colour the buttons use, so any ink stands out against it in the
// pixel searches below.
constexpr std::uint32_t backdrop = 0xff000000;
const juce::Rectangle<int> place{100, 100, 160, 40};

// A free function, because it is bound by address together with the counter. The counter must
// outlive every action that holds the pointer.
void noteClick(int* clicks)
{
    ++*clicks;
}

// One button on a black window, pressed or not through its own state.
struct DrawnButton
{
    mainWindowFixture::DrawnWindow drawn;

    // Takes the button by value because its layout is overwritten with the shared place. The
    // button comes before the black rectangle in the stack, since earlier children lie in front;
    // the other order would cover it.
    void show(ToolbarButton button, bool pressed = false)
    {
        button.layout = LayoutProps::at(place.getX(), place.getY(), place.getWidth(), place.getHeight());
        decl::Rectangle black;
        black.fill = backdrop;
        black.border = backdrop;
        decl::Stack stack;
        stack.children = {CDesc(button), CDesc(black)};
        drawn.host->render(CDesc(stack));
        if (pressed)
        {
            // The state is addressed through the path of the composite, which exists only after a
            // render. That is why the press is set after the button is first shown, and laid out
            // again before a snapshot is taken.
            auto& composite = *drawn.composite<ToolbarButton>();
            drawn.host->root().setStateByPath({composite.getContext().path, 0},
                                              ComparableAny(ToolbarButton::State{true}));
            drawn.host->layout();
        }
    }

    // In the root's coordinates, the same as those of place and the snapshot. Returns an empty
    // rectangle when there is no icon, which the label-only test relies on.
    juce::Rectangle<int> iconBounds()
    {
        auto* icon = testSupport::findNative<ui::juceBackend::Icon>(drawn.host->rootJuce(),
                                                                   [](auto&) { return true; });
        if (icon == nullptr)
            return {};
        return drawn.host->rootJuce().getLocalArea(icon, icon->getLocalBounds());
    }

    // The brightest pixel of the area outside the icon: the text's solid ink.
    static juce::Colour brightestText(const juce::Image& image, juce::Rectangle<int> area, juce::Rectangle<int> icon)
    {
        // Starting from the backdrop means that a missing text returns black and fails the colour
        // check. The icon is left out with one pixel of margin, because its own colour could win:
        // the blue of 0xff2080ff gives full brightness, against about 0.53 for text in 0xff888888.
        juce::Colour best(backdrop);
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (!icon.expanded(1).contains(x, y))
                {
                    const juce::Colour c = image.getPixelAt(x, y);
                    if (c.getBrightness() > best.getBrightness())
                        best = c;
                }
        return best;
    }
};

// Compares each channel on its own and ignores alpha. With a tolerance of 2, an expected 0x88
// (136) accepts 134 to 138.
void expectColour(juce::Colour seen, std::uint32_t expected, int tolerance)
{
    const juce::Colour want(expected);
    EXPECT_NEAR(seen.getRed(), want.getRed(), tolerance) << seen.toDisplayString(true).toStdString();
    EXPECT_NEAR(seen.getGreen(), want.getGreen(), tolerance) << seen.toDisplayString(true).toStdString();
    EXPECT_NEAR(seen.getBlue(), want.getBlue(), tolerance) << seen.toDisplayString(true).toStdString();
}
} // namespace

TEST(ToolbarButtons, IconAndTextTakeTheStateColourUnlessTheIconHasItsOwn)
{
    struct Case
    {
        const char* label;
        bool enabled, pressed;
        std::optional<std::uint32_t> iconColour;
        std::uint32_t icon, text;
    };
    // Being disabled outranks a press left in the state, and an own icon colour outranks both but
    // leaves the text to follow the state. The greys are 68, 136 and 171 per channel, so even the
    // closest two differ by 35, far beyond the tolerances used below.
    const std::vector<Case> cases = {
        {"enabled", true, false, std::nullopt, 0xff888888, 0xff888888},
        {"pressed", true, true, std::nullopt, 0xffababab, 0xffababab},
        {"disabled", false, false, std::nullopt, 0xff444444, 0xff444444},
        {"disabled, pressed before", false, true, std::nullopt, 0xff444444, 0xff444444},
        {"own icon colour", true, false, 0xff2080ff, 0xff2080ff, 0xff888888},
        {"own icon colour, pressed", true, true, 0xff2080ff, 0xff2080ff, 0xffababab},
        {"own icon colour, disabled", false, false, 0xff2080ff, 0xff2080ff, 0xff444444},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        DrawnButton button;
        ToolbarButton props;
        props.icon = UIString("icons/menu.svg");
        props.iconColour = c.iconColour;
        props.text = "Menu";
        props.enabled = c.enabled;
        button.show(props, c.pressed);
        const juce::Rectangle<int> icon = button.iconBounds();
        // Stops here if the icon is missing or scaled, as the sample point 12 pixels below its top
        // is the middle bar only at this size.
        ASSERT_EQ(icon.getWidth(), 24) << "the menu icon at scale 1";
        const juce::Image image = button.drawn.snapshot();
        // The middle bar's centre: solid ink.
        expectColour(image.getPixelAt(icon.getCentreX(), icon.getY() + 12), c.icon, 2);
        // The text gets a wider tolerance than the icon, since thin antialiased strokes may not
        // fill any pixel completely.
        expectColour(DrawnButton::brightestText(image, place, icon), c.text, 6);
    }
}

TEST(ToolbarButtons, AButtonWithoutIconCentresItsLabelOverTheWholeButton)
{
    DrawnButton button;
    ToolbarButton props;
    props.text = "Sync";
    button.show(props);
    EXPECT_TRUE(button.iconBounds().isEmpty());
    const juce::Image image = button.drawn.snapshot();
    // Clipping makes the ink's coordinates relative to the button, so the label's centre is
    // expected near (80, 20) and not near its place in the window.
    const juce::Rectangle<int> ink = testSupport::inkBounds(image.getClippedImage(place), juce::Colour(backdrop));
    // An empty rectangle would make the centre checks below meaningless.
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.getCentreX(), place.getWidth() / 2, 2);
    EXPECT_NEAR(ink.getCentreY(), place.getHeight() / 2, 2);
}

// The press protocol on the rendered tree: the release runs onClick only
// when the render after the press has put it there.
TEST(ToolbarButtons, TheReleaseRunsOnClickOnlyAfterThePressWasRendered)
{
    int clicks = 0;
    ToolbarButton props;
    props.text = "Go";
    props.onClick = Action<>(TypeErasedFunction::bind(&noteClick, &clicks));
    // Reads the props afresh on each call, because a render can replace the mouse handlers. A
    // handler kept from before the press would not be the one that runs onClick.
    const auto area = [](DrawnButton& b) -> const decl::InputArea&
    {
        auto* native = testSupport::findNative<ui::juceBackend::InputArea>(b.drawn.host->rootJuce(),
                                                                          [](auto&) { return true; });
        return native->getProps();
    };
    const auto state = [](DrawnButton& b)
    { return std::any_cast<const ToolbarButton::State&>(b.drawn.composite<ToolbarButton>()->getCompositeState().value); };

    DrawnButton button;
    button.show(props);
    auto& context = button.drawn.composite<ToolbarButton>()->getContext();
    dispatchAction(context, area(button).onMouseDown);
    // Applies the posted press and renders, which puts the clicking release handler in place for
    // the next dispatch.
    button.drawn.host->runPosted();
    EXPECT_TRUE(state(button).pressed);
    dispatchAction(context, area(button).onMouseUp);
    button.drawn.host->runPosted();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(state(button).pressed);

    // A release before the press's render: it only clears the flag.
    dispatchAction(context, area(button).onMouseDown);
    // Copied before anything posted has run, so this is still the handler of the unpressed render.
    // The single runPosted below then applies the press and the release together, and clicks stays
    // at 1.
    const Action<> earlyRelease = area(button).onMouseUp;
    dispatchAction(context, earlyRelease);
    button.drawn.host->runPosted();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(state(button).pressed);

    props.enabled = false;
    DrawnButton disabled;
    disabled.show(props);
    // A disabled button has empty handlers, so neither a press nor a release can reach the state
    // or onClick.
    EXPECT_EQ(area(disabled).onMouseDown, Action<>());
    EXPECT_EQ(area(disabled).onMouseUp, Action<>());
}

// The menu: entries in order, attached below the button, opened by the
// button's click; a choice runs that entry's action and nothing else.
TEST(ToolbarButtons, AMenuButtonOpensItsEntriesAndRunsOnlyTheChosenOne)
{
    std::vector<ComparableAny> sent;
    ComponentContext context;
    // The menu is rendered directly, without a window, and this callback collects whatever the
    // actions send out.
    context.dispatchExternalAction = [&](const ComparableAny& record) { sent.push_back(record); };
    const std::monostate none;
    RenderContext<void> render{none, context};

    MenuButton menu;
    menu.icon = UIString("icons/menu.svg");
    menu.text = "Menu";
    menu.items = qdx::core::PersistentVector<MenuButton::Item>{
        {makeAppAction<appActions::NewPreset>(), "New Preset"},
        {makeAppAction<appActions::LogOut>(), "Log Out"},
        {makeAppAction<appActions::RequestQuit>(), "Quit"}};
    const CDesc tree = menu.render(render);
    const auto* stack = mainWindowFixture::propsOf<decl::Stack>(tree);
    ASSERT_NE(stack, nullptr);
    // Has to hold before the children are indexed: the popup is first and the button second.
    ASSERT_EQ(stack->children.size(), 2u);
    const auto* popup = mainWindowFixture::propsOf<decl::Popup>(stack->children[0]);
    const auto* button = mainWindowFixture::propsOf<ToolbarButton>(stack->children[1]);
    ASSERT_NE(popup, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(popup->anchor.has_value()) << "attached to the button, at least as wide";
    ASSERT_NE(popup->trigger, nullptr);
    std::vector<std::string> texts;
    for (const decl::PopupItem& item : popup->items)
        texts.push_back(item.text.toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"New Preset", "Log Out", "Quit"}));
    EXPECT_EQ(button->text, UIString("Menu"));
    EXPECT_EQ(button->icon, std::optional<UIString>("icons/menu.svg"));

    int opened = 0;
    const TriggerBinding binding = popup->trigger->subscribe([&] { ++opened; });
    // The button's click reaches the popup only through the trigger. Opening must send no record
    // of its own; the size check after the choice would count it.
    dispatchAction(context, button->onClick);
    EXPECT_EQ(opened, 1);

    // Passes the item's own value back to onSelect, as the popup would, so the test need not know
    // how entries are encoded. Exactly one record, LogOut, shows that the neighbouring entries
    // stayed silent.
    dispatchAction(context, popup->onSelect, popup->items[1].value);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ComparableAny(appActions::LogOut{}));
}

} // namespace toolbarButtonsTest
