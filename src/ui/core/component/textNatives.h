#pragma once

// Props of the natives that show and take text. Colours are ARGB (alpha in
// the top byte). Justification values 0 to 8 follow the nine positions of
// Alignment (centred, centred left, ..., bottom right); any other value is
// centred.

#include "ui/core/component/action.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <string>

namespace ui::declarative
{

// The font of every text-drawing props record. Every font is the resource
// manager's default font at `size` times its height factor; `typeface` is
// kept and compared but selects nothing.
struct FontSpec
{
    UIString typeface;
    std::int32_t size = 14;
    // 0 plain, 1 bold, 2 italic, 3 underlined, 4 bold italic, 5 bold
    // underlined, 6 italic underlined, 7 all three; any other value plain.
    std::int32_t style = 0;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// One line of text, cut with an ellipsis when it is wider than its area.
// Clicks pass through to what lies below.
struct Label
{
    ComponentKey key;
    LayoutProps layout;
    UIString text;
    FontSpec font;
    std::int32_t justification = Alignment::centred;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const Label&, const Label&) = default;
};

// Lines broken only at the text's newlines. With `maxLines` above 0, at most
// that many lines show, the last followed by " ..." when more text follows.
struct MultiLineLabel
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t maxLines = 0;
    UIString text;
    FontSpec font;
    std::int32_t justification = Alignment::centred;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const MultiLineLabel&, const MultiLineLabel&) = default;
};

// An editable field. It takes the keyboard focus when it is first shown. In
// commit mode (`updateMode` other than 1) it always shows `text`: what the
// user typed is handed out by onChange on Return or when the focus leaves,
// and shows once the parent renders it back. In live mode (1) every change
// runs onChange. Its width must come from the layout block.
struct TextEntry
{
    ComponentKey key;
    LayoutProps layout;
    std::string text; // UTF-8
    FontSpec font;
    std::uint32_t textColour = 0xff000000;
    std::uint32_t highlightColour = 0xff8080ff;       // selection background
    std::uint32_t highlightedTextColour = 0xff000000; // selected text
    bool password = false;                            // every character shows as U+25CF
    bool multiLine = false;                           // wraps; Return starts a new line
    bool selectAllOnFocus = false; // the line is selected whenever focus arrives, not only by Tab
    std::int32_t updateMode = 0;
    std::int32_t justification = Alignment::centredLeft;
    std::int32_t maxLength = 0; // characters; 0 or less: no limit
    Action<std::string> onChange;
    Action<std::string> onReturn; // single-line fields only
    Action<> onFocusLost;
    friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

} // namespace ui::declarative
