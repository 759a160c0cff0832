/*
 * Drives a whole SignalFlow through prepare, commit, process and meter reads and checks what
 * reaches the host: samples, levels, delays, log lines and heap use. Most tests build an
 * AudioFixture, whose block creator wraps the chain's gain blocks so that the sizes and rates they
 * see land in shared probes, then feed a signal with run and measure it with sine and fitSine.
 * Failures met while processing are not logged there; they show up in the log once
 * getMeterAndTunerValues is called, so tests read the meters before they look for lines. The last
 * two tests call process from a second thread while the test thread edits, prepares or hands over
 * schedules.
 */
#include "services/signalFlow/graphBuilder.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"

#include "core/logging.h"
#include "dsp/amp/namBlock.h"
#include "dsp/blockTypes.h"

#include "support/allocationCounting.h"
#include "support/failingModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace signalFlowAudioTest
{
using namespace signalFlow;
using testSupport::AllocationCounter;

namespace
{

using Channel = std::vector<float>;
using Channels = std::vector<Channel>;

// Parsed once, on the first call. The block creators compare descriptor types with this id to pick
// out the blocks that stand in for library blocks.
const UUID& stereoGainType()
{
    static const UUID type = qdx::core::parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9");
    return type;
}

// The Input block's gain with its defaults (interface level 12 dBu against
// its reference of 20 log10(3.6495833) dBu, gain 0 dB): the only stage of the
// default chain without a library that is not at 0 dB.
const double inputGain = std::pow(10.0, (12.0 - 20.0 * std::log10(3.6495833)) / 20.0);

// Counts from 1, so names("In ", 2) gives "In 1" and "In 2", while the channel lists made from
// them use keys that start at "0". A count of 0 gives an empty list.
std::vector<std::string> names(const char* prefix, int count)
{
    std::vector<std::string> list;
    for (int i = 1; i <= count; ++i)
        list.push_back(prefix + std::to_string(i));
    return list;
}

// What a block of the chain was prepared for and what it was asked to do.
struct Probe
{
    // The size given to the latest prepare. It stays 0 until then, so a process call with samples
    // on a block that was never prepared counts as oversized. The fields are atomic because
    // preparing and processing may happen on different threads.
    std::atomic<std::uint64_t> prepared{0};
    // The sum over all calls that did not throw; 0 marks a block that never ran, which
    // runningProbes leaves out.
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> largestCall{0};
    // Calls with more samples than the latest prepare announced: after prepare(64), a call of 100
    // adds one, a call of 64 does not.
    std::atomic<std::uint64_t> oversizedCalls{0};
    // Taken from process, not from prepare, since the rate passed with the samples is the one a
    // block works with.
    std::atomic<float> rate{0.0f};
    std::atomic<bool> throwNow{false};
};

// Wraps a real block and records into its probe.
class ProbeWrapper final : public BlockInstanceWrapper
{
public:
    // The base is initialised before the members, so the channel counts are read from block before
    // inner takes the pointer over.
    ProbeWrapper(std::shared_ptr<BlockInstanceWrapper> block, std::shared_ptr<Probe> p)
        : BlockInstanceWrapper(block->numInputChannels, block->numOutputChannels), inner(std::move(block)),
          probe(std::move(p))
    {
    }

    void prepare(const dsp::BlockProcessInfo& info) override
    {
        probe->prepared = info.numSamples;
        inner->prepare(info);
    }
    void process(const float* const* inputs, float* const* outputs,
                 const dsp::BlockProcessInfo& info) override
    {
        // Throws before anything is counted or written, so a failed call leaves the sample count
        // and the output buffers as they were.
        if (probe->throwNow)
            throw std::runtime_error("probe block failed");
        probe->samples += info.numSamples;
        // The comparison and the store are two separate steps, which is enough as long as one
        // thread at a time runs the block.
        if (info.numSamples > probe->largestCall)
            probe->largestCall = info.numSamples;
        if (info.numSamples > probe->prepared)
            ++probe->oversizedCalls;
        probe->rate = info.sampleRate;
        inner->process(inputs, outputs, info);
    }
    void setParam(const std::string& id, const ParamValue* value) override { inner->setParam(id, value); }
    dsp::BlockDescriptor getDescriptor() override { return inner->getDescriptor(); }
    // Hands out the wrapped block, so code that asks for the concrete block does not meet the
    // probe.
    void* getBlock() override { return inner->getBlock(); }

private:
    std::shared_ptr<BlockInstanceWrapper> inner;
    std::shared_ptr<Probe> probe;
};

// A signal flow with the default chain. Without a library its library blocks
// become stereo gains at 0 dB; each of those is watched by a probe. Log lines
// are kept, not printed.
struct AudioFixture
{
    // The creator is installed before resetGraph, so the blocks of the default chain go through it
    // whenever they are made.
    explicit AudioFixture(bool defaultMono = false) : flow(nullptr, defaultMono)
    {
        // The lambda keeps a pointer to the fixture, so the fixture has to stay at its address for
        // as long as flow may create blocks.
        flow.setBlockCreator(
            [this](const SystemBlockInstanceDescriptor& descriptor) -> std::shared_ptr<BlockInstanceWrapper>
            {
                // Lets a test make a commit fail while blocks are being created, without touching
                // the graph.
                if (refuseInput && descriptor.type == blockTypeIds::input)
                    throw std::runtime_error("Input block refused");
                auto block = createBlockInstance(descriptor);
                if (descriptor.type != stereoGainType())
                    return block;
                // Each block made gets its own probe. When a later commit makes new blocks, the
                // probes of the earlier ones stay in the list with their counts.
                auto probe = std::make_shared<Probe>();
                // Locked only after createBlockInstance has returned: the log capture takes this
                // same non-recursive mutex, so a line logged on this thread with the lock held
                // would deadlock.
                std::lock_guard lock(mutex);
                probes.push_back(probe);
                return std::make_shared<ProbeWrapper>(block, probe);
            });
        flow.resetGraph(true);
    }

    // The probes of the gain blocks that ran.
    std::vector<std::shared_ptr<Probe>> runningProbes()
    {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Probe>> running;
        // Counts are never reset, so a block that ran under an earlier schedule is still returned.
        // A test that expects exactly three probes after a second prepare therefore also shows
        // that no gain block was replaced by a new one that ran.
        for (const auto& probe : probes)
            if (probe->samples > 0)
                running.push_back(probe);
        return running;
    }

    // Reaches only the probes that exist at the time of the call. A block made by a later commit
    // starts unarmed, so a test has to call this again after such a commit.
    void setThrowing(bool throwing)
    {
        std::lock_guard lock(mutex);
        for (const auto& probe : probes)
            probe->throwNow = throwing;
    }

    // Returns copies, so a test can look at the lines without holding the mutex while more are
    // logged.
    std::vector<std::string> linesContaining(const std::string& text)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& line : log)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // The flag is set before the structure is marked dirty, so a commit that sees the mark also
    // finds the new flag. Nothing changes in the running schedule until the caller runs
    // commitGraphChanges or prepare.
    void setTuner(bool enabled)
    {
        {
            std::lock_guard lock(flow.stateLock);
            flow.state.tunerEnabled = enabled;
        }
        flow.structureDirty = true;
    }

    // Guards log and probes, which the capture and the block creator fill from inside calls to
    // flow.
    std::mutex mutex;
    std::vector<std::string> log;
    // Declared after the mutex and the log, because members are constructed in that order and
    // destroyed in reverse: the callback never runs without the two it uses.
    qdx::core::ScopedLogCapture capture{[this](const std::string& line)
                                        {
                                            std::lock_guard lock(mutex);
                                            log.push_back(line);
                                        }};
    std::vector<std::shared_ptr<Probe>> probes;
    std::atomic<bool> refuseInput{false};
    SignalFlow flow; // last: its blocks call back into the members above
};

// The phase is computed from the index in double for every sample, so no error builds up over a
// long signal. It starts at zero: at 1000 Hz and 48000 Hz a cycle has 48 samples and sample 12 is
// the positive peak. fitSine measures delay against this same phase.
Channel sine(double frequency, double rate, std::size_t length, float amplitude)
{
    Channel x(length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(n) / rate));
    return x;
}

