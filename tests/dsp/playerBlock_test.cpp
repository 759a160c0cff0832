#include "dsp/meterBlock.h"
#include "dsp/playerBlock.h"
#include "dsp/recorderBlock.h"
#include "dsp/routingBlocks.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace playerBlockTest
{
namespace fs = std::filesystem;
using testSupport::TempFolder;

namespace
{

// Written by hand rather than through the code under test: a canonical WAV
// with one fmt and one data chunk. 32-bit float keeps the samples exact; 16-bit
// PCM goes through the reader's integer conversion.
void writeWav(const std::string& path, const std::vector<float>& samples, int channels = 1,
              bool pcm16 = false)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint16_t bytesPerSample = pcm16 ? 2 : 4;
    const auto frames = static_cast<std::uint32_t>(samples.size());
    const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels) * bytesPerSample;
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(pcm16 ? 1 : 3);
    u16(static_cast<std::uint16_t>(channels));
    u32(48000);
    u32(48000u * static_cast<std::uint32_t>(channels) * bytesPerSample);
    u16(static_cast<std::uint16_t>(channels * bytesPerSample));
    u16(static_cast<std::uint16_t>(bytesPerSample * 8));
    out.write("data", 4);
    u32(dataBytes);
    for (const float s : samples)
        for (int c = 0; c < channels; ++c)
        {
            const float v = c == 0 ? s : -1.0f; // further channels must not be played
            if (pcm16)
                u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
            else
                out.write(reinterpret_cast<const char*>(&v), 4);
        }
}

// Distinct, exactly representable values, so a gap or repeat shows.
std::vector<float> ramp(std::size_t n)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i + 1) / 2048.0f;
    return v;
}

std::vector<float> play(PlayerBlock& player, std::size_t n)
{
    std::vector<float> out(n, 99.0f);
    float* outPtr[] = {out.data()};
    player.process(nullptr, outPtr, {n, 48000.0f});
    return out;
}

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace

TEST(PlayerBlock, PlaysOnceAndFinishesInTheCallThatRunsOut)
{
    struct Case
    {
        std::size_t length;
        std::size_t blockSize;
        std::size_t finishingCall; // 0-based call that clears playing
        int channels;
    };
    const Case cases[] = {
        {1000, 128, 7, 1},                // ends inside call 7: 104 samples then zeros
        {1024, 128, 8, 1},                // ends exactly at a call boundary: the next call, all zeros
        {1000, 128, 7, 2},                // only the first channel of a stereo file is played
        {1, 64, 0, 1},     {0, 64, 0, 1}, // an empty file finishes at once
    };
    TempFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.length << " samples, calls of " << c.blockSize << ", "
                                        << c.channels << " channels");
        const auto file = folder.file("once.wav");
        const auto signal = ramp(c.length);
        writeWav(file, signal, c.channels);

        PlayerBlock player;
        player.loadFile(file);
        EXPECT_FALSE(player.readFailed);
        EXPECT_EQ(player.length.load(), c.length);
        EXPECT_EQ(play(player, 16), std::vector<float>(16, 0.0f)) << "silent until playing is set";

        player.loop = false;
        player.playing = true;
        std::vector<float> all;
        for (std::size_t call = 0; call <= c.finishingCall; ++call)
        {
            ASSERT_TRUE(player.playing) << "call " << call;
            const auto out = play(player, c.blockSize);
            all.insert(all.end(), out.begin(), out.end());
            EXPECT_EQ(player.finished.load(), call == c.finishingCall) << "call " << call;
        }
        EXPECT_FALSE(player.playing);
        EXPECT_FALSE(player.underrun);
        EXPECT_EQ(player.position.load(), c.length);
        std::vector<float> expected = signal;
        expected.resize(all.size(), 0.0f);
        EXPECT_EQ(all, expected);
    }
}

