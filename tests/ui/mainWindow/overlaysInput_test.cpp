#include "ui/mainWindow/overlayScreen.h"

#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"

#include "ui/core/juceBackend/imageNatives.h"
#include "ui/mainWindow/overlayBuilders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace overlaysInput_test
{
using overlayTest::OverlayScreen;
using Records = std::vector<std::string>;
using Type = ui::NotificationOverlay::Type;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

bool atLeastThree(const std::string& text)
{
    return text.size() >= 3;
}

Action<> prompt(ui::TextValidator validator)
{
    return ui::makeInputOverlayAction("Folder name", 150, 50, "", overlayTest::typed(), validator);
}

// The prompt in the editor's window, its field holding the keyboard focus.
// Its first paint takes the focus inside the window; the display's focus
// comes to the window later, as from a window manager, and JUCE then hands
// it to the window itself: the field is focused again, as a click would.
void showPrompt(OverlayScreen& screen, ui::TextValidator validator)
{
    screen.run(prompt(validator));
    auto* field = overlayTest::firstOf<juce::TextEditor>(screen.overlayLayer());
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(testSupport::pumpUntil([&] { return field->hasKeyboardFocus(true); })) << "the first paint";
    // Over the field, too: without a window manager the display may send
    // keys to the window under the pointer.
    const juce::Point<int> over = testSupport::screenCentreOf(*field);
    testSupport::xdotool("mousemove " + std::to_string(over.x) + " " + std::to_string(over.y));
    testSupport::giveKeyboardFocus(*screen.host.window);
    field->grabKeyboardFocus();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return field->hasKeyboardFocus(true); }));
}

// Real keys typed into a prompt, then Return: with a validator that accepts
// the text, the overlay closes and the caller's action gets the typed text;
// with one that rejects it, Return does nothing.
TEST(OverlaysInput, AReturnTypedIntoAPromptConfirmsOnlyAcceptedText)
{
    REQUIRE_REAL_INPUT();
    struct Case
    {
        ui::TextValidator validator;
        const char* keys;
        Records handled;
        bool stillShown;
    };
    for (const Case& c : std::vector<Case>{{nullptr, "drums", {"ShowOverlay", "HideOverlay", "Typed drums"}, false},
                                           {&atLeastThree, "ab", {"ShowOverlay"}, true}})
    {
        SCOPED_TRACE(c.keys);
        OverlayScreen screen(true);
        showPrompt(screen, c.validator);
        for (const char* key = c.keys; *key != 0; ++key)
            testSupport::pressKey(std::string(1, *key));
        ASSERT_TRUE(testSupport::pumpUntil([&] { return screen.fieldText() == c.keys; })) << screen.fieldText();
        testSupport::pressKey("Return");
        screen.settle();
        EXPECT_EQ(screen.handled(), c.handled);
        EXPECT_EQ(screen.window().overlay.has_value(), c.stillShown);
        if (c.stillShown)
        {
            EXPECT_EQ(screen.fieldText(), c.keys);
        }
    }
}

// Real clicks on a prompt's Cancel and a notification's Dismiss close them.
TEST(OverlaysInput, ClicksOnCancelAndDismissCloseTheOverlay)
{
    REQUIRE_REAL_INPUT();
    struct Case
    {
        Action<> show;
        const char* button;
    };
    for (const Case& c : std::vector<Case>{{prompt(nullptr), "Cancel"},
                                           {ui::makeNotificationOverlayAction(Type::Info, "Saved", {}), "Dismiss"}})
    {
        SCOPED_TRACE(c.button);
        OverlayScreen screen(true);
        screen.run(c.show);
        ASSERT_TRUE(screen.window().overlay.has_value());
        testSupport::moveMouseTo(testSupport::screenCentreOf(screen.button(c.button)));
        testSupport::clickMouse(testSupport::mouseButton::left);
        screen.settle();
        EXPECT_EQ(screen.handled(), (Records{"ShowOverlay", "HideOverlay"}));
        EXPECT_FALSE(screen.window().overlay.has_value());
    }
}

int near(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
}

// White-ish pixels in the area.
int whiteInk(const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (const juce::Colour c = image.getPixelAt(x, y);
                c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200)
                ++count;
    return count;
}

// A notification and a prompt over the placeholder window at the logical
// size, written for review: outside the panel the window is dimmed, the panel
// is its grey, and the notification's white icon and title are drawn side by
// side.
TEST(OverlaysInput, SnapshotsShowTheOverlayOnItsPanelOverTheDimmedWindow)
{
    REQUIRE_TEST_DISPLAY();
    const std::filesystem::path folder = std::filesystem::path(GRAVELUME_BINARY_DIR) / "screens";
    std::filesystem::create_directories(folder);
    const juce::Colour dimmed = juce::Colour(0xff0b0b0b).overlaidWith(juce::Colour(0x88000000));
    const juce::Colour panel(0xff222222);
    struct Case
    {
        const char* name;
        Action<> show;
        bool notification;
    };
    for (const Case& c : std::vector<Case>{
             {"overlay-notification",
              ui::makeNotificationOverlayAction(Type::Error, "The backend could not be reached: connection refused", {}),
              true},
             {"overlay-prompt", prompt(nullptr), false}})
    {
        SCOPED_TRACE(c.name);
        OverlayScreen screen(true);
        ASSERT_EQ(screen.editor.getWidth(), 1372);
        ASSERT_EQ(screen.editor.getHeight(), 852);
        screen.run(c.show);
        const auto content = c.notification ? screen.composites<ui::NotificationOverlay>()
                                            : screen.composites<ui::InputOverlay>();
        ASSERT_EQ(content.size(), 1u);
        const juce::Rectangle<int> contentArea =
            screen.editor.getLocalArea(content.front(), content.front()->getLocalBounds());
        const juce::Image image = testSupport::snapshotOf(screen.editor);
        {
            const juce::File out((folder / (std::string(c.name) + ".png")).string());
            out.deleteFile();
            juce::FileOutputStream stream(out);
            ASSERT_TRUE(stream.openedOk());
            ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
        }

        EXPECT_LE(near(image.getPixelAt(20, 20), dimmed), 2) << image.getPixelAt(20, 20).toString();
        EXPECT_LE(near(image.getPixelAt(1350, 830), dimmed), 2);
        // In the panel's margin, between its edge and the content.
        const juce::Point<int> inPanel = contentArea.getTopLeft() - juce::Point<int>(25, 25);
        EXPECT_LE(near(image.getPixelAt(inPanel.x, inPanel.y), panel), 1) << inPanel.toString();
        EXPECT_FALSE(testSupport::inkBounds(image.getClippedImage(contentArea), panel).isEmpty())
            << "the content is drawn";

        if (!c.notification)
            continue;
        auto* icon = overlayTest::firstOf<ui::juceBackend::Icon>(*content.front());
        ASSERT_NE(icon, nullptr);
        const juce::Rectangle<int> iconBox = screen.editor.getLocalArea(icon, icon->getLocalBounds());
        EXPECT_EQ(iconBox.getWidth(), 36);
        EXPECT_EQ(iconBox.getHeight(), 36);
        EXPECT_GT(whiteInk(image, iconBox), 36 * 36 / 4) << "the icon's white ink";
        const juce::Rectangle<int> beside(iconBox.getRight() + 1, iconBox.getY(), 120, iconBox.getHeight());
        EXPECT_GT(whiteInk(image, beside), 20) << "the title's ink beside it";
    }
}

} // namespace overlaysInput_test
