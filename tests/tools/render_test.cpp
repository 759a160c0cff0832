// End-to-end runs of the gravelume-render harness: WAV files in, the real engine
// in between, WAV files out.

#include "dsp/amp/ampBlock.h"

#include "support/ampModelDocuments.h"
#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace renderTest
{
using nlohmann::json;

namespace
{

// Path of the built harness, joined at compile time from the build folder macro. render(),
// peakMemoryKiB() and the terminal test all start this one binary, so moving the tool means a
// change here alone.
const std::string harness = GRAVELUME_BINARY_DIR "/tools/gravelume-render";

using Channels = std::vector<std::vector<float>>;

// Samples are held per channel, channels[c][i], not interleaved as in the file. The default value,
// rate 0 and no channels, is what readWav returns for a file it cannot decode, so tests assert
// channels.size() before they index into it.
struct Audio
{
    double sampleRate = 0.0;
    Channels channels;
};

// Writes 32-bit samples, which JUCE's WAV writer stores as floating point, so test values reach
// the harness unrounded. The channel list must not be empty and every channel must be as long as
// the first, whose length sets the frame count. The ASSERT macros leave this helper alone, not the
// calling test: after a failure here the test is marked failed and still runs on.
void writeWav(const std::string& path, double rate, const Channels& channels)
{
    // A FileOutputStream appends to a file that exists: start a new one.
    juce::File(path).deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    ASSERT_TRUE(stream->openedOk());
    juce::WavAudioFormat wav;
    // The writer takes over the stream once it has been created, but a null writer leaves the
    // stream with the caller. The unique_ptr therefore keeps it until the check below has passed.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned>(channels.size()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer owns the stream from here on. Without the release both would delete it; released
    // before the null check, a failed creation would leak it.
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back(channel.data());
    // The WAV header gets its final sizes when the writer is destroyed at the end of this
    // function, so the file is complete once writeWav has returned and not before.
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), static_cast<int>(channels.size()),
                                             static_cast<int>(channels.front().size())));
}

// Reads a whole file into memory as floats. Rate, channel count and length come from the file's
// header, which lets tests compare them with what they asked the harness for.
Audio readWav(const std::string& path)
{
    juce::WavAudioFormat wav;
    // The reader takes ownership of the released stream. The true argument makes JUCE delete the
    // stream also when the content is not a WAV it can open, so the early return below leaks
    // nothing.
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
    // The float overload of read converts integer formats to the range -1 to 1, so callers need
    // not know how the samples were stored.
    reader->read(pointers.data(), static_cast<int>(pointers.size()), 0,
                 static_cast<int>(reader->lengthInSamples));
    return audio;
}

// Reproducible noise, different on every channel.
Channels noise(int numChannels, std::size_t frames, float amplitude = 0.3f)
{
    // The seed is fixed, so a second call with the same arguments gives the same samples. Tests
    // rely on that when they call noise() again for the reference instead of keeping the input.
    return testSupport::whiteNoiseChannels(static_cast<std::size_t>(numChannels), frames, 1234, amplitude);
}

// What a test can see of one run besides the files it wrote. As the tests here expect it, status 0
// is success, 1 is a render whose library blocks had no library, and 2 is refused input. The
// initial -1 is none of these.
struct HarnessRun
{
    int status = -1;
    std::vector<std::string> stderrLines; // without JUCE's own version banner of debug builds
};

// Runs the harness through the shell and waits for it. Each argument stands in single quotes, so
// spaces, newlines and escape characters arrive as they are, while an argument that holds a single
// quote itself cannot be passed this way. Standard output is dropped and standard error goes to
// stderr.txt in the test's folder, overwritten by each run; snapshot() leaves that file out for
// this reason.
HarnessRun render(const testSupport::TempFolder& folder, const std::vector<std::string>& arguments)
{
    // A harness that blocks (on a FIFO, say) fails the test instead of hanging it.
    std::string command = "timeout -s KILL 120 '" + harness + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    const std::string errors = folder.file("stderr.txt");
    command += " > /dev/null 2> '" + errors + "'";
    // A run that hits the 120 s limit ends as -1 or as 137 (128 + 9 for the KILL signal),
    // depending on which process reports the kill. No test expects either, so a hang shows up as a
    // wrong status.
    const int raw = std::system(command.c_str());

    HarnessRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; // -1: killed by a signal
    std::ifstream in(errors);
    // rfind with start position 0 can match at the very beginning and nowhere else, so it returns
    // 0 exactly when the line starts with the text. The tests below use the same idiom for every
    // prefix check.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            run.stderrLines.push_back(line);
    return run;
}

// A preset without blocks: only the Input block's level acts. The runs that
// are not about a chain use it; the default chain needs a library.
std::string emptyChain(const testSupport::TempFolder& folder)
{
    return folder.write("empty-chain.json", R"({"schemaVersion":4,"graph":{"slots":{},"routing":[]}})");
}

// Converts a level in dB to an amplitude factor: 20 dB gives 10, -6 dB about 0.501 and 0 dB
// exactly 1. Gains in series add in dB and multiply as factors.
double decibels(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The Input block at its defaults: interface level 12 dBu against its
// reference of 20 log10(3.6495833) dBu, gain 0 dB.
const double inputGain = decibels(12.0 - 20.0 * std::log10(3.6495833));

// Ids under which a preset names a built-in block type in descriptor.value.type. They belong to
// the file format and must match the ids the engine knows, so they cannot be replaced by new ones
// for a test.
const char* gainType = "9fd079fa-66e8-4203-b903-e5c040deb4d9";
const char* splitType = "ba35b200-19b6-4e06-b70d-7f63cc78f8c9";
const char* joinType = "e981155a-fdd1-45a7-90d8-1a6aa6474778";

// Presets store every parameter with its type. number(-6) becomes {"type": "double", "value":
// -6.0}; the double argument turns integer literals into floating-point JSON numbers.
json number(double value)
{
    return {{"type", "double"}, {"value", value}};
}

// One entry of a graph's slots object for a built-in block. nlohmann reads a braced list of pairs
// that each begin with a string as an object, and any other list as an array, so the depth of the
// braces here decides the shape of the document. A slot with enabled false stays in the routing;
// the tests expect it to have no effect on the sound.
json systemSlot(const std::string& instanceId, const char* type, json params, bool enabled = true)
{
    return {{"enabled", enabled},
            {"instance",
             {{"id", instanceId},
              {"descriptor",
               {{"type", "systemBlock"}, {"value", {{"type", type}, {"ctorParams", json::object()}}}}},
              {"params", std::move(params)}}}};
}

// Like systemSlot, but the descriptor names a revision id that the harness looks up among the
// revisions of library.json. The default for params is an empty object and not a null value, which
// keeps the field an object in the written preset.
json librarySlot(const std::string& instanceId, const std::string& revisionId, json params = json::object())
{
    return {{"enabled", true},
            {"instance",
             {{"id", instanceId},
              {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revisionId}}}}},
              {"params", std::move(params)}}}};
}

// A routing step of schema version 4 that plays a single slot. Version 3 lists bare slot ids under
// slotOrder instead, as the test that compares both versions shows.
json slotEntry(const std::string& slotId)
{
    return {{"type", "slot"}, {"value", slotId}};
}

// Builds a well-formed id from a small number: slotId(7) is 00000000-0000-4000-8000-000000000007.
// The text is 36 characters and a terminator, which fits the buffer of 40 for any int, as none
// needs more than the 12 places of the last group.
std::string slotId(int n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The offset keeps instance ids apart from slot ids as long as slot numbers stay below 1000:
// instanceId(1) ends in 001001, slotId(1) in 000001. A mix-up of the two in the engine would then
// fail to find anything.
std::string instanceId(int n)
{
    return slotId(1000 + n);
}

// gain -6 dB -> split (blend 0.25, lower inverted) -> upper: gain +3 dB,
// lower: gain -10 dB and a disabled gain -> join -> gain +2 dB
json splitJoinPreset()
{
    // Slot 5 is disabled and set to +40 dB. If it acted, the lower branch would come out 100 times
    // too loud, so the comparison with the numpy result also shows that disabled blocks are passed
    // over.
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
    // With blend 0.25 the split gives the upper branch min(2 * 0.75, 1) = 1 and the lower one
    // -min(2 * 0.25, 1) = -0.5, negative for the inversion. The join's blend of 0.4 weighs the
    // lower branch by 0.16 * 2.2 = 0.352 and the upper by 0.648. These numbers are repeated by
    // hand in splitJoinOracle, so a change to this preset needs the same change there.
    const json parallel = {{"split", slotId(2)},
                           {"upper", {slotEntry(slotId(3))}},
                           {"lower", {slotEntry(slotId(4)), slotEntry(slotId(5))}},
                           {"join", slotId(6)}};
    const json routing = {
        slotEntry(slotId(1)), {{"type", "parallel"}, {"value", parallel}}, slotEntry(slotId(7))};
    return {{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}};
}

// An instance state document of one chain: the graph between an Input and an
// Output block with the given parameters. The Input's channel list is that of
// the four-channel host the state was saved in.
json instanceState(const json& graph, const json& inputParams, const json& outputParams)
{
    // Gives the pairs ["0", "Old 1"] to ["3", "Old 4"]: an id and a shown name for each channel.
    // The leftChannel and rightChannel parameters refer to the ids.
    json oldChannels = json::array();
    for (int i = 0; i < 4; ++i)
        oldChannels.push_back({std::to_string(i), "Old " + std::to_string(i + 1)});
    // The Input and Output blocks of a state are single objects that carry their slotId inside,
    // unlike the slots of a graph, which are keyed by it, and they have no enabled flag. That is
    // why systemSlot does not serve here.
    const auto systemSlotOf =
        [](const char* slot, const char* instance, const char* type, json ctorParams, const json& params)
    {
        return json{
            {"slotId", slot},
            {"instance",
             {{"id", instance},
              {"descriptor",
               {{"type", "systemBlock"}, {"value", {{"type", type}, {"ctorParams", std::move(ctorParams)}}}}},
              {"params", params}}}};
    };
    // The type ids here are the ones HostilePresetsRenderFiniteOutput uses as inputType and
    // outputType, where the same two blocks sit as ordinary slots in the graph.
    const json input =
        systemSlotOf("87669b57-aa93-4cb3-aa45-cd41dc64c85d", "0e000000-0000-4000-8000-000000000001",
                     "ac99100c-95d3-4fc7-ae87-a4ec94f2db9d",
                     {{"channelList", {{"type", "ValueList"}, {"value", {{"values", oldChannels}}}}},
                      {"defaultMono", {{"type", "bool"}, {"value", false}}}},
                     inputParams);
    const json output =
        systemSlotOf("49a2663c-09e1-4091-8e61-b63a4f43a028", "0e000000-0000-4000-8000-000000000002",
                     "36f409e4-b236-4b07-a880-87cbf3e0fe75", json::object(), outputParams);
    // The version of a state document is counted separately from that of a preset: this one says 3
    // around a graph in the form of preset version 4. presetInfo holds one entry for the one
    // chain, null for no preset. The arrays are spelled out with json::array because nested braces
    // alone could be read as an object.
    return {{"schemaVersion", 3},
            {"presetInfo", json::array({json(nullptr)})},
            {"signalFlow",
             {{"chains", json::array({{{"graph", graph}, {"input", input}, {"output", output}}})}}}};
}

// A string parameter in the typed form of presets. Channel choices are strings, so the channel
// with id 0 is text("0") and not number(0).
json text(const char* value)
{
    return {{"type", "string"}, {"value", value}};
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

// Compares as many samples as the shorter vector has, beginning at from. Extra samples in the
// longer one go unnoticed, so a difference in length has to be caught by a size check of its own.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from = 0)
{
    float largest = 0.0f;
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// Level over the half-open range [from, to), which must be non-empty and lie within x. The sum is
// kept in double so that long signals do not lose their small terms.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

} // namespace

//==============================================================================
// The chain of a new preset consists of library blocks, and without --library
// there is no library: each plays as a 0 dB gain block, so only the Input
// block's level reference acts. That is not the chain the user asked for: one
// line names the blocks and how to give their library, and the status is 1,
// with the output written as it played.
TEST(RenderHarness, DefaultChainScalesByTheInputLevel)
{
    // A tail of 0 makes the output end with the input, so both can be compared sample by sample.
    // The 24000 frames at 48 kHz are the 0.500 s that the summary line must name.
    testSupport::TempFolder folder;
    const Channels input = noise(2, 24000);
    writeWav(folder.file("in.wav"), 48000, input);

    const HarnessRun run =
        render(folder, {"--tail", "0", "--in", folder.file("in.wav"), "--out", folder.file("out.wav")});
    // ASSERT and not EXPECT, because the lines that follow read the report's first and last line
    // and depend on there being two.
    ASSERT_EQ(run.status, 1);
    ASSERT_EQ(run.stderrLines.size(), 2u) << run.stderrLines.front();
    EXPECT_EQ(run.stderrLines.front().rfind("rendered 0.500 s of audio in ", 0), 0u) << run.stderrLines.front();
    EXPECT_NE(run.stderrLines.front().find(" x real time)"), std::string::npos);
    const std::string& missing = run.stderrLines.back();
    EXPECT_EQ(missing.rfind("gravelume-render: 6 library blocks ", 0), 0u) << missing;
    EXPECT_NE(missing.find("--library DIR"), std::string::npos) << missing;
    // These six revision ids are those of the default chain, in agreement with the count of 6 in
    // the message. A change to the default chain has to be followed in both places.
    for (const char* revision : {"018a6fac-8132-7cc9-bfad-be12c1791dd8", "018b053a-5e54-7f9d-94e3-d395a0293d0f",
                                 "018b0529-e3b0-7f7d-90d7-a6b1d6f1d993", "018ae100-ac58-7d41-8bec-f387aa8dcc3e",
                                 "018ae0ff-5389-7e4b-a67b-a01fae4452e8", "018a6fab-9a88-7d00-8ee2-823d36e04da0"})
        EXPECT_NE(missing.find(revision), std::string::npos) << revision;

    // At the engine's own rate nothing is resampled, so each output sample is its input sample
    // times inputGain, about 0.755 dB or a factor of 1.091. The step of 997 checks 25 samples of
    // each channel spread over the file.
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

// A preset of library blocks, rendered without a library: the same one line,
// naming the preset's own blocks once each.
TEST(RenderHarness, LibraryBlocksOfAPresetWithoutALibraryAreNamedOnOneLine)
{
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(2, 4800));
    const std::string first = "018f0000-0000-7000-8000-0000000000d1";
    const std::string second = "018f0000-0000-7000-8000-0000000000d2";
    // The third slot is a built-in gain and must not be counted: the message speaks of 2 blocks,
    // not 3.
    const json slots = {{slotId(1), librarySlot(instanceId(1), first)},
                        {slotId(2), librarySlot(instanceId(2), second)},
                        {slotId(3), systemSlot(instanceId(3), gainType, {{"gain", number(-6)}})}};
    folder.write("chain.json",
                 json{{"schemaVersion", 4},
                      {"graph",
                       {{"slots", slots},
                        {"routing", {slotEntry(slotId(1)), slotEntry(slotId(2)), slotEntry(slotId(3))}}}}}
                     .dump());

    const HarnessRun run =
        render(folder, {"--preset", folder.file("chain.json"), "--in", folder.file("in.wav"), "--out",
                        folder.file("out.wav")});
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.stderrLines.empty());
    // The missing library is reported by the harness in one line of its own, so the engine's log
    // must not add an ERROR line for each block it could not resolve.
    for (const auto& line : run.stderrLines)
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    const std::string& missing = run.stderrLines.back();
    EXPECT_EQ(missing.rfind("gravelume-render: 2 library blocks ", 0), 0u) << missing;
    for (const std::string& revision : {first, second})
    {
        // The second search starts one character after the first hit and must find nothing, which
        // proves the id is named once. If the first search failed, at + 1 wraps round to 0 and the
        // second search simply covers the whole line again.
        const auto at = missing.find(revision);
        EXPECT_NE(at, std::string::npos) << missing;
        EXPECT_EQ(missing.find(revision, at + 1), std::string::npos) << missing;
    }
    EXPECT_TRUE(std::filesystem::exists(folder.file("out.wav")));
}

TEST(RenderHarness, DefaultChainThroughTheResamplersKeepsTheGainOfATone)
{
    // Resampling delays and slightly reshapes the signal, so samples cannot be compared one by
    // one; the level of a steady tone can. The frame count is still exact, since the output must
    // be as long as the input whatever rate the engine runs at. The first 4410 samples, 0.1 s, are
    // left out, and the remaining 39690 hold 900 whole periods of the tone.
    testSupport::TempFolder folder;
    const std::size_t frames = 44100;
    Channels tone(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        tone[0][i] = tone[1][i] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(i) / 44100.0));
    writeWav(folder.file("in.wav"), 44100, tone);

    // Status 1: the chain's library blocks play as gain blocks (no --library).
    ASSERT_EQ(render(folder, {"--tail", "0", "--in", folder.file("in.wav"), "--out", folder.file("out.wav")}).status, 1);
    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    ASSERT_EQ(output.channels[0].size(), frames);
    // Away from the start (the resamplers' delay) the tone keeps its level.
    const double gainDb =
        20.0 * std::log10(rms(output.channels[0], 4410, frames) / rms(tone[0], 4410, frames));
    EXPECT_NEAR(gainDb, 20.0 * std::log10(inputGain), 0.05);
}

