/*
 * Tests how output recordings are started, stopped, named and saved, by driving real editor hosts
 * with generated audio and then reading the resulting WAV files back. A test first installs its
 * own folders, then opens a host and steps that host's signal flow block by block; start and stop
 * go in as editor actions or direct calls. The periodic update follows, and the message loop is
 * pumped until the reveal callback or an error reports the outcome. Other tests call the saving
 * functions directly on small marker files. The folders are declared before the hosts, so they
 * outlive them.
 */
#include "actions/outputRecording.h"

#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/tempFiles.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace outputRecording_test
{
using editorTest::EditorHost;
namespace fs = std::filesystem;

// The initialiser runs during static initialisation, so the registration is in place before a test
// body starts.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// A test's own desktop, home and temporary folder, and the files it was
// asked to show; installed as the recording places while it lives.
struct Places
{
    Places()
    {
        fs::create_directories(desktop);
        fs::create_directories(home);
        // The callbacks capture this and look at the members when called, so a test can clear
        // desktopKnown after construction and still change the answer. An unknown desktop is
        // reported as an empty path.
        actions::setRecordingPlacesForTests(actions::RecordingPlaces{
            [this] { return desktopKnown ? desktop : fs::path(); }, [this] { return home; },
            [this](const fs::path& file) { revealed.push_back(file); }});
    }
    // Uninstalls the callbacks before the members they refer to are destroyed.
    ~Places() { actions::setRecordingPlacesForTests(std::nullopt); }
    // A copy would share callbacks that point at the first object, and destroying either one would
    // uninstall the places for both.
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;

    fs::path recordings() const { return desktop / "Gravelume Recordings"; }
    std::vector<std::string> savedNames() const
    {
        // A missing folder gives an empty list instead of the exception directory_iterator would
        // throw. Its order is unspecified, hence the sort; a space sorts before a dot, so "Output
        // Recording 2.wav" comes before "Output Recording.wav".
        std::vector<std::string> names;
        if (fs::exists(recordings()))
            for (const auto& entry : fs::directory_iterator(recordings()))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> temporaryFiles() const
    {
        std::vector<std::string> files;
        // The name has to match the private folder the program writes to, or the checks that no
        // temporary file is left would pass without looking at anything. The failed save test,
        // which expects exactly one file here, ties the two together.
        const fs::path folder = temp.path / ("gravelume-" + std::to_string(::geteuid()));
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                files.push_back(entry.path().string());
        return files;
    }

    // Declaration order matters: the environment variable and both folders are initialised from
    // temp.path, so temp must come first.
    testSupport::TempFolder temp{"gravelume-recording"};
    testSupport::ScopedEnvironment tmpdir{"TMPDIR", temp.path.string()};
    fs::path desktop = temp.path / "Desktop";
    fs::path home = temp.path / "home";
    bool desktopKnown = true;
    std::vector<fs::path> revealed;
};

// Holds either a file read back or the samples a Device played; in the second case rate, bits and
// channels stay zero.
struct Stereo
{
    double rate = 0;
    unsigned bits = 0;
    unsigned channels = 0;
    std::vector<float> left, right;
};

std::optional<Stereo> readStereo(const fs::path& path)
{
    juce::WavAudioFormat wav;
    // release() gives up ownership of the stream: the reader owns it once created, and the true
    // argument has it deleted if the data cannot be opened as WAV.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(juce::File(path.string()).createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    Stereo content{reader->sampleRate, reader->bitsPerSample, reader->numChannels, {}, {}};
    content.left.resize(static_cast<std::size_t>(reader->lengthInSamples));
    content.right.resize(content.left.size());
    float* channels[] = {content.left.data(), content.right.data()};
    // This overload delivers floats scaled to the range -1 to 1 whatever the file's bit depth, so
    // the result compares directly with the played samples.
    reader->read(channels, 2, 0, static_cast<int>(content.left.size()));
    return content;
}

// The processor's signal flow on a fake 48000 Hz stereo device fed with a
// tone: runs at twice real time at most (the recorder hands its samples to
// its writer thread), with the periodic update every 100 ms of audio as the
// instance's timer does, and keeps what the chain played since clear().
class Device
{
public:
    static constexpr std::uint32_t blockSize = 256;

    explicit Device(signalFlow::SignalFlow& signalFlow) : flow(signalFlow)
    {
        flow.prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, 48000.0f, blockSize);
    }

    void run(double seconds)
    {
        // Rounds down to whole blocks: 0.5 s is 93.75 blocks, so 93 are run and 23808 samples
        // played, not 24000.
        const auto blocks = static_cast<std::size_t>(seconds * 48000.0 / blockSize);
        for (std::size_t b = 0; b < blocks; ++b)
            step();
    }

    void step()
    {
        if (time == 0)
            started = std::chrono::steady_clock::now();
        // The deadline is counted from the first step, not from the previous one, so delays do not
        // add up. The block at sample 9472 is due about 99 ms after the start, and one whose
        // deadline has passed runs at once.
        std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(double(time) / 96000.0)));
        std::vector<float> in(blockSize), left(blockSize), right(blockSize);
        // The phase comes from the running sample count, which keeps the tone continuous from one
        // block to the next.
        for (std::uint32_t i = 0; i < blockSize; ++i)
            in[i] = 0.3f * float(std::sin(2.0 * M_PI * 220.0 * double(time + i) / 48000.0));
        const float* inputs[] = {in.data(), in.data()};
        float* outputs[] = {left.data(), right.data()};
        flow.process(inputs, outputs, blockSize);
        played.left.insert(played.left.end(), left.begin(), left.end());
        played.right.insert(played.right.end(), right.begin(), right.end());
        time += blockSize;
        sinceUpdate += blockSize;
        // 18 blocks make 4608 samples and 19 make 4864, so the update follows each 19th block,
        // after that block has been processed.
        if (sinceUpdate >= 4800)
        {
            sinceUpdate = 0;
            flow.periodicUpdate();
        }
    }

    // Leaves time and sinceUpdate alone, so the tone, the pacing and the update rhythm carry on
    // unbroken.
    void clear() { played = {}; }

    // Held by reference, so the host that owns the signal flow must be declared before the Device.
    signalFlow::SignalFlow& flow;
    Stereo played;
    std::size_t time = 0;
    std::size_t sinceUpdate = 0;
    std::chrono::steady_clock::time_point started;
};

