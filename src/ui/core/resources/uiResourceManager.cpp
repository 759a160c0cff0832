#include "ui/core/resources/uiResourceManager.h"

#include "core/logging.h"
#include "ui/core/component/layoutArithmetic.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// The pixel size an image file announces in its header, for PNG, GIF and
// JPEG (JUCE's built-in formats). JUCE allocates whatever the header says
// before it decodes a row, so the size is checked first.
struct AnnouncedSize
{
    std::int64_t width = 0;
    std::int64_t height = 0;
};

std::uint32_t bigEndian16(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 8) | p[1];
}

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::optional<AnnouncedSize> announcedImageSize(const juce::MemoryBlock& file)
{
    const auto* bytes = static_cast<const std::uint8_t*>(file.getData());
    const std::size_t size = file.getSize();

    static constexpr std::uint8_t pngSignature[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (size >= 24 && std::memcmp(bytes, pngSignature, sizeof(pngSignature)) == 0)
        return AnnouncedSize{bigEndian32(bytes + 16), bigEndian32(bytes + 20)};

    if (size >= 10 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0))
        return AnnouncedSize{bytes[6] | (bytes[7] << 8), bytes[8] | (bytes[9] << 8)};

    if (size >= 4 && bytes[0] == 0xff && bytes[1] == 0xd8)
    {
        // Segments up to the first start-of-frame, which holds the size.
        std::size_t pos = 2;
        while (pos + 4 <= size)
        {
            if (bytes[pos] != 0xff)
                return std::nullopt;
            const std::uint8_t marker = bytes[pos + 1];
            if (marker == 0xff)
            {
                ++pos; // fill byte
                continue;
            }
            if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9))
            {
                pos += 2; // markers without a length
                continue;
            }
            const std::uint32_t length = bigEndian16(bytes + pos + 2);
            const bool startOfFrame =
                marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (startOfFrame)
            {
                if (pos + 9 > size)
                    return std::nullopt;
                return AnnouncedSize{bigEndian16(bytes + pos + 7), bigEndian16(bytes + pos + 5)};
            }
            if (length < 2)
                return std::nullopt;
            pos += 2 + length;
        }
    }
    return std::nullopt;
}

// The deepest nesting of elements in XML text, counted roughly (tags,
// comments, processing instructions and quoted attribute values are told
// apart; CDATA sections and DTDs are not). JUCE's XML and SVG parsers recurse
// once per level, so a deep document must not reach them.
int elementDepth(const juce::String& text)
{
    int depth = 0, deepest = 0;
    auto p = text.getCharPointer();
    while (!p.isEmpty())
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }
        ++p;
        const juce::juce_wchar first = *p;
        if (first == '/')
            depth = std::max(0, depth - 1);
        else if (first != '!' && first != '?')
            deepest = std::max(deepest, ++depth);
        // To the end of the tag, outside quotes.
        juce::juce_wchar quote = 0, previous = 0;
        while (!p.isEmpty())
        {
            const juce::juce_wchar c = p.getAndAdvance();
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
            {
                if (previous == '/' && first != '/' && first != '!' && first != '?')
                    depth = std::max(0, depth - 1);
                break;
            }
            previous = c;
        }
    }
    return deepest;
}

// True when the attribute holds four numbers with a positive, finite width and
// height, as an SVG view box must.
bool isUsableViewBox(const juce::String& viewBox)
{
    juce::StringArray parts;
    parts.addTokens(viewBox.replaceCharacter(',', ' '), " \t\r\n", "");
    parts.removeEmptyStrings();
    if (parts.size() != 4)
        return false;
    for (const auto& part : parts)
        if (!part.containsOnly("0123456789.-+eE"))
            return false;
    const double width = parts[2].getDoubleValue(), height = parts[3].getDoubleValue();
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

// True when FreeType opens the bytes as a font with glyphs. JUCE hands any
// bytes to FreeType and, when it finds no face, reads through a null pointer.
bool isUsableFont(const juce::MemoryBlock& data)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return false;
    FT_Face face = nullptr;
    bool usable = false;
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data.getData()),
                           static_cast<FT_Long>(data.getSize()), 0, &face) == 0)
    {
        usable = face->num_glyphs > 0 && face->family_name != nullptr;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return usable;
}

} // namespace

UIResourceManager::~UIResourceManager() = default;

std::optional<juce::MemoryBlock> UIResourceManager::readWholeFile(const std::string& name)
{
    std::unique_ptr<juce::InputStream> stream = openStream(name);
    if (stream == nullptr)
        return std::nullopt;
    const std::int64_t length = stream->getTotalLength();
    if (length <= 0)
        return std::nullopt;
    if (length > maxFileBytes)
    {
        LOG_WARNING("Resource file larger than " << maxFileBytes << " bytes, not read: " << name);
        return std::nullopt;
    }
    juce::MemoryBlock data(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < data.getSize())
    {
        // JUCE's read takes an int count.
        const int wanted = static_cast<int>(std::min<std::size_t>(data.getSize() - filled, 1879048192));
        const int got = stream->read(static_cast<char*>(data.getData()) + filled, wanted);
        if (got < 1)
            break;
        filled += static_cast<std::size_t>(got);
    }
    data.setSize(filled);
    if (filled == 0)
        return std::nullopt;
    return data;
}