namespace
{
// For each file: the level of its 1 kHz tone in dB and the loudest component
// elsewhere (from 20 Hz up) in dB below the tone, over 0.3 ... 0.9 s of the
// first channel through a 4-term Blackman-Harris window (sidelobes -92 dB).
const char* toneOracle = R"(
import sys
import numpy as np
from scipy.io import wavfile
from scipy.signal import get_window
for path in sys.argv[1:]:
    rate, y = wavfile.read(path)
    x = y[int(0.3 * rate):int(0.9 * rate), 0].astype(np.float64)
    w = get_window('blackmanharris', len(x))
    spectrum = np.abs(np.fft.rfft(x * w)) * 2.0 / np.sum(w)
    f = np.fft.rfftfreq(len(x), 1.0 / rate)
    near = np.abs(f - 1000.0) < 20.0
    tone = np.max(spectrum[near])
    rest = np.max(spectrum[(~near) & (f >= 20.0)])
    print(20 * np.log10(tone), 20 * np.log10(rest / tone))
)";
} // namespace

// The engine converts 44.1, 88.2 and 96 kHz to its own 48 kHz and runs at any
// other rate as it is, which changes how every model sounds. The harness
// converts such files to 48 kHz and back itself: through a model whose sound
// depends on the rate (an FIR comb, 3 dB down at 1 kHz at 48 kHz, but 0.2 dB
// down at 192 kHz and 17 dB down at 22.05 kHz when run at the file's rate), a
// 1 kHz tone comes out as at 48 kHz, with nothing else above -80 dB.
TEST(RenderHarness, FilesAtRatesTheEngineDoesNotConvertSoundAsAt48kHz)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io, scipy.signal"),
                 "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder;
    const std::string model = "018f0000-0000-7000-8000-0000000000f1";
    // Two taps of 0.5 that lie 12 samples apart give a gain of |cos(pi * f * 12 / rate)|. For 1
    // kHz that is cos(pi / 4) = 0.707 at 48 kHz, cos(pi / 16) = 0.981 at 192 kHz and 0.138 at
    // 22.05 kHz. The weights must be as many as receptive_field says, 13.
    std::vector<double> comb(13, 0.0);
    comb.front() = comb.back() = 0.5;
    folder.write("library/comb.nam", json{{"version", "0.5.0"},
                                          {"architecture", "Linear"},
                                          {"config", {{"receptive_field", 13}, {"bias", false}}},
                                          {"weights", comb}}
                                         .dump());
    // The library index maps a revision id to its type and to a file given relative to the library
    // folder. The chain names the id alone and --library supplies the folder.
    folder.write("library/library.json",
                 json{{"revisions", {{model, {{"type", "NAMModel"}, {"file", "comb.nam"}}}}}}.dump());
    folder.write("chain.json", json{{"schemaVersion", 4},
                                    {"graph",
                                     {{"slots", {{slotId(1), librarySlot(instanceId(1), model)}}},
                                      {"routing", {slotEntry(slotId(1))}}}}}
                                   .dump());
    // The oracle looks at 0.6 s of signal, so its bins are 1/0.6 = 1.67 Hz apart and the window's
    // main lobe reaches about 7 Hz to each side. The 20 Hz left out around the tone cover that
    // lobe, and what remains is distortion, images or noise.
    folder.write("oracle.py", toneOracle);

    std::string outputs;
    // 48000 comes first because it is the reference. The oracle prints one line for each file in
    // the order of the command line, and the code after the loop reads the values back in this
    // same order.
    for (const int rate : {48000, 192000, 22050})
    {
        SCOPED_TRACE(rate);
        // One second at each rate, which covers the stretch from 0.3 to 0.9 s that the oracle cuts
        // out.
        const auto frames = static_cast<std::size_t>(rate);
        std::vector<float> tone(frames);
        for (std::size_t i = 0; i < frames; ++i)
            tone[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(i) / rate));
        const std::string in = folder.file("in-" + std::to_string(rate) + ".wav");
        const std::string out = folder.file("out-" + std::to_string(rate) + ".wav");
        writeWav(in, rate, {tone});
        const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library",
                                               folder.file("library"), "--in", in, "--out", out});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        // The comparison yields 0 or 1, so infos counts the matching lines. The notice has to
        // appear once for the two rates the harness converts itself and not at all at 48 kHz.
        int infos = 0;
        for (const auto& line : run.stderrLines)
        {
            EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
            infos += line.rfind("INFO: The engine does not convert " + std::to_string(rate) + " Hz", 0) == 0;
        }
        EXPECT_EQ(infos, rate == 48000 ? 0 : 1);
        const Audio output = readWav(out);
        // The file keeps its own rate even though the engine ran at 48 kHz, and the frame count
        // must survive the conversion there and back. The mono input comes out as two channels.
        EXPECT_EQ(output.sampleRate, rate);
        ASSERT_EQ(output.channels.size(), 2u);
        EXPECT_EQ(output.channels[0].size(), frames);
        outputs += " '" + out + "'";
    }

    // A single Python process reads all three files, which saves importing numpy and scipy three
    // times.
    const auto report = testSupport::runCommand(std::string(testSupport::debianPython) + " '" +
                                                folder.file("oracle.py") + "'" + outputs);
    ASSERT_TRUE(report);
    std::istringstream values(*report);
    double level48 = 0.0, alias48 = 0.0;
    ASSERT_TRUE(values >> level48 >> alias48) << *report;
    EXPECT_LT(alias48, -80.0) << *report;
    for (const char* rate : {"192000", "22050"})
    {
        SCOPED_TRACE(rate);
        double level = 0.0, alias = 0.0;
        ASSERT_TRUE(values >> level >> alias) << *report;
        // Half a dB is enough to tell the cases apart: a model run at the file's own rate would be
        // about 2.8 dB louder than the reference at 192 kHz and about 14 dB quieter at 22.05 kHz.
        EXPECT_NEAR(level, level48, 0.5) << *report;
        EXPECT_LT(alias, -80.0) << *report;
    }
}

// After the input the render plays on until the output has stayed below
// -90 dBFS for half a second (at most 30 s), so a delay's repeats ring out and
// the file ends once they have; --tail gives a fixed length instead.
TEST(RenderHarness, ADelaysTailRingsOutAndStops)
{
    testSupport::TempFolder folder;
    const std::size_t frames = 24000;
    writeWav(folder.file("in.wav"), 48000, noise(2, frames));
    // Writes a preset with one delay of 0.1 s, or 4800 samples, and returns its path. Modulation
    // is off so that the repeats stay evenly spaced, and the dry signal stays in the mix at 0.5.
    const auto delay = [&](const char* name, double feedback)
    {
        const json slots = {{slotId(1), systemSlot(instanceId(1), "ad10bd9c-45cf-456a-851f-c4ff8c280710",
                                                   {{"time", number(0.1)},
                                                    {"feedback", number(feedback)},
                                                    {"mix", number(0.5)},
                                                    {"modDepth", number(0.0)}})}};
        return folder.write(name, json{{"schemaVersion", 4},
                                       {"graph", {{"slots", slots}, {"routing", {slotEntry(slotId(1))}}}}}
                                      .dump());
    };
    const std::string decaying = delay("decaying.json", 0.5);
    const std::string endless = delay("endless.json", 1.0); // the repeats feed themselves for ever

    struct Case
    {
        const char* name;
        std::string preset;
        std::vector<std::string> tail;
        // An exact length where the tail is fixed or limited. An empty optional stands for the
        // automatic tail, whose length is worked out from the samples themselves further down.
        std::optional<std::size_t> frames; // exactly; without: until the repeats have rung out
    };
    // The expected lengths are input plus tail at 48 kHz: 2.5 s adds 120000 frames to the 24000,
    // and the limit of 30 s adds 1440000. The last case gives no --tail, so it is the automatic
    // limit that ends it.
    const std::vector<Case> cases = {
        {"rings out", decaying, {}, std::nullopt},
        {"fixed tail", decaying, {"--tail", "2.5"}, frames + 120000},
        {"no tail", decaying, {"--tail", "0"}, frames},
        {"never quiet: 30 s at most", endless, {}, frames + 30 * 48000},
    };
    // -90 dBFS as an amplitude is 10^(-4.5), about 0.0000316.
    const float quiet = static_cast<float>(decibels(-90.0));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--preset", c.preset, "--in", folder.file("in.wav"), "--out",
                                              folder.file("out.wav")};
        arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());
        const HarnessRun run = render(folder, arguments);
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        const Audio output = readWav(folder.file("out.wav"));
        ASSERT_EQ(output.channels.size(), 2u);
        const std::size_t length = output.channels[0].size();
        // The summary must state the length really written. For the fixed tail that is 144000 /
        // 48000, so the line starts with "rendered 3.000 s of audio".
        char summary[64];
        std::snprintf(summary, sizeof summary, "rendered %.3f s of audio", double(length) / 48000.0);
        EXPECT_EQ(run.stderrLines.back().rfind(summary, 0), 0u) << run.stderrLines.back();
        if (c.frames)
        {
            EXPECT_EQ(length, *c.frames);
            continue;
        }
        // The first repeats after the input are loud; the file ends half a
        // second after the last sample at or above -90 dBFS.
        ASSERT_GT(length, frames + 48000u);
        EXPECT_LT(length, frames + 10 * 48000u);
        EXPECT_GT(rms(output.channels[0], frames, frames + 9600), 1e-2);
        // Finds the last frame in which either channel is at or above the threshold. One loud
        // channel is enough to keep the render going, so both have to be searched.
        std::size_t lastLoud = 0;
        for (std::size_t i = 0; i < length; ++i)
            for (const auto& channel : output.channels)
                if (std::abs(channel[i]) >= quiet)
                    lastLoud = i;
        // lastLoud is an index, so lastLoud + 1 frames reach up to and including the last loud
        // one. After them come exactly 24000 quiet frames, the half second of the rule, whatever
        // the block size the harness plays in.
        EXPECT_EQ(length, lastLoud + 1 + 24000);
    }
}

