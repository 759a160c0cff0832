/*
 * Checks how the label, multi-line label and text entry natives measure, draw and report. Each
 * test fills in props, places one native in a parent component through PlacedNative, and then
 * reads its intrinsic size, its own state or the pixels of a snapshot of that parent. Tests of a
 * change edit the same props and pass them to update, so before and after come from one native.
 * Snapshots are judged against transparent black, which makes anything drawn count as ink. The
 * fixture supplies a real default font, on whose scale factor the expected entry height depends.
 */
#include "ui/core/juceBackend/textNatives.h"

#include "ui/core/component/textNatives.h"
#include "ui/core/juceBackend/fontResolution.h"

#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace textNativesTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using uiTest::PlacedNative;
using Calls = std::vector<std::string>;

// Relative on purpose: the same path is looked up under the build's Resources folder, recreated
// under the bench's folder, and given to the resource manager as the default font.
const std::string interfaceFont = "fonts/SourceSans3-Regular.ttf";

// The registry and a resource manager with the interface font as its default,
// as the service container sets it up.
struct TextNatives : ::testing::Test
{
    uiTest::ResourceBench bench;

    TextNatives()
    {
        // copy_file creates no folders, so "fonts" has to exist first. It also throws when the
        // target is already there, so the bench's folder must start without this font.
        std::filesystem::create_directories(bench.folder.path / "fonts");
        std::filesystem::copy_file(std::string(GRAVELUME_BINARY_DIR) + "/Resources/" + interfaceFont,
                                   bench.folder.path / interfaceFont);
        // The factor 1.4 multiplies the requested sizes: a font of 14 becomes 19.6.
        bench.resources.defaultFont = UIResourceManager::DefaultFontSpec{interfaceFont, 1.4f};
    }
};

void noteText(Calls* log, const char* what, const std::string& text)
{
    log->push_back(std::string(what) + ":" + text);
}

// The Action keeps the address of the log, so the log has to outlive the entry that holds the
// Action.
Action<std::string> notingText(Calls& log, const char* what)
{
    return Action<std::string>(TypeErasedFunction::bind(&noteText, &log, what));
}

// The colour of the most opaque pixel of the image.
juce::Colour strongestInk(const juce::Image& image)
{
    // Edge pixels are blended and only partly opaque, so the highest alpha finds the text's own
    // colour. The comparison is strict: among equally opaque pixels the first in row order wins,
    // and an empty image gives transparent black.
    juce::Colour strongest = juce::Colours::transparentBlack;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > strongest.getAlpha())
                strongest = image.getPixelAt(x, y);
    return strongest;
}

TEST_F(TextNatives, ALabelTooWideEndsWithAnEllipsisAndMeasuresItsWholeText)
{
    decl::Label props;
    props.text = "The quick brown fox jumps over the lazy dog";
    props.font = {{}, 14, 0};
    props.justification = Alignment::centredLeft;
    props.colour = 0xff000000;
    PlacedNative<decl::Label> label(bench, props, {0, 0, 120, 30});

    // The expected size comes from the font the backend itself resolves. Both dimensions are cut
    // to whole pixels, not rounded up as for the multi-line label below.
    const juce::Font font = backend::resolveFont(props.font, &bench.resources);
    const float fullWidth = font.getStringWidthFloat(juce::String(props.text.toStdString()));
    EXPECT_EQ(label.native().getIntrinsicSize(), (SizeHint{int(fullWidth), int(font.getHeight())}));
    // Makes sure the text is far wider than its cell of 120 pixels; otherwise there would be no
    // ellipsis to look for.
    ASSERT_GT(fullWidth, 200.0f);

    const juce::Rectangle<int> ink =
        testSupport::inkBounds(testSupport::snapshotOf(label.parent), juce::Colours::transparentBlack);
    EXPECT_LE(ink.getX(), 2) << "the beginning of the text shows";
    EXPECT_LT(ink.getRight(), 120) << "the ink stops before the edge";

    // The ink ends in a dot of the ellipsis, on the baseline and no taller than wide.
    const juce::Image snapshot = testSupport::snapshotOf(label.parent);
    // Takes the last three columns that hold ink. The strip starts at row 0, so its y values
    // compare directly with those of the whole ink. A letter there would be taller than the four
    // pixels allowed.
    const juce::Rectangle<int> tail = testSupport::inkBounds(
        snapshot.getClippedImage({ink.getRight() - 3, 0, 3, 30}), juce::Colours::transparentBlack);
    EXPECT_LT(tail.getHeight(), 5);
    EXPECT_GT(tail.getY(), ink.getBottom() - 6);
}

