// Damaged and odd impulse files, and presets of many reverbs, through the
// gravelume-render harness: the engine's real chain, a library folder and a
// preset, as a user meets them.

#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace hostileImpulsesTest
{
using nlohmann::json;

namespace
{

// The macro must expand to a string literal, because the tool's path is joined to it at compile
// time.
const std::string harness = GRAVELUME_BINARY_DIR "/tools/gravelume-render";

using Channels = std::vector<std::vector<float>>;

// Writes 32-bit samples, which JUCE stores as floating point in a WAV file. `channels` must hold
// at least one channel and all must be equally long, since the first one's length is used for
// every pointer. A failed ASSERT returns from this helper only, so the calling test records the
// failure but runs on.
void writeWav(const std::string& path, double rate, const Channels& channels)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A JUCE FileOutputStream opens an existing file at its end, so without this a second write
    // would append to the old file.
    juce::File(path).deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    ASSERT_TRUE(stream->openedOk());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned>(channels.size()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    // Once created, the writer owns the stream and deletes it, so the unique_ptr has to let go to
    // avoid a double delete. The release comes after the null check because a failed creation
    // leaves the stream with the caller. The writer's destructor completes the file when the
    // function returns.
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back(channel.data());
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), static_cast<int>(channels.size()),
                                             static_cast<int>(channels.front().size())));
}

// Gives one vector per channel, or an empty result when the file cannot be opened as WAV. The
// tests therefore check the channel count before they index into it.
Channels readWav(const std::string& path)
{
    juce::WavAudioFormat wav;
    // The `true` makes JUCE delete the stream if no reader can be made; otherwise the reader owns
    // it. That is why the stream is released here.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(juce::File(path).createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    Channels channels(reader->numChannels, std::vector<float>(static_cast<std::size_t>(reader->lengthInSamples)));
    std::vector<float*> pointers;
    for (auto& channel : channels)
        pointers.push_back(channel.data());
    reader->read(pointers.data(), static_cast<int>(pointers.size()), 0, static_cast<int>(reader->lengthInSamples));
    return channels;
}

struct HarnessRun
{
    // Stays at -1 when the shell was ended by a signal, so it can't be confused with an exit code.
    int status = -1;
    std::vector<std::string> stderrLines;
};

// Runs the harness once through the shell and waits for it. Arguments are wrapped in single
// quotes, so paths with spaces work but an argument must not itself contain a single quote.
// Standard error goes to stderr.txt in the case's folder, and each run overwrites the one before.
HarnessRun render(const testSupport::TempFolder& folder, const std::vector<std::string>& arguments)
{
    // A render that hangs is killed after 300 seconds and so fails the status check instead of
    // blocking the test run.
    std::string command = "timeout -s KILL 300 '" + harness + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    const std::string errors = folder.file("stderr.txt");
    command += " > /dev/null 2> '" + errors + "'";
    const int raw = std::system(command.c_str());

    HarnessRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(errors);
    // JUCE's start-up banner is dropped, so the remaining lines are messages that the tests can
    // count.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            run.stderrLines.push_back(line);
    return run;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a well-formed UUID from a number: slotId(7) ends in 000000000007. The text is 36
// characters plus the terminator, which fits the 40-byte buffer for numbers up to 12 digits.
std::string slotId(int n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A preset of `count` library blocks in a row, each the given revision.
json chainOf(const std::string& revisionId, int count, const json& params = json::object())
{
    json slots = json::object();
    json routing = json::array();
    for (int n = 1; n <= count; ++n)
    {
        // Instance ids start at 100001, so they stay apart from the slot ids as long as `count` is
        // below 100000. With 1000 blocks the slots use 1 to 1000 and the instances 100001 to
        // 101000.
        slots[slotId(n)] = {{"enabled", true},
                            {"instance",
                             {{"id", slotId(100000 + n)},
                              {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revisionId}}}}},
                              {"params", params}}}};
        // The routing array carries the order of the chain; `slots` is an object keyed by id and
        // says nothing about it.
        routing.push_back({{"type", "slot"}, {"value", slotId(n)}});
    }
    return {{"schemaVersion", 4}, {"graph", {{"slots", slots}, {"routing", routing}}}};
}

// A library folder holding one impulse item of the given type.
void writeLibrary(const testSupport::TempFolder& folder, const std::string& revisionId, const char* type,
                  const std::string& file)
{
    // The file name is relative to the library folder. The revision id has to be the one given to
    // chainOf, as it is the only link between the preset and this item.
    folder.write("library/library.json",
                 json{{"revisions", {{revisionId, {{"type", type}, {"name", "Impulse"}, {"file", file}}}}}}.dump());
}

double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x)
        sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// An empty set of channels also counts as finite, so callers check the size of the output first.
