/*
 * Runs the resource manager on files put into temporary folders and checks what it caches, how it
 * measures drawings, which font it falls back to and what it refuses to decode. The fixture's
 * manager counts stream openings by name, so a request answered from the cache shows as a count
 * that stays at one. Files must be in place before their names are first asked for, because
 * failures are remembered as well as hits. The fallback tests use a bench with a folder and
 * manager of its own, place a label on it and measure the drawn ink, which covers the path from
 * font spec to pixels.
 */
#include "ui/core/resources/uiResourceManager.h"

#include "ui/core/component/cDesc.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/juceBackend/fontResolution.h"
#include "ui/core/juceBackend/textNatives.h"

#include "support/logLines.h"
#include "support/pixelChecks.h"
#include "support/testFiles.h"
#include "support/testImages.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace uiResourceManagerTest
{
namespace
{
namespace decl = ui::declarative;
using testSupport::TempFolder;

// The interface font as the build assembles it.
const std::string assembledResources = std::string(GRAVELUME_BINARY_DIR) + "/Resources";
// Relative, so one string serves as the resource name, as the path of the source file and as the
// path of its copy.
const std::string interfaceFont = "fonts/SourceSans3-Regular.ttf";

// Counts how often each name is opened.
class CountingResources : public UIResourceManager_FS
{
public:
    using UIResourceManager_FS::UIResourceManager_FS;
    // Counts before the base class tries the file, so an opening that fails is counted like one
    // that succeeds. That is what lets the tests see repeated attempts at missing files.
    std::unique_ptr<juce::InputStream> openStream(const std::string& name) override
    {
        ++opened[name];
        return UIResourceManager_FS::openStream(name);
    }
    // Reading a count with [] adds a zero entry for a new name, so a check that the map is empty
    // has to come before such reads.
    std::map<std::string, int> opened;
};

// The order of the members matters: the manager is built from the folder's path, and on the way
// out it goes first, then the folder, then JUCE.
struct UIResources : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI gui;
    TempFolder folder{"gravelume-resources"};
    CountingResources resources{folder.path.string()};

    // Call it once per test, before the font is first requested: copying over an existing file
    // throws, and a request made too early would be remembered as a miss.
    void copyInterfaceFont()
    {
        std::filesystem::create_directories(folder.path / "fonts");
        std::filesystem::copy_file(assembledResources + "/" + interfaceFont, folder.path / interfaceFont);
    }
};

// Red where x + y is even, so (0, 0) is red and (1, 0) blue. Direct neighbours always differ,
// which makes a shift by one pixel visible.
juce::Image checkerboard(int width, int height)
{
    return testSupport::makeTestImage(
        width, height,
        [](int x, int y) { return (x + y) % 2 == 0 ? juce::Colours::red : juce::Colours::blue; });
}

TEST_F(UIResources, EachNameIsOpenedOnceForHitsMissesAndNullResults)
{
    testSupport::writeTestPng(folder, "images/good.png", checkerboard(4, 2));
    folder.write("images/garbage.png", "this is not an image");
    folder.write(
        "icons/good.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M0 0L24 24"/></svg>)");
    // Present but without content, which is a different failure from the missing file: the stream
    // opens and the parsing fails.
    folder.write("icons/empty.svg", "");
    folder.write("fonts/garbage.ttf", "not a font either");

    struct Case
    {
        const char* name;
        // Takes the base class, so the count also proves that the getters reach the file through
        // the virtual openStream.
        std::function<bool(UIResourceManager&, const std::string&)> load; // true when something came back
    };
    const auto image = [](UIResourceManager& r, const std::string& n) { return r.getImage(n).isValid(); };
    const auto drawable = [](UIResourceManager& r, const std::string& n)
    { return r.getDrawable(n).drawable != nullptr; };
    const auto typeface = [](UIResourceManager& r, const std::string& n)
    { return r.getTypeface(n).font.getTypefacePtr() != nullptr; };
    // The table holds no expected result. The loop asks that two requests agree and that one
    // opening was enough; the outcomes that matter are checked by name after it.
    const Case cases[] = {
        {"images/good.png", image},      {"images/missing.png", image},   {"images/garbage.png", image},
        {"icons/good.svg", drawable},    {"icons/missing.svg", drawable}, {"icons/empty.svg", drawable},
        {"fonts/garbage.ttf", typeface}, {"fonts/missing.ttf", typeface},
    };
    testSupport::LogLines log;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool first = c.load(resources, c.name);
        const bool second = c.load(resources, c.name);
        EXPECT_EQ(first, second);
        // One opening for two requests, also where the first one failed: a missing or broken file
        // is not tried again.
        EXPECT_EQ(resources.opened[c.name], 1);
    }
    // Two equal results would also come from a manager that failed at everything, so the good
    // files must load and the broken ones must not.
    EXPECT_TRUE(image(resources, "images/good.png"));
    EXPECT_FALSE(image(resources, "images/garbage.png"));
    EXPECT_TRUE(drawable(resources, "icons/good.svg"));
    EXPECT_FALSE(drawable(resources, "icons/empty.svg"));
    // By now this name was asked for three times, twice in the loop and once after it.
    EXPECT_EQ(resources.opened["images/good.png"], 1);
}

