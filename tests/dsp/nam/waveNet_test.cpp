// The WaveNet's buffers, pre-warm, block limits, weight accounting and
// construction errors. Its arithmetic is checked against numpy in
// namReference_test.cpp.

#include "dsp/nam/activations.h"
#include "dsp/nam/waveNet.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace waveNetTest
{
using NAMCore::wavenet::LayerArray;
using NAMCore::wavenet::LayerArrayParams;
using NAMCore::wavenet::WaveNet;

namespace
{
// A valid array whose defaults give a receptive field of 15. To chain two of them, the second's
// input must equal the first's channels, and its channels the first's head.
LayerArrayParams smallArray(int input = 1, int channels = 2, int head = 1, std::vector<int> dilations = {1, 2, 4})
{
    LayerArrayParams p;
    p.inputSize = input;
    p.conditionSize = 1;
    p.headSize = head;
    p.channels = channels;
    p.kernelSize = 3;
    p.dilations = std::move(dilations);
    p.activation = "Tanh";
    p.gated = false;
    p.headBias = true;
    return p;
}

// Builds a model with exactly the weights its arrays need, plus extraWeights to provoke a
// mismatch. The weights come from a fixed seed, so two models built from the same arrays are
// identical and their outputs can be compared.
std::unique_ptr<WaveNet> build(const std::vector<LayerArrayParams>& arrays, std::size_t extraWeights = 0,
                               bool withHead = false)
{
    const auto count = WaveNet::weightCount(arrays) + extraWeights;
    return std::make_unique<WaveNet>(-18.0, arrays, 1.0f, withHead, nullptr, testSupport::whiteNoise(count, 3, 0.3f),
                                     -1.0);
}

// Returns the message of the exception f throws. When nothing is thrown the text is "no error", so
// a comparison with an expected message fails readably.
std::string errorOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}
} // namespace

TEST(NamWaveNet, AnArrayOfKernel3AndDilations1To4HasReceptiveField15AndPreWarmsFor15Samples)
{
    const LayerArray array(smallArray());
    EXPECT_EQ(array.getReceptiveField(), 15); // 1 + 2 x (1 + 2 + 4)
    // 65550 is 65536 plus 14, and the start of 14 leaves room for the 14 earlier samples that a
    // receptive field of 15 looks back on.
    EXPECT_EQ(array.getBufferColumns(), 65550);
    EXPECT_EQ(array.getBufferStart(), 14);

    const auto model = build({smallArray()});
    EXPECT_EQ(model->getPrewarmSamples(), 15);
    // Building the model has already run the pre-warm, so the start has moved on from 14 by 15
    // samples.
    EXPECT_EQ(model->getLayerArrays()[0].getBufferStart(), 29);

    // Two such arrays pre-warm for 1 + 14 + 14 samples.
    const auto two = build({smallArray(1, 2, 2), smallArray(2, 2, 1)});
    // Each array adds its receptive field less one, since the current sample is shared: 1 + 14 +
    // 14. Both arrays then advance by all 29 samples, not just by their own 15.
    EXPECT_EQ(two->getPrewarmSamples(), 29);
    EXPECT_EQ(two->getLayerArrays()[1].getBufferStart(), 14 + 29);
}

TEST(NamWaveNet, ABlockLongerThanTheBuffersAllowIsRefusedAndOneSampleLessIsProcessed)
{
    const auto model = build({smallArray()});
    EXPECT_EQ(model->getMaxBlockFrames(), 65536 - 15);
    // One sample more than the limit of 65521, so the same signal serves the refused block and,
    // without its last sample, the longest accepted one.
    std::vector<float> input(65536 - 15 + 1, 0.25f), output(input.size());
    const float* in = input.data();
    float* out = output.data();
    EXPECT_EQ(errorOf([&] { model->process(&in, &out, 1, 65536 - 15 + 1, 1.0, 1.0, {}); }),
              "Asked to accept a buffer of 65522 samples, but the buffer is too short (65536) to get out of the "
              "recptive field (15); copy errors could occur!\n");

    // The longest block, then more: the second block rewinds the buffers first.
    const auto reference = build({smallArray()});
    // The whole signal as a single block of the greatest length. The run in blocks of 1000 below
    // is the reference that it must match.
    const auto long1 = namTest::run(*reference, std::vector<float>(input.begin(), input.end() - 1), {65536 - 15});
    const auto fresh = build({smallArray()});
    const auto short1 = namTest::run(*fresh, std::vector<float>(input.begin(), input.end() - 1), {1000});
    EXPECT_LT(testSupport::relativeError(long1, short1), 1e-7);
    // 29 + 65521 is 65550, the number of buffer columns: the longest block after the pre-warm ends
    // exactly at the end of the buffer.
    EXPECT_EQ(reference->getLayerArrays()[0].getBufferStart(), 29 + 65536 - 15);
    // This is the model that refused the long block. The refusal must leave it able to process an
    // ordinary one.
    model->process(&in, &out, 1, 100, 1.0, 1.0, {});
    model->endBlock(100);
}

