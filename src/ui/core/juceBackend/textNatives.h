#pragma once

// The natives that show and take text. Fonts come from the resource manager
// of their context through resolveFont; text is measured and laid out in the
// update, never in paint.

#include "ui/core/component/textNatives.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace ui::juceBackend
{

// One line; the intrinsic size is the full text's width and the font's
// height, whatever the area it is given. Measures only when the text or the
// font changed.
class Label : public juce::Component, public NativeComponentBase
{
public:
    explicit Label(ComponentContext&& context);
    void update(const declarative::Label& props);

    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

    // How often the text has been measured (each change of text or font).
    int measureCount() const { return measurements; }

private:
    UIString text;
    juce::Font font;
    juce::Colour colour;
    juce::Justification justification = juce::Justification::centred;
    float measuredWidth = 0.0f;
    float measuredHeight = 0.0f;
    int measurements = 0;
};

// Lines broken only at newlines (never at the component's width). The layout
// is rebuilt when the text, font, colour, line limit or justification change.
class MultiLineLabel : public juce::Component, public NativeComponentBase
{
public:
    explicit MultiLineLabel(ComponentContext&& context);
    void update(const declarative::MultiLineLabel& props);

    // The layout's width and height, rounded up.
    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

    // The text as laid out (the lines shown, and " ..." when cut).
    const juce::String& getShownText() const { return shownText; }
    const juce::TextLayout& getLayout() const { return layout; }

private:
    UIString text;
    juce::Font font;
    juce::Colour colour;
    int maxLines = -1; // so that the first update always builds
    juce::Justification justification = juce::Justification::topLeft;
    juce::String shownText;
    juce::TextLayout layout;
};

class TextEntry;

// Ends editing when the user presses the mouse anywhere outside its entry:
// registered as a global mouse listener while the entry has a parent.
class TextEditorDefocuser : public juce::MouseListener
{
public:
    explicit TextEditorDefocuser(TextEntry& owner) : entry(owner) {}
    ~TextEditorDefocuser() override;
    TextEditorDefocuser(const TextEditorDefocuser&) = delete;
    TextEditorDefocuser& operator=(const TextEditorDefocuser&) = delete;

    // Registers or unregisters as the entry's parent comes or goes.
    void setRegistered(bool shouldBeRegistered);
    bool isRegistered() const { return registered; }

    void mouseDown(const juce::MouseEvent& event) override;

private:
    TextEntry& entry;
    bool registered = false;
};

// A juce::TextEditor whose typing becomes Actions. JUCE delivers its change,
// Return and Escape callbacks asynchronously, after the key. In commit mode
// the field shows the props text again as soon as it hands typed text out.
class TextEntry : public juce::TextEditor, public NativeComponentBase
{
public:
    explicit TextEntry(ComponentContext&& context);
    ~TextEntry() override;

    void update(const declarative::TextEntry& props);

    // {0, the font's height x 1.25 rounded up}: the width comes from the layout block.
    SizeHint getIntrinsicSize() const override;

    void paint(juce::Graphics& g) override;
    void focusGained(FocusChangeType cause) override;
    void focusLost(FocusChangeType cause) override;
    void parentHierarchyChanged() override;

    const TextEditorDefocuser& getDefocuser() const { return defocuser; }

private:
    void textWasChanged();
    void returnWasPressed();
    void escapeWasPressed();
    std::string currentText() const;
    void showCommittedText();

    std::string committedText;
    int updateMode = 0;
    Action<std::string> onChange;
    Action<std::string> onReturn;
    Action<> onFocusLost;
    bool selectAllOnFocus = false;
    bool focusOnFirstPaint = true;
    TextEditorDefocuser defocuser{*this};
};

} // namespace ui::juceBackend
