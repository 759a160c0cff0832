#pragma once

// The screens gallery: pictures of screens in chosen states, written by the
// tests to <build>/screens/<area>-<state>.png with a one-line caption beside
// it (<area>-<state>.txt); after the sanitizer run the test command lists
// them in screens/index.html. A picture is taken of a component (as drawn,
// children included), or of a rectangle of the test display itself, for what
// opens in windows of its own (pop-up menus). A blank picture (no ink against
// the backdrop, the colour of its top-left pixel) fails the test: it would
// show a screen that drew nothing.

#include "support/pixelChecks.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testSupport
{

inline std::filesystem::path screensFolder()
{
    return std::filesystem::path(GRAVELUME_BINARY_DIR) / "screens";
}

// Writes the picture and its caption; false (and a test failure) when the
// picture is blank or cannot be written.
inline bool saveScreenImage(const std::string& area, const std::string& state, const std::string& caption,
                            const juce::Image& picture)
{
    const std::string name = area + "-" + state;
    if (!picture.isValid() || inkBounds(picture, picture.getPixelAt(0, 0)).isEmpty())
    {
        ADD_FAILURE() << "the picture " << name << " is blank";
        return false;
    }
    std::filesystem::create_directories(screensFolder());
    const juce::File file((screensFolder() / (name + ".png")).string());
    file.deleteFile();
    bool written = false;
    {
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        written = out.openedOk() && png.writeImageToStream(picture, out);
    }
    std::ofstream(screensFolder() / (name + ".txt")) << caption << '\n';
    EXPECT_TRUE(written) << file.getFullPathName();
    return written;
}

// The component as drawn.
inline bool saveScreen(const std::string& area, const std::string& state, const std::string& caption,
                       juce::Component& component)
{
    return saveScreenImage(area, state, caption, snapshotOf(component));
}

namespace screensDetail
{
// The leading fields of Xlib's XImage, whose layout is fixed by its ABI; the
// test program reaches the X library only through the dynamic loader, as
// JUCE does, so that no X header meets JUCE's names.
struct XImagePrefix
{
    int width, height, xoffset, format;
    char* data;
    int byteOrder, bitmapUnit, bitmapBitOrder, bitmapPad, depth, bytesPerLine, bitsPerPixel;
    unsigned long redMask, greenMask, blueMask;
};

// A rectangle of the display's root window, as 32-bit pixels; invalid when
// the X library or the display is missing or the server's pixels are not the
// usual 32-bit true colour.
inline juce::Image grabDisplay(juce::Rectangle<int> area)
{
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NODELETE);
    if (x11 == nullptr || area.isEmpty())
        return {};
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using Root = unsigned long (*)(void*);
    using Get = XImagePrefix* (*)(void*, unsigned long, int, int, unsigned, unsigned, unsigned long, int);
    using Destroy = int (*)(XImagePrefix*);
    const auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    const auto close = reinterpret_cast<Close>(dlsym(x11, "XCloseDisplay"));
    const auto root = reinterpret_cast<Root>(dlsym(x11, "XDefaultRootWindow"));
    const auto get = reinterpret_cast<Get>(dlsym(x11, "XGetImage"));
    const auto destroy = reinterpret_cast<Destroy>(dlsym(x11, "XDestroyImage"));
    if (!open || !close || !root || !get || !destroy)
        return {};
    void* display = open(nullptr);
    if (display == nullptr)
        return {};
    constexpr int zPixmap = 2;
    juce::Image picture;
    if (XImagePrefix* grabbed = get(display, root(display), area.getX(), area.getY(), unsigned(area.getWidth()),
                                    unsigned(area.getHeight()), ~0ul, zPixmap))
    {
        if (grabbed->bitsPerPixel == 32 && grabbed->redMask == 0xff0000 && grabbed->blueMask == 0xff)
        {
            picture = juce::Image(juce::Image::ARGB, grabbed->width, grabbed->height, false);
            juce::Image::BitmapData pixels(picture, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < grabbed->height; ++y)
            {
                const auto* row =
                    reinterpret_cast<const std::uint32_t*>(grabbed->data + std::ptrdiff_t(y) * grabbed->bytesPerLine);
                for (int x = 0; x < grabbed->width; ++x)
                    pixels.setPixelColour(x, y, juce::Colour(0xff000000u | (row[x] & 0xffffffu)));
            }
        }
        destroy(grabbed);
    }
    close(display);
    return picture;
}
} // namespace screensDetail

// A rectangle of the test display (screen pixels), whatever windows lie there.
inline bool saveScreen(const std::string& area, const std::string& state, const std::string& caption,
                       juce::Rectangle<int> displayArea)
{
    return saveScreenImage(area, state, caption, screensDetail::grabDisplay(displayArea));
}

} // namespace testSupport