// Runs the inputs through process in calls of blockSize(call) samples, with
// separate output buffers that start as NaN, so that an unwritten sample shows.
Channels run(SignalFlow& flow, const Channels& inputs, std::size_t numOutputs,
             const std::function<std::uint32_t(std::size_t)>& blockSize)
{
    // The first input sets the length, so the others must be at least as long. Without inputs
    // there is nothing to process and no call is made.
    const std::size_t length = inputs.empty() ? 0 : inputs[0].size();
    Channels outputs(numOutputs, Channel(length, std::numeric_limits<float>::quiet_NaN()));
    std::vector<const float*> in(inputs.size());
    std::vector<float*> out(numOutputs);
    std::size_t done = 0;
    // blockSize may return 0, which makes an empty call and tries again with the next call number.
    // It must return something above 0 sooner or later, or the loop does not end.
    for (std::size_t call = 0; done < length; ++call)
    {
        // The last call is cut to what is left: 100 samples in blocks of 64 run as 64 and 36.
        const auto n = std::min<std::size_t>(blockSize(call), length - done);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            in[i] = inputs[i].data() + done;
        for (std::size_t i = 0; i < numOutputs; ++i)
            out[i] = outputs[i].data() + done;
        flow.process(in.data(), out.data(), static_cast<std::uint32_t>(n));
        done += n;
    }
    return outputs;
}

// Amplitude and delay (in samples) of a sine of known frequency in y[from ..
// from + count), relative to sin(2 pi f n / rate); count spans whole cycles.
struct Tone
{
    double amplitude;
    // Positive when y lags. The phase wraps, so only delays within half a cycle are told apart: 24
    // samples either way for 1000 Hz at 48000 Hz.
    double delay;
};
// Correlates y with a sine and a cosine. For y = A sin(w - p) the scaled sums are s = A cos p and
// c = -A sin p, so hypot gives A and -atan2(c, s) gives p, which the last factor turns into
// samples. A lag of pi / 4 for 1000 Hz at 48000 Hz is 6 samples.
Tone fitSine(const Channel& y, double frequency, double rate, std::size_t from, std::size_t count)
{
    double s = 0.0, c = 0.0;
    for (std::size_t n = from; n < from + count; ++n)
    {
        // Uses the index in the whole signal, not in the window, so the delay is relative to the
        // start of the sine wherever the window lies.
        const double w = 2.0 * std::numbers::pi * frequency * double(n) / rate;
        s += y[n] * std::sin(w);
        c += y[n] * std::cos(w);
    }
    // A squared sine averages 1/2 over whole cycles, so 2 / count turns the sums into amplitudes.
    // With a part of a cycle in the window the two sums would leak into each other.
    s *= 2.0 / double(count);
    c *= 2.0 / double(count);
    return Tone{std::hypot(s, c), -std::atan2(c, s) * rate / (2.0 * std::numbers::pi * frequency)};
}

bool allFinite(const Channel& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Compares by value, so negative zero passes and NaN fails. from must not lie past the end; at the
// end the answer is true.
bool allZero(const Channel& x, std::size_t from = 0)
{
    return std::all_of(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(),
                       [](float v) { return v == 0.0f; });
}

} // namespace

//==============================================================================
TEST(SignalFlowAudio, PrepareFollowsTheHostRate)
{
    struct Case
    {
        float hostRate;
        std::uint32_t hostBlock;
        bool resampled;
        // The host block converted to 48000 Hz and rounded up, as a single call may need the extra
        // sample: 512 at 44100 Hz gives 557.3, so 558; 512 at 88200 Hz gives 278.6, so 279; one
        // sample at 44100 Hz gives 1.09, so 2.
        std::uint32_t internalBlock;
        float blockRate;
    };
    const Case cases[] = {
        {48000.0f, 512, false, 512, 48000.0f},
        {44100.0f, 512, true, 558, 48000.0f},
        {88200.0f, 512, true, 279, 48000.0f},
        {96000.0f, 512, true, 256, 48000.0f},
        {44100.0f, 1, true, 2, 48000.0f},
        {96000.0f, 1, true, 1, 48000.0f},
        // No resampler for these: the blocks run at the host's rate, told so.
        {22050.0f, 300, false, 300, 22050.0f},
        {192000.0f, 64, false, 64, 192000.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.hostRate) + " Hz, block " + std::to_string(c.hostBlock));
        // A new fixture per case, so warnings and probes of one rate do not count for the next.
        AudioFixture fixture;
        fixture.flow.prepare(names("In ", 2), names("Out ", 2), c.hostRate, c.hostBlock);
        EXPECT_EQ(fixture.flow.getHostSampleRate(), c.hostRate);
        EXPECT_EQ(fixture.flow.getInternalBlockSize(), c.internalBlock);
        EXPECT_EQ(fixture.flow.getInternalSampleRate(), c.blockRate);
        // True for a host at 48000 Hz as well as for rates that no resampler fits: in both cases
        // the blocks run at the host's own rate.
        EXPECT_EQ(fixture.flow.state.nativeRate, !c.resampled);

        const auto warnings = fixture.linesContaining("WARNING");
        if (c.blockRate != 48000.0f)
        {
            // ASSERT rather than EXPECT, because the next check reads the first warning.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Failed to prepare input resampler"), std::string::npos)
                << warnings[0];
        }
        else
        {
            // The message is evaluated only when the check fails, so warnings[0] is not read from
            // an empty list.
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }

        // Every running block was prepared for the internal size and rate.
        run(fixture.flow, Channels(2, Channel(c.hostBlock * 3, 0.1f)), 2,
            [&](std::size_t) { return c.hostBlock; });
        const auto probes = fixture.runningProbes();
        ASSERT_EQ(probes.size(), 3u) << "the three enabled slots of the default chain";
        for (const auto& probe : probes)
        {
            EXPECT_EQ(probe->prepared.load(), c.internalBlock);
            EXPECT_EQ(probe->rate.load(), c.blockRate);
            EXPECT_EQ(probe->oversizedCalls.load(), 0u);
        }
    }
}

