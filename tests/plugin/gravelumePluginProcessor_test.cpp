#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"

#include "core/logging.h"
#include "core/platform.h"

#include "services/account/userManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/store/localDatabase.h"
#include "services/store/localDatabaseMigrations.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/blobStoreRig.h"
#include "services/store/storeRecords.h"
#include "support/allocationCounting.h"
#include "support/hangingLibrary.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gravelumePluginProcessorTest
{
namespace
{
// Every processor of this program starts the services in folders of the
// program's own (a test may switch to a data folder of its own).
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// A data folder of the test's own while alive, with a stored session of
// servicesTest::seededUserId when loggedIn.
struct OwnDataFolder
{
    explicit OwnDataFolder(bool loggedIn)
    {
        if (loggedIn)
            servicesTest::seedSession(path(), servicesTest::seededUserId);
        qdx::core::setDataFolderOverride(path());
    }
    ~OwnDataFolder() { qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder()); }
    std::filesystem::path path() const { return folder.path / "data"; }

    testSupport::TempFolder folder;
};
} // namespace

TEST(GravelumePluginProcessor, BusesMatchTheDeliverable)
{
    EXPECT_EQ(GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::wrapperType_Standalone), 32);
    EXPECT_EQ(GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::wrapperType_VST3), 2);

    GravelumePluginProcessor processor; // created outside any wrapper: plug-in width
    ASSERT_EQ(processor.getBusCount(true), 1);
    ASSERT_EQ(processor.getBusCount(false), 1);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(processor.getTailLengthSeconds(), 5.0);
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getName(), "Gravelume");
}

TEST(GravelumePluginProcessor, TheProgramLogsToAFileInItsDataFolder)
{
    // The folder does not exist yet: a first start must make it.
    testSupport::TempFolder folder;
    const auto dataFolder = std::filesystem::path(folder.file("QDX")) / "Gravelume";
    qdx::core::setDataFolderOverride(dataFolder);
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    LOG_INFO("first line after start");
    qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());

    std::ifstream log(dataFolder / "gravelume.log");
    ASSERT_TRUE(log.is_open());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("INFO: first line after start ("), std::string::npos) << text.str();
}

namespace
{
// The default chain without a library is the Input block's gain and unity
// stages: the Input block lifts its interface level (12 dBu) against its
// reference of 20 log10(3.6495833) dBu.
const float chainGain = std::pow(10.0f, (12.0f - 20.0f * std::log10(3.6495833f)) / 20.0f);

// A block per call; returns the last one processed.
juce::AudioBuffer<float> processBlocks(GravelumePluginProcessor& processor, int channels, int samples,
                                       int calls, const std::function<float(int channel)>& level)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    juce::MidiBuffer midi;
    for (int call = 0; call < calls; ++call)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(ch, i, level(ch));
        processor.processBlock(buffer, midi);
    }
    return buffer;
}
} // namespace

// The processor hands its buffer to the signal flow: what comes out is the
// default chain's output, for each host rate, in place.
TEST(GravelumePluginProcessor, PassesAudioThroughTheSignalFlow)
{
    for (const double rate : {48000.0, 44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        GravelumePluginProcessor processor;
        processor.prepareToPlay(rate, 64);
        const auto out =
            processBlocks(processor, 2, 64, 20, [](int ch) { return ch == 0 ? 0.25f : -0.125f; });
        EXPECT_NEAR(out.getSample(0, 63), 0.25f * chainGain, 1e-4f);
        EXPECT_NEAR(out.getSample(1, 63), -0.125f * chainGain, 1e-4f);
        processor.releaseResources();
    }
}

TEST(GravelumePluginProcessor, ChannelCountsThatDoNotMatch)
{
    // One input and two outputs: the mono input feeds both sides.
    {
        GravelumePluginProcessor processor;
        processor.setPlayConfigDetails(1, 2, 48000.0, 64);
        processor.prepareToPlay(48000.0, 64);
        const auto out = processBlocks(processor, 2, 64, 4, [](int ch) { return ch == 0 ? 0.25f : 0.0f; });
        EXPECT_NEAR(out.getSample(0, 10), 0.25f * chainGain, 1e-6f);
        EXPECT_NEAR(out.getSample(1, 10), 0.25f * chainGain, 1e-6f);
    }
    // A buffer narrower than the buses: the missing channel is silence, and
    // nothing is written where there is no channel.
    {
        GravelumePluginProcessor processor;
        processor.prepareToPlay(44100.0, 64);
        const auto out = processBlocks(processor, 1, 64, 10, [](int) { return 0.25f; });
        EXPECT_NEAR(out.getSample(0, 63), 0.25f * chainGain, 1e-4f);
    }
    // No outputs at all, and blocks of no samples.
    {
        GravelumePluginProcessor processor;
        processor.setPlayConfigDetails(2, 0, 48000.0, 64);
        processor.prepareToPlay(48000.0, 64);
        processBlocks(processor, 2, 64, 2, [](int) { return 0.25f; });
        GravelumePluginProcessor empty;
        empty.prepareToPlay(48000.0, 64);
        const auto out = processBlocks(empty, 2, 0, 2, [](int) { return 0.25f; });
        EXPECT_EQ(out.getNumSamples(), 0);
    }
}

} // namespace gravelumePluginProcessorTest

