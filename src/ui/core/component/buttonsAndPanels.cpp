/*
 * Turns the props of buttons, text buttons, progress bars and titled panels into CDesc trees and
 * computes the colours they draw in. Each render fills fresh records for the inner parts and puts
 * them in a Stack, where an earlier child lies over the later ones, so fills and backgrounds come
 * last. The three buttons take their look from context.state.pressed and route clicks through
 * pressInputArea, whose Actions store the pressed flag that the next render reads. The text
 * buttons share one template and one colour rule, built on the same per-channel mix as
 * lightenColour.
 */
#include "ui/core/component/buttonsAndPanels.h"

#include "ui/core/component/shapeNatives.h"

#include <bit>
#include <utility>

namespace ui::declarative
{

namespace
{
// Every step rounds to single precision on its own: the float stores keep the
// compiler from fusing a multiply and an add, which would change the last bit
// and so, after truncation, a whole step of the result.
int mixChannel(std::uint32_t from, std::uint32_t to, float t, int shift)
{
    const float k = std::bit_cast<float>(std::uint32_t(0x3b808081));
    volatile float toPart = float((to >> shift) & 0xff) * k;
    toPart = toPart * t;
    volatile float oneMinusT = 1.0f - t;
    volatile float fromPart = float((from >> shift) & 0xff) * k;
    fromPart = fromPart * oneMinusT;
    volatile float sum = toPart + fromPart;
    const float scaled = sum * 255.0f;
    // NaN (from a NaN amount) and out-of-range values clamp without an
    // undefined conversion.
    if (!(scaled > 0.0f))
        return 0;
    // An amount outside 0..1 can get here: black to white at t = 1.5 gives 1.5 x 255 = 382.5,
    // which has to stop at 255 or it would spill into the next channel when shifted.
    if (scaled >= 255.0f)
        return 255;
    return static_cast<int>(scaled);
}

Label caption(const UIString& text, std::uint32_t colour)
{
    Label label;
    label.text = text;
    label.font = FontSpec{UIString(), 14, 0};
    label.justification = Alignment::centred;
    label.colour = colour;
    return label;
}
} // namespace

// Alpha is mixed like the other three channels, so a caller that wants it unchanged must pass the
// same alpha at both ends.
std::uint32_t interpolateColour(std::uint32_t from, std::uint32_t to, float t)
{
    std::uint32_t result = 0;
    for (const int shift : {24, 16, 8, 0})
        result |= std::uint32_t(mixChannel(from, to, t, shift)) << shift;
    return result;
}

// Setting the low 24 bits makes the target white with the same alpha: 0x80333333 is mixed toward
// 0x80ffffff.
std::uint32_t lightenColour(std::uint32_t colour, float t)
{
    return interpolateColour(colour, colour | 0x00ffffffu, t);
}

CDesc Button::render(RenderContext<State>& context) const
{
    const std::uint32_t contentColour = enabled ? 0xffffffffu : 0xff777777u;

    CDesc content;
    if (icon)
    {
        Icon glyph;
        glyph.layout.width = 16;
        glyph.layout.height = 16;
        glyph.resource = *icon;
        glyph.scale = 1.0;
        glyph.colour = contentColour;
        HBox row;
        row.layout.margin = 5;
        row.spacing = 5;
        row.children = {std::move(glyph), caption(text, contentColour)};
        content = std::move(row);
    }
    else
    {
        // Without an icon the label carries the margin of 5 that the row carries otherwise, so the
        // inset is the same in both cases.
        Label label = caption(text, contentColour);
        label.layout.margin = 5;
        content = std::move(label);
    }

    Rectangle box;
    box.cornerRadius = 5.0f;
    box.borderWidth = 1.0f;
    box.border = enabled ? 0xffccccccu : 0xff999999u;
    const bool pressed = context.state.pressed;
    // Pressing lightens either fill: 0x33 to 0x55 normally, 0x77 to 0x99 when highlighted. The
    // fill ignores enabled, which shows only in the content and border colours.
    box.fill = highlighted ? (pressed ? 0xff999999u : 0xff777777u) : (pressed ? 0xff555555u : 0xff333333u);

    Stack stack;
    // The input area comes first so that it lies over the caption and the box and receives the
    // clicks on them.
    stack.children = {pressInputArea(context, enabled, onClick, tooltip), std::move(content), std::move(box)};
    return stack;
}

CDesc ProgressBar::render(RenderContext<void>&) const
{
    Rectangle bar;
    // The fraction goes to the layout as given: 0.25 takes a quarter of the inner width. With the
    // centredLeft alignment below, the bar grows from the left edge.
    bar.layout.width = progress;
    bar.layout.height = LayoutSize::Fill{};
    bar.layout.margin = 2;
    bar.layout.alignment = Alignment::centredLeft;
    bar.cornerRadius = 1.0f;
    bar.fill = barColour;
    bar.border = 0x00000000;
    bar.borderWidth = 1.0f;

    Rectangle track;
    track.cornerRadius = 4.0f;
    track.fill = backgroundColour;
    track.border = borderColour;
    track.borderWidth = 1.0f;

    Stack stack;
    stack.children = {std::move(bar), std::move(track)};
    return stack;
}

std::vector<CDesc> hboxWithInputArea(HBox box, InputArea area)
{
    // Built with emplace_back because the elements of a braced list are const: they would be
    // copied into the vector, and copying a CDesc clones its whole subtree.
    std::vector<CDesc> children;
    children.reserve(2);
    children.emplace_back(std::move(box));
    children.emplace_back(std::move(area));
    return children;
}

} // namespace ui::declarative