// A fatal assertion needs a function returning void, and it leaves just this helper: the calling
// test carries on after a failure here.
void dispatch(EditorHost& host, const ComparableAny& record)
{
    host.editor->dispatchExternalAction(record);
    ASSERT_TRUE(host.pumpUntilRendered());
}

// A finished recording as the signal flow leaves it: a file in the private
// temporary folder, holding `marker`.
LocalDataTempRef finishedRecording(const std::string& marker)
{
    // The racing test calls this from several threads with one base name, so it depends on each
    // call getting a path of its own.
    LocalDataTempRef recording(qdx::core::makeTempFilePath("recordOutput.wav"));
    // The unnamed stream is closed at the end of the statement, so the marker is on disk before
    // the reference is returned. It need not be valid WAV, since saving moves the file without
    // reading it as audio.
    std::ofstream(recording.path, std::ios::binary) << marker;
    return recording;
}

std::string contentOf(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, which then fails the comparison with
    // the expected marker.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OutputRecording, TheFirstRecordingIsSavedOnTheDesktopAndShownHoldingWhatTheChainPlayed)
{
    Places places;
    EditorHost host;
    host.open();
    Device device(*host.services().signalFlow);
    device.run(0.2);
    // No block runs between this and the start, so the first played sample kept is also the first
    // one recorded. Without it, played would hold 9472 samples more than the file.
    device.clear();
    testSupport::LogLines log;

    dispatch(host, ComparableAny(appActions::StartRecordOutput{"Output Recording", 300}));
    EXPECT_TRUE(host.signalFlowState().recordingOutput);
    device.run(0.5);
    dispatch(host, ComparableAny(appActions::StopRecordOutput{}));
    device.step(); // not recorded: the stop came before it
    // Drops the 256 samples of the step after the stop, so that both sides cover the same span.
    device.played.left.resize(device.played.left.size() - Device::blockSize);
    device.played.right.resize(device.played.left.size());
    // Called by hand because that last step is block 131, 17 blocks past the latest update and two
    // short of the next.
    device.flow.periodicUpdate();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !places.revealed.empty(); }));

    const fs::path saved = places.recordings() / "Output Recording.wav";
    EXPECT_EQ(places.revealed, std::vector<fs::path>{saved});
    EXPECT_EQ(places.savedNames(), std::vector<std::string>{"Output Recording.wav"});
    EXPECT_TRUE(places.temporaryFiles().empty()) << "moved, not copied";
    EXPECT_FALSE(host.signalFlowState().recordingOutput);
    EXPECT_TRUE(editorTest::shownErrors(log.all()).empty());

    const auto content = readStereo(saved);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->rate, 48000.0);
    EXPECT_EQ(content->bits, 24u);
    EXPECT_EQ(content->channels, 2u);
    ASSERT_EQ(content->left.size(), device.played.left.size());
    float peak = 0.0f;
    for (std::size_t i = 0; i < content->left.size(); ++i)
    {
        // One step of a 24-bit sample is about 1.2e-7, so the tolerance leaves room for rounding
        // but not for a changed or shifted signal.
        ASSERT_NEAR(content->left[i], device.played.left[i], 1e-6f) << "sample " << i;
        ASSERT_NEAR(content->right[i], device.played.right[i], 1e-6f) << "sample " << i;
        peak = std::max(peak, std::abs(device.played.left[i]));
    }
    // Two silent signals would also match sample by sample, so the comparison needs proof that
    // there was sound.
    EXPECT_GT(peak, 0.01f) << "the chain played the tone";
}

