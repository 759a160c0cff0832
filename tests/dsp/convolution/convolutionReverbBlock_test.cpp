#include "dsp/convolution/convolutionReverbBlock.h"
#include "dsp/convolution/tailWorkers.h"

#include "convolutionTestSupport.h"
#include "support/logLines.h"
#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

namespace convolutionReverbBlockTest
{
namespace
{
using namespace convolutionTest;

constexpr float rate = 48000.0f;
constexpr std::uint64_t call = 128;

dsp::ParamMap withImpulse(const std::string& path, const std::string& name = "Hall")
{
    const dsp::ResolvedItemData resolved{name, LocalDataRef{path}, {}};
    return dsp::ParamMap{{"impulse", ParamValue{dsp::BlobReference{"", resolved}}}};
}

void set(ConvolutionReverbBlock& reverb, const std::string& id, double value)
{
    const ParamValue v{value};
    reverb.setParam(id, &v);
}

std::unique_ptr<ConvolutionReverbBlock> prepared(const dsp::ParamMap& params, std::uint64_t maxBlock = call)
{
    auto reverb = std::make_unique<ConvolutionReverbBlock>(params);
    reverb->prepare(dsp::BlockProcessInfo{maxBlock, rate});
    return reverb;
}

// The block over a stereo signal in calls of `size` samples, each output its
// own array.
Channels run(ConvolutionReverbBlock& reverb, const Channels& input, std::size_t size = call, bool offline = false)
{
    return testSupport::runInBlocks(input, 2, size,
                                    [&](const float* const* in, float* const* out, std::size_t n)
                                    { reverb.process(in, out, dsp::BlockProcessInfo{n, rate, offline}); });
}

// The threads of this process, as the kernel lists them.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The thread count once it has fallen to `limit` (a joined thread may stay
// listed for a moment), or as it is after two seconds.
std::size_t threadCountFallenTo(std::size_t limit)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threadCount() > limit && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threadCount();
}

// Exponentially decaying noise whose energy falls 45 dB in `decaySeconds`.
std::vector<float> reverbTail(std::size_t length, unsigned seed, double decaySeconds)
{
    return testSupport::shapedNoise(length, seed, 0.5f, [decaySeconds](std::size_t k)
                                    { return std::exp(-5.18085 * (k / 48000.0) / decaySeconds); });
}

// The impulse as the loader hands it over: the louder channel at unit energy.
Channels normalised(Channels h)
{
    double energy = 0.0;
    for (const auto& channel : h)
    {
        double sum = 0.0;
        for (float v : channel)
            sum += double(v) * v;
        energy = std::max(energy, sum);
    }
    for (auto& channel : h)
        for (auto& v : channel)
            v = static_cast<float>(v / std::sqrt(energy));
    return h;
}

void writeFloats(const std::string& path, const Channels& channels)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& channel : channels)
        out.write(reinterpret_cast<const char*>(channel.data()),
                  static_cast<std::streamsize>(channel.size() * sizeof(float)));
}

std::vector<double> readDoubles(const std::string& path, std::size_t count)
{
    std::vector<double> values(count);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(double)));
    return values;
}

// Samples [from, x.size()) of x * h, summed in double precision.
std::vector<double> convolutionFrom(const std::vector<float>& x, const std::vector<float>& h, std::size_t from)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = from; t < x.size(); ++t)
        for (std::size_t k = 0; k < h.size() && k <= t; ++k)
            y[t] += double(h[k]) * x[t - k];
    return y;
}

bool allFinite(const Channels& channels)
{
    for (const auto& channel : channels)
        for (float v : channel)
            if (!std::isfinite(v))
                return false;
    return true;
}
} // namespace

