// The amp model kernels of every instruction set the processor offers: each
// layout against PyTorch's GRU (gru_reference.py, Debian's python3) on random
// weights read through the model document, every level against the baseline,
// the activations, the heads' histories and the output filter.

#include "dsp/amp/ampKernels.h"
#include "dsp/amp/ampModelData.h"

#include "support/ampModelDocuments.h"
#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

namespace ampKernelsTest
{
namespace
{
namespace models = testSupport::ampModels;

// The model's network over all steps, in calls of varying length.
std::vector<float> runNetwork(const ampKernels::Table& kernels, AmpModelData& model,
                              const std::vector<float>& inputs)
{
    // Inputs lie step by step, perStep values for each, while the network gives one output per
    // step. That is why the two offsets into the buffers below differ by the factor perStep.
    const auto perStep = static_cast<std::size_t>(ampKernels::layoutShapes[model.layout()].inputs);
    const std::size_t steps = inputs.size() / perStep;
    std::vector<float> outputs(steps);
    // The state in the model's record must carry over from call to call, so the split must not
    // show in the output. For 1500 steps the cycle of 307 runs four times (1228 steps), then come
    // 1, 37 and 64, and a last call cut from 200 to the 170 steps left.
    const std::size_t lengths[] = {1, 37, 64, 200, 5};
    std::size_t done = 0;
    for (std::size_t call = 0; done < steps; ++call)
    {
        const int n = static_cast<int>(std::min(lengths[call % 5], steps - done));
        kernels.run[model.layout()](model.record(), inputs.data() + done * perStep, outputs.data() + done, n);
        done += static_cast<std::size_t>(n);
    }
    return outputs;
}

// Seeded by layout alone, so two calls give the same document: the reference script reads one copy
// and the kernels are loaded from another. Layout 6 has only a legacy form.
nlohmann::json randomDocument(int layout)
{
    const auto seed = 100u + static_cast<unsigned>(layout);
    return layout == 6 ? models::legacy(6, seed) : models::schemaOne(layout, seed);
}
} // namespace

// The first loop writes a model and its input for each layout and gathers them into one command,
// the script runs once for all of them, and the second loop compares its double precision outputs
// with the kernels' output.
TEST(AmpKernels, EveryLayoutAgreesWithTorchsGruOnEveryInstructionSet)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, torch"), "Debian's python3 with numpy and torch");
    testSupport::TempFolder folder;
    constexpr std::size_t steps = 1500;

    // Kept after writing, because the kernels must be fed the very samples the script read.
    std::vector<std::vector<float>> inputs;
    std::string command =
        std::string(testSupport::debianPython) + " '" GRAVELUME_SOURCE_DIR "/tests/dsp/amp/gru_reference.py'";
    for (int layout = 0; layout < ampKernels::layoutCount; ++layout)
    {
        const std::string n = std::to_string(layout);
        folder.write("model" + n + ".json", randomDocument(layout).dump());
        inputs.push_back(
            testSupport::whiteNoise(steps * static_cast<std::size_t>(ampKernels::layoutShapes[layout].inputs),
                                    200u + static_cast<unsigned>(layout), 1.0f));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the script opens it.
        std::ofstream(folder.file("in" + n + ".f32"), std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs.back().data()),
                   static_cast<std::streamsize>(inputs.back().size() * sizeof(float)));
        command += " '" + folder.file("model" + n + ".json") + "' '" + folder.file("in" + n + ".f32") +
                   "' '" + folder.file("out" + n + ".f64") + "'";
    }
    ASSERT_TRUE(testSupport::runCommand(command)) << command;

    for (int layout = 0; layout < ampKernels::layoutCount; ++layout)
    {
        SCOPED_TRACE("layout " + std::to_string(layout));
        std::vector<double> reference(steps);
        std::ifstream(folder.file("out" + std::to_string(layout) + ".f64"), std::ios::binary)
            .read(reinterpret_cast<char*>(reference.data()),
                  static_cast<std::streamsize>(steps * sizeof(double)));
        const std::string doc = randomDocument(layout).dump();

        std::vector<float> baseline;
        for (simd::Isa isa : simd::supportedIsas())
        {
            // Loaded anew for each instruction set: a run changes the hidden state in the record,
            // and a second run on the same model would start from where the first one ended.
            auto model = AmpModelData::fromJson(doc, false);
            ASSERT_EQ(model->layout(), layout);
            const auto output = runNetwork(ampKernels::forIsa(isa), *model, inputs[std::size_t(layout)]);
            EXPECT_LT(testSupport::relativeError(output, reference), 1e-5) << simd::isaName(isa);
            // The first instruction set in the list supplies the baseline, and the later ones are
            // held against it as well as against the reference.
            if (baseline.empty())
                baseline = output;
            else
                EXPECT_LT(testSupport::relativeError(output, baseline), 1e-5) << simd::isaName(isa) << " against baseline";
        }
    }
}

