/*
 * Checks the LSTM model and its single cell. Cells with zero input weights turn the gates into
 * known constants, so a step can be compared with the formula worked out in double. The two tests
 * that depend on the tanh setting run in a fresh process, since enabling the fast version is a
 * global switch that would carry over between tests. The others go through the whole model for its
 * weight layout, its parameter inputs and its refusals.
 */
#include "dsp/nam/lstm.h"

#include "dsp/nam/activations.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace lstmTest
{
using NAMCore::lstm::LSTM;
using NAMCore::lstm::LSTMCell;

namespace
{
std::vector<float> randomWeights(int layers, int inputs, int hidden, unsigned seed, std::size_t surplus = 0)
{
    return testSupport::whiteNoise(LSTM::weightCount(layers, inputs, hidden) + surplus, seed, 0.4f);
}

// One cell with I = H = 1, W zero and the given gate biases (input, forget, candidate, output).
std::vector<float> biasOnlyCell(float i, float f, float g, float o)
{
    // The first eight are W, four gates by input and hidden. The four biases follow, then the
    // initial hidden state at index 12 and the initial cell state at index 13.
    return {0, 0, 0, 0, 0, 0, 0, 0, i, f, g, o, 0, 0};
}

double sigmoid(double x)
{
    return 1.0 / (1.0 + std::exp(-x));
}
} // namespace

TEST(NamLstm, WithoutLayersTheInputPassesThrough)
{
    // Three head weights and a bias are given, yet the input must come back unchanged: without
    // layers the head is not applied, or its 0.25 would show.
    LSTM model(-18.0, 0, 1, 3, {0.5f, 0.5f, 0.5f, 0.25f}, nullptr, -1.0);
    const std::vector<float> input = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(namTest::run(model, input), input);
}

TEST(NamLstm, AllZeroWeightsGiveTheHeadBias)
{
    std::vector<float> weights(LSTM::weightCount(1, 1, 1), 0.0f);
    // The last weight is the head's bias. With the rest zero the candidate is tanh(0) = 0, so cell
    // state and hidden state stay 0 and the bias is the whole output.
    weights.back() = 0.375f;
    LSTM model(-18.0, 1, 1, 1, weights, nullptr, -1.0);
    EXPECT_EQ(namTest::run(model, {1.0f, -1.0f, 0.5f}), (std::vector<float>(3, 0.375f)));
    EXPECT_EQ(model.getCells()[0].getCellState()(0), 0.0f);
}

TEST(NamLstm, ACellStepFollowsTheGateOrderFromItsInitialStates)
{
    // In a fresh process, where the fast tanh is still off.
    namTest::inFreshProcess(
        []() -> std::string
        {
            // Gates from the biases only; initial hidden 0, initial cell state 0.5.
            auto weights = biasOnlyCell(0.3f, -0.4f, 0.8f, 1.2f);
            weights[13] = 0.5f;
            NAMCore::WeightCursor cursor(weights, "short");
            LSTMCell cell(1, 1, cursor, 1);
            const float x = 0.0f;
            cell.process(&x);
            // New state = input gate x candidate + forget gate x old state, about 0.574 x 0.664 +
            // 0.401 x 0.5 = 0.582. The hidden state is then about 0.769 x tanh(0.582) = 0.403.
            // Swapping two gate biases would change these values.
            const double c = sigmoid(0.3) * std::tanh(0.8) + sigmoid(-0.4) * 0.5;
            const double h = sigmoid(1.2) * std::tanh(c);
            if (std::fabs(cell.getCellState()(0) - c) > 1e-6 || std::fabs(cell.getHiddenState()(0) - h) > 1e-6)
                return "cell " + std::to_string(cell.getCellState()(0)) + " (expected " + std::to_string(c) +
                       "), hidden " + std::to_string(cell.getHiddenState()(0)) + " (expected " + std::to_string(h) + ")";
            return "";
        });
}

TEST(NamLstm, FastTanhChangesTheGatesFromTheNextBlock)
{
    namTest::inFreshProcess(
        []() -> std::string
        {
            // Input gate 2, candidate 2, output gate 0: hidden = 0.5 tau(sigma(2) tau(2)).
            const auto weights = biasOnlyCell(2.0f, 0.0f, 2.0f, 0.0f);
            NAMCore::WeightCursor cursor(weights, "short");
            LSTMCell exactCell(1, 1, cursor, 1);
            const float x = 0.0f;
            exactCell.process(&x);
            // The forget term drops out because the initial cell state is 0.
            const double c = sigmoid(2.0) * std::tanh(2.0);
            if (std::fabs(exactCell.getHiddenState()(0) - 0.5 * std::tanh(c)) > 1e-6)
                return "exact step wrong";
            // Has to come after the exact step, since the switch affects the whole process. A
            // second cell then starts from the same initial states.
            NAMCore::activations::Activation::enableFastTanh();
            NAMCore::WeightCursor again(weights, "short");
            LSTMCell fastCell(1, 1, again, 1);
            fastCell.process(&x);
            using NAMCore::activations::fastTanh;
            // Uses sigma(x) = (tanh(x / 2) + 1) / 2, so the gate at 2 needs the fast tanh at 1.
            const double fastSigma2 = (fastTanh(1.0f) + 1.0) * 0.5;
            const double fastC = fastSigma2 * fastTanh(2.0f);
            if (std::fabs(fastCell.getCellState()(0) - fastC) > 1e-6)
                return "fast cell state " + std::to_string(fastCell.getCellState()(0)) + " != " + std::to_string(fastC);
            // A gate value of 0 gives 0.5 both ways.
            if (std::fabs(fastCell.getHiddenState()(0) - 0.5 * fastTanh(float(fastC))) > 1e-6)
                return "fast output gate";
            return "";
        });
}

TEST(NamLstm, ParametricKeysTakeInputPositionsInSortedOrder)
{
    const nlohmann::json parametric = {{"gain", 0}, {"drive", 0}};
    LSTM model(-18.0, 1, 3, 2, randomWeights(1, 3, 2, 1), parametric, -1.0);
    // Position 0 is the audio sample, so the sorted keys start at 1: drive comes before gain
    // although gain was written first.
    EXPECT_EQ(model.getParamIndex().at("drive"), 1);
    EXPECT_EQ(model.getParamIndex().at("gain"), 2);
    EXPECT_EQ(model.getCellInput(), (std::vector<float>{0, 0, 0})); // nothing until a value arrives

    const float x = 0.25f;
    const float* in = &x;
    float y;
    float* out = &y;
    // Gain reaches the key gain because names are matched without regard to case. The parameters
    // are stored before the sample is, so the 9 of tone does not reach the cell.
    model.process(&in, &out, 1, 1, 1.0, 1.0, {{"Gain", 0.5}, {"tone", 9.0}});
    EXPECT_EQ(model.getCellInput()[2], 0.5f);
    // An unknown name takes the audio slot, which the sample then overwrites.
    EXPECT_EQ(model.getParamIndex().at("tone"), 0);
    EXPECT_EQ(model.getCellInput()[0], 0.25f);
}

TEST(NamLstm, ParametricMustBeAnObjectNullOrEmpty)
{
    for (const nlohmann::json& accepted : {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json::object()})
        EXPECT_NO_THROW(LSTM(-18.0, 1, 1, 2, randomWeights(1, 1, 2, 2), accepted, -1.0)) << accepted.dump();
    // Iterating these yields one element that has no key, so asking for it throws. Null and the
    // empty containers above have no element, and the key is not asked for.
    for (const nlohmann::json& refused : {nlohmann::json::array({1}), nlohmann::json("gain"), nlohmann::json(3)})
    {
        try
        {
            LSTM(-18.0, 1, 1, 2, randomWeights(1, 1, 2, 2), refused, -1.0);
            ADD_FAILURE() << refused.dump();
        }
        catch (const nlohmann::json::invalid_iterator& e)
        {
            EXPECT_EQ(e.id, 207);
            EXPECT_NE(std::string(e.what()).find("cannot use key() for non-object iterators"), std::string::npos);
        }
    }
    // The first cell's input must be the sample and one value per key.
    EXPECT_THROW(LSTM(-18.0, 1, 2, 2, randomWeights(1, 2, 2, 3), nullptr, -1.0), std::runtime_error);
}

TEST(NamLstm, SurplusWeightsAreIgnoredAndMissingOnesRefused)
{
    const auto exact = randomWeights(2, 1, 5, 9);
    auto longer = exact;
    // Appended at the end, so the weights in use keep their positions and the two outputs must be
    // exactly equal.
    longer.insert(longer.end(), {7.0f, 8.0f, 9.0f});
    LSTM a(-18.0, 2, 1, 5, exact, nullptr, -1.0);
    LSTM b(-18.0, 2, 1, 5, longer, nullptr, -1.0);
    const auto input = testSupport::whiteNoise(300, 10, 1.0f);
    EXPECT_EQ(namTest::run(a, input), namTest::run(b, input));

    auto shorter = exact;
    shorter.pop_back();
    try
    {
        LSTM(-18.0, 2, 1, 5, shorter, nullptr, -1.0);
        ADD_FAILURE() << "accepted one weight too few";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), ("LSTM weights do not match the architecture: expected at least " +
                                std::to_string(exact.size()) + " values, got " + std::to_string(shorter.size()))
                                   .c_str());
    }
}

} // namespace lstmTest
