#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/programVersion.h"
#include "services/account/userManager.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "ui/core/component/action.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/compositeComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace editorCore_test
{
using editorTest::EditorHost;

const auto bare = testSupport::withoutSourceLocations;

int countOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();


// One run of the queue runner: pre-render work in passes (work queued by work
// in a later pass), one render and layout, then post-render work; exceptions
// of any type are logged and shown, and the rest still runs.
TEST(EditorCore, TheQueueRunnerRunsWorkInPassesAroundExactlyOneRender)
{
    struct Case
    {
        const char* label;
        std::function<void(GravelumePluginEditor&, std::vector<std::string>& order)> post;
        std::vector<std::string> expectedOrder;
        std::vector<std::string> expectedLines; // besides the order
    };
    const auto renderMark = [](GravelumePluginEditor& editor) { return "render " + std::to_string(editor.getRenderCount()); };
    const std::vector<Case> cases = {
        {"an empty trigger", [](GravelumePluginEditor& editor, auto&) { editor.getLink()->triggerUpdate(); }, {}, {}},
        {"work queued by work",
         [&](GravelumePluginEditor& editor, std::vector<std::string>& order)
         {
             editor.postToMessageThread(
                 [&editor, &order, renderMark]
                 {
                     order.push_back("a " + renderMark(editor));
                     editor.postToMessageThread([&editor, &order, renderMark]
                                                { order.push_back("b " + renderMark(editor)); });
                 });
             editor.postToMessageThread([&editor, &order, renderMark] { order.push_back("c " + renderMark(editor)); });
         },
         {"a render 1", "c render 1", "b render 1"},
         {}},
        {"throwing work",
         [&](GravelumePluginEditor& editor, std::vector<std::string>& order)
         {
             editor.postToMessageThread([] { throw std::runtime_error("disk full"); });
             editor.postToMessageThread([] { throw 42; });
             editor.postToMessageThread([&order] { order.push_back("after"); });
         },
         {"after"},
         {"ERROR: Exception while dispatching action: disk full",
          "ERROR: Exception while dispatching action: Unknown exception", "ERROR: Error for the user: disk full",
          "ERROR: Error for the user: Unknown exception"}},
        {"post-render work",
         [&](GravelumePluginEditor& editor, std::vector<std::string>& order)
         {
             editor.postToMessageThreadAfterRender(
                 [&editor, &order, renderMark]
                 {
                     // The tree of the render before it is in place.
                     const bool rendered = editor.getRootComponent()->getChildWrapper().native != nullptr;
                     order.push_back("post " + renderMark(editor) + (rendered ? " tree" : " no tree"));
                     editor.postToMessageThreadAfterRender([&order] { order.push_back("post again"); });
                 });
             editor.postToMessageThread([&editor, &order, renderMark] { order.push_back("pre " + renderMark(editor)); });
         },
         {"pre render 1", "post render 2 tree", "post again"},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        ASSERT_EQ(editor.getRenderCount(), 1) << "construction renders once";
        std::vector<std::string> order;
        testSupport::LogLines log;
        c.post(editor, order);
        // Errors are shown through a later run: pump until nothing is pending.
        ASSERT_TRUE(host.pumpUntilRendered());
        testSupport::pumpMessages(50);
        EXPECT_EQ(order, c.expectedOrder);
        const auto lines = bare(log.all());
        for (const auto& line : c.expectedLines)
            EXPECT_EQ(countOf(lines, line), 1) << line;
        if (c.expectedLines.empty())
        {
            EXPECT_EQ(editor.getRenderCount(), 2);
            EXPECT_EQ(editor.getLayoutCount(), 2);
        }
    }
}

// Work that keeps queueing more work, before or after the render, cannot keep
// the message thread in one run: other messages get their turn while the
// chain goes on, and every run still renders once.
TEST(EditorCore, WorkThatKeepsQueueingWorkCannotHoldTheMessageThread)
{
    struct Case
    {
        const char* label;
        bool afterRender;
    };
    for (const Case c : {Case{"before the render", false}, Case{"after the render", true}})
    {
        SCOPED_TRACE(c.label);
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        // A runner that never returns meets this limit instead of hanging the test.
        constexpr int chainLimit = 20000;
        int links = 0;
        bool stop = false;
        std::function<void()> next = [&]
        {
            if (stop || ++links >= chainLimit)
                return;
            if (c.afterRender)
                editor.postToMessageThreadAfterRender(next);
            else
                editor.postToMessageThread(next);
        };
        const int rendersBefore = editor.getRenderCount();
        next();
        bool otherMessageRan = false;
        juce::MessageManager::callAsync([&] { otherMessageRan = true; });
        ASSERT_TRUE(testSupport::pumpUntil([&] { return otherMessageRan; }, 10000));
        EXPECT_LT(links, chainLimit) << "the other message waited for the chain's end";
        const int linksSeen = links;
        ASSERT_TRUE(testSupport::pumpUntil([&] { return links > linksSeen + 200; }, 10000));
        EXPECT_GE(editor.getRenderCount() - rendersBefore, 3) << "one render for each run the chain spans";
        stop = true;
        testSupport::pumpMessages(30);
    }
}

// The mutation queue's post runs one apply as pre-render work; a path that
// names nothing (the component is gone) changes nothing and logs nothing.
TEST(EditorCore, AStateChangeForAMissingPathDoesNothing)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    const auto rootStateBefore = editor.getRootComponent()->getState();
    testSupport::LogLines log;
    editor.dispatchUIStateMutation({ComponentKey("mainWindow"), ComponentKey("gone")}, TypeErasedFunction(),
                                   typeid(int), {});
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_TRUE(log.all().empty()) << log.all().front();
    EXPECT_EQ(editor.getRootComponent()->getState(), rootStateBefore);
}

// The smallest composite with UI state: a dial that remembers its turns and
// shows a rectangle. Only the tests put it into the editor's tree.
struct Dial
{
    ComponentKey key;
    LayoutProps layout;

    struct State
    {
        int turns = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>&) const { return ui::declarative::Rectangle{}; }

    friend bool operator==(const Dial&, const Dial&) = default;
};

// The editor whose tree the next mutation takes the dial out of.
GravelumePluginEditor* editorLosingTheDial = nullptr;

Dial::State turn(const Dial::State& state)
{
    return {state.turns + 1};
}

Dial::State turnWhileTheDialCloses(const Dial::State& state)
{
    editorLosingTheDial->getRootComponent()->setChild(ui::declarative::Rectangle{});
    return {state.turns + 1};
}

int addOne(const int& state)
{
    return state + 1;
}

// A change that reaches a composite of another state type, or whose result
// cannot be stored, is logged and changes nothing; the run still renders.
TEST(EditorCore, StateChangesThatCannotApplyAreLoggedAndChangeNothing)
{
    struct Case
    {
        const char* label;
        TypeErasedFunction mutation;
        const std::type_info& stateType;
        std::string line;
        std::optional<Dial::State> dialBeforeTheRender; // none: the dial is gone
    };
    const std::vector<Case> cases = {
        {"another state type", TypeErasedFunction::bind(&renderContextDetail::applySetter<int>, &addOne), typeid(int),
         "WARNING: State type mismatch in dispatchUIStateMutation", Dial::State{1}},
        {"a store that fails",
         TypeErasedFunction::bind(&renderContextDetail::applySetter<Dial::State>, &turnWhileTheDialCloses),
         typeid(Dial::State), "ERROR: Failed to set state after mutation", std::nullopt},
    };
    const std::vector<ComponentKey> dialPath{ComponentKey("dial")};
    const Action<> oneTurn = Action<>::stateMutation(
        dialPath, typeid(Dial::State), TypeErasedFunction::bind(&renderContextDetail::applySetter<Dial::State>, &turn));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        editorLosingTheDial = &editor;
        auto& root = *editor.getRootComponent();
        ASSERT_TRUE(root.setChild(Dial{.key = ComponentKey("dial")}));
        auto* dial = dynamic_cast<ui::juceBackend::CompositeComponent*>(root.getChildWrapper().native.get());
        ASSERT_NE(dial, nullptr);
        // The dial's context dispatches through the root's to the editor's
        // queue; a turn that fits applies first.
        testSupport::LogLines log;
        dispatchAction(dial->getContext(), oneTurn);
        dispatchAction(dial->getContext(), Action<>::stateMutation(dialPath, c.stateType, c.mutation));
        std::optional<ComparableAny> dialBeforeTheRender;
        editor.postToMessageThread([&] { dialBeforeTheRender = root.getStateByPath({dialPath, 0}); });
        const int rendersBefore = editor.getRenderCount();
        ASSERT_TRUE(host.pumpUntilRendered());
        EXPECT_EQ(editor.getRenderCount(), rendersBefore + 1);
        EXPECT_EQ(bare(log.all()), std::vector<std::string>{c.line});
        ASSERT_EQ(dialBeforeTheRender.has_value(), c.dialBeforeTheRender.has_value());
        if (c.dialBeforeTheRender)
        {
            EXPECT_TRUE(*dialBeforeTheRender == ComparableAny(*c.dialBeforeTheRender)) << "the first turn only";
        }
        editorLosingTheDial = nullptr;
    }
}

