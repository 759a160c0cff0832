#include "dsp/convolution/impulseLoader.h"

#include "support/logLines.h"
#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace impulseLoaderTest
{
namespace
{
using testSupport::TempFolder;
using Channels = std::vector<std::vector<float>>;

constexpr int sourceLength = 2000;

dsp::ResolvedItemData item(const std::string& path)
{
    return dsp::ResolvedItemData{"impulse", LocalDataRef{path}, {}};
}

// Two different decaying noises, the right one louder, so that a swap of
// channels or a normalisation per channel shows.
Channels sourceSignal(int channels, int length = sourceLength)
{
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Channels signal(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(length)));
    for (std::size_t c = 0; c < signal.size(); ++c)
        for (std::size_t n = 0; n < signal[c].size(); ++n)
            signal[c][n] = std::clamp((c == 1 ? 0.4f : 0.2f) * noise(random) * std::exp(-float(n) / 400.0f),
                                      -0.99f, 0.99f);
    return signal;
}

std::string interleavedBytes(const Channels& signal)
{
    std::string bytes;
    for (std::size_t n = 0; n < signal[0].size(); ++n)
        for (const auto& channel : signal)
            bytes.append(reinterpret_cast<const char*>(&channel[n]), sizeof(float));
    return bytes;
}

// sox turns raw 32-bit float samples into the file; options choose the
// format's sample width or encoding. No dither, so integer files are the
// samples rounded.
std::string soxFile(const TempFolder& folder, const std::string& name, const Channels& signal, int rate,
                    const std::string& options = "")
{
    const auto raw = folder.write(name + ".f32", interleavedBytes(signal));
    const auto target = folder.file(name);
    const std::string command = "sox -D -t f32 -r " + std::to_string(rate) + " -c " +
                                std::to_string(signal.size()) + " '" + raw + "' " + options + " '" + target +
                                "' 2>&1";
    EXPECT_TRUE(testSupport::runCommand(command).has_value()) << command;
    return target;
}

void appendLe(std::string& bytes, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A WAV file written field by field, for headers no encoder would write.
struct WavHeader
{
    std::uint16_t format = 1; // 1 integer, 3 float
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    std::uint32_t dataBytes = 0; // what the header claims
};

std::string wavBytes(const WavHeader& h, const std::string& data)
{
    std::string bytes = "RIFF";
    appendLe(bytes, static_cast<std::uint32_t>(std::min<std::uint64_t>(36ull + h.dataBytes, 0xffffffffu)), 4);
    bytes += "WAVEfmt ";
    appendLe(bytes, 16, 4);
    appendLe(bytes, h.format, 2);
    appendLe(bytes, h.channels, 2);
    appendLe(bytes, h.rate, 4);
    appendLe(bytes, h.rate * h.channels * h.bits / 8u, 4);
    appendLe(bytes, h.channels * h.bits / 8u, 2);
    appendLe(bytes, h.bits, 2);
    bytes += "data";
    appendLe(bytes, h.dataBytes, 4);
    return bytes + data;
}

std::string floatWav(const std::vector<float>& monoSamples)
{
    std::string data(reinterpret_cast<const char*>(monoSamples.data()), monoSamples.size() * sizeof(float));
    return wavBytes({3, 1, 48000, 32, static_cast<std::uint32_t>(data.size())}, data);
}

std::string pcm16Wav(int frames, int channels, std::uint32_t claimedBytes, std::uint32_t rate = 48000)
{
    std::string data;
    for (int i = 0; i < frames * channels; ++i)
        appendLe(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 - (i * 37) % 16000)), 2);
    return wavBytes({1, static_cast<std::uint16_t>(channels), rate, 16, claimedBytes}, data);
}