// A host feeds a mono track to both inputs of a stereo plug-in, and so does
// the harness: a mono DI renders as the same DI in dual mono, through a
// stereo block (a gain) and through a mono model that takes the chain's
// stereo-to-mono step. --input-map keeps feeding the left input alone.
TEST(RenderHarness, AMonoFilePlaysOnBothInputsAsTheSameFileInDualMono)
{
    testSupport::TempFolder folder;
    const std::size_t frames = 9600;
    const std::vector<float> di = noise(1, frames)[0];
    writeWav(folder.file("mono.wav"), 48000, {di});
    writeWav(folder.file("dual.wav"), 48000, {di, di});

    const std::string model = "018f0000-0000-7000-8000-0000000000e1";
    // A model of two taps, 0.5 and 0.25. A model file has one input, so a chain with it has to
    // bring its two channels down to one first, which the gain block in the other chain does not
    // need.
    folder.write("library/linear.nam", json{{"version", "0.5.0"},
                                            {"architecture", "Linear"},
                                            {"config", {{"receptive_field", 2}, {"bias", false}}},
                                            {"weights", {0.5, 0.25}}}
                                           .dump());
    folder.write("library/library.json",
                 json{{"revisions", {{model, {{"type", "NAMModel"}, {"file", "linear.nam"}}}}}}.dump());
    const auto chainOf = [&](const std::string& name, const json& slot)
    {
        return folder.write(name, json{{"schemaVersion", 4},
                                       {"graph", {{"slots", {{slotId(1), slot}}}, {"routing", {slotEntry(slotId(1))}}}}}
                                      .dump());
    };
    struct Chain
    {
        const char* name;
        std::string preset;
    };
    const std::vector<Chain> chains = {
        {"stereo gain", chainOf("gain.json", systemSlot(instanceId(1), gainType, {{"gain", number(-3)}}))},
        {"mono model", chainOf("model.json", librarySlot(instanceId(1), model))},
    };
    for (const Chain& chain : chains)
    {
        SCOPED_TRACE(chain.name);
        // Renders one file through the current chain and reads the result back. --library is given
        // for the gain chain too, although it names no library block, so that one argument list
        // serves both.
        const auto renderFile = [&](const std::string& in, const std::string& out,
                                    std::vector<std::string> extra = {})
        {
            std::vector<std::string> arguments = {"--tail", "0", "--preset", chain.preset, "--library", folder.file("library"),
                                                  "--in", folder.file(in), "--out", folder.file(out)};
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            const HarnessRun run = render(folder, arguments);
            // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
            // function that returns an Audio. After a failed run the callers' checks of the
            // channel count stop the test.
            EXPECT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            return readWav(folder.file(out));
        };
        const Audio dual = renderFile("dual.wav", "dual-out.wav");
        const Audio mono = renderFile("mono.wav", "mono-out.wav");
        ASSERT_EQ(dual.channels.size(), 2u);
        ASSERT_EQ(mono.channels.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c)
        {
            ASSERT_EQ(mono.channels[c].size(), frames);
            const double level = rms(dual.channels[c], 0, frames);
            EXPECT_GT(level, 0.01) << "channel " << c;
            // The same samples, so the same level to far better than 0.01 dB.
            EXPECT_LT(largestDifference(mono.channels[c], dual.channels[c]), 1e-6 * level) << "channel " << c;
        }

        // The map has one entry for each host input: 1 feeds the file's first channel to the left
        // input, and the dash leaves the right one silent.
        const Audio leftOnly = renderFile("mono.wav", "left-out.wav", {"--input-map", "1,-"});
        ASSERT_EQ(leftOnly.channels.size(), 2u);
        // The two chains differ in what a silent right input means. The stereo gain keeps the
        // sides apart, so its right output is exactly zero. The choice goes by the name in the
        // table above, so renaming an entry there means changing this comparison too.
        if (std::string(chain.name) == "stereo gain")
        {
            EXPECT_LT(largestDifference(leftOnly.channels[0], dual.channels[0]), 1e-6);
            EXPECT_EQ(rms(leftOnly.channels[1], 0, frames), 0.0);
        }
        else
        {
            // The model hears the average of the two inputs: half the DI, 6 dB down.
            const double db = 20.0 * std::log10(rms(leftOnly.channels[0], 0, frames) / rms(dual.channels[0], 0, frames));
            EXPECT_NEAR(db, -6.02, 0.05);
        }
    }
}

TEST(RenderHarness, OutputFileHasTheHostRateTheRequestedChannelsAndFloatSamples)
{
    REQUIRE_TOOL(testSupport::haveProgram("soxi"), "soxi (sox)");
    testSupport::TempFolder folder;
    // 12345 frames in blocks of 100 leave a last block of 45. The frame count checked below shows
    // that this partial block is neither dropped nor filled up.
    writeWav(folder.file("in.wav"), 48000, noise(1, 12345));

    // A host at 44100 Hz plays the 48000 Hz file as it stands: same frames.
    ASSERT_EQ(render(folder, {"--tail", "0", "--preset", emptyChain(folder), "--in", folder.file("in.wav"), "--out",
                              folder.file("out.wav"), "--rate", "44100", "--out-channels", "3", "--block", "100"})
                  .status,
              0);
    // Asks soxi, a program independent of JUCE, for one header field of the output. Its answer
    // ends in a line break, hence the one in each expected text. If the command fails the result
    // is empty and equals none of them.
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
    // The third channel must exist and hold exact zeros: channels beyond the Output block's pair
    // are written as silence, not left out.
    ASSERT_EQ(output.channels.size(), 3u);
    EXPECT_GT(rms(output.channels[0], 0, 12345), 0.01);
    EXPECT_EQ(rms(output.channels[2], 0, 12345), 0.0);
}

TEST(RenderHarness, GainSplitJoinChainMatchesNumpy)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io"),
                 "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(2, 20000, 0.5f));
    folder.write("chain.json", splitJoinPreset().dump());
    folder.write("oracle.py", splitJoinOracle);

    const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--in",
                                           folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.stderrLines.size(), 1u) << run.stderrLines.front(); // the summary only

    // The script reads the harness's real input and output files and recomputes the chain in
    // double precision, so the comparison covers WAV reading and writing as well as the blocks.
    const auto result =
        testSupport::runCommand(std::string(testSupport::debianPython) + " '" + folder.file("oracle.py") +
                                "' '" + folder.file("in.wav") + "' '" + folder.file("out.wav") + "'");
    ASSERT_TRUE(result);
    std::istringstream words(*result);
    // The script's first word is the largest difference. If the shapes disagree it prints the word
    // shape instead, the extraction fails, and the assertion shows the full text with both shapes.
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
    // One order serves both files: version 3 stores the plain ids as slotOrder, version 4 wraps
    // each in a routing entry. The slots object is the same in both, so any difference in sound
    // can come from reading the order alone.
    const json order = {slotId(3), slotId(2), slotId(1)};
    json routing = json::array();
    for (const auto& id : order)
        routing.push_back(slotEntry(id));
    folder.write("v4.json",
                 json{{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}}.dump());
    folder.write("v3.json",
                 json{{"schemaVersion", 3}, {"graph", {{"slots", slots}, {"slotOrder", order}}}}.dump());

    for (const char* version : {"v3", "v4"})
        ASSERT_EQ(render(folder, {"--tail", "0", "--preset", folder.file(version + std::string(".json")), "--in",
                                  folder.file("in.wav"), "--out", folder.file(version + std::string(".wav"))})
                      .status,
                  0);
    // Exact equality, not a tolerance: both presets must build the same chain, and the same chain
    // on the same input gives the same bits.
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
    // The two rates cover a chain with the engine's conversion, at 44100, and one without it, at
    // 48000.
    for (const char* rate : {"44100", "48000"})
    {
        SCOPED_TRACE(rate);
        writeWav(folder.file("in.wav"), std::atof(rate), noise(2, 30000));
        std::vector<Audio> outputs;
        // 64 and 128 are usual host sizes, while 557 is a prime, so its block borders drift
        // against any power of two. It is also no divisor of 30000, which leaves a shorter last
        // block.
        for (const char* block : {"64", "128", "557"})
        {
            const std::string out = folder.file(std::string("out-") + block + ".wav");
            ASSERT_EQ(render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--in", folder.file("in.wav"),
                                      "--out", out, "--block", block})
                          .status,
                      0);
            outputs.push_back(readWav(out));
            ASSERT_EQ(outputs.back().channels.size(), 2u);
            ASSERT_EQ(outputs.back().channels[0].size(), 30000u);
        }
        // Every run is compared with the first. The comparison starts at sample 557, one whole
        // block of the largest size, because what happens within the first block may depend on how
        // long that block is.
        for (std::size_t k = 1; k < outputs.size(); ++k)
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_LT(largestDifference(outputs[0].channels[c], outputs[k].channels[c], 557), 1e-6)
                    << "run " << k << " channel " << c;
    }
}

// A project restored into the running plug-in: its chain, with its Input and
// Output settings (+4 dB in, the two sides swapped out). A preset loaded after
// it replaces the chain and keeps them.
TEST(RenderHarness, AStateRestoresTheChainWithItsInputAndOutput)
{
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, noise(2, 9600));
    const json preset = splitJoinPreset();
    folder.write("chain.json", preset.dump());
    // Channel ids are the strings from the saved channel list. The input sides are in their usual
    // order; the output parameters below name channel 1 for left and 0 for right, which swaps the
    // sides.
    const json inputParams = {{"gain", number(4)},
                              {"mono", {{"type", "bool"}, {"value", false}}},
                              {"leftChannel", text("0")},
                              {"rightChannel", text("1")}};
    const json outputParams = {{"leftChannel", text("1")}, {"rightChannel", text("0")}};
    folder.write("state.json", instanceState(preset["graph"], inputParams, outputParams).dump());
    folder.write(
        "empty.json",
        instanceState(json::parse(R"({"slots":{},"routing":[]})"), inputParams, outputParams).dump());

    // Takes the options that choose the chain and adds the files and the tail common to all three
    // runs. More than one line on standard error would mean that restoring the state logged a
    // warning.
    const auto run = [&](const std::string& name, std::vector<std::string> chain)
    {
        chain.insert(chain.end(), {"--in", folder.file("in.wav"), "--out", folder.file(name), "--tail", "0"});
        const HarnessRun result = render(folder, chain);
        EXPECT_EQ(result.status, 0) << name;
        EXPECT_EQ(result.stderrLines.size(), 1u) << name << ": " << result.stderrLines.front(); // the summary
        return readWav(folder.file(name));
    };
    const Audio presetOnly = run("preset.wav", {"--preset", folder.file("chain.json")});
    const Audio restored = run("state.wav", {"--state", folder.file("state.json")});
    const Audio both =
        run("both.wav", {"--state", folder.file("empty.json"), "--preset", folder.file("chain.json")});

    ASSERT_EQ(presetOnly.channels.size(), 2u);
    // The run with the preset alone has its Input block at the defaults, so the restored runs
    // differ from it by the state's +4 dB, a factor of about 1.585, and by the swap: output
    // channel c must match channel 1 - c. Checking both runs shows that the preset loaded after
    // the empty state kept the state's settings.
    for (const Audio* audio : {&restored, &both})
    {
        ASSERT_EQ(audio->channels.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < 9600; i += 7)
                ASSERT_NEAR(audio->channels[c][i], decibels(4) * presetOnly.channels[1 - c][i], 1e-5)
                    << "channel " << c << " sample " << i;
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
    // The indexed entry is of type FXBlock and points to a file that wraps a built-in block type.
    // Its parameters come from the preset's slot, here -6 dB, not from the library file.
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
        render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library", folder.file("library"), "--in",
                        folder.file("in.wav"), "--out", folder.file("out.wav")});
    // With a library given, a revision it lacks is an error line but not a failed run, so the
    // status stays 0. Without --library the same kind of slot ends in status 1, as the tests of
    // the default chain show.
    ASSERT_EQ(run.status, 0);
    // Exactly one error, and it must carry the id that is missing. The id that does resolve must
    // not be reported.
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
    // The expected factor is the input level times -6 dB, about 0.501. It holds no term for the
    // second slot, so the block that could not be resolved has to pass its input on unchanged.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < input[c].size(); i += 101)
            ASSERT_NEAR(output.channels[c][i], inputGain * decibels(-6) * input[c][i], 1e-6) << c << " " << i;
}

