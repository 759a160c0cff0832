// Logging in and out through the editor, against a stand-in backend that
// holds the factory library: what a log-in sets up (the library, the chain,
// the library browser's folder), what a refused or failing one leaves, what a
// log-out does, and that a log-in flow never acts on a login that is not its
// own. Each case opens one editor on a new installation; the stand-in is the
// suite's.

#include "support/accountRig.h"
#include "support/logLines.h"

#include "actions/accountActions.h"
#include "core/uuid.h"
#include "gravelumePluginEditor.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace accountActions_test
{
using editorTest::AccountHost;
using editorTest::AccountWorld;
using qdx::core::UUID;
using State = UserManager::LoginState;

// Bound while the program's static objects are initialised, so the registration is done before a
// case opens an editor. The dispatcher tests make the same call under their own namespace.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// What a log-in's callback saw when it ran (message thread).
struct CallbackLog
{
    // Has to be set before a log-in is dispatched, because noteCallback dereferences it without a
    // check.
    GravelumePluginEditor* editor = nullptr;
    // Grows in step with renderedLoggedIn: entry i of both belongs to the same run of the
    // callback, and no entry at all means that it never ran.
    std::vector<LibraryPath> paths;
    // Whether the window had been rendered logged in when the callback ran.
    std::vector<bool> renderedLoggedIn;
};

// Bound to the address of a CallbackLog, which therefore has to stay in place as long as the
// action can still run. It reads the login state from the window's own data rather than from the
// user manager, since the order of render and callback is what is tested.
void noteCallback(CallbackLog* log, LibraryPath path)
{
    log->paths.push_back(std::move(path));
    log->renderedLoggedIn.push_back(log->editor->getMainWindow().userStatus.state == State::LoggedIn);
}

// Looks for a substring, so callers can leave out the severity prefix and the source location of a
// log line. An empty list gives false.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class AccountActions : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world = std::make_unique<AccountWorld>(); }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override
    {
        // Without this, the "always" fault of the failing-sync case would also break the log-ins
        // of the cases that run after it.
        world->standin.control("DELETE", "faults");
        host = std::make_unique<AccountHost>(*world);
        // The editor is new for each case, so the pointer has to be set again after the host is
        // made.
        callbacks.editor = &host->editor();
    }
    // Closes the editor while callbacks still exists. Left to the destructor, members would go in
    // reverse order, and callbacks would be destroyed before the host whose actions hold its
    // address.
    void TearDown() override { host.reset(); }

    appActions::LogIn logIn(const std::string& user, const std::string& password)
    {
        return {user, password, "", Action<LibraryPath>(TypeErasedFunction::bind(&noteCallback, &callbacks))};
    }
    // Logs in and waits until the flow has set up the chain: the default
    // preset loaded (or, with `settled`, whatever else ends the flow).
    void logInAndWait(const std::string& user, const std::string& password,
                      const std::function<bool()>& settled = {})
    {
        host->dispatch(logIn(user, password));
        // An empty std::function converts to false and selects the default condition. That
        // condition holds at once if "Clean" is already loaded, so a second log-in within a case
        // passes a condition of its own.
        const auto done = settled ? settled : [&] { return presetName() == "Clean"; };
        // ASSERT_TRUE returns from the enclosing function without a value, which is why this
        // helper has to be void.
        ASSERT_TRUE(testSupport::pumpUntil(done, 20000));
    }
    std::optional<std::string> presetName()
    {
        const auto info = host->host.presetInfo();
        return info ? std::optional(info->name) : std::nullopt;
    }
    // Returned by value, so a graph kept by a case is a snapshot that later edits of the chain do
    // not alter.
    signalFlow::Graph graph() { return host->host.signalFlowState().graph; }
    LibraryItemRevision factoryRevision(const std::string& name)
    {
        // The first node with this name wins. An unknown name throws, so a misspelt one ends the
        // case instead of being compared as an empty revision.
        for (const auto& node : world->factory.nodes)
            if (node.revision.name == name)
                return node.revision;
        throw std::invalid_argument("no factory item " + name);
    }

    static inline std::unique_ptr<AccountWorld> world;
    std::unique_ptr<AccountHost> host;
    CallbackLog callbacks;
};

