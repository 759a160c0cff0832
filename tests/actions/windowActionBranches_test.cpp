#include "actions/windowActionBranches.h"
#include "actions/windowActions.h"

#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/servicesRig.h"

#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "ui/mainWindow/mainWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace windowActionBranches_test
{
using editorTest::EditorHost;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

const auto bare = testSupport::withoutSourceLocations;

bool inputMuted(EditorHost& host)
{
    auto& flow = *host.processor->getInstanceServices()->signalFlow;
    std::lock_guard lock(flow.stateLock);
    return flow.state.inputMuted;
}

// Dispatches the record to the open editor and lets it be handled.
void dispatch(EditorHost& host, const ComparableAny& record)
{
    host.editor->dispatchExternalAction(record);
    ASSERT_TRUE(host.pumpUntilRendered());
}

// In a plug-in there is no window, no application and no audio settings:
// the window, quit-request and audio kinds change nothing and say nothing;
// Quit, which no plug-in can carry out, says so. Links open as anywhere.
TEST(WindowActions, InAPlugInTheStandaloneKindsChangeNothing)
{
    EditorHost host;
    host.open();
    ASSERT_FALSE(standalone::isStandalone());
    const bool mutedBefore = inputMuted(host);
    struct Case
    {
        ComparableAny record;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {ComparableAny(appActions::MinimizeWindow{}), {}},
        {ComparableAny(appActions::MaximizeWindow{}), {}},
        {ComparableAny(appActions::RequestQuit{}), {}},
        {ComparableAny(appActions::ShowAudioSettings{}), {}},
        {ComparableAny(appActions::SetInputMuted{!mutedBefore}), {}},
        {ComparableAny(appActions::Quit{}), {"ERROR: Quit requested, but no quit callback set"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(readableTypeName(c.record.value.type()));
        const juce::Rectangle<int> bounds = host.editor->getBounds();
        testSupport::LogLines log;
        dispatch(host, c.record);
        EXPECT_EQ(bare(log.all()), c.lines);
        EXPECT_EQ(host.editor->getBounds(), bounds);
        EXPECT_EQ(inputMuted(host), mutedBefore);
        EXPECT_FALSE(host.editor->getMainWindow().overlay.has_value());
    }

    // The link kind works in every deliverable: the branch hands the address
    // through the link check to the browser opener.
    std::vector<std::string> opened;
    const auto previous = windowActions::setBrowserOpener([&](const std::string& url) { opened.push_back(url); });
    testSupport::LogLines log;
    dispatch(host, ComparableAny(appActions::OpenExternalBrowserLink{"https://example.org/x"}));
    dispatch(host, ComparableAny(appActions::OpenExternalBrowserLink{"file:///etc/passwd"}));
    windowActions::setBrowserOpener(previous);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});
    EXPECT_EQ(bare(log.all()),
              std::vector<std::string>{"WARNING: Not opening a link: its scheme \"file\" is not http or https"});
}

// Under the standalone program the audio kinds reach its host: the settings
// dialog, and the input mute, which the host stores and passes back to the
// editor, whose signal flow has it once the change is committed. The quit
// request goes to the application.
TEST(WindowActions, InTheStandaloneProgramTheAudioAndQuitKindsReachTheHost)
{
    editorTest::FakeStandaloneHost fake;
    fake.muted = false;
    EditorHost host;
    host.open();
    ASSERT_TRUE(host.pumpUntilRendered());
    ASSERT_FALSE(inputMuted(host));

    dispatch(host, ComparableAny(appActions::ShowAudioSettings{}));
    EXPECT_EQ(fake.settingsShown, 1);

    int muteCalls = 0;
    const std::function<void()> editorsCallable = fake.onMuteChanged;
    ASSERT_TRUE(editorsCallable);
    fake.onMuteChanged = [&]
    {
        ++muteCalls;
        editorsCallable();
    };
    dispatch(host, ComparableAny(appActions::SetInputMuted{true}));
    EXPECT_TRUE(fake.muted) << "the setting is stored";
    EXPECT_EQ(muteCalls, 1) << "the editor's callable is called";
    ASSERT_TRUE(testSupport::pumpUntil([&] { return inputMuted(host); })) << "the signal flow follows";
    auto& flow = *host.processor->getInstanceServices()->signalFlow;
    EXPECT_FALSE(flow.structureDirty.load()) << "committed";

    dispatch(host, ComparableAny(appActions::RequestQuit{}));
    EXPECT_EQ(fake.quitRequests, 1);
    fake.onMuteChanged = editorsCallable;
}

// A context of the test's own, for branches run without an editor.
class TestContext final : public actions::ActionContext
{
public:
    std::shared_ptr<EditorLink> link() override { return linkHeld; }
    MainWindow& mainWindow() override { return window; }
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers() override { throw std::logic_error("unused"); }
    InstanceServices& instance() override { throw std::logic_error("unused"); }
    std::shared_ptr<GlobalServices> services() override { throw std::logic_error("unused"); }
    UndoHistory& undoHistory() override { throw std::logic_error("unused"); }
    juce::ResizableWindow* hostWindow() override { return host; }
    std::function<void()> quitCallback() override { return callback; }

    std::shared_ptr<EditorLink> linkHeld = std::make_shared<EditorLink>([] {});
    MainWindow window;
    juce::ResizableWindow* host = nullptr;
    std::function<void()> callback;
};

// Quit runs the quit callback when one is set, and nothing else.
TEST(WindowActions, QuitRunsTheQuitCallbackWhenOneIsSet)
{
    TestContext context;
    int quits = 0;
    context.callback = [&] { ++quits; };
    testSupport::LogLines log;
    actions::Branch<appActions::Quit>::run(context, {});
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(log.all().empty());
}

// MaximizeWindow asks the display lookup for the user area around the
// window's bounds and fits the window into it; without a display, with an
// empty user area or with a window of no height it leaves the window as it
// was, silently.
TEST(WindowActions, MaximizeWindowFitsTheWindowToTheUserAreaOfItsDisplay)
{
    using Bounds = juce::Rectangle<int>;
    struct Case
    {
        const char* label;
        Bounds window;
        std::optional<Bounds> area; // what the lookup finds
        Bounds expected;
    };
    const std::vector<Case> cases = {
        {"a display beside the first", {1950, 40, 1372, 852}, Bounds{1920, 30, 1920, 1040}, {2043, 30, 1674, 1040}},
        {"no display", {10, 20, 1372, 852}, std::nullopt, {10, 20, 1372, 852}},
        {"an empty user area", {10, 20, 1372, 852}, Bounds{0, 0, 1920, 0}, {10, 20, 1372, 852}},
        {"a window of no height", {10, 20, 1372, 0}, Bounds{0, 0, 1920, 1040}, {10, 20, 1372, 0}},
    };
    juce::ResizableWindow window("Gravelume", false);
    TestContext context;
    context.host = &window;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::vector<Bounds> asked;
        const auto previous = windowActions::setUserAreaLookup(
            [&](Bounds around)
            {
                asked.push_back(around);
                return c.area;
            });
        window.setBounds(c.window);
        testSupport::LogLines log;
        actions::Branch<appActions::MaximizeWindow>::run(context, {});
        windowActions::setUserAreaLookup(previous);
        EXPECT_EQ(asked, std::vector<Bounds>{c.window});
        EXPECT_EQ(window.getBounds(), c.expected);
        EXPECT_TRUE(log.all().empty());
    }
}

} // namespace windowActionBranches_test
