// Files from anyone, run through the command-line tools as a user would run
// them: each case writes its files into a folder of its own, runs one tool
// once and checks what the user sees. The tool ends with the expected status;
// standard error carries the one line that reports the problem, or no error
// line at all; no file that was there before is changed and nothing is left
// beside the output; and any output holds only finite samples (and, where the
// case says so, the chain still plays at the end of the file).
//
// A new class of hostile file is one more row in the table below: a builder
// that writes its files with the helpers of this file and returns the tool's
// arguments.

#include "dsp/nam/lstm.h"
#include "dsp/nam/waveNet.h"

#include "support/ampModelDocuments.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace hostileFilesTest
{
using nlohmann::json;

namespace
{

const std::string renderTool = GRAVELUME_BINARY_DIR "/tools/gravelume-render";
const std::string modelTool = GRAVELUME_BINARY_DIR "/tools/gravelume-model";

constexpr std::size_t frames = 48000;
constexpr std::size_t hit = 12000; // where the cases put their one hostile sample

//------------------------------------------------------------------------------
// Files

// A 32-bit float WAV file written byte by byte, so that NaN and infinite
// samples reach the file as they are. Every channel holds `samples`.
std::string floatWav(const std::vector<float>& samples, int channels)
{
    std::string bytes;
    const auto word = [&](std::uint32_t v, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(float) * std::size_t(channels));
    bytes += "RIFF";
    word(36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    word(16, 4), word(3, 2), word(std::uint32_t(channels), 2), word(48000, 4);
    word(48000 * 4 * std::uint32_t(channels), 4), word(4 * std::uint32_t(channels), 2), word(32, 2);
    bytes += "data";
    word(dataBytes, 4);
    for (float x : samples)
        for (int c = 0; c < channels; ++c)
            bytes.append(reinterpret_cast<const char*>(&x), sizeof x);
    return bytes;
}

// A 110 Hz sine at -10 dBFS, one second long.
std::vector<float> guitar()
{
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 110.0 * double(i) / 48000.0));
    return x;
}

std::vector<float> withSampleAtHit(float value)
{
    auto x = guitar();
    x[hit] = value;
    return x;
}

std::vector<std::vector<float>> readWav(const std::string& path)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(juce::File(path).createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    std::vector<std::vector<float>> channels(reader->numChannels,
                                             std::vector<float>(static_cast<std::size_t>(reader->lengthInSamples)));
    std::vector<float*> pointers;
    for (auto& channel : channels)
        pointers.push_back(channel.data());
    reader->read(pointers.data(), static_cast<int>(pointers.size()), 0, static_cast<int>(reader->lengthInSamples));
    return channels;
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> snapshot(const testSupport::TempFolder& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path))
    {
        std::string contents = "(not a regular file)";
        if (entry.is_regular_file() && !entry.is_symlink())
        {
            std::ifstream in(entry.path(), std::ios::binary);
            contents.assign(std::istreambuf_iterator<char>(in), {});
        }
        files[entry.path().lexically_relative(folder.path).string()] = contents;
    }
    return files;
}

//------------------------------------------------------------------------------
// Documents

json namLstm()
{
    return {{"version", "0.5.4"},
            {"architecture", "LSTM"},
            {"config", {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 8}}},
            {"weights", testSupport::whiteNoise(NAMCore::lstm::LSTM::weightCount(2, 1, 8), 51, 0.4f)}};
}

json namWaveNet()
{
    const json array = {{"input_size", 1},      {"condition_size", 1}, {"head_size", 1},
                        {"channels", 4},        {"kernel_size", 3},    {"dilations", {1, 2, 4, 8}},
                        {"activation", "Tanh"}, {"gated", false},      {"head_bias", true}};
    std::vector<NAMCore::wavenet::LayerArrayParams> shapes = {{1, 1, 1, 4, 3, {1, 2, 4, 8}, "Tanh", false, true}};
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", {array}}, {"head", nullptr}, {"head_scale", 1.0}}},
            {"weights", testSupport::whiteNoise(NAMCore::wavenet::WaveNet::weightCount(shapes), 52, 0.4f)}};
}