// Every allocation of the plug-in test program goes through here; only those
// of a thread that asked for counting are counted.
GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

namespace gravelumePluginProcessorTest
{
TEST(GravelumePluginProcessor, AudioCallsAllocateNothing)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    GravelumePluginProcessor processor;
    processor.prepareToPlay(44100.0, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    std::size_t allocations = 0;
    {
        testSupport::AllocationCounter counter;
        for (int call = 0; call < 20; ++call)
        {
            buffer.clear();
            buffer.setSample(0, 0, 1.0f);
            processor.processBlock(buffer, midi);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(GravelumePluginProcessor, AFailedPreparationIsLoggedNotThrown)
{
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    GravelumePluginProcessor processor;
    EXPECT_NO_THROW(processor.prepareToPlay(0.0, 64));
    const auto failed = std::count_if(
        lines.begin(), lines.end(),
        [](const std::string& line) { return line.rfind("ERROR: Failed to prepare signal flow: ", 0) == 0; });
    EXPECT_EQ(failed, 1);
}

namespace
{
std::string stateText(GravelumePluginProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block.toString().toStdString();
}

void restore(GravelumePluginProcessor& processor, const std::string& text)
{
    processor.setStateInformation(text.data(), static_cast<int>(text.size()));
}

std::vector<std::string> errorLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> errors;
    for (const auto& line : lines)
        if (line.rfind("ERROR: ", 0) == 0)
            errors.push_back(line.substr(0, line.rfind(" (")));
    return errors;
}
} // namespace

// A project saved with one processor opens in another: same state, same sound.
TEST(GravelumePluginProcessor, SavesTheInstanceStateAndRestoresItIntoAnotherProcessor)
{
    const OwnDataFolder loggedIn(true);
    GravelumePluginProcessor first;
    first.prepareToPlay(48000.0, 64);
    const nlohmann::json saved = nlohmann::json::parse(stateText(first));
    ASSERT_TRUE(saved.is_object());
    ASSERT_EQ(saved.size(), 1u);
    const nlohmann::json& document = saved.at("processor");
    EXPECT_EQ(document.at("schemaVersion"), 3);
    EXPECT_EQ(document.at("presetInfo").dump(), "[null]");

    // The user's settings as a host would hand them back: +6 dB at the input,
    // the two output sides swapped, no chain between.
    nlohmann::json edited = saved;
    nlohmann::json& chain = edited["processor"]["signalFlow"]["chains"][0];
    chain["graph"] = nlohmann::json::parse(R"({"slots":{},"routing":[]})");
    chain["input"]["instance"]["params"]["gain"] = {{"type", "double"}, {"value", 6.0}};
    chain["output"]["instance"]["params"]["leftChannel"] = {{"type", "string"}, {"value", "1"}};
    chain["output"]["instance"]["params"]["rightChannel"] = {{"type", "string"}, {"value", "0"}};
    restore(first, edited.dump());
    const std::string firstState = stateText(first);
    EXPECT_NE(firstState, saved.dump());

    GravelumePluginProcessor second;
    second.prepareToPlay(48000.0, 64);
    restore(second, firstState);
    EXPECT_EQ(stateText(second), firstState);

    const auto level = [](int ch) { return ch == 0 ? 0.25f : -0.125f; };
    const float gain = chainGain * std::pow(10.0f, 6.0f / 20.0f);
    for (GravelumePluginProcessor* processor : {&first, &second})
    {
        const auto out = processBlocks(*processor, 2, 64, 4, level);
        EXPECT_NEAR(out.getSample(0, 63), -0.125f * gain, 1e-5f);
        EXPECT_NEAR(out.getSample(1, 63), 0.25f * gain, 1e-5f);
    }
}

// Nothing the host hands back may reach it as an exception, nor change the
// instance: the restore is logged with the text it was given.
TEST(GravelumePluginProcessor, AStateThatFailsToLoadIsLoggedAndChangesNothing)
{
    const OwnDataFolder loggedIn(true);
    GravelumePluginProcessor processor;
    processor.prepareToPlay(48000.0, 64);
    const std::string before = stateText(processor);

    struct Case
    {
        std::string text;
        std::string error; // the start of the second line
    };
    const std::vector<Case> cases = {
        {"", "Failed to load state: [json.exception.parse_error.101]"},
        {"{\"processor\":", "Failed to load state: [json.exception.parse_error.101]"},
        {"[1,2]", "Failed to load state: [json.exception.type_error.302]"},
        {R"({"ui":{}})", "Failed to load state: [json.exception.type_error.302]"},
        {R"({"processor":{"schemaVersion":2}})",
         "Failed to load state: Signal flow state schema version mismatch: Expected 3, got 2"},
        {R"({"processor":{"schemaVersion":3,"signalFlow":{"chains":[]}}})",
         "Failed to load state: Missing field: presetInfo"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<std::string> lines;
        {
            qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
            EXPECT_NO_THROW(restore(processor, c.text));
        }
        const auto errors = errorLines(lines);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "ERROR: While loading state: " + c.text);
        EXPECT_EQ(errors[1].rfind(c.error, 7), 7u) << errors[1];
        EXPECT_EQ(stateText(processor), before);
    }

    // No data at all is the empty text.
    std::vector<std::string> lines;
    {
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        processor.setStateInformation(nullptr, 0);
    }
    ASSERT_EQ(errorLines(lines).size(), 2u);
    EXPECT_EQ(errorLines(lines)[0], "ERROR: While loading state: ");
    EXPECT_EQ(stateText(processor), before);
}

// A chain can hold what no document can: the save fails, logged, and the host
// gets the last state that was restored successfully (not an empty block that
// would wipe the project's state), and the processor carries on.
TEST(GravelumePluginProcessor, AStateThatCannotBeSavedIsLoggedNotThrown)
{
    const OwnDataFolder loggedIn(true);
    GravelumePluginProcessor processor;
    processor.prepareToPlay(48000.0, 64);
    nlohmann::json state = nlohmann::json::parse(stateText(processor));
    nlohmann::json& input = state["processor"]["signalFlow"]["chains"][0]["input"]["instance"]["params"];
    input["impulse"] = {{"type", "BlobReference"}, {"value", {{"contentHash", std::string(64, 'a')}}}};
    restore(processor, state.dump());

    std::vector<std::string> lines;
    juce::MemoryBlock block("stale", 5);
    {
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        EXPECT_NO_THROW(processor.getStateInformation(block));
    }
    EXPECT_EQ(block.toString().toStdString(), state.dump());
    EXPECT_EQ(errorLines(lines),
              std::vector<std::string>{"ERROR: Failed to save state: Cannot serialize DSPBlobReference"});
    EXPECT_NEAR(processBlocks(processor, 2, 64, 2, [](int) { return 0.25f; }).getSample(0, 63),
                0.25f * chainGain, 1e-5f);
}

TEST(GravelumePluginEditor, PaintsWithoutADisplay)
{
    juce::ScopedJuceInitialiser_GUI gui;
    GravelumePluginProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->getWidth(), 0);
    const auto image = editor->createComponentSnapshot(editor->getLocalBounds());
    EXPECT_EQ(image.getWidth(), editor->getWidth());
    EXPECT_TRUE(GravelumePluginEditor::titleText().startsWith("Gravelume v"));
    // The window's content is drawn: some pixel differs from the background.
    const auto background = image.getPixelAt(1, 1);
    bool drawn = false;
    for (int y = 0; y < image.getHeight() && !drawn; ++y)
        for (int x = 0; x < image.getWidth() && !drawn; ++x)
            drawn = image.getPixelAt(x, y) != background;
    EXPECT_TRUE(drawn);
}

namespace
{
// The instance state with the Input block's gain set, as a host would hand it back.
std::string withInputGain(const std::string& state, double gain)
{
    nlohmann::json edited = nlohmann::json::parse(state);
    edited["processor"]["signalFlow"]["chains"][0]["input"]["instance"]["params"]["gain"] = {{"type", "double"},
                                                                                           {"value", gain}};
    return edited.dump();
}

std::vector<std::string> captured(const std::function<void()>& action)
{
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line.substr(0, line.rfind(" ("))); });
    action();
    return lines;
}
} // namespace

