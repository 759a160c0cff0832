// End-to-end runs of the gravelume-render harness: WAV files in, the real engine
// in between, WAV files out.

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using nlohmann::json;

namespace
{

const std::string harness = GRAVELUME_BINARY_DIR "/tools/gravelume-render";

using Channels = std::vector<std::vector<float>>;

struct Audio
{
    double sampleRate = 0.0;
    Channels channels;
};

void writeWav(const std::string& path, double rate, const Channels& channels)
{
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    ASSERT_TRUE(stream->openedOk());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned>(channels.size()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back(channel.data());
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), static_cast<int>(channels.size()),
                                             static_cast<int>(channels.front().size())));
}

Audio readWav(const std::string& path)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(juce::File(path).createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    Audio audio{
        reader->sampleRate,
        Channels(reader->numChannels, std::vector<float>(static_cast<std::size_t>(reader->lengthInSamples)))};
    std::vector<float*> pointers;
    for (auto& channel : audio.channels)
        pointers.push_back(channel.data());
    reader->read(pointers.data(), static_cast<int>(pointers.size()), 0,
                 static_cast<int>(reader->lengthInSamples));
    return audio;
}

// Reproducible noise, different on every channel.
Channels noise(int numChannels, std::size_t frames, float amplitude = 0.3f)
{
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    Channels channels(static_cast<std::size_t>(numChannels), std::vector<float>(frames));
    for (auto& channel : channels)
        for (auto& x : channel)
            x = sample(random);
    return channels;
}

struct HarnessRun
{
    int status = -1;
    std::vector<std::string> stderrLines; // without JUCE's own version banner of debug builds
};

HarnessRun render(const testSupport::TempFolder& folder, const std::vector<std::string>& arguments)
{
    std::string command = "'" + harness + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    const std::string errors = folder.file("stderr.txt");
    command += " > /dev/null 2> '" + errors + "'";
    const int raw = std::system(command.c_str());

    HarnessRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; // -1: killed by a signal
    std::ifstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            run.stderrLines.push_back(line);
    return run;
}

double decibels(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The Input block at its defaults: interface level 12 dBu against its
// reference of 20 log10(3.6495833) dBu, gain 0 dB.
const double inputGain = decibels(12.0 - 20.0 * std::log10(3.6495833));

const char* gainType = "9fd079fa-66e8-4203-b903-e5c040deb4d9";
const char* splitType = "ba35b200-19b6-4e06-b70d-7f63cc78f8c9";
const char* joinType = "e981155a-fdd1-45a7-90d8-1a6aa6474778";

json number(double value)
{
    return {{"type", "double"}, {"value", value}};
}

json systemSlot(const std::string& instanceId, const char* type, json params, bool enabled = true)
{
    return {{"enabled", enabled},
            {"instance",
             {{"id", instanceId},
              {"descriptor",
               {{"type", "systemBlock"}, {"value", {{"type", type}, {"ctorParams", json::object()}}}}},
              {"params", std::move(params)}}}};
}

json librarySlot(const std::string& instanceId, const std::string& revisionId, json params = json::object())
{
    return {{"enabled", true},
            {"instance",
             {{"id", instanceId},
              {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revisionId}}}}},
              {"params", std::move(params)}}}};
}

json slotEntry(const std::string& slotId)
{
    return {{"type", "slot"}, {"value", slotId}};
}

std::string slotId(int n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
}

std::string instanceId(int n)
{
    return slotId(1000 + n);
}