json namLinear(const json& receptiveField, const json& bias)
{
    return {{"version", "0.5.4"},
            {"architecture", "Linear"},
            {"config", {{"receptive_field", receptiveField}, {"bias", bias}}},
            {"weights", {0.5, 0.25, 0.0}}};
}

json withLoudness(json doc, double loudness)
{
    doc["metadata"] = {{"loudness", loudness}};
    return doc;
}

// A ConvNet of one channel and one layer whose batch norm has the given variance and epsilon.
json namBatchNorm(float variance, float epsilon)
{
    return {{"version", "0.5.4"},
            {"architecture", "ConvNet"},
            {"config", {{"channels", 1}, {"batchnorm", true}, {"dilations", {1}}, {"activation", "Tanh"}}},
            {"weights", {0.5f, 0.25f, 0.0f, variance, 1.0f, 0.0f, epsilon, 1.0f, 0.0f}}};
}

// A schema 1 amp model document with `rawCaptureType` as its capture type, as text.
std::string ampCaptureWithType(const std::string& rawCaptureType)
{
    json doc = testSupport::ampModels::schemaOne(0, 53);
    doc["schemaType"] = "CaptureModel";
    doc.erase("params");
    doc["captureType"] = "@@";
    std::string text = doc.dump();
    text.replace(text.find("\"@@\""), 4, rawCaptureType);
    return text;
}

json ampWithCalibration(const json& calibration)
{
    json doc = testSupport::ampModels::schemaOne(0, 54);
    doc["schemaType"] = "CaptureModel";
    doc.erase("params");
    doc["captureType"] = "Pedal";
    doc["calibration"] = calibration;
    return doc;
}

json ampWithFilterTaps(float tap)
{
    json doc = testSupport::ampModels::schemaOne(0, 55);
    doc["coefData"]["outFilter"] = testSupport::ampModels::outFilter(std::vector<float>(1024, tap));
    return doc;
}

json gainSlot(const std::string& instanceId, double gainDb)
{
    return {{"enabled", true},
            {"instance",
             {{"id", instanceId},
              {"descriptor",
               {{"type", "systemBlock"},
                {"value", {{"type", "9fd079fa-66e8-4203-b903-e5c040deb4d9"}, {"ctorParams", json::object()}}}}},
              {"params", {{"gain", {{"type", "double"}, {"value", gainDb}}}}}}}};
}

//------------------------------------------------------------------------------
// Setups: what a case writes, and the arguments it runs its tool with

struct ToolRun
{
    std::string tool;
    std::vector<std::string> arguments;
};

// A library holding one item (type "AmpModel", "NAMModel", ...) in `file`, a
// preset that plays it after `gainsDb` gain blocks, and a stereo input of
// `input` on both channels: gravelume-render's arguments.
ToolRun renderThroughLibrary(const testSupport::TempFolder& folder, const char* type, const std::string& file,
                         const std::string& bytes, const std::vector<float>& input,
                         const std::vector<double>& gainsDb = {})
{
    const std::string revision = "018f0000-0000-7000-8000-0000000000c1";
    folder.write("library/" + file, bytes);
    folder.write("library/library.json",
                 json{{"revisions", {{revision, {{"type", type}, {"name", "Hostile"}, {"file", file}}}}}}.dump());
    json slots = json::object();
    json routing = json::array();
    const auto slotId = [](int n)
    {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    int n = 1;
    for (double gain : gainsDb)
    {
        slots[slotId(n)] = gainSlot(slotId(1000 + n), gain);
        routing.push_back({{"type", "slot"}, {"value", slotId(n)}});
        ++n;
    }
    slots[slotId(n)] = {{"enabled", true},
                        {"instance",
                         {{"id", slotId(1000 + n)},
                          {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revision}}}}},
                          {"params", json::object()}}}};
    routing.push_back({{"type", "slot"}, {"value", slotId(n)}});
    folder.write("preset.json", json{{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}}.dump());
    folder.write("in.wav", floatWav(input, 2));
    return {renderTool,
            {"--tail", "0", "--preset", folder.file("preset.json"), "--library", folder.file("library"), "--in",
             folder.file("in.wav"), "--out", folder.file("out.wav")}};
}