// The state rules while logged out and in: what is applied, what is kept,
// what the next save writes, and when the editor's callables run.
TEST(GravelumePluginProcessor, StateRestoreAndSaveFollowTheLoginAndTheEditor)
{
    const OwnDataFolder loggedOut(false);
    GravelumePluginProcessor processor;
    processor.prepareToPlay(48000.0, 64);
    int afterLoads = 0;
    processor.installStateHooks(nullptr, [&](const std::optional<nlohmann::json>&) { ++afterLoads; });
    const std::string fresh = stateText(processor);
    EXPECT_EQ(nlohmann::json::parse(fresh).size(), 1u) << "no editor ever opened: only \"processor\"";

    // Logged out: the chain stays, "ui" is taken, the callable runs, and the
    // project's chain goes back to the host unchanged.
    nlohmann::json project = nlohmann::json::parse(withInputGain(fresh, 6.0));
    project["ui"] = {{"tab", "library"}};
    const auto lines = captured([&] { restore(processor, project.dump()); });
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: Not loading processor state because user is not logged in"),
              lines.end());
    EXPECT_EQ(afterLoads, 1);
    EXPECT_EQ(processor.getUIState(), project["ui"]);
    EXPECT_NEAR(processBlocks(processor, 2, 64, 4, [](int) { return 0.25f; }).getSample(0, 63), 0.25f * chainGain,
                1e-5f);
    EXPECT_EQ(stateText(processor), project.dump()) << "the unapplied chain is written back, byte for byte";

    // An edit of the live chain: from then on the live chain is saved.
    processor.getInstanceServices()->signalFlow->resetGraph(false); // the user clears the chain
    EXPECT_NE(nlohmann::json::parse(stateText(processor))["processor"], project["processor"]);

    // Zero bytes: both lines, uiState unchanged, no callable.
    const auto empty = captured([&] { processor.setStateInformation(nullptr, 0); });
    EXPECT_EQ(errorLines(empty).size(), 2u);
    EXPECT_EQ(processor.getUIState(), project["ui"]);
    EXPECT_EQ(afterLoads, 1);

    // A document without "ui" empties it: the next save writes only "processor".
    restore(processor, fresh);
    EXPECT_FALSE(processor.getUIState().has_value());
    EXPECT_EQ(nlohmann::json::parse(stateText(processor)).size(), 1u);

    // An editor that stored its state before a save (and on closing) has it written under "ui".
    processor.installStateHooks([] { return std::optional<nlohmann::json>(nlohmann::json{{"zoom", 2}}); }, nullptr);
    const std::string saved = stateText(processor);
    processor.removeStateHooks();
    EXPECT_EQ(saved, R"({"processor":)" + nlohmann::json::parse(fresh)["processor"].dump() + R"(,"ui":{"zoom":2}})");
    EXPECT_EQ(stateText(processor), saved) << "the UI state from the close stays";
}

