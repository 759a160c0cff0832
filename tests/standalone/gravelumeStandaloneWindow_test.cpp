/*
 * Checks where the standalone window opens, what it stores and how it answers a close request. The
 * placement tests need no screen: string keys become a stored rectangle through bounds::read, and
 * bounds::opening combines that with the editor's size, its limits and a list of display areas.
 * The last test opens a real window around a small editor with the same limits, sends it a close
 * request from a separate process, and reads the settings once the window is gone.
 */
#include "standalone/recordingProcessor.h"

#include "standalone/host/gravelumeStandaloneWindow.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gravelumeStandaloneWindow_test
{
namespace bounds = standaloneWindowBounds;

// The ratio is 1372 / 852, about 1.610. Half the size is 686 x 426 and double is 2744 x 1704, with
// no rounding, so both limits have the same ratio.
constexpr int editorWidth = 1372;
constexpr int editorHeight = 852;

// The editor's limits: half to double its size at its aspect ratio.
bounds::Limits editorLimits()
{
    return {editorWidth / 2, editorHeight / 2, editorWidth * 2, editorHeight * 2,
            double(editorWidth) / double(editorHeight)};
}

// Values go in as strings, the way a settings file holds them, so unusable text such as "abc"
// takes the same path as numbers.
bounds::Stored storedFrom(const std::map<std::string, std::string>& keys)
{
    juce::PropertySet settings;
    for (const auto& [key, value] : keys)
        settings.setValue(key, juce::String(value));
    return bounds::read(settings);
}

// Every way the stored keys can be, on three screens with a 27-pixel panel at
// the top. Whatever they hold, the window keeps its aspect ratio and limits
// and lies inside the user area, so its title area and buttons (its top and
// left edges) are on the screen; a 1372 x 852 window does not fit 1366 x 768.
TEST(StandaloneWindow, TheOpeningBoundsFollowTheStoredKeysAndAlwaysLieInsideTheUserArea)
{
    // Says which position a case must get, beyond lying inside the area, which is checked for all
    // of them.
    enum class Place
    {
        centred,
        rightEdgeAtAreaRight,
        storedCorner,
        anywhereInside
    };
    struct Case
    {
        const char* label;
        std::map<std::string, std::string> keys;
        Place place;
        bool editorSize; // at the editor's size when that fits
    };
    // The expectations fix the rules for partial keys. A position counts only when both
    // coordinates are usable, so "windowX alone" and "abc" are centred. Sizes of 0 or less are
    // ignored while the corner beside them is kept, and a height of 900 with an unusable width
    // leaves the editor's size.
    const std::vector<Case> cases = {
        {"no keys", {}, Place::centred, true},
        {"windowX alone", {{"windowX", "100"}}, Place::centred, true},
        {"right of the area", {{"windowX", "5000"}, {"windowY", "60"}}, Place::rightEdgeAtAreaRight, true},
        {"stored inside", {{"windowX", "10"}, {"windowY", "40"}}, Place::storedCorner, true},
        {"wider than the area",
         {{"windowX", "0"}, {"windowY", "30"}, {"windowW", "2600"}, {"windowH", "1615"}},
         Place::anywhereInside, false},
        {"off every screen", {{"windowX", "-9000"}, {"windowY", "-7000"}}, Place::anywhereInside, true},
        {"sizes of 0 or less",
         {{"windowX", "10"}, {"windowY", "40"}, {"windowW", "0"}, {"windowH", "-5"}},
         Place::storedCorner, true},
        {"10^9",
         {{"windowX", "1000000000"}, {"windowY", "1000000000"}, {"windowW", "1000000000"},
          {"windowH", "1000000000"}},
         Place::anywhereInside, false},
        {"abc", {{"windowX", "abc"}, {"windowY", "40"}, {"windowW", "abc"}, {"windowH", "900"}}, Place::centred,
         true},
    };
    for (const auto& [screenWidth, screenHeight] : std::vector<std::pair<int, int>>{{1280, 1024}, {1366, 768},
                                                                                    {1920, 1080}})
    {
        // The panel takes the top 27 pixels, so a 1366 x 768 screen leaves an area of 1366 x 741
        // that starts at y = 27.
        const juce::Rectangle<int> area(0, 27, screenWidth, screenHeight - 27);
        const std::vector<bounds::DisplayArea> displays = {{area, true}};
        // True only for 1920 x 1080, whose area is 1920 x 1053. The 1280 screen is too narrow for
        // 1372, and the 1366 screen is both too narrow and too low.
        const bool editorFits = editorWidth <= area.getWidth() && editorHeight <= area.getHeight();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + ", " + c.label);
            const auto stored = storedFrom(c.keys);
            const auto window = bounds::opening(stored, {editorWidth, editorHeight}, editorLimits(), displays);

            EXPECT_TRUE(area.contains(window)) << window.toString();
            EXPECT_GE(window.getWidth(), editorWidth / 2);
            // Whole pixels cannot meet the ratio exactly. At a height of 741, one pixel more or
            // less shifts it by about 0.002, which the tolerance allows.
            EXPECT_NEAR(double(window.getWidth()) / window.getHeight(), double(editorWidth) / editorHeight, 0.003);
            if (c.editorSize && editorFits)
            {
                EXPECT_EQ(window.getWidth(), editorWidth);
            }
            if (!editorFits)
            {
                // One side must fill the area: 1280 x 997 is limited by its width, giving a height
                // of about 795, and 1366 x 741 by its height, giving a width of about 1193.
                EXPECT_TRUE(window.getWidth() == area.getWidth() || window.getHeight() == area.getHeight())
                    << "shrunk no further than needed: " << window.toString();
            }
            switch (c.place)
            {
            case Place::centred:
                // Halving an odd remainder can put the centre one pixel off.
                EXPECT_NEAR(window.getCentreX(), area.getCentreX(), 1);
                EXPECT_NEAR(window.getCentreY(), area.getCentreY(), 1);
                break;
            case Place::rightEdgeAtAreaRight:
                EXPECT_EQ(window.getRight(), area.getRight());
                // The stored 60 holds where there is room, as on 1920 x 1080, where the limit is
                // 1080 - 852 = 228. On 1366 x 768 the window is 741 high, so it moves up to 27.
                EXPECT_EQ(window.getY(), std::min(60, area.getBottom() - window.getHeight()));
                break;
            // On 1366 x 768 the corner (10, 40) becomes (10, 27), because the full height is used.
            // On 1280 x 1024 it becomes (0, 40), because the full width is used.
            case Place::storedCorner:
                // Where the window fits there; otherwise moved in no further than needed.
                EXPECT_EQ(window.getPosition(),
                          juce::Point<int>(std::min(10, area.getRight() - window.getWidth()),
                                           std::min(40, area.getBottom() - window.getHeight())));
                break;
            // Nothing more to check: the containment test above already covers it.
            case Place::anywhereInside:
                break;
            }
        }
    }
}

