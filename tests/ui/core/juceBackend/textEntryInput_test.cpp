// A text entry under real keys and clicks on the test display: JUCE's own
// focus handling decides when its Actions run.

#include "ui/core/juceBackend/textNatives.h"

#include "ui/core/component/textNatives.h"

#include "support/realInput.h"
#include "support/testDisplay.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace textEntryInputTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using Calls = std::vector<std::string>;

// The bound arguments come first and the Action supplies the text last, so a log tagged "change"
// that receives "new" gains the line "change:new".
void noteText(Calls* log, const char* what, const std::string& text)
{
    log->push_back(std::string(what) + ":" + text);
}

void note(Calls* log, const char* what)
{
    log->push_back(what);
}

// A window of 300 x 100 at (100, 100) with an entry at (10, 10, 200, 30)
// whose props text is "old" and whose Actions are logged.
struct TextEntryInput : ::testing::Test
{
    uiTest::ResourceBench bench;
    // The Actions keep the address of this log. It is declared before the entry, so it is
    // destroyed after it.
    Calls log;
    std::optional<uiTest::PlacedNative<decl::TextEntry>> entry;
    std::unique_ptr<testSupport::OnDesktop> window;

    // The window's origin is (100, 100), so the entry covers x 110 to 310 and y 110 to 140 on the
    // screen. This point lies in it, while (350, 180) misses it in both directions but stays
    // within the window.
    static constexpr juce::Point<int> inside{150, 125};  // screen
    static constexpr juce::Point<int> outside{350, 180}; // in the window, beside the entry

    decl::TextEntry props(int updateMode = 0, bool multiLine = false)
    {
        decl::TextEntry p;
        p.text = "old";
        p.updateMode = updateMode;
        p.multiLine = multiLine;
        p.onChange = Action<std::string>(TypeErasedFunction::bind(&noteText, &log, "change"));
        p.onReturn = Action<std::string>(TypeErasedFunction::bind(&noteText, &log, "return"));
        p.onFocusLost = Action<>(TypeErasedFunction::bind(&note, &log, "focus lost"));
        return p;
    }

    // Shows the entry; its first paint takes the keyboard focus.
    void show(const decl::TextEntry& p)
    {
        entry.emplace(bench, p, juce::Rectangle<int>{10, 10, 200, 30}, juce::Point<int>{300, 100});
        window =
            std::make_unique<testSupport::OnDesktop>(entry->parent, juce::Rectangle<int>{100, 100, 300, 100});
        // Focus arrives through messages, so the queue is pumped until the editor has it. Keys
        // pressed before that would not reach the editor.
        ASSERT_TRUE(testSupport::pumpUntil([&] { return editor().hasKeyboardFocus(true); }))
            << "the first paint takes the focus";
    }

    backend::TextEntry& editor() { return entry->backend<backend::TextEntry>(); }

    // Replaces the whole text by typing `text` (letters only).
    void typeOver(const std::string& text)
    {
        // Selecting everything first makes the first typed letter replace "old" instead of being
        // added to it.
        testSupport::pressKey("ctrl+a");
        for (const char c : text)
            testSupport::pressKey(std::string(1, c));
    }

    void TearDown() override
    {
        // The window was built around the entry's parent component, so it has to go before the
        // entry that holds that parent.
        window.reset();
        entry.reset();
    }
};

TEST_F(TextEntryInput, ReturnCommitsTheTypedTextThenReportsReturnAndShowsThePropsTextAgain)
{
    REQUIRE_REAL_INPUT();
    show(props());
    typeOver("new");
    EXPECT_EQ(editor().getText(), "new");
    EXPECT_TRUE(log.empty()) << "typing in commit mode waits for Return or focus loss";

    testSupport::pressKey("Return");
    EXPECT_EQ(log, (Calls{"change:new", "return:new"}));
    EXPECT_EQ(editor().getText(), "old") << "until the parent renders the new value";

    log.clear();
    // The text equals the props text again, so there is no change to commit and Return reports
    // itself alone.
    testSupport::pressKey("Return");
    EXPECT_EQ(log, (Calls{"return:old"}));
}

TEST_F(TextEntryInput, AClickOutsideCommitsAndLosesFocusWhileAClickInsideDoesNeither)
{
    REQUIRE_REAL_INPUT();
    show(props());
    typeOver("typed");

    testSupport::moveMouseTo(inside);
    testSupport::clickMouse(testSupport::mouseButton::left);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(editor().hasKeyboardFocus(true));
    EXPECT_EQ(editor().getText(), "typed");

    testSupport::moveMouseTo(outside);
    testSupport::clickMouse(testSupport::mouseButton::left);
    // The commit comes before the focus report. The test never feeds "typed" back into the props,
    // so the entry falls back to "old".
    EXPECT_EQ(log, (Calls{"change:typed", "focus lost"}));
    EXPECT_FALSE(editor().hasKeyboardFocus(true));
    EXPECT_EQ(editor().getText(), "old");
}

TEST_F(TextEntryInput, EscapeRestoresTheTextAndALaterFocusLossOnlyReportsIt)
{
    REQUIRE_REAL_INPUT();
    show(props());
    typeOver("discarded");
    testSupport::pressKey("Escape");
    EXPECT_EQ(editor().getText(), "old");
    EXPECT_TRUE(log.empty());

    // Escape has already put the props text back, so this focus loss finds no difference and no
    // "change" line appears.
    testSupport::moveMouseTo(outside);
    testSupport::clickMouse(testSupport::mouseButton::left);
    EXPECT_EQ(log, (Calls{"focus lost"}));
}

TEST_F(TextEntryInput, ReturnInAMultiLineEntryStartsALineAndRunsNothing)
{
    REQUIRE_REAL_INPUT();
    show(props(0, true));
    typeOver("a");
    testSupport::pressKey("Return");
    testSupport::pressKey("b");
    EXPECT_EQ(editor().getText(), "a\nb");
    EXPECT_TRUE(log.empty());

    // Return is an ordinary character here, which leaves focus loss as the commit, and the newline
    // travels inside the committed text.
    testSupport::moveMouseTo(outside);
    testSupport::clickMouse(testSupport::mouseButton::left);
    EXPECT_EQ(log, (Calls{"change:a\nb", "focus lost"}));
}

TEST_F(TextEntryInput, DestroyingAFocusedEntryRunsNothingAndLeavesNoListenerBehind)
{
    REQUIRE_REAL_INPUT();
    show(props());
    typeOver("unsaved");
    // The native goes, as when a render drops it; its window stays.
    entry->destroy();
    testSupport::pumpMessages(50); // what JUCE posted for the typing finds nothing
    // A mouse listener left behind would react to the click beside the old entry and could still
    // commit "unsaved"; the second click lands where the entry used to be.
    for (const juce::Point<int> at : {outside, inside})
    {
        testSupport::moveMouseTo(at);
        testSupport::clickMouse(testSupport::mouseButton::left);
    }
    EXPECT_TRUE(log.empty());
}

} // namespace

} // namespace textEntryInputTest
