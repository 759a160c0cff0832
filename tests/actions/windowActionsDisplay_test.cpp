#include "actions/windowActions.h"

#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"

#include "ui/appActions/appActions.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace windowActionsDisplay_test
{
using editorTest::EditorHost;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// The test display through a connection of the test's own, watching the
// root window as a window manager does: the requests a program sends there
// (to be minimised, say) arrive here even though no manager acts on them.
// Xlib is loaded at run time, as JUCE loads it; its headers stay out of the
// test program, whose other files use names they define as macros.
class RootWatcher
{
public:
    RootWatcher()
    {
        library = dlopen("libX11.so.6", RTLD_NOW | RTLD_NODELETE);
        if (library == nullptr)
            return;
        load(openDisplay, "XOpenDisplay");
        load(closeDisplay, "XCloseDisplay");
        load(defaultRoot, "XDefaultRootWindow");
        load(selectInput, "XSelectInput");
        load(pending, "XPending");
        load(nextEvent, "XNextEvent");
        load(internAtom, "XInternAtom");
        load(sync, "XSync");
        load(selectionOwner, "XGetSelectionOwner");
        load(createWindow, "XCreateSimpleWindow");
        load(destroyWindow, "XDestroyWindow");
        load(convertSelection, "XConvertSelection");
        load(getWindowProperty, "XGetWindowProperty");
        load(freeData, "XFree");
        if (openDisplay == nullptr || (display = openDisplay(nullptr)) == nullptr)
            return;
        constexpr long substructureNotifyMask = 1L << 19;
        selectInput(display, defaultRoot(display), substructureNotifyMask);
        sync(display, 0);
    }
    ~RootWatcher()
    {
        if (display != nullptr)
            closeDisplay(display);
    }
    RootWatcher(const RootWatcher&) = delete;
    RootWatcher& operator=(const RootWatcher&) = delete;

    bool ready() const { return display != nullptr; }

    // True once a request to iconify `window` reached the root window.
    bool sawIconifyRequest(unsigned long window)
    {
        constexpr int clientMessage = 33;
        constexpr long iconicState = 3;
        const unsigned long changeState = internAtom(display, "WM_CHANGE_STATE", 0);
        sync(display, 0);
        while (pending(display) > 0)
        {
            Event event{};
            nextEvent(display, &event);
            if (event.client.type == clientMessage && event.client.messageType == changeState &&
                event.client.window == window && event.client.data[0] == iconicState)
                return true;
        }
        return false;
    }

    // The clipboard's text as another program reads it: asked of the
    // selection's owner as UTF-8, while `pump` lets the owner answer.
    // Nothing when no owner answers in time.
    std::optional<std::string> readClipboard(const std::function<void()>& pump)
    {
        constexpr int selectionNotify = 31;
        const unsigned long clipboard = internAtom(display, "CLIPBOARD", 0);
        // The owner's claim reaches the server when its connection is next flushed.
        for (int attempt = 0; attempt < 50 && selectionOwner(display, clipboard) == 0; ++attempt)
            pump();
        if (selectionOwner(display, clipboard) == 0)
            return std::nullopt;
        const unsigned long utf8 = internAtom(display, "UTF8_STRING", 0);
        const unsigned long property = internAtom(display, "GRAVELUME_TEST_CLIPBOARD", 0);
        const unsigned long requestor = createWindow(display, defaultRoot(display), 0, 0, 1, 1, 0, 0, 0);
        convertSelection(display, clipboard, utf8, property, requestor, 0);
        sync(display, 0);
        std::optional<std::string> text;
        for (int attempt = 0; attempt < 100 && !text; ++attempt)
        {
            pump();
            while (pending(display) > 0 && !text)
            {
                Event event{};
                nextEvent(display, &event);
                if (event.selection.type != selectionNotify || event.selection.requestor != requestor)
                    continue;
                if (event.selection.property == 0)
                    return std::nullopt; // refused
                unsigned long type = 0, count = 0, after = 0;
                int format = 0;
                unsigned char* data = nullptr;
                getWindowProperty(display, requestor, property, 0, 1 << 16, 1, 0, &type, &format, &count, &after,
                                  &data);
                if (data != nullptr)
                {
                    text = std::string(reinterpret_cast<const char*>(data), count);
                    freeData(data);
                }
            }
        }
        destroyWindow(display, requestor);
        return text;
    }

private:
    // Xlib's XClientMessageEvent, and its event union's size.
    struct ClientMessage
    {
        int type;
        unsigned long serial;
        int sendEvent;
        void* display;
        unsigned long window;
        unsigned long messageType;
        int format;
        long data[5];
    };
    // Xlib's XSelectionEvent.
    struct Selection
    {
        int type;
        unsigned long serial;
        int sendEvent;
        void* display;
        unsigned long requestor;
        unsigned long selection;
        unsigned long target;
        unsigned long property;
        unsigned long time;
    };
    union Event
    {
        ClientMessage client;
        Selection selection;
        long pad[24];
    };

    template <typename F> void load(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(library, name));
    }

    void* library = nullptr;
    void* display = nullptr;
    void* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(void*) = nullptr;
    unsigned long (*defaultRoot)(void*) = nullptr;
    int (*selectInput)(void*, unsigned long, long) = nullptr;
    int (*pending)(void*) = nullptr;
    int (*nextEvent)(void*, Event*) = nullptr;
    unsigned long (*internAtom)(void*, const char*, int) = nullptr;
    int (*sync)(void*, int) = nullptr;
    unsigned long (*selectionOwner)(void*, unsigned long) = nullptr;
    unsigned long (*createWindow)(void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long,
                                  unsigned long) = nullptr;
    int (*destroyWindow)(void*, unsigned long) = nullptr;
    int (*convertSelection)(void*, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) =
        nullptr;
    int (*getWindowProperty)(void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*,
                             int*, unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*freeData)(void*) = nullptr;
};

