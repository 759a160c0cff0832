// The models against a numpy reference written from their descriptions
// (nam_reference.py, run with Debian's python3), on generated weights and one
// second of random input fed in blocks of varying size, under every
// instruction set the processor supports. Each instruction set must also
// agree with the baseline.

#include "dsp/nam/activations.h"
#include "dsp/nam/convNet.h"
#include "dsp/nam/linear.h"
#include "dsp/nam/lstm.h"

#include "support/testFiles.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace
{
struct ReferenceCase
{
    std::string name;
    std::string architecture;
    nlohmann::json config;
    std::vector<float> weights;
    std::unordered_map<std::string, double> params;
};

const std::vector<int> schedule = {64, 557, 558, 1, 128};
constexpr std::size_t signalLength = 48000;

std::unique_ptr<NAMCore::DSP> build(const ReferenceCase& c)
{
    const auto& k = c.config;
    if (c.architecture == "Linear")
        return std::make_unique<NAMCore::Linear>(-18.0, k["receptive_field"].get<int>(), k["bias"].get<bool>(),
                                                 c.weights, -1.0);
    if (c.architecture == "ConvNet")
        return std::make_unique<NAMCore::convnet::ConvNet>(
            -18.0, k["channels"].get<int>(), k["dilations"].get<std::vector<int>>(), k["batchnorm"].get<bool>(),
            k["activation"].get<std::string>(), c.weights, -1.0);
    return std::make_unique<NAMCore::lstm::LSTM>(-18.0, k["num_layers"].get<int>(), k["input_size"].get<int>(),
                                                 k["hidden_size"].get<int>(), c.weights,
                                                 c.architecture == "CatLSTM" ? k["parametric"] : nlohmann::json(),
                                                 -1.0);
}

ReferenceCase convNetCase(const std::string& name, int channels, std::vector<int> dilations, bool batchNorm,
                          const std::string& activation, unsigned seed)
{
    auto weights = namTest::randomValues(NAMCore::convnet::ConvNet::weightCount(channels, dilations, batchNorm),
                                         0.6f, seed);
    if (batchNorm)
    {
        // Positive variances and epsilons: rewrite each block's statistics.
        std::size_t pos = 0;
        for (std::size_t i = 0; i < dilations.size(); ++i)
        {
            pos += std::size_t(channels) * (i == 0 ? 1 : std::size_t(channels)) * 2;
            for (int c = 0; c < channels; ++c)
                weights[pos + std::size_t(channels + c)] = 0.5f + std::fabs(weights[pos + std::size_t(channels + c)]);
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
    const int inputs = 1 + static_cast<int>(parametric.size());
    // Non-zero initial hidden and cell states come with the random weights.
    return {name,
            parametric.is_null() ? "LSTM" : "CatLSTM",
            {{"num_layers", layers}, {"input_size", inputs}, {"hidden_size", hidden}, {"parametric", parametric}},
            namTest::randomValues(NAMCore::lstm::LSTM::weightCount(layers, inputs, hidden), 0.5f, seed),
            std::move(params)};
}

std::vector<ReferenceCase> cases(bool withLinear)
{
    std::vector<ReferenceCase> all;
    if (withLinear)
        all.push_back({"Linear", "Linear", {{"receptive_field", 97}, {"bias", true}},
                       namTest::randomValues(98, 0.2f, 1), {}});
    all.push_back(convNetCase("ConvNet", 8, {1, 2, 4, 8, 16, 32, 64, 128}, false, "Tanh", 2));
    all.push_back(convNetCase("ConvNet with batch norm", 13, {1, 3, 9, 27, 81, 243}, true, "Tanh", 3));
    if (withLinear)
    {
        all.push_back(convNetCase("ConvNet ReLU", 16, {1, 2, 4, 8}, false, "ReLU", 4));
        all.push_back(convNetCase("ConvNet Hardtanh", 4, {1, 0, 5}, true, "Hardtanh", 5));
        all.push_back(convNetCase("ConvNet Sigmoid", 3, {2, 7}, false, "Sigmoid", 6));
    }
    all.push_back(lstmCase("LSTM one layer", 1, 12, 7));
    all.push_back(lstmCase("LSTM two layers", 2, 9, 8));
    all.push_back(lstmCase("CatLSTM", 1, 6, 9, {{"gain", 0}, {"drive", 0}}, {{"gain", 0.7}, {"drive", -0.3}}));
    return all;
}

bool haveNumpy()
{
    return testSupport::runCommand(std::string(testSupport::debianPython) + " -c 'import numpy' 2>/dev/null")
        .has_value();
}

// The reference output, in double precision.
std::vector<double> reference(const ReferenceCase& c, const std::vector<float>& input, bool fast)
{
    testSupport::TempFolder folder("nam-reference");
    std::ofstream(folder.file("input.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(float)));
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : c.params)
        params[name] = value;
    const nlohmann::json description = {{"architecture", c.architecture}, {"config", c.config},
                                        {"weights", c.weights},           {"fastTanh", fast},
                                        {"params", params},               {"input", folder.file("input.f32")},
                                        {"output", folder.file("output.f64")}};
    folder.write("case.json", description.dump());
    const std::string script = std::string(GRAVELUME_SOURCE_DIR) + "/tests/dsp/nam/nam_reference.py";
    if (!testSupport::runCommand(std::string(testSupport::debianPython) + " " + script + " " + folder.file("case.json")))
        return {};
    std::vector<double> output(input.size());
    std::ifstream(folder.file("output.f64"), std::ios::binary)
        .read(reinterpret_cast<char*>(output.data()), std::streamsize(output.size() * sizeof(double)));
    return output;
}

// Checks every case under every instruction set; the failures as text.
std::string compareAll(const std::vector<ReferenceCase>& all, bool fast)
{
    std::string failures;
    const auto input = namTest::randomValues(signalLength, 0.9f, 100);
    for (const auto& c : all)
    {
        const auto expected = reference(c, input, fast);
        if (expected.size() != input.size())
        {
            failures += c.name + ": the reference failed\n";
            continue;
        }
        std::vector<float> baseline;
        for (simd::Isa isa : simd::supportedIsas())
        {
            simd::ScopedIsaOverride level(isa);
            auto model = build(c);
            model->prepare(558);
            const auto output = namTest::run(*model, input, schedule, c.params);
            const double error = namTest::relativeError(output, expected);
            const std::string label = c.name + (fast ? " (fast tanh)" : "") + " " + simd::isaName(isa);
            if (!(error < 1e-5))
                failures += label + ": error " + std::to_string(error) + " relative to the reference peak\n";
            if (baseline.empty())
                baseline = output;
            else if (const double e = namTest::relativeError(output, baseline); !(e < 1e-5))
                failures += label + ": differs from the baseline by " + std::to_string(e) + "\n";
        }
    }
    return failures;
}

void requireNumpy()
{
    if (!haveNumpy())
    {
        if (std::getenv("CI") != nullptr)
            FAIL() << "Debian's python3 with numpy is missing";
        GTEST_SKIP() << "Debian's python3 with numpy is missing";
    }
}
} // namespace

TEST(NamReference, ModelsAgreeWithTheNumpyReferenceUnderEveryInstructionSet)
{
    requireNumpy();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_FALSE(NAMCore::activations::Activation::isFastTanhEnabled());
    const std::string failures = compareAll(cases(true), false);
    EXPECT_TRUE(failures.empty()) << failures;
}

TEST(NamReference, ModelsAgreeWithTheNumpyReferenceWithFastTanh)
{
    requireNumpy();
    if (IsSkipped() || HasFatalFailure())
        return;
    namTest::inFreshProcess(
        []
        {
            NAMCore::activations::Activation::enableFastTanh();
            return compareAll(cases(false), true);
        });
}
