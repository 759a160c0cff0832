#pragma once

// The images, SVG icons and typefaces of the interface, addressed by names
// relative to the resources folder ("fonts/SourceSans3-Regular.ttf",
// "icons/chevron-down.svg", "images/GenericDialFilm.png"). Each name is read
// and decoded once, the first time it is asked for; the result (a miss too)
// stays cached for the life of the manager and is handed out as a shared
// handle, so painting never goes back to the disk.
//
// The abstract part holds the caches and the decoding; a subclass supplies
// the bytes (openStream). One instance per process, owned by the service
// container; everything else holds a plain pointer. Message thread only: the
// caches are not guarded.
//
// Nothing here throws for a missing or broken file. Files are bounded before
// anything is allocated for them: a file above maxFileBytes, an image whose
// header announces more than maxImageSide or maxImagePixels, or an SVG nested
// deeper than maxSvgDepth counts as broken (one WARNING names it).

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class UIResourceManager
{
public:
    struct FontResource
    {
        juce::Font font;
        // Multiplies a nominal text size into the font's JUCE height.
        float heightFactor = 1.0f;
    };

    struct DrawableResource
    {
        // Shared with the cache: a caller that changes it (recolours) copies it first.
        std::shared_ptr<juce::DrawableComposite> drawable;
        // The content area (the SVG's view box, else its width and height
        // attributes, else 100 x 100), truncated; both 0 without a drawable.
        int width = 0;
        int height = 0;
    };

    struct DefaultFontSpec
    {
        std::string file; // relative name of a font file
        float heightFactor = 1.0f;
    };

    static constexpr std::int64_t maxFileBytes = std::int64_t(64) << 20;
    static constexpr int maxImageSide = 32768;
    static constexpr std::int64_t maxImagePixels = std::int64_t(1) << 26; // 256 MiB as ARGB
    static constexpr int maxSvgDepth = 256;

    UIResourceManager() = default;
    virtual ~UIResourceManager();
    UIResourceManager(const UIResourceManager&) = delete;
    UIResourceManager& operator=(const UIResourceManager&) = delete;

    // The decoded bitmap (its format found by its first bytes); a null image
    // for a missing, empty, oversized or undecodable file.
    virtual juce::Image getImage(const std::string& name);

    // A font (height 14, plain) of the typeface in the file, with factor 1.
    // A missing, empty or undecodable file gives the framework's default
    // sans-serif font instead, with one WARNING naming the file: from bytes
    // that are no font JUCE makes a typeface without a face, which it draws
    // nothing with (or reads through a null pointer making).
    virtual FontResource getTypeface(const std::string& name);

    // The SVG document in the file as a composite drawable with its content
    // size; {null, 0, 0} for a missing or empty file, text that is not
    // well-formed XML, or XML that is no SVG document.
    virtual DrawableResource getDrawable(const std::string& name);

    // With defaultFont set: getTypeface of its file with its factor (factor 1
    // when the file gave the fallback font). Not set: JUCE's default font and
    // 1. The caller may change the returned font freely.
    virtual FontResource getDefaultFont();

    // The file's bytes; null, or a stream that reads nothing, when there are none.
    virtual std::unique_ptr<juce::InputStream> openStream(const std::string& name) = 0;

    // Set by the owner right after construction (the service container sets
    // {"fonts/SourceSans3-Regular.ttf", 1.4}).
    std::optional<DefaultFontSpec> defaultFont;

private:
    struct CachedFont
    {
        juce::Font font;
        bool fallback = false; // the file gave no usable typeface
    };

    // The whole file, or nothing when it cannot be opened, is empty or too
    // big (a WARNING for the last).
    std::optional<juce::MemoryBlock> readWholeFile(const std::string& name);
    const CachedFont& typefaceEntry(const std::string& name);

    std::map<std::string, CachedFont> typefaces;
    std::map<std::string, juce::Image> images;
    std::map<std::string, DrawableResource> drawables;
};

// Reads the files of a folder on disk.
class UIResourceManager_FS : public UIResourceManager
{
public:
    // Stores the folder (absolute, UTF-8); loads nothing.
    explicit UIResourceManager_FS(std::string baseDirectory);

    // A stream on the file the name denotes inside the folder, forward
    // slashes separating folders; a missing file gives a stream of length 0.
    std::unique_ptr<juce::InputStream> openStream(const std::string& name) override;

private:
    std::string baseDirectory;
};