TEST_F(AccountActions, AWrongPasswordShowsTheUserManagersTextAndChangesNothingElse)
{
    testSupport::LogLines log;
    world->standin.control("DELETE", "requests");
    const signalFlow::Graph before = graph();

    host->dispatch(logIn("ann", "not her password"));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->status().state == State::LoginFailed; }, 10000));
    // The status reaches LoginFailed first; the error text is read from the window, so a render
    // has to follow before it is compared.
    ASSERT_TRUE(host->host.pumpUntilRendered());
    testSupport::pumpMessages(300); // a flow that went on would show itself now

    EXPECT_EQ(host->editor().getMainWindow().userStatus.loginError,
              "Login failed! Please check your username and password and try again.");
    EXPECT_FALSE(contains(log.all(), "Logged in as user"));
    for (const auto& path : world->requestPaths())
        EXPECT_EQ(path.find("/api/v1/sync/"), std::string::npos) << path;
    EXPECT_EQ(graph(), before);
    EXPECT_TRUE(callbacks.paths.empty());
    // A flow that went on to load a preset would add a LoadLibraryItem and make this 2.
    EXPECT_EQ(host->host.dispatchLog.size(), 1u) << "only the LogIn itself";
    EXPECT_TRUE(editorTest::shownErrors(log.all()).empty());
}

TEST_F(AccountActions, ALogInSyncsThenShowsTheDefaultPresetInTheLibraryAfterTheLoggedInRenderThenLoadsIt)
{
    testSupport::LogLines log;
    logInAndWait("ann", AccountWorld::annPassword);

    EXPECT_TRUE(contains(log.all(), "INFO: Logged in as user " + world->ann.toString()));
    EXPECT_TRUE(contains(world->requestPaths(), "/api/v1/sync/bulk_fetch"));

    const LibraryItemRevision clean = factoryRevision("Clean");
    // Fatal on purpose: the lines below index the first entry of both callback lists.
    ASSERT_EQ(callbacks.paths.size(), 1u);
    EXPECT_TRUE(callbacks.renderedLoggedIn.at(0)) << "the callback ran before the logged-in window was rendered";
    const auto loads = host->handled<appActions::LoadLibraryItem>();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].slot, UUID());
    EXPECT_EQ(loads[0].revision, clean.id);
    // The load has to carry the same path that the callback was given, so that the browser's
    // folder and the loaded preset agree.
    EXPECT_EQ(loads[0].path, std::optional<LibraryPath>(callbacks.paths[0]));
    EXPECT_EQ(host->host.presetInfo()->revisionId, clean.id);

    EXPECT_TRUE(editorTest::shownErrors(log.all()).empty());
}

TEST_F(AccountActions, AFailingStartupSyncIsShownAndLeavesTheUserLoggedInWithTheChainUnchanged)
{
    testSupport::LogLines log;
    // The fault stays in force for every request to this path, so a repeated attempt would fail as
    // well.
    world->standin.control("POST", "faults",
                           {{"path", "/api/v1/sync/bulk_fetch"}, {"status", 500}, {"count", "always"}});
    const signalFlow::Graph before = graph();

    // "Clean" is never loaded in this case, so the default condition would run into its time
    // limit; the shown error ends the wait instead.
    logInAndWait("ann", AccountWorld::annPassword,
                 [&] { return !editorTest::shownErrors(log.all()).empty(); });
    testSupport::pumpMessages(300);

    EXPECT_TRUE(contains(log.all(), "ERROR: Async action failed: "));
    EXPECT_EQ(host->status().state, State::LoggedIn);
    EXPECT_EQ(graph(), before);
    EXPECT_TRUE(callbacks.paths.empty());
    EXPECT_TRUE(host->handled<appActions::LoadLibraryItem>().empty());
}