// A valid 16-bit stereo file with a metadata chunk before its samples whose
// length field claims far more than the file holds.
std::string forgedChunkWav(const char* chunk, std::uint32_t claimedLength)
{
    const std::string valid = pcm16Wav(100, 2, 400);
    std::string forged = valid.substr(0, 36) + chunk;
    appendLe(forged, claimedLength, 4);
    forged += std::string(64, '\0') + valid.substr(36);
    forged.replace(4, 4, std::string("\xff\xff\xff\x7f", 4)); // RIFF size: up to the end
    return forged;
}

// The same for AIFF: an instrument chunk ahead of the format chunk.
std::string forgedChunkAiff(std::uint32_t claimedLength)
{
    std::string bytes = "FORM\x7f\xff\xff\xff"
                        "AIFFINST";
    for (int i = 3; i >= 0; --i)
        bytes.push_back(static_cast<char>((claimedLength >> (8 * i)) & 0xff));
    return bytes + std::string(64, '\0');
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a FLAC file's first audio frame starts: after "fLaC" and the metadata
// blocks, the last of which has the top bit of its type byte set.
std::size_t flacFramesStart(const std::string& bytes)
{
    std::size_t at = 4;
    for (bool last = false; !last && at + 4 <= bytes.size();)
    {
        const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
        last = (byte(at) & 0x80) != 0;
        at += 4 + (byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    }
    return at;
}

// A FLAC file whose STREAMINFO announces 2^36 - 1 samples (about 16 days at
// 48 kHz) while its frames hold the 2000 the encoder wrote.
std::string forgedLengthFlac(const std::string& flacPath)
{
    std::string bytes = fileBytes(flacPath);
    EXPECT_EQ(bytes.substr(0, 4), "fLaC");
    bytes[21] = static_cast<char>(bytes[21] | 0x0f); // the 36-bit total samples of STREAMINFO
    for (std::size_t i = 22; i < 26; ++i)
        bytes[i] = '\xff';
    return bytes;
}

void appendBe(std::string& bytes, std::uint32_t value, int size)
{
    for (int i = size - 1; i >= 0; --i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An AIFF (or AIFF-C, with a compression type) file of 100 stereo frames at
// 48 kHz, written chunk by chunk; withSound false leaves out the SSND chunk
// that holds the samples.
std::string aiffBytes(std::uint16_t bits, bool withSound, const char* compression = nullptr)
{
    std::string comm;
    appendBe(comm, 2, 2);   // channels
    appendBe(comm, 100, 4); // frames
    appendBe(comm, bits, 2);
    comm += std::string("\x40\x0e\xbb\x80\0\0\0\0\0\0", 10); // 48000 as an 80-bit extended float
    if (compression != nullptr)
        comm += std::string(compression, 4) + std::string("\0\0", 2); // the type and an empty name
    std::string body = compression != nullptr ? "AIFC" : "AIFF";
    body += "COMM";
    appendBe(body, static_cast<std::uint32_t>(comm.size()), 4);
    body += comm;
    if (withSound)
    {
        const std::uint32_t soundBytes = 100u * 2u * bits / 8u;
        body += "SSND";
        appendBe(body, 8 + soundBytes, 4);
        appendBe(body, 0, 4); // offset
        appendBe(body, 0, 4); // block size
        for (std::uint32_t i = 0; i < soundBytes; ++i)
            body.push_back(static_cast<char>((i * 37) & 0x7f));
    }
    std::string bytes = "FORM";
    appendBe(bytes, static_cast<std::uint32_t>(body.size()), 4);
    return bytes + body;
}

double energy(const juce::AudioBuffer<float>& buffer, int channel)
{
    double sum = 0.0;
    for (int n = 0; n < buffer.getNumSamples(); ++n)
        sum += double(buffer.getSample(channel, n)) * buffer.getSample(channel, n);
    return sum;
}

double loudestEnergy(const juce::AudioBuffer<float>& buffer)
{
    return std::max(energy(buffer, 0), energy(buffer, 1));
}

bool sameChannels(const juce::AudioBuffer<float>& buffer)
{
    for (int n = 0; n < buffer.getNumSamples(); ++n)
        if (buffer.getSample(0, n) != buffer.getSample(1, n))
            return false;
    return true;
}

bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int n = 0; n < buffer.getNumSamples(); ++n)
            if (!std::isfinite(buffer.getSample(c, n)))
                return false;
    return true;
}

bool loggedFailure(testSupport::LogLines& log)
{
    for (const auto& line : log.errors())
        if (line.rfind("ERROR: Failed to load impulse response (impulseLoader.cpp:", 0) == 0)
            return true;
    return false;
}

template <typename F> std::string errorOf(F&& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(no error)";
}

class ImpulseLoader : public testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_TOOL(testSupport::haveProgram("sox"), "sox");
    }

    TempFolder folder{"gravelume-impulse"};
};

