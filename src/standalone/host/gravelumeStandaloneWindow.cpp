/*
 * Works out where the standalone window opens, keeps its size tied to the editor's, and writes its
 * bounds back when it is destroyed. The free functions turn four stored integers, the editor's
 * limits and the list of displays into one rectangle, which the window's constructor applies. From
 * then on a size change can start at either end: a new window size reaches the editor through the
 * content component, and a new editor size travels back the same way, with a flag stopping the
 * echo. The editor and the settings are only referenced, so both must outlive the window.
 */
#include "standalone/host/gravelumeStandaloneWindow.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace standaloneWindowBounds
{
namespace
{
// Two values of this size still add up within an int (2,000,000,000 against 2,147,483,647), so a
// stored position plus a stored size cannot overflow.
constexpr std::int64_t largestStored = 1'000'000'000;

// The window's destructor writes these same four names as literals, so a key changed here must
// change there too.
const char* const keyX = "windowX";
const char* const keyY = "windowY";
const char* const keyWidth = "windowW";
const char* const keyHeight = "windowH";

int roundToInt(double value)
{
    return static_cast<int>(std::lround(value));
}

// The size within the editor's limits at its aspect ratio, no larger than
// `fit` (when given) unless the minimum is larger.
juce::Point<int> constrainedSize(juce::Point<int> size, const Limits& limits,
                                 std::optional<juce::Point<int>> fit)
{
    int maxWidth = limits.maxWidth;
    int maxHeight = limits.maxHeight;
    if (fit.has_value())
    {
        maxWidth = std::min(maxWidth, fit->x);
        maxHeight = std::min(maxHeight, fit->y);
    }
    // Raising the maximum to the minimum keeps the ranges below valid, since std::clamp is
    // undefined when its upper bound is under its lower one. It is also what lets the minimum win
    // over a display that is too small.
    maxWidth = std::max(maxWidth, limits.minWidth);
    maxHeight = std::max(maxHeight, limits.minHeight);

    int width = std::clamp(size.x, limits.minWidth, maxWidth);
    int height = std::clamp(size.y, limits.minHeight, maxHeight);
    if (limits.aspectRatio > 0.0)
    {
        // The width leads; when its height breaks a limit, the height leads.
        height = roundToInt(width / limits.aspectRatio);
        // With a ratio of 4/3 and a fit of 800x500, a wanted width of 1000 becomes 800, whose
        // height of 600 is too much. The height is then 500 and the width 667.
        if (height > maxHeight || height < limits.minHeight)
        {
            height = std::clamp(height, limits.minHeight, maxHeight);
            width = std::clamp(roundToInt(height * limits.aspectRatio), limits.minWidth, maxWidth);
        }
    }
    return {width, height};
}

// Rectangles that do not meet give an empty intersection and so 0. The product is taken in 64 bits
// because two int sides can exceed an int.
std::int64_t overlapArea(juce::Rectangle<int> a, juce::Rectangle<int> b)
{
    const auto overlap = a.getIntersection(b);
    return static_cast<std::int64_t>(overlap.getWidth()) * overlap.getHeight();
}

// How far the rectangle's centre lies from the area (0 inside it), squared.
std::int64_t distanceSquared(juce::Rectangle<int> rect, juce::Rectangle<int> area)
{
    // Stored coordinates reach 10^9, so the squares need 64 bits; their sum stays near 2 * 10^18,
    // which fits.
    const std::int64_t cx = static_cast<std::int64_t>(rect.getX()) + rect.getWidth() / 2;
    const std::int64_t cy = static_cast<std::int64_t>(rect.getY()) + rect.getHeight() / 2;
    // At most one outer term is positive. For an area from 0 to 1920, a centre at -100 gives 100,
    // one at 2000 gives 80, and one at 500 gives 0.
    const std::int64_t dx = std::max<std::int64_t>({area.getX() - cx, 0, cx - area.getRight()});
    const std::int64_t dy = std::max<std::int64_t>({area.getY() - cy, 0, cy - area.getBottom()});
    return dx * dx + dy * dy;
}

// The display with the largest share of the rectangle, or the nearest one
// when it lies off every display.
const DisplayArea& bestDisplayFor(juce::Rectangle<int> rect, const std::vector<DisplayArea>& displays)
{
    // The list must not be empty; opening() returns before calling this when it is.
    const DisplayArea* best = &displays.front();
    std::int64_t bestOverlap = -1;
    for (const auto& display : displays)
        if (const auto overlap = overlapArea(rect, display.userArea); overlap > bestOverlap)
        {
            best = &display;
            bestOverlap = overlap;
        }
    // An overlap of 0 here means the rectangle touches no display, for example after a monitor was
    // unplugged, so distance decides. In both loops the strict comparison leaves a tie with the
    // earlier display.
    if (bestOverlap > 0)
        return *best;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (const auto& display : displays)
        if (const auto distance = distanceSquared(rect, display.userArea); distance < bestDistance)
        {
            best = &display;
            bestDistance = distance;
        }
    return *best;
}

// Falls back to the first display when none is flagged as main, so the list must hold at least
// one.
const DisplayArea& mainDisplay(const std::vector<DisplayArea>& displays)
{
    for (const auto& display : displays)
        if (display.isMain)
            return display;
    return displays.front();
}
} // namespace

int readKey(const juce::PropertySet& settings, const juce::String& key)
{
    const std::string text = settings.getValue(key).trim().toStdString();
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // Parsing must consume the whole text: "640px" and "640.5" stop early and count as missing, as
    // does a number too large for 64 bits. A leading minus is accepted, which positions left of or
    // above the main display need.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > largestStored || value < -largestStored)
        return missing;
    return static_cast<int>(value);
}

Stored read(const juce::PropertySet& settings)
{
    return {readKey(settings, keyX), readKey(settings, keyY), readKey(settings, keyWidth),
            readKey(settings, keyHeight)};
}

juce::Rectangle<int> opening(const Stored& stored, juce::Point<int> editorSize, const Limits& limits,
                             const std::vector<DisplayArea>& displays)
{
    juce::Point<int> size = editorSize;
    if (stored.width > 0 && stored.height > 0)
        size = {stored.width, stored.height};
    // The first pass applies the editor's limits alone, because the display is chosen from the
    // resulting rectangle and its user area is not known yet.
    size = constrainedSize(size, limits, std::nullopt);
    if (displays.empty())
        return {stored.x == missing ? 0 : stored.x, stored.y == missing ? 0 : stored.y, size.x, size.y};

    const bool centred = stored.x == missing || stored.y == missing;
    const DisplayArea& display =
        centred ? mainDisplay(displays) : bestDisplayFor({stored.x, stored.y, size.x, size.y}, displays);
    const juce::Rectangle<int> area = display.userArea;
    // The second pass starts from the size already limited and adds the chosen display's user area
    // as an upper bound.
    size = constrainedSize(size, limits, juce::Point<int>(area.getWidth(), area.getHeight()));

    if (centred)
        return {area.getX() + area.getWidth() / 2 - size.x / 2, area.getY() + area.getHeight() / 2 - size.y / 2,
                size.x, size.y};
    // In an area from 0 to 1920, a window 800 wide may start at 1120 at most, so a stored 1500
    // becomes 1120. If the window is wider than the area, the inner maximum turns the negative
    // bound into the left edge, so the top-left corner stays visible and the overhang goes right.
    const int x = std::max(area.getX(), std::min(stored.x, std::max(area.getX(), area.getRight() - size.x)));
    const int y = std::max(area.getY(), std::min(stored.y, std::max(area.getY(), area.getBottom() - size.y)));
    return {x, y, size.x, size.y};
}

std::vector<DisplayArea> desktopDisplays()
{
    std::vector<DisplayArea> areas;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        areas.push_back({display.userArea, display.isMain});
    return areas;
}

Limits limitsOf(juce::AudioProcessorEditor& editor)
{
    Limits limits;
    // An editor without a constrainer keeps the wide defaults of Limits. Otherwise each minimum is
    // at least 1 and each maximum at least its minimum.
    if (juce::ComponentBoundsConstrainer* constrainer = editor.getConstrainer())
    {
        limits.minWidth = std::max(1, constrainer->getMinimumWidth());
        limits.minHeight = std::max(1, constrainer->getMinimumHeight());
        limits.maxWidth = std::max(limits.minWidth, constrainer->getMaximumWidth());
        limits.maxHeight = std::max(limits.minHeight, constrainer->getMaximumHeight());
        limits.aspectRatio = constrainer->getFixedAspectRatio();
    }
    return limits;
}
} // namespace standaloneWindowBounds