// Every prepare has to replace the Input and Output instances, since their channel lists are
// constructor parameters and a block that exists already cannot take new ones from there.
TEST(SignalFlowAudio, PrepareGivesInputAndOutputFreshIdsAndTheChannelLists)
{
    AudioFixture fixture(true);
    SignalFlow& flow = fixture.flow;
    flow.prepare(names("In ", 3), names("Out ", 2), 48000.0f, 64);

    // Builds the expected parameter: pairs of a channel index as text and the channel's name, in
    // channel order.
    const auto channelList = [](std::vector<std::pair<std::string, std::string>> entries)
    { return ParamValue{dsp::ValueList{std::move(entries)}}; };
    // Copies, because the next prepare replaces the instances in the slots and the old ids are
    // needed for comparison.
    const BlockInstance input = flow.state.inputSlot.instance;
    const BlockInstance output = flow.state.outputSlot.instance;
    EXPECT_NE(input.id, fixedIds::inputInstance());
    EXPECT_NE(output.id, fixedIds::outputInstance());
    EXPECT_EQ(std::get<SystemBlockInstanceDescriptor>(input.descriptor).ctorParams,
              (dsp::ParamMap{{"channelList", channelList({{"0", "In 1"}, {"1", "In 2"}, {"2", "In 3"}})},
                             {"defaultMono", ParamValue{true}}}));
    EXPECT_EQ(std::get<SystemBlockInstanceDescriptor>(output.descriptor).ctorParams,
              (dsp::ParamMap{{"channelList", channelList({{"0", "Out 1"}, {"1", "Out 2"}})}}));
    EXPECT_EQ(flow.state.inputChannelNames.size(), 3u);
    EXPECT_EQ(flow.state.outputChannelNames.at(1), "Out 2");
    EXPECT_NE(flow.state.blockDescriptors.find(input.id), nullptr) << "the commit made the new Input block";

    // The same channels again: new ids all the same, so new blocks.
    flow.prepare(names("In ", 3), names("Out ", 2), 48000.0f, 64);
    EXPECT_NE(flow.state.inputSlot.instance.id, input.id);
    EXPECT_NE(flow.state.outputSlot.instance.id, output.id);
    // The block of the replaced instance is gone from the descriptors, so repeated prepares do not
    // pile up entries.
    EXPECT_EQ(flow.state.blockDescriptors.find(input.id), nullptr);
    EXPECT_NE(flow.state.blockDescriptors.find(flow.state.inputSlot.instance.id), nullptr);

    // Only 32 channels of each kind take part.
    flow.prepare(names("In ", 40), names("Out ", 33), 48000.0f, 64);
    EXPECT_EQ(flow.state.inputChannelNames.size(), 32u);
    EXPECT_EQ(flow.state.outputChannelNames.size(), 32u);
    // The parameter list given to the block is cut to 32 entries as well, not just the names kept
    // in the state.
    const auto& list = std::get<dsp::ValueList>(
        *std::get<SystemBlockInstanceDescriptor>(flow.state.inputSlot.instance.descriptor)
             .ctorParams.find("channelList"));
    EXPECT_EQ(list.values.size(), 32u);

    // A rate that is no rate changes nothing.
    const UUID before = flow.state.inputSlot.instance.id;
    // NaN has a case of its own because it compares false with everything: a check for rate <= 0
    // alone would let it through.
    for (float bad :
         {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_THROW(flow.prepare(names("In ", 2), names("Out ", 2), bad, 64), std::invalid_argument);
    // The rate has to be rejected before any state is touched, so the Input keeps its id and the
    // host rate its last good value.
    EXPECT_EQ(flow.state.inputSlot.instance.id, before);
    EXPECT_EQ(flow.getHostSampleRate(), 48000.0f);
}

// A host that restores state before it prepares: the commit of the restored
// graph must not complete the Input's parameters from a block that does not
// yet know this deliverable's mono default, or a stereo plug-in stays mono.
TEST(SignalFlowAudio, ACommitBeforeTheFirstPrepareLeavesTheMonoDefaultToPrepare)
{
    // Both defaults are run, since with one of them alone an Input block that ignored the setting
    // could match by chance.
    for (const bool defaultMono : {false, true})
    {
        SCOPED_TRACE(defaultMono);
        AudioFixture fixture(defaultMono);
        SignalFlow& flow = fixture.flow;
        flow.restoreState(flow.captureState()); // marks the structure, as a state restore does
        flow.commitGraphChanges(false);
        // The first point at which the Input gets its channel list and mono default, and so the
        // first at which its parameters may be filled in.
        flow.prepare(names("In ", 2), names("Out ", 2), 48000.0f, 64);

        const auto& input = flow.state.inputSlot.instance;
        EXPECT_EQ(getBoolParam(input, flow.state.blockDescriptors, "mono"), defaultMono);
        // The value read above may come from the block's defaults. This looks at the instance
        // itself, where the parameter must now be stored.
        const ParamValue* stored = input.params.find("mono");
        ASSERT_NE(stored, nullptr) << "the first prepared commit completes the parameters";
        EXPECT_EQ(*stored, ParamValue{defaultMono});
    }
}

// A host that restores state and then fails to prepare (or never prepares)
// gets silence from process, never a hang or a run of an unprepared schedule.
TEST(SignalFlowAudio, ProcessBeforeAnySuccessfulPrepareIsSilent)
{
    AudioFixture fixture;
    SignalFlow& flow = fixture.flow;
    flow.commitGraphChanges(false);
    // The rate of 0 makes prepare throw, which leaves a committed graph that was never prepared.
    EXPECT_THROW(flow.prepare(names("In ", 2), names("Out ", 2), 0.0f, 64), std::invalid_argument);

    // The outputs start at 1, so an untouched sample can be told from a written zero and from the
    // 0.5 of the input, which must not come through.
    Channels in(2, Channel(64, 0.5f)), out(2, Channel(64, 1.0f));
    const float* inputs[] = {in[0].data(), in[1].data()};
    float* outputs[] = {out[0].data(), out[1].data()};
    flow.process(inputs, outputs, 64);
    for (const auto& channel : out)
        for (float sample : channel)
            ASSERT_TRUE(sample == 0.0f || sample == 1.0f) << "nothing but silence, if anything is written";
}

// The default chain without a library passes a sine at the Input block's
// gain, shifted only by the resamplers' few samples; every output sample is
// written and the blocks see exactly host samples x 48000 / host rate.
TEST(SignalFlowAudio, RunsTheDefaultChainAtEveryHostRateAndBlockSize)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
        for (const std::uint32_t block : {1u, 64u, 557u})
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, block " + std::to_string(block));
            AudioFixture fixture;
            fixture.flow.prepare(names("In ", 2), names("Out ", 2), static_cast<float>(rate), block);

            // 0.3 s of signal: the last 0.1 s is measured, and the 0.2 s before it let the start
            // of the signal pass through the resamplers.
            const std::size_t length = static_cast<std::size_t>(rate * 0.3);
            const Channel left = sine(1000.0, rate, length, 0.25f);
            // The right channel is the left one inverted and halved, so swapped or mixed channels
            // would show in the amplitudes, 0.25 against 0.125.
            Channel right(left);
            for (float& s : right)
                s *= -0.5f;
            // Uneven calls for the largest block: any size up to the announced one.
            std::mt19937 random(block);
            const Channels out =
                run(fixture.flow, {left, right}, 2,
                    [&](std::size_t) {
                        // The range starts at 0, so empty calls are mixed in and must neither lose
                        // nor add samples.
                        return block < 557 ? block
                                           : std::uniform_int_distribution<std::uint32_t>(0, block)(random);
                    });
            ASSERT_TRUE(allFinite(out[0]) && allFinite(out[1])) << "a sample was left unwritten";

            const std::size_t window = static_cast<std::size_t>(rate / 10.0); // 100 whole cycles
            const Tone l = fitSine(out[0], 1000.0, rate, length - window, window);
            // The inversion is undone before the fit, or it would read as a shift of half a cycle
            // and the two delays could not be compared.
            Channel rightInverted(out[1]);
            for (float& s : rightInverted)
                s = -s;
            const Tone r = fitSine(rightInverted, 1000.0, rate, length - window, window);
            EXPECT_NEAR(l.amplitude / (0.25 * inputGain), 1.0, 2e-3);
            EXPECT_NEAR(r.amplitude / (0.125 * inputGain), 1.0, 2e-3);
            if (rate == 48000.0)
            {
                // No resampler runs at 48000 Hz, so the output lines up with the input and can be
                // compared sample by sample.
                EXPECT_NEAR(l.delay, 0.0, 1e-3);
                for (std::size_t n = 0; n < length; ++n)
                    ASSERT_NEAR(out[0][n], left[n] * inputGain, 1e-6) << n;
            }
            else
            {
                // The resamplers must add some delay, but a small one. The limit of 16 lies below
                // half a cycle, 22 samples at 44100 Hz and 48 at 96000 Hz, so the measured delay
                // is not ambiguous.
                EXPECT_GT(l.delay, 0.5);
                EXPECT_LT(l.delay, 16.0);
            }
            EXPECT_NEAR(r.delay, l.delay, 1e-3);

            // Exactly L / M internal samples per host sample over the whole run.
            const auto g = std::gcd(static_cast<std::uint64_t>(rate), std::uint64_t{48000});
            // For 44100 Hz g is 300 and the ratio 160 / 147, so 13230 host samples become 14400.
            // For 96000 Hz it is 1 / 2, and 28800 become 14400. Multiplying first keeps the
            // integer division from dropping a remainder too early.
            const std::uint64_t expected = length * (48000 / g) / (static_cast<std::uint64_t>(rate) / g);
            for (const auto& probe : fixture.runningProbes())
            {
                EXPECT_EQ(probe->samples.load(), expected);
                EXPECT_LE(probe->largestCall.load(), fixture.flow.getInternalBlockSize());
                EXPECT_EQ(probe->oversizedCalls.load(), 0u);
                EXPECT_EQ(probe->rate.load(), 48000.0f);
            }
        }
}

