#include "dsp/recorderBlock.h"

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace recorderBlockTest
{
namespace fs = std::filesystem;
using testSupport::runCommand;
using testSupport::TempFolder;

namespace
{


bool haveSox()
{
    return fs::exists("/usr/bin/soxi") && fs::exists("/usr/bin/sox");
}
const char* const sox = "/usr/bin/sox and /usr/bin/soxi";

// What sox, an independent reader, finds in a WAV file.
struct WavInfo
{
    int channels = 0;
    int bits = 0;
    long rate = 0;
    long frames = 0;
    std::vector<float> samples; // interleaved
};

WavInfo readWithSox(const std::string& path)
{
    auto field = [&](const char* flag)
    {
        const auto out = runCommand("/usr/bin/soxi " + std::string(flag) + " '" + path + "' 2>/dev/null");
        return out ? std::stol(*out) : -1L;
    };
    WavInfo info;
    info.channels = static_cast<int>(field("-c"));
    info.bits = static_cast<int>(field("-b"));
    info.rate = field("-r");
    info.frames = field("-s");
    if (const auto raw = runCommand("/usr/bin/sox '" + path + "' -t s32 - 2>/dev/null"))
    {
        info.samples.resize(raw->size() / 4);
        for (std::size_t i = 0; i < info.samples.size(); ++i)
        {
            std::int32_t v;
            std::memcpy(&v, raw->data() + 4 * i, 4);
            info.samples[i] = static_cast<float>(v / 2147483648.0);
        }
    }
    return info;
}

// Channel c, sample i of the test signal: distinct values well inside +-1.
float signal(int c, std::uint64_t i)
{
    const float v = static_cast<float>(static_cast<int>(i % 4000) - 2000) / 4096.0f;
    return c == 0 ? v : -0.5f * v;
}

// Feeds total samples of the test signal from sample `from` on, in uneven
// calls, pausing as a real-time source would so the writing thread keeps up.
template <typename Recorder>
void feed(Recorder& recorder, std::uint64_t from, std::uint64_t total, bool pace = true)
{
    constexpr std::size_t channels = Recorder::numChannels;
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(5000));
    std::uint64_t size = 3;
    for (std::uint64_t done = 0; done < total; size = size * 7 % 4999 + 1)
    {
        const auto n = std::min(size, total - done);
        const float* in[channels];
        for (std::size_t c = 0; c < channels; ++c)
        {
            for (std::uint64_t i = 0; i < n; ++i)
                buffers[c][i] = signal(static_cast<int>(c), from + done + i);
            in[c] = buffers[c].data();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pace && recorder.samplesRecorded - recorder.samplesWritten > 16384 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        recorder.process(in, nullptr, {n, 48000.0f});
        done += n;
    }
}

void expectSignal(const WavInfo& wav, std::size_t channels, std::uint64_t frames)
{
    ASSERT_EQ(wav.samples.size(), frames * channels);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            wrong +=
                std::abs(wav.samples[i * channels + c] - signal(static_cast<int>(c), i)) > 1.5f / 8388608.0f;
    EXPECT_EQ(wrong, 0u) << "samples that differ by more than one 24-bit step";
}
} // namespace

template <typename Recorder> class RecorderBlockTest : public testing::Test
{
};
using RecorderTypes = testing::Types<MonoRecorderBlock, StereoRecorderBlock>;
TYPED_TEST_SUITE(RecorderBlockTest, RecorderTypes);

TYPED_TEST(RecorderBlockTest, StopsAtTheSampleLimitAndWritesExactlyThat)
{
    REQUIRE_TOOL(haveSox(), sox);
    TempFolder folder;
    const auto path = folder.file("take.wav");
    TypeParam recorder;
    recorder.prepare({128, 48000.0f});
    ASSERT_TRUE(recorder.startRecording(path, 48000));
    EXPECT_FALSE(recorder.recording) << "armed, not started";
    recorder.recording = true;

    feed(recorder, 0, 60000);
    EXPECT_TRUE(recorder.limitReached);
    EXPECT_FALSE(recorder.recording);
    EXPECT_FALSE(recorder.overflow);
    EXPECT_FALSE(recorder.writeFailed);
    EXPECT_EQ(recorder.samplesRecorded.load(), 48000u);

    recorder.stopRecording();
    EXPECT_EQ(recorder.samplesWritten.load(), 48000u);
    const auto wav = readWithSox(path);
    EXPECT_EQ(wav.channels, TypeParam::numChannels);
    EXPECT_EQ(wav.bits, 24);
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.frames, 48000);
    expectSignal(wav, TypeParam::numChannels, 48000);
}

TYPED_TEST(RecorderBlockTest, OverflowStopsAndKeepsWhatFitted)
{
    TempFolder folder;
    TypeParam recorder;
    recorder.prepare({128, 48000.0f});
    ASSERT_TRUE(recorder.startRecording(folder.file("burst.wav"), TypeParam::noLimit));
    recorder.recording = true;
    // Far more than the rings hold, in one call: the writing thread cannot have caught up.
    feed(recorder, 0, 40000 + 32768, false);
    EXPECT_TRUE(recorder.overflow);
    EXPECT_FALSE(recorder.recording);
    EXPECT_FALSE(recorder.limitReached);
    const auto accepted = recorder.samplesRecorded.load();
    EXPECT_GE(accepted, 32768u);
    EXPECT_LT(accepted, 40000u + 32768u);
    recorder.stopRecording();
    EXPECT_EQ(recorder.samplesWritten.load(), accepted);
}

