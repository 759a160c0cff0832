// Once prepared for the largest block, no model allocates in process, for any
// block size up to it: a host at 44.1 kHz hands the engine 557 and 558
// samples in turn, and the blocks of a split host buffer can be anything.

#include "dsp/nam/convNet.h"
#include "dsp/nam/linear.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/waveNet.h"

#include "support/allocationCounting.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace namAllocationTest
{
TEST(NamAllocation, ProcessAllocatesNothingForAnyBlockUpToThePreparedSize)
{
    // A counter that is not hooked into the allocator could read zero whatever the models did, so
    // the test must not go on without it.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    using namespace NAMCore;
    const std::vector<int> dilations = {1, 2, 4, 8, 16, 32, 64, 128};
    const nlohmann::json parametric = {{"drive", 0}};
    struct Case
    {
        const char* name;
        // Called inside the loop, so only one of these models exists at a time. Some of the
        // lambdas hold references to locals of this test and must not outlive it.
        std::function<std::unique_ptr<DSP>()> build;
        std::unordered_map<std::string, double> params;
    };
    // The weights are noise, as only their number has to fit: Linear takes 200 plus one for the
    // bias, the others ask their class's weightCount.
    const Case cases[] = {
        {"Linear",
         [] { return std::make_unique<Linear>(-18.0, 200, true, testSupport::whiteNoise(201, 1, 0.1f), -1.0); },
         {}},
        {"ConvNet",
         [&] {
             return std::make_unique<convnet::ConvNet>(
                 -18.0, 8, dilations, false, "Tanh",
                 testSupport::whiteNoise(convnet::ConvNet::weightCount(8, dilations, false), 2, 0.3f), -1.0);
         },
         {}},
        {"ConvNet with batch norm",
         [&] {
             // Every weight is made non-negative, not just the variances, which saves locating
             // them in the list.
             auto weights = testSupport::whiteNoise(convnet::ConvNet::weightCount(5, dilations, true), 3, 0.3f);
             for (auto& w : weights)
                 w = std::fabs(w); // variances must not be negative
             return std::make_unique<convnet::ConvNet>(-18.0, 5, dilations, true, "ReLU", weights, -1.0);
         },
         {}},
        {"LSTM",
         [] {
             return std::make_unique<lstm::LSTM>(
                 -18.0, 2, 1, 12, testSupport::whiteNoise(lstm::LSTM::weightCount(2, 1, 12), 4, 0.3f), nullptr, -1.0);
         },
         {}},
        {"CatLSTM with a parameter",
         [&] {
             // The input size of 2 is the audio plus the one parameter, "drive".
             return std::make_unique<lstm::LSTM>(
                 -18.0, 1, 2, 8, testSupport::whiteNoise(lstm::LSTM::weightCount(1, 2, 8), 5, 0.3f), parametric, -1.0);
         },
         {{"Drive", 0.5}}},
    };
    // The arrays are chained: the second takes the first's 16 channels as its input, and its own 8
    // channels equal the first's head size. conditionRows is 1 for audio alone and 2 with one
    // parameter; it is also the input size of the first array.
    const auto waveNetArrays = [](int conditionRows, bool gated)
    {
        const auto array = [&](int input, int channels, int head)
        {
            wavenet::LayerArrayParams p;
            p.inputSize = input;
            p.conditionSize = conditionRows;
            p.headSize = head;
            p.channels = channels;
            p.kernelSize = 3;
            p.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
            p.activation = "Tanh";
            p.gated = gated;
            p.headBias = true;
            return p;
        };
        return std::vector<wavenet::LayerArrayParams>{array(conditionRows, 16, 8), array(16, 8, 1)};
    };
    const Case waveNetCases[] = {
        {"WaveNet",
         [&] {
             const auto arrays = waveNetArrays(1, false);
             return std::make_unique<wavenet::WaveNet>(
                 -18.0, arrays, 1.0f, false, nullptr,
                 testSupport::whiteNoise(wavenet::WaveNet::weightCount(arrays), 7, 0.2f), -1.0);
         },
         {}},
        {"CatWaveNet, gated, with a parameter",
         [&] {
             const auto arrays = waveNetArrays(2, true);
             return std::make_unique<wavenet::WaveNet>(
                 -18.0, arrays, 1.0f, false, parametric,
                 testSupport::whiteNoise(wavenet::WaveNet::weightCount(arrays), 8, 0.2f), -1.0);
         },
         {{"Drive", 0.5}}},
    };
    // No entry may exceed the 558 samples the models are prepared for. The sizes rise and fall,
    // with an empty block and a single sample among them; one round is 2183 samples, so the 40
    // rounds below process 87320.
    const std::vector<int> schedule = {64, 557, 558, 1, 128, 0, 300, 558, 17};
    // As long as the largest block, so each call can read from the start of this buffer and write
    // from the start of output.
    const auto input = testSupport::whiteNoise(558, 6, 1.0f);
    std::vector<float> output(558);
    // Pointers join the two tables without copying the cases; both arrays outlive this vector.
    std::vector<const Case*> all;
    for (const auto& c : cases)
        all.push_back(&c);
    for (const auto& c : waveNetCases)
        all.push_back(&c);
    for (const Case* entry : all)
    {
        const Case& c = *entry;
        auto model = c.build();
        model->prepare(558);
        // The first block meets the parameter names; later blocks only update them.
        namTest::run(*model, input, {1}, c.params);
        // Created only after building, prepare and the first run, all of which may allocate.
        // Nothing but process and endBlock runs between here and the reading of the count.
        testSupport::AllocationCounter counter;
        for (int round = 0; round < 40; ++round)
            for (int n : schedule)
            {
                const float* in = input.data();
                float* out = output.data();
                model->process(&in, &out, 1, n, 1.0, 1.0, c.params);
                model->endBlock(n);
            }
        EXPECT_EQ(counter.count(), 0u) << c.name;
    }
}

} // namespace namAllocationTest