// Every format and sample width, mono and stereo, at the convolvers' rate and
// at 44.1 kHz. Lossless files at 48 kHz must come back as the source scaled
// by one gain, the one that gives the louder channel unit energy.
TEST_F(ImpulseLoader, LoadsEveryFormatAsTwoChannelsWithTheLouderAtUnitEnergy)
{
    struct FileCase
    {
        const char* name;
        int channels;
        int rate;
        const char* options;
        double tolerance; // against the scaled source; 0: lossy, not compared
    };
    const FileCase cases[] = {
        {"mono16.wav", 1, 48000, "-b 16", 2e-4},
        {"stereo24.wav", 2, 48000, "-b 24", 1e-6},
        {"stereo32.wav", 2, 48000, "-b 32 -e signed-integer", 1e-6},
        {"stereoFloat.wav", 2, 48000, "-b 32 -e floating-point", 1e-7},
        {"stereo16.aiff", 2, 48000, "-b 16", 2e-4},
        {"stereo24.flac", 2, 48000, "-b 24", 1e-6},
        {"mono16.flac", 1, 48000, "-b 16", 2e-4},
        {"stereo.ogg", 2, 48000, "", 0.0},
        {"fourChannels.wav", 4, 48000, "-b 24", 1e-6},
        {"stereo44k.wav", 2, 44100, "-b 24", 0.0},
        {"mono44k.flac", 1, 44100, "-b 16", 0.0},
        {"stereo44k.ogg", 2, 44100, "", 0.0},
        {"stereo44k.aiff", 2, 44100, "-b 24", 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Channels source = sourceSignal(c.channels);
        const auto path = soxFile(folder, c.name, source, c.rate, c.options);
        const auto impulse = loadImpulseResponse(item(path), 0, 48000.0);

        ASSERT_EQ(impulse.getNumChannels(), 2);
        const int expectedLength =
            c.rate == 48000 ? sourceLength : static_cast<int>(std::lround(sourceLength * 48000.0 / c.rate));
        EXPECT_EQ(impulse.getNumSamples(), expectedLength);
        EXPECT_NEAR(loudestEnergy(impulse), 1.0, 1e-5);
        if (c.channels == 1)
            EXPECT_TRUE(sameChannels(impulse));
        else
            EXPECT_GT(energy(impulse, 1), 2.0 * energy(impulse, 0)) << "the right channel is the louder";

        if (c.tolerance > 0.0)
        {
            double loudest = 0.0;
            for (std::size_t ch = 0; ch < std::min<std::size_t>(source.size(), 2); ++ch)
            {
                double sum = 0.0;
                for (const float s : source[ch])
                    sum += double(s) * s;
                loudest = std::max(loudest, sum);
            }
            const double gain = 1.0 / std::sqrt(loudest);
            double worst = 0.0;
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::size_t n = 0; n < std::size_t{sourceLength}; ++n)
                    worst = std::max(worst, std::abs(impulse.getSample(int(ch), int(n)) -
                                                     source[c.channels == 1 ? 0 : ch][n] * gain));
            EXPECT_LT(worst, c.tolerance);
        }
    }
}