TEST(RecorderBlock, NothingIsRecordedWithoutAFile)
{
    TempFolder folder;
    const auto path = folder.file("early.wav");
    StereoRecorderBlock recorder;

    // Before the first prepare there is no rate for the file.
    EXPECT_FALSE(recorder.startRecording(path, 48000));
    EXPECT_TRUE(recorder.writeFailed);
    EXPECT_FALSE(fs::exists(path));

    // Started anyway: the block refuses, rather than counting towards a limit
    // that would be reported as a completed recording.
    recorder.recording = true;
    feed(recorder, 0, 50000, false);
    EXPECT_FALSE(recorder.recording);
    EXPECT_FALSE(recorder.limitReached);
    EXPECT_FALSE(recorder.overflow);
    EXPECT_TRUE(recorder.writeFailed);
    EXPECT_EQ(recorder.samplesRecorded.load(), 0u);
    recorder.stopRecording();
    EXPECT_FALSE(fs::exists(path));

    // Prepared, the same call succeeds and clears the failure.
    recorder.prepare({128, 48000.0f});
    EXPECT_TRUE(recorder.startRecording(path, 48000));
    EXPECT_FALSE(recorder.writeFailed);
    EXPECT_TRUE(fs::exists(path));
}

TEST(RecorderBlock, ReplacesFilesButNeverDirectories)
{
    REQUIRE_TOOL(haveSox(), sox);
    TempFolder folder;
    MonoRecorderBlock recorder;
    recorder.prepare({128, 48000.0f});

    // An existing file is replaced, not appended to.
    const auto path = folder.file("old.wav");
    std::ofstream(path, std::ios::binary) << std::string(200000, 'x');
    ASSERT_TRUE(recorder.startRecording(path, 1000));
    recorder.recording = true;
    feed(recorder, 0, 1000);
    // Arming the next recording completes this one.
    const auto next = folder.file("next.wav");
    ASSERT_TRUE(recorder.startRecording(next, 1000));
    EXPECT_EQ(readWithSox(path).frames, 1000);
    EXPECT_LT(fs::file_size(path), 10000u);

    // A directory in the way, with something inside: left alone, start fails.
    const auto dir = folder.file("dir.wav");
    fs::create_directories(fs::path(dir) / "keep");
    std::ofstream(fs::path(dir) / "keep" / "precious.txt") << "data";
    EXPECT_FALSE(recorder.startRecording(dir, 1000));
    EXPECT_TRUE(recorder.writeFailed);
    EXPECT_TRUE(fs::exists(fs::path(dir) / "keep" / "precious.txt"));
    EXPECT_EQ(readWithSox(next).frames, 0) << "the armed file was completed, empty";

    // A folder that does not exist.
    EXPECT_FALSE(recorder.startRecording(folder.file("no/such/folder.wav"), 1000));
    EXPECT_TRUE(recorder.writeFailed);
}

TEST(RecorderBlock, HostPrepareDuringARecording)
{
    REQUIRE_TOOL(haveSox(), sox);
    TempFolder folder;

    {
        // The same rate again: the recording simply continues.
        const auto path = folder.file("same.wav");
        StereoRecorderBlock recorder;
        recorder.prepare({128, 48000.0f});
        ASSERT_TRUE(recorder.startRecording(path, 3000));
        recorder.recording = true;
        feed(recorder, 0, 1000);
        recorder.prepare({512, 48000.0f});
        EXPECT_TRUE(recorder.recording);
        feed(recorder, 1000, 5000);
        EXPECT_TRUE(recorder.limitReached);
        recorder.stopRecording();
        EXPECT_FALSE(recorder.writeFailed);
        const auto wav = readWithSox(path);
        EXPECT_EQ(wav.frames, 3000);
        expectSignal(wav, 2, 3000);
    }
    {
        // A new rate: the file keeps what was recorded, at the rate it was
        // recorded at, and the recording is reported as failed.
        const auto path = folder.file("changed.wav");
        MonoRecorderBlock recorder;
        recorder.prepare({128, 48000.0f});
        ASSERT_TRUE(recorder.startRecording(path, 48000));
        recorder.recording = true;
        feed(recorder, 0, 1000);
        recorder.prepare({128, 44100.0f});
        EXPECT_FALSE(recorder.recording);
        EXPECT_TRUE(recorder.writeFailed);
        EXPECT_FALSE(recorder.limitReached);
        const auto wav = readWithSox(path);
        EXPECT_EQ(wav.rate, 48000);
        EXPECT_EQ(wav.frames, 1000);
        expectSignal(wav, 1, 1000);

        // Started again by mistake: nothing more arrives in the file.
        recorder.recording = true;
        feed(recorder, 1000, 500);
        recorder.stopRecording();
        // A prepare after the recording leaves the completed file alone.
        recorder.prepare({128, 48000.0f});
        EXPECT_EQ(readWithSox(path).frames, 1000);
        // The next recording takes the new rate.
        recorder.prepare({128, 44100.0f});
        ASSERT_TRUE(recorder.startRecording(folder.file("after.wav"), 10));
        recorder.stopRecording();
        EXPECT_EQ(readWithSox(folder.file("after.wav")).rate, 44100);
    }
}

} // namespace recorderBlockTest