// A host calling with more samples than it announced gets them all processed,
// in pieces no block has to take whole.
TEST(SignalFlowAudio, LongerHostCallsRunInPieces)
{
    // Once without and once with the resamplers, whose buffers are also sized for the 64 samples
    // announced.
    for (const float rate : {48000.0f, 44100.0f})
    {
        AudioFixture fixture;
        fixture.flow.prepare(names("In ", 2), names("Out ", 2), rate, 64);
        const Channels out =
            run(fixture.flow, Channels(2, Channel(4000, 0.1f)), 2, [](std::size_t) { return 1000u; });
        EXPECT_TRUE(allFinite(out[0]) && allFinite(out[1]));
        // A constant input settles at its own value times the gain, so the last sample shows that
        // the end of the last long call was processed too.
        EXPECT_NEAR(out[0].back(), 0.1 * inputGain, 1e-3) << rate;
        for (const auto& probe : fixture.runningProbes())
            EXPECT_EQ(probe->oversizedCalls.load(), 0u) << rate;
    }
}

// The tuner estimates the pitch from the rate its block is given: at a rate
// without a resampler that must be the host's real rate.
TEST(SignalFlowAudio, BlocksRunAtTheRealRateWhenNoResamplerFits)
{
    const double middleC = 261.6256; // note index 3 counted from A
    // One rate that no resampler fits, one that is resampled and one that needs neither. A tuner
    // told 48000 Hz for samples taken at 22050 Hz would read about 13.5 semitones too high.
    for (const float rate : {22050.0f, 44100.0f, 48000.0f})
    {
        SCOPED_TRACE(rate);
        AudioFixture fixture;
        // Set before prepare, whose commit then builds the schedule with the tuner in it.
        fixture.setTuner(true);
        fixture.flow.prepare(names("In ", 2), names("Out ", 2), rate, 256);

        const Channel tone = sine(middleC, rate, static_cast<std::size_t>(rate * 0.6), 0.3f);
        run(fixture.flow, {tone, tone}, 2, [](std::size_t) { return 256u; });
        // The first reading after the run, because a reading uses up the updated mark.
        const TunerValues tuner = fixture.flow.getMeterAndTunerValues().tuner;
        EXPECT_TRUE(tuner.updated);
        EXPECT_TRUE(tuner.signalPresent);
        EXPECT_EQ(tuner.noteIndex, 3);
        EXPECT_NEAR(tuner.centsOffset, 0.0f, 10.0f);
    }
}