TEST_F(ImpulseLoader, SilenceKeepsUnityGainAndStaysSilent)
{
    const auto path = soxFile(folder, "zero.wav", Channels(2, std::vector<float>(std::size_t{sourceLength}, 0.0f)), 48000, "-b 16");
    const auto impulse = loadImpulseResponse(item(path), 0, 48000.0);
    ASSERT_EQ(impulse.getNumChannels(), 2);
    EXPECT_EQ(impulse.getNumSamples(), sourceLength);
    EXPECT_EQ(loudestEnergy(impulse), 0.0);
}

// Normalised first, then cut: the kept start is the start of the whole
// normalised impulse.
TEST_F(ImpulseLoader, TheMaximumLengthCutsAfterNormalising)
{
    const auto path = soxFile(folder, "long.wav", sourceSignal(2, 8000), 44100, "-b 24");
    const auto whole = loadImpulseResponse(item(path), 0, 48000.0);
    const auto cut = loadImpulseResponse(item(path), 4096, 48000.0);
    ASSERT_EQ(whole.getNumSamples(), std::lround(8000 * 48000.0 / 44100));
    ASSERT_EQ(cut.getNumChannels(), 2);
    ASSERT_EQ(cut.getNumSamples(), 4096);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < 4096; ++n)
            ASSERT_EQ(cut.getSample(ch, n), whole.getSample(ch, n));
    EXPECT_EQ(loadImpulseResponse(item(path), 100000, 48000.0).getNumSamples(), whole.getNumSamples());
}

// What is not readable audio gives the empty impulse and the error line, never
// a crash, a hang or a non-finite sample.
TEST_F(ImpulseLoader, UnreadableAudioGivesTheEmptyImpulseAndLogsIt)
{
    std::mt19937 random(9);
    std::string garbage(4096, '\0');
    for (auto& b : garbage)
        b = static_cast<char>(random());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string validWav = pcm16Wav(100, 2, 400);

    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", garbage},
        {"empty file", ""},
        {"cut inside the header", validWav.substr(0, 30)},
        {"header without samples", pcm16Wav(0, 2, 0)},
        {"rate 0", pcm16Wav(100, 2, 400, 0)},
        {"rate 10 Hz", pcm16Wav(100, 2, 400, 10)},
        {"rate 4 GHz", pcm16Wav(100, 2, 400, 4000000000u)},
        {"rate 2 MHz", pcm16Wav(100, 2, 400, 2000000)},
        // Wider frames than JUCE's WAV reader can take would make it loop for ever.
        {"5000 channels", pcm16Wav(2, 5000, 20000)},
        {"NaN sample", floatWav({0.5f, nan, 0.25f})},
        {"infinite sample", floatWav({0.5f, -inf, 0.25f})},
        {"12-bit samples", wavBytes({1, 1, 48000, 12, 300}, std::string(300, '\x10'))},
        {"metadata chunk claiming 4 GB", forgedChunkWav("smpl", 0xfffffff0u)},
        {"metadata chunk claiming 2 GB", forgedChunkWav("bext", 0x7ffffff0u)},
        {"AIFF metadata chunk claiming 4 GB", forgedChunkAiff(0xfffffff0u)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testSupport::LogLines log;
        const auto impulse = loadImpulseResponse(item(folder.write("bad.wav", c.bytes)), 4096, 48000.0);
        EXPECT_EQ(impulse.getNumChannels(), 0);
        EXPECT_EQ(impulse.getNumSamples(), 0);
        EXPECT_TRUE(loggedFailure(log));
    }
}

