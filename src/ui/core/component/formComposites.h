#pragma once

// The composites that forms are built from: a text field, a password field,
// a combo box (an editor with a chevron that opens a menu) and a read-only
// drop-down. Text editing itself is the TextEntry native's; these only pick
// which native shows the text, with which settings and which of the parent's
// Actions. Menus open through a trigger kept in the slot "showMenu", the same
// state in every render, so the Popup native is not re-subscribed.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ui::declarative
{

// A one-line or multi-line field in a dark rounded box; read-only, a grey
// label (nothing for an empty text).
struct InputField
{
    ComponentKey key;
    LayoutProps layout;
    std::string text;
    bool multiLine = false;
    std::int32_t updateMode = 0; // 1: every change at once; else on commit
    std::int32_t maxLength = 0;  // 0 or less: no limit
    Action<std::string> onChange;
    Action<std::string> onReturn;
    bool editable = true;

    // Nothing reads or changes it: the editing state lives in the editor.
    struct State
    {
        bool unused = false;
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    // The editor or the label; an empty description when read-only and empty.
    CDesc renderBody() const;
    friend bool operator==(const InputField&, const InputField&) = default;
};

// A one-line field that never shows its text: the editor masks it, and the
// read-only label shows one U+25CF per character.
struct PasswordField
{
    ComponentKey key;
    LayoutProps layout;
    std::string text;
    std::int32_t maxLength = 0;
    Action<std::string> onChange;
    Action<std::string> onReturn;
    bool editable = true;

    struct State
    {
        bool unused = false;
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const PasswordField&, const PasswordField&) = default;
};

// An editor with a chevron at its right edge that opens the menu of items.
// Choosing runs onSelect and leaves the editor's text as `text` says: the
// parent changes it in response if it wants to.
struct ComboBox
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t justification = Alignment::centred;
    UIString text;
    PopupItems items;
    std::int32_t maxLength = 0;
    Action<ComparableAny> onSelect;
    Action<std::string> onTextChange; // on commit

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const ComboBox&, const ComboBox&) = default;
};

// Shows the text of the first entry whose value equals `selected` (empty for
// none) and opens the menu on a press anywhere on it.
struct DropDown
{
    ComponentKey key;
    LayoutProps layout;
    FontSpec font;
    std::optional<ComparableAny> selected;
    PopupItems items;
    Action<ComparableAny> onSelect;

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const DropDown&, const DropDown&) = default;
};

// The key of the fields' editor. Text keys compare by address: this one
// array is the key everywhere.
inline constexpr char fieldEditorKey[] = "entry";

// One U+25CF for each code point of UTF-8 text.
std::string maskedText(const std::string& text);

} // namespace ui::declarative
