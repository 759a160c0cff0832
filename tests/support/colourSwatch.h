#pragma once

// A leaf native that fills its whole area with one colour and reports the
// intrinsic size its props give: drawing tests find where (and how opaque) a
// component ended up by the ink of its colour. Registered through CountedUI's
// or PlainUI's `extra`.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace uiTest
{

struct Swatch
{
    ComponentKey key;
    LayoutProps layout;
    std::uint32_t colour = 0xffff0000; // ARGB
    SizeHint size;
    friend bool operator==(const Swatch&, const Swatch&) = default;
};

class SwatchNative : public juce::Component, public ui::juceBackend::NativeComponentBase
{
public:
    explicit SwatchNative(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext)) {}
    void update(const Swatch& next)
    {
        props = next;
        repaint();
    }
    SizeHint getIntrinsicSize() const override { return props.size; }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(props.colour)); }

    Swatch props;
};

inline void registerSwatch(NativeComponentRegistry& registry)
{
    registry.registerNativeComponent<Swatch, SwatchNative>();
}

inline Swatch swatch(ComponentKey key, std::uint32_t colour, SizeHint size = {}, LayoutProps layout = {})
{
    return Swatch{std::move(key), layout, colour, size};
}

} // namespace uiTest
