// The WaveNet kernels of each instruction set against plain double-precision
// sums: products over row counts that take every path (whole vectors, AVX-512's
// half vector, several row chunks), column counts below, at and beyond a tile
// (the last tile moved back), and the input strides that have paths of their own.

#include "dsp/nam/activations.h"
#include "dsp/nam/waveNetKernels.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace waveNetKernelsTest
{
using namespace NAMCore;

namespace
{
// One matrix product to test: the sum of one weighted input per stride, plus an optional bias and
// an optional addend.
struct ProductCase
{
    int rows;
    std::vector<int> strides; // one term per stride, each reading min(stride, 5) rows
    bool bias;
    bool addend;
};

// The product of the case over `columns` columns, in doubles.
std::vector<double> directSum(const ProductCase& c, const std::vector<std::vector<float>>& weights,
                              const std::vector<std::vector<float>>& inputs, const std::vector<float>& bias,
                              const std::vector<float>& addend, std::ptrdiff_t columns)
{
    // All matrices are stored column by column, so row r of column t lies at t * rows + r. With 8
    // rows, row 3 of column 2 is element 19.
    std::vector<double> out(std::size_t(c.rows) * std::size_t(columns));
    for (std::ptrdiff_t t = 0; t < columns; ++t)
        for (int r = 0; r < c.rows; ++r)
        {
            // The bias holds one value per row and is added in every column, whereas the addend
            // has a value for each row and column.
            double sum = c.bias ? bias[std::size_t(r)] : 0.0;
            if (c.addend)
                sum += addend[std::size_t(t * c.rows + r)];
            for (std::size_t i = 0; i < c.strides.size(); ++i)
            {
                // The stride is the distance between input columns, not the number of rows read. A
                // stride of 12 reads rows 0 to 4 and skips seven, while a stride of 1 reads its
                // single row.
                const int stride = c.strides[i];
                for (int j = 0; j < std::min(stride, 5); ++j)
                    sum += double(weights[i][std::size_t(j * c.rows + r)]) *
                           inputs[i][std::size_t(t * stride + j)];
            }
            out[std::size_t(t * c.rows + r)] = sum;
        }
    return out;
}
} // namespace

TEST(WaveNetKernels, ProductsAgreeWithADirectSumForEveryShapeAndInstructionSet)
{
    // The strides 1, 3, 8, 12, 16 and 32 appear alone and mixed, with one to four terms, and the
    // bias and the addend each occur with and without the other.
    const ProductCase cases[] = {
        {8, {8, 1}, true, false},        {16, {16, 16, 16, 1}, true, false}, {24, {3}, false, true},
        {40, {32, 12}, true, true},      {72, {8}, false, false},            {8, {16}, true, true},
    };
    const std::ptrdiff_t columnCounts[] = {1, 3, 4, 5, 7, 12, 13, 17, 64, 129};
    for (const auto& c : cases)
        for (std::ptrdiff_t columns : columnCounts)
        {
            std::vector<std::vector<float>> weights, inputs;
            std::vector<kernels::ProductTerm> terms;
            for (std::size_t i = 0; i < c.strides.size(); ++i)
            {
                const int stride = c.strides[i];
                // Five weight columns are made whatever the stride. A stride of 3 uses the first
                // three and a stride of 1 only the first, as in directSum.
                weights.push_back(testSupport::whiteNoise(std::size_t(c.rows * 5), unsigned(10 + i), 1.0f));
                inputs.push_back(testSupport::whiteNoise(std::size_t(stride) * std::size_t(columns),
                                                         unsigned(20 + i), 1.0f));
            }
            // The terms only point into weights and inputs, so both must stay alive and unchanged
            // until the last product of this case has run.
            for (std::size_t i = 0; i < c.strides.size(); ++i)
                terms.push_back({weights[i].data(), c.rows, inputs[i].data(), c.strides[i], std::min(c.strides[i], 5)});
            const auto bias = testSupport::whiteNoise(std::size_t(c.rows), 30, 1.0f);
            const auto addend = testSupport::whiteNoise(std::size_t(c.rows) * std::size_t(columns), 31, 1.0f);
            // The reference depends on the case and the column count alone, so every instruction
            // set is measured against the same sums.
            const auto expected = directSum(c, weights, inputs, bias, addend, columns);

            for (simd::Isa isa : simd::supportedIsas())
            {
                SCOPED_TRACE(std::string(simd::isaName(isa)) + ", " + std::to_string(c.rows) + " rows, " +
                             std::to_string(columns) + " columns");
                const auto& k = kernels::waveNetForIsa(isa);
                // Shows that the table really belongs to the requested instruction set, so that a
                // fallback cannot pass under another name.
                EXPECT_EQ(k.isa, isa);
                // A column of sentinels on each side shows that nothing else is written.
                std::vector<float> output(std::size_t(c.rows) * std::size_t(columns + 2), 9.0f);
                kernels::Product p;
                p.rows = c.rows;
                p.terms = terms.data();
                p.numTerms = static_cast<int>(terms.size());
                p.bias = c.bias ? bias.data() : nullptr;
                p.addend = c.addend ? addend.data() : nullptr;
                p.addendStride = c.rows;
                // The product starts one column into the buffer. With 8 rows and 3 columns the
                // buffer has 40 floats, the product fills 8 to 31, and the sentinels are 0 to 7
                // and 32 to 39.
                p.output = output.data() + c.rows;
                p.outputStride = c.rows;
                p.columns = columns;
                k.product(p);
                // Walks the leading sentinel column forwards and the trailing one backwards from
                // the end of the buffer.
                for (int r = 0; r < c.rows; ++r)
                {
                    EXPECT_EQ(output[std::size_t(r)], 9.0f);
                    EXPECT_EQ(output[output.size() - 1 - std::size_t(r)], 9.0f);
                }
                const std::vector<float> result(output.begin() + c.rows, output.end() - c.rows);
                EXPECT_LT(testSupport::relativeError(result, expected), 1e-6);

                // Column by column gives the same values: blocks of any length agree.
                std::vector<float> single(result.size());
                for (std::ptrdiff_t t = 0; t < columns; ++t)
                {
                    // A fresh copy for each column, since the input pointers are moved from the
                    // start: at t = 2 a stride of 12 moves its input by 24 floats. The weights
                    // stay where they are.
                    std::vector<kernels::ProductTerm> shifted = terms;
                    for (std::size_t i = 0; i < shifted.size(); ++i)
                        shifted[i].input += t * c.strides[i];
                    // Keeps the rows, bias and strides of the whole product. The bias is not
                    // moved, because it is the same for each column.
                    kernels::Product one = p;
                    one.terms = shifted.data();
                    one.addend = c.addend ? addend.data() + t * c.rows : nullptr;
                    one.output = single.data() + t * c.rows;
                    one.columns = 1;
                    k.product(one);
                }
                // Exactly zero, unlike the tolerance against the double sums: a column must get
                // the same bits whether it is computed in a wide tile or alone, or the output
                // would depend on the block length.
                EXPECT_EQ(testSupport::relativeError(single, result), 0.0);
            }
        }
}

TEST(WaveNetKernels, LayerActivationsGateAndSumIntoTheHeadOnEveryInstructionSet)
{
    using kernels::Function;
    const Function functions[] = {Function::tanh, Function::hardTanh, Function::fastTanh, Function::relu,
                                  Function::sigmoid};
    // The scalar reference in double precision. fastTanh is the exception: it is an approximation,
    // so the kernels are held to the project's own scalar version, not to the true tanh.
    const auto plain = [](Function f, double x)
    {
        switch (f)
        {
        case Function::tanh:
            return std::tanh(x);
        case Function::hardTanh:
            return std::clamp(x, -1.0, 1.0);
        case Function::fastTanh:
            return double(activations::fastTanh(float(x)));
        case Function::relu:
            return x > 0.0 ? x : 0.0;
        // Leaves the switch for the return below it, so that every path of the lambda returns a
        // value.
        case Function::sigmoid:
            break;
        }
        return 1.0 / (1.0 + std::exp(-x));
    };
    // 24 values: a whole vector and a part of one with 16 lanes.
    const std::size_t count = 24;
    const auto z = testSupport::whiteNoise(count, 40, 4.0f);
    const auto gate = testSupport::whiteNoise(count, 41, 4.0f);
    const auto head = testSupport::whiteNoise(count, 42, 1.0f);
    for (Function f : functions)
        for (bool gated : {false, true})
            for (simd::Isa isa : simd::supportedIsas())
            {
                std::vector<double> expectedZ(count), expectedHead(count);
                for (std::size_t i = 0; i < count; ++i)
                {
                    // The gate passes through the layer's function first and then through the
                    // sigmoid. With relu, z = 2 and gate = -1, the gate becomes 0, its sigmoid 0.5
                    // and the result 1. Without a gate the factor is 1.
                    expectedZ[i] = plain(f, z[i]) * (gated ? plain(Function::sigmoid, plain(f, gate[i])) : 1.0);
                    expectedHead[i] = head[i] + expectedZ[i];
                }
                // The kernel overwrites both arrays, so each pass starts from new copies and z and
                // head stay intact for the next one.
                auto values = z;
                auto sums = head;
                // A null gate selects the ungated form. The head receives the activated and gated
                // values on top of what it already held.
                kernels::waveNetForIsa(isa).activateLayer(f, values.data(), gated ? gate.data() : nullptr,
                                                          sums.data(), count);
                EXPECT_LT(testSupport::relativeError(values, expectedZ), 2e-6)
                    << simd::isaName(isa) << " function " << int(f) << (gated ? " gated" : "");
                EXPECT_LT(testSupport::relativeError(sums, expectedHead), 2e-6) << simd::isaName(isa);
            }
}

} // namespace waveNetKernelsTest