TEST(NamWaveNet, OutputDoesNotDependOnHowTheSignalIsCutIntoBlocks)
{
    // Dilations up to 300 over 140 000 samples: both runs rewind twice, at different blocks.
    const std::vector<LayerArrayParams> arrays = {smallArray(1, 5, 3, {1, 300, 7}), smallArray(5, 3, 1, {2, 1})};
    const auto input = testSupport::whiteNoise(140000, 5, 0.8f);
    const auto a = build(arrays);
    const auto b = build(arrays);
    // 558 is the longest block in the schedule below.
    a->prepare(558);
    // The schedule mixes an empty block, a single sample and the neighbours 557 and 558, so that
    // block edges fall at ever different places in the signal.
    const auto cut = namTest::run(*a, input, {64, 557, 558, 1, 128, 0, 300});
    // The first array's receptive field is 1 + 2 x (1 + 300 + 7) = 617, against 7 for the second,
    // so it sets the limit: blocks of 64919, 64919 and 10162 samples.
    const auto whole = namTest::run(*b, input, {65536 - b->getLayerArrays()[0].getReceptiveField()});
    EXPECT_LT(testSupport::relativeError(cut, whole), 1e-7);
}

// The second array's input of 4 does match the first one's channels, so the head is the only thing
// that can be refused here.
TEST(NamWaveNet, ArraysWhoseHeadAndChannelsDisagreeAreRefused)
{
    // The first array's head of 8 rows cannot feed 16 channels.
    EXPECT_EQ(errorOf([] { build({smallArray(1, 4, 8), smallArray(4, 16, 1)}); }),
              "channels of layer 1 (16) doesn't match head_size of preceding layer (8!\n");
}

TEST(NamWaveNet, TheWeightsMustBeExactlyWhatTheLayersConsume)
{
    const std::vector<LayerArrayParams> arrays = {smallArray(1, 3, 2), smallArray(3, 2, 1)};
    const auto expected = WaveNet::weightCount(arrays);
    // Rechannel 3, per layer 3x3x3 + 3 + 3 + 9 + 3, head 2x3 + 2; then rechannel 2x3, per layer
    // 2x2x3 + 2 + 2 + 4 + 2, head 1x2 + 1; the head scale.
    EXPECT_EQ(expected, 3u + 3 * 45 + 8 + 6 + 3 * 22 + 3 + 1);
    // The expected count is 222. Here 223 are given, and the message names both the number used
    // and the number provided.
    EXPECT_EQ(errorOf([&] { build(arrays, 1); }),
              "Parameter mismatch: assigned " + std::to_string(expected) + " parameters, but " +
                  std::to_string(expected + 1) + " were provided.");
    // With 221 weights the model runs out while it is still assigning them, so the message can
    // only tell how many there were.
    EXPECT_EQ(errorOf([&]
                      {
                          WaveNet(-18.0, arrays, 1.0f, false, nullptr, std::vector<float>(expected - 1, 0.0f), -1.0);
                      }),
              "Parameter mismatch: provided " + std::to_string(expected - 1) + " weights, but the model expects more.");

    // The last weight is the head scale, whatever the configuration said.
    auto weights = testSupport::whiteNoise(expected, 9, 0.3f);
    // 0.125 is exact in binary, so it can be compared for equality. The 7 passed as the configured
    // head scale below must not survive.
    weights.back() = 0.125f;
    const WaveNet model(-18.0, arrays, 7.0f, false, nullptr, weights, -1.0);
    EXPECT_EQ(model.getHeadScale(), 0.125f);
}