// Whatever stops the services from starting, the processor exists, passes
// audio unchanged, hands the host's state back byte for byte and lets no
// exception out; mended, the next processor starts the services.
TEST(GravelumePluginProcessor, RunsDegradedWhenItsServicesCannotStart)
{
    struct Case
    {
        const char* label;
        std::function<void(const std::filesystem::path& dataFolder)> arrange;
    };
    std::optional<testSupport::HangingLibraryUserCheck> hanging; // made by the case that needs it
    const auto writeDatabase = [](const std::filesystem::path& path, const std::string& sql)
    {
        std::filesystem::create_directories(path.parent_path());
        LocalDatabase database(path.string());
        database.enqueueWithLockRetry([sql](const SQLiteConnection& c) { c.exec(sql.c_str()); }, 0, 5).wait();
    };
    const std::vector<Case> cases = {
        {"the data folder is a file",
         [](const std::filesystem::path& folder)
         {
             std::filesystem::create_directories(folder.parent_path());
             std::ofstream(folder) << "not a folder";
         }},
        {"a migration fails",
         [&](const std::filesystem::path& folder)
         { writeDatabase(folder / "gravelume.db", "CREATE TABLE library_item_revision (id TEXT, metadata TEXT);"); }},
        {"the session cannot be read",
         [&](const std::filesystem::path& folder)
         {
             std::string sql = "CREATE TABLE migrations (id TEXT PRIMARY KEY);";
             for (const auto& migration : localDatabaseMigrations())
                 sql += std::string("INSERT INTO migrations VALUES ('") + migration.id + "');";
             writeDatabase(folder / "gravelume.db", sql);
         }},
        {"a start-up wait expires",
         [&hanging](const std::filesystem::path& folder)
         {
             // Migrated beforehand, so that only the hanging check meets the short limit.
             std::filesystem::create_directories(folder);
             LocalDatabase((folder / "gravelume.db").string()).runMigrations().wait();
             hanging.emplace();
         }},
    };
    const auto limit = GlobalServices::startupWaitLimit();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        OwnDataFolder data(false);
        c.arrange(data.path());
        // Only the hanging check waits for the short limit; the others fail on their own.
        if (hanging)
            GlobalServices::setStartupWaitLimit(std::chrono::milliseconds(1000));
        std::unique_ptr<juce::AudioProcessor> created;
        std::vector<std::string> lines;
        {
            qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
            EXPECT_NO_THROW(created.reset(createPluginFilter()));
        }
        hanging.reset();
        GlobalServices::setStartupWaitLimit(limit);
        ASSERT_NE(created, nullptr);
        auto& processor = dynamic_cast<GravelumePluginProcessor&>(*created);
        EXPECT_EQ(processor.getInstanceServices(), nullptr);
        EXPECT_FALSE(processor.getStartupError().empty());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("ERROR: Failed to create services: ", 0) == 0; }),
                  1);

        processor.prepareToPlay(48000.0, 64);
        const auto out = processBlocks(processor, 2, 64, 3, [](int ch) { return ch == 0 ? 0.5f : -0.25f; });
        EXPECT_EQ(out.getSample(0, 17), 0.5f);
        EXPECT_EQ(out.getSample(1, 17), -0.25f);

        for (const std::string& bytes : {std::string(R"({"processor":{"x":1},"ui":[ 1 ]})"),
                                         std::string("\x01not json", 9), std::string()})
        {
            EXPECT_NO_THROW(restore(processor, bytes));
            EXPECT_EQ(stateText(processor), bytes);
        }
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        EXPECT_EQ(dynamic_cast<GravelumePluginEditor&>(*editor).getStartupError(), processor.getStartupError());
        editor.reset();
        created.reset();

        // Mended: a later processor runs the start-up again.
        std::filesystem::remove_all(data.path());
        GravelumePluginProcessor later;
        EXPECT_NE(later.getInstanceServices(), nullptr) << later.getStartupError();
    }
}

