#pragma once

// Real keyboard and pointer input through the X server, for tests of JUCE's
// own focus and mouse handling (synthesized events skip it). xdotool sends
// the events; the test then runs JUCE's message loop until they have been
// handled. Positions are screen pixels: the test display has no window
// manager, so a window sits exactly where it was put.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace juce
{
// JUCE's own step of its message loop (juce_linux_Messaging.cpp): one pending
// message or event, or false when none is pending.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace testSupport
{

// Runs JUCE's message loop for about `milliseconds`.
inline void pumpMessages(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do
    {
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

// Runs JUCE's message loop until done() holds, asking after every message
// (so a test can act between two messages); false after the time-out.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMilliseconds = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One xdotool command ("mousemove 10 20", "key Escape"), then the messages it
// caused (none with a settle time of 0: the test steps through them itself).
// Fails the test when xdotool fails.
inline void xdotool(const std::string& arguments, int settleMilliseconds = 60)
{
    const int status = std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << "xdotool " << arguments;
    if (settleMilliseconds > 0)
        pumpMessages(settleMilliseconds);
}

namespace mouseButton
{
constexpr int left = 1, middle = 2, right = 3;
}

inline void moveMouseTo(juce::Point<int> screen)
{
    xdotool("mousemove --sync " + std::to_string(screen.x) + " " + std::to_string(screen.y));
}

inline void pressMouse(int button)
{
    xdotool("mousedown " + std::to_string(button));
}

inline void releaseMouse(int button)
{
    xdotool("mouseup " + std::to_string(button));
}

inline void clickMouse(int button)
{
    pressMouse(button);
    releaseMouse(button);
}

// An X key name: "Escape", "Return", "a".
inline void pressKey(const std::string& name)
{
    xdotool("key " + name);
}

// A drag with the left button from one screen point to another in `steps`
// moves, leaving the button down when `release` is false.
inline void dragMouse(juce::Point<int> from, juce::Point<int> to, int steps = 8, bool release = true)
{
    moveMouseTo(from);
    pressMouse(mouseButton::left);
    for (int i = 1; i <= steps; ++i)
        moveMouseTo(from + (to - from) * i / steps);
    if (release)
        releaseMouse(mouseButton::left);
}

inline juce::Point<int> screenCentreOf(const juce::Component& component)
{
    return component.getScreenBounds().getCentre();
}

// Hands the X keyboard focus to the window of `component` without raising
// it, as a window manager does when a menu or dialog that had it goes (the
// test display has none): key presses then reach that window, and through it
// JUCE's modal menu.
inline void giveKeyboardFocus(juce::Component& component)
{
    if (juce::ComponentPeer* peer = component.getPeer())
        peer->grabFocus();
    pumpMessages(100);
}

// Puts a component on the test display as a top-level window at `bounds`
// (screen pixels), brings it to the front with keyboard focus and waits until
// it shows; takes it off again when it goes.
class OnDesktop
{
public:
    OnDesktop(juce::Component& shown, juce::Rectangle<int> bounds) : component(shown)
    {
        component.setBounds(bounds);
        component.setVisible(true);
        component.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        component.toFront(true);
        EXPECT_TRUE(pumpUntil([&] { return component.isShowing() && component.getPeer() != nullptr; }));
        // The server maps the window and hands it the focus asynchronously.
        pumpMessages(150);
    }
    ~OnDesktop()
    {
        if (juce::Component* still = safe.getComponent())
            still->removeFromDesktop();
        pumpMessages(20);
    }
    OnDesktop(const OnDesktop&) = delete;
    OnDesktop& operator=(const OnDesktop&) = delete;

private:
    juce::Component& component;
    juce::Component::SafePointer<juce::Component> safe{&component};
};

} // namespace testSupport