// The editor's constrainer judges only the editor's share of the window: the decoration is taken
// off, the rest is checked, and the decoration is put back around the result.
void GravelumeStandaloneWindow::DecoratorConstrainer::checkBounds(juce::Rectangle<int>& bounds,
                                                                  const juce::Rectangle<int>& previous,
                                                                  const juce::Rectangle<int>& limits,
                                                                  bool isStretchingTop, bool isStretchingLeft,
                                                                  bool isStretchingBottom, bool isStretchingRight)
{
    juce::ComponentBoundsConstrainer* editorConstrainer = window.getEditor().getConstrainer();
    if (editorConstrainer == nullptr)
    {
        ComponentBoundsConstrainer::checkBounds(bounds, previous, limits, isStretchingTop, isStretchingLeft,
                                                isStretchingBottom, isStretchingRight);
        return;
    }

    juce::BorderSize<int> decoration = window.getContentComponentBorder();
    // The peer exists only while the window is on the desktop, and its frame size may not be known
    // yet; until then only the content border counts.
    if (juce::ComponentPeer* peer = window.getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            decoration = juce::BorderSize<int>(decoration.getTop() + frame->getTop(),
                                               decoration.getLeft() + frame->getLeft(),
                                               decoration.getBottom() + frame->getBottom(),
                                               decoration.getRight() + frame->getRight());

    auto inner = decoration.subtractedFrom(bounds);
    editorConstrainer->checkBounds(inner, decoration.subtractedFrom(previous), limits, isStretchingTop,
                                   isStretchingLeft, isStretchingBottom, isStretchingRight);
    const auto requested = bounds;
    // Only the size comes from the constrainer; the position is the requested one, corrected below
    // for a dragged top or left edge. If the top is dragged to 100 with the bottom at 600 and the
    // height is limited to 450, the top moves to 150 and the bottom stays at 600.
    bounds = decoration.addedTo(inner).withPosition(requested.getPosition());
    if (isStretchingTop && !isStretchingBottom)
        bounds.setY(requested.getBottom() - bounds.getHeight());
    if (isStretchingLeft && !isStretchingRight)
        bounds.setX(requested.getRight() - bounds.getWidth());
}

GravelumeStandaloneWindow::MainContentComponent::MainContentComponent(GravelumeStandaloneWindow& owner,
                                                                      juce::AudioProcessorEditor& shown)
    : window(owner), editor(shown)
{
    editor.addComponentListener(this);
    // Called by hand to give this component the editor's current size, which the window then
    // adopts when it takes the content.
    componentMovedOrResized(editor, false, true);
    addAndMakeVisible(editor);
}

GravelumeStandaloneWindow::MainContentComponent::~MainContentComponent()
{
    // The editor is not owned and may live on, so it must not keep a pointer to this listener. It
    // still has to exist at this point.
    editor.removeComponentListener(this);
}

void GravelumeStandaloneWindow::MainContentComponent::resized()
{
    // Position and size of the editor are set in its own units, before its transform. At a scale
    // of 1.5, a content area of 1200x900 asks for an editor of 800x600.
    const auto toEditor = editor.getTransform().inverted();
    editor.setTopLeftPosition(juce::Point<int>().transformedBy(toEditor));
    // Set while the editor itself is the source of the change; resizing it again from here would
    // feed rounded sizes back into it.
    if (preventResizingEditor)
        return;
    const auto area = getLocalBounds().toFloat().transformedBy(toEditor).getSmallestIntegerContainer();
    editor.setBoundsConstrained(editor.getBounds().withSize(area.getWidth(), area.getHeight()));
}

void GravelumeStandaloneWindow::MainContentComponent::componentMovedOrResized(juce::Component&, bool, bool)
{
    // setSize below calls resized() synchronously, so the flag has to be up first. The setter
    // restores the previous value on leaving, which also keeps nested calls right.
    const juce::ScopedValueSetter<bool> guard(preventResizingEditor, true);
    const auto area =
        editor.getLocalBounds().toFloat().transformedBy(editor.getTransform()).getSmallestIntegerContainer();
    setSize(area.getWidth(), area.getHeight());
}

GravelumeStandaloneWindow::GravelumeStandaloneWindow(juce::PropertiesFile* settingsFile, const juce::String& title,
                                                     juce::AudioProcessorEditor& shown)
    : juce::ResizableWindow(title, juce::Colour(0xff000000), true), settings(settingsFile), editor(shown)
{
    setConstrainer(&decoratorConstrainer);
    setUsingNativeTitleBar(false);
    // The window owns the content component, not the editor inside it. Passing true makes the
    // window follow the content's size, so getWidth() and getHeight() below already give the
    // editor's size on screen.
    setContentOwned(new MainContentComponent(*this, editor), true);

    // Without a settings file all four values stay missing, and the window opens centred at the
    // editor's size.
    standaloneWindowBounds::Stored stored;
    if (settings != nullptr)
        stored = standaloneWindowBounds::read(*settings);
    const auto bounds = standaloneWindowBounds::opening(stored, {getWidth(), getHeight()},
                                                        standaloneWindowBounds::limitsOf(editor),
                                                        standaloneWindowBounds::desktopDisplays());
    if (getConstrainer() != nullptr)
        setBoundsConstrained(bounds);
    else
        setBounds(bounds);
    // Leaves the window without a resize border or corner of its own; sizes set by code, including
    // those coming from the editor, still take effect.
    setResizable(false, false);
}

GravelumeStandaloneWindow::~GravelumeStandaloneWindow()
{
    // The bounds are stored first, while the content is still in place.
    if (settings != nullptr)
    {
        settings->setValue("windowX", getX());
        settings->setValue("windowY", getY());
        settings->setValue("windowW", getWidth());
        settings->setValue("windowH", getHeight());
    }
    onClose = nullptr;
    // Deletes the content here, so that it detaches from the editor while this class's members
    // still exist; the base destructor would run only after decoratorConstrainer is gone.
    clearContentComponent();
}

void GravelumeStandaloneWindow::userTriedToCloseWindow()
{
    // With no handler set, the request is ignored and the window stays open.
    if (onClose)
        onClose();
}

int GravelumeStandaloneWindow::getDesktopWindowStyleFlags() const
{
    // The base gives the task bar entry, the shadow when enabled and a native
    // title bar only when one is in use.
    int flags = juce::ResizableWindow::getDesktopWindowStyleFlags() | juce::ComponentPeer::windowHasMinimiseButton;
    // The flag is set or cleared in both branches, so the result does not depend on what the base
    // chose. The constructor turns the native title bar off, which leads to the clearing branch.
    if (isUsingNativeTitleBar())
        flags |= juce::ComponentPeer::windowIsResizable;
    else
        flags &= ~juce::ComponentPeer::windowIsResizable;
    return flags;
}