// Hosts may pass null for a channel that is not connected. Such an input counts as zeros and such
// an output is skipped, with the resamplers as well as without.
TEST(SignalFlowAudio, NullHostChannelsAreSilentAndNeverWritten)
{
    for (const float rate : {48000.0f, 44100.0f})
    {
        SCOPED_TRACE(rate);
        AudioFixture fixture;
        SignalFlow& flow = fixture.flow;
        flow.prepare(names("In ", 2), names("Out ", 3), rate, 128);
        // Right goes to the third output, so the second gets nothing to do.
        flow.setBlockParam(flow.state.outputSlot.instance.id, "rightChannel", std::string("2"));
        // The parameter takes effect with this commit, which has to come before the first call.
        // The value "2" is the zero-based key from the channel list, so it means the third output.
        flow.commitGraphChanges(false);

        const std::size_t length = 128 * 40;
        const Channel left = sine(1000.0, rate, length, 0.25f);
        // Filled with 7 so that silence which was written differs from a buffer nobody touched.
        Channel out0(length, 7.0f), out2(length, 7.0f);
        for (std::size_t done = 0; done < length; done += 128)
        {
            const float* in[] = {left.data() + done, nullptr};
            float* out[] = {out0.data() + done, nullptr, out2.data() + done};
            flow.process(in, out, 128);
        }
        EXPECT_TRUE(allZero(out2)) << "the missing right input reads as silence";
        const std::size_t window = static_cast<std::size_t>(rate / 10.0);
        EXPECT_NEAR(fitSine(out0, 1000.0, rate, length - window, window).amplitude / (0.25 * inputGain), 1.0,
                    2e-3);
    }

    // Past 32 channels nothing is read or written; before any prepare nothing at all.
    AudioFixture fixture;
    // More channels than the 32 that take part, so the test can see where reading and writing
    // stop.
    Channels in(40, Channel(64, 0.5f)), out(40, Channel(64, 7.0f));
    std::vector<const float*> inPtrs;
    std::vector<float*> outPtrs;
    for (std::size_t i = 0; i < 40; ++i)
    {
        inPtrs.push_back(in[i].data());
        outPtrs.push_back(out[i].data());
    }
    // All pointers are valid here, yet without a prepare no channel is known, so the outputs keep
    // their 7.
    fixture.flow.process(inPtrs.data(), outPtrs.data(), 64);
    EXPECT_EQ(out[0], Channel(64, 7.0f)) << "no channel takes part before prepare";
    fixture.flow.prepare(names("In ", 40), names("Out ", 40), 44100.0f, 64);
    fixture.flow.process(inPtrs.data(), outPtrs.data(), 64);
    EXPECT_TRUE(allFinite(out[0]));
    // Index 31 is the last channel that takes part. Nothing is routed to it, but it has to be
    // written with zeros, while the channels from 32 on stay untouched.
    EXPECT_TRUE(allZero(out[31]));
    for (std::size_t i = 32; i < 40; ++i)
        EXPECT_EQ(out[i], Channel(64, 7.0f)) << i;
}

// When the forced commit of prepare fails, the schedule made for the old,
// smaller size must not run on: silence until a later commit succeeds, and
// then every block has been prepared for the new size.
TEST(SignalFlowAudio, AFailedPrepareIsSilentUntilACommitSucceeds)
{
    // Two ways to make the commit inside prepare throw: a routing entry that names no slot of the
    // graph, or an Input block that cannot be created.
    enum class Failure
    {
        graph,
        instantiation
    };
    for (const Failure failure : {Failure::graph, Failure::instantiation})
        for (const float rate : {48000.0f, 44100.0f})
        {
            SCOPED_TRACE(std::string(failure == Failure::graph ? "graph" : "instantiation") + " at " +
                         std::to_string(rate));
            AudioFixture fixture;
            SignalFlow& flow = fixture.flow;
            flow.prepare(names("In ", 2), names("Out ", 2), rate, 64);

            // In place, as JUCE hands the buffers over.
            Channels buffer(2, Channel(512));
            // Eight calls of the old size and one of 512. The small calls all work on the first 64
            // samples and feed on their own output, so only the end of the buffer, which the last
            // call alone processes, is checked for its level.
            const auto processInPlace = [&]
            {
                for (auto& channel : buffer)
                    std::fill(channel.begin(), channel.end(), 0.25f);
                const float* in[] = {buffer[0].data(), buffer[1].data()};
                float* out[] = {buffer[0].data(), buffer[1].data()};
                for (int i = 0; i < 8; ++i)
                    flow.process(in, out, 64);
                flow.process(in, out, 512);
            };
            processInPlace();
            EXPECT_NEAR(buffer[0].back(), 0.25 * inputGain, 1e-3);

            // Kept so that the graph can be put back after the broken routing entry has made the
            // commit fail.
            const Graph good = flow.state.graph;
            if (failure == Failure::graph)
            {
                std::lock_guard lock(flow.stateLock);
                flow.state.graph.routing = flow.state.graph.routing.push_back(
                    qdx::core::parseUUID("7e000000-0000-4000-8000-000000000001"));
            }
            else
            {
                fixture.refuseInput = true;
            }
            // The new size is already announced when the commit throws. The schedule at hand was
            // prepared for 64 samples, and running it with 512 at once would overrun what its
            // blocks expect.
            EXPECT_THROW(flow.prepare(names("In ", 2), names("Out ", 2), rate, 512), std::runtime_error);
            processInPlace();
            EXPECT_TRUE(allZero(buffer[0]) && allZero(buffer[1]));

            if (failure == Failure::graph)
            {
                std::lock_guard lock(flow.stateLock);
                flow.state.graph = good;
            }
            fixture.refuseInput = false;
            // A plain commit, without another prepare, has to pick up the size and rate of the
            // prepare that failed.
            flow.commitGraphChanges(false);
            processInPlace();
            EXPECT_NEAR(buffer[0].back(), 0.25 * inputGain, 1e-3);
            const auto probes = fixture.runningProbes();
            // Still three after both runs: gain blocks made anew would add to the probes that ran,
            // so the first ones were kept and prepared again for the new size.
            ASSERT_EQ(probes.size(), 3u);
            for (const auto& probe : probes)
            {
                EXPECT_EQ(probe->prepared.load(), flow.getInternalBlockSize());
                EXPECT_EQ(probe->oversizedCalls.load(), 0u);
            }
        }
}

TEST(SignalFlowAudio, ABlockThatThrowsSilencesTheOutputAndIsLoggedOnce)
{
    for (const float rate : {48000.0f, 44100.0f})
    {
        SCOPED_TRACE(rate);
        AudioFixture fixture;
        SignalFlow& flow = fixture.flow;
        flow.prepare(names("In ", 2), names("Out ", 2), rate, 64);
        const Channels input(2, Channel(64 * 20, 0.25f));
        const auto block = [](std::size_t) { return 64u; };
        // A good run first fills the resamplers with signal, so that a leftover tail would be
        // audible in the failing run below.
        run(flow, input, 2, block);

        fixture.setThrowing(true);
        Channels out = run(flow, input, 2, block);
        EXPECT_TRUE(allZero(out[0]) && allZero(out[1])) << "not even the resampler's tail";
        EXPECT_TRUE(fixture.linesContaining("probe block failed").empty()) << "the audio thread does not log";
        // Two readings in a row: the first logs the error, the second must have nothing left to
        // report.
        flow.getMeterAndTunerValues();
        flow.getMeterAndTunerValues();
        // The same schedule goes on failing, which must not add a second line.
        run(flow, input, 2, block);
        flow.getMeterAndTunerValues();
        const auto logged = fixture.linesContaining("probe block failed");
        ASSERT_EQ(logged.size(), 1u);
        // rfind with position 0 matches only at the start of the line, so this checks the prefix.
        EXPECT_EQ(logged[0].rfind("ERROR: ", 0), 0u) << logged[0];

        // The schedule was not given up after the failure: once its blocks stop throwing, the
        // signal returns without a commit.
        fixture.setThrowing(false);
        out = run(flow, input, 2, block);
        EXPECT_NEAR(out[0].back(), 0.25 * inputGain, 1e-3);

        // A new schedule that fails is reported again, once.
        const UUID slot = flow.state.graph.slots.begin()->first;
        // Toggling one slot changes the structure, so the commit really builds a new schedule, for
        // which a failure counts as new.
        flow.setBlockEnabled(slot, !flow.state.graph.slots.find(slot)->enabled);
        flow.commitGraphChanges(false);
        // Armed after the commit, because a block which that commit has made starts with its probe
        // unarmed.
        fixture.setThrowing(true);
        run(flow, input, 2, block);
        flow.getMeterAndTunerValues();
        run(flow, input, 2, block);
        flow.getMeterAndTunerValues();
        EXPECT_EQ(fixture.linesContaining("probe block failed").size(), 2u);
    }
}