// Two processors share one container, hence one database connection.
TEST(GravelumePluginProcessor, ProcessorsOfOneProcessShareTheirServices)
{
    GravelumePluginProcessor first;
    GravelumePluginProcessor second;
    ASSERT_NE(first.getInstanceServices(), nullptr);
    ASSERT_NE(second.getInstanceServices(), nullptr);
    EXPECT_EQ(first.getInstanceServices()->globalServices, second.getInstanceServices()->globalServices);
    EXPECT_NE(first.getInstanceServices()->signalFlow, second.getInstanceServices()->signalFlow);
}

TEST(GravelumePluginProcessor, ChannelNamesComeFromTheDeliverableOrTheOpenDevice)
{
    // The open device's active channels in device order, cut or padded to the processor's count.
    const juce::StringArray device{"Mic 1", "Mic 2", "Line 3", "Line 4"};
    struct Case
    {
        const char* label;
        std::vector<int> active;
        int count;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"1st and 3rd of 4, three wanted", {0, 2}, 3, {"Mic 1", "Line 3", "(Unused)"}},
        {"more active than wanted", {0, 1, 2, 3}, 2, {"Mic 1", "Mic 2"}},
        {"none active", {}, 2, {"(Unused)", "(Unused)"}},
        {"none wanted", {1}, 0, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        juce::BigInteger active;
        for (const int bit : c.active)
            active.setBit(bit);
        EXPECT_EQ(GravelumePluginProcessor::deviceChannelNames(device, active, c.count), c.expected);
    }

    const auto preparedNames = [](GravelumePluginProcessor& processor)
    {
        processor.prepareToPlay(48000.0, 64);
        auto& flow = *processor.getInstanceServices()->signalFlow;
        std::lock_guard lock(flow.stateLock);
        return std::pair(std::vector<std::string>(flow.state.inputChannelNames.begin(), flow.state.inputChannelNames.end()),
                         std::vector<std::string>(flow.state.outputChannelNames.begin(), flow.state.outputChannelNames.end()));
    };
    {
        GravelumePluginProcessor plugin;
        const auto [inputs, outputs] = preparedNames(plugin);
        EXPECT_EQ(inputs, (std::vector<std::string>{"Input 1", "Input 2"}));
        EXPECT_EQ(outputs, (std::vector<std::string>{"Output 1", "Output 2"}));
    }
    // The standalone program without a published device manager (or with no
    // device open) falls back to the numbered names.
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Standalone;
        GravelumePluginProcessor standalone;
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
        EXPECT_EQ(standalone.getTotalNumInputChannels(), 32);
        const auto [inputs, outputs] = preparedNames(standalone);
        ASSERT_EQ(inputs.size(), 32u);
        EXPECT_EQ(inputs[31], "Input 32");
        EXPECT_EQ(outputs[0], "Output 1");
    }
}

