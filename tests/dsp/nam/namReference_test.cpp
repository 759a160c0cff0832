// The models, built by the document loader, against a numpy reference
// written from their descriptions (nam_reference.py, run with Debian's
// python3), on generated weights and random input fed in blocks of varying
// size, under every instruction set the processor supports. Each instruction
// set must also agree with the baseline.

#include "dsp/nam/activations.h"
#include "dsp/nam/convNet.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/modelLoader.h"
#include "dsp/nam/waveNet.h"

#include "support/requireTool.h"
#include "support/testFiles.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace namReferenceTest
{
namespace
{
// Holds all that both sides need: build makes the model from it, and reference writes the same
// values out for the Python script.
struct ReferenceCase
{
    std::string name;
    std::string architecture;
    nlohmann::json config;
    std::vector<float> weights;
    std::unordered_map<std::string, double> params;
    // Cases that give no length of their own, which are all but the WaveNet ones, run on this many
    // samples.
    std::size_t length = 48000; // samples of input
};

// The largest entry, 558, is also what compareAll prepares the models for, so the two have to
// change together.
const std::vector<int> schedule = {64, 557, 558, 1, 128};

// Fills a ModelConfig by hand and passes it to createModel, so no JSON document is parsed here.
// The metadata and the sample rate keep their defaults.
std::unique_ptr<NAMCore::DSP> build(const ReferenceCase& c)
{
    NAMCore::ModelConfig config;
    config.version = "0.5.4";
    config.architecture = c.architecture;
    config.config = c.config;
    config.weights = c.weights;
    return NAMCore::createModel(config);
}

// Builds a ConvNet case on noise weights. With batch norm some of them cannot stay arbitrary, so
// the list is walked block by block and those entries are replaced.
ReferenceCase convNetCase(const std::string& name, int channels, std::vector<int> dilations, bool batchNorm,
                          const std::string& activation, unsigned seed)
{
    auto weights = testSupport::whiteNoise(
        NAMCore::convnet::ConvNet::weightCount(channels, dilations, batchNorm), seed, 0.6f);
    if (batchNorm)
    {
        // Positive variances and epsilons: rewrite each block's statistics.
        std::size_t pos = 0;
        for (std::size_t i = 0; i < dilations.size(); ++i)
        {
            // Skips the block's convolution: two taps of channels times inputs, where the first
            // block has one input and the later ones have channels. With 13 channels that is 26
            // weights, then 338.
            pos += std::size_t(channels) * (i == 0 ? 1 : std::size_t(channels)) * 2;
            // The second group of channels values holds the variances; adding 0.5 to the magnitude
            // keeps them well away from zero. With 13 channels the first block's are at 39 to 51.
            for (int c = 0; c < channels; ++c)
                weights[pos + std::size_t(channels + c)] = 0.5f + std::fabs(weights[pos + std::size_t(channels + c)]);
            // Four groups of channels values come first, then this single epsilon, so with 13
            // channels it is at 26 + 52 = 78 and the next block starts at 79.
            weights[pos + 4 * std::size_t(channels)] = 1e-3f;
            pos += 4 * std::size_t(channels) + 1;
        }
    }
    return {name,
            "ConvNet",
            {{"channels", channels}, {"dilations", dilations}, {"batchnorm", batchNorm}, {"activation", activation}},
            weights,
            {}};
}

ReferenceCase lstmCase(const std::string& name, int layers, int hidden, unsigned seed,
                       const nlohmann::json& parametric = nullptr, std::unordered_map<std::string, double> params = {})
{
    // A null JSON value has size 0, so a plain LSTM gets one input, the audio. Each parameter adds
    // one: "gain" and "drive" give three.
    const int inputs = 1 + static_cast<int>(parametric.size());
    // Non-zero initial hidden and cell states come with the random weights.
    return {name,
            parametric.is_null() ? "LSTM" : "CatLSTM",
            {{"num_layers", layers}, {"input_size", inputs}, {"hidden_size", hidden}, {"parametric", parametric}},
            testSupport::whiteNoise(NAMCore::lstm::LSTM::weightCount(layers, inputs, hidden), seed, 0.5f),
            std::move(params)};
}

// Uses the key names of a model document, because the same object goes into the config and is read
// back by waveNetCase to count the weights.
nlohmann::json layerArray(int input, int condition, int channels, int head, int kernel, std::vector<int> dilations,
                          const char* activation, bool gated, bool headBias)
{
    return {{"input_size", input},   {"condition_size", condition}, {"head_size", head},
            {"channels", channels},  {"kernel_size", kernel},       {"dilations", dilations},
            {"activation", activation}, {"gated", gated},           {"head_bias", headBias}};
}

ReferenceCase waveNetCase(const std::string& name, std::vector<nlohmann::json> arrays, unsigned seed,
                          std::size_t length, const nlohmann::json& parametric = nullptr,
                          std::unordered_map<std::string, double> params = {})
{
    // Needed only for weightCount. The values are filled in by position and converted from JSON as
    // they go, so their order has to follow the fields of LayerArrayParams; swapping two integers
    // would still compile and give a wrong shape.
    std::vector<NAMCore::wavenet::LayerArrayParams> shapes;
    for (const auto& a : arrays)
        shapes.push_back({a["input_size"], a["condition_size"], a["head_size"], a["channels"], a["kernel_size"],
                          a["dilations"], a["activation"], a["gated"], a["head_bias"]});
    // A null head is accepted by the loader, while the number zero would be refused.
    nlohmann::json config = {{"layers", arrays}, {"head", nullptr}, {"head_scale", 0.02}};
    // Left out entirely for a plain WaveNet, whereas lstmCase writes the key even when it is null.
    if (!parametric.is_null())
        config["parametric"] = parametric;
    return {name, parametric.is_null() ? "WaveNet" : "CatWaveNet", config,
            testSupport::whiteNoise(NAMCore::wavenet::WaveNet::weightCount(shapes), seed, 0.25f), std::move(params),
            length};
}

// The standard configuration: two arrays of 16 and 8 channels, kernel 3,
// dilations 1 ... 512, heads of 8 and 1; 13 802 weights. Heavy: a shorter signal.
ReferenceCase standardWaveNet()
{
    const std::vector<int> dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    // With kernel 3 and dilations that add up to 1023, each array reaches back 2 * 1023 = 2046
    // samples. The two in series reach 4092, so the 16384 samples cover that span about four
    // times.
    return waveNetCase("WaveNet standard",
                       {layerArray(1, 1, 16, 8, 3, dilations, "Tanh", false, false),
                        layerArray(16, 1, 8, 1, 3, dilations, "Tanh", false, true)},
                       10, 16384);
}

std::vector<ReferenceCase> waveNetCases()
{
    // The order matters: cases(false) picks CatWaveNet by its index 2, so a new case belongs at
    // the end. In that case the input and condition sizes of 3 are the audio plus "gain" and
    // "drive".
    return {
        standardWaveNet(),
        // Gated layers, channels that fill no vector, a last head of two rows (only the first is output).
        waveNetCase("WaveNet gated",
                    {layerArray(1, 1, 6, 4, 2, {1, 3, 9}, "Tanh", true, false),
                     layerArray(6, 1, 4, 2, 3, {2, 5}, "Hardtanh", true, true)},
                    11, 12000),
        waveNetCase("CatWaveNet",
                    {layerArray(3, 3, 12, 5, 3, {1, 2, 4, 8}, "Tanh", false, true),
                     layerArray(12, 3, 5, 1, 2, {3, 1}, "ReLU", false, true)},
                    12, 12000, {{"gain", 0}, {"drive", 0}}, {{"gain", 0.7}, {"drive", -0.3}}),
        // Long enough to run past the end of the layer buffers twice.
        waveNetCase("WaveNet across rewinds", {layerArray(1, 1, 3, 1, 2, {1, 64, 1000}, "Sigmoid", false, true)},
                    13, 140000),
    };
}

// Every case, or (for the fast tanh) the ones that use tanh.
std::vector<ReferenceCase> cases(bool full)
{
    std::vector<ReferenceCase> all;
    // 98 weights are the 97 of the receptive field and one bias.
    if (full)
        all.push_back({"Linear", "Linear", {{"receptive_field", 97}, {"bias", true}},
                       testSupport::whiteNoise(98, 1, 0.2f), {}});
    all.push_back(convNetCase("ConvNet", 8, {1, 2, 4, 8, 16, 32, 64, 128}, false, "Tanh", 2));
    all.push_back(convNetCase("ConvNet with batch norm", 13, {1, 3, 9, 27, 81, 243}, true, "Tanh", 3));
    if (full)
    {
        all.push_back(convNetCase("ConvNet ReLU", 16, {1, 2, 4, 8}, false, "ReLU", 4));
        // The dilation of 0 in the middle makes both taps of that block read the same sample.
        all.push_back(convNetCase("ConvNet Hardtanh", 4, {1, 0, 5}, true, "Hardtanh", 5));
        all.push_back(convNetCase("ConvNet Sigmoid", 3, {2, 7}, false, "Sigmoid", 6));
    }
    all.push_back(lstmCase("LSTM one layer", 1, 12, 7));
    all.push_back(lstmCase("LSTM two layers", 2, 9, 8));
    all.push_back(lstmCase("CatLSTM", 1, 6, 9, {{"gain", 0}, {"drive", 0}}, {{"gain", 0.7}, {"drive", -0.3}}));
    if (full)
        for (auto& c : waveNetCases())
            all.push_back(std::move(c));
    else
    {
        all.push_back(standardWaveNet());
        // Index 2 is CatWaveNet, whose first array uses "Tanh" and so is affected by the fast
        // version.
        all.push_back(waveNetCases()[2]);
    }
    return all;
}

// The reference output, in double precision.
std::vector<double> reference(const ReferenceCase& c, const std::vector<float>& input, bool fast)
{
    // The input, the description and the output share this folder, and the script learns the other
    // two paths from case.json.
    testSupport::TempFolder folder("nam-reference");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script starts. The samples are raw 32-bit floats without a header.
    std::ofstream(folder.file("input.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(float)));
    // Starts as an object, so a case without parameters is written as {} and not as null.
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : c.params)
        params[name] = value;
    // fastTanh tells the script which tanh to use, as the reference has to follow the setting of
    // the models it is compared with.
    const nlohmann::json description = {{"architecture", c.architecture}, {"config", c.config},
                                        {"weights", c.weights},           {"fastTanh", fast},
                                        {"params", params},               {"input", folder.file("input.f32")},
                                        {"output", folder.file("output.f64")}};
    folder.write("case.json", description.dump());
    const std::string script = std::string(GRAVELUME_SOURCE_DIR) + "/tests/dsp/nam/nam_reference.py";
    // An empty result signals failure; compareAll notices that its size differs from the input's.
    if (!testSupport::runCommand(std::string(testSupport::debianPython) + " " + script + " " + folder.file("case.json")))
        return {};
    // One double is expected for each input sample, raw as in the input file.
    std::vector<double> output(input.size());
    std::ifstream(folder.file("output.f64"), std::ios::binary)
        .read(reinterpret_cast<char*>(output.data()), std::streamsize(output.size() * sizeof(double)));
    return output;
}

// Checks every case under every instruction set; the failures as text.
std::string compareAll(const std::vector<ReferenceCase>& all, bool fast)
{
    // Problems are collected as text instead of being asserted, so one bad case does not hide the
    // others. An empty string means that all of them agreed.
    std::string failures;
    for (const auto& c : all)
    {
        const auto input = testSupport::whiteNoise(c.length, 100, 0.9f);
        const auto expected = reference(c, input, fast);
        if (expected.size() != input.size())
        {
            failures += c.name + ": the reference failed\n";
            continue;
        }
        std::vector<float> baseline;
        for (simd::Isa isa : simd::supportedIsas())
        {
            // Set before build, so that construction, prepare and processing all run under this
            // level. It ends with the loop body, before the next level is set.
            simd::ScopedIsaOverride level(isa);
            auto model = build(c);
            // 558 is the largest block in schedule.
            model->prepare(558);
            const auto output = namTest::run(*model, input, schedule, c.params);
            const double error = testSupport::relativeError(output, expected);
            const std::string label = c.name + (fast ? " (fast tanh)" : "") + " " + simd::isaName(isa);
            // Written as a negated less-than so that a NaN error counts as a failure; a plain >=
            // would let it pass.
            if (!(error < 1e-5))
                failures += label + ": error " + std::to_string(error) + " relative to the reference peak\n";
            // The first instruction set provides the baseline for this case. Later ones must be
            // close to it as well as to the reference.
            if (baseline.empty())
                baseline = output;
            else if (const double e = testSupport::relativeError(output, baseline); !(e < 1e-5))
                failures += label + ": differs from the baseline by " + std::to_string(e) + "\n";
        }
    }
    return failures;
}
} // namespace

TEST(NamReference, ModelsAgreeWithTheNumpyReferenceUnderEveryInstructionSet)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy"), "Debian's python3 with numpy");
    // A fresh process: building a NAM block anywhere in this one switches to the fast tanh for good.
    namTest::inFreshProcess(
        []() -> std::string
        {
            // The reference is computed with the exact tanh, so with the fast one on the
            // comparison would be meaningless; this reports that state as the failure.
            if (NAMCore::activations::Activation::isFastTanhEnabled())
                return "the fast tanh is on in a fresh process";
            return compareAll(cases(true), false);
        });
}

TEST(NamReference, ModelsAgreeWithTheNumpyReferenceWithFastTanh)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy"), "Debian's python3 with numpy");
    namTest::inFreshProcess(
        []
        {
            // Has to come before compareAll, which builds the models and gets true for fast so
            // that the reference uses the same tanh. The switch stays confined to this process.
            NAMCore::activations::Activation::enableFastTanh();
            return compareAll(cases(false), true);
        });
}

} // namespace namReferenceTest
