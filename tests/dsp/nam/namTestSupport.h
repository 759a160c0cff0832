#pragma once

// Shared by the NAM tests: a small document of each architecture, driving a
// model block by block the way its owner does, and running the irreversible
// fast-tanh switch in a child process.

#include "dsp/nam/convNet.h"
#include "dsp/nam/dsp.h"
#include "dsp/nam/lstm.h"
#include "dsp/simd/isa.h"
#include "support/signals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace namTest
{

// Runs the whole input through the model in blocks whose sizes cycle through schedule.
inline std::vector<float> run(NAMCore::DSP& model, const std::vector<float>& input,
                              const std::vector<int>& schedule = {64},
                              const std::unordered_map<std::string, double>& params = {})
{
    return testSupport::runInBlocks(input, std::vector<std::size_t>(schedule.begin(), schedule.end()),
                                    [&](const float* const* in, float* const* out, std::size_t count)
                                    {
                                        const int n = static_cast<int>(count);
                                        model.process(in, out, 1, n, 1.0, 1.0, params);
                                        model.endBlock(n);
                                    });
}

// The irreversible fast-tanh switch is tested in a fresh child process, so
// that no other test of the same program sees it. body returns an empty
// text when every check passed, else the failure.
template <typename Body>
void inFreshProcess(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty())
            {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A small model of each architecture, with the right number of weights.
inline nlohmann::json document(const std::string& architecture)
{
    nlohmann::json config;
    std::size_t weights = 0;
    if (architecture == "Linear")
    {
        config = {{"receptive_field", 4}, {"bias", true}};
        weights = 5;
    }
    else if (architecture == "ConvNet")
    {
        config = {{"channels", 2}, {"batchnorm", false}, {"dilations", {1, 2}}, {"activation", "ReLU"}};
        weights = NAMCore::convnet::ConvNet::weightCount(2, {1, 2}, false);
    }
    else if (architecture == "LSTM" || architecture == "CatLSTM")
    {
        const bool cat = architecture == "CatLSTM";
        config = {{"num_layers", 1}, {"input_size", cat ? 2 : 1}, {"hidden_size", 3}};
        if (cat)
            config["parametric"] = {{"drive", 0}};
        weights = NAMCore::lstm::LSTM::weightCount(1, cat ? 2 : 1, 3);
    }
    else
    {
        const bool cat = architecture == "CatWaveNet";
        const int condition = cat ? 2 : 1;
        const nlohmann::json array = {{"input_size", condition}, {"condition_size", condition}, {"head_size", 1},
                            {"channels", 2},           {"kernel_size", 2},            {"dilations", {1, 2}},
                            {"activation", "Tanh"},    {"gated", false},              {"head_bias", false}};
        config = {{"layers", {array}}, {"head", nullptr}, {"head_scale", 0.5}};
        if (cat)
            config["parametric"] = {{"drive", 0}};
        weights = std::size_t(2 * condition + 2 * (2 * 2 * 2 + 2 + 2 * condition + 4 + 2) + 2 + 1);
    }
    return {{"version", "0.5.4"},
            {"architecture", architecture},
            {"config", config},
            {"weights", testSupport::whiteNoise(weights, 1, 0.3f)}};
}

} // namespace namTest