// An amplifier model from the library plays through the amp block: the
// rendered output is what the block makes of the Input block's signal.
TEST(RenderHarness, AmpModelFromTheLibraryPlaysThroughTheAmpBlock)
{
    testSupport::TempFolder folder;
    const std::size_t frames = 9600;
    // Both channels alike: the chain's stereo-to-mono step then passes either.
    const std::vector<float> mono = noise(1, frames)[0];
    writeWav(folder.file("in.wav"), 48000, {mono, mono});

    std::vector<float> taps(1024, 0.0f);
    taps[1023] = 1.0f;
    taps[1000] = -0.5f;
    // The model document is made by the shared test helper and given a filter with two non-zero
    // taps. The harness reads it from the library folder and the local amp below from the very
    // same file.
    auto doc = testSupport::ampModels::schemaOne(2, 21);
    doc["coefData"]["outFilter"] = testSupport::ampModels::outFilter(taps);
    const std::string revision = "018f0000-0000-7000-8000-00000000000c";
    folder.write("library/amps/test.ampmodel", doc.dump());
    folder.write(
        "library/library.json",
        json{{"revisions",
              {{revision, {{"type", "AmpModel"}, {"name", "Test Amp"}, {"file", "amps/test.ampmodel"}}}}}}
            .dump());
    // These three values must match the ones set on the local AmpBlock further down. Parameters
    // changed in one place alone make the two outputs differ.
    const json slots = {
        {slotId(1), librarySlot(instanceId(1), revision,
                                {{"spkrComp", number(2)}, {"outLevel", number(-6)}, {"p1", number(0.8)}})}};
    folder.write("chain.json", json{{"schemaVersion", 4},
                                    {"graph", {{"slots", slots}, {"routing", {slotEntry(slotId(1))}}}}}
                                   .dump());

    const HarnessRun run =
        render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library", folder.file("library"), "--in",
                        folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0);
    for (const auto& line : run.stderrLines)
        EXPECT_NE(line.rfind("ERROR: ", 0), 0u) << line;

    // The same model run here on the Input block's output (its default level).
    AmpBlock amp(dsp::ParamMap{
        {"model",
         ParamValue{dsp::BlobReference{
             "", dsp::ResolvedItemData{"", LocalDataRef{folder.file("library/amps/test.ampmodel")}, {}}}}}});
    // The written-out std::pair in the first entry fixes the element type of the list; the other
    // entries could not be deduced from braces. setParam receives a pointer to a value that lives
    // for one pass of the loop.
    for (const auto& [id, value] : {std::pair{"spkrComp", 2.0}, {"outLevel", -6.0}, {"p1", 0.8}})
    {
        const ParamValue v{value};
        amp.setParam(id, &v);
    }
    // The block is prepared once, after its parameters are set, for 128 frames at 48 kHz. The loop
    // below feeds it blocks of just that size.
    amp.prepare({128, 48000.0f});
    std::vector<float> expected(frames);
    // The frame count must be a multiple of 128: 9600 / 128 is exactly 75 blocks. Any other count
    // would make the last copy read past the end of mono and the last block write past the end of
    // expected.
    for (std::size_t start = 0; start < frames; start += 128)
    {
        std::vector<float> in(mono.begin() + std::ptrdiff_t(start),
                              mono.begin() + std::ptrdiff_t(start + 128));
        // In the harness the Input block stands before the amplifier, so its level has to be
        // applied here by hand. The amplifier's response is not simply proportional to its input,
        // so scaling the output afterwards would not do.
        for (float& x : in)
            x = static_cast<float>(inputGain) * x;
        const float* ins[] = {in.data()};
        float* outs[] = {expected.data() + start};
        amp.process(ins, outs, {128, 48000.0f});
    }

    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    // One mono amplifier feeds both sides, so the two channels must be equal to the bit. The level
    // check after it makes sure that the relative tolerance is not measured against silence.
    EXPECT_EQ(output.channels[0], output.channels[1]);
    EXPECT_GT(rms(expected, 4800, frames), 1e-3);
    EXPECT_LT(largestDifference(output.channels[0], expected), 1e-4 * rms(expected, 4800, frames));
}

TEST(RenderHarness, BadInputExitsWithStatus2AndWritesNoFile)
{
    testSupport::TempFolder folder;
    const std::string in = folder.file("in.wav");
    const std::string out = folder.file("out.wav");
    writeWav(in, 48000, noise(2, 4800));
    {
        // The inner braces close the reader before the harness runs. Half of the file keeps the
        // header, which still announces the full length, so the file looks valid until its data is
        // measured.
        std::ifstream whole(in, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
        folder.write("truncated.wav", bytes.substr(0, bytes.size() / 2));
    }
    folder.write("text.wav", "not audio at all");
    folder.write("notjson.json", "{\"schemaVersion\": 4, \"graph\": ");
    folder.write("v5.json", R"({"schemaVersion":5,"graph":{"slots":{},"routing":[]}})");
    folder.write("nograph.json", R"({"schemaVersion":4})");
    // The routing names slot 9 while the slots object is empty: each part is valid alone, and the
    // fault shows when the two are put together.
    folder.write("missingslot.json",
                 R"({"schemaVersion":4,"graph":{"slots":{},"routing":[{"type":"slot","value":")" + slotId(9) +
                     R"("}]}})");
    folder.write("badlibrary/library.json", "[]");

    using Arguments = std::vector<std::string>;
    // Each entry breaks one rule: a required option missing, an unknown or repeated one, a value
    // that is absent, malformed or out of range, or a file that cannot be used. 12x and 1e3 show
    // that a number must be plain digits to its end. 33 channels and 3600.5 s of tail lie beyond
    // what the harness accepts, and map entry 3 names a channel the stereo file does not have.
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
        {"--in", in, "--out", out, "--tail", "-1"},
        {"--in", in, "--out", out, "--tail", "1e3"},
        {"--in", in, "--out", out, "--tail", "3600.5"},
        {"--in", in, "--out", out, "--input-map", "3"},
        {"--in", in, "--out", out, "--input-map", "1,,2"},
        {"--in", in, "--out", out, "--input-map", "0"},
        {"--in", in, "--out", out, "--input-map", "1,2,1"},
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
        // Shows each argument without its folder, to keep the trace readable. Where there is no
        // slash, find_last_of returns npos, and npos + 1 is 0, so the whole argument is kept.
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
        // All cases share one output name that no run may create, so the file's existence after
        // any case is a failure. The loop then looks for leftovers by the name part of the
        // harness's temporary files, which a refused run must have removed or not made.
        EXPECT_FALSE(std::filesystem::exists(out));
        for (const auto& entry : std::filesystem::directory_iterator(folder.path))
            EXPECT_EQ(entry.path().filename().string().find(".gravelume-render-"), std::string::npos)
                << entry.path();
    }

    // The wrong-schema preset names what is wrong.
    const HarnessRun v5 = render(folder, {"--in", in, "--out", out, "--preset", folder.file("v5.json")});
    ASSERT_EQ(v5.stderrLines.size(), 1u);
    EXPECT_NE(v5.stderrLines[0].find("Preset schema version mismatch: Expected 4, got 5"), std::string::npos)
        << v5.stderrLines[0];
}