TEST(SignalFlowAudio, ANamModelThatFailsSilencesItsBlockAndIsLoggedByTheNextMeterRead)
{
    SignalFlow flow(nullptr, false);
    // Every library block of the default chain (a gain without a library) plays a failing model.
    int made = 0;
    // This test needs failing models instead of probes, so it installs its own creator on a plain
    // SignalFlow. It has to do so before resetGraph.
    flow.setBlockCreator(
        [&made](const SystemBlockInstanceDescriptor& descriptor) -> std::shared_ptr<BlockInstanceWrapper>
        {
            if (descriptor.type != stereoGainType())
                return createBlockInstance(descriptor);
            auto data = std::make_shared<NAMBlock::ModelData>();
            data->model = std::make_unique<testSupport::FailingNamModel>();
            // The running number gives each model its own name, so every logged line can be traced
            // to one block.
            return std::make_shared<BlockTypeInstanceWrapper<NAMBlock>>(2, 2, data,
                                                                        "Failing " + std::to_string(++made));
        });
    flow.resetGraph(true);
    // No lock is needed for these lines, as the whole test runs on one thread. The list is
    // declared before the capture, so it outlives it.
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    flow.prepare(names("In ", 2), names("Out ", 2), 48000.0f, 64);
    // Without this the test could pass with no failing model in the chain at all.
    ASSERT_GT(made, 0);

    const Channels input(2, Channel(64 * 20, 0.25f));
    const Channels out = run(flow, input, 2, [](std::size_t) { return 64u; });
    // Sample 191 is the last of the third call and still carries signal; from sample 192, the
    // start of the fourth call, the output is silent.
    EXPECT_GT(std::abs(out[0][64 * 3 - 1]), 0.0f);
    EXPECT_TRUE(allZero(out[0], 64 * 3)) << "silent from the failing block on";
    const auto namLines = [&]
    {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.find("NAM model") != std::string::npos)
                found.push_back(line);
        return found;
    };
    EXPECT_TRUE(namLines().empty()) << "the audio thread does not log";
    flow.getMeterAndTunerValues();
    const auto logged = namLines();
    // How many models get to fail is left open. Every line that is there must name its model and
    // give the reason.
    ASSERT_FALSE(logged.empty());
    for (const auto& line : logged)
    {
        EXPECT_EQ(line.rfind("ERROR: NAM model \"Failing ", 0), 0u) << line;
        EXPECT_NE(line.find("failed, its block is silent: the model broke"), std::string::npos) << line;
    }
    // Each failure once.
    flow.getMeterAndTunerValues();
    // The failed models are run again, to show that a block which is already silent does not
    // report its failure a second time.
    run(flow, input, 2, [](std::size_t) { return 64u; });
    flow.getMeterAndTunerValues();
    EXPECT_EQ(namLines(), logged);
}

TEST(SignalFlowAudio, NonFiniteInputNeverReachesTheHostAndEachRunIsLoggedOnce)
{
    for (const float rate : {48000.0f, 44100.0f})
    {
        SCOPED_TRACE(rate);
        AudioFixture fixture;
        SignalFlow& flow = fixture.flow;
        flow.prepare(names("In ", 2), names("Out ", 2), rate, 128);
        // 480 Hz at 48000 Hz and 441 Hz at 44100 Hz, so a cycle has 100 samples at both rates and
        // the same window fits both.
        const double frequency = rate / 100.0; // whole cycles of 100 samples
        Channels input(2, sine(frequency, rate, 9600, 0.5f));
        input[0][1000] = std::numeric_limits<float>::quiet_NaN();
        // Ten bad samples in a row make one episode, not ten. With the single NaN on the left that
        // gives the two episodes expected in the log line.
        for (std::size_t i = 3000; i < 3010; ++i)
            input[1][i] = -std::numeric_limits<float>::infinity();

        const Channels out = run(flow, input, 2, [](std::size_t) { return 128u; });
        EXPECT_TRUE(allFinite(out[0]) && allFinite(out[1]));
        // The signal is back once the bad samples have left the resampler:
        // the last samples are the input's at the chain's gain.
        for (std::size_t i = 9000; i < 9600; i += 37)
            EXPECT_NEAR(std::abs(out[0][i]), std::abs(out[1][i]), 1e-6) << i;
        // The window covers samples 7600 to 9599, which is 20 whole cycles and lies well behind
        // the last bad input at 3009.
        EXPECT_NEAR(fitSine(out[0], frequency, rate, 7600, 2000).amplitude, 0.5 * inputGain, 0.01);

        EXPECT_TRUE(fixture.linesContaining("non-finite").empty()) << "the audio thread does not log";
        flow.getMeterAndTunerValues();
        flow.getMeterAndTunerValues();
        const auto logged = fixture.linesContaining("non-finite");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind("WARNING: Silenced non-finite output samples: 2 episodes", 0), 0u)
            << logged[0];
    }
}

namespace
{
// The Output block followed by a fault: once armed, sample 5 of every call
// leaves as NaN, as if something between the chain and the host broke.
class FaultAfterOutput final : public BlockInstanceWrapper
{
public:
    FaultAfterOutput(std::shared_ptr<BlockInstanceWrapper> block, std::shared_ptr<std::atomic<bool>> armed)
        : BlockInstanceWrapper(2, 2), inner(std::move(block)), fault(std::move(armed))
    {
    }
    void prepare(const dsp::BlockProcessInfo& info) override { inner->prepare(info); }
    void process(const float* const* inputs, float* const* outputs,
                 const dsp::BlockProcessInfo& info) override
    {
        // The wrapped block runs first, or it would overwrite the faulty sample.
        inner->process(inputs, outputs, info);
        // Index 5 exists only in calls of at least 6 samples, and shorter calls pass unchanged.
        // Only the second channel is hit.
        if (*fault && info.numSamples > 5)
            outputs[1][5] = std::numeric_limits<float>::infinity();
    }
    void setParam(const std::string& id, const ParamValue* value) override { inner->setParam(id, value); }
    dsp::BlockDescriptor getDescriptor() override { return inner->getDescriptor(); }
    void* getBlock() override { return inner->getBlock(); }

private:
    std::shared_ptr<BlockInstanceWrapper> inner;
    std::shared_ptr<std::atomic<bool>> fault;
};
} // namespace

