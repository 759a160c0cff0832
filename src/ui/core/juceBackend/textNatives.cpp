/*
 * Turns declarative text props into JUCE components: two labels that measure or lay out in update
 * and only draw in paint, and an editable field that reports typing through actions. In the field,
 * the text from the props is the reference: user input is read out, compared with it and
 * dispatched, and a later update brings the accepted text back. A helper listens for mouse presses
 * outside the field and takes its focus away, which leads into the same commit path as any other
 * focus loss. Handlers copy their actions and watch for deletion, because a dispatched action may
 * replace the props or destroy the field.
 */
#include "ui/core/juceBackend/textNatives.h"

#include "ui/core/component/action.h"
#include "ui/core/juceBackend/drawingArithmetic.h"
#include "ui/core/juceBackend/fontResolution.h"

#include <string_view>

namespace ui::juceBackend
{

namespace
{
// The length is passed along because a string_view need not end in a null character.
juce::String toJuce(std::string_view text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

constexpr juce::juce_wchar passwordDot = 0x25cf;
} // namespace

// ---------------------------------------------------------------- Label

Label::Label(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    // Mouse clicks go to whatever lies behind the label.
    setInterceptsMouseClicks(false, false);
}

void Label::update(const declarative::Label& props)
{
    const juce::Font resolved = resolveFont(props.font, context.resources);
    // Only text and font affect the size, so a change of colour or justification alone skips the
    // measuring and just repaints.
    if (!(props.text == text) || !(resolved == font))
    {
        text = props.text;
        font = resolved;
        measuredWidth = font.getStringWidthFloat(toJuce(text.view()));
        measuredHeight = font.getHeight();
        ++measurements;
    }
    colour = juce::Colour(props.colour);
    justification = justificationFor(props.justification);
    repaint();
}

SizeHint Label::getIntrinsicSize() const
{
    return {drawing::truncateToSize(measuredWidth), drawing::truncateToSize(measuredHeight)};
}

void Label::paint(juce::Graphics& g)
{
    g.setColour(colour);
    g.setFont(font);
    // The final true lets JUCE shorten the text with an ellipsis when the bounds are narrower than
    // the measured width.
    g.drawText(toJuce(text.view()), getLocalBounds().toFloat(), justification, true);
}

// ---------------------------------------------------------------- MultiLineLabel

MultiLineLabel::MultiLineLabel(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void MultiLineLabel::update(const declarative::MultiLineLabel& props)
{
    const juce::Font resolved = resolveFont(props.font, context.resources);
    const juce::Colour newColour(props.colour);
    const juce::Justification newJustification = justificationFor(props.justification);
    // Everything that goes into the layout has to be compared here; a property left out would keep
    // showing its old value.
    if (props.text == text && resolved == font && newColour == colour && props.maxLines == maxLines &&
        newJustification == justification)
    {
        repaint();
        return;
    }
    text = props.text;
    font = resolved;
    colour = newColour;
    maxLines = props.maxLines;
    justification = newJustification;

    juce::AttributedString attributed;
    const std::string_view all = text.view();
    if (maxLines <= 0)
        attributed.append(toJuce(all));
    else
    {
        // Line by line at the newlines; " ..." after the last line shown when
        // a newline follows it. A carriage return stays in its line.
        std::size_t position = 0;
        int shownLines = 0;
        while (true)
        {
            const std::size_t newline = all.find('\n', position);
            if (newline == std::string_view::npos)
            {
                attributed.append(toJuce(all.substr(position)));
                break;
            }
            attributed.append(toJuce(all.substr(position, newline - position)));
            // With maxLines 2, "a\nb\nc" becomes "a\nb ...", while "a\nb" leaves through the
            // branch above uncut, since no newline follows its second line.
            if (++shownLines >= maxLines)
            {
                attributed.append(" ...");
                break;
            }
            attributed.append("\n");
            position = newline + 1;
        }
    }
    // Font and colour apply to the text already appended, so they are set after the loop.
    attributed.setFont(font);
    attributed.setColour(colour);
    attributed.setJustification(justification);
    shownText = attributed.getText();

    // Lines break only at newlines, never at the component's width.
    layout = juce::TextLayout();
    layout.createLayout(attributed, 10000000.0f, 10000000.0f);
    repaint();
}

SizeHint MultiLineLabel::getIntrinsicSize() const
{
    return {std::max(0, drawing::ceilToInt(layout.getWidth())),
            std::max(0, drawing::ceilToInt(layout.getHeight()))};
}

void MultiLineLabel::paint(juce::Graphics& g)
{
    layout.draw(g, getLocalBounds().toFloat());
}

// ---------------------------------------------------------------- TextEditorDefocuser

TextEditorDefocuser::~TextEditorDefocuser()
{
    // The desktop keeps a plain pointer to this listener, so it must be removed before the object
    // goes.
    setRegistered(false);
}

void TextEditorDefocuser::setRegistered(bool shouldBeRegistered)
{
    // The flag keeps adding and removing paired, so repeated calls with the same value do nothing.
    if (shouldBeRegistered == registered)
        return;
    registered = shouldBeRegistered;
    if (registered)
        juce::Desktop::getInstance().addGlobalMouseListener(this);
    else
        juce::Desktop::getInstance().removeGlobalMouseListener(this);
}

void TextEditorDefocuser::mouseDown(const juce::MouseEvent& event)
{
    // A global listener also hears presses meant for other components; without the focus there is
    // no editing to end. The argument true counts focus held by a child of the entry.
    if (!entry.hasKeyboardFocus(true))
        return;
    // Left and top edges inside, right and bottom outside.
    if (entry.getScreenBounds().contains(event.getScreenPosition()))
        return;
    entry.moveCaretToStartOfLine(false);
    // Losing the focus runs TextEntry::focusLost, which hands out the typed text.
    entry.giveAwayKeyboardFocus();
}

// ---------------------------------------------------------------- TextEntry

TextEntry::TextEntry(ComponentContext&& ownContext)
    : juce::TextEditor(juce::String(), 0), NativeComponentBase(std::move(ownContext))
{
    setIndents(0, 0);
    setBorder(juce::BorderSize<int>(0));
    for (const int id : {backgroundColourId, outlineColourId, focusedOutlineColourId, shadowColourId})
        setColour(id, juce::Colours::transparentBlack);
    onTextChange = [this] { textWasChanged(); };
    onReturnKey = [this] { returnWasPressed(); };
    onEscapeKey = [this] { escapeWasPressed(); };
}

TextEntry::~TextEntry()
{
    // Nothing runs once the entry goes, even when it holds the focus: JUCE's
    // own destructor gives the focus away, and its posted callbacks find no
    // handlers.
    defocuser.setRegistered(false);
    onTextChange = nullptr;
    onReturnKey = nullptr;
    onEscapeKey = nullptr;
}

void TextEntry::update(const declarative::TextEntry& props)
{
    committedText = props.text;
    updateMode = props.updateMode;
    onChange = props.onChange;
    onReturn = props.onReturn;
    onFocusLost = props.onFocusLost;
    selectAllOnFocus = props.selectAllOnFocus;

    // A new font or text colour also applies to the text already shown.
    const juce::Font font = resolveFont(props.font, context.resources);
    // When the font is unchanged, the text already shown needs no restyling.
    if (font == getFont())
        setFont(font);
    else
        applyFontToAllText(font, true);

    setMultiLine(props.multiLine, props.multiLine);
    setReturnKeyStartsNewLine(props.multiLine);
    setInputRestrictions(props.maxLength, juce::String());

    const juce::Colour textColour(props.textColour);
    if (textColour != findColour(textColourId))
        applyColourToAllText(textColour, true);
    setColour(highlightColourId, juce::Colour(props.highlightColour));
    setColour(highlightedTextColourId, juce::Colour(props.highlightedTextColour));

    const juce::Justification justification = justificationFor(props.justification);
    if (justification != getJustificationType())
        setJustification(justification);

    // The false suppresses the change notification, so text set by an update is not dispatched as
    // if the user had typed it.
    setText(juce::String::fromUTF8(committedText.data(), static_cast<int>(committedText.size())), false);

    const juce::juce_wchar passwordCharacter = props.password ? passwordDot : 0;
    if (passwordCharacter != getPasswordCharacter())
        setPasswordCharacter(passwordCharacter); // re-applies the font to the whole text
}

SizeHint TextEntry::getIntrinsicSize() const
{
    // A font height of 14 gives 17.5, rounded up to 18.
    return {0, std::max(0, drawing::ceilToInt(getFont().getHeight() * 1.25))};
}

void TextEntry::paint(juce::Graphics& g)
{
    // Only a field on the screen can take the focus; a snapshot of one that
    // is not showing leaves the first real paint to take it.
    if (focusOnFirstPaint && isShowing())
    {
        // Cleared before grabbing, so the field takes the focus by itself only once and later
        // paints leave it where the user put it.
        focusOnFirstPaint = false;
        grabKeyboardFocus();
    }
    juce::TextEditor::paint(g);
}

void TextEntry::focusGained(FocusChangeType cause)
{
    juce::TextEditor::focusGained(cause);
    if (cause == focusChangedByTabKey || selectAllOnFocus)
    {
        // The first call drops any selection and the second extends one to the line's end, which
        // covers the whole of a single-line text.
        moveCaretToStartOfLine(false);
        moveCaretToEndOfLine(true);
    }
}

void TextEntry::focusLost(FocusChangeType cause)
{
    setCaretPosition(0); // clears the selection
    // The typed text must be read before the props text overwrites it. With "10" in the props and
    // "12" typed, the field shows "10" again while onChange receives "12"; the new value appears
    // once an update brings it.
    const std::string typed = currentText();
    showCommittedText();
    juce::TextEditor::focusLost(cause);

    // Copies: an action may render and replace the props.
    const Action<std::string> change = onChange;
    const Action<> lost = onFocusLost;
    juce::Component::SafePointer<juce::Component> alive(this);
    if (typed != committedText)
        dispatchAction(context, change, typed);
    // The change action may have deleted this entry, and context is a member, so the second
    // dispatch needs the check.
    if (alive != nullptr)
        dispatchAction(context, lost);
}

void TextEntry::parentHierarchyChanged()
{
    juce::TextEditor::parentHierarchyChanged();
    // Also called when a more distant ancestor changes; the parent is then still there and
    // setRegistered returns early.
    defocuser.setRegistered(getParentComponent() != nullptr);
}

std::string TextEntry::currentText() const
{
    return getText().toStdString();
}

void TextEntry::showCommittedText()
{
    // Silent as in update: a notification would send the restored text through textWasChanged as a
    // new change.
    setText(juce::String::fromUTF8(committedText.data(), static_cast<int>(committedText.size())), false);
}

void TextEntry::textWasChanged()
{
    const std::string typed = currentText();
    const Action<std::string> change = onChange;
    // Mode 1 dispatches on each change notification and leaves the typed text in the field; other
    // modes hold it back.
    if (updateMode == 1)
    {
        dispatchAction(context, change, typed);
        return;
    }
    // While the field has the focus the text waits for Return or focus loss.
    if (hasKeyboardFocus(true))
        return;
    // JUCE's callback can arrive after the focus has gone. If focusLost has already restored the
    // props text, typed equals committedText and nothing is dispatched a second time.
    showCommittedText();
    if (typed != committedText)
        dispatchAction(context, change, typed);
}

void TextEntry::returnWasPressed()
{
    // In a multi-line field Return is ordinary input and commits nothing.
    if (getReturnKeyStartsNewLine())
        return;
    const std::string typed = currentText();
    showCommittedText();
    const Action<std::string> change = onChange;
    const Action<std::string> returned = onReturn;
    juce::Component::SafePointer<juce::Component> alive(this);
    // onChange runs first and only for a real difference; onReturn follows even for unchanged
    // text. Both get the local copy, since the field already shows the props text and the first
    // action may replace committedText.
    if (typed != committedText)
        dispatchAction(context, change, typed);
    if (alive != nullptr)
        dispatchAction(context, returned, typed);
}

void TextEntry::escapeWasPressed()
{
    // Drops the pending typing without dispatching an action.
    showCommittedText();
}

} // namespace ui::juceBackend
