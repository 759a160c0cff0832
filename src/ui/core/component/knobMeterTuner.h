#pragma once

// Props of the natives that show and change audio values: the film strip of
// a rotary knob, the invisible drag area over it, the level meter and the
// tuner's note and needle. The meter and tuner displays listen to trigger
// states that the editor fires with the signal flow's readings; they repaint
// without any render.
//
// Props come from code and from readings of the audio engine: NaN, infinite
// and out-of-range numbers draw nothing or something clamped, never
// undefined arithmetic.

#include "core/meterReadings.h"
#include "ui/core/component/action.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/component/uiString.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ui::declarative
{

// One frame of a bitmap strip, chosen by `value` from 0 to 1. Frames run
// along a row of `columns`, then on to the next of `rows`. A vertical knob
// strip of 127 frames: columns 1, rows 127, frames -1, scale 0.5.
struct FilmStrip
{
    ComponentKey key;
    LayoutProps layout;
    UIString resource;
    std::int32_t columns = 1; // below 1 counts as 1
    std::int32_t rows = 1;    // below 1 counts as 1
    std::int32_t frames = -1; // negative: columns x rows; never more than that
    std::optional<juce::Rectangle<int>> sourceRect; // part of a frame fitted to the cell
    double scale = 1.0;
    std::optional<std::uint32_t> tint; // the frame's alpha channel filled with this colour
    double value = 0.0;                // not finite: frame 0
    friend bool operator==(const FilmStrip&, const FilmStrip&) = default;
};

// An invisible area that turns vertical drags into values: dragging up by
// `dragSensitivity` pixels (`fineSensitivity` with Shift) raises the value by
// 1. It never changes its own value: the next drag starts from the value of
// the latest props.
struct KnobController
{
    ComponentKey key;
    LayoutProps layout;
    double value = 0.0;
    double dragSensitivity = 200.0; // pixels; below 1 counts as 1
    double fineSensitivity = 2000.0;
    Action<> onDragStart;
    Action<> onDragEnd;
    Action<double> onChange; // on every drag event
    Action<> onDoubleClick;
    friend bool operator==(const KnobController&, const KnobController&) = default;
};

// Orientations of a meter: the side its bar grows from.
struct MeterOrientation
{
    enum : std::int32_t
    {
        fromLeft = 0,
        fromBottom = 1,
        fromRight = 2,
        fromTop = 3,
    };
};

// A level bar on a dB scale linear from `minDb` (empty) to `maxDb` (full),
// drawn in `clipColour` while the reading reports clipping. Silence (minus
// infinity), NaN and an empty range draw no bar.
struct Meter
{
    ComponentKey key;
    LayoutProps layout;
    std::uint32_t colour = 0xff00ff00;
    std::uint32_t clipColour = 0xffff0000;
    std::uint32_t background = 0; // transparent: nothing behind the bar
    std::int32_t orientation = MeterOrientation::fromLeft;
    float minDb = 0.0f;
    float maxDb = 1.0f;
    std::shared_ptr<TriggerState<signalFlow::MeterState>> trigger; // may be empty; compared by pointer
    friend bool operator==(const Meter&, const Meter&) = default;
};

// The name of the nearest note while the tuner hears a signal.
struct TunerNoteIndicator
{
    ComponentKey key;
    LayoutProps layout;
    std::uint32_t colour = 0xffffffff;
    FontSpec font;
    std::shared_ptr<TriggerState<signalFlow::TunerValues>> trigger; // may be empty
    friend bool operator==(const TunerNoteIndicator&, const TunerNoteIndicator&) = default;
};

// A track, a centre dot and a needle that glides from the previous estimate
// to the latest one over the time that passed between the two.
struct TunerOffsetIndicator
{
    ComponentKey key;
    LayoutProps layout;
    std::uint32_t colour = 0xffffffff;
    std::shared_ptr<TriggerState<signalFlow::TunerValues>> trigger; // may be empty
    friend bool operator==(const TunerOffsetIndicator&, const TunerOffsetIndicator&) = default;
};

// Note names by the tuner's note index: 0 is A, 11 is A flat.
inline constexpr std::array<std::string_view, 12> tunerNoteNames{"A",  "Bb", "B",  "C", "Db", "D",
                                                                 "Eb", "E",  "F", "Gb", "G",  "Ab"};

} // namespace ui::declarative