// gain -6 dB -> split (blend 0.25, lower inverted) -> upper: gain +3 dB,
// lower: gain -10 dB and a disabled gain -> join -> gain +2 dB
json splitJoinPreset()
{
    json slots = {
        {slotId(1), systemSlot(instanceId(1), gainType, {{"gain", number(-6)}})},
        {slotId(2),
         systemSlot(instanceId(2), splitType,
                    {{"blend", number(0.25)}, {"lowerInvert", {{"type", "bool"}, {"value", true}}}})},
        {slotId(3), systemSlot(instanceId(3), gainType, {{"gain", number(3)}})},
        {slotId(4), systemSlot(instanceId(4), gainType, {{"gain", number(-10)}})},
        {slotId(5), systemSlot(instanceId(5), gainType, {{"gain", number(40)}}, false)},
        {slotId(6), systemSlot(instanceId(6), joinType,
                               {{"upperLevel", number(-3)},
                                {"upperPan", number(0.5)},
                                {"lowerLevel", number(2)},
                                {"lowerPan", number(-0.3)},
                                {"blend", number(0.4)}})},
        {slotId(7), systemSlot(instanceId(7), gainType, {{"gain", number(2)}})},
    };
    const json parallel = {{"split", slotId(2)},
                           {"upper", {slotEntry(slotId(3))}},
                           {"lower", {slotEntry(slotId(4)), slotEntry(slotId(5))}},
                           {"join", slotId(6)}};
    const json routing = {
        slotEntry(slotId(1)), {{"type", "parallel"}, {"value", parallel}}, slotEntry(slotId(7))};
    return {{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}};
}

// The same computation in numpy, from the block definitions: prints the largest
// difference between the expected and the rendered samples.
const char* splitJoinOracle = R"(
import sys
import numpy as np
from scipy.io import wavfile
_, x = wavfile.read(sys.argv[1])
_, y = wavfile.read(sys.argv[2])
x = x.astype(np.float64).T
y = y.astype(np.float64).T
db = lambda v: 10.0 ** (v / 20.0)
signal = db(12.0 - 20.0 * np.log10(3.6495833)) * db(-6.0) * x
blend = 0.25
upper = db(3.0) * min(max(2.0 * (1.0 - blend), 0.0), 1.0) * signal
lower = db(-10.0) * -min(max(2.0 * blend, 0.0), 1.0) * signal
def pan(p):
    c = min(max(1.0 - p, 0.0), 1.0)
    d = min(max(1.0 + p, 0.0), 1.0)
    return c - 0.2929 * (1.0 - d), 0.7071 * (1.0 - d), 0.7071 * (1.0 - c), d - 0.2929 * (1.0 - c)
a = 0.4
s = a * a * (3.0 - 2.0 * a)
gu, gl = db(-3.0) * (1.0 - s), db(2.0) * s
ull, url, ulr, urr = pan(0.5)
lll, lrl, llr, lrr = pan(-0.3)
left = gu * (ull * upper[0] + url * upper[1]) + gl * (lll * lower[0] + lrl * lower[1])
right = gu * (ulr * upper[0] + urr * upper[1]) + gl * (llr * lower[0] + lrr * lower[1])
expected = db(2.0) * np.vstack([left, right])
print(np.max(np.abs(expected - y)) if expected.shape == y.shape else 'shape', expected.shape, y.shape)
)";

float largestDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from = 0)
{
    float largest = 0.0f;
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

} // namespace

