// The built standalone program on the test command's JACK server and display:
// it starts, passes audio without delay, restores its run and mutes from the
// first block, survives hostile settings files, and saves its run on SIGTERM.

#include "support/jackServer.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace standaloneAudio_test
{
using Clock = std::chrono::steady_clock;

// The program under test: this tree's, or the one GRAVELUME_STANDALONE names
// (figures of a release build).
std::string programPath()
{
    const char* given = std::getenv("GRAVELUME_STANDALONE");
    return given != nullptr && *given != '\0' ? given : GRAVELUME_STANDALONE_PROGRAM;
}

// A loopback port that nothing listens on: the program's backend calls fail at once.
int deadLoopbackPort()
{
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socketFd);
    return ntohs(address.sin_port);
}

// Starts a program with the given extra environment; standard output and
// error go to `log` (or nowhere).
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
            const std::string& log)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& e)
                                          { return text.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0; });
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv, envp;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string target = log.empty() ? "/dev/null" : log;
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Waits for the process to end; its exit status, or nothing (it is then killed).
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

bool hasPort(const std::string& name)
{
    const auto ports = testSupport::jackPorts();
    return ports.has_value() && std::find(ports->begin(), ports->end(), name) != ports->end();
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program in the fixture's home and data folder.
class ProgramRun
{
public:
    ProgramRun(const std::vector<std::string>& environment, const std::string& log)
        : launched(Clock::now()), logPath(log)
    {
        pid = spawn({programPath()}, environment, log);
    }
    ~ProgramRun()
    {
        if (pid > 0)
            waitForExit(pid, std::chrono::milliseconds(0));
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The window's id once a window titled "Gravelume v..." exists.
    // The first window that answers by its name: a window found while the
    // toolkit replaces it (a new native window for a changed style) may be
    // gone by the next question.
    std::optional<std::string> waitForWindow(int seconds = 60)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline)
        {
            const auto found = testSupport::runCommand("timeout " + std::to_string(seconds) +
                                                       " xdotool search --sync --name '^Gravelume v' 2>/dev/null");
            if (!found.has_value() || found->empty())
                return std::nullopt;
            const std::string window = found->substr(0, found->find('\n'));
            if (testSupport::runCommand("xdotool getwindowname " + window + " 2>/dev/null").has_value())
            {
                if (startMs < 0)
                    startMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count();
                return window;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // SIGTERM, then the exit status (nothing when it did not end within 60 s).
    std::optional<int> terminate()
    {
        ::kill(pid, SIGTERM);
        const auto status = waitForExit(pid, std::chrono::seconds(60));
        pid = -1;
        return status;
    }

    std::string log() const { return readText(logPath); }

    pid_t pid = -1;
    Clock::time_point launched;
    long long startMs = -1;

private:
    std::string logPath;
};

struct Recording
{
    std::vector<float> output, tone; // Gravelume:out_1 and the metronome's port
};

// Plays the 440 Hz metronome into in_1 and records out_1 beside it for 3 s.
// The metronome starts before the program's ports are connected, so the
// recording holds whole bursts from its first block.
std::optional<Recording> recordTone(const testSupport::TempFolder& folder)
{
    const std::string metroLog = folder.file("metro.log");
    const pid_t metro = spawn({"/usr/bin/jack_metro", "-n", "metro", "-f", "440", "-b", "240", "-D", "200"},
                              {"JACK_NO_START_SERVER=1"}, metroLog);
    std::optional<Recording> result;
    if (poll([] { return hasPort("metro:240_bpm"); }, std::chrono::seconds(10), std::chrono::milliseconds(10)) &&
        std::system(testSupport::jackCommand("jack_connect metro:240_bpm Gravelume:in_1").c_str()) == 0)
    {
        const std::string wav = folder.file("recording.wav");
        std::filesystem::remove(wav);
        if (std::system(testSupport::jackCommand("jack_rec -f " + wav +
                                                 " -d 3 -b 32 Gravelume:out_1 metro:240_bpm >/dev/null 2>&1")
                            .c_str()) == 0)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(wav)));
            if (reader != nullptr && reader->numChannels == 2 && reader->lengthInSamples > 0)
            {
                juce::AudioBuffer<float> buffer(2, static_cast<int>(reader->lengthInSamples));
                reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
                result = Recording{{buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples()},
                                   {buffer.getReadPointer(1), buffer.getReadPointer(1) + buffer.getNumSamples()}};
            }
        }
    }
    ::kill(metro, SIGTERM);
    waitForExit(metro, std::chrono::seconds(5));
    return result;
}