TEST_F(TextNatives, AChangeOfColourOrJustificationAloneRepaintsWithoutMeasuring)
{
    decl::Label props;
    props.text = "Level";
    props.colour = 0xffff0000;
    props.justification = Alignment::centredLeft;
    PlacedNative<decl::Label> label(bench, props, {0, 0, 200, 30});
    auto& native = label.backend<backend::Label>();
    // Placing the label has already measured it, so the checks below compare with this count and
    // not with zero.
    const int measured = native.measureCount();
    EXPECT_EQ(strongestInk(testSupport::snapshotOf(label.parent)), juce::Colour(0xffff0000));
    const int leftInk =
        testSupport::inkBounds(testSupport::snapshotOf(label.parent), juce::Colours::transparentBlack).getX();

    props.colour = 0xff0000ff;
    props.justification = Alignment::centredRight;
    label.update(props);
    EXPECT_EQ(native.measureCount(), measured);
    EXPECT_EQ(strongestInk(testSupport::snapshotOf(label.parent)), juce::Colour(0xff0000ff));
    // "Level" is short in a cell of 200 pixels, so moving it from the left edge to the right
    // shifts its first ink by well over 100.
    EXPECT_GT(
        testSupport::inkBounds(testSupport::snapshotOf(label.parent), juce::Colours::transparentBlack).getX(),
        leftInk + 100);

    props.text = "Gain";
    label.update(props);
    // New text changes the size, which costs exactly one more measurement.
    EXPECT_EQ(native.measureCount(), measured + 1);
}

TEST_F(TextNatives, AMultiLineLabelShowsAtMostMaxLinesWithAnEllipsisWhenMoreFollows)
{
    struct Case
    {
        const char* text;
        int maxLines;
        const char* shown;
        int lines; // -1: left to JUCE's layout
    };
    // The text is cut at the newline that ends the last permitted line, and " ..." is appended.
    // With a limit of 2, "one\ntwo\n" is cut too, because its final newline counts as more to
    // follow. A limit of zero or below means no limit.
    const Case cases[] = {
        {"one\ntwo\nthree", 2, "one\ntwo ...", 2},
        {"one\ntwo", 2, "one\ntwo", 2},
        {"one\ntwo\n", 2, "one\ntwo ...", 2},
        {"one\ntwo\nthree", 0, "one\ntwo\nthree", 3},
        {"one\ntwo\nthree", -4, "one\ntwo\nthree", 3},
        {"one\r\ntwo", 1, "one\r ...", -1}, // a carriage return stays in its line
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        decl::MultiLineLabel props;
        props.text = c.text;
        props.maxLines = c.maxLines;
        PlacedNative<decl::MultiLineLabel> label(bench, props, {0, 0, 200, 100});
        auto& native = label.backend<backend::MultiLineLabel>();
        EXPECT_EQ(native.getShownText(), juce::String(c.shown));
        if (c.lines >= 0)
        {
            EXPECT_EQ(native.getLayout().getNumLines(), c.lines);
        }
        const SizeHint size = label.native().getIntrinsicSize();
        // The layout's size is fractional and is rounded up, so that the last column and row of
        // the text still fit.
        EXPECT_EQ(size.width, int(std::ceil(native.getLayout().getWidth())));
        EXPECT_EQ(size.height, int(std::ceil(native.getLayout().getHeight())));
    }
}

TEST_F(TextNatives, AMultiLineLabelBreaksOnlyAtNewlinesAndFollowsItsJustification)
{
    decl::MultiLineLabel props;
    // 300 letters without a space offer no place to wrap, and the line is far wider than the cell
    // of 100 pixels.
    props.text = std::string(300, 'x') + "\nshort";
    props.justification = Alignment::topLeft;
    PlacedNative<decl::MultiLineLabel> label(bench, props, {0, 0, 100, 100});
    auto& native = label.backend<backend::MultiLineLabel>();
    EXPECT_EQ(native.getLayout().getNumLines(), 2) << "the long line is not wrapped at the cell's width";
    EXPECT_GT(label.native().getIntrinsicSize().width, 1000);
    const float leftOrigin = native.getLayout().getLine(1).lineOrigin.x;

    // A new justification alone re-aligns the lines.
    props.justification = Alignment::topRight;
    // The layout is as wide as its long first line, so aligning right carries "short", the line at
    // index 1, more than 500 pixels along.
    label.update(props);
    EXPECT_GT(native.getLayout().getLine(1).lineOrigin.x, leftOrigin + 500.0f);
}