namespace ui::appComponents
{

namespace decl = ui::declarative;

std::uint32_t textButtonColour(std::uint32_t colour, bool enabled, bool pressed, bool highlighted)
{
    float s = !enabled ? -0.5f : (pressed ? 0.3f : 0.0f);
    if (highlighted)
        s += 0.3f;
    if (s < 0.0f)
        return decl::interpolateColour(colour, colour & 0xff000000u, -s);
    if (s > 0.0f)
        return decl::lightenColour(colour, s);
    // With s at zero the colour is returned untouched, without passing through the truncating mix.
    return colour;
}

namespace
{
// The icon and caption of the text buttons, in the colour of their state.
std::vector<CDesc> iconAndCaption(const std::optional<UIString>& icon, double iconScale, const UIString& text,
                                  const decl::FontSpec& font, std::uint32_t colour, std::int32_t justification)
{
    std::vector<CDesc> children;
    if (icon)
    {
        decl::Icon glyph;
        glyph.layout.width = LayoutSize::Intrinsic{};
        glyph.layout.height = LayoutSize::Intrinsic{};
        glyph.resource = *icon;
        glyph.scale = iconScale;
        glyph.colour = colour;
        children.emplace_back(std::move(glyph));
    }
    // An empty text adds no child at all, so an icon-only button holds just its icon in the box.
    if (!text.view().empty())
    {
        decl::Label label;
        label.text = text;
        label.font = font;
        label.justification = justification;
        label.colour = colour;
        children.emplace_back(std::move(label));
    }
    return children;
}

// Props must offer the fields read here and a State with pressed; Box is the container that sets
// the direction, HBox for a row or VBox for a column. The tooltip is empty because these props
// have none.
template <typename Props, typename Box>
CDesc renderTextButton(const Props& props, RenderContext<typename Props::State>& context,
                       std::int32_t justification)
{
    const std::uint32_t c =
        textButtonColour(props.colour, props.enabled, context.state.pressed, props.highlighted);
    Box box;
    box.spacing = props.spacing;
    box.children = iconAndCaption(props.icon, props.iconScale, props.text, props.font, c, justification);
    decl::Stack stack;
    stack.children = {decl::pressInputArea(context, props.enabled, props.onClick, UIString()), std::move(box)};
    return stack;
}
} // namespace

CDesc TextButton::render(RenderContext<State>& context) const
{
    return renderTextButton<TextButton, decl::HBox>(*this, context, Alignment::centred);
}

CDesc VerticalTextButton::render(RenderContext<State>& context) const
{
    // The caption centred under the icon, which its cell centres.
    return renderTextButton<VerticalTextButton, decl::VBox>(*this, context, Alignment::centredTop);
}

CDesc PanelWithHeader::render(RenderContext<void>&) const
{
    decl::Label heading;
    heading.layout.margin = 5;
    heading.text = title;
    heading.font = decl::FontSpec{UIString(), 16, 0};
    heading.justification = Alignment::centred;
    heading.colour = 0xffffffff;

    decl::Rectangle bar;
    bar.cornerRadius = 4.0f;
    bar.fill = 0xff292929;
    bar.border = 0x00000000;
    bar.borderWidth = 1.0f;

    decl::Stack titleBar;
    titleBar.children = {std::move(heading), std::move(bar)};

    decl::VBox column;
    column.spacing = 0;
    // The content is copied, not moved: render is const, and the props must stay whole for later
    // comparisons and renders.
    column.children = {std::move(titleBar), content};

    decl::Rectangle background;
    background.cornerRadius = 4.0f;
    background.fill = 0xff222222;
    background.border = 0x00000000;
    background.borderWidth = 1.0f;

    decl::Stack stack;
    stack.children = {std::move(column), std::move(background)};
    return stack;
}

} // namespace ui::appComponents