TEST(StandaloneWindow, AStoredRectangleOpensOnTheDisplayThatHoldsMostOfItOrIsNearest)
{
    // The second display is 1280 wide, less than the editor's 1372, so a window opening there must
    // shrink as well as move.
    const juce::Rectangle<int> left(0, 0, 1920, 1080), right(1920, 0, 1280, 1024);
    const std::vector<bounds::DisplayArea> displays = {{left, true}, {right, false}};
    struct Case
    {
        const char* label;
        int x, y;
        juce::Rectangle<int> display;
    };
    // From x = 2000 a 1372-wide window would reach 3372, so 1200 of its pixels lie on the second
    // display, which ends at 3200. The other two rectangles touch no display and go to the
    // nearest.
    for (const Case& c : std::vector<Case>{{"mostly on the second", 2000, 100, right},
                                           {"beyond the second's right", 9000, 100, right},
                                           {"above the first", 100, -5000, left}})
    {
        SCOPED_TRACE(c.label);
        // Only the corner is set, so the size comes from the editor.
        bounds::Stored stored;
        stored.x = c.x;
        stored.y = c.y;
        const auto window = bounds::opening(stored, {editorWidth, editorHeight}, editorLimits(), displays);
        EXPECT_TRUE(c.display.contains(window)) << window.toString();
    }
}

// An editor of the size and limits of the program's.
class SizedEditor final : public juce::AudioProcessorEditor
{
public:
    explicit SizedEditor(juce::AudioProcessor& owner) : juce::AudioProcessorEditor(owner)
    {
        setSize(editorWidth, editorHeight);
        setResizable(true, false);
        // Ratio and limits sit in the editor's constrainer; the display test below checks that the
        // window obeys them.
        getConstrainer()->setFixedAspectRatio(double(editorWidth) / double(editorHeight));
        setResizeLimits(editorWidth / 2, editorHeight / 2, editorWidth * 2, editorHeight * 2);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }
};