// A stop without a recording saves nothing; a recording that reaches its
// limit is saved without a stop, at its full length.
TEST(OutputRecording, ARecordingEndsAtItsLimitAndAStopWithoutOneDoesNothing)
{
    Places places;
    EditorHost host;
    host.open();
    Device device(*host.services().signalFlow);
    testSupport::LogLines log;

    dispatch(host, ComparableAny(appActions::StopRecordOutput{}));
    // 56 blocks include two periodic updates, which gives a wrongly started recording the chance
    // to appear.
    device.run(0.3);
    EXPECT_FALSE(fs::exists(places.recordings()));
    EXPECT_TRUE(places.revealed.empty());

    dispatch(host, ComparableAny(appActions::StartRecordOutput{"Limited", 1}));
    device.run(1.3);
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !places.revealed.empty(); }));
    EXPECT_EQ(places.savedNames(), std::vector<std::string>{"Limited.wav"});
    const auto content = readStereo(places.recordings() / "Limited.wav");
    ASSERT_TRUE(content);
    // The limit of 1 s falls inside a block, at 187.5 blocks, so the file has to be cut within it;
    // keeping whole blocks would give 48128 samples.
    EXPECT_EQ(content->left.size(), 48000u);
    EXPECT_TRUE(editorTest::shownErrors(log.all()).empty());
}

// The first candidate at which nothing exists, in any form, is taken; the
// names present are never replaced.
TEST(OutputRecording, TheFirstFreeNameIsTakenAndNothingPresentIsReplaced)
{
    struct Case
    {
        std::string label;
        std::vector<std::string> files, folders;
        std::string expected;
    };
    // The plain name is tried first and numbering starts at 2. Gaps are filled: with the plain
    // name and 3 present, 2 is taken.
    const std::vector<Case> cases = {
        {"a clean folder", {}, {}, "Output Recording.wav"},
        {"one and two present", {"Output Recording.wav", "Output Recording 2.wav"}, {}, "Output Recording 3.wav"},
        {"two deleted again", {"Output Recording.wav", "Output Recording 3.wav"}, {}, "Output Recording 2.wav"},
        {"a folder holds the first name", {}, {"Output Recording.wav"}, "Output Recording 2.wav"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Built anew for each case, so no file from an earlier case affects the numbering.
        Places places;
        fs::create_directories(places.recordings());
        for (const auto& file : c.files)
            std::ofstream(places.recordings() / file) << "earlier " << file;
        for (const auto& folder : c.folders)
            fs::create_directories(places.recordings() / folder);
        LocalDataTempRef recording = finishedRecording("new");
        EXPECT_EQ(actions::saveRecording(recording, "Output Recording", actions::recordingPlaces()),
                  places.recordings() / c.expected);
        EXPECT_TRUE(recording.path.empty());
        EXPECT_EQ(contentOf(places.recordings() / c.expected), "new");
        for (const auto& file : c.files)
            EXPECT_EQ(contentOf(places.recordings() / file), "earlier " + file);
        for (const auto& folder : c.folders)
            EXPECT_TRUE(fs::is_directory(places.recordings() / folder));
    }
}

TEST(OutputRecording, NamesLoseTheCharactersFileSystemsRefuseAndNeverBecomeHidden)
{
    const std::string longName = std::string(200, 'x');
    // Refused characters are dropped, not replaced, and a name with nothing usable left falls back
    // to the default. A dot inside a name stays, and 200 characters are cut to 128.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a:b/c", "abc"},
        {"Take \"1\" #2 @home, a;b <c> *d^ |e? f\\g", "Take 1 2 home ab c d e fg"},
        {"///", "Output Recording"},
        {"", "Output Recording"},
        {"..", "Output Recording"},
        {"Riff.one", "Riff.one"},
        {longName, std::string(128, 'x')},
    };
    for (const auto& [name, legal] : cases)
        EXPECT_EQ(actions::legalRecordingName(name), legal) << name;

    Places places;
    // Saving applies the same cleaning itself, so a caller may pass the raw name.
    LocalDataTempRef recording = finishedRecording("slashes");
    EXPECT_EQ(actions::saveRecording(recording, "///", actions::recordingPlaces()),
              places.recordings() / "Output Recording.wav");
}

// Without a desktop folder the recordings go to the home folder, never to
// the root of the file system.
TEST(OutputRecording, WithoutADesktopFolderTheHomeFolderHoldsTheRecordings)
{
    Places places;
    places.desktopKnown = false;
    LocalDataTempRef recording = finishedRecording("at home");
    EXPECT_EQ(actions::saveRecording(recording, "Output Recording", actions::recordingPlaces()),
              places.home / "Gravelume Recordings" / "Output Recording.wav");
    EXPECT_FALSE(fs::exists(places.desktop / "Gravelume Recordings"));
}