namespace
{
// A mono WAV file whose impulse response is `gain` at its first sample.
std::string impulseWav(float gain)
{
    juce::MemoryBlock bytes;
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::MemoryOutputStream(bytes, false), 48000.0, 1, 24, {}, 0));
        juce::AudioBuffer<float> impulse(1, 256);
        impulse.clear();
        impulse.setSample(0, 0, gain);
        writer->writeFromAudioSampleBuffer(impulse, 0, impulse.getNumSamples());
    }
    return std::string(static_cast<const char*>(bytes.getData()), bytes.getSize());
}
} // namespace

// The whole road: a project names a library revision (a cabinet impulse
// whose file only the backend has); restored by a logged-in processor, the
// revision is read from the database, its file downloaded and checked, the
// chain runs through it, and the next save gives the project back.
TEST(GravelumePluginProcessor, ARestoredProjectLoadsItsLibraryContentEndToEnd)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    OwnDataFolder data(false);
    servicesTest::seedSession(data.path(), ann.id, "ann", ann.token);

    GravelumePluginProcessor processor;
    ASSERT_NE(processor.getInstanceServices(), nullptr) << processor.getStartupError();
    processor.prepareToPlay(48000.0, 64);
    auto& services = *processor.getInstanceServices()->globalServices;

    const std::string hash = blobStoreTests::seedRemote(standin, {impulseWav(0.5f)})[0];
    auto item = storeTest::sampleItem(1);
    auto revision = storeTest::sampleRevision(1);
    revision.dataHash = hash;
    services.localDatabase->createOrUpdateLibraryItem(item).wait();
    services.localDatabase->createOrUpdateLibraryItemRevision(revision).wait();

    // The project: the cabinet alone between Input and Output, with its
    // knobs as this program saves them.
    nlohmann::json project = nlohmann::json::parse(stateText(processor));
    const std::string slotId = "0190a1b2-0000-7000-8000-00000000c0b1";
    nlohmann::json& chain = project["processor"]["signalFlow"]["chains"][0];
    const auto number = [](double value) { return nlohmann::json{{"type", "double"}, {"value", value}}; };
    chain["graph"]["slots"] = {
        {slotId,
         {{"enabled", true},
          {"instance",
           {{"id", "0190a1b2-0000-7000-8000-00000000c0b2"},
            {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revision.id.toString()}}}}},
            {"params",
             {{"airGain", number(0.0)},
              {"bottomGain", number(0.0)},
              {"delay", number(0.0)},
              {"highCutFreq", number(20000.0)},
              {"lowCutFreq", number(5.0)}}}}}}}};
    chain["graph"]["routing"] = nlohmann::json::array({{{"type", "slot"}, {"value", slotId}}});
    restore(processor, project.dump());

    // The file arrives under its hash; audio then runs through the impulse.
    const auto blobFile = data.path() / "blobs" / "library" / (hash + ".blob");
    float out = 0.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = processBlocks(processor, 2, 64, 4, [](int) { return 0.25f; }).getSample(0, 63);
    } while (std::abs(out - 0.25f * chainGain) < 1e-4f && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(std::filesystem::is_regular_file(blobFile));
    EXPECT_TRUE(std::isfinite(out));
    EXPECT_GT(std::abs(out - 0.25f * chainGain), 1e-3f) << "the chain's output did not change with the cabinet";

    EXPECT_EQ(nlohmann::json::parse(stateText(processor)), project);
}

} // namespace gravelumePluginProcessorTest
