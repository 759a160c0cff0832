#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"
#include "ui/mainWindow/overlayScreen.h"

#include "core/platform.h"
#include "services/store/localDatabase.h"
#include "services/store/sqlite.h"
#include "ui/appActions/appActions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace savedUIState_test
{
using editorTest::EditorHost;
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

const std::string nil = "00000000-0000-0000-0000-000000000000";

// The main window's own part of a saved tree.
nlohmann::json& windowState(nlohmann::json& ui)
{
    return ui["root"]["state"];
}

std::vector<std::string> restoreFailures(testSupport::LogLines& log)
{
    std::vector<std::string> found;
    for (const std::string& line : log.errors())
        if (line.find("Failed to restore UI state: ") != std::string::npos)
            found.push_back(line.substr(0, line.rfind(" (")));
    return found;
}

TEST(SavedUIState, AFreshEditorSavesItsDefaultSizeAndTheWindowsDefaultState)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    nlohmann::json ui = editor.getUIState();
    EXPECT_EQ(ui["size"], nlohmann::json::array({1372, 852}));
    EXPECT_EQ(windowState(ui), (nlohmann::json{{"libraryExpanded", false},
                                               {"ampExpanded", true},
                                               {"selectedSlotId", nil},
                                               {"previousSelectedSlotId", nil},
                                               {"selectedAmpSlotId", nil}}));
}

// Every key of the window's state is required; a failure in "root" skips
// the size, and what failed is logged.
TEST(SavedUIState, AWindowStateWithAFieldMissingOrOfTheWrongTypeChangesNothing)
{
    struct Case
    {
        const char* key;
        nlohmann::json value; // null: the key removed
        const char* error;
    };
    const std::vector<Case> cases = {
        {"ampExpanded", nullptr, "ERROR: Failed to restore UI state: Missing field: ampExpanded"},
        {"selectedAmpSlotId", nullptr, "ERROR: Failed to restore UI state: Missing field: selectedAmpSlotId"},
        {"libraryExpanded", "yes",
         "ERROR: Failed to restore UI state: [json.exception.type_error.302] type must be boolean, but is string"},
        {"selectedSlotId", 7,
         "ERROR: Failed to restore UI state: [json.exception.type_error.302] type must be string, but is number"},
    };
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    const nlohmann::json before = editor.getUIState();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        nlohmann::json state = before;
        windowState(state)["ampExpanded"] = false; // would change, were the state read
        if (c.value.is_null())
            windowState(state).erase(c.key);
        else
            windowState(state)[c.key] = c.value;
        state["size"] = {686, 426};
        testSupport::LogLines log;
        editor.restoreUIState(state);
        EXPECT_EQ(restoreFailures(log), std::vector<std::string>{c.error});
        EXPECT_EQ(editor.getUIState(), before);
        EXPECT_EQ(editor.getWidth(), 1372);
    }
}

TEST(SavedUIState, ASizeAloneResizesAndAWindowStateAloneLeavesTheSize)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    nlohmann::json chosen = editor.getUIState();
    windowState(chosen)["libraryExpanded"] = true;
    windowState(chosen)["ampExpanded"] = false;
    windowState(chosen)["selectedSlotId"] = "0190a3b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
    chosen.erase("size");
    testSupport::LogLines log;
    editor.restoreUIState(chosen);
    EXPECT_EQ(editor.getWidth(), 1372);
    EXPECT_EQ(editor.getUIState()["root"], chosen["root"]);

    editor.restoreUIState({{"size", {686, 426}}});
    EXPECT_EQ(editor.getWidth(), 686);
    EXPECT_EQ(editor.getHeight(), 426);
    EXPECT_EQ(editor.getUIState()["root"], chosen["root"]) << "the states stay";
    editor.restoreUIState(nlohmann::json::object());
    editor.restoreUIState(nullptr);
    EXPECT_EQ(editor.getWidth(), 686) << "nothing to apply";
    EXPECT_TRUE(log.errors().empty());
}