//==============================================================================
namespace
{

// Two bytes, low byte first: 0x1234 becomes 34 12. The braces around the two characters choose the
// string's list constructor; in parentheses they would mean a count and a fill character.
std::string le16(std::uint32_t v)
{
    return {char(v & 0xff), char((v >> 8) & 0xff)};
}

// Keeps the low 32 bits and drops the rest. The parameter is 64 bits wide so that size() can be
// passed without a cast.
std::string le32(std::uint64_t v)
{
    return le16(std::uint32_t(v & 0xffff)) + le16(std::uint32_t((v >> 16) & 0xffff));
}

std::string le64(std::uint64_t v)
{
    return le32(v & 0xffffffffu) + le32(v >> 32);
}

// A RIFF chunk: four characters of id, the size, the body. A body of odd length gets a padding
// byte that the size does not count, so 3 bytes of body take 8 + 3 + 1 = 12 in the file. declared
// replaces the size field alone and lets a test write a header that does not agree with its data.
// The id must have at least four characters.
std::string chunk(const char* id, const std::string& body,
                  std::optional<std::uint64_t> declared = std::nullopt)
{
    std::string bytes = std::string(id, 4) + le32(declared.value_or(body.size())) + body;
    if (body.size() % 2 == 1)
        bytes += '\0';
    return bytes;
}

// The 16-byte format chunk body: tag 1 integer, 3 floating point.
std::string fmt(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits)
{
    // Bytes per frame over all channels. For mono at 32 bits that is 4, and the byte rate at 48
    // kHz is 192000. With 12 bits the division rounds down to 1, which does no harm in a file
    // meant to be refused for its sample size.
    const std::uint32_t align = channels * bits / 8;
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// The size field counts what follows it: the four letters WAVE and the chunks, but not the form
// name and the field itself. An RF64 file is laid out the same way under another form name.
std::string riff(const std::string& chunks, const char* form = "RIFF")
{
    return std::string(form, 4) + le32(4 + chunks.size()) + "WAVE" + chunks;
}

std::string floatSamples(const std::vector<float>& samples)
{
    // The samples are copied in the byte order of the machine, which matches the WAV format on a
    // little-endian one.
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::string doubleSamples(const std::vector<double>& samples)
{
    std::string bytes(samples.size() * 8, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// True also for an audio without channels or samples, so callers check the size first.
bool allFinite(const Audio& audio)
{
    for (const auto& channel : audio.channels)
        for (const float x : channel)
            if (!std::isfinite(x))
                return false;
    return true;
}

// Every name in the folder with its size and contents, to show that a run
// touched nothing.
std::map<std::string, std::string> snapshot(const testSupport::TempFolder& folder)
{
    // A map compares by name and content together, so one equality check finds a file that was
    // added, removed or changed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path))
    {
        const std::string name = entry.path().lexically_relative(folder.path).string();
        // render() writes this file itself on every run, so it would differ without the harness
        // having done anything wrong.
        if (name == "stderr.txt")
            continue;
        // FIFOs, folders and links are recorded by name with this marker. Opening a FIFO for
        // reading would block until someone writes to it. The check for a link is needed as well,
        // because is_regular_file follows the link to its target.
        std::string contents = "(not a regular file)";
        if (entry.is_regular_file() && !entry.is_symlink())
        {
            std::ifstream in(entry.path(), std::ios::binary);
            contents.assign(std::istreambuf_iterator<char>(in), {});
        }
        files[name] = contents;
    }
    return files;
}

json systemSlotOf(const std::string& instance, const std::string& type, const json& params)
{
    return systemSlot(instance, type.c_str(), params);
}

} // namespace

TEST(RenderHarness, HostilePresetsRenderFiniteOutput)
{
    testSupport::TempFolder folder;
    // Noise at 0.9 is close to full scale, so large gains overflow at once.
    writeWav(folder.file("in.wav"), 48000, noise(2, 9600, 0.9f));

    const char* inputType = "ac99100c-95d3-4fc7-ae87-a4ec94f2db9d";
    const char* outputType = "36f409e4-b236-4b07-a880-87cbf3e0fe75";
    // Every block that takes number parameters, each of them set to value:
    // an Input and an Output block as graph slots, gains, and a split and
    // join around two branches.
    const auto everyParameter = [&](const json& value)
    {
        // The Input and Output blocks appear here as slots inside the graph, in addition to the
        // chain's own, because their level parameters have to stand extreme values too.
        const json slots = {
            {slotId(1), systemSlotOf(instanceId(1), inputType, {{"interfaceLevel", value}, {"gain", value}})},
            {slotId(2), systemSlotOf(instanceId(2), gainType, {{"gain", value}})},
            {slotId(3), systemSlotOf(instanceId(3), splitType, {{"blend", value}})},
            {slotId(4), systemSlotOf(instanceId(4), gainType, {{"gain", value}})},
            {slotId(5), systemSlotOf(instanceId(5), gainType, {{"gain", value}})},
            {slotId(6), systemSlotOf(instanceId(6), joinType,
                                     {{"upperLevel", value},
                                      {"upperPan", value},
                                      {"lowerLevel", value},
                                      {"lowerPan", value},
                                      {"blend", value}})},
            {slotId(7), systemSlotOf(instanceId(7), outputType, {{"level", value}})},
        };
        const json parallel = {{"split", slotId(3)},
                               {"upper", {slotEntry(slotId(4))}},
                               {"lower", {slotEntry(slotId(5))}},
                               {"join", slotId(6)}};
        const json routing = {slotEntry(slotId(1)),
                              slotEntry(slotId(2)),
                              {{"type", "parallel"}, {"value", parallel}},
                              slotEntry(slotId(7))};
        return json{{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}};
    };
    const auto oneGain = [&](const json& value)
    {
        return json{{"schemaVersion", 4},
                    {"graph",
                     {{"slots", {{slotId(1), systemSlot(instanceId(1), gainType, {{"gain", value}})}}},
                      {"routing", {slotEntry(slotId(1))}}}}};
    };

    struct Case
    {
        const char* name;
        std::string preset;
    };
    // 3.5e38 lies just above the largest float, about 3.4e38, but is an ordinary double. JSON has
    // no NaN or infinity, so those arrive as strings with the type string. The same text under the
    // type double is refused as a bad preset in the test of adversarial inputs.
    const std::vector<Case> cases = {
        {"gain +1000 dB", oneGain(number(1000)).dump()},
        {"gain -1000 dB", oneGain(number(-1000)).dump()},
        {"gain 1e300 dB", oneGain(number(1e300)).dump()},
        {"gain -1e300 dB", oneGain(number(-1e300)).dump()},
        {"gain beyond float range", oneGain(number(3.5e38)).dump()},
        {"gain NaN as a string", oneGain({{"type", "string"}, {"value", "NaN"}}).dump()},
        {"every parameter +1e30", everyParameter(number(1e30)).dump()},
        {"every parameter -1e30", everyParameter(number(-1e30)).dump()},
        {"every parameter +200 dB", everyParameter(number(200)).dump()},
        {"every parameter 1e300", everyParameter(number(1e300)).dump()},
        {"every parameter \"Infinity\"", everyParameter({{"type", "string"}, {"value", "Infinity"}}).dump()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        folder.write("preset.json", c.preset);
        // Removes the previous preset's output, so that a run which wrote nothing cannot pass on
        // an old file.
        std::filesystem::remove(folder.file("out.wav"));
        for (const char* rate : {"48000", "44100"})
        {
            const HarnessRun run =
                render(folder, {"--tail", "0", "--preset", folder.file("preset.json"), "--in", folder.file("in.wav"),
                                "--out", folder.file("out.wav"), "--rate", rate});
            // Extreme values are accepted and not refused: the run succeeds, has its full length,
            // and every sample is finite at the engine's rate and through the conversion from
            // 44100 Hz.
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            const Audio output = readWav(folder.file("out.wav"));
            ASSERT_EQ(output.channels.size(), 2u);
            ASSERT_EQ(output.channels[0].size(), 9600u);
            EXPECT_TRUE(allFinite(output)) << rate;
        }
    }
}

TEST(RenderHarness, NonFiniteInputSamplesGiveFiniteOutput)
{
    testSupport::TempFolder folder;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::size_t frames = 9600;
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * double(i) / 100.0));
    // The reference is copied before the bad samples are put in. They form three separate
    // stretches: one sample at 1000, ten from 3000 and one at 6000.
    const std::vector<float> clean = samples;
    samples[1000] = nan;
    for (std::size_t i = 3000; i < 3010; ++i)
        samples[i] = -inf;
    samples[6000] = inf;
    std::vector<double> doubles(samples.begin(), samples.end());
    // Next to the infinity at 6000, so the 64-bit file still has three stretches and the same
    // count of episodes is expected for both files.
    doubles[6001] = 1e300; // beyond float: saturates, then the chain's guard

    // These files are put together by hand, which allows the 64-bit float layout; writeWav writes
    // 32 bits.
    folder.write("float32.wav",
                 riff(chunk("fmt ", fmt(3, 1, 48000, 32)) + chunk("data", floatSamples(samples))));
    folder.write("float64.wav",
                 riff(chunk("fmt ", fmt(3, 1, 48000, 64)) + chunk("data", doubleSamples(doubles))));

    for (const char* file : {"float32.wav", "float64.wav"})
        for (const char* rate : {"48000", "44100"})
        {
            SCOPED_TRACE(std::string(file) + " at " + rate);
            const HarnessRun run =
                render(folder, {"--tail", "0", "--preset", emptyChain(folder), "--in", folder.file(file), "--out",
                                folder.file("out.wav"), "--rate", rate});
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            const Audio output = readWav(folder.file("out.wav"));
            ASSERT_EQ(output.channels.size(), 2u);
            ASSERT_EQ(output.channels[0].size(), frames);
            EXPECT_TRUE(allFinite(output));
            // The signal is back after the bad samples; at the engine's own
            // rate exactly the input at the chain's gain.
            if (std::string(rate) == "48000")
            {
                // From sample 7000 on, 1000 after the last bad one, the output must match the
                // undamaged sine. This shows that no bad value has stayed behind in the state of
                // the chain.
                for (std::size_t i = 7000; i < frames; i += 13)
                    ASSERT_NEAR(output.channels[0][i], inputGain * clean[i], 1e-6) << i;
            }
            else
            {
                // At 44100 Hz the converters delay the signal, so the level is compared instead of
                // the samples.
                EXPECT_NEAR(rms(output.channels[0], 7000, frames), inputGain * rms(clean, 7000, frames),
                            0.01);
            }
            // One warning for the three runs, none per sample.
            int warnings = 0;
            for (const auto& line : run.stderrLines)
                if (line.find("Silenced non-finite output samples: 3 episodes") != std::string::npos)
                    ++warnings;
            EXPECT_EQ(warnings, 1);
        }
}

TEST(RenderHarness, AdversarialInputsAreRefusedWithOneLineAndNothingTouched)
{
    testSupport::TempFolder folder;
    const std::string in = folder.file("in.wav");
    writeWav(in, 48000, noise(2, 4800));
    folder.write("existing.wav", "the previous output");
    folder.write("preset.json", splitJoinPreset().dump());

    // Nothing ever writes to this FIFO, so opening it in the ordinary way would wait for ever. The
    // harness must look at the kind of file first; if it blocks, the time limit in render() ends
    // the run and the status check fails.
    ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.file("folder"));
    // Two links as output names: one leads to a device, which must not be replaced by a file, and
    // one to a name in a folder that does not exist.
    std::filesystem::create_symlink("/dev/null", folder.file("devnull.wav"));
    std::filesystem::create_symlink(folder.file("nowhere/x.wav"), folder.file("dangling.wav"));

    // WAV files that lie about their data.
    const std::string sound = floatSamples(std::vector<float>(480, 0.25f));
    const std::string fmtChunk = chunk("fmt ", fmt(3, 1, 48000, 32));
    folder.write("nodata.wav", riff(fmtChunk));
    // The LIST chunk claims 0x7ffffff0 bytes and holds 16. A reader that trusted the size would
    // look for the data chunk far beyond the end of the file.
    folder.write("unreachable.wav",
                 riff(fmtChunk + chunk("LIST", std::string(16, 'x'), 0x7ffffff0) + chunk("data", sound)));
    // 12 bytes of RIFF header, 24 of format chunk, 8 of data header and 1920 of samples, less 20:
    // five frames of the 480 are missing while both size fields still promise them.
    folder.write("short.wav",
                 riff(fmtChunk + chunk("data", sound)).substr(0, 12 + 24 + 8 + sound.size() - 20));
    folder.write("half16.wav",
                 riff(chunk("fmt ", fmt(3, 1, 48000, 16)) + chunk("data", std::string(960, '\0'))));
    folder.write("float24.wav",
                 riff(chunk("fmt ", fmt(3, 1, 48000, 24)) + chunk("data", std::string(960, '\0'))));
    folder.write("float8.wav",
                 riff(chunk("fmt ", fmt(3, 1, 48000, 8)) + chunk("data", std::string(960, '\0'))));
    folder.write("int12.wav",
                 riff(chunk("fmt ", fmt(1, 1, 48000, 12)) + chunk("data", std::string(960, '\0'))));
    // RF64 keeps its real sizes in a ds64 chunk. This file has none, whereas the RF64 file in
    // WavFormatsTheReaderAccepts does.
    folder.write("rf64.wav", riff(fmtChunk + chunk("data", sound), "RF64"));
    folder.write("datafirst.wav", riff(chunk("data", sound) + fmtChunk));

    // Presets and libraries that fail after the engine has begun to log.
    folder.write("v3missing.json",
                 R"({"schemaVersion":3,"graph":{"slots":{},"slotOrder":[")" + slotId(9) + R"("]}})");
    // The document is valid JSON and the slot is complete, but the parameter is declared a double
    // and holds a string. The slot is not even in the routing, so the refusal has to come from
    // reading the slots.
    folder.write(
        "nanstring.json",
        R"({"schemaVersion":4,"graph":{"slots":{")" + slotId(1) + R"(":{"enabled":true,"instance":{"id":")" +
            instanceId(1) + R"(","descriptor":{"type":"systemBlock","value":{"type":")" + gainType +
            R"(","ctorParams":{}}},"params":{"gain":{"type":"double","value":"NaN"}}}}},"routing":[]}})");
    // The raw control character makes this invalid JSON, and the line break and tab before it may
    // turn up in a parser's message. The report must still be a single line.
    folder.write("control.json", "{\"schemaVersion\":4,\n\"graph\":\t\x01}");
    // 1e400 overflows a double: the JSON reader refuses it.
    folder.write(
        "overflow.json",
        R"({"schemaVersion":4,"graph":{"slots":{")" + slotId(1) + R"(":{"enabled":true,"instance":{"id":")" +
            instanceId(1) + R"(","descriptor":{"type":"systemBlock","value":{"type":")" + gainType +
            R"(","ctorParams":{}}},"params":{"gain":{"type":"double","value":1e400}}}}},"routing":[]}})");
    // 100000 nested arrays in valid JSON. Code that walks them by recursion could run out of stack
    // and end in a signal, which would show as a status other than 2.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    folder.write("deeplibrary/library.json", R"({"revisions":)" + deep + "}");
    std::filesystem::create_directory(folder.file("fifolibrary"));
    ASSERT_EQ(::mkfifo(folder.file("fifolibrary/library.json").c_str(), 0600), 0);
    // No file of this name is made. The name holds a line break, a tab and a terminal escape
    // sequence, and the expected message shows them written out as \n, \t and \x1b, so a file name
    // can neither split the line nor send commands to the terminal.
    const std::string oddName = folder.file("new\nline\tand\x1b[31mescape.wav");
    // Instance states that do not read or cannot be built.
    const json emptyGraph = json::parse(R"({"slots":{},"routing":[]})");
    // The following states start from a valid document and change one thing each, so that the
    // message tested for can come from that change alone.
    json version2 = instanceState(emptyGraph, json::object(), json::object());
    version2["schemaVersion"] = 2;
    folder.write("v2state.json", version2.dump());
    json noPresetInfo = instanceState(emptyGraph, json::object(), json::object());
    noPresetInfo.erase("presetInfo");
    folder.write("nopresetinfo.json", noPresetInfo.dump());
    json shortPath = instanceState(emptyGraph, json::object(), json::object());
    // The one element of path is a list of length 1 where a pair is needed. It is parsed from text
    // because nested braces around a single number would not reliably give an array in an array.
    shortPath["presetInfo"][0] = {{"revisionId", slotId(1)},
                                  {"name", "n"},
                                  {"modified", false},
                                  {"readOnly", false},
                                  {"path", json::parse("[[1]]")}};
    folder.write("shortpath.json", shortPath.dump());
    // A well-formed id that is no block type. The document reads without an error, and the failure
    // comes when the chain is built.
    json unknownType = instanceState(splitJoinPreset()["graph"], json::object(), json::object());
    unknownType["signalFlow"]["chains"][0]["graph"]["slots"][slotId(1)]["instance"]["descriptor"]["value"]
               ["type"] = slotId(77);
    folder.write("unknowntype.json", unknownType.dump());
    folder.write("deepstate.json",
                 R"({"schemaVersion":3,"presetInfo":[null],"signalFlow":{"chains":)" + deep + "}}");

    struct Case
    {
        std::vector<std::string> arguments;
        std::string expected; // part of the one line
    };
    const std::string out = folder.file("out.wav");
    // Every case names the fragment its message must contain, so a run refused for some other
    // reason fails the test. Cases that write to existing.wav check that a refused run leaves the
    // previous output in place, also when the state is bad and the preset after it is good.
    const std::vector<Case> cases = {
        {{"--in", folder.file("fifo"), "--out", out}, "fifo: not a regular file"},
        {{"--in", "/dev/zero", "--out", out}, "/dev/zero: not a regular file"},
        {{"--in", folder.file("folder"), "--out", out}, "folder: not a regular file"},
        {{"--in", in, "--out", out, "--preset", folder.file("fifo")}, "fifo: not a regular file"},
        {{"--in", in, "--out", folder.file("fifo")}, "fifo: not a regular file"},
        {{"--in", in, "--out", folder.file("devnull.wav")}, "devnull.wav: not a regular file"},
        {{"--in", in, "--out", folder.file("folder")}, "folder: a folder"},
        {{"--in", in, "--out", folder.file("dangling.wav")}, "dangling.wav: a link to nothing"},
        {{"--in", folder.file("nodata.wav"), "--out", out}, "nodata.wav: no data chunk"},
        {{"--in", folder.file("unreachable.wav"), "--out", out}, "runs past the end of the file"},
        {{"--in", folder.file("short.wav"), "--out", out}, "short.wav: data chunk cut short"},
        {{"--in", folder.file("half16.wav"), "--out", out},
         "16-bit floating-point samples are not supported"},
        {{"--in", folder.file("float24.wav"), "--out", out},
         "24-bit floating-point samples are not supported"},
        {{"--in", folder.file("float8.wav"), "--out", out}, "8-bit floating-point samples are not supported"},
        {{"--in", folder.file("int12.wav"), "--out", out}, "12-bit integer samples are not supported"},
        {{"--in", folder.file("rf64.wav"), "--out", out}, "RF64 file without a ds64 chunk"},
        {{"--in", folder.file("datafirst.wav"), "--out", out}, "data chunk before the fmt chunk"},
        {{"--in", in, "--out", folder.file("existing.wav"), "--preset", folder.file("v3missing.json")},
         "bad preset"},
        {{"--in", in, "--out", out, "--preset", folder.file("nanstring.json")}, "bad preset"},
        {{"--in", in, "--out", out, "--preset", folder.file("control.json")}, "bad preset"},
        {{"--in", in, "--out", out, "--preset", folder.file("overflow.json")}, "number overflow"},
        {{"--in", in, "--out", out, "--library", folder.file("deeplibrary")}, "revisions is not an object"},
        {{"--in", in, "--out", out, "--state", folder.file("fifo")}, "fifo: not a regular file"},
        {{"--in", in, "--out", out, "--state", folder.file("control.json")}, "bad state"},
        {{"--in", in, "--out", out, "--state", folder.file("preset.json")},
         "Signal flow state schema version mismatch: Expected 3, got 4"},
        {{"--in", in, "--out", out, "--state", folder.file("v2state.json")},
         "Signal flow state schema version mismatch: Expected 3, got 2"},
        {{"--in", in, "--out", out, "--state", folder.file("nopresetinfo.json")},
         "Missing field: presetInfo"},
        {{"--in", in, "--out", out, "--state", folder.file("shortpath.json")}, "Invalid pair size"},
        {{"--in", in, "--out", out, "--state", folder.file("unknowntype.json")},
         "Unknown block type: " + slotId(77)},
        {{"--in", in, "--out", out, "--state", folder.file("deepstate.json")}, "bad state"},
        {{"--in", in, "--out", folder.file("existing.wav"), "--state", folder.file("v2state.json"),
          "--preset", folder.file("preset.json")},
         "bad state"},
        {{"--in", in, "--out", out, "--library", folder.file("fifolibrary")}, "not a regular file"},
        {{"--in", oddName, "--out", out}, "new\\nline\\tand\\x1b[31mescape.wav: no such file"},
        {{"--in", in, "--out", folder.file("folder/") + "missing/out.wav"}, "no such folder"},
    };
    // Taken after the last file has been prepared and before the first run. Every case is compared
    // with this one snapshot, so whatever a run leaves behind is found right after it.
    const auto before = snapshot(folder);
    for (const Case& c : cases)
    {
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += argument.substr(argument.find_last_of('/') + 1) + " ";
        SCOPED_TRACE(shown);

        const HarnessRun run = render(folder, c.arguments);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.stderrLines.size(), 1u) << (run.stderrLines.empty() ? "" : run.stderrLines[0]);
        EXPECT_EQ(run.stderrLines[0].rfind("gravelume-render: ", 0), 0u) << run.stderrLines[0];
        EXPECT_NE(run.stderrLines[0].find(c.expected), std::string::npos) << run.stderrLines[0];
        EXPECT_EQ(snapshot(folder), before);
    }
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct stat info
    {
    };
    // The snapshot records a special file by name alone, so its kind is checked here: a harness
    // that moved a finished file onto the output name would have turned the FIFO or the device
    // into a regular file.
    ASSERT_EQ(::stat(folder.file("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(RenderHarness, OutputGoesOntoARegularFileOrANewNameOfAnyValidLength)
{
    testSupport::TempFolder folder;
    const std::string in = folder.file("in.wav");
    writeWav(in, 48000, noise(2, 2400));
    folder.write("existing.wav", "the previous output");
    ::chmod(folder.file("existing.wav").c_str(), 0640);
    folder.write("real.wav", "linked output");
    std::filesystem::create_symlink(folder.file("real.wav"), folder.file("link.wav"));

    // 255 bytes is the longest file name common Linux file systems allow, and the second name has
    // 231 + 4 = 235. A temporary name made by adding to such a name would be too long to create.
    // The other two cover a file that exists and a link to one.
    const std::vector<std::string> names = {std::string(255, 'n'), std::string(231, 'm') + ".wav",
                                            "existing.wav", "link.wav"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name.size() > 40 ? std::to_string(name.size()) + " bytes" : name);
        // Every run uses the same input and an empty chain; what differs is the output name alone.
        const HarnessRun run = render(folder, {"--preset", emptyChain(folder), "--in", in, "--out", folder.file(name)});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        EXPECT_EQ(readWav(folder.file(name)).channels.size(), 2u);
    }
    // A replaced file keeps its permissions; a link keeps pointing at the
    // file it names, which now holds the output.
    struct stat info
    {
    };
    // stat follows links, but existing.wav is a plain file, so this is the mode of the new content
    // under the old name. The mask drops the bits for the file type and keeps the permissions.
    ASSERT_EQ(::stat(folder.file("existing.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file("link.wav")));
    // Read through its own name, real.wav has two channels and no longer the text put there at the
    // start, so the output went through the link into its target.
    EXPECT_EQ(readWav(folder.file("real.wav")).channels.size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path))
        EXPECT_EQ(entry.path().filename().string().find(".gravelume-render-"), std::string::npos);
}

TEST(RenderHarness, WavFormatsTheReaderAccepts)
{
    // Each layout of the same ramp reads back as the same samples.
    testSupport::TempFolder folder;
    const std::size_t frames = 480;
    std::vector<float> ramp(frames);
    // The ramp runs from -0.75 to about 0.747. It stays clear of full scale, so none of the
    // integer conversions below can overflow.
    for (std::size_t i = 0; i < frames; ++i)
        ramp[i] = -0.75f + 1.5f * float(i) / float(frames);

    std::string int16, int24, int32, uint8;
    for (const float x : ramp)
    {
        // For -0.75 this gives -24576. The cast to unsigned keeps the two's complement bits, which
        // are then written low byte first.
        const auto v16 = static_cast<std::int32_t>(std::lround(x * 32768.0));
        int16 += le16(static_cast<std::uint32_t>(v16) & 0xffff);
        const auto v24 = static_cast<std::int32_t>(std::lround(x * 8388608.0));
        // The three low bytes of the 32-bit value: -0.75 is -6291456, or 0xffa00000, and is stored
        // as 00 00 a0. The dropped byte repeats the sign.
        int24 += le32(static_cast<std::uint32_t>(v24)).substr(0, 3);
        int32 += le32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 2147483648.0))));
        // 8-bit WAV samples are unsigned with the zero line at 128, unlike the wider formats:
        // -0.75 is stored as -96 + 128 = 32.
        uint8 += char(static_cast<std::uint8_t>(std::lround(x * 128.0) + 128));
    }
    // The length of 14 has to be given, as the text begins with a zero byte and would otherwise
    // end there. Behind the two bytes of the format tag it completes the 16-byte subformat id.
    const std::string guidTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // The extensible format chunk: the usual 16 bytes, the size of the extension, and 22 bytes of
    // extension, made of 2 for the valid bits, 4 for the channel mask and 16 for the subformat.
    // The sample type is no longer the main tag but the 3 at the start of the subformat.
    const std::string extensibleFloat =
        fmt(0xFFFE, 1, 48000, 32) + le16(22) + le16(32) + le32(4) + le16(3) + guidTail;
    const std::string dataSize = le64(frames * 4);

    struct Case
    {
        const char* name;
        std::string bytes;
        double tolerance;
    };
    // The tolerance is one quantisation step for 8 and 16 bits and 0 for the float layouts. The
    // LIST body is 8 + 4 + 3 = 15 bytes, so the reader must skip a padding byte to find the format
    // chunk. In the RF64 case the data chunk's own size is the placeholder 0xffffffff, and the
    // true 1920 bytes stand in ds64.
    const std::vector<Case> cases = {
        {"8-bit", riff(chunk("fmt ", fmt(1, 1, 48000, 8)) + chunk("data", uint8)), 1.0 / 128},
        {"16-bit", riff(chunk("fmt ", fmt(1, 1, 48000, 16)) + chunk("data", int16)), 1.0 / 32768},
        {"24-bit", riff(chunk("fmt ", fmt(1, 1, 48000, 24)) + chunk("data", int24)), 1e-6},
        {"32-bit integer", riff(chunk("fmt ", fmt(1, 1, 48000, 32)) + chunk("data", int32)), 1e-7},
        {"extensible float with metadata first",
         riff(chunk("LIST", "INFOISFT" + le32(3) + "abc") + chunk("fmt ", extensibleFloat) +
              chunk("data", floatSamples(ramp))),
         0.0},
        {"RF64",
         riff(chunk("ds64", le64(0) + dataSize + le64(frames) + le32(0)) +
                  chunk("fmt ", fmt(3, 1, 48000, 32)) + chunk("data", floatSamples(ramp), 0xffffffffu),
              "RF64"),
         0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        folder.write("in.wav", c.bytes);
        // A chain of one gain block cancelling the Input block's level.
        folder.write("unity.json",
                     json{{"schemaVersion", 4},
                          {"graph",
                           {{"slots",
                             {{slotId(1), systemSlot(instanceId(1), gainType,
                                                     {{"gain", number(-20.0 * std::log10(inputGain))}})}}},
                            {"routing", {slotEntry(slotId(1))}}}}}
                         .dump());
        const HarnessRun run = render(folder, {"--tail", "0", "--in", folder.file("in.wav"), "--out", folder.file("out.wav"),
                                               "--preset", folder.file("unity.json")});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        const Audio output = readWav(folder.file("out.wav"));
        ASSERT_EQ(output.channels.size(), 2u);
        ASSERT_EQ(output.channels[0].size(), frames);
        // The added 1e-6 allows for float rounding, since the gain block cancels the Input block's
        // level of about 0.755 dB with a rounded factor of its own.
        for (std::size_t i = 0; i < frames; ++i)
            ASSERT_NEAR(output.channels[0][i], ramp[i], c.tolerance + 1e-6) << i;
    }
}

namespace
{

// The peak resident memory of a run of the harness, in KiB.
long peakMemoryKiB(const std::vector<std::string>& arguments)
{
    // The process is started directly and not through render(), so the status and the memory
    // figure belong to the harness and not to a shell around it. The pointers refer to the strings
    // of harness and arguments, which outlive the call, and posix_spawn needs the null pointer at
    // the end of the list. There is no time limit here.
    std::vector<char*> argv = {const_cast<char*>(harness.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects standard output and standard error of the child alone; the test's own streams stay
    // as they are.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, harness.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    // A failed wait, a signal or a status other than 0 gives -1, as a failed start does above, so
    // the figure of a render that stopped early is not taken for a low peak. The callers assert a
    // value above 0.
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux reports this field in KiB.
    return usage.ru_maxrss;
}

// A mono 16-bit file of a quiet ramp pattern, `seconds` long at 48 kHz.
std::string longInput(double seconds)
{
    // Each sample is two bytes of which the upper one is set, so its value is (i % 64) * 256, at
    // most 16128 or 0.492 of full scale. The pattern depends on the index alone, which lets a test
    // work out any sample without keeping the input.
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::string samples(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i)
        samples[2 * i + 1] = static_cast<char>(i % 64);
    return riff(chunk("fmt ", fmt(1, 1, 48000, 16)) + chunk("data", samples));
}

} // namespace

// A long file costs no more memory than a short one: the harness reads, plays
// and writes it a block at a time. Held in memory, the longer file below would
// add 9 MB of input and 17 MB of output for each 100 s.
TEST(RenderHarness, ALongFileRendersInTheMemoryOfAShortOne)
{
    testSupport::TempFolder folder;
    folder.write("short.wav", longInput(20.0));
    folder.write("long.wav", longInput(200.0));
    // Both runs write to the same output file, so the size of the short one is checked before the
    // long one replaces it.
    const auto peak = [&](const char* in)
    {
        return peakMemoryKiB({"--tail", "0", "--preset", emptyChain(folder), "--in", folder.file(in), "--out", folder.file("out.wav")});
    };
    const long shortPeak = peak("short.wav");
    ASSERT_GT(shortPeak, 0);
    // 58 bytes come before the samples, and each frame takes 8: two channels of 4-byte floats. For
    // 20 s that makes 7680058 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder.file("out.wav")), 58u + 20u * 48000u * 8u);
    const long longPeak = peak("long.wav");
    ASSERT_GT(longPeak, 0);
    EXPECT_EQ(std::filesystem::file_size(folder.file("out.wav")), 58u + 200u * 48000u * 8u);
    // The limit is 8 MiB. The longer file has 180 s more, which at 2 bytes a frame is 17 MB of
    // input alone, so holding even the input in memory would exceed it.
    EXPECT_LT(longPeak - shortPeak, 8 * 1024) << shortPeak << " KiB for 20 s, " << longPeak << " KiB for 200 s";
    // The last frame is number 9599999, and 9599999 % 64 is 63, so the expected sample is 63 * 256
    // / 32768 = 0.492 times the input level. A block lost or repeated on the way would change the
    // length or this value.
    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    ASSERT_EQ(output.channels[1].size(), 200u * 48000u);
    // The mono file on both inputs, at the Input block's level, to the last sample.
    EXPECT_NEAR(output.channels[1].back(), inputGain * ((200 * 48000 - 1) % 64) * 256.0 / 32768.0, 1e-6);
}

// On a terminal the harness shows how far it has got on one line, rewritten in
// place and erased at the end; anywhere else (the other tests) nothing but the
// report lines.
TEST(RenderHarness, ProgressShowsOnATerminalOnOneLine)
{
    REQUIRE_TOOL(testSupport::haveProgram("script"), "script (util-linux)");
    testSupport::TempFolder folder;
    folder.write("in.wav", longInput(20.0));
    // The single quotes around the paths stand inside the double quotes that script's -c option
    // gets, so both shells see each path as one word.
    const std::string command = "'" + harness + "' --tail 0 --preset '" + emptyChain(folder) + "' --in '" +
                                folder.file("in.wav") + "' --out '" + folder.file("out.wav") + "'";
    // script runs the command on a terminal of its own and copies what it shows.
    const auto shown = testSupport::runCommand("script -qec \"" + command + "\" /dev/null");
    // The -e option of script passes on the exit status of the command it ran. Without it a failed
    // render would look like a success here.
    ASSERT_TRUE(shown) << "the render failed";
    EXPECT_EQ(shown->rfind("\r0.0 of 20.0 s (0 %)\x1b[K", 0), 0u) << *shown;
    // Erased before the report; one line until then (no line break).
    const auto erased = shown->rfind("\r\x1b[K");
    // The code \x1b[K clears from the cursor to the end of the line, and a carriage return right
    // before it clears the whole line. The search runs from the end, so this is the last erasing,
    // and everything before it must have been drawn on one line.
    ASSERT_NE(erased, std::string::npos) << *shown;
    EXPECT_EQ(shown->substr(0, erased).find('\n'), std::string::npos) << *shown;
    EXPECT_NE(shown->find("rendered 20.000 s of audio in ", erased), std::string::npos) << *shown;

    // The same render with standard error going to a file. Progress written there would stand in
    // front of the summary on its line, and the prefix check would fail.
    const HarnessRun run = render(folder, {"--tail", "0", "--preset", emptyChain(folder), "--in", folder.file("in.wav"), "--out",
                                           folder.file("out.wav")});
    ASSERT_EQ(run.stderrLines.size(), 1u);
    EXPECT_EQ(run.stderrLines[0].rfind("rendered 20.000 s", 0), 0u) << run.stderrLines[0];
}

// The cabinet in numpy and scipy: the input level, the convolution with the
// impulse scaled to unit energy of its louder channel, then the default cuts
// (second-order Butterworth at 5 Hz and 20 kHz). Prints the largest
// difference from the rendered samples relative to the expected peak, after
// the first 1000 samples: a new block's high cut glides in from the identity.
namespace
{
// One scale, taken from the louder side, is used for both, so the balance between the sides is
// kept. The convolution is cut to the input's length, as a tail of 0 does in the harness. Dividing
// by the expected peak makes the result independent of the level of the noise.
const char* cabinetOracle = R"(
import sys
import numpy as np
from scipy import signal
from scipy.io import wavfile
_, x = wavfile.read(sys.argv[1])
_, h = wavfile.read(sys.argv[2])
_, y = wavfile.read(sys.argv[3])
x, h, y = (a.astype(np.float64).T for a in (x, h, y))
scale = 1.0 / np.sqrt(max(np.sum(h[0] ** 2), np.sum(h[1] ** 2)))
level = 10.0 ** ((12.0 - 20.0 * np.log10(3.6495833)) / 20.0)
bh, ah = signal.butter(2, 5.0, 'highpass', fs=48000.0)
bl, al = signal.butter(2, 20000.0, 'lowpass', fs=48000.0)
worst = 0.0
for c in range(2):
    e = level * scale * np.convolve(x[c], h[c])[:len(x[c])]
    e = signal.lfilter(bl, al, signal.lfilter(bh, ah, e))
    worst = max(worst, np.max(np.abs(e - y[c])[1000:]) / np.max(np.abs(e)))
print(worst)
)";
} // namespace

// A cabinet from a library folder: a generated impulse WAV named by a CabIR
// revision, placed in the chain as a library block. The convolution has no
// latency, so every host block size gives the same output from the first
// sample on.
TEST(RenderHarness, CabinetFromTheLibraryRendersTheSameForEveryHostBlockSize)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal, scipy.io"),
                 "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder;
    const std::size_t frames = 20000;
    writeWav(folder.file("in.wav"), 48000, noise(2, frames, 0.4f));

    // A different decaying tone mixture on each side.
    const std::size_t irLength = 3000;
    // The decay has a time constant of 600 samples, so after 3000 the impulse has fallen to e^-5,
    // below 1 percent. The right side has a factor of 0.7 and a single tone, which makes the left
    // side the louder one that sets the scale; exchanged sides would show in the result.
    Channels impulse(2, std::vector<float>(irLength));
    for (std::size_t k = 0; k < irLength; ++k)
    {
        const double t = double(k) / 48000.0;
        const double decay = std::exp(-double(k) / 600.0);
        impulse[0][k] = float(decay * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 2950 * t)));
        impulse[1][k] = float(0.7 * decay * std::sin(2 * M_PI * 330 * t));
    }
    // writeWav does not create folders, unlike folder.write, which the other tests use to place
    // files below library.
    std::filesystem::create_directories(folder.path / "library" / "irs");
    writeWav(folder.file("library/irs/cab.wav"), 48000, impulse);
    const std::string revision = "018f0000-0000-7000-8000-0000000000c1";
    folder.write(
        "library/library.json",
        json{{"revisions", {{revision, {{"type", "CabIR"}, {"name", "Test 2x12"}, {"file", "irs/cab.wav"}}}}}}
            .dump());
    const json slots = {{slotId(1), librarySlot(instanceId(1), revision)}};
    folder.write("chain.json", json{{"schemaVersion", 4},
                                    {"graph", {{"slots", slots}, {"routing", {slotEntry(slotId(1))}}}}}
                                   .dump());

    std::vector<Audio> outputs;
    for (const char* block : {"64", "128", "557"})
    {
        SCOPED_TRACE(block);
        const std::string out = folder.file(std::string("out-") + block + ".wav");
        const HarnessRun run =
            render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library", folder.file("library"),
                            "--in", folder.file("in.wav"), "--out", out, "--block", block});
        ASSERT_EQ(run.status, 0);
        // With start position 0, rfind gives either 0 or npos, so this says that the line does not
        // start with the error prefix.
        for (const auto& line : run.stderrLines)
            EXPECT_EQ(line.rfind("ERROR: ", 0), std::string::npos) << line;
        outputs.push_back(readWav(out));
        ASSERT_EQ(outputs.back().channels.size(), 2u);
        ASSERT_EQ(outputs.back().channels[0].size(), frames);
    }
    // Compared from the first sample on, while the split and join chain skips its first block:
    // here nothing may depend on where the host's blocks begin.
    for (std::size_t k = 1; k < outputs.size(); ++k)
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_LT(largestDifference(outputs[0].channels[c], outputs[k].channels[c]), 1e-5)
                << "run " << k << " channel " << c;

    folder.write("oracle.py", cabinetOracle);
    // One of the three outputs is enough for the comparison with scipy, as the loop above has
    // already tied the others to each other.
    const auto result =
        testSupport::runCommand(std::string(testSupport::debianPython) + " '" + folder.file("oracle.py") +
                                "' '" + folder.file("in.wav") + "' '" + folder.file("library/irs/cab.wav") +
                                "' '" + folder.file("out-128.wav") + "'");
    ASSERT_TRUE(result);
    std::istringstream words(*result);
    double relative = 1.0;
    ASSERT_TRUE(words >> relative) << *result;
    EXPECT_LT(relative, 1e-4) << *result;
}