juce::Image UIResourceManager::getImage(const std::string& name)
{
    if (const auto cached = images.find(name); cached != images.end())
        return cached->second;

    juce::Image image;
    if (const auto file = readWholeFile(name))
    {
        const auto announced = announcedImageSize(*file);
        if (announced && (announced->width > maxImageSide || announced->height > maxImageSide ||
                          announced->width * announced->height > maxImagePixels))
            LOG_WARNING("Image of " << announced->width << " x " << announced->height
                                    << " pixels is larger than allowed, not decoded: " << name);
        else if (announced)
        {
            juce::MemoryInputStream stream(*file, false);
            if (juce::ImageFileFormat* format = juce::ImageFileFormat::findImageFormatForStream(stream))
                image = format->decodeImage(stream);
        }
    }
    return images.emplace(name, image).first->second;
}

const UIResourceManager::CachedFont& UIResourceManager::typefaceEntry(const std::string& name)
{
    if (const auto cached = typefaces.find(name); cached != typefaces.end())
        return cached->second;

    CachedFont entry;
    if (const auto file = readWholeFile(name); file && isUsableFont(*file))
    {
        juce::Typeface::Ptr typeface =
            juce::Typeface::createSystemTypefaceFor(file->getData(), file->getSize());
        // A typeface that FreeType could not open has no name.
        if (typeface != nullptr && typeface->getName().isNotEmpty())
        {
            entry.font = juce::Font(typeface);
            return typefaces.emplace(name, entry).first->second;
        }
    }
    LOG_WARNING(
        "Font file missing, empty or not a font, drawing with the default typeface instead: " << name);
    entry.font = juce::Font();
    entry.fallback = true;
    return typefaces.emplace(name, entry).first->second;
}

UIResourceManager::FontResource UIResourceManager::getTypeface(const std::string& name)
{
    return {typefaceEntry(name).font, 1.0f};
}

UIResourceManager::DrawableResource UIResourceManager::getDrawable(const std::string& name)
{
    if (const auto cached = drawables.find(name); cached != drawables.end())
        return cached->second;

    DrawableResource result;
    if (const auto file = readWholeFile(name))
    {
        const juce::String text = juce::String::fromUTF8(static_cast<const char*>(file->getData()),
                                                         static_cast<int>(file->getSize()));
        if (elementDepth(text) > maxSvgDepth)
            LOG_WARNING("SVG file nested deeper than " << maxSvgDepth << " elements, not read: " << name);
        else if (std::unique_ptr<juce::XmlElement> svg = juce::XmlDocument(text).getDocumentElement())
        {
            // The content size: the view box; else the width and height
            // attributes; else 100 each. A view box JUCE cannot use counts as none.
            if (svg->hasAttribute("viewBox") && !isUsableViewBox(svg->getStringAttribute("viewBox")))
                svg->removeAttribute("viewBox");
            if (!svg->hasAttribute("viewBox"))
            {
                if (!svg->hasAttribute("width"))
                    svg->setAttribute("width", 100);
                if (!svg->hasAttribute("height"))
                    svg->setAttribute("height", 100);
            }
            std::unique_ptr<juce::Drawable> drawable = juce::Drawable::createFromSVG(*svg);
            if (auto* composite = dynamic_cast<juce::DrawableComposite*>(drawable.get()))
            {
                const juce::Rectangle<float> area = composite->getContentArea();
                drawable.release();
                result.drawable.reset(composite);
                result.width = layoutArithmetic::truncateToSize(area.getWidth());
                result.height = layoutArithmetic::truncateToSize(area.getHeight());
            }
        }
    }
    return drawables.emplace(name, result).first->second;
}

UIResourceManager::FontResource UIResourceManager::getDefaultFont()
{
    if (!defaultFont)
        return {juce::Font(), 1.0f};
    const CachedFont& entry = typefaceEntry(defaultFont->file);
    // The factor belongs to the named typeface's metrics, not the fallback's.
    return {entry.font, entry.fallback ? 1.0f : defaultFont->heightFactor};
}

UIResourceManager_FS::UIResourceManager_FS(std::string folder) : baseDirectory(std::move(folder)) {}

std::unique_ptr<juce::InputStream> UIResourceManager_FS::openStream(const std::string& name)
{
    const juce::String base = juce::String::fromUTF8(baseDirectory.c_str());
    // JUCE files are absolute; a relative folder is taken from the working directory.
    const juce::File folder = juce::File::isAbsolutePath(base)
                                  ? juce::File(base)
                                  : juce::File::getCurrentWorkingDirectory().getChildFile(base);
    const juce::File file = folder.getChildFile(juce::String::fromUTF8(name.c_str()));
    return std::make_unique<juce::FileInputStream>(file);
}