// What a project may hold: sizes are held within the limits at the window's
// aspect ratio; what is not a size at all is logged and changes nothing.
TEST(SavedUIState, HostileSavedStatesAreHeldOrRefusedWithoutHarm)
{
    struct Case
    {
        const char* label;
        nlohmann::json state;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"[0, 0]", {{"size", {0, 0}}}, false},
        {"[-5, 10]", {{"size", {-5, 10}}}, false},
        {"[100000, 50]", {{"size", {100000, 50}}}, false},
        {"[1.5e300, 2]", {{"size", {1.5e300, 2}}}, false},
        {"a text", {{"size", "1372x852"}}, true},
        {"three elements", {{"size", {1372, 852, 1}}}, true},
        {"not numbers", {{"size", {"wide", "tall"}}}, true},
        {"root a number", {{"root", 12}, {"size", {686, 426}}}, true},
        {"root a text", {{"root", "main window"}}, true},
    };
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        editor.setBoundsConstrained(editor.getBounds().withSize(1372, 852));
        const nlohmann::json before = editor.getUIState();
        testSupport::LogLines log;
        editor.restoreUIState(c.state);
        if (c.refused)
        {
            EXPECT_EQ(restoreFailures(log).size(), 1u);
            EXPECT_EQ(editor.getUIState(), before);
            continue;
        }
        EXPECT_TRUE(log.errors().empty());
        EXPECT_GE(editor.getWidth(), 686);
        EXPECT_LE(editor.getWidth(), 2744);
        EXPECT_GE(editor.getHeight(), 426);
        EXPECT_LE(editor.getHeight(), 1704);
        EXPECT_NEAR(editor.getHeight(), editor.getWidth() * 852.0 / 1372.0, 1.0);
    }

    // A nesting deeper than any copy could recurse through: built in place
    // and handed over by reference, as the processor's restore does.
    for (const char* key : {"root", "size"})
    {
        SCOPED_TRACE(std::string("100 000 nested arrays as the ") + key);
        editor.setBoundsConstrained(editor.getBounds().withSize(1372, 852));
        const nlohmann::json before = editor.getUIState();
        nlohmann::json state = nlohmann::json::object();
        nlohmann::json* innermost = &state[key];
        for (int i = 0; i < 100000; ++i)
        {
            *innermost = nlohmann::json::array({nullptr});
            innermost = &(*innermost)[0];
        }
        testSupport::LogLines log;
        editor.restoreUIState(state);
        EXPECT_EQ(restoreFailures(log).size(), 1u);
        EXPECT_EQ(editor.getUIState(), before);
    }
}

// The state survives the processor's save and a restore into another
// processor, whose editor opens with it.
TEST(SavedUIState, TheWholeTreeSurvivesTheProcessorsStateSaveAndRestore)
{
    EditorHost first;
    GravelumePluginEditor& editor = first.open();
    nlohmann::json chosen = editor.getUIState();
    windowState(chosen)["libraryExpanded"] = true;
    windowState(chosen)["ampExpanded"] = false;
    windowState(chosen)["selectedAmpSlotId"] = "0190a3b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
    chosen["size"] = {686, 426};
    editor.restoreUIState(chosen);
    ASSERT_EQ(editor.getUIState(), chosen);
    const nlohmann::json saved = editorTest::savedState(*first.processor);
    first.close();

    EditorHost second;
    editorTest::restoreState(*second.processor, saved);
    GravelumePluginEditor& reopened = second.open();
    EXPECT_EQ(reopened.getUIState(), chosen);
}

// A data folder of the test's own holding ann's session: the containers
// started meanwhile have her logged in from the start.
struct LoggedInFolder
{
    testSupport::TempFolder folder;
    LoggedInFolder()
    {
        servicesTest::seedSession(folder.path / "data", servicesTest::seededUserId);
        qdx::core::setDataFolderOverride(folder.path / "data");
    }
    ~LoggedInFolder() { qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder()); }
};

GravelumePluginEditor& openLoggedIn(EditorHost& host)
{
    GravelumePluginEditor& editor = host.open();
    EXPECT_TRUE(testSupport::pumpUntil(
        [&] { return host.mainWindow().userStatus.state == UserManager::LoginState::LoggedIn; }));
    EXPECT_TRUE(host.pumpUntilRendered());
    return editor;
}

// The saved state of the composite keyed `key`, wherever the tree holds it;
// null when it holds none.
nlohmann::json* partKeyed(nlohmann::json& tree, const std::string& key)
{
    if (!tree.is_object())
        return nullptr;
    for (auto& [name, value] : tree.items())
    {
        if (name == key)
            return &value["state"];
        if (nlohmann::json* found = partKeyed(value, key))
            return found;
    }
    return nullptr;
}