//==============================================================================
TEST(RenderHarness, DefaultChainScalesByTheInputLevel)
{
    testSupport::TempFolder folder;
    const Channels input = noise(2, 24000);
    writeWav(folder.file("in.wav"), 48000, input);

    const HarnessRun run = render(folder, {"--in", folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0);
    ASSERT_FALSE(run.stderrLines.empty());
    EXPECT_EQ(run.stderrLines.back().rfind("rendered 0.500 s of audio in ", 0), 0u) << run.stderrLines.back();
    EXPECT_NE(run.stderrLines.back().find(" x real time)"), std::string::npos);

    // Without a library the chain's six library blocks stand in as gain blocks
    // at 0 dB, so only the Input block's level reference acts.
    const Audio output = readWav(folder.file("out.wav"));
    EXPECT_EQ(output.sampleRate, 48000);
    ASSERT_EQ(output.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
    {
        ASSERT_EQ(output.channels[c].size(), input[c].size());
        for (std::size_t i = 0; i < input[c].size(); i += 997)
            ASSERT_NEAR(output.channels[c][i], inputGain * input[c][i], 1e-6)
                << "channel " << c << " sample " << i;
    }
}

TEST(RenderHarness, DefaultChainThroughTheResamplersKeepsTheGainOfATone)
{
    testSupport::TempFolder folder;
    const std::size_t frames = 44100;
    Channels tone(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        tone[0][i] = tone[1][i] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(i) / 44100.0));
    writeWav(folder.file("in.wav"), 44100, tone);

    ASSERT_EQ(render(folder, {"--in", folder.file("in.wav"), "--out", folder.file("out.wav")}).status, 0);
    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    ASSERT_EQ(output.channels[0].size(), frames);
    // Away from the start (the resamplers' delay) the tone keeps its level.
    const double gainDb =
        20.0 * std::log10(rms(output.channels[0], 4410, frames) / rms(tone[0], 4410, frames));
    EXPECT_NEAR(gainDb, 20.0 * std::log10(inputGain), 0.05);
}

TEST(RenderHarness, OutputFileHasTheHostRateTheRequestedChannelsAndFloatSamples)
{
    REQUIRE_TOOL(testSupport::haveProgram("soxi"), "soxi (sox)");
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(1, 12345));

    // A host at 44100 Hz plays the 48000 Hz file as it stands: same frames.
    ASSERT_EQ(render(folder, {"--in", folder.file("in.wav"), "--out", folder.file("out.wav"), "--rate",
                              "44100", "--out-channels", "3", "--block", "100"})
                  .status,
              0);
    const auto soxi = [&](const char* flag)
    {
        return testSupport::runCommand("soxi " + std::string(flag) + " '" + folder.file("out.wav") +
                                       "' 2>/dev/null");
    };
    EXPECT_EQ(soxi("-r"), "44100\n");
    EXPECT_EQ(soxi("-c"), "3\n");
    EXPECT_EQ(soxi("-s"), "12345\n");
    EXPECT_EQ(soxi("-b"), "32\n");
    EXPECT_EQ(soxi("-e"), "Floating Point PCM\n");

    // The Output block sends left and right to the first two host outputs only.
    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 3u);
    EXPECT_GT(rms(output.channels[0], 0, 12345), 0.01);
    EXPECT_EQ(rms(output.channels[2], 0, 12345), 0.0);
}

TEST(RenderHarness, GainSplitJoinChainMatchesNumpy)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(2, 20000, 0.5f));
    folder.write("chain.json", splitJoinPreset().dump());
    folder.write("oracle.py", splitJoinOracle);

    const HarnessRun run = render(folder, {"--preset", folder.file("chain.json"), "--in",
                                           folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.stderrLines.size(), 1u) << run.stderrLines.front(); // the summary only

    const auto result =
        testSupport::runCommand(std::string(testSupport::debianPython) + " '" + folder.file("oracle.py") +
                                "' '" + folder.file("in.wav") + "' '" + folder.file("out.wav") + "'");
    ASSERT_TRUE(result);
    std::istringstream words(*result);
    double largest = 1.0;
    ASSERT_TRUE(words >> largest) << *result;
    EXPECT_LT(largest, 1e-5) << *result;
}