TEST_F(AccountActions, ALogOutIsLoggedAndMutesTheStandaloneProgramsInputOnTheMessageThread)
{
    logInAndWait("ann", AccountWorld::annPassword);
    // The first pass uses the log-in above. It ends logged out, so the second pass has to log in
    // again before it can log out.
    for (const bool standaloneProgram : {false, true})
    {
        SCOPED_TRACE(standaloneProgram ? "standalone" : "plug-in");
        std::optional<editorTest::FakeStandaloneHost> standaloneHost;
        if (standaloneProgram)
        {
            standaloneHost.emplace();
            // Starts unmuted, so that a muted input at the end can only come from this pass.
            standaloneHost->muted = false;
        }
        if (host->status().state != State::LoggedIn)
            logInAndWait("ann", AccountWorld::annPassword,
                         [&] { return host->status().state == State::LoggedIn; });
        // Started after the log-in, so the count at the end of the pass covers this log-out alone.
        testSupport::LogLines log;
        bool mutedOnMessageThread = false;
        // Runs on whichever thread changes the mute, and so records where the change was made.
        if (standaloneProgram)
            standaloneHost->onMuteChanged = [&]
            { mutedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread(); };

        host->dispatch(appActions::LogOut{});
        ASSERT_TRUE(testSupport::pumpUntil([&] { return contains(log.all(), "INFO: Logged out"); }, 10000));
        // Gives a second "Logged out" line time to appear before the lines are counted.
        testSupport::pumpMessages(100);

        EXPECT_EQ(host->status().state, State::LoggedOut);
        if (standaloneProgram)
        {
            EXPECT_TRUE(standaloneHost->muted);
            EXPECT_TRUE(mutedOnMessageThread);
        }
        EXPECT_EQ(countContaining(log.all(), "Logged out"), 1u);
    }
}

// A project opened while nobody was logged in keeps its chain through the
// log-in that follows, instead of the factory default preset.
TEST_F(AccountActions, ALogInAfterAProjectWasRestoredLoggedOutKeepsTheProjectsChainAndPresetInfo)
{
    logInAndWait("ann", AccountWorld::annPassword);
    host->dispatch(appActions::LoadLibraryItem{UUID(), factoryRevision("Crunch").id, std::nullopt});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return presetName() == "Crunch"; }, 20000));
    // Saved while "Crunch" is loaded, so the project differs from the "Clean" chain that a normal
    // log-in would set up.
    const nlohmann::json project = editorTest::savedState(*host->host.processor);
    const signalFlow::Graph projectGraph = graph();

    host->dispatch(appActions::LogOut{});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->status().state == State::LoggedOut; }, 10000));
    editorTest::restoreState(*host->host.processor, project);
    // The first log-in and the load of "Crunch" left entries in both logs. Once they are cleared,
    // the emptiness checks below speak only of the second log-in.
    callbacks.paths.clear();
    host->host.dispatchLog.clear();

    testSupport::LogLines log;
    // The restored preset is "Crunch", so waiting for "Clean" would never succeed; the log line
    // marks the end of this flow.
    logInAndWait("ann", AccountWorld::annPassword,
                 [&] { return contains(log.all(), "INFO: Applied the project's chain"); });
    testSupport::pumpMessages(300);

    EXPECT_EQ(presetName(), "Crunch");
    EXPECT_EQ(graph(), projectGraph);
    EXPECT_TRUE(callbacks.paths.empty());
    EXPECT_TRUE(host->handled<appActions::LoadLibraryItem>().empty());
    const nlohmann::json saved = editorTest::savedState(*host->host.processor);
    EXPECT_EQ(saved.at("processor"), project.at("processor"));
}

// A log-out and a log-in as bob while ann's flow waits for its sync: ann's
// flow ends on its own, and bob's chain is his.
TEST_F(AccountActions, ALogInFlowOvertakenByALogOutAndAnotherLogInEndsWithoutTouchingTheNewLogin)
{
    testSupport::LogLines log;
    // With a count of 1 only the first sync, ann's, is held for two seconds. Bob's comes second
    // and is answered without the delay.
    world->standin.control("POST", "faults", {{"path", "/api/v1/sync/bulk_fetch"}, {"delayMs", 2000}, {"count", 1}});
    host->dispatch(logIn("ann", AccountWorld::annPassword));
    // The log-out has to come after this line: ann is then logged in, and her flow still has its
    // delayed sync ahead of it.
    ASSERT_TRUE(testSupport::pumpUntil(
        [&] { return contains(log.all(), "Logged in as user " + world->ann.toString()); }, 10000));
    host->dispatch(appActions::LogOut{});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->status().state == State::LoggedOut; }, 10000));

    logInAndWait("bob", AccountWorld::bobPassword);
    // Bob edits his chain; ann's closing step must not replace it.
    host->dispatch(appActions::NewPreset{});
    // NewPreset has to be handled before the snapshot below, or the comparison would use the chain
    // from before bob's edit.
    ASSERT_TRUE(host->host.pumpUntilRendered());
    const signalFlow::Graph bobs = graph();
    const std::string ended = "INFO: The log-in of user " + world->ann.toString() + " has ended";
    // Ann's sync answers two seconds after it was asked.
    EXPECT_TRUE(testSupport::pumpUntil([&] { return contains(log.all(), ended); }, 8000));
    testSupport::pumpMessages(300);

    EXPECT_EQ(countContaining(log.all(), ended), 1u);
    EXPECT_EQ(graph(), bobs);
    EXPECT_EQ(callbacks.paths.size(), 1u) << "bob's callback only";
    EXPECT_EQ(host->status().user->id, world->bob);
    EXPECT_TRUE(editorTest::shownErrors(log.all()).empty());
}