TEST(AmpKernels, ActivationsHaveTheirDefiningValuesOnEveryInstructionSet)
{
    struct Case
    {
        float x;
        float tanh; // expected fastTanh(x)
        // A tolerance of 0 demands the exact float. 1.2e-7 is about one float step at 1, which is
        // 2 to the power -23.
        float tanhTolerance;
    };
    const Case cases[] = {
        {0.0003f, 0.0003f, 0.0f}, // the argument unchanged below 0.0004
        {-0.0003f, -0.0003f, 0.0f},   {0.0f, 0.0f, 0.0f},
        {1.0f, 0.76159418f, 1.2e-7f}, {-1.0f, -0.76159418f, 1.2e-7f},
        {7.90531111f, 1.0f, 0.0f},    {20.0f, 1.0f, 0.0f}, // clamped: the same as at 7.90531111
        {-20.0f, -1.0f, 0.0f},
    };
    for (simd::Isa isa : simd::supportedIsas())
    {
        const auto& k = ampKernels::forIsa(isa);
        for (const auto& c : cases)
        {
            // The kernels work in place. Here they get a single value per call, while the sweep
            // below hands over about 60 000 at once, so both a count of one and a long run are
            // covered.
            float t = c.x;
            k.fastTanh(&t, 1);
            EXPECT_NEAR(t, c.tanh, c.tanhTolerance) << simd::isaName(isa) << " tanh " << c.x;
        }
        // Across the range: tanh within a few units in the last place, and the
        // sigmoid the logistic function.
        std::vector<float> xs;
        // Adding 0.001 in floats drifts a little, which does no harm: the expected values are
        // computed from the stored xs, not from the index.
        for (float x = -30.0f; x <= 30.0f; x += 0.001f)
            xs.push_back(x);
        auto ts = xs, ss = xs;
        k.fastTanh(ts.data(), ts.size());
        k.sigmoid(ss.data(), ss.size());
        for (std::size_t i = 0; i < xs.size(); ++i)
        {
            ASSERT_NEAR(ts[i], std::tanh(double(xs[i])), 4e-7) << simd::isaName(isa) << " " << xs[i];
            ASSERT_NEAR(ss[i], 1.0 / (1.0 + std::exp(-double(xs[i]))), 2e-7)
                << simd::isaName(isa) << " " << xs[i];
        }
        // Equality is stricter here than the sweep above. The logistic function at -20 is about
        // 2.1e-9, which a float can hold, so an exact 0 means that the kernel saturates.
        float half = 0.0f, one = 20.0f, zero = -20.0f;
        k.sigmoid(&half, 1);
        k.sigmoid(&one, 1);
        k.sigmoid(&zero, 1);
        EXPECT_EQ(half, 0.5f);
        EXPECT_EQ(one, 1.0f);
        EXPECT_EQ(zero, 0.0f);
    }
}