TEST(RenderHarness, Version3AndVersion4OfOnePresetRenderIdentically)
{
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(2, 10000));

    const json slots = {{slotId(1), systemSlot(instanceId(1), gainType, {{"gain", number(-4.5)}})},
                        {slotId(2), systemSlot(instanceId(2), gainType, {{"gain", number(9)}}, false)},
                        {slotId(3), systemSlot(instanceId(3), gainType, {{"gain", number(1.25)}})}};
    const json order = {slotId(3), slotId(2), slotId(1)};
    json routing = json::array();
    for (const auto& id : order)
        routing.push_back(slotEntry(id));
    folder.write("v4.json",
                 json{{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}}.dump());
    folder.write("v3.json",
                 json{{"schemaVersion", 3}, {"graph", {{"slots", slots}, {"slotOrder", order}}}}.dump());

    for (const char* version : {"v3", "v4"})
        ASSERT_EQ(render(folder, {"--preset", folder.file(version + std::string(".json")), "--in",
                                  folder.file("in.wav"), "--out", folder.file(version + std::string(".wav"))})
                      .status,
                  0);
    const Audio v3 = readWav(folder.file("v3.wav"));
    const Audio v4 = readWav(folder.file("v4.wav"));
    ASSERT_EQ(v3.channels.size(), 2u);
    EXPECT_EQ(v3.channels, v4.channels);
    // And the chain did act: -4.5 dB + 1.25 dB on top of the input level.
    const double gainDb =
        20.0 * std::log10(rms(v4.channels[1], 5000, 10000) / rms(noise(2, 10000)[1], 5000, 10000));
    EXPECT_NEAR(gainDb, 20.0 * std::log10(inputGain) - 3.25, 0.05);
}

TEST(RenderHarness, HostBlockSizesAgreeAfterTheFirstBlock)
{
    testSupport::TempFolder folder;
    folder.write("chain.json", splitJoinPreset().dump());
    for (const char* rate : {"44100", "48000"})
    {
        SCOPED_TRACE(rate);
        writeWav(folder.file("in.wav"), std::atof(rate), noise(2, 30000));
        std::vector<Audio> outputs;
        for (const char* block : {"64", "128", "557"})
        {
            const std::string out = folder.file(std::string("out-") + block + ".wav");
            ASSERT_EQ(render(folder, {"--preset", folder.file("chain.json"), "--in", folder.file("in.wav"),
                                      "--out", out, "--block", block})
                          .status,
                      0);
            outputs.push_back(readWav(out));
            ASSERT_EQ(outputs.back().channels.size(), 2u);
            ASSERT_EQ(outputs.back().channels[0].size(), 30000u);
        }
        for (std::size_t k = 1; k < outputs.size(); ++k)
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_LT(largestDifference(outputs[0].channels[c], outputs[k].channels[c], 557), 1e-6)
                    << "run " << k << " channel " << c;
    }
}

TEST(RenderHarness, UnresolvableRevisionPassesAudioThroughWithOneError)
{
    testSupport::TempFolder folder;
    const Channels input = noise(2, 9600);
    writeWav(folder.file("in.wav"), 48000, input);

    // The library holds one effect block (a gain block); the preset names it
    // (at -6 dB) and a revision the library does not hold.
    const std::string known = "018f0000-0000-7000-8000-00000000000a";
    const std::string unknown = "018f0000-0000-7000-8000-00000000000b";
    folder.write(
        "library/library.json",
        json{{"revisions", {{known, {{"type", "FXBlock"}, {"name", "Gain"}, {"file", "gain.fxblock"}}}}}}
            .dump());
    folder.write(
        "library/gain.fxblock",
        json{{"schemaVersion", 2},
             {"block",
              {{"type", "systemBlock"}, {"value", {{"type", gainType}, {"ctorParams", json::object()}}}}}}
            .dump());
    const json slots = {{slotId(1), librarySlot(instanceId(1), known, {{"gain", number(-6)}})},
                        {slotId(2), librarySlot(instanceId(2), unknown)}};
    folder.write(
        "chain.json",
        json{{"schemaVersion", 4},
             {"graph", {{"slots", slots}, {"routing", {slotEntry(slotId(1)), slotEntry(slotId(2))}}}}}
            .dump());

    const HarnessRun run =
        render(folder, {"--preset", folder.file("chain.json"), "--library", folder.file("library"), "--in",
                        folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0);
    int errors = 0;
    for (const auto& line : run.stderrLines)
        if (line.rfind("ERROR: ", 0) == 0)
        {
            ++errors;
            EXPECT_NE(line.find(unknown), std::string::npos) << line;
        }
    EXPECT_EQ(errors, 1);

    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < input[c].size(); i += 101)
            ASSERT_NEAR(output.channels[c][i], inputGain * decibels(-6) * input[c][i], 1e-6) << c << " " << i;
}

