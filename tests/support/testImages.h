#pragma once

// Test images with known pixels, made by the tests themselves and written with
// JUCE's PNG writer into a temporary resources folder, so that image tests
// depend on no file from elsewhere.

#include "support/testFiles.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace testSupport
{

// An ARGB image whose pixel (x, y) is pixel(x, y).
inline juce::Image makeTestImage(int width, int height, const std::function<juce::Colour(int x, int y)>& pixel)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelAt(x, y, pixel(x, y));
    return image;
}

// Writes the image as a PNG at `relativePath` (forward slashes, sub-folders
// made) inside the folder; returns the file's path. Fails the test when the
// file cannot be written.
inline std::filesystem::path writeTestPng(const TempFolder& folder, const std::string& relativePath,
                                          const juce::Image& image)
{
    const std::filesystem::path target = folder.path / relativePath;
    std::filesystem::create_directories(target.parent_path());
    const juce::File file(juce::String(target.string()));
    file.deleteFile();
    bool written = false;
    if (auto stream = file.createOutputStream())
    {
        juce::PNGImageFormat png;
        written = png.writeImageToStream(image, *stream);
    }
    EXPECT_TRUE(written) << "could not write " << target;
    return target;
}

} // namespace testSupport