void dispatch(EditorHost& host, const ComparableAny& record)
{
    host.editor->dispatchExternalAction(record);
    ASSERT_TRUE(host.pumpUntilRendered());
}

// The standalone program's window on the test display: enlarging it gives it
// the bounds computed from the user area JUCE reports for that display, and
// minimising sends the display the request to iconify it (no window manager
// runs there to act on it, so the window's state stays as it was).
TEST(WindowActionsDisplay, TheHostWindowIsFittedToItsDisplayAndAskedToMinimise)
{
    REQUIRE_TEST_DISPLAY();
    editorTest::FakeStandaloneHost fake;
    EditorHost host;
    host.open(true);
    juce::ResizableWindow& window = *host.window;
    ASSERT_TRUE(testSupport::pumpUntil([&] { return window.isShowing() && window.getPeer() != nullptr; }));
    ASSERT_EQ(host.editor->getHostWindow(), &window);

    window.setBounds(40, 30, 1372, 852);
    const juce::Rectangle<int> before = window.getBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(before);
    ASSERT_NE(display, nullptr);
    const auto expected = windowActions::maximisedBounds(before, display->userArea);
    ASSERT_TRUE(expected.has_value());
    dispatch(host, ComparableAny(appActions::MaximizeWindow{}));
    EXPECT_EQ(window.getBounds(), *expected) << display->userArea.toString();
    EXPECT_TRUE(window.getWidth() == display->userArea.getWidth() ||
                window.getHeight() == display->userArea.getHeight());

    RootWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    const auto handle = reinterpret_cast<std::uintptr_t>(window.getPeer()->getNativeHandle());
    dispatch(host, ComparableAny(appActions::MinimizeWindow{}));
    EXPECT_TRUE(testSupport::pumpUntil([&] { return watcher.sawIconifyRequest(handle); }, 1000));
}

// Text copied by the action is on the display's clipboard: another program
// on the display reads it back as it was, non-ASCII characters included.
TEST(WindowActionsDisplay, CopiedTextRoundTripsThroughTheDisplaysClipboard)
{
    REQUIRE_TEST_DISPLAY();
    EditorHost host;
    host.open(true);
    RootWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    const std::string text = "\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80"; // "Ä € 😀"
    dispatch(host, ComparableAny(appActions::CopyToClipboard{text}));
    EXPECT_EQ(watcher.readClipboard([] { testSupport::pumpMessages(10); }), text);
}

} // namespace windowActionsDisplay_test