TEST(SignalFlowAudio, WhatGetsPastTheOutputBlockIsSilencedBeforeTheHost)
{
    for (const float rate : {48000.0f, 44100.0f})
    {
        SCOPED_TRACE(rate);
        // Shared between the test and the blocks, because the blocks are made inside the creator
        // and the test has no other way to reach them.
        const auto armed = std::make_shared<std::atomic<bool>>(false);
        SignalFlow flow(nullptr, false);
        flow.setBlockCreator(
            [armed](const SystemBlockInstanceDescriptor& descriptor) -> std::shared_ptr<BlockInstanceWrapper>
            {
                auto block = createBlockInstance(descriptor);
                if (descriptor.type == blockTypeIds::output)
                    return std::make_shared<FaultAfterOutput>(block, armed);
                return block;
            });
        flow.resetGraph(true);
        std::vector<std::string> lines;
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        flow.prepare(names("In ", 2), names("Out ", 2), rate, 64);

        const Channels input(2, sine(440.0, rate, 64 * 30, 0.5f));
        *armed = true;
        Channels out = run(flow, input, 2, [](std::size_t) { return 64u; });
        EXPECT_TRUE(allFinite(out[0]) && allFinite(out[1]));
        *armed = false;
        // With the fault off the same schedule must deliver signal again. This also shows that a
        // bad sample has not lodged in the resampler.
        out = run(flow, input, 2, [](std::size_t) { return 64u; });
        EXPECT_TRUE(allFinite(out[1]));
        EXPECT_GT(std::abs(out[1].back()), 0.0f);

        // Drops whatever was logged up to here, so the count below covers the meter reading alone.
        // The many bad samples of the run add up to one line.
        lines.clear();
        flow.getMeterAndTunerValues();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("WARNING: Silenced non-finite output samples: ", 0), 0u) << lines[0];
    }
}