bool allFinite(const Channels& channels)
{
    for (const auto& channel : channels)
        for (const float x : channel)
            if (!std::isfinite(x))
                return false;
    return true;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& start,
                       const std::string& containing = "")
{
    // Searching backwards from position 0 can only match at the start of the line, so text such as
    // "ERROR: " further along does not count.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(start, 0) == 0 && line.find(containing) != std::string::npos;
    }));
}

// Least significant byte first, as WAV needs: 48000 is 0xBB80, so four bytes come out as 80 BB 00
// 00.
void appendLe(std::string& bytes, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Most significant byte first, as AIFF needs: 4800 is 0x12C0, so four bytes come out as 00 00 12
// C0.
void appendBe(std::string& bytes, std::uint32_t value, int size)
{
    for (int i = size - 1; i >= 0; --i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A WAV file of floating-point samples that claim `bits` bits each.
std::string floatWavClaiming(std::uint16_t bits, std::uint32_t frames)
{
    // The header sizes agree with the data, which leaves the sample format as the only odd thing
    // about the file. For 4800 frames, 8 bits give 4800 data bytes and 16 bits give 9600.
    const std::uint32_t dataBytes = frames * bits / 8u;
    std::string bytes = "RIFF";
    // 36 is what follows this field before the samples: 4 bytes of "WAVE", 24 of format chunk and
    // 8 of data chunk header.
    appendLe(bytes, 36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    appendLe(bytes, 16, 4);
    appendLe(bytes, 3, 2); // IEEE float
    appendLe(bytes, 1, 2);
    appendLe(bytes, 48000, 4);
    appendLe(bytes, 48000u * bits / 8u, 4);
    appendLe(bytes, bits / 8u, 2);
    appendLe(bytes, bits, 2);
    bytes += "data";
    appendLe(bytes, dataBytes, 4);
    // A repeatable pattern that is not silence: 0, 53, 106, then 159 & 0x7f = 31, and so on.
    for (std::uint32_t i = 0; i < dataBytes; ++i)
        bytes.push_back(static_cast<char>((i * 53) & 0x7f));
    return bytes;
}

// An AIFF file whose format chunk announces 4800 frames but that has no
// sound chunk to hold them.
std::string aiffWithoutSound()
{
    std::string comm;
    appendBe(comm, 1, 2);
    appendBe(comm, 4800, 4);
    appendBe(comm, 16, 2);
    // The rate is an 80-bit extended float: exponent 0x400E less the bias 16383 is 15, and the
    // mantissa starts with 0xBB80. The explicit length 10 is needed because the zero bytes would
    // otherwise end the string after four.
    comm += std::string("\x40\x0e\xbb\x80\0\0\0\0\0\0", 10); // 48000
    std::string body = "AIFFCOMM";
    appendBe(body, static_cast<std::uint32_t>(comm.size()), 4);
    body += comm;
    std::string bytes = "FORM";
    // The size counts everything after this field: 4 for "AIFF", 8 for the chunk header and 18 for
    // its contents, so 30.
    appendBe(bytes, static_cast<std::uint32_t>(body.size()), 4);
    return bytes + body;
}

// After "fLaC" and the metadata blocks, the last of which has the top bit of
// its type byte set.
std::size_t flacFramesStart(const std::string& bytes)
{
    std::size_t at = 4;
    // Each block has a four-byte header, read only if it lies wholly inside the file. A block
    // length that runs past the end can still give a result beyond it, so the caller checks the
    // result against the file size.
    for (bool last = false; !last && at + 4 <= bytes.size();)
    {
        const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
        last = (byte(at) & 0x80) != 0;
        // The length is 24 bits, big-endian, and excludes the header. A first block of 34 bytes
        // moves `at` from 4 to 42.
        at += 4 + (byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    }
    return at;
}

} // namespace

//==============================================================================
// Impulse files that are damaged, or misdescribe their samples, used as a
// cabinet's impulse through a preset: the render completes (the cabinet plays
// without convolution, the rest of the chain as it is), says which file was
// refused and why, touches no file but its output, and plays the guitar
// rather than silence or misread noise. A whole file of the same kind plays.
TEST(HostileImpulses, DamagedImpulseFilesAreRefusedWithTheirReasonAndTheChainPlaysOn)
{
    REQUIRE_TOOL(testSupport::haveProgram("sox"), "sox");
    testSupport::TempFolder folder;
    // Half a second of stereo noise. Its level is the yardstick for the output of each case.
    const Channels input = testSupport::whiteNoiseChannels(2, 24000, 1, 0.3f);
    writeWav(folder.file("in.wav"), 48000, input);

    // A 20000-sample FLAC impulse, written by sox from raw float samples.
    const auto h = testSupport::decayingNoise(20000, 2, 0.5f, 2000.0);
    // sox is told the format, rate and channel count on its command line, as raw samples have no
    // header. -D turns dither off, so the 16-bit file does not depend on random noise.
    folder.write("h.f32", std::string(reinterpret_cast<const char*>(h.data()), h.size() * sizeof(float)));
    ASSERT_TRUE(testSupport::runCommand("sox -D -t f32 -r 48000 -c 1 '" + folder.file("h.f32") + "' -b 16 '" +
                                        folder.file("good.flac") + "' 2>&1"));
    const std::string flac = fileBytes(folder.file("good.flac"));
    const std::size_t frames = flacFramesStart(flac);
    // Makes sure there is enough frame data for the midpoint used below to fall well inside it.
    ASSERT_LT(frames + 1000, flac.size());
    std::string flipped = flac;
    // Changes a single bit halfway through the frames. The length and the metadata stay right, so
    // only decoding or checking the audio can reveal it. With frames starting at 100 in a file of
    // 1100 bytes, this is byte 600, and the cut file keeps the first 600 bytes.
    flipped[frames + (flac.size() - frames) / 2] ^= '\x10';

    const std::string revision = "018f0000-0000-7000-8000-0000000000e1";
    // One preset serves all the cases: it names the revision, and each case points that revision
    // at its own file.
    folder.write("chain.json", chainOf(revision, 1).dump());

    const struct
    {
        const char* name;
        const char* file;
        std::string bytes;
        const char* reason; // nullptr: the file is whole and plays
    } cases[] = {
        {"FLAC cut in its frames", "cut.flac", flac.substr(0, frames + (flac.size() - frames) / 2), "cut short"},
        {"FLAC header alone", "header.flac", flac.substr(0, frames), "cut short"},
        {"FLAC with one byte flipped", "flipped.flac", flipped, "damaged"},
        {"AIFF without a sound chunk", "nosound.aiff", aiffWithoutSound(), "no SSND chunk"},
        {"8-bit floating-point WAV", "float8.wav", floatWavClaiming(8, 4800),
         "8-bit floating-point samples are not supported"},
        {"16-bit floating-point WAV", "float16.wav", floatWavClaiming(16, 4800),
         "16-bit floating-point samples are not supported"},
        {"the whole FLAC", "whole.flac", flac, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("irs/") + c.file;
        folder.write("library/" + file, c.bytes);
        writeLibrary(folder, revision, "CabIR", file);
        // An output name for each case keeps a result from an earlier case from being read in its
        // place.
        const std::string out = folder.file(std::string("out-") + c.file + ".wav");

        const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library",
                                               folder.file("library"), "--in", folder.file("in.wav"), "--out", out});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        EXPECT_EQ(fileBytes(folder.file("library/" + file)), c.bytes) << "the impulse is left as it was";
        const Channels output = readWav(out);
        ASSERT_EQ(output.size(), 2u);
        // With a tail of 0 the output must be exactly as long as the input.
        ASSERT_EQ(output[0].size(), input[0].size());
        EXPECT_TRUE(allFinite(output));
        // The bound is loose, about -14 dB, because it has to hold both for a chain without
        // convolution and for the whole FLAC, whose impulse changes the level.
        for (std::size_t ch = 0; ch < 2; ++ch)
            EXPECT_GT(rms(output[ch]), 0.2 * rms(input[ch])) << "channel " << ch << " is not silent";

        // The control case: the same setup with undamaged bytes must report nothing, which shows
        // that the refusals come from the damage and not from the library or the preset.
        if (c.reason == nullptr)
        {
            EXPECT_EQ(countLines(run.stderrLines, "ERROR: "), 0u);
            EXPECT_EQ(countLines(run.stderrLines, "WARNING: "), 0u);
            continue;
        }
        // The counts must be exactly 1, so a refusal repeated for each channel or each block would
        // fail too. One warning line may satisfy both this check and the next, as it can carry the
        // file name and the reason together.
        EXPECT_EQ(countLines(run.stderrLines, "WARNING: Impulse response ", std::string(c.file) + " refused: "), 1u);
        EXPECT_EQ(countLines(run.stderrLines, "WARNING: ", c.reason), 1u);
        EXPECT_EQ(countLines(run.stderrLines, "ERROR: Failed to load impulse response"), 1u);
    }
    // Nothing beside the outputs and the harness's standard error appeared.
    std::size_t names = 0;
    // Looks at the top level only, which is where the outputs are written. Each matching name adds
    // 1.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path))
        names += entry.path().filename().string().rfind(".gravelume-render-", 0) == 0;
    EXPECT_EQ(names, 0u) << "no temporary file is left behind";
}

//==============================================================================
// An offline render waits for every reverb's tail by design: the tail plays
// in full and nothing is reported, whatever the host block size.
TEST(HostileImpulses, AnOfflineRenderOfAReverbWaitsForItsTailAndSaysNothing)
{
    testSupport::TempFolder folder;
    writeWav(folder.file("in.wav"), 48000, testSupport::whiteNoiseChannels(2, 3 * 48000, 3, 0.3f));
    // Three seconds of impulse, 144000 samples per channel, decay slowly enough that the tail is a
    // large part of the sound. The two seeds make the channels differ.
    writeWav(folder.file("library/irs/hall.wav"), 48000,
             {testSupport::decayingNoise(3 * 48000, 4, 0.5f, 30000.0),
              testSupport::decayingNoise(3 * 48000, 5, 0.5f, 30000.0)});
    const std::string revision = "018f0000-0000-7000-8000-0000000000e2";
    writeLibrary(folder, revision, "ReverbIR", "irs/hall.wav");
    // A mix of 1 leaves no dry signal to cover a tail that is late or missing.
    folder.write("chain.json", chainOf(revision, 1, {{"mix", {{"type", "double"}, {"value", 1.0}}}}).dump());

    std::vector<Channels> outputs;
    for (const char* block : {"64", "512", "4096"})
    {
        SCOPED_TRACE(block);
        const std::string out = folder.file(std::string("out-") + block + ".wav");
        const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library", folder.file("library"),
                                               "--in", folder.file("in.wav"), "--out", out, "--block", block});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        // The message after << is evaluated only if the check fails, and then at least one line
        // exists, so front() is never called on an empty list here.
        EXPECT_EQ(countLines(run.stderrLines, "WARNING: "), 0u) << run.stderrLines.front();
        EXPECT_EQ(countLines(run.stderrLines, "ERROR: "), 0u) << run.stderrLines.front();
        outputs.push_back(readWav(out));
        ASSERT_EQ(outputs.back().size(), 2u);
    }
    // The 64-sample run is the reference for the other two. A tail block that missed its deadline
    // in one run would show as a large difference.
    for (std::size_t k = 1; k < outputs.size(); ++k)
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            float largest = 0.0f;
            for (std::size_t i = 0; i < outputs[0][ch].size(); ++i)
                largest = std::max(largest, std::abs(outputs[0][ch][i] - outputs[k][ch][i]));
            // Exact equality would be too strict, since floating-point rounding may vary with the
            // block size. 1e-5 is 100 dB below full scale.
            EXPECT_LT(largest, 1e-5f) << "run " << k << " channel " << ch;
        }
}

