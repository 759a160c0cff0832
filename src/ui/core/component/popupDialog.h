#pragma once

// Props of the two natives that open something outside the component tree: a
// pop-up menu of entries, and a modal dialog window around a content.

#include "core/persistent.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ui::declarative
{

// One menu entry: what it stands for (handed to the choice's Action) and its
// text. Lists of entries share their storage; a list compared with itself is
// equal without looking at the entries.
struct PopupItem
{
    ComparableAny value;
    UIString text;
    friend bool operator==(const PopupItem&, const PopupItem&) = default;
};

using PopupItems = qdx::core::PersistentVector<PopupItem>;

// An invisible anchor in the tree that opens a one-column menu of `items`:
// below itself and at least as wide as itself when `anchor` is present (only
// its presence counts), else at the mouse position. It opens whenever
// `trigger` fires, or, with `openImmediately`, at creation and at every
// update with differing props (and then does not subscribe). Choosing an
// entry runs onSelect with its value; closing without a choice runs onDismiss.
// Both run after the menu has closed, on a later message.
struct Popup
{
    ComponentKey key;
    LayoutProps layout;
    std::optional<std::int32_t> anchor;
    PopupItems items;
    std::shared_ptr<TriggerState<>> trigger; // may be empty; compared by pointer
    bool openImmediately = false;
    Action<ComparableAny> onSelect;
    Action<> onDismiss;
    friend bool operator==(const Popup&, const Popup&) = default;
};

// Shows `content` in a modal dialog window with a title bar and a close
// button; the close button and Escape close it. It never takes layout space:
// the layout block is carried like everyone's and ignored. A content that
// renders no native opens no window; a later content opens a new one.
struct Dialog
{
    ComponentKey key;
    LayoutProps layout;
    CDesc content;
    UIString title;
    bool resizable = false; // by the border, without a corner resizer
    bool useNativeTitleBar = false;
    std::uint32_t backgroundColour = 0xff000000; // ARGB
    friend bool operator==(const Dialog&, const Dialog&) = default;
};

} // namespace ui::declarative
