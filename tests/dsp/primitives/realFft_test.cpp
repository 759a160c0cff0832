/*
 * Checks a real-input Fourier transform against a directly summed one, then by transforming noise
 * forward and back, also from several threads at once. The round trip is one shared helper that
 * returns the largest error, so the single-threaded sweep over sizes and the threaded test judge
 * the same figure. Refused sizes and the aligned buffer that carries the data are tested
 * separately.
 */
#include "dsp/primitives/realFft.h"

#include "dsp/convolution/convolutionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace realFftTest
{
namespace
{
AlignedFloats alignedCopy(const std::vector<float>& values, std::size_t size)
{
    AlignedFloats copy(size);
    for (std::size_t i = 0; i < values.size() && i < size; ++i)
        copy[i] = values[i];
    return copy;
}

// Forward then inverse gives the signal times the size.
double roundTripError(int size, unsigned seed)
{
    const auto n = static_cast<std::size_t>(size);
    const std::vector<float> x = testSupport::whiteNoise(n, seed);
    const RealFft fft(size);
    AlignedFloats time = alignedCopy(x, n);
    // The spectrum holds size / 2 + 1 complex bins as pairs of real and imaginary part, hence two
    // floats more than the signal: size 16 gives 9 bins in 18 floats.
    AlignedFloats spectrum(n + 2);
    AlignedFloats back(n);
    fft.forward(time.data(), spectrum.data());
    fft.inverse(spectrum.data(), back.data());
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        largest = std::max(largest, std::abs(back[i] / double(size) - x[i]));
    return largest;
}
} // namespace

TEST(RealFft, ForwardIsTheDiscreteFourierTransformOfTheRealSignal)
{
    for (const int size : {2, 4, 16, 512})
    {
        SCOPED_TRACE(size);
        const auto n = static_cast<std::size_t>(size);
        const std::vector<float> x = testSupport::whiteNoise(n, 9);
        const RealFft fft(size);
        EXPECT_EQ(fft.getNumBins(), size / 2 + 1);
        AlignedFloats time = alignedCopy(x, n);
        AlignedFloats spectrum(n + 2);
        fft.forward(time.data(), spectrum.data());
        for (std::size_t k = 0; k <= n / 2; ++k)
        {
            std::complex<double> expected = 0.0;
            // Summing every sample for every bin costs n * n steps, which is why the sizes here
            // stay small. The sum runs in double so that its own rounding stays far below the
            // tolerance.
            for (std::size_t t = 0; t < n; ++t)
                expected +=
                    double(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * t) / double(n));
            EXPECT_NEAR(spectrum[2 * k], expected.real(), 1e-4) << k;
            EXPECT_NEAR(spectrum[2 * k + 1], expected.imag(), 1e-4) << k;
        }
    }
}

TEST(RealFft, InverseUndoesForwardUpToTheSizeAtEverySize)
{
    for (int size = RealFft::minSize; size <= 1 << 16; size *= 2)
        EXPECT_LT(roundTripError(size, static_cast<unsigned>(size)), 1e-5) << size;
}

TEST(RealFft, RefusesSizesThatAreNotPowersOfTwoInRange)
{
    for (const int size : {0, 1, 3, 1000, -8, RealFft::maxSize * 2})
        EXPECT_THROW(RealFft{size}, std::invalid_argument) << size;
    EXPECT_NO_THROW(RealFft{RealFft::maxSize});
}

TEST(AlignedFloats, StartsZeroedOnACacheLine)
{
    AlignedFloats values(37);
    EXPECT_EQ(values.size(), 37u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % 64, 0u);
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], 0.0f);
}

// Blocks are built on several threads (the message thread, the host's
// prepare): the first use of a size plans it, and planning in FFTW must be
// serialised.
TEST(RealFftConcurrency, SizesPlannedFromManyThreadsAtOnceWork)
{
    std::vector<std::thread> threads;
    // Starting at 1.0 makes a thread that never stores its result fail the final check. The vector
    // is not resized while the threads run and each writes only its own element, so no lock is
    // needed.
    std::vector<double> errors(4, 1.0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [t, &errors]
            {
                double worst = 0.0;
                for (int i = 0; i < 15; ++i)
                {
                    // Even threads go up from size 2 to 32768 and odd ones come down, so at i = 0
                    // they ask for orders 1 and 15. Threads of the same parity ask for the same
                    // sizes in the same order and can collide on one size.
                    const int order = t % 2 == 0 ? i + 1 : 15 - i; // different orders of first use
                    worst = std::max(worst, roundTripError(1 << order, static_cast<unsigned>(t * 100 + i)));
                }
                errors[static_cast<std::size_t>(t)] = worst;
            });
    for (auto& thread : threads)
        thread.join();
    for (const double error : errors)
        EXPECT_LT(error, 1e-5);
}

} // namespace realFftTest