TEST_F(UIResources, TwoImagesOfOneNameShareTheirPixelData)
{
    testSupport::writeTestPng(folder, "images/board.png", checkerboard(4, 2));
    const juce::Image a = resources.getImage("images/board.png");
    const juce::Image b = resources.getImage("images/board.png");
    ASSERT_TRUE(a.isValid());
    // A juce::Image is a handle to shared pixels. Equal pointers mean the second request made no
    // copy, and also that drawing into one image would change the other.
    EXPECT_EQ(a.getPixelData(), b.getPixelData());
    EXPECT_EQ(a.getWidth(), 4);
    EXPECT_EQ(a.getHeight(), 2);
    EXPECT_EQ(a.getPixelAt(0, 0), juce::Colours::red);
    EXPECT_EQ(a.getPixelAt(1, 0), juce::Colours::blue);
    EXPECT_EQ(resources.opened["images/board.png"], 1);
}

TEST_F(UIResources, AnSvgMeasuresItsViewBoxElseItsSizeAttributesElse100)
{
    struct Case
    {
        const char* text;
        bool drawable;
        // Both are 0 when no drawing is expected, so a caller can't take the fallback of 100 for a
        // file that failed.
        int width, height;
    };
    // The first case carries both kinds of size, and the view box wins: 24 x 16, not 48 x 48. In
    // the second, a width of 30.7 gives 30, so fractions are cut off and not rounded to 31.
    const Case cases[] = {
        {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 16" width="48" height="48"><rect width="4" height="4"/></svg>)",
         true, 24, 16},
        {R"(<svg xmlns="http://www.w3.org/2000/svg" width="30.7" height="20"><rect width="4" height="4"/></svg>)",
         true, 30, 20},
        {R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="4" height="4"/></svg>)", true, 100, 100},
        // A view box with no area counts as none.
        {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 0"><rect width="4" height="4"/></svg>)",
         true, 100, 100},
        {"", false, 0, 0},
        {"<html><body>not a drawing</body></html>", false, 0, 0},
        {"<svg><unclosed", false, 0, 0},
    };
    // Numbers the files, since results are cached by name: under one shared name each case would
    // get the answer of the first.
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::string name = "icons/case" + std::to_string(index++) + ".svg";
        folder.write(name, c.text);
        const UIResourceManager::DrawableResource result = resources.getDrawable(name);
        EXPECT_EQ(result.drawable != nullptr, c.drawable);
        EXPECT_EQ(result.width, c.width);
        EXPECT_EQ(result.height, c.height);
        // The cache hands out the same drawable.
        EXPECT_EQ(resources.getDrawable(name).drawable, result.drawable);
    }
}

TEST_F(UIResources, TheDefaultFontIsTheNamedFileWithItsFactorReadOnce)
{
    // With no default font set, the answer is JUCE's own font at factor 1, and the empty map shows
    // that no file was looked for.
    const UIResourceManager::FontResource unset = resources.getDefaultFont();
    EXPECT_EQ(unset.font, juce::Font());
    EXPECT_EQ(unset.heightFactor, 1.0f);
    EXPECT_TRUE(resources.opened.empty());

    copyInterfaceFont();
    // Set after the default font was already asked for once, so the earlier answer must not stick.
    resources.defaultFont = UIResourceManager::DefaultFontSpec{interfaceFont, 1.4f};
    for (int i = 0; i < 3; ++i)
    {
        const UIResourceManager::FontResource set = resources.getDefaultFont();
        EXPECT_EQ(set.heightFactor, 1.4f);
        EXPECT_EQ(set.font.getTypefaceName(), "Source Sans 3");
    }
    EXPECT_EQ(resources.opened[interfaceFont], 1);
    // The factor belongs to the default font's setting and not to the file: asked for by name, the
    // same typeface comes back with 1.0.
    EXPECT_EQ(resources.getTypeface(interfaceFont).heightFactor, 1.0f);
    EXPECT_EQ(resources.opened[interfaceFont], 1) << "the typeface cache serves both";
}

