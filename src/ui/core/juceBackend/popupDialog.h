#pragma once

// The natives that open something outside the component tree: a pop-up menu
// anchored at an invisible component, and a modal dialog window.
//
// The toolkit calls a menu's entry actions, its completion and a dialog's
// modal callback later, on the message thread; by then the native may be
// gone. Each of those reaches the native only through a weak reference and
// does nothing against a destroyed one, and a popup closes its open menu when
// it goes. Message thread only.

#include "ui/core/component/popupDialog.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/juceBackend/nativeComponentBase.h"
#include "ui/core/juceBackend/singleContainerBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace ui::juceBackend
{

// Draws nothing and takes no clicks; covers the cell its layout gives it.
class Popup : public virtual juce::Component, public NativeComponentBase
{
public:
    explicit Popup(ComponentContext&& context);
    ~Popup() override;

    // Rebuilds the menu; then opens it at once (openImmediately) or
    // subscribes the opening to the trigger, releasing the previous one.
    void update(const declarative::Popup& props);

    SizeHint getIntrinsicSize() const override { return {}; }

    // The menu as the last update built it.
    const juce::PopupMenu& getMenu() const { return menu; }

private:
    // Opens the menu asynchronously: one column; at the anchor and at least as
    // wide when anchored, else at the mouse position.
    void showMenu();

    juce::PopupMenu menu;
    Action<ComparableAny> onSelect;
    Action<> onDismiss;
    bool anchored = false;
    bool menuOpen = false;
    TriggerBinding binding;
};

// A dialog window whose close button calls onClose; Escape hides it, which
// ends its modal state with 0.
class CustomDialogWindow : public juce::DialogWindow
{
public:
    CustomDialogWindow(const juce::String& name, juce::Colour background);
    void closeButtonPressed() override;

    std::function<void()> onClose;
};

// Hands the modal result to `callback`.
class ModalCompletionCallback : public juce::ModalComponentManager::Callback
{
public:
    explicit ModalCompletionCallback(std::function<void(int)> toCall) : callback(std::move(toCall)) {}
    void modalStateFinished(int result) override;

    std::function<void(int)> callback;
};

// Covers nothing and takes no layout space. Its child, the content, lives in
// the window while one is open; the content takes part in the saved state.
class Dialog : public juce::Component, public SingleContainerBase
{
public:
    explicit Dialog(ComponentContext&& context);
    // The window goes first, then the content's native; the toolkit's later
    // modal callback finds nothing.
    ~Dialog() override;

    void update(const declarative::Dialog& props);

    SizeHint getIntrinsicSize() const override { return {}; }
    juce::Rectangle<int> getOwnBounds(int, int) override { return {}; }

    CustomDialogWindow* getWindow() const { return window.get(); }

private:
    void open(const declarative::Dialog& props);
    // Measures the content and places it at that size; the window follows.
    void placeContent();
    // The end of the modal state: the content's native, then the window.
    void completed();

    std::unique_ptr<CustomDialogWindow> window;
};

} // namespace ui::juceBackend