TEST_F(AccountActions, ThePasswordReachesNoLogLineNoSavedUIStateAndNoPluginState)
{
    testSupport::LogLines log;
    const std::string wrong = "wrong-Pw-91be0c";
    // Returns the places where the secret turns up. Both states are dumped to text first, so a
    // value nested at any depth is found, and the log covers the case from its start.
    const auto leaks = [&](const std::string& secret)
    {
        std::vector<std::string> found;
        for (const auto& line : log.all())
            if (line.find(secret) != std::string::npos)
                found.push_back("log: " + line);
        if (host->editor().getUIState().dump().find(secret) != std::string::npos)
            found.push_back("saved UI state");
        if (editorTest::savedState(*host->host.processor).dump().find(secret) != std::string::npos)
            found.push_back("plug-in state");
        return found;
    };

    host->dispatch(logIn("ann", wrong));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->status().state == State::LoginFailed; }, 10000));
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(leaks(wrong).empty()) << leaks(wrong).front();

    logInAndWait("ann", AccountWorld::annPassword);
    EXPECT_TRUE(leaks(AccountWorld::annPassword).empty()) << leaks(AccountWorld::annPassword).front();

    host->dispatch(appActions::LogOut{});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->status().state == State::LoggedOut; }, 10000));
    // Both passwords are checked again after the log-out, which may write lines and state of its
    // own.
    for (const std::string& secret : {wrong, std::string(AccountWorld::annPassword)})
        EXPECT_TRUE(leaks(secret).empty()) << leaks(secret).front();
}

TEST(AccountActionsWithoutDefaultPreset, ALogInWithoutADefaultPresetResetsToTheDefaultChainWithFreshInstances)
{
    // Builds a world of its own, since the suite's shared one has a default preset.
    AccountWorld world(AccountWorld::Factory::withoutDefaultPreset);
    AccountHost host(world);
    CallbackLog callbacks{&host.editor(), {}, {}};
    testSupport::LogLines log;
    const signalFlow::Graph before = host.host.signalFlowState().graph;

    host.dispatch(appActions::LogIn{"ann", AccountWorld::annPassword, "",
                                    Action<LibraryPath>(TypeErasedFunction::bind(&noteCallback, &callbacks))});
    // The warning takes the place of "Clean" as the sign that the flow has reached its last step.
    ASSERT_TRUE(testSupport::pumpUntil([&] { return contains(log.all(), "WARNING: Could not find default preset"); },
                                       20000));
    testSupport::pumpMessages(200);

    const signalFlow::SignalFlowState after = host.host.signalFlowState();
    // The reset keeps the layout, that is the same routing and the same slots, while each slot
    // gets an instance with a new id. Comparing whole graphs would therefore fail here.
    EXPECT_EQ(after.graph.routing, before.routing);
    ASSERT_EQ(after.graph.slots.size(), before.slots.size());
    for (const auto& [slotId, slot] : after.graph.slots)
    {
        EXPECT_NE(slot.instance.id, before.slots.at(slotId).instance.id) << "a reused instance";
        // A descriptor under the new id shows that the instance was handed on for building and not
        // merely written into the graph.
        EXPECT_EQ(after.blockDescriptors.count(slot.instance.id), 1u)
            << "not scheduled: " << slot.instance.id.toString();
    }
    EXPECT_TRUE(callbacks.paths.empty());
    EXPECT_TRUE(host.handled<appActions::LoadLibraryItem>().empty());
    EXPECT_EQ(host.status().state, State::LoggedIn);
}

} // namespace accountActions_test
