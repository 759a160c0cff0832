#include "dsp/convolution/convolutionKernels.h"

#include "dsp/simd/isa.h"

#include "convolutionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace convolutionKernelsTest
{
// Each instruction set's multiply-accumulate against complex arithmetic in
// double precision: one term and several evenly spaced ones, over counts that
// do and do not fill whole vectors (the short ones stay in registers).
TEST(ConvolutionKernels, EveryInstructionSetMultipliesAndAccumulatesComplexSpectra)
{
    for (const simd::Isa isa : simd::supportedIsas())
    {
        const auto& kernels = convolution::kernels::forIsa(isa);
        ASSERT_EQ(kernels.isa, isa);
        for (const std::size_t terms : {1u, 5u})
            for (const std::size_t count : {1u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 24u, 32u, 257u, 1032u})
            {
                SCOPED_TRACE(::testing::Message()
                             << simd::isaName(isa) << ", " << terms << " terms of " << count << " values");
                // Terms spaced by more than their length, with other values between.
                const std::ptrdiff_t xStride = static_cast<std::ptrdiff_t>(2 * count + 6);
                const std::ptrdiff_t hStride = static_cast<std::ptrdiff_t>(2 * count + 2);
                const std::vector<float> x =
                    testSupport::whiteNoise(terms * static_cast<std::size_t>(xStride), 1);
                const std::vector<float> h =
                    testSupport::whiteNoise(terms * static_cast<std::size_t>(hStride), 2);
                std::vector<float> y = testSupport::whiteNoise(2 * count + 4, 3);
                const std::vector<float> before = y;
                kernels.multiplyAccumulate(x.data(), xStride, h.data(), hStride, terms, y.data(), count);
                for (std::size_t k = 0; k < count; ++k)
                {
                    std::complex<double> expected(before[2 * k], before[2 * k + 1]);
                    for (std::size_t t = 0; t < terms; ++t)
                    {
                        const float* xt = x.data() + t * static_cast<std::size_t>(xStride);
                        const float* ht = h.data() + t * static_cast<std::size_t>(hStride);
                        expected += std::complex<double>(xt[2 * k], xt[2 * k + 1]) *
                                    std::complex<double>(ht[2 * k], ht[2 * k + 1]);
                    }
                    ASSERT_NEAR(y[2 * k], expected.real(), 1e-5) << k;
                    ASSERT_NEAR(y[2 * k + 1], expected.imag(), 1e-5) << k;
                }
                // Nothing beyond the count is touched.
                for (std::size_t i = 2 * count; i < y.size(); ++i)
                    ASSERT_EQ(y[i], before[i]);
            }
    }
}

} // namespace convolutionKernelsTest