//==============================================================================
// A 3 s stereo impulse: head on the audio thread, tail on the block's thread,
// rendered as fast as the machine allows. The output must equal numpy and
// scipy's account of the block's laws (normalisation, decay analysis and
// reshaping, convolution, the wet filters, the mix law) within 1e-5 x the
// impulse's L1 norm: the audio thread waits for the tail rather than play
// without it.
TEST(ConvolutionReverbBlock, ARenderAsFastAsPossibleEqualsTheReverbsLawsComputedIndependently)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(3 * 48000, 1, 1.2), reverbTail(3 * 48000, 2, 1.2)};
    const std::string wav = writeWav(folder, "hall.wav", h);
    writeFloats(folder.file("h.f32"), h);

    // A noise burst, then single clicks far into the impulse's tail, so that
    // every part of the 3 s impulse reaches the output.
    const std::size_t length = 3 * 48000 + 20000;
    Channels x(2, std::vector<float>(length));
    const auto burst = whiteNoise(3000, 3, 0.5f);
    std::copy(burst.begin(), burst.end(), x[0].begin());
    std::copy(burst.begin(), burst.end(), x[1].begin() + 100);
    for (std::size_t at : {9000u, 20000u, 70000u, 120000u})
        x[at % 2][at] = 0.8f;
    writeFloats(folder.file("x.f32"), x);

    struct Case
    {
        double decayScale, mix, lowCut, highCut;
    };
    for (const Case c : {Case{1.0, 1.0, 5.0, 20000.0}, Case{0.5, 0.35, 120.0, 6000.0}})
    {
        SCOPED_TRACE(testing::Message() << "decay " << c.decayScale << " mix " << c.mix);
        auto reverb = std::make_unique<ConvolutionReverbBlock>(withImpulse(wav));
        set(*reverb, "decayScale", c.decayScale);
        set(*reverb, "mix", c.mix);
        set(*reverb, "lowCut", c.lowCut);
        set(*reverb, "highCut", c.highCut);
        reverb->prepare(dsp::BlockProcessInfo{call, rate});
        ASSERT_TRUE(reverb->hasTail());

        const auto start = std::chrono::steady_clock::now();
        const Channels y = run(*reverb, x);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto waits = reverb->tailWaits();
        std::cout << "rendered " << length / 48000.0 << " s in " << seconds << " s; the audio thread waited "
                  << waits.waits << " times, " << waits.nanoseconds / 1e6 << " ms in all\n";
        EXPECT_EQ(waits.skippedChunks, 0u);
        EXPECT_GE(waits.sleeps, waits.waits);
        EXPECT_GE(waits.nanoseconds, waits.sleeps * 1000000u);

        ASSERT_TRUE(testSupport::runCommand(
            std::string(testSupport::debianPython) + " '" + GRAVELUME_SOURCE_DIR +
            "/tests/dsp/convolution/reverb_reference.py' '" + folder.file("h.f32") + "' '" + folder.file("x.f32") +
            "' '" + folder.file("y.f64") + "' " + std::to_string(length) + " " + std::to_string(c.decayScale) +
            " " + std::to_string(c.mix) + " " + std::to_string(c.lowCut) + " " + std::to_string(c.highCut)));
        const auto expected = readDoubles(folder.file("y.f64"), 2 * length);
        const Channels hn = normalised(h);
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            const auto first = expected.begin() + static_cast<std::ptrdiff_t>(ch * length);
            const std::vector<double> channel(first, first + static_cast<std::ptrdiff_t>(length));
            EXPECT_LT(largestDifference(y[ch], channel), 1e-5 * l1Norm(hn[ch])) << "channel " << ch;
        }
    }
}

