#pragma once

// Shared by the NAM tests: random weights, driving a model block by block the
// way its owner does, error relative to a signal's peak, and running the
// irreversible fast-tanh switch in a child process.

#include "dsp/nam/dsp.h"
#include "dsp/simd/isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace namTest
{

inline std::vector<float> randomValues(std::size_t count, float scale, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values)
        v = uniform(random);
    return values;
}

// Runs the whole input through the model in blocks whose sizes cycle through schedule.
inline std::vector<float> run(NAMCore::DSP& model, const std::vector<float>& input,
                              const std::vector<int>& schedule = {64},
                              const std::unordered_map<std::string, double>& params = {})
{
    std::vector<float> output(input.size());
    std::size_t position = 0;
    for (std::size_t b = 0; position < input.size(); ++b)
    {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(schedule[b % schedule.size()]),
                                                             input.size() - position));
        const float* in = input.data() + position;
        float* out = output.data() + position;
        model.process(&in, &out, 1, n, 1.0, 1.0, params);
        model.endBlock(n);
        position += static_cast<std::size_t>(n);
    }
    return output;
}

// The largest difference relative to the peak of the reference.
template <typename A, typename B>
double relativeError(const std::vector<A>& actual, const std::vector<B>& reference)
{
    EXPECT_EQ(actual.size(), reference.size());
    double peak = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < std::min(actual.size(), reference.size()); ++i)
    {
        peak = std::max(peak, std::fabs(double(reference[i])));
        const double d = std::fabs(double(actual[i]) - double(reference[i]));
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);
    }
    return worst / std::max(peak, 1e-30);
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

} // namespace namTest
