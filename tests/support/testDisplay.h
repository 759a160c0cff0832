#pragma once

// The UI tests' shared display: one Xvfb server that the test command starts
// for the whole run (scripts/test; scripts/with-test-display for a local run)
// and names in DISPLAY. Tests that put windows, menus or dialogs on it, or
// take real input through it, begin with REQUIRE_TEST_DISPLAY() or
// REQUIRE_REAL_INPUT(): without it they skip locally and fail under CI. Their
// suites hold the "ui-display" lock (tests/CMakeLists.txt), so only one of
// them at a time owns the keyboard focus and the pointer.

#include "support/requireTool.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testSupport
{

// True when DISPLAY names a local X server whose socket exists.
inline bool haveTestDisplay()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':')
        return false;
    std::string number(display + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::error_code ignored;
    return std::filesystem::exists("/tmp/.X11-unix/X" + number, ignored);
}

// JUCE loads the X libraries at run time and unloads them when its last GUI
// initialiser goes. What they allocated for the process is then reachable
// from nowhere and LeakSanitizer reports it; kept loaded, it stays reachable
// from their own data.
inline void keepX11LibrariesLoaded()
{
    for (const char* library : {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXrender.so.1",
                                "libXrandr.so.2", "libXinerama.so.1"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
}

// The display, and xdotool to press keys and move and click the pointer on it.
inline bool haveRealInput()
{
    return haveTestDisplay() && haveProgram("xdotool");
}

} // namespace testSupport

#define REQUIRE_TEST_DISPLAY()                                                                               \
    REQUIRE_TOOL(::testSupport::haveTestDisplay(), "the test display (DISPLAY; scripts/test starts Xvfb)");  \
    ::testSupport::keepX11LibrariesLoaded()
#define REQUIRE_REAL_INPUT()                                                                                 \
    REQUIRE_TOOL(::testSupport::haveRealInput(),                                                             \
                 "xdotool on the test display (DISPLAY; scripts/test starts Xvfb)");                         \
    ::testSupport::keepX11LibrariesLoaded()