TEST_F(UIResources, ChangingAReturnedFontLeavesTheNextOneAlone)
{
    copyInterfaceFont();
    resources.defaultFont = UIResourceManager::DefaultFontSpec{interfaceFont, 1.4f};
    // A copy, changed below as a caller might do. If the change reached the manager's font, later
    // text would turn out 77 high and underlined.
    juce::Font first = resources.getDefaultFont().font;
    const float height = first.getHeight();
    first.setHeight(77.0f);
    first.setUnderline(true);
    const juce::Font next = resources.getDefaultFont().font;
    EXPECT_EQ(next.getHeight(), height);
    EXPECT_FALSE(next.isUnderlined());
}

// A label of `text` drawn with the resolved default font; its ink bounds.
juce::Rectangle<int> labelInk(uiTest::ResourceBench& bench, const decl::FontSpec& font)
{
    // The label is the only thing drawn, in opaque black on a transparent ground, so the bounds
    // returned are those of the glyphs. They come out empty when the text could not be drawn.
    decl::Label props;
    props.text = "Hamburgefonstiv";
    props.font = font;
    props.colour = 0xff000000;
    props.justification = Alignment::centredLeft;
    uiTest::PlacedNative<decl::Label> label(bench, props, {0, 0, 300, 40});
    return testSupport::inkBounds(testSupport::snapshotOf(label.parent), juce::Colours::transparentBlack);
}