// At most 8192 samples is the head alone: no tail convolver, and the tail
// thread never convolves a chunk. One sample more makes a tail.
TEST(ConvolutionReverbBlock, ImpulsesOfAtMost8192SamplesGetNoTailAndAnIdleThread)
{
    testSupport::TempFolder folder("gravelume-reverb");
    for (const std::size_t impulseLength : {100u, 8192u, 8193u})
    {
        SCOPED_TRACE(impulseLength);
        const Channels h{decayingNoise(impulseLength, 4), decayingNoise(impulseLength, 5)};
        const auto params = withImpulse(writeWav(folder, std::to_string(impulseLength) + ".wav", h));
        auto reverb = prepared(params);
        set(*reverb, "mix", 1.0);
        EXPECT_TRUE(reverb->hasHead());
        EXPECT_EQ(reverb->hasTail(), impulseLength > 8192);

        // Unit energy, then the 20 kHz low-pass and the 5 Hz high-pass shape
        // the wet signal: compare with an impulse through the same block
        // instead, sample by sample against direct convolution.
        const std::size_t length = 8192 + 2000;
        Channels click(2, std::vector<float>(length));
        click[0][0] = click[1][0] = 1.0f;
        const Channels response = run(*reverb, click);
        Channels x{whiteNoise(length, 6), whiteNoise(length, 7)};
        auto again = prepared(params);
        set(*again, "mix", 1.0);
        const Channels y = run(*again, x);
        for (std::size_t c = 0; c < 2; ++c)
        {
            EXPECT_LT(largestDifference(y[c], directConvolution(x[c], response[c])), 1e-4);
        }
        if (impulseLength <= 8192)
            EXPECT_EQ(reverb->tailChunksConvolved() + again->tailChunksConvolved(), 0u);
        else
            EXPECT_GT(again->tailChunksConvolved(), 0u);
    }
}

// Mix 0 leaves the input untouched (mix 1, the wet signal alone, is the render
// test's first case; the law itself is the delays' equal-power one).
TEST(ConvolutionReverbBlock, MixGoesFromTheDryInputToTheWetSignalAlone)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(20000, 8, 0.2), reverbTail(20000, 9, 0.2)};
    const Channels x{whiteNoise(30000, 10), whiteNoise(30000, 11)};
    auto dry = prepared(withImpulse(writeWav(folder, "ir.wav", h)));
    set(*dry, "mix", 0.0);
    EXPECT_EQ(run(*dry, x), x);
}

// Decay analysis of an impulse with a known decay, and its reshaping: a scale
// of 0.5 makes the 45 dB fall take half the time; a scale of 1 changes
// nothing but the clip at 1.5 x the peak.
TEST(ConvolutionReverbBlock, ReshapingMakesTheImpulseFall45DbOverTheScaledDecayTime)
{
    const double T = 0.8; // 45 dB down after 0.8 s
    const auto h = reverbTail(2 * 48000, 12, T);
    const auto analysis = ConvolutionReverbBlock::analyseDecay(h.data(), static_cast<int>(h.size()), 48000.0);
    EXPECT_NEAR(analysis.decaySeconds, T, 0.1); // within two 50 ms windows: the noise's RMS varies

    const auto windowRms = [](const std::vector<float>& s, double at) {
        const std::size_t first = static_cast<std::size_t>(at * 48000.0);
        double sum = 0.0;
        for (std::size_t i = first; i < first + 2400; ++i)
            sum += double(s[i]) * s[i];
        return std::sqrt(sum / 2400);
    };
    std::vector<float> shaped(h.size());
    ConvolutionReverbBlock::shapeDecay(h.data(), shaped.data(), static_cast<int>(h.size()), 0, 48000.0, analysis,
                                       0.5);
    const double fall = 20.0 * std::log10(windowRms(shaped, 0.0) / windowRms(shaped, analysis.decaySeconds * 0.5));
    EXPECT_NEAR(fall, 45.0, 3.0);
    // The gain of each sample is the law's, from the sample's index on.
    for (int i : {0, 1000, 30000, 60000})
    {
        const double t = i / 48000.0;
        const double gain = std::exp(-5.18085 * t / (analysis.decaySeconds * 0.5)) /
                            std::exp(-5.18085 * t / analysis.decaySeconds);
        EXPECT_NEAR(shaped[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(i)] * gain, 1e-6);
    }

    std::vector<float> spiky = h;
    spiky[50000] = 100.0f; // beyond 1.5 x the analysed peak once analysed without it
    ConvolutionReverbBlock::shapeDecay(spiky.data(), shaped.data(), static_cast<int>(h.size()), 0, 48000.0,
                                       analysis, 1.0);
    for (std::size_t i = 0; i < h.size(); ++i)
        ASSERT_FLOAT_EQ(shaped[i], i == 50000 ? float(analysis.clipLevel) : h[i]) << i;
}