TEST(SignalFlowAudio, MetersAndTuner)
{
    AudioFixture fixture;
    SignalFlow& flow = fixture.flow;
    flow.prepare(names("In ", 2), names("Out ", 2), 48000.0f, 256);

    // A square wave of 0.5 left and of full scale right.
    Channel left(256 * 8), right(256 * 8);
    // A square wave holds its peak for 50 samples at a time, so the meter must find it exactly.
    // Left has peaks of 0.5, about -6.02 dB; right reaches 1, which is 0 dB and already counts as
    // clipping.
    for (std::size_t n = 0; n < left.size(); ++n)
    {
        left[n] = n % 100 < 50 ? 0.5f : -0.5f;
        right[n] = n % 100 < 50 ? 1.0f : -1.0f;
    }
    run(flow, {left, right}, 2, [](std::size_t) { return 256u; });
    MeterAndTunerValues values = flow.getMeterAndTunerValues();
    EXPECT_FLOAT_EQ(values.meters[inputPairMeters].level, 20.0f * std::log10(0.5f));
    EXPECT_FALSE(values.meters[inputPairMeters].clip);
    EXPECT_FLOAT_EQ(values.meters[inputPairMeters + 1].level, 0.0f);
    EXPECT_TRUE(values.meters[inputPairMeters + 1].clip);
    // The Input gain is about 1.09, so the left output peaks near 0.545, about -5.27 dB. The right
    // one goes above 1 and clips.
    EXPECT_NEAR(values.meters[outputPairMeters].level, 20.0 * std::log10(0.5 * inputGain), 1e-4);
    EXPECT_TRUE(values.meters[outputPairMeters + 1].clip);
    // The meters before the input pair have no running block behind them in this chain and read
    // minus infinity.
    for (std::size_t k = 0; k < inputPairMeters; ++k)
    {
        EXPECT_EQ(values.meters[k].level, -std::numeric_limits<float>::infinity()) << k;
        EXPECT_FALSE(values.meters[k].clip) << k;
    }
    EXPECT_FALSE(values.tuner.signalPresent || values.tuner.updated);
    EXPECT_EQ(values.tuner.noteIndex, 0);
    EXPECT_EQ(values.tuner.centsOffset, 0.0f);

    // Each reading starts a new peak; the clip indication is held.
    run(flow, Channels(2, Channel(256)), 2, [](std::size_t) { return 256u; });
    values = flow.getMeterAndTunerValues();
    // The silent run is the only audio since the last reading, so the old peak of 0.5 must be
    // gone, while the clip mark of the right channel is still there.
    EXPECT_EQ(values.meters[inputPairMeters].level, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(values.meters[inputPairMeters + 1].clip);

    // The tuner: a new estimate once, then the same note without `updated`.
    fixture.setTuner(true);
    flow.commitGraphChanges(false);
    // 110 Hz is an A, so the note index is 0 and the offset close to zero cents. A quarter of a
    // second gives the tuner enough signal for an estimate.
    const Channel a = sine(110.0, 48000.0, 48000 / 4, 0.3f);
    run(flow, {a, a}, 2, [](std::size_t) { return 256u; });
    values = flow.getMeterAndTunerValues();
    EXPECT_TRUE(values.tuner.updated);
    EXPECT_TRUE(values.tuner.signalPresent);
    EXPECT_EQ(values.tuner.noteIndex, 0);
    EXPECT_NEAR(values.tuner.centsOffset, 0.0f, 2.0f);
    // No audio has run since the last reading, so the note is kept but not marked as new.
    const TunerValues again = flow.getMeterAndTunerValues().tuner;
    EXPECT_FALSE(again.updated);
    EXPECT_TRUE(again.signalPresent);

    fixture.setTuner(false);
    flow.commitGraphChanges(false);
    // The same tone is still playing, so the cleared values come from the tuner being off and not
    // from a missing signal.
    run(flow, {a, a}, 2, [](std::size_t) { return 256u; });
    const TunerValues off = flow.getMeterAndTunerValues().tuner;
    EXPECT_FALSE(off.updated || off.signalPresent);
    EXPECT_EQ(off.noteIndex, 0);
}

//==============================================================================
// The audio thread keeps running (and allocating nothing) while the message
// thread edits, commits, reads meters and even prepares again.
TEST(SignalFlowAudioConcurrency, AudioRunsThroughEditsCommitsMeterReadsAndPrepares)
{
    // Without an installed counter the count would stay 0 and the check at the end would prove
    // nothing.
    ASSERT_TRUE(AllocationCounter::isInstalled());
    AudioFixture fixture;
    SignalFlow& flow = fixture.flow;
    // Switched on so that the tuner's work is covered by the allocation check too.
    fixture.setTuner(true);
    flow.prepare(names("In ", 2), names("Out ", 2), 44100.0f, 256);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> allocations{0};
    std::atomic<bool> notFinite{false};
    std::atomic<int> blocks{0};
    std::thread audio(
        [&]
        {
            const Channel tone = sine(220.0, 44100.0, 256, 0.3f);
            Channels buffer(2, Channel(256));
            const float* in[] = {buffer[0].data(), buffer[1].data()};
            float* out[] = {buffer[0].data(), buffer[1].data()};
            // Started after the tone and the buffers exist, so only the loop is counted.
            AllocationCounter counter;
            while (running)
            {
                std::copy(tone.begin(), tone.end(), buffer[0].begin());
                std::copy(tone.begin(), tone.end(), buffer[1].begin());
                // Now and then a bad sample: silenced and counted while the
                // meter reads take the counts.
                if (blocks % 7 == 3)
                    buffer[1][100] = std::numeric_limits<float>::quiet_NaN();
                flow.process(in, out, 256);
                if (!allFinite(buffer[0]) || !allFinite(buffer[1]))
                    notFinite = true;
                ++blocks;
            }
            allocations = counter.count();
        });

    // The ids are copied before the loop, because every pass edits the graph they come from.
    std::vector<UUID> slots;
    for (const auto& [slotId, slot] : flow.state.graph.slots)
        slots.push_back(slotId);
    for (int i = 0; i < 300; ++i)
    {
        const UUID& slot = slots[static_cast<std::size_t>(i) % slots.size()];
        flow.setBlockEnabled(slot, !flow.state.graph.slots.find(slot)->enabled);
        flow.commitGraphChanges(false);
        flow.setBlockParam(flow.state.outputSlot.instance.id, "level", -0.1 * (i % 10));
        flow.commitGraphChanges(false);
        flow.getMeterAndTunerValues();
        // Every 50th pass prepares again, switching between 48000 and 44100 Hz and sometimes
        // announcing 128 samples. The audio thread keeps sending 256, so it also makes calls
        // longer than announced: pass 49 gives 48000 Hz with 128, pass 99 gives 44100 Hz with 256.
        if (i % 50 == 49)
            flow.prepare(names("In ", 2), names("Out ", 2), i % 100 == 49 ? 48000.0f : 44100.0f,
                         i % 150 == 49 ? 128u : 256u);
        // Let the audio thread run a block or two between edits.
        const int seen = blocks;
        // Bounded, so an audio thread that gets no processor time slows the test but cannot hang
        // it.
        for (int wait = 0; wait < 1000 && blocks < seen + 2; ++wait)
            std::this_thread::yield();
    }
    running = false;
    // The results are read only after the join, since allocations is stored as the thread's last
    // step. Nothing between the start and the join may leave the test early: destroying a thread
    // that is still joinable ends the program.
    audio.join();

    // Collects what the audio thread counted after the last reading in the loop.
    flow.getMeterAndTunerValues();

    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_FALSE(notFinite.load());
    // Shows that the audio thread really ran alongside the edits, so the checks above are not met
    // by an idle thread.
    EXPECT_GT(blocks.load(), 300);
    EXPECT_TRUE(fixture.linesContaining("Audio processing failed").empty());
    EXPECT_FALSE(fixture.linesContaining("Silenced non-finite output samples").empty());
}

namespace
{
// Writes its own value to both outputs: which schedule ran a block shows.
struct ConstantBlock
{
    float value = 0.0f;
    void process(const float* const*, float* const* outputs, const dsp::BlockProcessInfo& info)
    {
        // Ignores the inputs and fills both outputs completely, so two different values within one
        // call can only come from two schedules.
        std::fill_n(outputs[0], info.numSamples, value);
        std::fill_n(outputs[1], info.numSamples, value);
    }
};
} // namespace

TEST(SignalFlowAudioConcurrency, HandedOverSchedulesAreAdoptedBetweenBlocksOnly)
{
    ASSERT_TRUE(AllocationCounter::isInstalled());
    AudioFixture fixture;
    SignalFlow& flow = fixture.flow;
    flow.prepare(names("In ", 2), names("Out ", 2), 48000.0f, 64);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> allocations{0};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::atomic<int> distinct{0};
    std::atomic<int> blocks{0};
    std::thread audio(
        [&]
        {
            Channels out(2, Channel(64));
            // Null inputs are enough, as the constant blocks do not read them. The default chain
            // that runs first turns them into zeros, which matches the starting value of last.
            const float* in[] = {nullptr, nullptr};
            float* outPtrs[] = {out[0].data(), out[1].data()};
            float last = 0.0f;
            AllocationCounter counter;
            while (running)
            {
                flow.process(in, outPtrs, 64);
                const float first = out[0][0];
                for (const Channel& channel : out)
                    if (std::any_of(channel.begin(), channel.end(), [first](float v) { return v != first; }))
                        ++torn;
                // Schedules are handed over with rising values, so a smaller value means that an
                // older schedule ran after a newer one.
                if (first < last)
                    ++backwards;
                // Counts the adoptions that became audible. A schedule replaced before the audio
                // thread got to it is never seen, which is allowed.
                if (first != last)
                    ++distinct;
                last = first;
                ++blocks;
            }
            allocations = counter.count();
        });

    for (int k = 1; k <= 2000; ++k)
    {
        // Values up to 2000 are exact in a float, so the comparisons on the audio thread need no
        // tolerance.
        std::vector<std::shared_ptr<BlockInstanceWrapper>> blocksOfSchedule{
            std::make_shared<BlockTypeInstanceWrapper<ConstantBlock>>(2, 2, ConstantBlock{float(k)})};
        GraphBuilder builder;
        const auto output = builder.addBlock(*blocksOfSchedule[0], builder.addGraphInputs(2));
        builder.addGraphOutput(builder.select(output, 0));
        builder.addGraphOutput(builder.select(output, 1));
        // The schedule and the owners of its blocks are handed over together, so the blocks live
        // as long as the schedule needs them. Moving the vector moves only pointers; the block the
        // builder refers to stays where it is.
        flow.handOverSchedule(builder.generateSchedule(dsp::BlockProcessInfo{64, 48000.0f}),
                              std::move(blocksOfSchedule));
        // Every 20th pass gives the audio thread time to run a block. The passes between replace
        // schedules faster than they may be picked up.
        if (k % 20 == 0)
        {
            const int seen = blocks;
            for (int wait = 0; wait < 1000 && blocks < seen + 1; ++wait)
                std::this_thread::yield();
        }
    }
    const int seen = blocks;
    // Unlike the waits above this one has no limit: the audio thread must have run on after the
    // last handover before it is stopped.
    while (blocks < seen + 2)
        std::this_thread::yield();
    running = false;
    audio.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    // A low bar compared with the 100 pauses. It only makes sure that schedules were swapped while
    // audio was running, without which the zero counts would mean little.
    EXPECT_GT(distinct.load(), 10);
    EXPECT_EQ(allocations.load(), 0u);
}

} // namespace signalFlowAudioTest