//==============================================================================
namespace
{
json toggleValue(bool value)
{
    return {{"type", "bool"}, {"value", value}};
}

// Every modulation, delay and octave block in one chain, each away from its
// defaults so that its modulation, feedback and filters all act.
json everyEffectPreset()
{
    // The order of this list is the order in the chain. A JSON object sorts its keys, so the order
    // is carried by the routing array alone, and the slots object is there to look ids up in.
    const std::vector<std::pair<const char*, json>> blocks = {
        {"0a4501bf-b755-4c1d-a1bc-0426f6ea5876", {{"rate", number(2.0)}, {"bias", number(0.2)}}},
        {"e63d587f-591a-47f3-bda8-d21eaa6241fa", {{"mix", number(0.6)}, {"filterFreq", number(400)}}},
        {"263807ed-8d65-4abf-9ab6-96823be87817",
         {{"rate", number(1.7)}, {"depth", number(0.008)}, {"mix", number(0.5)}}},
        {"d6c691f7-9cc9-49bb-a40f-e9947730c97b",
         {{"rate", number(0.9)},
          {"feedback", number(0.7)},
          {"negK", toggleValue(true)},
          {"mix", number(0.5)}}},
        {"cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9", {{"rate", number(0.6)}, {"asymmetry", number(0.3)}}},
        {"e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c", {{"rate", number(5.5)}, {"shape", number(-0.4)}}},
        {"1dfaa92f-bd74-4415-89ca-79884ce5249a", {{"rate", number(1.3)}, {"feedback", number(0.8)}}},
        {"ad10bd9c-45cf-456a-851f-c4ff8c280710",
         {{"time", number(0.13)},
          {"feedback", number(0.6)},
          {"mix", number(0.4)},
          {"modDepth", number(0.003)},
          {"lowFreq", number(120)},
          {"highFreq", number(4000)}}},
        {"f124ac5d-1bc5-4b15-a515-50be3a152f79", {{"time", number(0.07)}, {"feedback", number(0.8)}}},
        {"d06793b8-a0f3-4d97-8ecb-b15273d014be",
         {{"time", number(0.09)}, {"feedback", number(0.7)}, {"filter", number(3000)}, {"mix", number(0.5)}}},
    };
    json slots = json::object();
    json routing = json::array();
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        // Slot numbers start at 1, so the ten blocks take slotId(1) to slotId(10), each with the
        // instance id of the same number.
        const int n = static_cast<int>(i) + 1;
        slots[slotId(n)] = systemSlot(instanceId(n), blocks[i].first, blocks[i].second);
        routing.push_back(slotEntry(slotId(n)));
    }
    return {{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}};
}
} // namespace