// Where the decay time is not positive the impulse stays as it is; where the
// two exponentials of the law would underflow or overflow (long impulses,
// short decay times) the single exponential keeps every sample finite.
TEST(ConvolutionReverbBlock, ImpulsesWithoutAUsableDecayStayUnshapedAndNoneBecomesNotANumber)
{
    struct Case
    {
        const char* what;
        std::vector<float> impulse;
        double scale;
        bool shapeable;
    };
    std::vector<float> lateOnset(48000, 0.0f);
    for (std::size_t i = 24000; i < lateOnset.size(); ++i)
        lateOnset[i] = (i % 7) * 0.1f;
    std::vector<float> longAndShort = reverbTail(20 * 48000, 13, 0.06);
    const std::vector<Case> cases{
        {"shorter than one 50 ms window", whiteNoise(2000, 14), 0.5, false},
        {"45 dB down in its first window", lateOnset, 0.5, false},
        {"silent", std::vector<float>(10000, 0.0f), 1.5, false},
        {"20 s with a 60 ms decay, slowed down", longAndShort, 1.5, true},
        {"20 s with a 60 ms decay, sped up", longAndShort, 0.1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.impulse.size());
        const auto analysis = ConvolutionReverbBlock::analyseDecay(c.impulse.data(), n, 48000.0);
        EXPECT_EQ(analysis.shapeable(), c.shapeable);
        std::vector<float> shaped(c.impulse.size());
        ConvolutionReverbBlock::shapeDecay(c.impulse.data(), shaped.data(), n, 0, 48000.0, analysis, c.scale);
        if (!c.shapeable)
        {
            EXPECT_EQ(shaped, c.impulse);
        }
        for (float v : shaped)
            ASSERT_TRUE(std::isfinite(v));
    }
}

// Unreadable impulses leave a block that passes its input through, with one
// error line; an over-long one is cut to the cap with a warning before any
// convolver is built for it.
TEST(ConvolutionReverbBlock, UnreadableImpulsesPassTheInputThroughAndOverLongOnesAreCut)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels x{whiteNoise(5000, 15), whiteNoise(5000, 16)};
    for (const std::string& path : {folder.file("missing.wav"), folder.write("text.wav", "not audio")})
    {
        testSupport::LogLines log;
        auto reverb = prepared(withImpulse(path));
        set(*reverb, "mix", 1.0);
        EXPECT_FALSE(reverb->hasHead());
        EXPECT_EQ(log.errors().size(), 1u) << path;
        EXPECT_EQ(run(*reverb, x), x);
    }

    const auto cap = static_cast<std::size_t>(ConvolutionReverbBlock::maxImpulseSeconds * 48000.0);
    const std::string longWav = writeWav(folder, "long.wav", {std::vector<float>(cap + 4800, 0.01f)});
    testSupport::LogLines log;
    auto reverb = prepared(withImpulse(longWav, "Cathedral"));
    EXPECT_EQ(reverb->impulseLength(), static_cast<int>(cap));
    bool warned = false;
    for (const auto& line : log.all())
        warned = warned || (line.rfind("WARNING: ", 0) == 0 && line.find("Cathedral") != std::string::npos);
    EXPECT_TRUE(warned);
}