// Files that decode without a complaint from JUCE's readers but hold less,
// or other, audio than they say: a damaged FLAC stream (JUCE's reader plays
// silence for what it cannot decode), an AIFF file without its sound chunk
// (its samples would be read from an undefined position) and floating-point
// samples of a width no format defines (read as integers). Each is refused
// with its reason, never loaded as silence or noise.
TEST_F(ImpulseLoader, DamagedFilesAreRefusedWithTheirReasonInsteadOfPlayingSilence)
{
    const std::string flac = fileBytes(soxFile(folder, "good.flac", sourceSignal(1, 20000), 48000, "-b 16"));
    const std::size_t frames = flacFramesStart(flac);
    ASSERT_LT(frames + 1000, flac.size());
    std::string flipped = flac;
    flipped[frames + (flac.size() - frames) / 2] ^= '\x5a';
    const std::string withoutData = pcm16Wav(100, 2, 400).substr(0, 36);

    const struct
    {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"FLAC cut in its frames", flac.substr(0, frames + (flac.size() - frames) / 2), "cut short"},
        {"FLAC cut one byte short", flac.substr(0, flac.size() - 1), "cut short"},
        {"FLAC header alone", flac.substr(0, frames), "cut short"},
        {"FLAC with a byte flipped in its frames", flipped, "damaged"},
        {"FLAC announcing 16 days", forgedLengthFlac(soxFile(folder, "short.flac", sourceSignal(1), 48000, "-b 16")),
         "cut short"},
        {"FLAC after garbage", "garbage!" + flac, "damaged"},
        {"AIFF without a sound chunk", aiffBytes(16, false), "no SSND chunk"},
        {"WAV without a data chunk", withoutData, "no data chunk"},
        {"8-bit floating-point WAV", wavBytes({3, 2, 48000, 8, 200}, std::string(200, '\x30')),
         "8-bit floating-point samples are not supported"},
        {"16-bit floating-point WAV", wavBytes({3, 2, 48000, 16, 400}, std::string(400, '\x30')),
         "16-bit floating-point samples are not supported"},
        {"16-bit floating-point AIFF-C", aiffBytes(16, true, "fl32"),
         "16-bit floating-point samples are not supported"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testSupport::LogLines log;
        const auto path = folder.write("damaged", c.bytes);
        const auto impulse = loadImpulseResponse(item(path), 0, 48000.0);
        EXPECT_EQ(impulse.getNumChannels(), 0);
        EXPECT_EQ(impulse.getNumSamples(), 0);
        EXPECT_TRUE(loggedFailure(log));
        const auto lines = log.all();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("WARNING: Impulse response " + path + " refused: ", 0) == 0 &&
                   line.find(c.reason) != std::string::npos;
        })) << (lines.empty() ? "(nothing logged)" : lines.front());
        EXPECT_EQ(errorOf([&] { readAudioFile(path); }), "Failed to read audio file: " + path);
    }

    // The same files whole still load, as the 32-bit floating-point width does.
    const struct
    {
        const char* name;
        std::string bytes;
    } good[] = {
        {"FLAC", flac},
        {"AIFF", aiffBytes(16, true)},
        {"32-bit floating-point AIFF-C", aiffBytes(32, true, "fl32")},
        {"32-bit floating-point WAV", floatWav(std::vector<float>(100, 0.25f))},
    };
    for (const auto& c : good)
    {
        SCOPED_TRACE(c.name);
        testSupport::LogLines log;
        const auto impulse = loadImpulseResponse(item(folder.write("good", c.bytes)), 0, 48000.0);
        EXPECT_EQ(impulse.getNumChannels(), 2);
        EXPECT_GE(impulse.getNumSamples(), 100);
        EXPECT_NEAR(loudestEnergy(impulse), 1.0, 1e-5);
        EXPECT_TRUE(log.errors().empty());
    }
}