TEST(PlayerBlock, LoopsWithoutAGap)
{
    TempFolder folder;
    const auto file = folder.file("loop.wav");
    const auto signal = ramp(1000);
    writeWav(file, signal);

    PlayerBlock player;
    player.loadFile(file);
    // The caller decides about looping after loading; the reading thread must
    // continue at the file's start even though the first read ended at its end.
    player.loop = true;
    ASSERT_TRUE(waitFor([&] { return player.bufferedSamples() >= 20000; }));
    player.playing = true;

    std::size_t played = 0;
    for (std::size_t size = 7; played < 20000; size = size * 5 % 997 + 1)
    {
        const auto n = std::min<std::size_t>(size, 20000 - played);
        const auto out = play(player, n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], signal[(played + i) % 1000]) << "sample " << played + i;
        played += n;
        ASSERT_LE(player.position.load(), 1000u);
        ASSERT_TRUE(player.playing);
    }
    EXPECT_EQ(player.position.load() % 1000, played % 1000);
    EXPECT_FALSE(player.underrun);
    EXPECT_FALSE(player.finished);
}

TEST(PlayerBlock, ALoopFlagLeftOverFromBeforeDoesNotRepeatTheNextFile)
{
    TempFolder folder;
    writeWav(folder.file("a.wav"), ramp(500));
    const auto b = ramp(300);
    writeWav(folder.file("b.wav"), b);

    PlayerBlock player;
    player.loadFile(folder.file("a.wav"));
    player.loop = true;
    player.playing = true;
    play(player, 200);

    // Loaded while loop is still set, then played once.
    player.loadFile(folder.file("b.wav"));
    player.loop = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250)); // let the reading thread run
    player.playing = true;
    auto out = play(player, 512);
    EXPECT_TRUE(player.finished);
    std::vector<float> expected = b;
    expected.resize(512, 0.0f);
    EXPECT_EQ(out, expected);
}

TEST(PlayerBlock, ReadsIntegerSamples)
{
    TempFolder folder;
    const auto file = folder.file("pcm16.wav");
    const std::vector<float> signal{0.5f, -0.25f, 0.0f, 1.0f};
    writeWav(file, signal, 1, true);
    PlayerBlock player;
    player.loadFile(file);
    player.playing = true;
    const auto out = play(player, 4);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], signal[i], 1.0f / 32768.0f);
}

TEST(PlayerBlock, AFileItCannotPlayIsAFailureNotAFinish)
{
    TempFolder folder;
    {
        std::ofstream(folder.file("text.wav"))
            << "this is not audio, just text that is long enough to look like a header";
        std::ofstream(folder.file("empty.wav"));
        fs::create_directories(folder.file("folder.wav"));
        std::ofstream truncated(folder.file("truncated.wav"), std::ios::binary);
        truncated.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    }
    // A header claiming thousands of channels: refused rather than read forever.
    writeWav(folder.file("wide.wav"), ramp(4), 4000);
    const std::string paths[] = {folder.file("missing.wav"),
                                 folder.file("text.wav"),
                                 folder.file("empty.wav"),
                                 folder.file("folder.wav"),
                                 folder.file("truncated.wav"),
                                 folder.file("wide.wav"),
                                 ""};
    for (const auto& path : paths)
    {
        SCOPED_TRACE(path);
        PlayerBlock player;
        player.loadFile(path);
        EXPECT_TRUE(player.readFailed);
        EXPECT_EQ(player.length.load(), 0u);
        EXPECT_EQ(player.path, path);

        // Started anyway: silence, stopped, and still no success.
        player.playing = true;
        EXPECT_EQ(play(player, 64), std::vector<float>(64, 0.0f));
        EXPECT_FALSE(player.playing);
        EXPECT_FALSE(player.finished);
        EXPECT_TRUE(player.readFailed);
    }

    // A bad file after a good one plays nothing of the good one; a good file
    // afterwards clears the failure.
    writeWav(folder.file("good.wav"), ramp(10));
    PlayerBlock player;
    player.loadFile(folder.file("good.wav"));
    player.loadFile(folder.file("missing.wav"));
    player.playing = true;
    EXPECT_EQ(play(player, 16), std::vector<float>(16, 0.0f));
    EXPECT_FALSE(player.finished);
    player.loadFile(folder.file("good.wav"));
    EXPECT_FALSE(player.readFailed);
    EXPECT_EQ(player.length.load(), 10u);
}