// Whatever a preset holds, setParam neither throws nor leaves a value the
// block cannot use; the descriptor reports the stored values.
TEST(ConvolutionReverbBlock, SetParamNeverThrowsAndTheDescriptorReportsCurrentValues)
{
    ConvolutionReverbBlock reverb{dsp::ParamMap{}};
    auto d = reverb.getDescriptor();
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.category, "reverb");
    EXPECT_EQ(d.numInputChannels, 2);
    ASSERT_EQ(d.params.size(), 4u);
    const std::vector<std::pair<const char*, double>> defaults{
        {"decayScale", 1.0}, {"mix", 0.2}, {"lowCut", 5.0}, {"highCut", 20000.0}};
    for (std::size_t i = 0; i < defaults.size(); ++i)
    {
        EXPECT_EQ(d.params[i].id, defaults[i].first);
        EXPECT_NEAR(std::get<dsp::NumberSpec>(d.params[i].spec).defaultValue, defaults[i].second, 1e-6);
    }

    const ParamValue text{std::string("loud")};
    const ParamValue huge{1e300};
    const ParamValue nan{std::numeric_limits<double>::quiet_NaN()};
    for (const char* id : {"decayScale", "mix", "lowCut", "highCut", "unknown"})
        for (const ParamValue* v : {static_cast<const ParamValue*>(nullptr), &text, &huge, &nan})
            EXPECT_NO_THROW(reverb.setParam(id, v)) << id;
    reverb.prepare(dsp::BlockProcessInfo{call, rate});
    d = reverb.getDescriptor();
    EXPECT_FLOAT_EQ(float(std::get<dsp::NumberSpec>(d.params[0].spec).defaultValue), 0.1f); // NaN counts as 0, kept >= 0.1
    EXPECT_FLOAT_EQ(float(std::get<dsp::NumberSpec>(d.params[3].spec).defaultValue), 1000.0f);

    const Channels x{whiteNoise(2000, 17), whiteNoise(2000, 18)};
    EXPECT_TRUE(allFinite(run(reverb, x)));
}

// A tail thread that has stopped never makes the audio thread wait: the block
// plays its head alone and counts the chunks it played without the tail.
TEST(ConvolutionReverbBlock, AStoppedTailThreadNeverMakesTheAudioThreadWait)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(30000, 19, 0.3), reverbTail(30000, 20, 0.3)};
    auto reverb = prepared(withImpulse(writeWav(folder, "ir.wav", h)));
    set(*reverb, "mix", 1.0);
    ASSERT_TRUE(reverb->hasTail());

    const Channels x{whiteNoise(4 * 8192, 21), whiteNoise(4 * 8192, 22)};
    run(*reverb, x); // some chunks now wait for the tail thread
    reverb->stopTailThread();
    const auto start = std::chrono::steady_clock::now();
    const Channels y = run(*reverb, x);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(reverb->tailWaits().skippedChunks, 24u); // three passes of eight chunks at least
    EXPECT_TRUE(allFinite(y));
}

// The audio thread waits for a late tail in any case (the output stays
// exact). Offline that is how a render faster than real time works, and
// nothing is reported; in real time the waits are reported when the block
// goes.
namespace
{
// Keeps a tail worker busy for a while: with every shared worker held, the
// reverb's tail falls behind however fast the machine is.
class BusyTailJob final : public TailWorkers::Job
{
    void runRequestedWork() noexcept override { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};
} // namespace

TEST(ConvolutionReverbBlock, WaitsForTheTailAreReportedOnlyInRealTime)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(3 * 48000, 40, 1.2), reverbTail(3 * 48000, 41, 1.2)};
    const auto params = withImpulse(writeWav(folder, "hall.wav", h), "Hall");
    const Channels x{whiteNoise(4 * 48000, 42), whiteNoise(4 * 48000, 43)};
    for (const bool offline : {true, false})
    {
        SCOPED_TRACE(offline ? "offline" : "real time");
        testSupport::LogLines log;
        auto reverb = prepared(params);
        const auto workers = TailWorkers::shared(); // the reverb's own
        std::vector<BusyTailJob> busy(workers->workerCount());
        for (auto& job : busy)
        {
            workers->add(job);
            workers->request(job);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the workers take them up
        run(*reverb, x, call, offline);
        for (auto& job : busy)
            workers->remove(job);
        ASSERT_GT(reverb->tailWaits().waits, 0u);
        EXPECT_EQ(reverb->tailWaits().realTimeWaits, offline ? 0u : reverb->tailWaits().waits);
        reverb.reset();
        int warnings = 0;
        for (const auto& line : log.all())
            warnings += line.rfind("WARNING: Reverb \"Hall\": the audio thread waited", 0) == 0;
        EXPECT_EQ(warnings, offline ? 0 : 1);
    }
}