double peakDbfs(const std::vector<float>& samples, size_t from = 0)
{
    float peak = 0.0f;
    for (size_t i = from; i < samples.size(); ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak > 0.0f ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

// The frequency of the bursts: 48 kHz over the median distance between
// upward zero crossings (placed between their samples) of samples louder than
// -40 dBFS; the gaps between bursts give a few long distances, which the
// median ignores.
double frequencyOf(const std::vector<float>& samples)
{
    std::vector<double> periods;
    double last = -1.0;
    for (size_t i = 1; i < samples.size(); ++i)
    {
        const float before = samples[i - 1], after = samples[i];
        if (before < 0.0f && after >= 0.0f && after - before > 0.01f)
        {
            const double crossing = double(i - 1) + double(-before) / double(after - before);
            if (last >= 0.0)
                periods.push_back(crossing - last);
            last = crossing;
        }
    }
    if (periods.size() < 10)
        return 0.0;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return 48000.0 / periods[periods.size() / 2];
}

// The delay of the output behind the tone, from -512 to 512 samples, where
// their correlation over the first bursts is largest.
int lagOf(const Recording& recording)
{
    const size_t length = std::min<size_t>(recording.output.size(), 48000);
    int best = 0;
    double bestValue = -1.0;
    for (int lag = -512; lag <= 512; ++lag)
    {
        double sum = 0.0;
        for (size_t i = 512; i + 512 < length; ++i)
            sum += double(recording.tone[i]) * double(recording.output[size_t(int(i) + lag)]);
        if (sum > bestValue)
        {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// The Output block's level, moved by `deltaDb`, inside a stored "filterState".
std::optional<juce::String> withOutputLevelMoved(const juce::String& filterState, double deltaDb)
{
    juce::MemoryBlock bytes;
    if (!bytes.fromBase64Encoding(filterState))
        return std::nullopt;
    auto state = nlohmann::json::parse(bytes.toString().toStdString(), nullptr, false);
    if (state.is_discarded())
        return std::nullopt;
    int moved = 0;
    // The Output block is the block instance whose parameters hold "limiter"
    // beside its "level" (a number record {"type": "double", "value": dB}).
    std::function<void(nlohmann::json&)> visit = [&](nlohmann::json& node)
    {
        if (node.is_object())
        {
            auto params = node.find("params");
            if (node.contains("descriptor") && params != node.end() && params->is_object() &&
                params->contains("limiter"))
            {
                double level = 0.0;
                if (auto stored = params->find("level"); stored != params->end())
                    level = stored->value("value", 0.0);
                (*params)["level"] = {{"type", "double"}, {"value", level + deltaDb}};
                ++moved;
            }
        }
        if (node.is_structured())
            for (auto& child : node)
                visit(child);
    };
    visit(state);
    if (moved != 1)
        return std::nullopt;
    const std::string text = state.dump();
    return juce::MemoryBlock(text.data(), text.size()).toBase64Encoding();
}

class StandaloneAudio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_TEST_DISPLAY();
        REQUIRE_TOOL(testSupport::haveProgram("xdotool"), "xdotool");
        REQUIRE_AUDIO_SERVER();
        ASSERT_TRUE(std::filesystem::exists(programPath())) << programPath();
        std::filesystem::create_directories(dataFolder());
        environment = {"HOME=" + home.path.string(),
                       "XDG_CONFIG_HOME=" + (home.path / "config").string(),
                       "XDG_DATA_HOME=" + (home.path / "share").string(),
                       "GRAVELUME_DATA_DIR=" + dataFolder().string(),
                       "GRAVELUME_RESOURCES_DIR=" GRAVELUME_BINARY_DIR "/Resources",
                       "GRAVELUME_BACKEND_ORIGIN=http://127.0.0.1:" + std::to_string(deadLoopbackPort())};
    }

    std::filesystem::path dataFolder() const { return home.path / "data"; }
    std::string settingsPath() const { return (dataFolder() / "settings.xml").string(); }

    std::unique_ptr<juce::PropertiesFile> settings() const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        return std::make_unique<juce::PropertiesFile>(juce::File(settingsPath()), options);
    }

    std::unique_ptr<ProgramRun> start(const std::string& label)
    {
        return std::make_unique<ProgramRun>(environment, home.file(label + ".log"));
    }

    juce::ScopedJuceInitialiser_GUI gui;
    testSupport::TempFolder home;
    std::vector<std::string> environment;
};

// The window's position and size as xdotool reports them, without the
// first line, which names the window: a new run's window has a new id.
std::string placementOf(const std::string& window)
{
    const auto report = testSupport::runCommand("xdotool getwindowgeometry " + window).value_or("");
    const auto firstLineEnd = report.find('\n');
    return firstLineEnd == std::string::npos ? std::string() : report.substr(firstLineEnd + 1);
}

TEST_F(StandaloneAudio, TheProgramStartsPassesAudioRestoresItsRunMutesFromTheFirstBlockAndSurvivesHostileSettings)
{
    // A user is logged in (offline), so that the stored chain applies.
    {
        testSupport::ScopedEnvironment config("XDG_CONFIG_HOME", (home.path / "config").string());
        servicesTest::seedSession(dataFolder(), "0190a8c2-58c3-7a1e-8f3a-2b4c6d8e0f10");
    }

    // 1. First start, without settings: no device, the titled window, and
    // SIGTERM saves the seven keys.
    long long startMs = 0;
    {
        auto run = start("first");
        const auto window = run->waitForWindow();
        ASSERT_TRUE(window.has_value()) << run->log();
        startMs = run->startMs;
        const auto title = testSupport::runCommand("xdotool getwindowname " + *window);
        ASSERT_TRUE(title.has_value());
        EXPECT_TRUE(std::regex_match(*title, std::regex("Gravelume v2\\.3\\.1 \\([0-9a-f]{7}\\)\n"))) << *title;
        const auto ports = testSupport::jackPorts();
        ASSERT_TRUE(ports.has_value());
        for (const auto& port : *ports)
            EXPECT_NE(port.rfind("Gravelume:", 0), 0u) << port;
        EXPECT_EQ(run->terminate(), std::optional<int>(0)) << run->log();
        auto stored = settings();
        EXPECT_EQ(stored->getAllProperties().size(), 7) << readText(settingsPath());
        EXPECT_EQ(stored->getBoolValue("muteInput", true), false);
        EXPECT_TRUE(stored->containsKey("audioSetup"));
        EXPECT_EQ(stored->getValue("audioSetup"), "");
        EXPECT_NE(stored->getValue("filterState"), "");
    }

    // 2. Audio passes, at once and at the tone's level.
    {
        auto stored = settings();
        stored->setValue("audioSetup", "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" "
                                       "audioInputDeviceName=\"system\" audioDeviceRate=\"48000.0\" "
                                       "audioDeviceBufferSize=\"256\"/>");
        ASSERT_TRUE(stored->save());
    }
    double toneDbfs = 0.0;
    int lag = 0;
    std::string windowGeometry;
    {
        auto run = start("audio");
        const auto window = run->waitForWindow();
        ASSERT_TRUE(window.has_value()) << run->log();
        ASSERT_TRUE(poll([] { return hasPort("Gravelume:in_1") && hasPort("Gravelume:out_1"); },
                         std::chrono::seconds(20), std::chrono::milliseconds(50)))
            << run->log();
        const auto recording = recordTone(home);
        ASSERT_TRUE(recording.has_value());
        EXPECT_NEAR(frequencyOf(recording->output), 440.0, 3.0);
        toneDbfs = peakDbfs(recording->output);
        EXPECT_GT(toneDbfs, -40.0);
        lag = lagOf(*recording);
        EXPECT_EQ(lag, 0);
        windowGeometry = placementOf(*window);
        EXPECT_NE(windowGeometry.find("Geometry: "), std::string::npos) << windowGeometry;
        EXPECT_EQ(run->terminate(), std::optional<int>(0)) << run->log();
    }

    // 3. The next start finds its device and window without help, and the
    // chain it restores plays 20 dB lower from the first block on.
    {
        auto stored = settings();
        const auto lowered = withOutputLevelMoved(stored->getValue("filterState"), -20.0);
        ASSERT_TRUE(lowered.has_value()) << "no Output block with a level in the stored state";
        stored->setValue("filterState", *lowered);
        ASSERT_TRUE(stored->save());
    }
    {
        auto run = start("restored");
        const auto window = run->waitForWindow();
        ASSERT_TRUE(window.has_value()) << run->log();
        ASSERT_TRUE(poll([] { return hasPort("Gravelume:in_1"); }, std::chrono::seconds(20),
                         std::chrono::milliseconds(50)));
        EXPECT_EQ(placementOf(*window), windowGeometry);
        const auto recording = recordTone(home);
        ASSERT_TRUE(recording.has_value());
        EXPECT_NEAR(peakDbfs(recording->output), toneDbfs - 20.0, 0.5) << run->log();
        // The first burst too: no ramp from the old level.
        EXPECT_NEAR(peakDbfs({recording->output.begin(), recording->output.begin() + 12000}), toneDbfs - 20.0,
                    0.5)
            << run->log();
        EXPECT_EQ(run->terminate(), std::optional<int>(0)) << run->log();
    }

    // 4. With the input muted, nothing passes, from the moment the ports appear.
    double mutedDbfs = 0.0;
    {
        auto stored = settings();
        stored->setValue("muteInput", true);
        ASSERT_TRUE(stored->save());
    }
    {
        auto run = start("muted");
        ASSERT_TRUE(poll([] { return hasPort("Gravelume:in_1"); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(10)))
            << run->log();
        const auto recording = recordTone(home);
        ASSERT_TRUE(recording.has_value());
        EXPECT_GT(peakDbfs(recording->tone), -10.0) << "the tone played";
        mutedDbfs = peakDbfs(recording->output);
        EXPECT_LT(mutedDbfs, -90.0) << run->log();
        EXPECT_EQ(run->terminate(), std::optional<int>(0)) << run->log();
    }

    // 5. Hostile settings files: the program starts within 10 s with one WARNING naming the file.
    struct Hostile
    {
        const char* label;
        std::function<void(const std::string&)> make;
    };
    for (const Hostile& hostile : std::vector<Hostile>{
             {"malformed", [](const std::string& path) { std::ofstream(path) << "<PROPERTIES><VALUE name=\"x"; }},
             {"empty", [](const std::string& path) { std::ofstream(path).flush(); }},
             {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
             {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }}})
    {
        SCOPED_TRACE(hostile.label);
        std::filesystem::remove_all(settingsPath());
        hostile.make(settingsPath());
        auto run = start(std::string("hostile-") + hostile.label);
        EXPECT_TRUE(run->waitForWindow(10).has_value()) << run->log();
        EXPECT_EQ(run->terminate(), std::optional<int>(0)) << run->log();
        const std::string log = run->log();
        int warnings = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARNING: ") != std::string::npos && line.find(settingsPath()) != std::string::npos)
                ++warnings;
        EXPECT_EQ(warnings, 1) << log;
    }
    std::filesystem::remove_all(settingsPath());

    std::printf("FIGURE standalone-audio: tone-dbfs=%.1f muted-dbfs=%.1f lag-samples=%d start-ms=%lld\n", toneDbfs,
                mutedDbfs, lag, startMs);
}

} // namespace standaloneAudio_test
