#pragma once

// The drawing primitives without resources: box, lines, arc and the busy
// spinner. None takes clicks; every update ends with a repaint. Props numbers
// reach the drawing code only through drawingArithmetic.h.

#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui::juceBackend
{

class Rectangle : public juce::Component, public NativeComponentBase
{
public:
    explicit Rectangle(ComponentContext&& context);
    void update(const declarative::Rectangle& props);

    // {2 x cornerRadius, same}, truncated.
    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

private:
    declarative::Rectangle props;
};

class HorizontalLine : public juce::Component, public NativeComponentBase
{
public:
    explicit HorizontalLine(ComponentContext&& context);
    void update(const declarative::HorizontalLine& props);

    // {2 x thickness, same}, truncated.
    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

private:
    declarative::HorizontalLine props;
};

class VerticalLine : public juce::Component, public NativeComponentBase
{
public:
    explicit VerticalLine(ComponentContext&& context);
    void update(const declarative::VerticalLine& props);

    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

private:
    declarative::VerticalLine props;
};

// Covers its cell enlarged by twice the thickness on every side, so the
// stroke is not clipped; draws relative to the cell inside it.
class Arc : public juce::Component, public NativeComponentBase
{
public:
    explicit Arc(ComponentContext&& context);
    void update(const declarative::Arc& props);

    SizeHint getIntrinsicSize() const override { return {}; }
    juce::Rectangle<int> getOwnBounds(int width, int height) override;
    void paint(juce::Graphics& g) override;

private:
    declarative::Arc props;
    juce::Point<int> cellOrigin; // the cell's corner inside the component
    juce::Point<int> cellSize;
};

// Animates only while it shows: its first paint starts the timer, a tick
// while hidden stops it (the next paint starts it again).
class Spinner : public juce::Component, public NativeComponentBase, private juce::Timer
{
public:
    // More spokes than this are drawn as this many.
    static constexpr int maxSpokes = 360;

    explicit Spinner(ComponentContext&& context);
    void update(const declarative::Spinner& props);

    SizeHint getIntrinsicSize() const override { return {32, 32}; }
    void paint(juce::Graphics& g) override;

    // One interval: the head moves one spoke on while showing; hidden, the
    // timer stops.
    void timerCallback() override;

    int getStep() const { return step; }
    bool isAnimating() const { return isTimerRunning(); }
    // The spoke count drawn (props clamped); fewer than 2 draws nothing.
    int spokeCount() const;

private:
    declarative::Spinner props;
    int step = 0;
};

} // namespace ui::juceBackend