// A thousand reverbs with tails build and play on the shared workers: the
// process gains no more than their four threads, and loses them with the
// last reverb. Sharing the workers changes nothing a reverb computes: each
// plays exactly what one reverb alone plays.
TEST(ConvolutionReverbBlock, AThousandReverbsShareABoundedSetOfThreadsAndEachPlaysAsAlone)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(12000, 44, 0.1), reverbTail(12000, 45, 0.1)};
    const auto params = withImpulse(writeWav(folder, "room.wav", h), "Room");
    const Channels x{whiteNoise(3 * 8192, 46), whiteNoise(3 * 8192, 47)};

    const std::size_t threadsBefore = threadCount();
    Channels alone;
    {
        auto reverb = prepared(params, 512);
        set(*reverb, "mix", 1.0);
        alone = run(*reverb, x, 512);
    }
    EXPECT_LE(threadCountFallenTo(threadsBefore), threadsBefore) << "the workers stop with the last reverb";

    std::vector<std::unique_ptr<ConvolutionReverbBlock>> reverbs;
    for (int i = 0; i < 1000; ++i)
    {
        reverbs.push_back(std::make_unique<ConvolutionReverbBlock>(params));
        reverbs.back()->prepare(dsp::BlockProcessInfo{512, rate, true});
        set(*reverbs.back(), "mix", 1.0);
        ASSERT_TRUE(reverbs.back()->hasTail());
    }
    EXPECT_LE(threadCount(), threadsBefore + TailWorkers::maxWorkers);

    // One reverb after another in every host block, as a chain of them runs.
    std::vector<Channels> outputs(reverbs.size(), Channels(2, std::vector<float>(x[0].size())));
    for (std::size_t done = 0; done < x[0].size(); done += 512)
        for (std::size_t r = 0; r < reverbs.size(); ++r)
        {
            const float* in[] = {x[0].data() + done, x[1].data() + done};
            float* out[] = {outputs[r][0].data() + done, outputs[r][1].data() + done};
            reverbs[r]->process(in, out, dsp::BlockProcessInfo{512, rate, true});
        }
    EXPECT_LE(threadCount(), threadsBefore + TailWorkers::maxWorkers);
    for (std::size_t r = 0; r < reverbs.size(); ++r)
    {
        EXPECT_EQ(reverbs[r]->tailWaits().skippedChunks, 0u);
        ASSERT_EQ(outputs[r], alone) << "reverb " << r;
    }
    reverbs.clear();
    EXPECT_LE(threadCountFallenTo(threadsBefore), threadsBefore);
}

//==============================================================================
// Decay changes while the audio thread and the tail thread convolve: nothing
// becomes not a number, and once the changes stop the output is again exactly
// the convolution with the last shape (no partition set was torn).
TEST(ConvolutionReverbBlockConcurrency, DecayChangesDuringProcessingNeverTearTheSpectra)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(24000, 23, 0.25), reverbTail(24000, 24, 0.25)};
    const auto params = withImpulse(writeWav(folder, "ir.wav", h));
    auto reverb = prepared(params);
    set(*reverb, "mix", 1.0);

    const std::size_t length = 12 * 8192;
    const Channels x{whiteNoise(length, 25, 0.5f), whiteNoise(length, 26, 0.5f)};
    std::atomic<bool> changing{true};
    std::atomic<std::size_t> processed{0};
    Channels y(2, std::vector<float>(length));
    std::thread audio([&] {
        for (std::size_t done = 0; done < length; done += call)
        {
            const float* in[] = {x[0].data() + done, x[1].data() + done};
            float* out[] = {y[0].data() + done, y[1].data() + done};
            reverb->process(in, out, dsp::BlockProcessInfo{call, rate});
            processed.store(done + call);
            if (done == 6 * 8192)
                while (changing.load())
                    std::this_thread::yield();
        }
    });
    for (int i = 0; processed.load() < 6 * 8192; ++i)
        set(*reverb, "decayScale", i % 2 ? 0.3 : 1.2);
    set(*reverb, "decayScale", 0.7);
    changing.store(false);
    audio.join();
    EXPECT_TRUE(allFinite(y));

    // The same block's response to a click after the changes is its impulse;
    // the output from two impulse lengths after the last change on must be x
    // convolved with that impulse.
    Channels click(2, std::vector<float>(30000));
    click[0][0] = click[1][0] = 1.0f;
    auto fresh = prepared(params);
    set(*fresh, "mix", 1.0);
    set(*fresh, "decayScale", 0.7);
    const Channels response = run(*fresh, click);
    for (std::size_t c = 0; c < 2; ++c)
    {
        // Filters and convolution both settle within the 24000-sample impulse
        // plus the 5 Hz low cut's memory; compare the last 8192 samples.
        const auto expected = convolutionFrom(x[c], response[c], length - 8192);
        EXPECT_LT(largestDifference(y[c], expected, length - 8192), 1e-4) << c;
    }
}