// Every byte of a FLAC file's frames is covered by a checksum: whichever one
// is changed, the file is refused rather than played with a gap.
TEST_F(ImpulseLoader, AFlacFileWithAnyOneByteOfItsFramesChangedIsRefused)
{
    const std::string flac = fileBytes(soxFile(folder, "good.flac", sourceSignal(2, 6000), 48000, "-b 16"));
    const std::size_t frames = flacFramesStart(flac);
    ASSERT_LT(frames, flac.size());
    int loaded = 0;
    std::size_t firstLoaded = 0;
    for (std::size_t at = frames; at < flac.size(); at += 7)
    {
        std::string damaged = flac;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        testSupport::LogLines log;
        if (loadImpulseResponse(item(folder.write("flipped.flac", damaged)), 0, 48000.0).getNumChannels() != 0 &&
            loaded++ == 0)
            firstLoaded = at;
    }
    EXPECT_EQ(loaded, 0) << "first at byte " << firstLoaded << " of " << flac.size();
}

TEST_F(ImpulseLoader, AnAbsurdTargetRateIsRefused)
{
    const auto path = folder.write("ok.wav", pcm16Wav(100, 2, 400));
    for (const double rate : {0.0, -48000.0, 1e12, std::numeric_limits<double>::quiet_NaN()})
    {
        testSupport::LogLines log;
        EXPECT_EQ(loadImpulseResponse(item(path), 0, rate).getNumChannels(), 0) << rate;
        EXPECT_TRUE(loggedFailure(log));
    }
}

TEST_F(ImpulseLoader, HugeFiniteSamplesStillGiveAFiniteImpulse)
{
    const auto path = folder.write("huge.wav", floatWav(std::vector<float>(1000, 3e38f)));
    for (const double rate : {48000.0, 44100.0, 96000.0})
        EXPECT_TRUE(allFinite(loadImpulseResponse(item(path), 0, rate))) << rate;
}

// A header that claims more than the file holds: no more is read than the
// file's size can hold, so nothing is allocated for the claim. (The size
// includes the header, so a few frames of silence may follow the real end.)
TEST_F(ImpulseLoader, AHeaderClaimingMoreThanTheFileHoldsReadsWhatIsThere)
{
    const struct
    {
        const char* name;
        std::string bytes;
        int frames;
    } cases[] = {
        // 1000 frames announced, the file cut after 600.
        {"truncated", pcm16Wav(1000, 2, 4000).substr(0, 44 + 600 * 4), 600},
        // Nearly 4 GB announced (hours of audio), 100 frames present.
        {"forged length", pcm16Wav(100, 2, 0xfffffff0u), 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto impulse = loadImpulseResponse(item(folder.write("claim.wav", c.bytes)), 0, 48000.0);
        const auto whole = loadImpulseResponse(item(folder.write("whole.wav", pcm16Wav(c.frames, 2, 4u * static_cast<unsigned>(c.frames)))),
                                               0, 48000.0);
        ASSERT_EQ(impulse.getNumChannels(), 2);
        ASSERT_GE(impulse.getNumSamples(), c.frames);
        EXPECT_LE(impulse.getNumSamples(), static_cast<int>(c.bytes.size() / 4));
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < impulse.getNumSamples(); ++n)
                ASSERT_EQ(impulse.getSample(ch, n), n < c.frames ? whole.getSample(ch, n) : 0.0f) << n;
    }
}

// A compressed file's length cannot be checked against its size: at most the
// first 30 s (at its own rate) are decoded, and the cut is logged.
TEST_F(ImpulseLoader, AtMostThirtySecondsOfAFileAreDecoded)
{
    // Real files of 40 s at 1 kHz, uncompressed and compressed.
    const auto longFile = soxFile(folder, "long.wav", sourceSignal(1, 40000), 1000, "-b 16");
    const auto longFlac = soxFile(folder, "long.flac", sourceSignal(1, 40000), 1000, "-b 16");

    const struct
    {
        const char* name;
        std::string path;
        int expectedLength;
    } cases[] = {
        {"40 s at 1 kHz", longFile, 30 * 48000},
        {"40 s of FLAC at 1 kHz", longFlac, 30 * 48000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testSupport::LogLines log;
        const auto impulse = loadImpulseResponse(item(c.path), 0, 48000.0);
        ASSERT_EQ(impulse.getNumChannels(), 2);
        EXPECT_EQ(impulse.getNumSamples(), c.expectedLength);
        EXPECT_NEAR(loudestEnergy(impulse), 1.0, 1e-5);
        const auto lines = log.all();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line)
                                { return line.find("WARNING: ") == 0 && line.find("longer than 30 s") != std::string::npos; }));
    }
}