// A preset of a thousand reverbs builds and plays: their tails share a few
// worker threads instead of starting a thread each. (Dry, so that what comes
// out is the input's level rather than a thousand-fold smear.)
TEST(HostileImpulses, APresetOfAThousandReverbsBuildsAndPlays)
{
    testSupport::TempFolder folder;
    const Channels input = testSupport::whiteNoiseChannels(2, 12000, 6, 0.3f);
    writeWav(folder.file("in.wav"), 48000, input);
    // All thousand blocks refer to this one item. Only the preset grows, not the library.
    writeWav(folder.file("library/irs/room.wav"), 48000,
             {testSupport::decayingNoise(9000, 7, 0.5f, 1500.0), testSupport::decayingNoise(9000, 8, 0.5f, 1500.0)});
    const std::string revision = "018f0000-0000-7000-8000-0000000000e3";
    writeLibrary(folder, revision, "ReverbIR", "irs/room.wav");
    folder.write("chain.json", chainOf(revision, 1000, {{"mix", {{"type", "double"}, {"value", 0.0}}}}).dump());

    const HarnessRun run = render(folder, {"--tail", "0", "--preset", folder.file("chain.json"), "--library", folder.file("library"),
                                           "--in", folder.file("in.wav"), "--out", folder.file("out.wav"), "--block", "512"});
    ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
    EXPECT_EQ(countLines(run.stderrLines, "WARNING: "), 0u) << run.stderrLines.front();
    EXPECT_EQ(countLines(run.stderrLines, "ERROR: "), 0u) << run.stderrLines.front();
    const Channels output = readWav(folder.file("out.wav"));
    ASSERT_EQ(output.size(), 2u);
    ASSERT_EQ(output[0].size(), input[0].size());
    EXPECT_TRUE(allFinite(output));
    // Half the input level, a tighter bound than for the cabinets, because a dry chain should pass
    // the signal on at about its own level. A block that went silent anywhere in the row would
    // silence everything after it and fail here.
    for (std::size_t ch = 0; ch < 2; ++ch)
        EXPECT_GT(rms(output[ch]), 0.5 * rms(input[ch])) << "channel " << ch;
}

} // namespace hostileImpulsesTest
