// The audio-thread rule for every block of this library: once prepared (and,
// for the player and recorders, once a file is loaded or armed), process
// allocates nothing, whatever its parameters.

#include "dsp/amp/ampBlock.h"
#include "dsp/blockTypes.h"
#include "dsp/convolution/cabBlock.h"
#include "dsp/convolution/convolutionReverbBlock.h"
#include "dsp/effects/boostBlock.h"
#include "dsp/effects/dynaCompBlock.h"
#include "dsp/effects/noiseGateBlock.h"
#include "dsp/effects/threeBandEQBlock.h"
#include "dsp/ioBlocks.h"
#include "dsp/meterBlock.h"
#include "dsp/playerBlock.h"
#include "dsp/recorderBlock.h"
#include "dsp/routingBlocks.h"

#include "support/allocationCounting.h"
#include "support/ampModelDocuments.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

// Runs blocks through 200 process calls each while an allocation counter is alive and expects it
// to read zero. The macro puts the counting operator new into the test program; both tests first
// assert that it is installed, because without it a count of zero would prove nothing. One table
// builds blocks from their own types, the other by stored identifier through createBlockInstance.
// Construction, prepare and setParam come before the counter exists, so only process is measured.
// The first table must run in order: the player case reads the take that the recorder case wrote
// into the shared temporary folder.
GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

namespace blockAllocationTest
{
namespace
{
// The buffers, the prepare calls and the process calls share this size, so no call brings more
// samples than a block was prepared for.
constexpr std::size_t blockSize = 128;
const dsp::BlockProcessInfo info{blockSize, 48000.0f};

// Four channels cover the widest blocks here, Split with four outputs and Join with four inputs;
// narrower blocks use the first pointers. The pointer arrays refer to this object's own vectors,
// so a copy would still point into the original.
struct Buffers
{
    Buffers()
    {
        for (std::size_t c = 0; c < 4; ++c)
        {
            in[c].resize(blockSize);
            out[c].resize(blockSize);
            // Channel c runs 7 * c samples ahead in the same sine, so the channels differ: sample
            // 0 is 0 on channel 0 and 0.9 * sin(0.07), about 0.063, on channel 1.
            for (std::size_t i = 0; i < blockSize; ++i)
                in[c][i] = 0.9f * std::sin(0.01f * static_cast<float>(i + 7 * c)); // near full scale
            // Taken after the resize, which may move the storage.
            inPtrs[c] = in[c].data();
            outPtrs[c] = out[c].data();
        }
    }
    std::vector<float> in[4], out[4];
    const float* inPtrs[4];
    float* outPtrs[4];
};

// Counts the allocations of 200 process calls (the first few included: a
// lazily grown buffer shows there).
template <typename Block> std::size_t allocationsOf(Block& block)
{
    // Built before the counter starts, because the vectors allocate too.
    Buffers b;
    testSupport::AllocationCounter counter;
    // 200 calls of 128 samples make 25600 samples, a little over half a second at 48 kHz.
    for (int call = 0; call < 200; ++call)
        block.process(b.inPtrs, b.outPtrs, info);
    return counter.count();
}

// setParam takes a pointer to the value, so callers keep the result in a named local.
ParamValue number(double v)
{
    return ParamValue{v};
}
} // namespace

TEST(BlockAudioThread, ProcessAllocatesNothing)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    // Declared before the table because the closures capture it by reference.
    testSupport::TempFolder folder;