// Blocks made and dropped while their tail threads are busy: destruction
// stops and joins the thread cleanly every time.
TEST(ConvolutionReverbBlockConcurrency, CreateAndDestroyInALoopWhileTheTailIsBusy)
{
    testSupport::TempFolder folder("gravelume-reverb");
    const Channels h{reverbTail(96000, 27, 1.0), reverbTail(96000, 28, 1.0)};
    const auto params = withImpulse(writeWav(folder, "ir.wav", h));
    const Channels x{whiteNoise(3 * 8192, 29), whiteNoise(3 * 8192, 30)};
    for (int round = 0; round < 12; ++round)
    {
        auto reverb = prepared(params);
        std::thread audio([&] { run(*reverb, x); });
        audio.join();
        if (round % 3 == 1)
            set(*reverb, "decayScale", 0.4); // a reload while the tail thread convolves
        reverb.reset();
    }
}

// Reverbs on several audio threads at once share the workers; each renders
// what it renders alone, with every chunk of its tail.
TEST(ConvolutionReverbBlockConcurrency, ReverbsOnSeveralAudioThreadsRenderAsEachDoesAlone)
{
    testSupport::TempFolder folder("gravelume-reverb");
    constexpr int kinds = 3;
    std::vector<dsp::ParamMap> params;
    for (unsigned k = 0; k < kinds; ++k)
    {
        const Channels h{reverbTail(20000 + 3000 * k, 50 + 2 * k, 0.2), reverbTail(20000 + 3000 * k, 51 + 2 * k, 0.2)};
        params.push_back(withImpulse(writeWav(folder, "ir" + std::to_string(k) + ".wav", h)));
    }
    const Channels x{whiteNoise(4 * 8192, 60), whiteNoise(4 * 8192, 61)};
    std::vector<Channels> alone;
    for (const auto& p : params)
        alone.push_back(run(*prepared(p), x));

    constexpr int audioThreads = 4;
    std::vector<std::vector<std::unique_ptr<ConvolutionReverbBlock>>> reverbs(audioThreads);
    for (auto& chain : reverbs)
        for (const auto& p : params)
            chain.push_back(prepared(p));
    std::vector<std::vector<Channels>> outputs(audioThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < audioThreads; ++t)
        threads.emplace_back([&, t] {
            for (auto& reverb : reverbs[static_cast<std::size_t>(t)])
                outputs[static_cast<std::size_t>(t)].push_back(run(*reverb, x));
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < audioThreads; ++t)
        for (int k = 0; k < kinds; ++k)
        {
            const auto& reverb = *reverbs[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)];
            EXPECT_EQ(reverb.tailWaits().skippedChunks, 0u);
            EXPECT_GT(reverb.tailChunksConvolved(), 0u);
            EXPECT_EQ(outputs[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)],
                      alone[static_cast<std::size_t>(k)])
                << "thread " << t << " reverb " << k;
        }
}

} // namespace convolutionReverbBlockTest
