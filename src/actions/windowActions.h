#pragma once

// The actions that act on the program's window and on the operating system
// rather than on the program's data: fitting and minimising the standalone
// program's window, opening a web address in the user's browser and putting
// text on the clipboard. Message thread only.
//
// The display lookup and the browser opener are replaceable, so that tests
// can give a window any display and see what would have been opened without
// starting a browser.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <string>

namespace windowActions
{

// The bounds a window of `window`'s size takes when enlarged to the user area
// (the display less its task bars): as large as fits at the window's aspect
// ratio, centred along the other axis. Nothing when the window has no height
// or width, or the area no width or height: the ratio would divide by zero
// or become a size that is no number.
std::optional<juce::Rectangle<int>> maximisedBounds(juce::Rectangle<int> window, juce::Rectangle<int> userArea);

// The user area of the display that holds most of `windowBounds` (logical
// pixels), or nothing when no display does. By default JUCE's displays.
using UserAreaLookup = std::function<std::optional<juce::Rectangle<int>>(juce::Rectangle<int> windowBounds)>;
// Replaces the lookup; an empty function restores JUCE's. Returns the previous one.
UserAreaLookup setUserAreaLookup(UserAreaLookup lookup);

// Fits the window to its display's user area; nothing without a window, a
// display or a usable size. The window is not put into the system's
// maximised state: each call computes the bounds afresh.
void maximise(juce::ResizableWindow* window);
// Minimises the window; nothing without one.
void minimise(juce::ResizableWindow* window);

// The link as it may go to the browser: only absolute http and https
// addresses (the scheme in any case) with a host, free of blanks and control
// characters. Nothing for anything else, with the reason in `refusal`. The
// system's opener would also open local files and start desktop entries,
// and texts shown in the program come from the library. The characters a
// shell would still act on inside double quotes are percent-encoded in the
// result, since JUCE hands the address to the opener through one.
std::optional<std::string> openableLink(const std::string& text, std::string& refusal);

// Opens the link in the user's browser, or refuses it with one WARNING that
// names its scheme (or says it has none) and opens nothing.
void openLink(const std::string& text);

// Receives every link that openLink lets through. By default JUCE's
// URL::launchInDefaultBrowser.
using BrowserOpener = std::function<void(const std::string& url)>;
// Replaces the opener; an empty function restores JUCE's. Returns the previous one.
BrowserOpener setBrowserOpener(BrowserOpener opener);

// Puts the text (UTF-8) on the system clipboard as Unicode text.
void copyToClipboard(const std::string& text);

} // namespace windowActions