// The logical 1372 x 852 space scales to the editor's width; the height keeps
// the aspect ratio, and sizes beyond the limits are held at them.
TEST(EditorCore, TheEditorScalesTheLogicalSpaceWithinItsLimits)
{
    struct Case
    {
        int requestedWidth, requestedHeight;
        int width, height;
        float scale;
    };
    const std::vector<Case> cases = {
        {1372, 852, 1372, 852, 1.0f}, {2744, 1704, 2744, 1704, 2.0f}, {686, 426, 686, 426, 0.5f},
        {2744, 100, 2744, 1704, 2.0f}, {9000, 9000, 2744, 1704, 2.0f}, {10, 10, 686, 426, 0.5f},
    };
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    EXPECT_EQ(editor.getWidth(), 1372);
    EXPECT_EQ(editor.getHeight(), 852);
    EXPECT_TRUE(editor.isResizable());
    ASSERT_NE(editor.getTooltipWindow(), nullptr);
    EXPECT_EQ(editor.getTooltipWindow()->getParentComponent(), &editor);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.requestedWidth) + "x" + std::to_string(c.requestedHeight));
        editor.setBoundsConstrained(editor.getBounds().withSize(c.requestedWidth, c.requestedHeight));
        EXPECT_NEAR(editor.getWidth(), c.width, 1);
        EXPECT_NEAR(editor.getHeight(), c.height, 1);
        const auto transform = editor.getRootComponent()->getTransform();
        EXPECT_NEAR(transform.mat00, c.scale, 1e-4);
        EXPECT_NEAR(transform.mat11, c.scale, 1e-4);
        EXPECT_EQ(transform.mat02, 0.0f);
        EXPECT_EQ(transform.mat12, 0.0f);
        // The root keeps the logical size.
        EXPECT_EQ(editor.getRootComponent()->getWidth(), 1372);
        EXPECT_EQ(editor.getUIState()["size"], nlohmann::json::array({editor.getWidth(), editor.getHeight()}));
    }
}

