/*
 * Runs the whole standalone application inside the test process, on a test display and with fake
 * audio devices, and checks its start, its stored settings, its shutdown order and its ways of
 * quitting. The fixture hands the application a factory for a hooked processor, which in turn
 * creates a hooked editor; both write what they observe into one Seen struct that the tests read.
 * A test that needs stored keys writes the settings file before start(), acts on the running
 * application, calls stop() and then opens the file again. Stopping the message loop is replaced
 * by a counter, so one application can be asked to quit several times.
 */
#include "standalone/fakeAudioDevice.h"

#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/localDatabase.h"
#include "standalone/host/gravelumeStandaloneApp.h"
#include "standalone/standaloneHost.h"
#include "support/logLines.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"
#include "ui/mainWindow/overlayScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace gravelumeStandaloneApp_test
{
// Initialised at namespace scope so that the registration happens before gtest starts running
// tests. Nothing reads the reference afterwards.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// What the hooks below saw of the application while it started and ended.
struct Seen
{
    // Set by start() between construction and initialise(), and null again after stop(), so the
    // hooks test it before use.
    GravelumeStandaloneApp* app = nullptr;
    // Doubles as the marker that the first preparation has been recorded: once it holds a value,
    // later preparations leave both first-preparation fields alone.
    std::optional<bool> mutedAtFirstPreparation;
    std::vector<std::string> inputNamesOfFirstPreparation;
    // Stays empty if no editor was destroyed while a holder existed, which lets a test tell "never
    // observed" from "observed as false".
    std::optional<bool> detachedWhenTheEditorWent;
    std::optional<bool> windowStoredWhenTheStateWasSaved;
};

// The body of this destructor runs before the base editor's, so it sees the player at the moment
// the editor starts to go. A processor still attached then could be called by the audio side while
// the editor is being torn down.
class HookedEditor final : public GravelumePluginEditor
{
public:
    HookedEditor(GravelumePluginProcessor& owner, Seen& observed) : GravelumePluginEditor(owner), seen(observed) {}
    ~HookedEditor() override
    {
        if (seen.app != nullptr && seen.app->getHolder() != nullptr)
            seen.detachedWhenTheEditorWent = seen.app->getHolder()->getPlayer().getCurrentProcessor() == nullptr;
    }

private:
    Seen& seen;
};

// Each override records its observation and then forwards to the real processor, so the
// application under test behaves as usual. The Seen it refers to must outlive it, which the
// fixture's member order provides.
class HookedProcessor final : public GravelumePluginProcessor
{
public:
    explicit HookedProcessor(Seen& observed) : seen(observed) {}

    void prepareToPlay(double sampleRate, int samplesPerBlock) override
    {
        // Preparations that happen without instance services are not counted, because there is no
        // signal flow to read the mute from.
        const bool first = !seen.mutedAtFirstPreparation.has_value() && getInstanceServices() != nullptr;
        if (first)
        {
            signalFlow::SignalFlow& flow = *getInstanceServices()->signalFlow;
            // The guard ends with this block, so the mute is read before the base class prepares
            // and the lock is free again when it does.
            std::lock_guard lock(flow.stateLock);
            seen.mutedAtFirstPreparation = flow.state.inputMuted;
        }
        GravelumePluginProcessor::prepareToPlay(sampleRate, samplesPerBlock);
        if (first)
        {
            signalFlow::SignalFlow& flow = *getInstanceServices()->signalFlow;
            std::lock_guard lock(flow.stateLock);
            // Read after the base class has prepared, unlike the mute, because the names are
            // checked as the result of that preparation. They are copied under the lock since the
            // flow's state is shared.
            seen.inputNamesOfFirstPreparation.assign(flow.state.inputChannelNames.begin(),
                                                     flow.state.inputChannelNames.end());
        }
    }

    void getStateInformation(juce::MemoryBlock& data) override
    {
        // Looks for one window key just before the state is produced. If the window stored its
        // bounds later than the save, the key would be missing here on a start without stored
        // settings. A later save overwrites the value, so the last one counts.
        if (seen.app != nullptr && seen.app->getSettings() != nullptr)
            seen.windowStoredWhenTheStateWasSaved = seen.app->getSettings()->containsKey("windowX");
        GravelumePluginProcessor::getStateInformation(data);
    }

    // By JUCE's contract the caller owns the editor returned here.
    juce::AudioProcessorEditor* createEditor() override { return new HookedEditor(*this, seen); }

private:
    Seen& seen;
};

// Reads the bytes unchanged, so that two readings can be compared exactly. A file that cannot be
// opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shared by the writing before a start and the reading after a stop, so both sides of a test treat
// the file the same way.
juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

// Applications on the test display, with only the fake audio devices, a
// processor with hooks, and the message loop's stop counted instead of done.
class StandaloneApp : public ::testing::Test
{
protected:
    // Removing the file gives each test a first start unless it calls writeSettings() itself. A
    // file that does not exist is no error here.
    void SetUp() override
    {
        REQUIRE_TEST_DISPLAY();
        std::filesystem::remove(settingsPath());
    }

    // Also covers a test that a failed ASSERT left early; after a test's own stop() this does
    // nothing.
    void TearDown() override { stop(); }

    static std::filesystem::path settingsPath()
    {
        return GravelumeStandaloneApp::settingsFile().getFullPathName().toStdString();
    }

    // Call it before start(). A failed ASSERT in here only leaves this helper, so the calling test
    // still carries on, already marked as failed.
    static void writeSettings(const std::map<juce::String, juce::String>& keys)
    {
        std::filesystem::create_directories(settingsPath().parent_path());
        juce::PropertiesFile settings(GravelumeStandaloneApp::settingsFile(), settingsOptions());
        for (const auto& [key, value] : keys)
            settings.setValue(key, value);
        ASSERT_TRUE(settings.save());
    }

    // Without a factory the hooked processor is used. Signal handling is off unless asked for,
    // because it concerns the whole test process.
    GravelumeStandaloneApp& start(GravelumeStandaloneApp::ProcessorFactory makeProcessor = {},
                                  bool handleSignals = false)
    {
        GravelumeStandaloneApp::Options options;
        options.makeProcessor = makeProcessor ? makeProcessor : [this] { return std::make_unique<HookedProcessor>(seen); };
        options.setUpDeviceManager = [](juce::AudioDeviceManager& manager)
        { standaloneTest::useOnlyFakeDevices(manager); };
        options.stopMessageLoop = [this] { ++loopStops; };
        options.handleSignals = handleSignals;
        app = std::make_unique<GravelumeStandaloneApp>(options);
        // Must come before initialise(), so that hooks running during the start already find the
        // application.
        seen.app = app.get();
        app->initialise({});
        // Lets messages posted during the start be handled before the test looks at the result.
        testSupport::pumpMessages(50);
        return *app;
    }

    // The pointer in seen is cleared last, because the hooks for the editor's end and the state's
    // saving reach the application through it during shutdown(). A second call returns at once.
    void stop()
    {
        if (app == nullptr)
            return;
        app->shutdown();
        app.reset();
        seen.app = nullptr;
    }

    // Members are destroyed in reverse order, so JUCE and the Seen struct, declared first, outlive
    // the application that uses them.
    juce::ScopedJuceInitialiser_GUI gui;
    Seen seen;
    int loopStops = 0;
    std::unique_ptr<GravelumeStandaloneApp> app;
};

TEST_F(StandaloneApp, AFirstStartShowsTheTitledWindowWithoutADeviceAndItsShutdownStoresTheSevenKeys)
{
    GravelumeStandaloneApp& started = start();
    ASSERT_NE(started.getWindow(), nullptr);
    EXPECT_TRUE(started.getWindow()->isShowing());
    // regex_match must cover the whole title, so "Gravelume v2.3.1 (0a1b2c3)" passes, while a
    // longer hash or trailing text fails.
    EXPECT_TRUE(std::regex_match(started.getWindow()->getName().toStdString(),
                                 std::regex(R"(Gravelume v2\.3\.1 \(([0-9a-f]{7}|unknown)\))")))
        << started.getWindow()->getName();
    // The type belongs to this processor alone; JUCE's program-wide value stays undefined, so code
    // must ask the processor for it.
    EXPECT_EQ(started.getProcessor()->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_EQ(juce::PluginHostType::jucePlugInClientCurrentWrapperType,
              juce::AudioProcessor::wrapperType_Undefined);
    auto* editor = dynamic_cast<GravelumePluginEditor*>(started.getEditor());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getHostWindow(), started.getWindow()) << "the editor's window actions act on this window";

    EXPECT_EQ(started.getDeviceManager()->getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(standalone::getAudioDeviceName(), "Unknown");
    // The user chooses a device.
    const auto setup = juce::parseXML(standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
    // JUCE returns an error text, so an empty string means the device opened. The final false
    // keeps it from falling back to a default device if the setup fails.
    ASSERT_EQ(started.getDeviceManager()->initialise(2, 2, setup.get(), false), "");
    EXPECT_EQ(standalone::getAudioDeviceName(), standaloneTest::fakeDeviceName);
    // The device is closed before the shutdown, yet its setup is expected in the file below: the
    // choice is stored, not merely the device open at the end.
    started.getDeviceManager()->closeAudioDevice();

    stop();
    EXPECT_EQ(standalone::getAudioDeviceName(), "Unknown");
    EXPECT_EQ(GravelumeStandaloneApp::currentDeviceManager(), nullptr);
    juce::PropertiesFile stored(GravelumeStandaloneApp::settingsFile(), settingsOptions());
    // The exact count together with the seven lookups shows that no other key was written.
    EXPECT_EQ(stored.getAllProperties().getAllKeys().size(), 7) << stored.getAllProperties().getDescription();
    for (const char* key : {"muteInput", "filterState", "audioSetup", "windowX", "windowY", "windowW", "windowH"})
        EXPECT_TRUE(stored.containsKey(key)) << key;
    EXPECT_EQ(stored.getValue("muteInput"), "0");
    EXPECT_EQ(stored.getValue("audioSetup").isEmpty(), false) << "the device chosen is kept";
    // With no stored size the window opens at the editor's own width, and nothing resized it
    // during the run.
    EXPECT_EQ(stored.getIntValue("windowW"), GravelumePluginEditor::logicalWidth);
}

// With "muteInput" stored, the signal flow is muted before the holder first
// prepares the processor: before, the first blocks passed the guitar to the
// speakers until the editor installed its callback. The first preparation
// already names the device's channels. The shutdown order:
// the processor leaves the player before the editor goes, and the holder
// saves after the window stored its bounds.
TEST_F(StandaloneApp, AStoredMuteHoldsFromTheFirstBlockAndShutdownDetachesBeforeTheEditorGoes)
{
    // The stored setup matters as much as the mute: it makes the start open a device, which leads
    // to the preparation the hooks record.
    writeSettings({{"muteInput", "1"}, {"audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName)}});
    // A second name for the file as it was: a save that wrote into the file
    // itself, instead of renaming a new one over it, would change it too.
    const auto before = settingsPath().string() + ".before";
    // Creating a hard link fails if the name is taken, for example by a run that ended early.
    std::filesystem::remove(before);
    std::filesystem::create_hard_link(settingsPath(), before);
    const std::string beforeText = fileText(before);
    GravelumeStandaloneApp& started = start();
    ASSERT_NE(started.getDeviceManager()->getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE(seen.mutedAtFirstPreparation.has_value()) << "the holder prepared the processor";
    EXPECT_TRUE(*seen.mutedAtFirstPreparation);
    EXPECT_TRUE(GravelumeStandaloneApp::isInputMuted());
    // The processor finds the application's device manager from its first
    // preparation on: the device's channel names, not numbered ones.
    ASSERT_GE(seen.inputNamesOfFirstPreparation.size(), 2u);
    EXPECT_EQ(seen.inputNamesOfFirstPreparation[0], "in 1");
    EXPECT_EQ(seen.inputNamesOfFirstPreparation[1], "in 2");

    // Changes the mute away from the stored "1", so the "0" found after the stop can only come
    // from saving this run's state.
    standalone::host()->setInputMuted(false);
    stop();
    // Comparing with a filled optional fails both when the order was wrong and when the hook never
    // ran.
    EXPECT_EQ(seen.detachedWhenTheEditorWent, std::optional<bool>(true));
    EXPECT_EQ(seen.windowStoredWhenTheStateWasSaved, std::optional<bool>(true));
    juce::PropertiesFile stored(GravelumeStandaloneApp::settingsFile(), settingsOptions());
    EXPECT_EQ(stored.getValue("muteInput"), "0") << "the run's last setting is saved";
    EXPECT_EQ(fileText(before), beforeText);
    std::filesystem::remove(before);
    const auto setup = stored.getXmlValue("audioSetup");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("audioOutputDeviceName"), standaloneTest::fakeDeviceName);
}

// The factory throws while the application starts, so start() must still return, with a running
// application that has no window.
TEST_F(StandaloneApp, AProcessorThatThrowsIsReportedWithAFatalLineAndAnAlertWhoseExitQuits)
{
    testSupport::LogLines log;
    GravelumeStandaloneApp& started =
        start([]() -> std::unique_ptr<GravelumePluginProcessor> { throw std::runtime_error("no sound today"); });
    EXPECT_EQ(started.getWindow(), nullptr);

    int fatal = 0;
    for (const auto& line : log.all())
        if (line.rfind("FATAL: ", 0) == 0)
        {
            ++fatal;
            EXPECT_TRUE(std::regex_match(
                line, std::regex(R"(FATAL: Initialization failed: no sound today \(gravelumeStandaloneApp\.cpp:\d+\))")))
                << line;
        }
    EXPECT_EQ(fatal, 1);

    // Index 0 is the topmost modal component.
    auto* alert = dynamic_cast<juce::AlertWindow*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->getNumButtons(), 1);
    std::vector<juce::String> buttons;
    for (juce::Component* child : alert->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            buttons.push_back(button->getButtonText());
    EXPECT_EQ(buttons, std::vector<juce::String>{"Exit"});
    // The alert alone must not stop the loop; the count changes only after its button is pressed.
    EXPECT_EQ(loopStops, 0);
    alert->triggerButtonClick("Exit");
    // JUCE delivers a triggered click through the message queue, so the effect appears only once
    // messages are pumped.
    EXPECT_TRUE(testSupport::pumpUntil([&] { return loopStops == 1; }, 3000));
    stop(); // a partial start shuts down cleanly
}

// Quitting with the audio settings open dismisses the dialog, then quits a
// moment later. The window's close request, the editor's quit request and
// SIGTERM all end in the same quit.
TEST_F(StandaloneApp, AQuitDismissesOpenDialogsFirstAndEveryQuitRequestEndsInIt)
{
    // Signal handling is needed here because the test raises SIGTERM and SIGINT in its own
    // process, where the default action would end the test run.
    GravelumeStandaloneApp& started = start({}, true);
    auto& modal = *juce::ModalComponentManager::getInstance();

    standalone::host()->showAudioSettings();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return modal.getNumModalComponents() == 1; }, 3000));
    auto* dialog = dynamic_cast<juce::DialogWindow*>(modal.getModalComponent(0));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->getName(), "Audio/MIDI Settings");

    const auto asked = std::chrono::steady_clock::now();
    started.systemRequestedQuit();
    EXPECT_EQ(loopStops, 0) << "not while a dialog is open";
    ASSERT_TRUE(testSupport::pumpUntil([&] { return loopStops == 1; }, 3000));
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The lower bound shows that the quit was delayed after the dismissal instead of following
    // straight on from it.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_EQ(modal.getNumModalComponents(), 0);

    struct Request
    {
        const char* label;
        std::function<void()> send;
    };
    for (const Request& request :
         std::vector<Request>{{"the window's close request", [&] { started.getWindow()->userTriedToCloseWindow(); }},
                              {"the editor's quit request", [] { standalone::host()->requestQuit(); }},
                              {"SIGTERM", [] { std::raise(SIGTERM); }},
                              {"SIGINT", [] { std::raise(SIGINT); }}})
    {
        SCOPED_TRACE(request.label);
        // The counter is never reset: the quit above left it at 1, so the four requests take it to
        // 2, 3, 4 and 5.
        const int before = loopStops;
        request.send();
        EXPECT_TRUE(testSupport::pumpUntil([&] { return loopStops == before + 1; }, 3000));
        EXPECT_TRUE(started.getWindow()->isShowing()) << "only the message loop ends the program";
    }
}

// Unsynchronised published changes: every way of quitting asks first, and
// Cancel keeps the program running.
TEST_F(StandaloneApp, PublishedUnsyncedChangesAskBeforeQuittingAndCancelKeepsRunning)
{
    GravelumeStandaloneApp& started = start();
    auto* editor = dynamic_cast<GravelumePluginEditor*>(started.getEditor());
    ASSERT_NE(editor, nullptr);
    LocalDatabase& database = *started.getProcessor()->getInstanceServices()->globalServices->localDatabase;
    // Waits for the write to finish, so that the first quit request already finds the value.
    database.setGlobal("unsyncedLibraryChanges", "published").wait();

    // Searches the component tree anew on each call, because the buttons come and go with the
    // question. A null result therefore also serves as the sign that the question is closed.
    const auto button = [&](const std::string& text) -> ui::juceBackend::CompositeComponent*
    {
        std::vector<ui::juceBackend::CompositeComponent*> found;
        overlayTest::collect<ui::declarative::Button>(*editor->getRootComponent(), found);
        for (auto* composite : found)
            if (overlayTest::propsOf<ui::declarative::Button>(*composite).text.toStdString() == text)
                return composite;
        return nullptr;
    };
    // Signals are left out, as this start did not turn their handling on.
    for (const auto& [label, send] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"the system's request", [&] { started.systemRequestedQuit(); }},
             {"the window's close request", [&] { started.getWindow()->userTriedToCloseWindow(); }},
             {"the editor's quit request", [] { standalone::host()->requestQuit(); }}})
    {
        SCOPED_TRACE(label);
        send();
        ASSERT_TRUE(testSupport::pumpUntil([&] { return button("Exit") != nullptr; }, 3000));
        auto* cancel = button("Cancel");
        ASSERT_NE(cancel, nullptr);
        // Runs the button's own action in its context, without simulating a mouse click.
        dispatchAction(cancel->getContext(), overlayTest::propsOf<ui::declarative::Button>(*cancel).onClick);
        EXPECT_TRUE(testSupport::pumpUntil([&] { return button("Exit") == nullptr; }, 3000));
        // A quit that Cancel failed to stop might arrive a little later; pumping on gives it time
        // to show up in the count.
        testSupport::pumpMessages(50);
        EXPECT_EQ(loopStops, 0);
        EXPECT_TRUE(started.getWindow()->isShowing());
    }

    // The same request once more, now confirmed: the count is still 0 after three cancelled rounds
    // and must become 1.
    started.systemRequestedQuit();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return button("Exit") != nullptr; }, 3000));
    auto* exit = button("Exit");
    dispatchAction(exit->getContext(), overlayTest::propsOf<ui::declarative::Button>(*exit).onClick);
    EXPECT_TRUE(testSupport::pumpUntil([&] { return loopStops == 1; }, 3000));
    // Takes back the value set above, so the question does not carry over to later users of the
    // database.
    database.clearGlobal("unsyncedLibraryChanges").wait();
}

} // namespace gravelumeStandaloneApp_test