// With every weight zero each gate is 0.5 and the candidate 0, so every hidden
// state halves at each step and a convolution layout puts out 0.
TEST(AmpKernels, AllZeroWeightsHalveTheStateAndGiveSilence)
{
    for (simd::Isa isa : simd::supportedIsas())
    {
        ampKernels::GruRecord<2> record;
        // A different start for each unit shows up mixed or skipped lanes. Ten halvings divide by
        // 1024, so unit 5 goes from 6 to 6/1024; halving is exact in floats, which allows the
        // comparison by equality.
        for (auto& layer : record.hiddenState)
            for (int j = 0; j < record.hidden; ++j)
                layer[j] = 1.0f + float(j);
        // Ten steps of layout 2's four inputs. They are not zero, so the silence has to come from
        // the weights.
        const std::vector<float> inputs(4 * 10, 0.7f);
        // Filled with 9 so that an output the kernel never writes fails the test.
        std::vector<float> outputs(10, 9.0f);
        ampKernels::run(ampKernels::forIsa(isa), record, inputs.data(), outputs.data(), 10);
        for (float y : outputs)
            EXPECT_EQ(y, 0.0f) << simd::isaName(isa);
        for (const auto& layer : record.hiddenState)
            for (int j = 0; j < record.hidden; ++j)
                EXPECT_EQ(layer[j], (1.0f + float(j)) / 1024.0f) << simd::isaName(isa);
    }
}

// A constant dense output (the bias of output 0; the network itself silent)
// walks into the convolution head one tap per step: after k steps the newest
// k taps of output 0 are summed. Runs over several turns of the ring.
template <int Layout> void checkConvolutionHead()
{
    using Record = ampKernels::GruRecord<Layout>;
    constexpr int T = Record::taps;
    std::vector<double> weight(std::size_t{T});
    for (simd::Isa isa : simd::supportedIsas())
    {
        // A new record per instruction set starts with an empty ring; the expected sums count on
        // zeros before the first step.
        auto record = std::make_unique<Record>();
        for (int t = 0; t < T; ++t)
        {
            // The weights fall from 1 at tap 0 to 1/T at the newest tap, so a reversed or shifted
            // order of taps gives different sums. The doubles are kept for the expected values.
            weight[std::size_t(t)] = 1.0 / (t + 1);
            record->convolution.weights[t][0] = float(weight[std::size_t(t)]);
            for (int c = 1; c < Record::dense; ++c)
                record->convolution.weights[t][c] = 100.0f; // outputs other than 0 stay 0
        }
        // With the remaining network weights zero, dense output 0 is 1 at each step, and the
        // head's output is the plain sum of the taps filled so far.
        record->denseBias[0] = 1.0f;
        const std::vector<float> inputs(std::size_t{Record::inputs * 3 * T}, 0.0f);
        std::vector<float> outputs(std::size_t{3 * T});
        ampKernels::run(ampKernels::forIsa(isa), *record, inputs.data(), outputs.data(), 3 * T);
        double expected = 0.0;
        for (int k = 1; k <= 3 * T; ++k)
        {
            // The newest sample meets the last tap. With 16 taps, step 1 gives 1/16 = 0.0625, step
            // 2 adds 1/15 for about 0.129, and from step 16 on the sum stays at about 3.38 however
            // often the ring turns.
            if (k <= T)
                expected += weight[std::size_t(T - k)];
            ASSERT_NEAR(outputs[std::size_t(k - 1)], expected, 1e-5) << simd::isaName(isa) << " step " << k;
        }
    }
}

TEST(AmpKernels, ConvolutionHeadKeepsTheLastTapsOfEachDenseOutput)
{
    {
        SCOPED_TRACE("layout 2: 16 taps of 4");
        checkConvolutionHead<2>();
    }
    {
        SCOPED_TRACE("layout 0: 32 taps of 8");
        checkConvolutionHead<0>();
    }
}