// A UI state held when the editor opens is applied at once; one restored
// while it is open after the next render, once.
TEST(EditorCore, RestoredUIStatesAreAppliedOnOpeningOrAfterTheNextRender)
{
    EditorHost host;
    host.processor->setUIState(nlohmann::json{{"size", {686, 426}}});
    GravelumePluginEditor& editor = host.open();
    EXPECT_EQ(editor.getWidth(), 686) << "applied during construction";
    EXPECT_EQ(editor.getRenderCount(), 1);

    nlohmann::json state = editorTest::savedState(*host.processor);
    EXPECT_EQ(state["ui"]["size"], nlohmann::json::array({686, 426}));
    state["ui"] = {{"size", {2744, 1704}}};
    editorTest::restoreState(*host.processor, state);
    EXPECT_EQ(editor.getWidth(), 686) << "not on the host's thread, not before the render";
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_EQ(editor.getWidth(), 2744);

    // Applied once: a later run leaves a size the user chose.
    editor.setBoundsConstrained(editor.getBounds().withSize(1372, 852));
    editor.getLink()->triggerUpdate();
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_EQ(editor.getWidth(), 1372);

    // Closing hands the state to the processor for the next editor and save.
    host.close();
    EXPECT_EQ((*host.processor->getUIState())["size"], nlohmann::json::array({1372, 852}));
    EXPECT_EQ(editorTest::savedState(*host.processor)["ui"]["size"][0], 1372);
}

// In the plug-ins nothing is installed for the input mute and there is no
// host window; under the standalone host the editor installs its callable,
// takes the current setting over at once and follows every change.
TEST(EditorCore, OnlyTheStandaloneProgramWiresTheInputMute)
{
    {
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        EXPECT_FALSE(standalone::isStandalone());
        EXPECT_EQ(standalone::getAudioDeviceName(), "Unknown");
        EXPECT_EQ(editor.getHostWindow(), nullptr);
    }
    editorTest::FakeStandaloneHost fake;
    EXPECT_TRUE(standalone::isStandalone());
    EXPECT_EQ(standalone::getAudioDeviceName(), "Fake Device");
    EditorHost host;
    auto& flow = *host.processor->getInstanceServices()->signalFlow;
    const auto muted = [&]
    {
        std::lock_guard lock(flow.stateLock);
        return flow.state.inputMuted;
    };
    fake.muted = true;
    host.open();
    ASSERT_TRUE(fake.onMuteChanged);
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_TRUE(muted());
    fake.setInputMuted(false);
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_FALSE(muted());
    host.close();
    EXPECT_FALSE(fake.onMuteChanged) << "removed when the editor closes";
}