// Logged in, the tree also holds the library browser's state, and in capture
// mode the capture workflow's instead. Both survive the project's save and
// restore; capture mode itself is not saved with the project, so a state
// saved in it is restored into the normal screen, where the workflow's part
// must not be taken for the browser's.
TEST(SavedUIState, TheLibrarysAndTheCaptureWorkflowsStatesSurviveTheProjectsSaveAndRestore)
{
    LoggedInFolder loggedIn;
    nlohmann::json normal, capture, savedInNormalScreen, savedInCaptureMode;
    {
        EditorHost first;
        GravelumePluginEditor& editor = openLoggedIn(first);
        normal = editor.getUIState();
        nlohmann::json* library = partKeyed(normal, "library");
        ASSERT_NE(library, nullptr) << normal.dump();
        *library = {{"mode", 1},
                    {"selectedSearchResult", "0190a3b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b"},
                    {"selectedItemPath", {{0, 3}, {1, 7}}},
                    {"expandedItemPaths", {{{0, 3}}, {{0, 3}, {1, 7}}}}};
        windowState(normal)["ampExpanded"] = false;
        normal["size"] = {686, 426};
        testSupport::LogLines log;
        editor.restoreUIState(normal);
        EXPECT_TRUE(restoreFailures(log).empty());
        ASSERT_EQ(editor.getUIState(), normal);
        savedInNormalScreen = editorTest::savedState(*first.processor);

        // The same processor's capture mode: the workflow's state instead.
        editor.dispatchExternalAction(ComparableAny(appActions::SetCaptureMode{true}));
        ASSERT_TRUE(first.pumpUntilRendered());
        capture = editor.getUIState();
        EXPECT_EQ(partKeyed(capture, "library"), nullptr);
        nlohmann::json* workflow = partKeyed(capture, "captureWorkflow");
        ASSERT_NE(workflow, nullptr) << capture.dump();
        (*workflow)["page"] = 2;
        (*workflow)["workflowPage"] = 3;
        (*workflow)["captureType"] = "Pedal";
        (*workflow)["selectedCaptureID"] = "0190a3b2-1c2d-7e3f-8a4b-5c6d7e8f9a0c";
        (*workflow)["captureMetadata"]["name"] = "Bluesbreaker";
        windowState(capture)["selectedAmpSlotId"] = "0190a3b2-1c2d-7e3f-8a4b-5c6d7e8f9a0d";
        editor.restoreUIState(capture);
        EXPECT_TRUE(restoreFailures(log).empty());
        ASSERT_EQ(editor.getUIState(), capture);

        // An editor closed and opened again on the processor, still in capture mode.
        GravelumePluginEditor& reopened = openLoggedIn(first);
        EXPECT_EQ(reopened.getUIState(), capture);
        savedInCaptureMode = editorTest::savedState(*first.processor);
        EXPECT_TRUE(restoreFailures(log).empty());
    }

    // Projects reopened in another processor, in the normal screen.
    struct Case
    {
        const char* label;
        const nlohmann::json& project;
        const nlohmann::json& expected;
        bool wholeTree; // else the window's state and the size
    };
    for (const Case& c : {Case{"saved in the normal screen", savedInNormalScreen, normal, true},
                          Case{"saved in capture mode", savedInCaptureMode, capture, false}})
    {
        SCOPED_TRACE(c.label);
        EditorHost restored;
        editorTest::restoreState(*restored.processor, c.project);
        testSupport::LogLines log;
        GravelumePluginEditor& editor = openLoggedIn(restored);
        EXPECT_TRUE(restoreFailures(log).empty());
        nlohmann::json seen = editor.getUIState();
        if (c.wholeTree)
        {
            EXPECT_EQ(seen, c.expected);
            continue;
        }
        EXPECT_EQ(windowState(seen), c.expected.at("root").at("state"));
        EXPECT_EQ(seen["size"], c.expected.at("size"));
        EXPECT_NE(partKeyed(seen, "library"), nullptr);
    }
}