TEST(AmpKernels, OutputFilterIsACausalConvolutionWithReversedTaps)
{
    const std::size_t taps = ampKernels::filterTaps;
    const auto tapValues = testSupport::whiteNoise(taps, 7, 0.1f);
    const auto signal = testSupport::whiteNoise(3 * taps + 17, 8, 1.0f);
    std::vector<double> expected(signal.size());
    // The last tap weights the current sample and tap k the one taps - 1 - k steps back. Samples
    // before the start count as zero, so output 0 uses the last tap alone.
    for (std::size_t n = 0; n < signal.size(); ++n)
        for (std::size_t k = 0; k < taps; ++k)
            if (n + k >= taps - 1)
                expected[n] += double(tapValues[k]) * signal[n + k - (taps - 1)];

    for (simd::Isa isa : simd::supportedIsas())
    {
        ampKernels::OutputFilter filter;
        std::copy(tapValues.begin(), tapValues.end(), filter.taps);
        auto out = signal;
        // The filter works in place and keeps its history between calls. The 3089 samples go
        // through as ten blocks of 300 and one of 89, and no seam may show.
        for (std::size_t done = 0; done < out.size();)
        {
            const int n = static_cast<int>(std::min<std::size_t>(300, out.size() - done));
            ampKernels::forIsa(isa).filter(&filter, out.data() + done, n);
            done += static_cast<std::size_t>(n);
        }
        EXPECT_LT(testSupport::relativeError(out, expected), 1e-6) << simd::isaName(isa);

        // Tap 0 weights the sample 1023 steps back: a pure delay.
        ampKernels::OutputFilter delay;
        delay.taps[0] = 1.0f;
        auto delayed = signal;
        ampKernels::forIsa(isa).filter(&delay, delayed.data(), static_cast<int>(delayed.size()));
        // The first 1023 outputs are the zeros of the fresh history. A single tap of 1 among zeros
        // loses no precision, so the delayed samples must match exactly.
        for (std::size_t n = 0; n < delayed.size(); ++n)
            ASSERT_EQ(delayed[n], n >= 1023 ? signal[n - 1023] : 0.0f) << simd::isaName(isa) << " " << n;
    }
}

// Weights whose products overflow make the candidate not a number (infinity
// minus infinity), which would stay in the state for good (0 times NaN is
// NaN). Such a step gives 0 and clears the state, and the model recovers.
TEST(AmpKernels, ANonFiniteOutputIsSilencedAndClearsTheState)
{
    for (simd::Isa isa : simd::supportedIsas())
    {
        const auto& k = ampKernels::forIsa(isa);
        auto record = std::make_unique<ampKernels::GruRecord<6>>();
        // The candidate's weights start after two blocks of paddedHidden columns in each input's
        // row.
        constexpr int candidate = 2 * ampKernels::GruRecord<6>::paddedHidden; // unit 0
        // 1e30 times the input of 1e9 is 1e39, beyond the largest float of about 3.4e38, so the
        // two products become plus and minus infinity.
        record->first.inputWeights[0][candidate] = 1e30f;
        record->first.inputWeights[1][candidate] = -1e30f;
        record->first.updateBias[0] = -40.0f; // no memory: h = the candidate
        // Passes hidden unit 0 straight to the output, so the output shows the state itself.
        record->denseWeights[0][0] = 1.0f;
        std::vector<float> inputs(7 * 4, 0.0f);
        inputs[0] = inputs[1] = 1e9f; // inf - inf
        float first = 9.0f;
        ampKernels::run(k, *record, inputs.data(), &first, 1);
        EXPECT_EQ(first, 0.0f) << simd::isaName(isa);
        EXPECT_EQ(record->hiddenState[0][0], 0.0f) << simd::isaName(isa);

        for (int step = 0; step < 3; ++step)
        {
            // Overwrites the huge inputs as well. 1e30 times 5e-31 is 0.5, so the three steps
            // drive the candidate with 0.5, 1.0 and 1.5 and should give about 0.462, 0.762 and
            // 0.905.
            inputs[std::size_t(step) * 7] = 5e-31f * float(step + 1);
            inputs[std::size_t(step) * 7 + 1] = 0.0f;
        }
        std::vector<float> later(3, 9.0f);
        // The same record goes on from the silenced step; a NaN left in it would spoil these
        // outputs.
        ampKernels::run(k, *record, inputs.data(), later.data(), 3);
        for (std::size_t step = 0; step < 3; ++step)
            EXPECT_NEAR(later[step], std::tanh(0.5 * double(step + 1)), 1e-6)
                << simd::isaName(isa) << " " << step;
    }
}

} // namespace ampKernelsTest
