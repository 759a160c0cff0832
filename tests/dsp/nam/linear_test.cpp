/*
 * Checks the Linear model, a filter whose weights are its taps, newest sample first, followed by
 * an optional bias. The tests cover the weight layout, the exact weight count, a filter without
 * taps, and a long run in uneven blocks compared with a direct sum.
 */
#include "dsp/nam/linear.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace linearTest
{
using NAMCore::Linear;

TEST(NamLinear, TheImpulseResponseIsTheWeightsThenTheBias)
{
    // Each output is one tap plus the bias of 0.1: 0.5 + 0.1 = 0.6, then 0.35 and 0.225, and the
    // bias alone once the impulse has left the window.
    Linear model(-18.0, 3, true, {0.5f, 0.25f, 0.125f, 0.1f}, -1.0);
    const auto output = namTest::run(model, {1.0f, 0.0f, 0.0f, 0.0f}, {4});
    EXPECT_EQ(output, (std::vector<float>{0.6f, 0.35f, 0.225f, 0.1f}));
}

TEST(NamLinear, AWeightCountThatDoesNotFitIsRefused)
{
    struct Case
    {
        int receptiveField;
        bool bias;
        std::size_t weights;
    };
    // The count must be the receptive field plus one for a bias, so these need 2, 3, 4 and 0
    // weights.
    for (const Case c : {Case{2, false, 3}, Case{2, true, 2}, Case{3, true, 5}, Case{0, false, 1}})
    {
        try
        {
            Linear model(-18.0, c.receptiveField, c.bias, std::vector<float>(c.weights, 0.1f), -1.0);
            ADD_FAILURE() << "accepted " << c.weights << " weights for " << c.receptiveField;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Params vector does not match expected size based on architecture parameters");
        }
    }
}

TEST(NamLinear, AModelWithoutTapsOutputsItsBias)
{
    Linear none(-18.0, 0, false, {}, -1.0);
    EXPECT_EQ(namTest::run(none, {1.0f, -1.0f}), (std::vector<float>{0.0f, 0.0f}));
    Linear biasOnly(-18.0, 0, true, {0.75f}, -1.0);
    EXPECT_EQ(namTest::run(biasOnly, {1.0f, -1.0f, 3.0f}), (std::vector<float>(3, 0.75f)));
}

TEST(NamLinear, TheWindowCarriesAcrossBlocksAndRewinds)
{
    // A long filter over many odd blocks, against the direct sum. Prepared for
    // the longest block, the history is never cleared on the way.
    const int taps = 50;
    const auto weights = testSupport::whiteNoise(taps + 1, 11, 0.5f);
    const auto input = testSupport::whiteNoise(6000, 12, 1.0f);
    Linear model(-18.0, taps, true, weights, -1.0);
    model.prepare(64);
    const auto output = namTest::run(model, input, {7, 64, 1, 33});
    std::vector<double> expected(input.size());
    for (std::size_t t = 0; t < input.size(); ++t)
    {
        double sum = weights[taps];
        // Stops at j = t because the samples before the first one count as zero.
        for (int j = 0; j < taps && std::size_t(j) <= t; ++j)
            sum += double(weights[std::size_t(j)]) * input[t - std::size_t(j)];
        expected[t] = sum;
    }
    EXPECT_LT(testSupport::relativeError(output, expected), 1e-6);
}

} // namespace linearTest