    // Closures put off the building of each local block until the loop at the end runs its case,
    // and destroy it before the next one.
    const std::vector<std::pair<const char*, std::function<std::size_t()>>> cases = {
        {"Split",
         []
         {
             SplitBlock block;
             const ParamValue on{true};
             block.setParam("splitStereo", &on);
             block.setParam("lowerInvert", &on);
             return allocationsOf(block);
         }},
        {"Join",
         []
         {
             JoinBlock block;
             const auto pan = number(-1.0);
             block.setParam("upperPan", &pan);
             return allocationsOf(block);
         }},
        {"Input",
         []
         {
             InputBlock block{dsp::ParamMap{}};
             return allocationsOf(block);
         }},
        {"Output with limiter",
         []
         {
             OutputBlock block{dsp::ParamMap{}};
             const ParamValue on{true};
             const auto level = number(12.0);
             block.setParam("limiter", &on);
             block.setParam("level", &level);
             return allocationsOf(block);
         }},
        {"StereoGain",
         []
         {
             StereoGainBlock block;
             return allocationsOf(block);
         }},
        {"MonoGain",
         []
         {
             MonoGainBlock block;
             return allocationsOf(block);
         }},
        {"MonoMeter",
         []
         {
             MonoMeterBlock block;
             block.prepare(info);
             return allocationsOf(block);
         }},
        {"ToneGenerator",
         []
         {
             ToneGeneratorBlock block;
             return allocationsOf(block);
         }},
        {"Amp, a capture with its cabinet filter",
         [&folder]
         {
             // The model document is built in memory, given an output filter of 1024 values,
             // written to the temporary folder and handed to the block as a local file through its
             // "model" parameter.
             auto doc = testSupport::ampModels::schemaOne(11, 1);
             doc["schemaType"] = "CaptureModel";
             doc["coefData"]["outFilter"] =
                 testSupport::ampModels::outFilter(std::vector<float>(1024, 0.01f));
             const dsp::ResolvedItemData item{
                 "Amp", LocalDataRef{folder.write("amp.ampmodel", doc.dump())}, {}};
             AmpBlock block(dsp::ParamMap{{"model", ParamValue{dsp::BlobReference{"", item}}}});
             // If the model failed to load, this case would measure the same thing as the next
             // one, an amp without a model.
             EXPECT_NE(block.getModel(), nullptr);
             block.prepare(info);
             // Changed after the prepare, so that any work the new value leaves to process falls
             // within the count.
             const auto bass = number(0.8);
             block.setParam("bass", &bass);
             return allocationsOf(block);
         }},
        {"Amp without a model",
         []
         {
             AmpBlock block{dsp::ParamMap{}};
             return allocationsOf(block);
         }},
        {"Mean2", [] { return allocationsOf(*Mean2Block::instance()); }},
        {"Cab without impulse, delayed",
         []
         {
             CabBlock block{dsp::ParamMap{}};
             block.prepare(info);
             const auto delay = number(0.0015);
             block.setParam("delay", &delay);
             return allocationsOf(block);
         }},
        {"Zeros", [] { return allocationsOf(*ZerosBlock::instance()); }},
        {"Reverb with a tail, waiting for its thread when it must",
         [&folder]
         {
             // 20000 samples of decaying noise as a 32-bit float WAV.
             const std::string path = folder.file("hall.wav");
             {
                 // The inner scope destroys the writer, which completes the WAV header and closes
                 // the stream, before the block opens the file.
                 auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
                 juce::WavAudioFormat wav;
                 std::unique_ptr<juce::AudioFormatWriter> writer(
                     wav.createWriterFor(stream.get(), 48000.0, 1, 32, {}, 0));
                 // The writer now owns the stream and deletes it; releasing it here prevents a
                 // second delete.
                 stream.release();
                 // The envelope falls to exp(-5), about 0.007, by the last sample, some 0.42 s in
                 // at 48 kHz.
                 std::vector<float> h(20000);
                 for (std::size_t i = 0; i < h.size(); ++i)
                     h[i] = std::sin(0.37f * float(i)) * std::exp(-float(i) / 4000.0f);
                 const float* channels[] = {h.data()};
                 writer->writeFromFloatArrays(channels, 1, static_cast<int>(h.size()));
             }
             const dsp::ResolvedItemData item{"Hall", LocalDataRef{path}, {}};
             ConvolutionReverbBlock block(dsp::ParamMap{{"impulse", ParamValue{dsp::BlobReference{"", item}}}});
             block.prepare(info);
             // Confirms that the impulse is long enough to leave a tail; otherwise the case would
             // not reach the path it is named for.
             EXPECT_TRUE(block.hasTail());
             const auto mix = number(0.6);
             block.setParam("mix", &mix);
             return allocationsOf(block);
         }},
        {"Noise gate", [] { NoiseGateBlock block; return allocationsOf(block); }},
        {"Pedal compressor",
         []
         {
             DynaCompBlock block;
             block.prepare(info);
             return allocationsOf(block);
         }},
        {"Three-band EQ",
         []
         {
             ThreeBandEQBlock block;
             block.prepare(info);
             const auto gain = number(9.0);
             block.setParam("midGain", &gain);
             return allocationsOf(block);
         }},
        {"Clean boost",
         []
         {
             BoostBlock block;
             block.prepare(info);
             return allocationsOf(block);
         }},
        {"StereoRecorder, recording",
         [&folder]
         {
             StereoRecorderBlock recorder;
             recorder.prepare(info);
             // The file is opened here, ahead of the count; the recording flag is then switched on
             // separately.
             EXPECT_TRUE(recorder.startRecording(folder.file("take.wav"), StereoRecorderBlock::noLimit));
             recorder.recording = true;
             // Kept in a local so that stopping the recorder happens after the counter is gone.
             const auto count = allocationsOf(recorder);
             EXPECT_FALSE(recorder.overflow);
             // Ends the take here because the player case further down loads the same file.
             recorder.stopRecording();
             return count;
         }},
        {"Player, playing the recorded take",
         [&folder]
         {
             PlayerBlock player;
             player.loadFile(folder.file("take.wav"));
             EXPECT_FALSE(player.readFailed);
             // The take holds at most the 25600 samples of the recorder's 200 calls, no more than
             // the player is asked for, so looping covers the wrap at the end of the file.
             player.loop = true;
             player.playing = true;
             return allocationsOf(player);
         }},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which block
    // allocated.
    for (const auto& [name, run] : cases)
        EXPECT_EQ(run(), 0u) << name;
}

TEST(BlockAudioThread, EffectBlocksAllocateNothingOncePrepared)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    // Modulation, delays and octave, at settings that keep every path busy
    // (filter parameters changed since the prepare, so new coefficients are
    // handed over on the audio thread too).
    const std::pair<const char*, std::vector<std::pair<const char*, double>>> cases[] = {
        {"263807ed-8d65-4abf-9ab6-96823be87817", {{"depth", 0.01}, {"mix", 0.5}}},        // compact chorus
        {"cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9", {{"depth", 0.025}, {"asymmetry", 0.5}}}, // stereo chorus
        {"d6c691f7-9cc9-49bb-a40f-e9947730c97b", {{"feedback", 1.0}, {"depth", 1.0}}},    // compact phaser
        {"e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c", {{"depth", 1.0}}},                       // tremolo
        {"0a4501bf-b755-4c1d-a1bc-0426f6ea5876", {{"intensity", 1.0}}},                   // vibrato
        {"1dfaa92f-bd74-4415-89ca-79884ce5249a", {{"feedback", 1.0}}},                    // four-stage phaser
        {"ad10bd9c-45cf-456a-851f-c4ff8c280710", {{"time", 0.01}, {"lowFreq", 500.0}}},   // modulated delay
        {"f124ac5d-1bc5-4b15-a515-50be3a152f79", {{"time", 0.01}, {"feedback", 1.0}}},    // ping-pong delay
        {"d06793b8-a0f3-4d97-8ecb-b15273d014be", {{"time", 0.02}, {"filter", 5000.0}}},   // bucket brigade
        {"e63d587f-591a-47f3-bda8-d21eaa6241fa", {{"filterFreq", 800.0}, {"mix", 1.0}}},  // octave divider
    };
    for (const auto& [type, settings] : cases)
    {
        // Created from its type alone, so whatever the row does not set stays at the block's own
        // defaults.
        const auto block = createBlockInstance({qdx::core::parseUUID(type), {}});
        block->prepare(info);
        for (const auto& [id, value] : settings)
        {
            const auto v = number(value);
            block->setParam(id, &v);
        }
        // The template takes the wrapper here in place of a concrete block, so the wrapper's own
        // forwarding is counted as well.
        EXPECT_EQ(allocationsOf(*block), 0u) << block->getDescriptor().name;
    }
}

} // namespace blockAllocationTest