TEST_F(TextNatives, ATextEntryIsOneAndAQuarterLinesHighAndTakesItsWidthFromTheLayout)
{
    decl::TextEntry props;
    props.font = {{}, 14, 0};
    PlacedNative<decl::TextEntry> entry(bench, props, {0, 0, 200, 30});
    EXPECT_EQ(entry.native().getIntrinsicSize(), (SizeHint{0, 25})); // 19.6 x 1.25, rounded up

    // Without a default font the factor is 1: 14 x 1.25 = 17.5.
    bench.resources.defaultFont.reset();
    // The props are the same as before. The update still has to resolve the font again, because
    // the default font lives in the resource manager and not in the props.
    entry.update(props);
    EXPECT_EQ(entry.native().getIntrinsicSize(), (SizeHint{0, 18}));
}

TEST_F(TextNatives, ALiveEntryReportsEveryKeystrokeWithTheWholeText)
{
    Calls log;
    decl::TextEntry props;
    // Mode 1 reports while typing, so no Return or focus loss is needed for "change" to appear.
    props.updateMode = 1;
    props.onChange = notingText(log, "change");
    props.onReturn = notingText(log, "return");
    PlacedNative<decl::TextEntry> entry(bench, props, {0, 0, 200, 30});
    auto& editor = entry.backend<backend::TextEntry>();

    for (const char key : std::string("ab"))
    {
        // The key is handed straight to the editor, so this test does without keyboard focus or
        // real input.
        editor.keyPressed(juce::KeyPress(key, 0, static_cast<juce::juce_wchar>(key)));
        // JUCE reports the change by a message posted after the key.
        testSupport::pumpMessages(20);
    }
    // Each report carries the complete text, and pumping between the keys lets "a" be reported
    // before "b" is typed.
    EXPECT_EQ(log, (Calls{"change:a", "change:ab"}));
    EXPECT_EQ(editor.getText(), "ab");
}

TEST_F(TextNatives, APasswordEntryShowsEveryCharacterAsACircleUntilTheFlagIsCleared)
{
    decl::TextEntry props;
    // Full stops leave very low ink, so the taller circles show up clearly in the height of the
    // ink box.
    props.text = "....";
    props.textColour = 0xff000000;
    props.font = {{}, 20, 0};
    PlacedNative<decl::TextEntry> entry(bench, props, {0, 0, 200, 40});
    auto& editor = entry.backend<backend::TextEntry>();
    const auto ink = [&] {
        return testSupport::inkBounds(testSupport::snapshotOf(entry.parent), juce::Colours::transparentBlack);
    };
    const juce::Rectangle<int> plain = ink();

    props.password = true;
    entry.update(props);
    EXPECT_EQ(editor.getPasswordCharacter(), juce::juce_wchar(0x25cf));
    EXPECT_EQ(editor.getText(), "....") << "only the display is masked";
    const juce::Rectangle<int> masked = ink();
    EXPECT_GT(masked.getHeight(), plain.getHeight() * 2) << "circles stand taller than full stops";

    props.password = false;
    entry.update(props);
    EXPECT_EQ(editor.getPasswordCharacter(), juce::juce_wchar(0));
    // Clearing the flag must bring back the very same ink box, not merely reset the password
    // character.
    EXPECT_EQ(ink(), plain);
}

TEST_F(TextNatives, TheDefocuserListensOnlyWhileTheEntryHasAParent)
{
    decl::TextEntry props;
    PlacedNative<decl::TextEntry> entry(bench, props, {0, 0, 200, 30});
    auto& editor = entry.backend<backend::TextEntry>();
    EXPECT_TRUE(editor.getDefocuser().isRegistered());
    // JUCE only detaches the child here and does not delete it, so the reference stays valid and
    // the same editor can be added again below.
    entry.parent.removeChildComponent(&editor);
    EXPECT_FALSE(editor.getDefocuser().isRegistered());
    entry.parent.addChildComponent(editor);
    EXPECT_TRUE(editor.getDefocuser().isRegistered());
}

} // namespace

} // namespace textNativesTest