TEST(ReadBlob, ReadsTheWholeFileByteForByte)
{
    TempFolder folder;
    std::string bytes;
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    const auto path = folder.write("blob.bin", bytes);
    EXPECT_EQ(readBlobData(item(path)), bytes);
    const auto asBytes = readBlobBytes(item(path));
    EXPECT_EQ(std::string(asBytes.begin(), asBytes.end()), bytes);
    EXPECT_EQ(readBlobData(item(folder.write("empty.bin", ""))), "");
}

TEST(ReadBlob, AFileThatCannotBeOpenedFails)
{
    TempFolder folder;
    for (const std::string& path : {folder.file("missing.bin"), std::string(), folder.path.string()})
    {
        EXPECT_EQ(errorOf([&] { readBlobData(item(path)); }), "Failed to open file") << path;
        EXPECT_EQ(errorOf([&] { readBlobBytes(item(path)); }), "Failed to open file") << path;
        EXPECT_EQ(errorOf([&] { loadImpulseResponse(item(path), 0, 48000.0); }), "Failed to open file") << path;
    }
}

// A file of several gigabytes (sparse: it takes no disk space) is refused
// before anything is allocated for it, with its size in the log.
TEST(ReadBlob, AMultiGigabyteFileIsRefused)
{
    TempFolder folder;
    const auto path = folder.file("huge.blob");
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 3ull << 30);

    testSupport::LogLines log;
    EXPECT_EQ(errorOf([&] { readBlobData(item(path)); }), "File too large");
    EXPECT_EQ(errorOf([&] { readBlobBytes(item(path)); }), "File too large");
    EXPECT_EQ(errorOf([&] { loadImpulseResponse(item(path), 0, 48000.0); }), "File too large");
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("3221225472 bytes"), std::string::npos) << errors[0];

    std::filesystem::resize_file(path, impulseLoader::maxBlobFileBytes + 1);
    EXPECT_EQ(errorOf([&] { readBlobBytes(item(path)); }), "File too large");
}

class ReadAudioFile : public ImpulseLoader
{
};

TEST_F(ReadAudioFile, ReturnsTheFirstChannelAtTheFilesOwnRate)
{
    const Channels source = sourceSignal(2);
    const struct
    {
        const char* name;
        int rate;
        const char* options;
        float tolerance; // 0: lossy, only the length is compared
    } cases[] = {
        {"float.wav", 48000, "-b 32 -e floating-point", 1e-7f}, // sox works in 32-bit integers
        {"int24.aiff", 44100, "-b 24", 1e-6f},
        {"int16.flac", 96000, "-b 16", 5e-5f},
        {"vorbis.ogg", 44100, "", -1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto samples = readAudioFile(soxFile(folder, c.name, source, c.rate, c.options));
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(sourceLength));
        if (c.tolerance < 0.0f)
            continue;
        for (std::size_t n = 0; n < std::size_t{sourceLength}; ++n)
            ASSERT_NEAR(samples[n], source[0][n], c.tolerance) << n;
    }
}

TEST_F(ReadAudioFile, FailsWithThePathForAnythingButReadableAudio)
{
    const std::string forged = forgedLengthFlac(soxFile(folder, "forged.flac", sourceSignal(1), 48000, "-b 16"));

    const std::string paths[] = {
        folder.file("missing.wav"),
        folder.write("text.wav", "not audio at all"),
        folder.write("nan.wav", floatWav({0.1f, std::numeric_limits<float>::quiet_NaN()})),
        folder.write("rate0.wav", pcm16Wav(100, 1, 200, 0)),
        // Far more samples than any check recording: refused, not allocated.
        folder.write("forged.flac", forged),
    };
    for (const auto& path : paths)
        EXPECT_EQ(errorOf([&] { readAudioFile(path); }), "Failed to read audio file: " + path);
}