TEST(NamWaveNet, ShapesThatCannotWorkAreRefusedBeforeAnythingIsAllocated)
{
    // Each case spoils a valid pair of arrays through change. error is the beginning of the
    // expected message, not always all of it.
    struct Case
    {
        const char* what;
        std::function<void(std::vector<LayerArrayParams>&)> change;
        const char* error;
    };
    // The limits are reached by arithmetic. Dilations 32767 and 1 with kernel 3 give 1 + 2 x 32768
    // = 65537. 2000 dilations of 1 give only 4001, which passes the receptive field check and
    // leaves the buffer size to fail. A dilation of 0 keeps the receptive field at 1 whatever the
    // kernel, so that the huge weight count is what gets refused.
    const Case cases[] = {
        {"no arrays", [](auto& a) { a.clear(); }, "Invalid model shape: a WaveNet needs at least one layer array"},
        {"no dilations", [](auto& a) { a[0].dilations.clear(); }, "Invalid model shape: layer array 0 has no dilations"},
        {"a condition that is not the input", [](auto& a) { a[0].conditionSize = 2; },
         "Invalid model shape: the condition size of layer array 0 is 2, but the condition has 1 rows"},
        {"an input wider than the condition", [](auto& a) { a[0].inputSize = 3; },
         "Invalid model shape: the input size of layer array 0 is 3, but its input has 1 rows"},
        {"an input other than the previous channels", [](auto& a) { a[1].inputSize = 1; },
         "Invalid model shape: the input size of layer array 1 is 1, but its input has 2 rows"},
        {"an unknown activation", [](auto& a) { a[1].activation = "tanh"; }, "Unknown activation: tanh"},
        {"zero channels", [](auto& a) { a[0].channels = 0; }, "Invalid model shape: the channels must be at least 1"},
        {"a negative dilation", [](auto& a) { a[0].dilations[1] = -2; }, "Invalid model shape: a dilation must be"},
        {"a receptive field of 65536", [](auto& a) { a[1].dilations = {32767, 1}; a[1].kernelSize = 3; },
         "Invalid model shape: the receptive field of layer array 1 is 65537 (it must be below 65536)"},
        {"a receptive field beyond 64 bits", [](auto& a) { a[0].kernelSize = 1 << 30; a[0].dilations.assign(100, 1 << 30); },
         "Invalid model shape: the receptive field of layer array 0 is beyond 2^64"},
        {"buffers beyond the bound", [](auto& a) { a[0].dilations.assign(2000, 1); },
         "Model too large: its buffers would take more than 512 MiB"},
        {"channels whose weights overflow 64 bits",
         [](auto& a) { a[0].channels = INT32_MAX; a[0].kernelSize = INT32_MAX; a[0].dilations = {0}; },
         "Model too large"},
    };
    for (const auto& c : cases)
    {
        // A new valid pair for each case, because change modifies it in place.
        std::vector<LayerArrayParams> arrays = {smallArray(1, 2, 2), smallArray(2, 2, 1)};
        c.change(arrays);
        // Ten weights are too few even for the unspoiled pair, so getting the shape's message
        // shows that the shape is checked before the weights are.
        const std::string error = errorOf(
            [&] { WaveNet(-18.0, arrays, 1.0f, false, nullptr, std::vector<float>(10, 0.0f), -1.0); });
        // rfind with position 0 only looks at the start of the text, so this asks whether the
        // message begins with the expected one.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
    // The weight count is right here, so the request for a head is the only reason to refuse.
    EXPECT_EQ(errorOf([] { build({smallArray()}, 0, true); }), "Head not implemented!");
}

TEST(NamWaveNet, ANonGatedTanhLayerBuiltAfterTheSwitchUsesTheFastTanh)
{
    namTest::inFreshProcess(
        []() -> std::string
        {
            using NAMCore::activations::Activation;
            // Must be built before the switch: it shows that a model settles its activation when
            // it is constructed and keeps it afterwards.
            const auto before = build({smallArray()});
            Activation::enableFastTanh();
            const auto after = build({smallArray()});
            const auto* exact = before->getLayerArrays()[0].getLayers()[0].getActivation();
            const auto* fast = after->getLayerArrays()[0].getLayers()[0].getActivation();
            if (exact->getFunction() != NAMCore::kernels::Function::tanh)
                return "a model built before the switch changed its tanh";
            // Compares the address as well as the function, so the layer must use the very object
            // that Activation::get hands out.
            if (fast != Activation::get("Fasttanh") || fast->getFunction() != NAMCore::kernels::Function::fastTanh)
                return "a model built after the switch does not use the fast tanh";
            return "";
        });
}

} // namespace waveNetTest