// A model document and a mono input: gravelume-model's arguments, then `options`.
ToolRun runModel(const testSupport::TempFolder& folder, const std::string& document,
                 const std::vector<float>& input = guitar(), const std::vector<std::string>& options = {})
{
    folder.write("model.nam", document);
    folder.write("in.wav", floatWav(input, 1));
    ToolRun run{modelTool, {folder.file("model.nam"), folder.file("in.wav"), folder.file("out.wav")}};
    run.arguments.insert(run.arguments.end(), options.begin(), options.end());
    return run;
}

struct Outcome
{
    int status = -1; // -1: ended by a signal
    std::vector<std::string> lines;
};

Outcome execute(const ToolRun& run)
{
    // Standard error goes outside the folder, which must hold only the case's files.
    testSupport::TempFolder scratch("gravelume-hostile-stderr");
    std::string command = "timeout -s KILL 120 '" + run.tool + "'";
    for (const auto& argument : run.arguments)
        command += " '" + argument + "'";
    command += " > /dev/null 2> '" + scratch.file("stderr.txt") + "'";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(scratch.file("stderr.txt"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            outcome.lines.push_back(line);
    return outcome;
}

// The lines that report a failure: the engine's errors and the tools' own one line.
std::vector<std::string> errorLines(const Outcome& outcome)
{
    std::vector<std::string> found;
    for (const auto& line : outcome.lines)
        if (line.rfind("ERROR", 0) == 0 || line.rfind("gravelume-render: ", 0) == 0 ||
            line.rfind("gravelume-model: ", 0) == 0)
            found.push_back(line);
    return found;
}

enum class Output
{
    none,    // no output file
    finite,  // every sample finite
    playing, // every sample finite, and the last half of the file not silent
};

struct HostileCase
{
    const char* name;
    std::function<ToolRun(const testSupport::TempFolder&)> setup;
    int status;
    std::string error; // part of the one error line; empty: no error line at all
    Output output;
};

const float largest = std::numeric_limits<float>::max();

const std::vector<HostileCase>& hostileCases()
{
    static const std::vector<HostileCase> cases = {
        // Model documents: structure
        {"an amp model whose capture type is nested 80 000 levels deep",
         [](const auto& f)
         {
             return renderThroughLibrary(
                 f, "AmpModel", "deep.ampmodel",
                 ampCaptureWithType(std::string(80000, '[') + "\"Amp\"" + std::string(80000, ']')), guitar());
         },
         0, "Amplifier model document nested more than 256 levels deep", Output::finite},
        {"a NAM receptive field of 2^32 + 2",
         [](const auto& f) { return runModel(f, namLinear(4294967298LL, false).dump()); }, 2, "Number out of range",
         Output::none},
        {"a NAM receptive field of true", [](const auto& f) { return runModel(f, namLinear(true, false).dump()); },
         2, "type must be number, but is boolean", Output::none},
        {"a NAM bias flag of 1", [](const auto& f) { return runModel(f, namLinear(3, 1).dump()); }, 2,
         "type must be boolean, but is number", Output::none},
        {"a NAM batch norm whose variance plus epsilon is 0",
         [](const auto& f) { return runModel(f, namBatchNorm(-1e-3f, 1e-3f).dump()); }, 2,
         "the variance plus epsilon of batch norm channel 0 is not positive", Output::none},
        // Model documents: levels
        {"a NAM loudness of +1e300 dB", [](const auto& f) { return runModel(f, withLoudness(namLstm(), 1e300).dump()); },
         2, "the loudness must be within -150 ... 50 dB", Output::none},
        {"a NAM loudness of -300 dB", [](const auto& f) { return runModel(f, withLoudness(namLstm(), -300).dump()); },
         2, "the loudness must be within -150 ... 50 dB", Output::none},
        {"an amp model's output scale of 1e36 volts",
         [](const auto& f)
         {
             return renderThroughLibrary(f, "AmpModel", "loud.ampmodel",
                                         ampWithCalibration({{"outputScaleVolts", 1e36}}).dump(), guitar());
         },
         0, "Level out of range (at most 60 dB either way)", Output::finite},
        {"an amp model's output filter of 1e-45 taps",
         [](const auto& f)
         {
             return renderThroughLibrary(f, "AmpModel", "quiet.ampmodel", ampWithFilterTaps(1e-45f).dump(),
                                         guitar());
         },
         0, "Level out of range (at most 60 dB either way)", Output::finite},
        // What a NAM model is fed
        {"a NAM LSTM block given one NaN sample",
         [](const auto& f)
         { return renderThroughLibrary(f, "NAMModel", "lstm.nam", namLstm().dump(), withSampleAtHit(NAN)); },
         0, "", Output::playing},
        {"a NAM LSTM block given one infinite sample",
         [](const auto& f)
         { return renderThroughLibrary(f, "NAMModel", "lstm.nam", namLstm().dump(), withSampleAtHit(-INFINITY)); },
         0, "", Output::playing},
        {"a NAM LSTM block given one sample of 1e13",
         [](const auto& f)
         { return renderThroughLibrary(f, "NAMModel", "lstm.nam", namLstm().dump(), withSampleAtHit(1e13f)); },
         0, "", Output::playing},
        {"a NAM LSTM block after +400 dB of gain",
         [](const auto& f)
         { return renderThroughLibrary(f, "NAMModel", "lstm.nam", namLstm().dump(), guitar(), {200.0, 200.0}); },
         0, "", Output::playing},
        {"a NAM WaveNet block given one NaN sample",
         [](const auto& f)
         { return renderThroughLibrary(f, "NAMModel", "wavenet.nam", namWaveNet().dump(), withSampleAtHit(NAN)); },
         0, "", Output::playing},
        {"a NAM LSTM run by gravelume-model on one NaN sample",
         [](const auto& f) { return runModel(f, namLstm().dump(), withSampleAtHit(NAN)); }, 0, "", Output::playing},
        {"a NAM LSTM run by gravelume-model with the fast tanh on one sample of the largest float",
         [](const auto& f) { return runModel(f, namLstm().dump(), withSampleAtHit(-largest), {"--fast-tanh"}); },
         0, "", Output::playing},
    };
    return cases;
}

} // namespace

TEST(HostileFiles, EachEndsWithItsStatusAndOneClearLineTouchesNothingAndOutputsOnlyFiniteSamples)
{
    // One case's fatal failure ends that case only.
    const auto check = [](const HostileCase& c)
    {
        testSupport::TempFolder folder("gravelume-hostile");
        const ToolRun run = c.setup(folder);
        auto before = snapshot(folder);
        const Outcome outcome = execute(run);

        EXPECT_EQ(outcome.status, c.status);
        const auto errors = errorLines(outcome);
        if (c.error.empty())
            EXPECT_TRUE(errors.empty()) << errors.front();
        else
        {
            ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? std::string("no error line") : errors.back());
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        }

        // Every file that was there is as it was; only the output may be new.
        auto after = snapshot(folder);
        const bool wroteOutput = after.erase("out.wav") == 1;
        EXPECT_EQ(after, before);
        EXPECT_EQ(wroteOutput, c.output != Output::none);
        if (c.output == Output::none || !wroteOutput)
            return;

        const auto channels = readWav(folder.file("out.wav"));
        ASSERT_FALSE(channels.empty());
        for (const auto& channel : channels)
        {
            ASSERT_EQ(channel.size(), frames);
            for (std::size_t i = 0; i < channel.size(); ++i)
                ASSERT_TRUE(std::isfinite(channel[i])) << "at " << i;
        }
        if (c.output == Output::playing)
        {
            double sum = 0.0;
            for (std::size_t i = frames / 2; i < frames; ++i)
                sum += double(channels[0][i]) * channels[0][i];
            EXPECT_GT(std::sqrt(sum / double(frames / 2)), 1e-4) << "silent at the end";
        }
    };
    for (const HostileCase& c : hostileCases())
    {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

} // namespace hostileFilesTest