// A recordings folder that cannot be made: the recording stays in its
// temporary file, the Error says where it is, and nothing is shown.
TEST(OutputRecording, ARecordingThatCannotBeSavedIsKeptAndItsPlaceNamed)
{
    Places places;
    // A regular file at the folder's path makes creating the folder fail.
    std::ofstream(places.recordings()) << "a file where the folder belongs";
    EditorHost host;
    host.open();
    Device device(*host.services().signalFlow);
    testSupport::LogLines log;

    dispatch(host, ComparableAny(appActions::StartRecordOutput{"Output Recording", 300}));
    device.run(0.3);
    dispatch(host, ComparableAny(appActions::StopRecordOutput{}));
    device.step();
    device.flow.periodicUpdate();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !editorTest::shownErrors(log.all()).empty(); }));

    EXPECT_TRUE(places.revealed.empty());
    const std::vector<std::string> temporary = places.temporaryFiles();
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_TRUE(temporary[0].ends_with("recordOutput.wav"));
    const auto kept = readStereo(temporary[0]);
    ASSERT_TRUE(kept);
    // 56 blocks, or 14336 samples, were recorded; the bound of 9600 shows that the kept file holds
    // real audio and not just a header.
    EXPECT_GT(kept->left.size(), 0.2 * 48000);
    const std::vector<std::string> errors = editorTest::shownErrors(log.all());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("It is kept at " + temporary[0]), std::string::npos) << errors[0];
    EXPECT_TRUE(fs::is_regular_file(places.recordings()));
}

// Two instances whose recordings end in the same periodic tick each keep
// their own file.
TEST(OutputRecording, TwoInstancesFinishingTogetherKeepBothRecordings)
{
    Places places;
    EditorHost first, second;
    first.open();
    second.open();
    Device firstDevice(*first.services().signalFlow), secondDevice(*second.services().signalFlow);

    dispatch(first, ComparableAny(appActions::StartRecordOutput{"Output Recording", 300}));
    firstDevice.run(0.2);
    dispatch(second, ComparableAny(appActions::StartRecordOutput{"Output Recording", 300}));
    secondDevice.run(0.5);
    // The stops and updates are called directly, back to back. dispatch() would pump messages in
    // between and could let the first recording be saved before the second has ended.
    first.services().signalFlow->stopRecordOutput();
    second.services().signalFlow->stopRecordOutput();
    first.services().signalFlow->periodicUpdate();
    second.services().signalFlow->periodicUpdate();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return places.revealed.size() == 2; }));

    EXPECT_EQ(places.savedNames(), (std::vector<std::string>{"Output Recording 2.wav", "Output Recording.wav"}));
    std::vector<std::size_t> lengths;
    for (const auto& name : places.savedNames())
        lengths.push_back(readStereo(places.recordings() / name)->left.size());
    // Which instance gets the plain name is left open, so the lengths are compared in sorted
    // order. The first recorded 9472 samples and the second 23808, both within 512 of the nominal
    // values.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_NEAR(double(lengths[0]), 0.2 * 48000, 2 * Device::blockSize);
    EXPECT_NEAR(double(lengths[1]), 0.5 * 48000, 2 * Device::blockSize);
}

// Saves racing for the same names: each claims its own, none is replaced.
TEST(OutputRecording, SavesRacingForTheSameNamesNeverReplaceEachOther)
{
    Places places;
    const actions::RecordingPlaces installed = actions::recordingPlaces();
    constexpr int threads = 4, savesEach = 10;
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        savers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < savesEach; ++i)
                {
                    LocalDataTempRef recording = finishedRecording(std::to_string(t) + "/" + std::to_string(i));
                    // An exception leaving a thread's function would end the whole test program,
                    // so it is counted here and checked after the join.
                    try
                    {
                        actions::saveRecording(recording, "Output Recording", installed);
                    }
                    catch (...)
                    {
                        ++failures;
                    }
                }
            });
    for (auto& saver : savers)
        saver.join();
    EXPECT_EQ(failures.load(), 0);
    // Each marker, such as "2/7", is unique, so 40 names with 40 different contents show that no
    // recording was lost or stored twice.
    std::set<std::string> contents;
    for (const auto& name : places.savedNames())
        contents.insert(contentOf(places.recordings() / name));
    EXPECT_EQ(places.savedNames().size(), std::size_t(threads * savesEach));
    EXPECT_EQ(contents.size(), std::size_t(threads * savesEach)) << "every recording kept";
    EXPECT_TRUE(places.temporaryFiles().empty());
}

} // namespace outputRecording_test