// Without its services the editor says why; it opens, resizes and closes
// without a root, hooks or queue.
TEST(EditorCore, AnEditorWithoutServicesShowsTheReasonAndStaysInert)
{
    testSupport::TempFolder folder;
    const auto dataFolder = folder.path / "data";
    std::ofstream(dataFolder) << "not a folder";
    qdx::core::setDataFolderOverride(dataFolder);
    std::unique_ptr<GravelumePluginProcessor> processor;
    {
        testSupport::LogLines quiet;
        processor = std::make_unique<GravelumePluginProcessor>();
    }
    qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
    ASSERT_EQ(processor->getInstanceServices(), nullptr);
    {
        std::unique_ptr<GravelumePluginEditor> editor(dynamic_cast<GravelumePluginEditor*>(processor->createEditor()));
        EXPECT_TRUE(editor->isDegraded());
        EXPECT_EQ(editor->getStartupError(), processor->getStartupError());
        EXPECT_EQ(editor->getRootComponent(), nullptr);
        EXPECT_EQ(editor->getLink(), nullptr);
        editor->setSize(1000, 700);
        const juce::Image image = testSupport::snapshotOf(*editor);
        const auto ink = testSupport::inkBounds(image, juce::Colour(0xff1d1f22));
        EXPECT_LT(ink.getY(), 350) << "the title above the middle";
        EXPECT_GT(ink.getBottom(), 360) << "the reason below it";
        editor->postToMessageThread([] { FAIL() << "no queue without services"; });
        testSupport::pumpMessages(30);
    }
    EXPECT_FALSE(processor->getUIState().has_value()) << "no hooks, no state";
}

// One version for everything that names the program: the VERSION file's.
TEST(EditorCore, EveryTextNamesTheVersionOfTheVersionFile)
{
    std::ifstream file(GRAVELUME_SOURCE_DIR "/VERSION");
    std::string text;
    std::getline(file, text);
    EXPECT_EQ(std::string(qdx::core::programVersion), text);
    EXPECT_EQ(std::string(UserManager::appVersion), text);
    EXPECT_EQ(GravelumePluginEditor::titleText(), juce::String("Gravelume v") + text);
    EXPECT_EQ(juce::String(JucePlugin_VersionString), juce::String(text));
}

} // namespace editorCore_test

namespace editorCore_test
{
// How long opening takes with the services running: from the constructor's
// start to the first laid-out render.
TEST(EditorCore, OpeningWithTheServicesRunningIsMeasured)
{
    EditorHost warm; // the container starts with the first processor
    warm.open();
    std::vector<double> times;
    for (int i = 0; i < 5; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        GravelumePluginEditor& editor = warm.open();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(editor.getLayoutCount(), 1);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::cout << "FIGURE editor-open: ms=" << juce::String(times[times.size() / 2], 2) << std::endl;
}
} // namespace editorCore_test

namespace editorCore_test
{
// The version reaches the backend as the user agent and the stored session
// as "loginAppVersion".
TEST(EditorCore, TheBackendAndTheStoredSessionCarryTheProgramVersion)
{
    testSupport::BackendStandin standin;
    standin.createAccount("ann");
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    testSupport::TempFolder folder;
    qdx::core::setDataFolderOverride(folder.path / "data");
    {
        GravelumePluginProcessor processor; // the only one alive: a container of its own
        ASSERT_NE(processor.getInstanceServices(), nullptr);
        GlobalServices& global = *processor.getInstanceServices()->globalServices;
        ASSERT_TRUE(global.userManager->logIn("ann", "secret", "").wait().has_value());
        EXPECT_EQ(global.localDatabase->getGlobal("loginAppVersion").wait(),
                  std::optional<std::string>(qdx::core::programVersion));
    }
    qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
    const auto requests = standin.control("GET", "requests").at("requests");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests)
        EXPECT_EQ(request.value("userAgent", ""), std::string("GravelumeClient/v") + qdx::core::programVersion)
            << request.dump();
}

// A dispatched record reaches the dispatcher on the message thread, in
// order; one that nothing handles is logged with its type.
TEST(EditorCore, DispatchedRecordsReachTheDispatcherInOrderOnTheMessageThread)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    testSupport::LogLines log;
    std::thread([&] { editor.dispatchExternalAction(ComparableAny(std::string("first"))); }).join();
    editor.dispatchExternalAction(ComparableAny(42));
    EXPECT_TRUE(log.all().empty()) << "not before the queue runs";
    ASSERT_TRUE(host.pumpUntilRendered());
    const auto lines = bare(log.all());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("TODO: dispatchExternalAction: std::", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "TODO: dispatchExternalAction: int");
}

// The standalone host's window is the editor's top-level window.
TEST(EditorCore, UnderTheStandaloneHostTheEditorFindsItsWindow)
{
    editorTest::FakeStandaloneHost fake;
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    EXPECT_EQ(editor.getHostWindow(), nullptr) << "no window yet";
    juce::ResizableWindow window("Gravelume", false);
    window.setContentNonOwned(&editor, true);
    EXPECT_EQ(editor.getHostWindow(), &window);
    window.clearContentComponent();
}
} // namespace editorCore_test