TEST(RenderHarness, EveryEffectBlockInOneChainRendersAlikeForAnyHostBlockSize)
{
    testSupport::TempFolder folder;
    folder.write("chain.json", everyEffectPreset().dump());
    const Channels input = noise(2, 72000);
    for (const char* rate : {"48000", "44100"})
    {
        SCOPED_TRACE(rate);
        // The same samples are written under either rate, so at 44100 Hz the file lasts longer and
        // the engine converts it, while the frame count to check stays the same.
        writeWav(folder.file("in.wav"), std::atof(rate), input);
        std::vector<Audio> outputs;
        for (const char* block : {"64", "128", "557"})
        {
            const std::string out = folder.file(std::string("out-") + block + ".wav");
            const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--in",
                                                   folder.file("in.wav"), "--out", out, "--block", block});
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            EXPECT_EQ(run.stderrLines.size(), 1u) << run.stderrLines.front(); // the summary only
            outputs.push_back(readWav(out));
            ASSERT_EQ(outputs.back().channels.size(), 2u);
            ASSERT_EQ(outputs.back().channels[0].size(), input[0].size());
            EXPECT_TRUE(allFinite(outputs.back()));
        }
        // The full length is compared, from sample 0. Modulation has to advance by samples played
        // and not by blocks processed, or the runs would drift apart by more than the tolerance.
        for (std::size_t k = 1; k < outputs.size(); ++k)
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_LT(largestDifference(outputs[0].channels[c], outputs[k].channels[c], 0), 1e-6)
                    << "run " << k << " channel " << c;
        // And the chain did act: the output is neither the input nor silence.
        for (std::size_t c = 0; c < 2; ++c)
        {
            // Measured from sample 24000 on, when the delays, the longest of them 0.13 s, have
            // filled. Agreement between the runs alone would also hold for a chain that is silent
            // or that passes its input through.
            const double level = rms(outputs[0].channels[c], 24000, 72000);
            EXPECT_GT(level, 0.01);
            EXPECT_GT(largestDifference(outputs[0].channels[c], input[c], 24000), 0.1);
        }
    }
}