// Correlation peak.
std::vector<float> delayed(const std::vector<float>& x, std::size_t length, std::initializer_list<std::pair<std::size_t, float>> taps)
{
    std::vector<float> y(length, 0.0f);
    for (const auto& [delay, gain] : taps)
        for (std::size_t n = 0; n < x.size() && n + delay < length; ++n)
            y[n + delay] += gain * x[n];
    return y;
}

TEST(FindCorrelationPeak, FindsTheLagOfTheRecordingBehindTheReference)
{
    const auto reference = testSupport::gaussianNoise(4096, 1, 0.3f);
    const auto click = std::vector<float>{1.0f};
    const struct
    {
        const char* name;
        std::vector<float> reference;
        std::vector<float> recording;
        int lag;
    } cases[] = {
        {"300 samples late", reference, delayed(reference, 8192, {{300, 0.8f}}), 300},
        {"equal echoes at 300 and 900", reference, delayed(reference, 8192, {{300, 0.5f}, {900, 0.5f}}), 300},
        {"a louder echo after the direct path", reference, delayed(reference, 8192, {{300, 0.4f}, {1700, 0.5f}}),
         300},
        {"a click 16382 late", click, delayed(click, 20000, {{16382, 1.0f}}), 16382},
        {"a click 7 late, in a short pair", click, delayed(click, 64, {{7, 1.0f}}), 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findCorrelationPeak(c.reference, c.recording), c.lag) << c.name;
}

TEST(FindCorrelationPeak, SilenceAndEmptyInputsHaveNoPeak)
{
    const struct
    {
        const char* name;
        std::vector<float> reference;
        std::vector<float> recording;
    } cases[] = {
        {"silent recording", testSupport::gaussianNoise(1024, 2, 0.3f), std::vector<float>(4096, 0.0f)},
        {"silent reference", std::vector<float>(4096, 0.0f), testSupport::gaussianNoise(1024, 2, 0.3f)},
        {"empty recording", testSupport::gaussianNoise(1024, 2, 0.3f), {}},
        {"empty reference", {}, testSupport::gaussianNoise(1024, 2, 0.3f)},
        {"both empty", {}, {}},
        {"not a number", std::vector<float>(64, std::numeric_limits<float>::quiet_NaN()),
         testSupport::gaussianNoise(64, 3, 0.3f)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { findCorrelationPeak(c.reference, c.recording); }), "No correlation peaks found")
            << c.name;
}

// Only lags 1 to 16382 can be peaks (16383 has no right neighbour in the kept
// part): a copy later than that is never found. What is left is rounding noise
// or sidelobes, which may give some earlier lag or none.
TEST(FindCorrelationPeak, LagsOf16383OrMoreAreNeverFound)
{
    const std::vector<float> click{1.0f};
    const auto reference = testSupport::gaussianNoise(2048, 4, 0.3f);
    const struct
    {
        const char* name;
        std::vector<float> reference;
        std::vector<float> recording;
    } cases[] = {
        {"a click 16383 late", click, delayed(click, 20000, {{16383, 1.0f}})},
        {"a click 16384 late", click, delayed(click, 40000, {{16384, 1.0f}})},
        {"a click 30000 late", click, delayed(click, 40000, {{30000, 1.0f}})},
        {"noise 20000 late", reference, delayed(reference, 32768, {{20000, 1.0f}})},
    };
    for (const auto& c : cases)
    {
        try
        {
            EXPECT_LT(findCorrelationPeak(c.reference, c.recording), 16383) << c.name;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "No correlation peaks found") << c.name;
        }
    }
}

} // namespace

} // namespace impulseLoaderTest
