/*
 * Describes form fields as stacks of natives, listed front to back with the rounded box last.
 * Text, limits and the parent's Actions go from the props straight into an editor, or the text
 * alone into a label when a field is read-only. The two fields with menus make one trigger per
 * render call and share it: an input area's press fires it and the popup listens to its state.
 * Nothing here keeps a value, so an edit shows up in the props only once the parent passes it
 * back.
 */
#include "ui/core/component/formComposites.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"

#include <utility>

namespace ui::declarative
{

namespace
{
const FontSpec fieldFont{UIString(), 14, 0};
const char* const chevron = "icons/chevron-down.svg";

Rectangle fieldBox(std::uint32_t border)
{
    Rectangle box;
    box.cornerRadius = 5.0f;
    box.fill = 0xff333333;
    box.border = border;
    box.borderWidth = 1.0f;
    return box;
}

// Sets what the text and password fields have in common. Password, multiLine, updateMode and
// justification are left for the caller to set.
TextEntry fieldEditor(const std::string& text, std::int32_t maxLength, const Action<std::string>& onChange,
                      const Action<std::string>& onReturn)
{
    TextEntry entry;
    entry.key = fieldEditorKey;
    entry.layout.margin = 6;
    entry.text = text;
    entry.font = fieldFont;
    entry.textColour = 0xffcccccc;
    entry.highlightColour = 0xff6666cc;
    entry.highlightedTextColour = 0xffffffff;
    entry.selectAllOnFocus = false;
    entry.maxLength = maxLength;
    entry.onChange = onChange;
    entry.onReturn = onReturn;
    return entry;
}

Label readOnlyLabel(std::string text)
{
    Label label;
    label.layout.margin = 6;
    label.text = UIString(std::move(text));
    label.font = fieldFont;
    label.justification = Alignment::centredLeft;
    label.colour = 0xff999999;
    return label;
}

// The body over the box; the box alone when there is no body.
CDesc fieldStack(CDesc body, bool editable)
{
    Stack stack;
    // A read-only field with empty text has an empty description as its body, which must not
    // become a child.
    if (body.get() != nullptr)
        stack.children.push_back(std::move(body));
    stack.children.push_back(fieldBox(editable ? 0xffccccccu : 0xff999999u));
    return stack;
}

// The chevron that opens the menu, at the right end of a field and clear of
// its border: 14 pixels square, centred in the field's last 32 pixels. It is
// fitted by what it draws, so without the margin it would fill its cell up to
// the border and over it.
Icon chevronIcon()
{
    constexpr std::int32_t size = 14;
    constexpr std::int32_t column = 32;
    Icon icon;
    icon.layout.width = size;
    icon.layout.height = size;
    // (32 - 14) / 2 = 9, so 9 pixels of margin, 14 of icon and 9 more fill the 32 pixel column.
    icon.layout.margin = (column - size) / 2;
    icon.layout.alignment = Alignment::centredRight;
    icon.resource = chevron;
    icon.scale = 1.0;
    icon.colour = 0xffffffff;
    return icon;
}

Popup menuFor(const PopupItems& items, const Trigger<>& trigger, const Action<ComparableAny>& onSelect)
{
    Popup popup;
    popup.anchor = 4;
    popup.items = items; // shares the entries
    // Only the state goes to the popup; the caller must wire the same trigger's fire to a press,
    // or the menu has nothing to open it.
    popup.trigger = trigger.state;
    popup.openImmediately = false;
    popup.onSelect = onSelect;
    return popup;
}
} // namespace

std::string maskedText(const std::string& text)
{
    std::string masked;
    // For "é", bytes c3 a9, c3 masks to c0 and adds a circle, while a9 masks to 80 and is skipped.
    // Empty text gives an empty result.
    for (const char c : text)
        // Every byte that does not continue a sequence starts a code point.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80)
            masked += "\xe2\x97\x8f";
    return masked;
}

CDesc InputField::renderBody() const
{
    if (editable)
    {
        TextEntry entry = fieldEditor(text, maxLength, onChange, onReturn);
        entry.password = false;
        entry.multiLine = multiLine;
        entry.updateMode = updateMode;
        // Several lines start at the top; a single line is centred vertically.
        entry.justification = multiLine ? Alignment::topLeft : Alignment::centredLeft;
        return entry;
    }
    if (!text.empty())
        return readOnlyLabel(text);
    // fieldStack turns this into the bare box.
    return {};
}

CDesc InputField::render(RenderContext<State>&) const
{
    return fieldStack(renderBody(), editable);
}

CDesc PasswordField::render(RenderContext<State>&) const
{
    CDesc body;
    if (editable)
    {
        TextEntry entry = fieldEditor(text, maxLength, onChange, onReturn);
        // The editor is given the real text and hides it itself, whereas the label below has no
        // such setting and must get text that is already masked.
        entry.password = true;
        entry.multiLine = false;
        entry.updateMode = 0;
        entry.justification = Alignment::centredLeft;
        body = std::move(entry);
    }
    else if (!text.empty())
        body = readOnlyLabel(maskedText(text));
    return fieldStack(std::move(body), editable);
}

CDesc ComboBox::render(RenderContext<void>& context) const
{
    const Trigger<> trigger = context.makeTrigger<>("showMenu");

    InputArea press;
    press.onMouseDown = trigger.fire;
    Stack chevronColumn;
    // This width has to match the column constant in chevronIcon, whose margin centres the icon
    // for 32 pixels.
    chevronColumn.layout.width = 32;
    chevronColumn.layout.height = LayoutSize::Fill{};
    chevronColumn.layout.alignment = Alignment::centredRight;
    chevronColumn.children = {std::move(press), chevronIcon()};

    TextEntry entry;
    entry.layout.margin = 4;
    entry.text = text.toStdString();
    entry.font = fieldFont;
    entry.textColour = 0xffffffff;
    entry.highlightColour = 0xff6666cc;
    entry.highlightedTextColour = 0xffffffff;
    entry.password = false;
    entry.multiLine = false;
    entry.selectAllOnFocus = false;
    entry.updateMode = 0;
    entry.justification = justification;
    entry.maxLength = maxLength;
    entry.onChange = onTextChange;

    Stack stack;
    // The chevron column comes before the editor and so lies over it: a press in the last 32
    // pixels opens the menu, and one further left reaches the editor.
    stack.children = {menuFor(items, trigger, onSelect), std::move(chevronColumn), std::move(entry),
                      fieldBox(0xffcccccc)};
    return stack;
}

CDesc DropDown::render(RenderContext<void>& context) const
{
    const Trigger<> trigger = context.makeTrigger<>("showMenu");

    // Stays empty also when the selected value matches no item. With values 1, 2, 2 and 2
    // selected, the break keeps the second item's text.
    UIString shown;
    if (selected)
        for (const PopupItem& item : items)
            if (item.value == *selected)
            {
                shown = item.text;
                break;
            }

    InputArea press;
    press.onMouseDown = trigger.fire;
    Label label;
    label.text = shown;
    label.font = font;
    label.justification = Alignment::centred;
    label.colour = 0xffffffff;

    Stack stack;
    // The press area has no width of its own and precedes the chevron and label, so neither covers
    // it.
    stack.children = {menuFor(items, trigger, onSelect), std::move(press), chevronIcon(), std::move(label),
                      fieldBox(0xffcccccc)};
    return stack;
}

} // namespace ui::declarative
