#pragma once

// The standalone program's only top-level window. It shows the editor as its
// whole content, without a native title bar: the editor draws its own title
// area and window buttons. It keeps its position and size in the settings
// ("windowX", "windowY", "windowW", "windowH") between runs, and always
// opens with its top-left corner, which holds the editor's title area and
// window buttons, inside a display's user area.
//
// A close request from the window manager (Alt+F4, the task bar) runs
// onClose; the window never closes by itself.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standaloneWindowBounds
{
// A key that is missing or holds no integer of at most 10^9 in size reads as this.
inline constexpr int missing = -100;

struct Stored
{
    int x = missing, y = missing, width = missing, height = missing;
};

// What the editor's own constrainer allows; an aspect ratio of 0 fixes none.
struct Limits
{
    int minWidth = 1, minHeight = 1, maxWidth = 1 << 20, maxHeight = 1 << 20;
    double aspectRatio = 0.0;
};

struct DisplayArea
{
    juce::Rectangle<int> userArea;
    bool isMain = false;
};

// Reads the four keys (missing ones as `missing`).
Stored read(const juce::PropertySet& settings);
// An integer key's value; missing for text that is no integer or lies beyond +/-10^9.
int readKey(const juce::PropertySet& settings, const juce::String& key);

// The window's bounds on opening:
// - the size is the editor's, or the stored one when both stored sides are
//   above 0; it keeps the editor's limits and aspect ratio and, when it
//   would not fit the user area it opens on, shrinks (at that ratio, never
//   below the minimum) until it does;
// - without a stored position (either coordinate missing) the window is
//   centred in the main display's user area; otherwise its corner is
//   clamped into the user area of the display that best holds the stored
//   rectangle, so that the top and left edges are on that display.
juce::Rectangle<int> opening(const Stored& stored, juce::Point<int> editorSize, const Limits& limits,
                             const std::vector<DisplayArea>& displays);

// The displays of the desktop, and the limits of an editor's constrainer.
std::vector<DisplayArea> desktopDisplays();
Limits limitsOf(juce::AudioProcessorEditor& editor);
} // namespace standaloneWindowBounds

class GravelumeStandaloneWindow final : public juce::ResizableWindow
{
public:
    // Passes the window's bounds through the editor's constrainer, less the
    // window's decoration; a stretched edge keeps the opposite one in place.
    class DecoratorConstrainer final : public juce::ComponentBoundsConstrainer
    {
    public:
        explicit DecoratorConstrainer(GravelumeStandaloneWindow& owner) : window(owner) {}
        void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                         const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                         bool isStretchingBottom, bool isStretchingRight) override;

    private:
        GravelumeStandaloneWindow& window;
    };

    // Holds the editor (not owned) at its top-left corner and takes the size
    // the editor covers at its scale.
    class MainContentComponent final : public juce::Component, private juce::ComponentListener
    {
    public:
        MainContentComponent(GravelumeStandaloneWindow& window, juce::AudioProcessorEditor& editor);
        ~MainContentComponent() override;

        void resized() override;

    private:
        void componentMovedOrResized(juce::Component&, bool wasMoved, bool wasResized) override;

        GravelumeStandaloneWindow& window;
        juce::AudioProcessorEditor& editor;
        bool preventResizingEditor = false;
    };

    GravelumeStandaloneWindow(juce::PropertiesFile* settings, const juce::String& title,
                              juce::AudioProcessorEditor& editor);
    // Stores the bounds (whatever the window's state), then forgets onClose.
    ~GravelumeStandaloneWindow() override;

    // Run when the window manager asks the window to close.
    std::function<void()> onClose;

    juce::AudioProcessorEditor& getEditor() const { return editor; }

    void userTriedToCloseWindow() override;
    int getDesktopWindowStyleFlags() const override;
    // The editor is the whole window: no frame of the window's own.
    juce::BorderSize<int> getBorderThickness() override { return {}; }

private:
    juce::PropertiesFile* settings;
    juce::AudioProcessorEditor& editor;
    DecoratorConstrainer decoratorConstrainer{*this};

    JUCE_DECLARE_NON_COPYABLE(GravelumeStandaloneWindow)
};
