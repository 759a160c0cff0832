// The kernels of each instruction set against a plain double-precision sum
// and against the baseline, on shapes that are not multiples of any vector
// width (the remainder rows and columns take other paths).

#include "dsp/nam/namKernels.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace namKernelsTest
{
using namespace NAMCore;

TEST(NamKernels, ConvolutionsOfOddShapesAgreeWithADirectSumOnEveryInstructionSet)
{
    struct Shape
    {
        int out, in, taps, dilation, columns;
    };
    // The values are out, in, taps, dilation and columns. A dilation of 0 makes both taps of the
    // 33 by 1 shape read the same column, the 64 by 3 shape has a single tap and needs no history,
    // and the last shape computes just one column.
    const Shape shapes[] = {{13, 5, 3, 3, 37}, {1, 7, 2, 1, 9}, {16, 16, 2, 4, 128}, {33, 1, 2, 0, 5},
                            {64, 3, 1, 0, 19}, {20, 20, 4, 2, 1}};
    for (const auto& s : shapes)
    {
        std::vector<std::vector<float>> taps;
        std::vector<const float*> tapPointers;
        for (int k = 0; k < s.taps; ++k)
        {
            taps.push_back(testSupport::whiteNoise(std::size_t(s.out * s.in), unsigned(k + 1), 1.0f));
            // The pointer stays valid when taps grows: the inner vectors are moved, and their heap
            // buffers stay where they are.
            tapPointers.push_back(taps.back().data());
        }
        const auto bias = testSupport::whiteNoise(std::size_t(s.out), 50, 1.0f);
        // Columns needed before the first output: (3 - 1) * 3 = 6 for the first shape. The input
        // below holds these, the computed columns and two spare ones.
        const int history = (s.taps - 1) * s.dilation;
        const auto input = testSupport::whiteNoise(std::size_t(s.in * (history + s.columns + 2)), 51, 1.0f);
        std::vector<double> expected(std::size_t(s.out * s.columns));
        for (int t = 0; t < s.columns; ++t)
            for (int r = 0; r < s.out; ++r)
            {
                double sum = bias[std::size_t(r)];
                // Matrices are stored column by column, so weight (r, j) sits at j * out + r. The
                // last tap reads the current column and earlier taps reach back: in the first
                // shape at t = 0, tap 0 reads column 6 + (0 + 1 - 3) * 3 = 0 and tap 2 reads
                // column 6.
                for (int k = 0; k < s.taps; ++k)
                    for (int j = 0; j < s.in; ++j)
                        sum += double(taps[std::size_t(k)][std::size_t(j * s.out + r)]) *
                               input[std::size_t((history + t + (k + 1 - s.taps) * s.dilation) * s.in + j)];
                expected[std::size_t(t * s.out + r)] = sum;
            }
        // Filled by the first instruction set in the list; the later ones are compared with it.
        std::vector<float> baseline;
        for (simd::Isa isa : simd::supportedIsas())
        {
            kernels::Convolution c;
            c.outChannels = s.out;
            c.inChannels = s.in;
            c.taps = s.taps;
            c.dilation = s.dilation;
            c.weights = tapPointers.data();
            c.bias = bias.data();
            c.input = input.data();
            c.inputStride = s.in;
            c.inputColumn = history;
            // One guard column lies on each side of the range, filled with 9. The kernel starts
            // writing at column 1, so a write that runs over either end changes a guard value.
            std::vector<float> output(std::size_t(s.out * (s.columns + 2)), 9.0f);
            c.output = output.data();
            c.outputStride = s.out;
            c.outputColumn = 1;
            c.columns = s.columns;
            kernels::forIsa(isa).convolve(c);
            // The columns around the range are untouched.
            for (int r = 0; r < s.out; ++r)
            {
                EXPECT_EQ(output[std::size_t(r)], 9.0f);
                EXPECT_EQ(output[std::size_t((s.columns + 1) * s.out + r)], 9.0f);
            }
            // Drops both guard columns, leaving the same layout as expected.
            const std::vector<float> result(output.begin() + s.out, output.end() - s.out);
            EXPECT_LT(testSupport::relativeError(result, expected), 1e-6)
                << simd::isaName(isa) << " " << s.out << "x" << s.in;
            if (baseline.empty())
                baseline = result;
            else
                EXPECT_LT(testSupport::relativeError(result, baseline), 1e-6) << simd::isaName(isa);
        }
    }
}

TEST(NamKernels, HeadsFiltersAndScalingAgreeOnEveryInstructionSet)
{
    const int rows = 19;
    const std::ptrdiff_t columns = 45;
    const auto matrix = testSupport::whiteNoise(std::size_t(rows * columns), 60, 1.0f);
    const auto weights = testSupport::whiteNoise(std::size_t(rows), 61, 1.0f);
    // The 31-tap filter reads samples t to t + 30, so 45 outputs need 45 + 30 = 75 samples.
    const auto signal = testSupport::whiteNoise(std::size_t(columns + 30), 62, 1.0f);
    std::vector<double> dots(static_cast<std::size_t>(columns)), filtered(static_cast<std::size_t>(columns)),
        scaled(matrix.size());
    for (std::ptrdiff_t t = 0; t < columns; ++t)
    {
        // The sums start from the same constants that are passed to dotColumns and fir as 0.25 and
        // -0.5.
        double dot = 0.25, fir = -0.5;
        for (int r = 0; r < rows; ++r)
        {
            dot += double(weights[std::size_t(r)]) * matrix[std::size_t(t * rows + r)];
            scaled[std::size_t(t * rows + r)] = double(matrix[std::size_t(t * rows + r)]) * weights[std::size_t(r)] + 0.5;
        }
        // Tap k meets sample t + k, so the taps are not reversed. The product with 0.1f is taken
        // in float before widening, to match the rounded values in firTaps.
        for (int k = 0; k < 31; ++k)
            fir += double(signal[std::size_t(k)] * 0.1f) * signal[std::size_t(t + k)];
        dots[std::size_t(t)] = dot;
        filtered[std::size_t(t)] = fir;
    }
    std::vector<float> firTaps(31);
    for (int k = 0; k < 31; ++k)
        firTaps[std::size_t(k)] = signal[std::size_t(k)] * 0.1f;
    const std::vector<float> offsets(std::size_t(rows), 0.5f);
    for (simd::Isa isa : simd::supportedIsas())
    {
        const auto& k = kernels::forIsa(isa);
        // The table must belong to the set that was asked for; a silent fallback to another would
        // leave this one untested.
        EXPECT_EQ(k.isa, isa);
        std::vector<float> out(static_cast<std::size_t>(columns));
        k.dotColumns(weights.data(), rows, matrix.data(), rows, 0.25f, out.data(), columns);
        EXPECT_LT(testSupport::relativeError(out, dots), 1e-6) << simd::isaName(isa);
        // out still holds the dot products, so the filter has to overwrite all 45 values rather
        // than add to them.
        k.fir(firTaps.data(), 31, signal.data(), -0.5f, out.data(), columns);
        EXPECT_LT(testSupport::relativeError(out, filtered), 1e-6) << simd::isaName(isa);
        // The kernel works in place, so each instruction set starts from its own copy.
        auto m = matrix;
        k.scaleAndOffsetRows(m.data(), rows, rows, columns, weights.data(), offsets.data());
        EXPECT_LT(testSupport::relativeError(m, scaled), 1e-6) << simd::isaName(isa);
    }
}

} // namespace namKernelsTest