TEST(UIResourcesFallback, ABrokenFontFileGivesTheDefaultTypefaceWithOneWarningAndVisibleText)
{
    const std::string brokenName = "fonts/broken.ttf";
    // The text for the missing kind is never written; the loop below skips the write, so that no
    // file exists. The garbage is long enough to be read as more than a cut-off header.
    const std::map<std::string, std::string> contents = {
        {"missing", ""}, {"empty", ""}, {"garbage", std::string(4096, '\x5a')}};
    for (const auto& [kind, bytes] : contents)
    {
        SCOPED_TRACE(kind);
        // A new bench for each kind: all three use one file name, and a shared manager would
        // answer the later ones from its cache.
        uiTest::ResourceBench bench;
        if (kind != "missing")
            bench.folder.write(brokenName, bytes);
        bench.resources.defaultFont = UIResourceManager::DefaultFontSpec{brokenName, 1.4f};

        // Capturing starts before the first request, because the warning comes then and is not
        // repeated.
        testSupport::LogLines log;
        const UIResourceManager::FontResource font = bench.resources.getDefaultFont();
        // Two more requests, one by the default font and one by name, must add no second warning.
        bench.resources.getDefaultFont();
        bench.resources.getTypeface(brokenName);
        EXPECT_EQ(font.font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_EQ(font.heightFactor, 1.0f) << "the factor belongs to the named font's metrics";

        std::vector<std::string> warnings;
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. Other log lines are ignored.
        for (const std::string& line : log.all())
            if (line.rfind("WARNING: ", 0) == 0)
                warnings.push_back(line);
        // Ends the test on a wrong count, so that the line below never indexes an empty list.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(brokenName), std::string::npos);

        const juce::Rectangle<int> ink = labelInk(bench, {{}, 14, 0});
        EXPECT_GT(ink.getWidth(), 50) << "text stays visible";
    }
}

TEST(UIResourcesFallback, TextInEveryStyleIsDrawnInTheInterfaceTypeface)
{
    // JUCE looks bold and italic faces up among the installed fonts by
    // family name; a typeface read from a file is not among them, and JUCE
    // would draw the text in whatever fallback font it finds, or not at all.
    uiTest::ResourceBench bench;
    std::filesystem::create_directories(bench.folder.path / "fonts");
    std::filesystem::copy_file(assembledResources + "/" + interfaceFont, bench.folder.path / interfaceFont);
    bench.resources.defaultFont = UIResourceManager::DefaultFontSpec{interfaceFont, 1.4f};
    // Starts one below 0 and ends at 8. The last check of the loop expects an underline for 3, 5,
    // 6 and 7 and none for the others, the two ends included.
    for (int style = -1; style <= 8; ++style)
    {
        SCOPED_TRACE(style);
        const juce::Rectangle<int> ink = labelInk(bench, {{}, 14, style});
        EXPECT_GT(ink.getWidth(), 50);
        // The ink shows that something was drawn but not in which face, so the same spec is also
        // resolved directly.
        const juce::Font font = ui::juceBackend::resolveFont({{}, 14, style}, &bench.resources);
        ASSERT_NE(font.getTypefacePtr(), nullptr);
        EXPECT_EQ(font.getTypefacePtr()->getName(), "Source Sans 3") << "the face that draws";
        // The size asked for times the factor: 14 * 1.4 = 19.6.
        EXPECT_NEAR(font.getHeight(), 19.6f, 1e-4f);
        EXPECT_EQ(font.isUnderlined(), style == 3 || (style >= 5 && style <= 7));
    }
}

// The CRC-32 of PNG chunks.
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size)
{
    // Starts with all bits set and is inverted again at the end, so zero bytes of input give 0.
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= bytes[i];
        // Shifts out the lowest bit first. Subtracting that bit from 0 gives a mask of all ones
        // when it is 1 and of zeros when it is 0, so the polynomial is mixed in just for a 1,
        // without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

TEST_F(UIResources, OversizedOrDeeplyNestedFilesAreRefusedBeforeDecoding)
{
    // A PNG whose header announces 100000 x 100000 pixels: JUCE would
    // allocate 40 GB for it before reading a row.
    testSupport::TempFolder scratch;
    // A real PNG is altered instead of one built by hand, so that its signature and chunks stay
    // valid.
    const auto small = testSupport::writeTestPng(scratch, "small.png", checkerboard(2, 2));
    juce::MemoryBlock bytes;
    juce::File(juce::String(small.string())).loadFileAsData(bytes);
    auto* data = static_cast<std::uint8_t*>(bytes.getData());
    for (int offset : {16, 20}) // width and height, big-endian
    {
        // The four bytes 00 01 86 a0 are 65536 + 134 * 256 + 160 = 100000.
        data[offset] = 0;
        data[offset + 1] = 0x01;
        data[offset + 2] = 0x86;
        data[offset + 3] = 0xa0;
    }
    // The header's checksum made right again, so that only the size is wrong.
    const std::uint32_t crc = crc32(data + 12, 17);
    // The checksum covers the chunk's type and its 13 data bytes, 17 bytes from offset 12 to 28,
    // and is stored right behind them at 29 with the highest byte first. It must be computed after
    // the size is changed.
    for (int i = 0; i < 4; ++i)
        data[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    // The length is passed along because the data holds zero bytes, at which a plain C string
    // would end.
    folder.write("images/huge.png", std::string(static_cast<const char*>(bytes.getData()), bytes.getSize()));

    // SVG nested far deeper than any drawing: the parsers recurse per level.
    std::string deep = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)";
    // Each group is closed again below, so the file is well formed and about 700 kB long; its
    // depth is what is left to refuse.
    for (int i = 0; i < 100000; ++i)
        deep += "<g>";
    for (int i = 0; i < 100000; ++i)
        deep += "</g>";
    deep += "</svg>";
    folder.write("icons/deep.svg", deep);

    testSupport::LogLines log;
    EXPECT_TRUE(resources.getImage("images/huge.png").isNull());
    const UIResourceManager::DrawableResource drawable = resources.getDrawable("icons/deep.svg");
    EXPECT_EQ(drawable.drawable, nullptr);
    EXPECT_EQ(drawable.width, 0);
    const std::vector<std::string> lines = log.all();
    // One line per refused file, in the order of the requests, and nothing else in the log. The
    // count is asserted before the lines are indexed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("images/huge.png"), std::string::npos);
    EXPECT_NE(lines[1].find("icons/deep.svg"), std::string::npos);
}

} // namespace

} // namespace uiResourceManagerTest
