#pragma once

// The natives that show and change audio values. The meter and tuner
// displays subscribe to their trigger at every update (a new binding releases
// the old one); their listeners only store the reading and ask for a repaint,
// so the editor can feed 68 meters and the tuner 30 times a second without
// rendering or allocating.

#include "ui/core/component/knobMeterTuner.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace ui::juceBackend
{

// Counts the repaints a listener asks for, so tests can see that a reading
// causes exactly one and nothing else.
class CountedRepaints
{
public:
    std::uint64_t getRepaintRequests() const { return repaintRequests; }

protected:
    void requestRepaint(juce::Component& component)
    {
        ++repaintRequests;
        component.repaint();
    }

private:
    std::uint64_t repaintRequests = 0;
};

class FilmStrip : public juce::Component, public NativeComponentBase
{
public:
    explicit FilmStrip(ComponentContext&& context);
    void update(const declarative::FilmStrip& props);

    SizeHint getIntrinsicSize() const override;
    juce::Rectangle<int> getOwnBounds(int width, int height) override;
    void paint(juce::Graphics& g) override;

    // The frame the value selects, and its rectangle in the bitmap.
    int frameIndex() const;
    juce::Rectangle<int> frameRectangle(int index) const;

private:
    int frameWidth() const { return image.getWidth() / columns; }
    int frameHeight() const { return image.getHeight() / rows; }
    juce::Rectangle<float> source(juce::Rectangle<int> frame) const;

    juce::Image image;
    int columns = 1, rows = 1;
    int frames = 1; // frames in use, 0 .. columns x rows
    std::optional<juce::Rectangle<int>> sourceRect;
    double scale = 1.0;
    std::optional<juce::Colour> tint;
    double value = 0.0;
};

class KnobController : public virtual juce::Component, public NativeComponentBase
{
public:
    explicit KnobController(ComponentContext&& context);
    // A gesture that began always ends.
    ~KnobController() override;
    void update(const declarative::KnobController& props);

    SizeHint getIntrinsicSize() const override { return {0, 0}; }

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;

    int getDragSensitivity() const { return dragSensitivity; }
    int getFineSensitivity() const { return fineSensitivity; }

private:
    double value = 0.0;
    double dragStartValue = 0.0;
    int dragSensitivity = 200;
    int fineSensitivity = 2000;
    bool gestureActive = false;
    bool pressed = false;
    Action<> onDragStart, onDragEnd, onDoubleClick;
    Action<double> onChange;
};

class Meter : public juce::Component, public NativeComponentBase, public CountedRepaints
{
public:
    explicit Meter(ComponentContext&& context);
    void update(const declarative::Meter& props);

    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

    // The bar's length along the meter's axis of `extent` pixels, for a level.
    int barLength(float level, int extent) const;
    const std::optional<signalFlow::MeterState>& getReading() const { return reading; }

private:
    TriggerBinding binding;
    std::optional<signalFlow::MeterState> reading;
    juce::Colour colour, clipColour, background;
    std::int32_t orientation = 0;
    float minDb = 0.0f, maxDb = 1.0f;
};

class TunerNoteIndicator : public juce::Component, public NativeComponentBase, public CountedRepaints
{
public:
    explicit TunerNoteIndicator(ComponentContext&& context);
    void update(const declarative::TunerNoteIndicator& props);

    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

    const std::optional<int>& getNote() const { return note; }

private:
    TriggerBinding binding;
    std::optional<int> note;
    juce::Colour colour;
    juce::Font font;
};

class TunerOffsetIndicator : public juce::Component,
                             public NativeComponentBase,
                             public CountedRepaints,
                             private juce::Timer
{
public:
    static constexpr int centreDotDiameter = 12;
    static constexpr int needleWidth = 4;
    static constexpr int trackHeight = 2;
    static constexpr int tickMs = 33;

    // Milliseconds from an arbitrary origin; JUCE's high-resolution counter
    // by default.
    using TimeSource = std::function<double()>;

    explicit TunerOffsetIndicator(ComponentContext&& context);
    ~TunerOffsetIndicator() override;
    void update(const declarative::TunerOffsetIndicator& props);

    SizeHint getIntrinsicSize() const override { return {0, 0}; }
    void paint(juce::Graphics& g) override;
    void timerCallback() override;

    // Replaces the clock of the readings and of the needle's glide.
    void setTimeSource(TimeSource source);

    // The needle's left edge in a component `width` pixels wide at the time
    // now; nothing while there is no reading or its cents are not finite.
    std::optional<int> needleX(int width) const;
    bool isTicking() const { return isTimerRunning(); }

private:
    void onReading(const signalFlow::TunerValues& values);

    TimeSource now;
    TriggerBinding binding;
    bool readingPresent = false;
    float startCents = 0.0f, targetCents = 0.0f;
    double lastReadingMs = 0.0;
    double intervalMs = 1.0;
    juce::Colour colour;
};

} // namespace ui::juceBackend
