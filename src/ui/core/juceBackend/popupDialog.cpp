/*
 * Opens a pop-up menu or a modal window on behalf of natives that draw nothing in their own place.
 * Popup::update builds the menu, and showMenu is then reached at once or through the trigger; the
 * choice or dismissal comes back later as an Action. Dialog::update opens a window when there is
 * none and otherwise restyles the open one, until the end of the modal state leads to completed,
 * which drops content and window. Callbacks that the toolkit keeps hold a SafePointer, because the
 * native may be destroyed before they run.
 */
#include "ui/core/juceBackend/popupDialog.h"

#include "ui/core/juceBackend/guardedCallback.h"

#include <utility>

namespace ui::juceBackend
{

namespace
{
// The length is passed in bytes, so the view needs no terminator: a text of one two-byte character
// has size 2.
juce::String textOf(const UIString& text)
{
    const auto view = text.view();
    return juce::String::fromUTF8(view.data(), static_cast<int>(view.size()));
}
} // namespace

Popup::Popup(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

Popup::~Popup()
{
    // The menu's entry actions and completion find this popup gone; its open
    // menu closes with it.
    if (menuOpen)
        runGuarded("Popup::~Popup", [] { juce::PopupMenu::dismissAllActiveMenus(); });
    // The subscriber captured a bare this, so the subscription must not outlive the popup.
    binding.release();
}

void Popup::update(const declarative::Popup& props)
{
    // Without this, entries would be appended to those of the previous update.
    menu.clear();
    onSelect = props.onSelect;
    onDismiss = props.onDismiss;
    anchored = props.anchor.has_value();

    const SafePointer<Popup> self(this);
    for (const declarative::PopupItem& item : props.items)
    {
        // Identifier -1 for every entry: never 0, the result of no choice.
        menu.addItem(textOf(item.text),
                     [self, item]
                     {
                         runGuarded("Popup menu entry",
                                    [&]
                                    {
                                        // The value was copied into the entry, but onSelect is
                                        // read at the moment of the choice: after an update in
                                        // between, the entry's own value goes to the newer Action.
                                        if (Popup* popup = self.getComponent())
                                            dispatchAction(popup->context, popup->onSelect, item.value);
                                    });
                     });
    }

    // Every update with this flag set shows the menu again, and the trigger is not looked at.
    if (props.openImmediately)
    {
        showMenu();
        return;
    }
    // Stays empty when the props have no trigger; moving it in then leaves the popup without a
    // subscription.
    TriggerBinding next;
    if (props.trigger)
        next = props.trigger->subscribe([this] { showMenu(); });
    binding = std::move(next);
}

void Popup::showMenu()
{
    const SafePointer<Popup> self(this);
    if (menu.getNumItems() == 0)
    {
        // JUCE opens no window for an empty menu and never calls its
        // completion: it counts as a menu closed at once without a choice, so
        // a screen waiting for the dismissal is not left waiting.
        juce::MessageManager::callAsync(
            [self]
            {
                runGuarded("Popup empty menu",
                           [&]
                           {
                               if (Popup* popup = self.getComponent())
                                   dispatchAction(popup->context, popup->onDismiss);
                           });
            });
        return;
    }

    auto options = juce::PopupMenu::Options().withMaximumNumColumns(1).withDeletionCheck(*this);
    // The popup's own cell is the anchor: if it is 120 wide, the menu is at least 120 wide, and
    // wider if its entries need it.
    if (anchored)
        options = options.withTargetComponent(this).withMinimumWidth(getWidth());

    // Set before the menu opens and cleared only by the completion, so the destructor knows
    // whether a menu is left to close.
    menuOpen = true;
    menu.showMenuAsync(options,
                       [self](int result)
                       {
                           runGuarded("Popup menu completion",
                                      [&]
                                      {
                                          Popup* popup = self.getComponent();
                                          if (popup == nullptr)
                                              return;
                                          // Cleared before the Action runs: if that Action
                                          // destroys this popup, the destructor must not dismiss
                                          // menus, since that call closes every active one.
                                          popup->menuOpen = false;
                                          // An entry yields -1 and has its own action, so a choice
                                          // never also counts as a dismissal.
                                          if (result == 0)
                                              dispatchAction(popup->context, popup->onDismiss);
                                      });
                       });
}

// ---------------------------------------------------------------------------

CustomDialogWindow::CustomDialogWindow(const juce::String& name, juce::Colour background)
    : juce::DialogWindow(name, background, true, true, 1.0f)
{
}

void CustomDialogWindow::closeButtonPressed()
{
    // The click does not delete the window from inside its own button handler; the window goes
    // later, in the modal callback.
    if (onClose)
        onClose();
}

void ModalCompletionCallback::modalStateFinished(int result)
{
    runGuarded("ModalCompletionCallback::modalStateFinished",
               [&]
               {
                   if (callback)
                       callback(result);
               });
}

// ---------------------------------------------------------------------------

Dialog::Dialog(ComponentContext&& ownContext) : SingleContainerBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

Dialog::~Dialog()
{
    runGuarded("Dialog::~Dialog",
               [this]
               {
                   // The window shows the content without owning it, so the child has to be
                   // released separately.
                   window.reset();
                   child.reset();
               });
}

void Dialog::update(const declarative::Dialog& props)
{
    if (window == nullptr)
    {
        open(props);
        return;
    }

    const juce::Colour background(props.backgroundColour);
    window->setColour(juce::ResizableWindow::backgroundColourId, background);
    // Only alpha 255 counts as opaque; at 254 JUCE must still paint what lies behind the window.
    window->setOpaque(background.getAlpha() == 255);
    window->repaint();
    // Both the title bar (the window's name) and the accessible title follow
    // the current text.
    const juce::String title = textOf(props.title);
    window->setName(title);
    window->setTitle(title);
    window->setResizable(props.resizable, false);
    window->setUsingNativeTitleBar(props.useNativeTitleBar);

    // On false the content is neither measured nor handed over again.
    if (!context.reconcileChild(child, props.content))
        return;
    if (juce::Component* content = juceComponentOf(child.native.get()))
    {
        placeContent();
        window->setContentNonOwned(content, true);
    }
    else
        window.reset();
}

void Dialog::open(const declarative::Dialog& props)
{
    context.reconcileChild(child, props.content);
    juce::Component* content = juceComponentOf(child.native.get());
    // No window is made, so window stays null and the next update tries to open again.
    if (content == nullptr)
        return;
    placeContent();

    window = std::make_unique<CustomDialogWindow>(textOf(props.title), juce::Colour(props.backgroundColour));
    window->setTitleBarButtonsRequired(juce::DocumentWindow::closeButton, false);
    // The content already has its size, and true fits the window around it: content of 400 by 300
    // gives a window of that size plus border and title bar. Centring reads the resulting size and
    // so comes after.
    window->setContentNonOwned(content, true);
    window->centreAroundComponent(nullptr, window->getWidth(), window->getHeight());
    window->setResizable(props.resizable, false);
    window->setUsingNativeTitleBar(props.useNativeTitleBar);

    CustomDialogWindow* opened = window.get();
    // The bare pointer is enough, as the window owns this function and the function cannot outlive
    // it.
    window->onClose = [opened] { opened->exitModalState(0); };

    const SafePointer<Dialog> self(this);
    // The modal manager takes over the callback object. The last argument is false because the
    // unique_ptr owns the window; deletion on dismissal would free it twice.
    window->enterModalState(true, new ModalCompletionCallback(
                                      [self](int)
                                      {
                                          if (Dialog* dialog = self.getComponent())
                                              dialog->completed();
                                      }),
                            false);
}

void Dialog::placeContent()
{
    const SizeHint size = child.getIntrinsicSize();
    child.setBounds({0, 0, size.width, size.height});
}

void Dialog::completed()
{
    // Moved out first, so child no longer holds the content while its native is being destroyed.
    // With window null again, a later update takes the opening path.
    NativeComponentWrapper content = std::move(child);
    content.reset();
    window.reset();
}

} // namespace ui::juceBackend
