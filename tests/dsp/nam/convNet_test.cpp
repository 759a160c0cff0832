/*
 * Checks the NAM convolution network and the layers it is built from: fade-in, weight layout,
 * batch norm and the handling of its buffers. Models are built from a flat weight vector whose
 * length must match ConvNet::weightCount, and signals go through them in chosen block sizes. The
 * layer tests read their weights through a WeightCursor, which hands out values in order, and so
 * pin down the layout that stored weights must follow.
 */
#include "dsp/nam/convNet.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace convNetTest
{
using NAMCore::convnet::ConvNet;

namespace
{
// One channel, all convolution weights zero and head bias 1: the output is the fade-in alone.
ConvNet constantModel(const std::vector<int>& dilations)
{
    const auto count = ConvNet::weightCount(1, dilations, false);
    std::vector<float> weights(count, 0.0f);
    // The head bias is the last weight in the vector, after the head's channel weights.
    weights.back() = 1.0f;
    return ConvNet(-18.0, 1, dilations, false, "Tanh", weights, -1.0);
}
} // namespace

TEST(NamConvNet, ANewModelIsSilentThenFadesInOver99Samples)
{
    // The fade must not depend on how the signal is cut into calls. Each schedule gets a new model
    // because the warm-up counter is part of the model's state.
    for (std::vector<int> schedule : {std::vector<int>{1}, std::vector<int>{200}, std::vector<int>{3, 64, 1}})
    {
        ConvNet model = constantModel({1, 2, 4});
        EXPECT_EQ(model.getReceptiveField(), 4);
        EXPECT_EQ(model.getWarmupCounter(), -8);
        model.prepare(512); // blocks shorter than the prepared size still count only their own samples
        const auto output = namTest::run(model, std::vector<float>(300, 0.0f), schedule);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(output[std::size_t(i)], 0.0f) << i;
        // The gain follows the counter divided by 100. It starts at -8, so index 8 is still at 0,
        // index 9 at 1/100, index 107 at 99/100 and index 108 at full level.
        EXPECT_FLOAT_EQ(output[9], 0.01f);   // sample 10
        EXPECT_FLOAT_EQ(output[107], 0.99f); // sample 108
        for (std::size_t i = 108; i < output.size(); ++i)
            EXPECT_EQ(output[i], 1.0f) << i;
        // The counter stops at 100 and does not run on with the 300 samples.
        EXPECT_EQ(model.getWarmupCounter(), 100);
    }
}

TEST(NamConvNet, EachBlockConsumesItsConvolutionThenBiasesOrBatchNorm)
{
    struct Case
    {
        int channels;
        std::vector<int> dilations;
        bool batchNorm;
        std::uint64_t expected;
    };
    // The first block has one input channel, later ones have as many as the model. Batch norm
    // replaces the biases with four values per channel and one shared epsilon: for 4 channels that
    // is 8 + 16 + 1, plus 4 + 1 for the head, 30 in all.
    const Case cases[] = {
        {4, {1}, false, 4 * 1 * 2 + 4 + 4 + 1},
        {4, {1}, true, 4 * 1 * 2 + 4 * 4 + 1 + 4 + 1},
        {3, {1, 2}, false, (3 * 2 + 3) + (3 * 3 * 2 + 3) + 3 + 1},
        {3, {1, 2}, true, (3 * 2 + 13) + (3 * 3 * 2 + 13) + 3 + 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ConvNet::weightCount(c.channels, c.dilations, c.batchNorm), c.expected);
        // One weight too few and one too many must both be refused; a signed type is needed for
        // the -1.
        for (long extra : {-1L, 1L})
            EXPECT_THROW(ConvNet(-18.0, c.channels, c.dilations, c.batchNorm, "ReLU",
                                 std::vector<float>(std::size_t(long(c.expected) + extra)), -1.0),
                         std::runtime_error);
        // Ones, not zeros: a batch norm of zero variance and epsilon is refused.
        EXPECT_NO_THROW(ConvNet(-18.0, c.channels, c.dilations, c.batchNorm, "ReLU",
                                std::vector<float>(c.expected, 1.0f), -1.0));
    }
}

TEST(NamConvNet, BatchNormFoldsItsStatisticsIntoScaleAndOffset)
{
    const std::vector<float> values = {1.0f, 3.0f, 2.0f, 0.5f, 1.0f}; // mean, variance, weight, bias, epsilon
    NAMCore::WeightCursor cursor(values, "short");
    NAMCore::BatchNorm norm(1, cursor);
    // The scale is weight / sqrt(variance + epsilon) = 2 / sqrt(3 + 1) = 1, and the offset is bias
    // - scale * mean = 0.5 - 1 = -0.5.
    EXPECT_EQ(norm.getScale()(0), 1.0f);
    EXPECT_EQ(norm.getOffset()(0), -0.5f);
    Eigen::MatrixXf m = Eigen::MatrixXf::Constant(1, 3, 2.0f);
    // Processes column 1 alone, as the end is exclusive: 2 * 1 - 0.5 = 1.5, while its neighbours
    // keep their 2.
    norm.process(m, 1, 2);
    EXPECT_EQ(m(0, 0), 2.0f);
    EXPECT_EQ(m(0, 1), 1.5f);
    EXPECT_EQ(m(0, 2), 2.0f);
}

TEST(NamConvNet, ALongerUnpreparedBlockReshapesAndClearsEveryBlockMatrix)
{
    const std::vector<int> dilations = {1, 2, 4};
    ConvNet model(-18.0, 2, dilations, false, "Tanh",
                  testSupport::whiteNoise(ConvNet::weightCount(2, dilations, false), 4, 0.5f), -1.0);
    namTest::run(model, testSupport::whiteNoise(640, 5, 1.0f), {64});
    EXPECT_EQ(model.getHistory().size(), 4096u);
    // A block of 128 after blocks of 64 doubles the history, which in both cases holds 64 times
    // the block length.
    namTest::run(model, testSupport::whiteNoise(128, 6, 1.0f), {128});
    EXPECT_EQ(model.getHistory().size(), 8192u);
    for (const auto& m : model.getBlockValues())
    {
        EXPECT_EQ(m.cols(), 8192);
        // Only the columns of the block just processed hold values.
        const Eigen::Index s = model.getHistoryStart() - 128;
        EXPECT_EQ(m.leftCols(s).cwiseAbs().maxCoeff(), 0.0f);
    }
    const auto before = model.getBlockValues()[1].data();
    // 65 samples are more than the first block size but fit the buffers sized for 128, so the
    // matrix must keep its memory.
    namTest::run(model, testSupport::whiteNoise(65, 7, 1.0f), {65});
    EXPECT_EQ(model.getBlockValues()[1].data(), before); // no shape changed
}

// The convolution's weight order is the document format: output channel,
// input channel, tap; the last tap reads the current column.
TEST(NamConv1D, WeightsAreReadByOutputThenInputThenTap)
{
    NAMCore::Conv1D conv;
    conv.setSize(2, 3, 3, true, 2);
    const auto values = testSupport::whiteNoise(2 * 3 * 3 + 3, 8, 1.0f);
    NAMCore::WeightCursor cursor(values, "short");
    conv.setWeights(cursor);
    EXPECT_EQ(cursor.remaining(), 0u);
    const Eigen::MatrixXf input = Eigen::MatrixXf::Random(2, 20);
    // The fill value of 7 reveals writes outside the requested output columns.
    Eigen::MatrixXf output = Eigen::MatrixXf::Constant(3, 20, 7.0f);
    conv.process(input, output, 6, 9, 5); // input columns from 6, output columns 5..13
    for (Eigen::Index t = 0; t < 20; ++t)
        for (int i = 0; i < 3; ++i)
        {
            if (t < 5 || t >= 14)
            {
                EXPECT_EQ(output(i, t), 7.0f);
                continue;
            }
            // The three biases follow the 2 * 3 * 3 = 18 weights. With dilation 2, output column 5
            // reads input columns 2, 4 and 6 for taps 0, 1 and 2, which is why the input starts at
            // column 6 and not at 0.
            double expected = values[18 + std::size_t(i)];
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 3; ++k)
                    expected += double(values[std::size_t(i * 6 + j * 3 + k)]) * input(j, 6 + (t - 5) + (k - 2) * 2);
            EXPECT_NEAR(output(i, t), expected, 1e-5) << i << "," << t;
        }
}

TEST(NamConv1x1, WeightsAreReadRowByRowThenTheBias)
{
    NAMCore::Conv1x1 conv(2, 3, true);
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 0.5f, -0.5f, 1};
    NAMCore::WeightCursor cursor(values, "short");
    conv.setWeights(cursor);
    Eigen::MatrixXf input(2, 2);
    // With the identity as input, each output column is a column of the weight matrix plus the
    // bias: the second row gives 3 - 0.5 = 2.5 and 4 - 0.5 = 3.5.
    input << 1, 0, 0, 1;
    const Eigen::MatrixXf out = conv.process(input);
    Eigen::MatrixXf expected(3, 2);
    expected << 1.5f, 2.5f, 2.5f, 3.5f, 6, 7;
    EXPECT_EQ(out, expected);
}

} // namespace convNetTest