TEST(RenderHarness, BadInputExitsWithStatus2AndWritesNoFile)
{
    testSupport::TempFolder folder;
    const std::string in = folder.file("in.wav");
    const std::string out = folder.file("out.wav");
    writeWav(in, 48000, noise(2, 4800));
    {
        std::ifstream whole(in, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
        folder.write("truncated.wav", bytes.substr(0, bytes.size() / 2));
    }
    folder.write("text.wav", "not audio at all");
    folder.write("notjson.json", "{\"schemaVersion\": 4, \"graph\": ");
    folder.write("v5.json", R"({"schemaVersion":5,"graph":{"slots":{},"routing":[]}})");
    folder.write("nograph.json", R"({"schemaVersion":4})");
    folder.write("missingslot.json",
                 R"({"schemaVersion":4,"graph":{"slots":{},"routing":[{"type":"slot","value":")" + slotId(9) +
                     R"("}]}})");
    folder.write("badlibrary/library.json", "[]");

    using Arguments = std::vector<std::string>;
    const std::vector<Arguments> cases = {
        {},
        {"--in", in},
        {"--out", out},
        {"--in", in, "--out", out, "--bogus", "1"},
        {"--in", in, "--out", out, "--block"},
        {"--in", in, "--out", out, "--block", "0"},
        {"--in", in, "--out", out, "--block", "12x"},
        {"--in", in, "--out", out, "--out-channels", "33"},
        {"--in", in, "--out", out, "--rate", "-44100"},
        {"--in", in, "--in", in, "--out", out},
        {"--in", folder.file("missing.wav"), "--out", out},
        {"--in", folder.file("text.wav"), "--out", out},
        {"--in", folder.file("truncated.wav"), "--out", out},
        {"--in", in, "--out", out, "--preset", folder.file("missing.json")},
        {"--in", in, "--out", out, "--preset", folder.file("notjson.json")},
        {"--in", in, "--out", out, "--preset", folder.file("v5.json")},
        {"--in", in, "--out", out, "--preset", folder.file("nograph.json")},
        {"--in", in, "--out", out, "--preset", folder.file("missingslot.json")},
        {"--in", in, "--out", out, "--library", folder.file("nolibrary")},
        {"--in", in, "--out", out, "--library", folder.file("badlibrary")},
        {"--in", in, "--out", folder.file("nofolder/out.wav")},
    };
    for (const Arguments& arguments : cases)
    {
        std::string shown;
        for (const auto& argument : arguments)
            shown += argument.substr(argument.find_last_of('/') + 1) + " ";
        SCOPED_TRACE(shown);

        const HarnessRun run = render(folder, arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.stderrLines.size(), 1u) << (run.stderrLines.empty() ? "" : run.stderrLines[0]);
        if (!run.stderrLines.empty())
        {
            EXPECT_EQ(run.stderrLines.back().rfind("gravelume-render: ", 0), 0u) << run.stderrLines.back();
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        for (const auto& entry : std::filesystem::directory_iterator(folder.path))
            EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    }

    // The wrong-schema preset names what is wrong.
    const HarnessRun v5 = render(folder, {"--in", in, "--out", out, "--preset", folder.file("v5.json")});
    ASSERT_EQ(v5.stderrLines.size(), 1u);
    EXPECT_NE(v5.stderrLines[0].find("Preset schema version mismatch: Expected 4, got 5"), std::string::npos)
        << v5.stderrLines[0];
}