//==============================================================================
// The editor's quit question, in an editor under the fake standalone host.
class QuitConfirmation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        screen = std::make_unique<overlayTest::OverlayScreen>();
        setStored(std::nullopt);
    }
    void TearDown() override
    {
        setStored(std::nullopt);
        screen.reset();
    }

    LocalDatabase& database() { return *screen->host.global().localDatabase; }

    void setStored(const std::optional<std::string>& value)
    {
        if (value.has_value())
            database().setGlobal("unsyncedLibraryChanges", *value).wait();
        else
            database().clearGlobal("unsyncedLibraryChanges").wait();
    }

    std::function<void()> counted()
    {
        return [count = quits] { ++*count; };
    }

    bool confirmationShown()
    {
        return testSupport::pumpUntil([&] { return screen->window().overlay.has_value(); }, 3000);
    }

    editorTest::FakeStandaloneHost standaloneHost;
    std::unique_ptr<overlayTest::OverlayScreen> screen;
    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
};

TEST_F(QuitConfirmation, OnlyPublishedChangesAsk)
{
    for (const std::optional<std::string>& stored :
         std::vector<std::optional<std::string>>{std::nullopt, "", "pending", "Published", "published "})
    {
        SCOPED_TRACE(stored.value_or("(absent)"));
        setStored(stored);
        const int before = *quits;
        screen->editor.onSystemRequestedQuit(counted());
        EXPECT_TRUE(testSupport::pumpUntil([&] { return *quits == before + 1; }, 3000));
        screen->settle();
        EXPECT_FALSE(screen->window().overlay.has_value());
    }
}

TEST_F(QuitConfirmation, PublishedChangesAskAndOnlyExitQuits)
{
    setStored("published");
    screen->editor.onSystemRequestedQuit(counted());
    ASSERT_TRUE(confirmationShown());
    EXPECT_EQ(screen->buttons(), (std::vector<std::string>{"Cancel", "Exit"}));
    EXPECT_EQ(*quits, 0);

    screen->click("Cancel");
    EXPECT_FALSE(screen->window().overlay.has_value());
    EXPECT_EQ(*quits, 0) << "the program keeps running";

    // A later request asks again; Exit quits through the Quit record.
    screen->handled();
    screen->editor.onSystemRequestedQuit(counted());
    ASSERT_TRUE(confirmationShown());
    screen->click("Exit");
    EXPECT_EQ(*quits, 1);
    EXPECT_EQ(screen->handled(), (std::vector<std::string>{"ShowOverlay", "HideOverlay", "Quit"}));
}

// A read that fails must not make quitting impossible: the user decides.
TEST_F(QuitConfirmation, AFailedReadAsksTheUser)
{
    // The settings table gone (then back): every read of it fails at once.
    database().enqueueWithLockRetry([](const SQLiteConnection& c)
                                    { c.exec("ALTER TABLE global_settings RENAME TO global_settings_away"); },
                                    0, 0)
        .wait();
    testSupport::LogLines log;
    screen->editor.onSystemRequestedQuit(counted());
    const bool shown = confirmationShown();
    database().enqueueWithLockRetry([](const SQLiteConnection& c)
                                    { c.exec("ALTER TABLE global_settings_away RENAME TO global_settings"); },
                                    0, 0)
        .wait();
    ASSERT_TRUE(shown);
    EXPECT_EQ(screen->buttons(), (std::vector<std::string>{"Cancel", "Exit"}));
    EXPECT_EQ(*quits, 0);
    bool logged = false;
    for (const std::string& line : log.errors())
        logged |= line.find("Could not read the library's unsynced changes before quitting") != std::string::npos;
    EXPECT_TRUE(logged);
    screen->click("Exit");
    EXPECT_EQ(*quits, 1);
}

// The answer may come after the editor has closed: the quit it allows still
// happens, and a confirmation it would need goes nowhere.
TEST_F(QuitConfirmation, AnEditorClosedWhileTheReadIsPendingIsNotTouched)
{
    for (const bool published : {false, true})
    {
        SCOPED_TRACE(published ? "published" : "absent");
        setStored(published ? std::optional<std::string>("published") : std::nullopt);
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        // Holds the database's worker until the editor is gone.
        std::atomic<bool> release{false};
        auto held = database().enqueueWithLockRetry(
            [&](const SQLiteConnection&)
            {
                while (!release.load())
                    std::this_thread::yield();
            },
            0, 0);
        editor.onSystemRequestedQuit(counted());
        host.close();
        release = true;
        held.wait();
        if (!published)
            EXPECT_TRUE(testSupport::pumpUntil([&] { return *quits == 1; }, 3000));
        else
        {
            testSupport::pumpMessages(100);
            EXPECT_EQ(*quits, 0);
        }
        *quits = 0;
    }
}

} // namespace savedUIState_test