//==============================================================================
// The showcase (tools/showcase/make_showcase.py, generated into the build
// folder): every kind of block in one chain, played from its library folder.
namespace
{
const std::string showcase = GRAVELUME_SHOWCASE_DIR;

// frames must not exceed the length of the showcase's riff; writeRiff asserts this and writes
// nothing if it does.
struct ShowcaseChain
{
    const char* preset;
    std::size_t frames;
};

// The first frames of the showcase's riff, on both host inputs.
void writeRiff(const std::string& path, std::size_t frames)
{
    // The riff is a mono file. Its one channel is cut to the wanted length and written twice, so
    // both host inputs get the same signal at the riff's own rate.
    Audio riff = readWav(showcase + "/riff.wav");
    ASSERT_EQ(riff.channels.size(), 1u);
    ASSERT_GE(riff.channels[0].size(), frames);
    riff.channels[0].resize(frames);
    writeWav(path, riff.sampleRate, {riff.channels[0], riff.channels[0]});
}

// The arguments shared by the showcase runs. They are returned as a vector so that a test can
// append its own, such as --block.
std::vector<std::string> showcaseArguments(const char* preset, const std::string& in, const std::string& out)
{
    return {"--tail", "0", "--preset", showcase + "/" + preset, "--library", showcase + "/library", "--in", in, "--out", out};
}

// Amplitude of the frequency's component over the window [from, from + count).
double toneAmplitude(const std::vector<float>& x, double frequency, double rate, std::size_t from, std::size_t count)
{
    // Multiplies by a cosine and a sine of the frequency and averages, which is a single bin of a
    // Fourier transform. A sine of amplitude 0.25 gives 0.25 when the window holds a whole number
    // of its periods; otherwise the edges add an error. The window's start changes the phase but
    // not the result, as hypot combines both parts. The window must lie within x.
    double re = 0.0, im = 0.0;
    for (std::size_t i = from; i < from + count; ++i)
    {
        const double phase = 2.0 * M_PI * frequency * double(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(count);
}
} // namespace

// Host block sizes cut the chain's work differently (the reverb's tail thread,
// which the audio thread waits for when it runs behind, delivers its chunks by
// ring position, not by host block): the output agrees to float rounding. Past
// 16384 frames the reverb's tail plays.
TEST(Showcase, EveryHostBlockSizeRendersTheSameFiniteOutputWithEveryBlockResolved)
{
    testSupport::TempFolder folder;
    for (const ShowcaseChain& chain : {ShowcaseChain{"showcase.json", 30000}, ShowcaseChain{"showcase-nam.json", 30000}})
    {
        SCOPED_TRACE(chain.preset);
        writeRiff(folder.file("in.wav"), chain.frames);
        std::vector<Audio> outputs;
        for (const char* block : {"64", "128", "557"})
        {
            SCOPED_TRACE(block);
            const std::string out = folder.file(std::string("out-") + block + ".wav");
            std::vector<std::string> arguments = showcaseArguments(chain.preset, folder.file("in.wav"), out);
            // The block size is the one thing that differs between the three runs of a chain.
            arguments.insert(arguments.end(), {"--block", block});
            const HarnessRun run = render(folder, arguments);
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            for (const auto& line : run.stderrLines)
                EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
            outputs.push_back(readWav(out));
            ASSERT_EQ(outputs.back().channels.size(), 2u);
            ASSERT_EQ(outputs.back().channels[0].size(), chain.frames);
            EXPECT_TRUE(allFinite(outputs.back()));
        }
        for (std::size_t k = 1; k < outputs.size(); ++k)
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_LT(largestDifference(outputs[0].channels[c], outputs[k].channels[c]), 1e-6)
                    << "run " << k << " channel " << c;
        // The chain played: a signal of a guitar's level, not silence or a blow-up.
        for (std::size_t c = 0; c < 2; ++c)
        {
            // Level over the 13616 frames after 16384, the part in which the reverb's tail plays.
            // The upper bound of 1.0 also catches feedback that grows without leaving the range of
            // finite numbers.
            const double level = rms(outputs[0].channels[c], 16384, chain.frames);
            EXPECT_GT(level, 1e-3);
            EXPECT_LT(level, 1.0);
        }
    }
}

// The showcase is meant to be listened to: with nothing played nothing comes
// out (no hum, no thump as the chain starts), and the riff, fed to both host
// inputs, plays in the centre (the hall's two sides and the delay's echoes
// as loud as each other). Levels over the whole output, the reverb's tail
// included.
TEST(Showcase, SilenceInIsSilenceOutAndTheRiffPlaysInTheCentre)
{
    testSupport::TempFolder folder;
    const Audio riff = readWav(showcase + "/riff.wav");
    ASSERT_EQ(riff.channels.size(), 1u);
    const std::size_t frames = riff.channels[0].size();
    writeWav(folder.file("riff.wav"), riff.sampleRate, {riff.channels[0], riff.channels[0]});
    // Two seconds show a hum or a thump at the start as well as six would.
    const std::vector<float> nothing(std::size_t(2.0 * riff.sampleRate), 0.0f);
    writeWav(folder.file("silence.wav"), riff.sampleRate, {nothing, nothing});

    // Gives the peak or the RMS level in dB, depending on the flag. The floor of 1e-15 keeps the
    // logarithm away from zero, so pure silence reads as -300 dB and passes the check for a level
    // below -60. x must not be empty for the RMS.
    const auto levelDb = [](const std::vector<float>& x, bool peak)
    {
        double level = 0.0;
        for (const float v : x)
            level = peak ? std::max(level, double(std::abs(v))) : level + double(v) * v;
        level = peak ? level : std::sqrt(level / double(x.size()));
        return 20.0 * std::log10(std::max(level, 1e-15));
    };

    for (const char* preset : {"showcase.json", "showcase-nam.json"})
    {
        SCOPED_TRACE(preset);
        for (const char* input : {"silence.wav", "riff.wav"})
        {
            SCOPED_TRACE(input);
            const HarnessRun run =
                render(folder, showcaseArguments(preset, folder.file(input), folder.file("out.wav")));
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            const Audio output = readWav(folder.file("out.wav"));
            ASSERT_EQ(output.channels.size(), 2u);
            // The input string is compared as a std::string, since comparing two character
            // pointers with == would compare addresses. The expected minimum is the length of
            // whichever file was played.
            ASSERT_GE(output.channels[0].size(),
                      input == std::string("silence.wav") ? nothing.size() : frames);
            if (input == std::string("silence.wav"))
            {
                for (const auto& channel : output.channels)
                    EXPECT_LT(levelDb(channel, true), -60.0);
                continue;
            }
            const double left = levelDb(output.channels[0], false);
            const double right = levelDb(output.channels[1], false);
            // Both host inputs carry the same signal, so a difference of more than 1 dB between
            // the sides would be a lean within the chain itself.
            EXPECT_NEAR(left, right, 1.0);
            // At about the riff's own level (-26.5 dB): a guitar, not a whisper or a blow-up.
            EXPECT_GT(left, -36.0);
            EXPECT_LT(left, -16.0);
        }
    }

    // The WaveNet by itself, played as the NAM block plays it: the cabinet
    // after it hides an offset in the chain, but not from whoever loads the
    // model into a chain of their own.
    const std::string model = showcase + "/library/amps/showcase-wavenet.nam";
    // The separate model tool takes the riff and the silence as mono files, so they are written
    // again with one channel. nothing and riff are the same samples as in the runs above.
    writeWav(folder.file("riff-mono.wav"), riff.sampleRate, {riff.channels[0]});
    writeWav(folder.file("silence-mono.wav"), riff.sampleRate, {nothing});
    for (const char* input : {"silence-mono.wav", "riff-mono.wav"})
    {
        SCOPED_TRACE(input);
        const std::string command = "'" GRAVELUME_BINARY_DIR "/tools/gravelume-model' '" + model + "' '" +
                                    folder.file(input) + "' '" + folder.file("model.wav") +
                                    "' --fast-tanh --normalise 2> /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Audio output = readWav(folder.file("model.wav"));
        ASSERT_EQ(output.channels.size(), 1u);
        // The mean of all samples is the constant offset of the signal. -60 dB is a thousandth of
        // full scale, and the limit holds for silence and for the riff. The sum is kept in double
        // because the riff's positive and negative samples nearly cancel.
        double sum = 0.0;
        for (const float v : output.channels[0])
            sum += v;
        const double offsetDb =
            20.0 * std::log10(std::max(std::abs(sum) / double(output.channels[0].size()), 1e-15));
        EXPECT_LT(offsetDb, -60.0);
        // For silence the peak is checked as well: a hum has a mean near zero and would pass the
        // offset check.
        if (input == std::string("silence-mono.wav"))
        {
            EXPECT_LT(levelDb(output.channels[0], true), -60.0);
        }
    }
}

// The example chain of docs/presets.md (its first json block), as a reader
// would play it: it loads, every library block resolves from the showcase's
// library, and it plays the riff as a stereo chain (the parallel section's
// delay and chorus panned apart make left and right differ).
TEST(PresetDocumentation, TheExampleChainLoadsWithEveryBlockResolvedAndPlays)
{
    std::ifstream page(GRAVELUME_SOURCE_DIR "/docs/presets.md");
    ASSERT_TRUE(page.is_open());
    std::string example;
    // Collects the lines between the first line that is exactly ```json and the next that is
    // exactly ```. done is tested before the next line is read, so later blocks on the page are
    // left alone. A block that is missing or not closed leaves done false, and the assertion below
    // reports it.
    bool inside = false, done = false;
    for (std::string line; !done && std::getline(page, line);)
    {
        if (!inside)
            inside = line == "```json";
        else if (line == "```")
            done = true;
        else
            example += line + "\n";
    }
    ASSERT_TRUE(done) << "no json block in docs/presets.md";

    testSupport::TempFolder folder;
    {
        // The braces close the stream, which writes out its buffer, before the harness opens the
        // file.
        std::ofstream out(folder.file("example.json"));
        out << example;
    }
    writeRiff(folder.file("in.wav"), 96000);
    // No --tail is given, as a reader would run it, so the output may be longer than the 96000
    // frames of input and its length is checked as a minimum.
    const HarnessRun run =
        render(folder, {"--preset", folder.file("example.json"), "--library", showcase + "/library", "--in",
                        folder.file("in.wav"), "--out", folder.file("out.wav")});
    ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
    for (const auto& line : run.stderrLines)
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    const Audio output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.channels.size(), 2u);
    ASSERT_GE(output.channels[0].size(), 96000u);
    EXPECT_TRUE(allFinite(output));
    for (std::size_t c = 0; c < 2; ++c)
    {
        const double level = rms(output.channels[c], 24000, 96000);
        EXPECT_GT(level, 1e-3);
        EXPECT_LT(level, 1.0);
    }
    // Both inputs get the same riff, so the sides can differ only if the chain's parallel section
    // really plays its branches at different positions.
    EXPECT_GT(largestDifference(output.channels[0], output.channels[1]), 1e-3);
}

// The chain runs at its own rate inside; a 44.1 kHz host hears a 1 kHz tone at
// the level a 48 kHz host does. Measured over the same 100 ms (100 periods) at
// both rates, once the delay's first echo and the reverb's tail have come in.
TEST(Showcase, A44100HzHostHearsA1kHzToneAtTheLevelOfA48000HzHost)
{
    testSupport::TempFolder folder;
    // In seconds, so that the same stretch of time is measured at either rate: from 0.6 s on, 4800
    // frames at 48 kHz and 4410 at 44.1 kHz, with 100 ms left before the end of the tone.
    const double seconds = 0.8, from = 0.6, window = 0.1;
    for (const char* preset : {"showcase.json", "showcase-nam.json"})
    {
        SCOPED_TRACE(preset);
        // Keyed by the rate as a double. The lookups after the loop use the same literals as the
        // loop itself, so the keys match exactly.
        std::map<double, double> amplitude;
        for (const double rate : {48000.0, 44100.0})
        {
            SCOPED_TRACE(rate);
            std::vector<float> tone(static_cast<std::size_t>(seconds * rate));
            for (std::size_t i = 0; i < tone.size(); ++i)
                tone[i] = 0.25f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / rate));
            writeWav(folder.file("tone.wav"), rate, {tone, tone});
            const HarnessRun run =
                render(folder, showcaseArguments(preset, folder.file("tone.wav"), folder.file("out.wav")));
            ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
            const Audio output = readWav(folder.file("out.wav"));
            ASSERT_EQ(output.channels.size(), 2u);
            ASSERT_EQ(output.sampleRate, rate);
            amplitude[rate] = toneAmplitude(output.channels[0], 1000.0, rate, std::size_t(from * rate),
                                            std::size_t(window * rate));
            // Makes sure that there is a tone to compare: a ratio of two near-silent outputs would
            // say nothing.
            EXPECT_GT(amplitude[rate], 1e-2);
        }
        // The ratio of the amplitudes in dB must be within 0.1 of zero, which allows the two rates
        // to differ by about 1.2 percent.
        EXPECT_NEAR(20.0 * std::log10(amplitude[44100.0] / amplitude[48000.0]), 0.0, 0.1);
    }
}

} // namespace renderTest