// Sends the window the close request a window manager sends for Alt+F4
// (WM_DELETE_WINDOW through the X server).
bool sendDeleteWindow(juce::ComponentPeer& peer)
{
    // On X11 the native handle is the window's id, which the script receives as a decimal
    // argument.
    const auto window = reinterpret_cast<std::uintptr_t>(peer.getNativeHandle());
    // The script opens its own connection to the X server, so the request arrives from outside, as
    // a window manager's would. The return types are declared because ctypes otherwise assumes
    // int, which would cut a 64-bit pointer. The padding in the union gives the event the full
    // size that Xlib reads.
    const std::string script = R"PY(
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XInternAtom.restype = ctypes.c_ulong
display = ctypes.c_void_p(x11.XOpenDisplay(None))
window = int(sys.argv[1])
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
event = Event()
event.xclient.type = 33
event.xclient.window = window
event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x11.XSendEvent(display, ctypes.c_ulong(window), 0, ctypes.c_long(0), ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
)PY";
    testSupport::TempFolder folder;
    const std::string file = folder.write("close.py", script);
    // Waits for the script to end. True means that it ran without an error, not that the window
    // has handled the message, so the caller still has to pump messages.
    return std::system((std::string(testSupport::debianPython) + " " + file + " " +
                        std::to_string(window))
                           .c_str()) == 0;
}

TEST(StandaloneWindowDisplay, ARealWindowStoresItsBoundsAndACloseRequestRunsOnCloseWithoutClosing)
{
    REQUIRE_TEST_DISPLAY();
    juce::ScopedJuceInitialiser_GUI gui;
    testSupport::TempFolder folder;
    juce::PropertiesFile::Options options;
    // Declared outside the inner block, like the processor and the editor, so that all three
    // outlive the window and the settings can be read after it is destroyed.
    juce::PropertiesFile settings(juce::File(folder.file("settings.xml")), options);
    standaloneTest::RecordingProcessor processor;
    SizedEditor editor(processor);
    juce::Rectangle<int> moved;
    {
        GravelumeStandaloneWindow window(&settings, "Gravelume test", editor);
        // The window draws its own title area, so the content covers the whole of its bounds, as
        // the next check expects.
        EXPECT_FALSE(window.isUsingNativeTitleBar());
        EXPECT_EQ(window.getContentComponent()->getBounds(), window.getLocalBounds());
        EXPECT_EQ(window.getBounds().getWidth(), editorWidth);
        EXPECT_EQ(&editor, window.getContentComponent()->getChildComponent(0));
        window.setVisible(true);
        int closes = 0;
        // The window only reports the request; whether to close is left to whoever sets this
        // callback.
        window.onClose = [&] { ++closes; };
        testSupport::pumpMessages(100);
        ASSERT_NE(window.getPeer(), nullptr);

        ASSERT_TRUE(sendDeleteWindow(*window.getPeer()));
        EXPECT_TRUE(testSupport::pumpUntil([&] { return closes == 1; }, 3000));
        // Gives a close that follows the callback time to happen before the window is checked.
        testSupport::pumpMessages(50);
        EXPECT_TRUE(window.isOnDesktop());
        EXPECT_TRUE(window.isVisible());

        // The editor's constraints decide the window's size.
        window.setBoundsConstrained({40, 50, 700, 700});
        // Read back from the window because the request cannot be met: 700 x 700 has a ratio of 1,
        // not 1.610. The corner is kept and the size is adjusted.
        moved = window.getBounds();
        EXPECT_EQ(moved.getPosition(), juce::Point<int>(40, 50));
        EXPECT_NEAR(double(moved.getWidth()) / moved.getHeight(), double(editorWidth) / editorHeight, 0.003);
        EXPECT_EQ(editor.getBounds(), moved.withZeroOrigin());
        testSupport::pumpMessages(50);
    }
    // The default of -1 makes a missing key fail, as the window's corner is at (40, 50) and its
    // sizes are positive.
    EXPECT_EQ(settings.getIntValue("windowX", -1), moved.getX());
    EXPECT_EQ(settings.getIntValue("windowY", -1), moved.getY());
    EXPECT_EQ(settings.getIntValue("windowW", -1), moved.getWidth());
    EXPECT_EQ(settings.getIntValue("windowH", -1), moved.getHeight());
}

} // namespace gravelumeStandaloneWindow_test