TEST(PlayerBlock, AHeaderClaimingMoreThanTheFileHoldsEndsNearTheRealEnd)
{
    // A copy cut short, and a header whose data size was never filled in
    // (as a crashed recorder leaves it): neither may play on into silence.
    constexpr std::size_t headerBytes = 44;
    struct Case
    {
        const char* name;
        std::size_t framesWritten;
        std::size_t framesKept;
        std::uint32_t claimedDataBytes; // 0: as written
    };
    const Case cases[] = {
        {"cut short", 1000, 400, 0},
        {"data size left at its maximum", 100, 100, 0xFFFFFFF0u},
    };
    TempFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = folder.file("short.wav");
        writeWav(file, ramp(c.framesWritten));
        fs::resize_file(file, headerBytes + c.framesKept * sizeof(float));
        if (c.claimedDataBytes != 0)
        {
            std::fstream patch(file, std::ios::binary | std::ios::in | std::ios::out);
            patch.seekp(headerBytes - 4);
            patch.write(reinterpret_cast<const char*>(&c.claimedDataBytes), 4);
        }

        PlayerBlock player;
        player.loadFile(file);
        ASSERT_FALSE(player.readFailed);
        // The header's own bytes are the only slack the file size leaves.
        EXPECT_GE(player.length.load(), c.framesKept);
        EXPECT_LE(player.length.load(), c.framesKept + headerBytes / sizeof(float));

        player.playing = true;
        const auto out = play(player, c.framesKept + 64);
        const auto signal = ramp(c.framesKept);
        EXPECT_TRUE(std::equal(signal.begin(), signal.end(), out.begin()));
        EXPECT_TRUE(player.finished);
    }
}

TEST(PlayerBlock, NonFiniteSamplesPlayAsSilence)
{
    TempFolder folder;
    const auto file = folder.file("nan.wav");
    writeWav(file, {0.5f, std::nanf(""), INFINITY, -INFINITY, -0.5f});
    PlayerBlock player;
    player.loadFile(file);
    player.playing = true;
    EXPECT_EQ(play(player, 5), (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.5f}));
}

TEST(PlayerBlock, StopClosesTheFile)
{
    TempFolder folder;
    writeWav(folder.file("a.wav"), ramp(100));
    PlayerBlock player;
    player.loadFile(folder.file("a.wav"));
    player.playing = true;
    play(player, 10);
    player.stop();
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(player.length.load(), 0u);
    EXPECT_EQ(player.position.load(), 0u);
    EXPECT_EQ(play(player, 8), std::vector<float>(8, 0.0f));
}

TEST(SystemBlocks, WrappedTheyDescribeNothing)
{
    // The signal flow owns these through the wrapper; none has a descriptor
    // although each has channels.
    BlockTypeInstanceWrapper<PlayerBlock> player(0, 1);
    BlockTypeInstanceWrapper<MonoRecorderBlock> mono(1, 0);
    BlockTypeInstanceWrapper<StereoRecorderBlock> stereo(2, 0);
    BlockTypeInstanceWrapper<MonoMeterBlock> meter(1, 0);
    BlockTypeInstanceWrapper<ToneGeneratorBlock> tone(0, 1);
    BlockInstanceWrapper* blocks[] = {&player, &mono, &stereo, &meter, &tone};
    for (auto* block : blocks)
    {
        EXPECT_EQ(block->getDescriptor(), dsp::emptyDescriptor);
        EXPECT_NE(block->getBlock(), nullptr);
        const ParamValue value{1.0};
        EXPECT_NO_THROW(block->setParam("gain", &value));
    }
    EXPECT_EQ(player.getBlock(), &player.get());
}

} // namespace playerBlockTest
