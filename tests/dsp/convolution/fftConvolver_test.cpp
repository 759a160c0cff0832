/*
 * Checks partitioned FFT convolution, mono and stereo, against references computed in the time
 * domain: numpy's result, a double-precision loop, or the delayed input itself. The helpers cut a
 * signal into calls of random size and pass it through a convolver, and the joined output is
 * compared within a tolerance scaled to the impulse's L1 norm. Output of the added-latency form is
 * compared with the reference shifted by the convolver's block size. Further tests reload the
 * impulse before, between and during processing calls, which fixes when new partitions take
 * effect. The last one runs reloads on a second thread and sorts the output blocks by the set of
 * partitions they were made with.
 */
#include "dsp/convolution/fftConvolver.h"

#include "dsp/simd/isa.h"

#include "convolutionTestSupport.h"
#include "support/allocationCounting.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fftConvolverTest
{
namespace
{
using namespace convolutionTest;

// Selects which processing method a helper calls. The tests also derive the expected delay from
// it: 0 samples, or the convolver's block size B.
enum class Form
{
    // Output sample t already contains input sample t, even when a call ends in the middle of a
    // block.
    zeroLatency,
    // Output sample t belongs to input sample t - B, so the first B samples are silent.
    addedLatency,
};

const char* formName(Form form)
{
    return form == Form::zeroLatency ? "zero latency" : "added latency";
}

// The signal in calls of varying sizes up to maxBlock, as hosts deliver it,
// so that calls start and end anywhere within the convolver's blocks.
std::vector<float> convolveInCalls(FFTConvolver& convolver, Form form, const std::vector<float>& x,
                                   int maxBlock, unsigned seed = 7)
{
    // A fixed seed gives the same call sizes on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> callSize(1, maxBlock);
    std::vector<float> y(x.size());
    for (std::size_t done = 0; done < x.size();)
    {
        // The last call is cut to what is left of the signal. The distribution starts at 1, so
        // each pass makes progress and the loop ends.
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(callSize(random)), x.size() - done));
        if (form == Form::zeroLatency)
            convolver.processZeroLatency(x.data() + done, y.data() + done, n);
        else
            convolver.processAddedLatency(x.data() + done, y.data() + done, n);
        done += static_cast<std::size_t>(n);
    }
    return y;
}

// Feeds both channels through the stereo convolver with the same random call sizes. The length of
// left drives the loop, so right must be at least as long. The left output is returned; the right
// one is handed over only if rightOut is given.
std::vector<float> stereoInCalls(StereoFFTConvolver& convolver, const std::vector<float>& left,
                                 const std::vector<float>& right, int maxBlock,
                                 std::vector<float>* rightOut = nullptr)
{
    std::vector<float> outLeft(left.size()), outRight(right.size());
    std::mt19937 random(11);
    std::uniform_int_distribution<int> callSize(1, maxBlock);
    for (std::size_t done = 0; done < left.size();)
    {
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(callSize(random)), left.size() - done));
        // The convolver takes arrays of channel pointers, so they are built anew for each call,
        // advanced by the samples already done.
        const float* in[] = {left.data() + done, right.data() + done};
        float* out[] = {outLeft.data() + done, outRight.data() + done};
        convolver.process(in, 2, out, 2, n);
        done += static_cast<std::size_t>(n);
    }
    if (rightOut != nullptr)
        *rightOut = std::move(outRight);
    return outLeft;
}

// Writes the bare values with no header, in the machine's byte order, which is what numpy's
// fromfile reads when given the matching dtype.
template <typename T> void writeRaw(const std::string& path, const std::vector<T>& values)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// Opening at the end makes tellg return the file's size, so the count of values is that size over
// 8 bytes. The position must go back to 0 before the read.
std::vector<double> readDoubles(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<double> values(static_cast<std::size_t>(in.tellg()) / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
    return values;
}

// numpy's direct convolution in double precision, cut to the input's length.
const char* numpyConvolution = R"(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
h = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
np.convolve(x, h)[:len(x)].tofile(sys.argv[3])
)";
} // namespace

//==============================================================================
TEST(FFTConvolver, SizesFollowTheMaximumBlockSize)
{
    struct Case
    {
        // What the constructor is given; the fields below are the sizes it must derive from these
        // two.
        int maxBlock, impulseLength;
        int blockSize, fftSize, partitionLength, partitions, slots;
    };
    // Row 100, 1000 traced: the block B is the next power of two, 128. The transform F is 4 x 128
    // = 512, and a partition holds F - B = 384 samples. 1000 / 384 gives 2 whole partitions, plus
    // one makes 3, and at three blocks each they need 9 input slots. Above 128 the transform is
    // 2B, so a partition is one block long and slots equal partitions.
    const Case cases[] = {
        {1, 1, 1, 4, 3, 1, 3},
        {64, 4096, 64, 256, 192, 22, 66},
        // Up to 128 the transform is four blocks long: partitions of three
        // blocks, three input slots per partition.
        {100, 1000, 128, 512, 384, 3, 9},
        {128, 384, 128, 512, 384, 2, 6},
        {129, 1000, 256, 512, 256, 4, 4},
        {256, 1000, 256, 512, 256, 4, 4},
        {557, 4096, 1024, 2048, 1024, 5, 5},
        // An impulse of exactly a whole number of partitions gets a last one of zeros.
        {256, 512, 256, 512, 256, 3, 3},
        {256, 511, 256, 512, 256, 2, 2},
        {256, 0, 256, 512, 256, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "max block " << c.maxBlock << ", impulse " << c.impulseLength);
        // For the row with impulse length 0 this vector is empty; the convolver must still build
        // one partition.
        const std::vector<float> h(static_cast<std::size_t>(c.impulseLength), 0.5f);
        const FFTConvolver convolver(h.data(), c.impulseLength, c.maxBlock);
        EXPECT_EQ(convolver.getBlockSize(), c.blockSize);
        EXPECT_EQ(convolver.getFftSize(), c.fftSize);
        EXPECT_EQ(convolver.getPartitionLength(), c.partitionLength);
        EXPECT_EQ(convolver.getNumPartitions(), c.partitions);
        EXPECT_EQ(convolver.getNumInputSlots(), c.slots);
    }
}

// The limit is inclusive: maxBlockSizeLimit itself is accepted and one more is refused. Zero
// counts as a bad block size, while a zero impulse length is valid, as the size table shows.
TEST(FFTConvolver, RefusesBlockSizesItCannotServeAndNegativeLengths)
{
    const float h[1] = {1.0f};
    EXPECT_THROW(FFTConvolver(h, 1, 0), std::invalid_argument);
    EXPECT_THROW(FFTConvolver(h, 1, -5), std::invalid_argument);
    EXPECT_THROW(FFTConvolver(h, 1, FFTConvolver::maxBlockSizeLimit + 1), std::invalid_argument);
    EXPECT_THROW(FFTConvolver(h, -1, 64), std::invalid_argument);
    EXPECT_NO_THROW(FFTConvolver(h, 1, FFTConvolver::maxBlockSizeLimit));
}

TEST(FFTConvolver, UnitImpulseGivesTheInputOrTheInputOneBlockLater)
{
    const float one[1] = {1.0f};
    const std::vector<float> x = whiteNoise(3000, 3);
    // These sizes reach both transform layouts: 1 and 100 give four-block transforms, 256 and 557
    // give two-block ones.
    for (const int maxBlock : {1, 100, 256, 557})
        for (const Form form : {Form::zeroLatency, Form::addedLatency})
        {
            SCOPED_TRACE(::testing::Message() << formName(form) << ", max block " << maxBlock);
            FFTConvolver convolver(one, 1, maxBlock);
            const std::vector<float> y = convolveInCalls(convolver, form, x, maxBlock);
            // The delay is the rounded block size and not maxBlock: for a maximum of 100 the
            // output starts after 128 zeros.
            const std::size_t delay =
                form == Form::zeroLatency ? 0 : static_cast<std::size_t>(convolver.getBlockSize());
            for (std::size_t t = 0; t < x.size(); ++t)
                ASSERT_NEAR(y[t], t < delay ? 0.0f : x[t - delay], 1e-6f) << t;
        }
}

//==============================================================================
// Every maximum block size against every impulse length, both forms, against
// numpy's direct convolution: within 1e-5 of the impulse's L1 norm (the
// largest output an input within [-1, 1] can have), and the added-latency
// form delayed by exactly the block size B. The input runs long enough for
// the input slots to wrap around at least twice.
class FFTConvolverAgainstNumpy : public ::testing::TestWithParam<int>
{
};

// Runs once per impulse length. The numpy reference is computed a single time and then reused for
// the seven block sizes and both forms, since only the shift by the delay differs between them.
TEST_P(FFTConvolverAgainstNumpy, EqualsDirectConvolutionForEveryBlockSizeAndForm)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy"), "Debian's python3 with numpy");
    const int impulseLength = GetParam();
    // The seed depends on the length, so each impulse length has its own noise.
    const std::vector<float> h =
        decayingNoise(static_cast<std::size_t>(impulseLength), static_cast<unsigned>(100 + impulseLength));
    // The signal outlasts the impulse by 6644 samples. The odd 500 makes it end within a block for
    // block sizes of 64 and more, so the last block stays unfinished.
    const std::vector<float> x = whiteNoise(static_cast<std::size_t>(impulseLength) + 3 * 2048 + 500, 5);

    testSupport::TempFolder folder("gravelume-convolver");
    writeRaw(folder.file("x.f32"), x);
    writeRaw(folder.file("h.f32"), h);
    folder.write("oracle.py", numpyConvolution);
    // The argument order is fixed by the script: x first, h second, the output file last. The
    // assertion stops the test here if the command fails, before its output file is read.
    ASSERT_TRUE(testSupport::runCommand(std::string(testSupport::debianPython) + " '" +
                                        folder.file("oracle.py") + "' '" + folder.file("x.f32") + "' '" +
                                        folder.file("h.f32") + "' '" + folder.file("y.f64") + "'"));
    const std::vector<double> expected = readDoubles(folder.file("y.f64"));
    // The loop below indexes expected by sample, so a result of another length must stop the test
    // first.
    ASSERT_EQ(expected.size(), x.size());
    const double tolerance = 1e-5 * l1Norm(h);

    for (const int maxBlock : {1, 64, 100, 128, 256, 557, 1024})
        for (const Form form : {Form::zeroLatency, Form::addedLatency})
        {
            SCOPED_TRACE(::testing::Message() << formName(form) << ", max block " << maxBlock);
            FFTConvolver convolver(h.data(), impulseLength, maxBlock);
            const std::vector<float> y = convolveInCalls(convolver, form, x, maxBlock);
            const std::size_t delay =
                form == Form::zeroLatency ? 0 : static_cast<std::size_t>(convolver.getBlockSize());
            // The worst error and its position are collected and reported once per combination,
            // instead of one failure for each sample that is off.
            double largest = 0.0;
            std::size_t worst = 0;
            for (std::size_t t = 0; t < y.size(); ++t)
            {
                const double want = t < delay ? 0.0 : expected[t - delay];
                if (std::abs(y[t] - want) > largest)
                    largest = std::abs(y[t] - want), worst = t;
            }
            EXPECT_LE(largest, tolerance) << "at sample " << worst;
        }
}

// 255, 256 and 257 surround a partition of 256 samples, the length for a maximum block of 256:
// they need 1, 2 and 2 partitions. The generated names use letters and digits only, because
// GoogleTest rejects characters such as spaces or dashes.
INSTANTIATE_TEST_SUITE_P(ImpulseLengths, FFTConvolverAgainstNumpy,
                         ::testing::Values(1, 255, 256, 257, 4096, 48000),
                         [](const ::testing::TestParamInfo<int>& param)
                         { return "Impulse" + std::to_string(param.param); });

//==============================================================================
// Every kernel the processor can run gives the same convolution.
TEST(FFTConvolver, EveryInstructionSetGivesTheSameConvolution)
{
    const std::vector<float> h = decayingNoise(1500, 21);
    const std::vector<float> x = whiteNoise(6000, 22);
    // Computed once by the plain loop, outside the overrides, so that all instruction sets are
    // held to the same reference.
    const std::vector<double> expected = directConvolution(x, h);
    const double tolerance = 1e-5 * l1Norm(h);
    for (const simd::Isa isa : simd::supportedIsas())
    {
        // The override lasts for one pass of the loop, so it covers building the convolver as well
        // as processing with it.
        const simd::ScopedIsaOverride use(isa);
        SCOPED_TRACE(simd::isaName(use.isa()));
        // 64 uses a four-block transform of 256 points, 557 a two-block transform of 2048 points.
        for (const int maxBlock : {64, 557})
        {
            FFTConvolver zero(h.data(), 1500, maxBlock);
            EXPECT_LE(largestDifference(convolveInCalls(zero, Form::zeroLatency, x, maxBlock), expected),
                      tolerance);
        }
    }
}

// The block under way when a reload comes keeps the old partitions; the next
// one uses the new ones. What the blocks before it left in the overlap still
// sounds out over F - B samples, after which the output is the convolution
// of the whole input history with the new impulse.
TEST(FFTConvolver, ReloadChangesTheOutputFromTheNextBlockOn)
{
    const std::vector<float> h1 = decayingNoise(700, 31);
    const std::vector<float> h2 = decayingNoise(700, 32);
    const std::vector<float> x = whiteNoise(4000, 33);
    const std::vector<double> before = directConvolution(x, h1);
    const std::vector<double> after = directConvolution(x, h2);
    // The output passes from one impulse to the other, so the larger of the two norms sets the
    // tolerance for the whole signal.
    const double tolerance = 1e-5 * std::max(l1Norm(h1), l1Norm(h2));

    for (const Form form : {Form::zeroLatency, Form::addedLatency})
        for (const int call : {64, 100})
        {
            SCOPED_TRACE(::testing::Message() << formName(form) << ", calls of " << call);
            FFTConvolver convolver(h1.data(), 700, call);
            const std::size_t b = static_cast<std::size_t>(convolver.getBlockSize());
            const std::size_t f = static_cast<std::size_t>(convolver.getFftSize());
            // After 20 calls: at a block boundary for calls of 64, within
            // block 15 (samples 1920 to 2047) for calls of 100.
            const std::size_t reloadAt = 20 * static_cast<std::size_t>(call);
            std::vector<float> y(x.size());
            for (std::size_t done = 0; done < x.size(); done += static_cast<std::size_t>(call))
            {
                // done advances in steps of call, so it hits reloadAt exactly once, after 20
                // calls: at sample 1280 or 2000.
                if (done == reloadAt)
                    convolver.reloadImpulse(h2.data(), 700);
                const int n =
                    static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(call), x.size() - done));
                if (form == Form::zeroLatency)
                    convolver.processZeroLatency(x.data() + done, y.data() + done, n);
                else
                    convolver.processAddedLatency(x.data() + done, y.data() + done, n);
            }

            // In output time: the zero-latency form switches at the next block
            // start; the added-latency form computes a block's output at its
            // end, one block before it sounds.
            const std::size_t delay = form == Form::zeroLatency ? 0 : b;
            // Traced for calls of 100, where b is 128 and the reload comes at 2000: both forms
            // switch at 2048. For calls of 64 the reload falls on a block boundary at 1280. The
            // zero-latency form switches there at once, while the added-latency form switches at
            // 1344, because the block computed before the reload still has to sound.
            const std::size_t switchAt =
                form == Form::zeroLatency ? (reloadAt + b - 1) / b * b : reloadAt / b * b + b;
            // Starting at delay keeps t - delay from going below zero. Up to the switch the old
            // impulse alone must be heard.
            for (std::size_t t = delay; t < switchAt; ++t)
                ASSERT_NEAR(y[t], before[t - delay], tolerance) << t;
            // Shows that the reload takes effect in the very next block. The largest difference
            // over the block is used, since single samples of the two convolutions may lie close
            // together.
            double change = 0.0;
            for (std::size_t t = switchAt; t < switchAt + b; ++t)
                change = std::max(change, std::abs(y[t] - before[t - delay]));
            EXPECT_GT(change, 100 * tolerance);
            // The overlap lasts f - b samples: 192 for blocks of 64, 384 for blocks of 128. The
            // samples in between mix both impulses, so they are not compared with either.
            for (std::size_t t = switchAt + (f - b); t < x.size(); ++t)
                ASSERT_NEAR(y[t], after[t - delay], tolerance) << t;
        }
}

// The number of partitions is fixed at construction: a reload cuts a longer impulse to the room
// there is and fills up a shorter one with zeros.
TEST(FFTConvolver, ReloadWithADifferentLengthKeepsThePartitions)
{
    const std::vector<float> h = decayingNoise(600, 41);
    const std::vector<float> longer = decayingNoise(2000, 42);
    const std::vector<float> x = whiteNoise(3000, 43);
    FFTConvolver convolver(h.data(), 600, 256); // partitions of 256: room for 768 samples
    ASSERT_EQ(convolver.getNumPartitions(), 3);
    // Reloaded before any sample is processed, so the first block already uses the new partitions
    // and the whole output can be compared.
    convolver.reloadImpulse(longer.data(), 2000);
    const std::vector<float> y = convolveInCalls(convolver, Form::zeroLatency, x, 256);
    const std::vector<float> cut(longer.begin(), longer.begin() + 768);
    EXPECT_LE(largestDifference(y, directConvolution(x, cut)), 1e-5 * l1Norm(cut));

    convolver.reloadImpulse(h.data(), 100); // shorter: the rest is zeros
    // The first pass ended 184 samples into a block (3000 = 11 x 256 + 184), so the first 72
    // samples here still use the old partitions. Together with the overlap and the input history
    // that has passed by sample 1024, where the comparison starts.
    const std::vector<float> y2 = convolveInCalls(convolver, Form::zeroLatency, x, 256);
    // The history is the same signal again, so from one impulse length on the
    // output is the convolution with the short impulse.
    const std::vector<float> shortImpulse(h.begin(), h.begin() + 100);
    const std::vector<double> expected = directConvolution(x, shortImpulse);
    EXPECT_LE(largestDifference(y2, expected, 1024), 1e-5 * l1Norm(h));
}

// A single NaN in a transform's input reaches all of its bins, and through the stored spectra it
// would spoil many later blocks. Bad samples must therefore be replaced before the transform, in
// the signal and in the impulse alike.
TEST(FFTConvolver, NonFiniteSamplesCountAsZeroAndNeverLinger)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> h = decayingNoise(900, 51);
    std::vector<float> x = whiteNoise(5000, 52);
    // The reference is computed from copies that hold 0 wherever the real data gets a NaN or an
    // infinity.
    std::vector<float> cleanH = h, cleanX = x;
    // The comma joins both assignments into one statement, so each stays in the loop body and the
    // two copies are changed at the same index. With partitions of 384 samples, index 3 lies in
    // the first partition, 400 and 650 in the second.
    for (const std::size_t k : {3u, 400u})
        h[k] = nan, cleanH[k] = 0.0f;
    h[650] = -inf, cleanH[650] = 0.0f;
    for (const std::size_t t : {10u, 1000u, 1001u})
        x[t] = nan, cleanX[t] = 0.0f;
    x[2500] = inf, cleanX[2500] = 0.0f;
    const std::vector<double> expected = directConvolution(cleanX, cleanH);

    for (const Form form : {Form::zeroLatency, Form::addedLatency})
    {
        SCOPED_TRACE(formName(form));
        FFTConvolver convolver(h.data(), 900, 128);
        const std::vector<float> y = convolveInCalls(convolver, form, x, 128);
        // 128 is already a power of two, so the block size equals the maximum block size.
        const std::size_t delay = form == Form::zeroLatency ? 0 : 128;
        for (std::size_t t = 0; t < y.size(); ++t)
        {
            ASSERT_TRUE(std::isfinite(y[t])) << t;
            ASSERT_NEAR(y[t], t < delay ? 0.0 : expected[t - delay], 1e-5 * l1Norm(cleanH)) << t;
        }
        // A reload with a bad sample is cleaned the same way.
        convolver.reloadImpulse(h.data(), 900);
        // Only finiteness is checked here, because the convolver still holds the input history of
        // the first pass and its output differs from the reference at the start.
        const std::vector<float> again = convolveInCalls(convolver, form, x, 128);
        for (const float v : again)
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(FFTConvolver, ProcessingAndAdoptingAReloadAllocateNothing)
{
    // Without the counting hooks a count of 0 would prove nothing.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    const std::vector<float> h = decayingNoise(4096, 61);
    const std::vector<float> x = whiteNoise(128, 62);
    std::vector<float> y(128);
    FFTConvolver zero(h.data(), 4096, 128);
    FFTConvolver added(h.data(), 4096, 100);
    // The reloads run before counting starts, since only taking up the new partitions, which
    // happens in the processing calls, has to be free of allocations.
    zero.reloadImpulse(h.data(), 4096);
    added.reloadImpulse(h.data(), 4096);

    // Must come after the vectors, convolvers and reloads, so that what they allocate stays out of
    // the count.
    testSupport::AllocationCounter counter;
    // Calls of 128 line up with the blocks, while calls of 100 in blocks of 128 start and end
    // within them, so both paths are counted.
    for (int call = 0; call < 50; ++call)
    {
        zero.processZeroLatency(x.data(), y.data(), 128);
        added.processAddedLatency(x.data(), y.data(), 100);
    }
    EXPECT_EQ(counter.count(), 0u);
}

//==============================================================================
TEST(StereoFFTConvolver, HeadAndTailJoinToDirectConvolutionWithoutDelay)
{
    const std::vector<float> left = decayingNoise(4096, 71);
    const std::vector<float> right = decayingNoise(4096, 72);
    const float* impulse[] = {left.data(), right.data()};
    // The head convolves impulse samples 0 to 255 without latency. The tail starts at sample 256
    // and works in blocks of 256, so its delay of one block is exactly its place in the impulse,
    // and the sum needs no further alignment.
    StereoFFTConvolver convolver(impulse, 2, 4096, 128, 128, 256, true);

    EXPECT_EQ(convolver.getLatency(), 0);
    EXPECT_EQ(convolver.getHeadLength(), 256);
    ASSERT_TRUE(convolver.hasTail());
    EXPECT_EQ(convolver.head(0).getBlockSize(), 128);
    EXPECT_EQ(convolver.tail(0)->getBlockSize(), 256);
    // Tail samples 256 to 4095: 3840 samples in partitions of 256.
    EXPECT_EQ(convolver.tail(1)->getNumPartitions(), 3840 / 256 + 1);

    // Each channel has its own signal and its own impulse, so swapped or shared channels would
    // show up as an error.
    const std::vector<float> xl = whiteNoise(9000, 73), xr = whiteNoise(9000, 74);
    std::vector<float> yr;
    const std::vector<float> yl = stereoInCalls(convolver, xl, xr, 128, &yr);
    EXPECT_LE(largestDifference(yl, directConvolution(xl, left)), 1e-5 * l1Norm(left));
    EXPECT_LE(largestDifference(yr, directConvolution(xr, right)), 1e-5 * l1Norm(right));
}

TEST(StereoFFTConvolver, EveryHeadSizeAndLatencyFormEqualsDirectConvolution)
{
    struct Case
    {
        // The constructor's sizes, in its own order.
        int impulseLength, maxBlock, maxBuffer, headSize;
        bool zeroDelay;
        // Expected results: the delay of the whole output, and how many impulse samples the heads
        // convolve.
        int latency, headLength;
    };
    // In the last row the heads delay by 128, so the tail's first sample, number 384 of the
    // impulse, must sound 128 + 384 = 512 samples after its input. That is a power of two, which a
    // tail block can supply as its delay; a head of 256 would need 384, which is none.
    const Case cases[] = {
        {3000, 557, 557, 256, true, 0, 256},
        {3000, 64, 64, 0, true, 0, 3000},   // head size 0: all in the head
        {200, 128, 128, 256, true, 0, 200}, // shorter than the head: no tail
        {3000, 128, 128, 1024, true, 0, 1024},
        // A head size that is no power of two is rounded up to the tail's
        // block, so that the tail's delay equals its offset.
        {3000, 100, 100, 100, true, 0, 128},
        // Without zero delay the heads delay by their block size, and so does the whole.
        {3000, 128, 128, 128, false, 128, 128},
        {3000, 100, 100, 256, false, 128, 384},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << "impulse " << c.impulseLength << ", blocks " << c.maxBlock << ", head " << c.headSize
                     << (c.zeroDelay ? ", zero delay" : ", added latency"));
        const std::vector<float> h = decayingNoise(static_cast<std::size_t>(c.impulseLength), 80);
        const float* impulse[] = {h.data()};
        StereoFFTConvolver convolver(impulse, 1, c.impulseLength, c.maxBlock, c.maxBuffer, c.headSize,
                                     c.zeroDelay);
        EXPECT_EQ(convolver.getLatency(), c.latency);
        EXPECT_EQ(convolver.getHeadLength(), c.headLength);
        // A tail exists exactly when the heads do not cover the impulse. An impulse of 200 samples
        // with a head size of 256 gives a head of 200 and no tail.
        EXPECT_EQ(convolver.hasTail(), c.headLength < c.impulseLength);

        // Both channels get the same signal, so one reference serves both outputs.
        const std::vector<float> x = whiteNoise(8000, 81);
        std::vector<float> yr;
        const std::vector<float> yl = stereoInCalls(convolver, x, x, c.maxBlock, &yr);
        const std::vector<double> expected = directConvolution(x, h, static_cast<std::size_t>(c.latency));
        EXPECT_LE(largestDifference(yl, expected), 1e-5 * l1Norm(h));
        // A one-channel impulse serves both channels.
        EXPECT_LE(largestDifference(yr, expected), 1e-5 * l1Norm(h));
    }
}

TEST(StereoFFTConvolver, ExtraOutputsCopyTheFirstAndLargeCallsAreCut)
{
    const std::vector<float> h = decayingNoise(1000, 91);
    const float* impulse[] = {h.data()};
    StereoFFTConvolver convolver(impulse, 1, 1000, 64, 64, 256, true);
    const std::vector<float> x = whiteNoise(1000, 92);
    // The second and third outputs start at 5 so that a channel left unwritten cannot pass for a
    // correct one.
    std::vector<float> a(1000), b(1000, 5.0f), c(1000, 5.0f);
    const float* in[] = {x.data()};
    float* out[] = {a.data(), b.data(), c.data()};
    convolver.process(in, 1, out, 3, 1000); // one input: one channel convolved, in pieces of 64
    // The 1000 samples are processed as 15 pieces of 64 and one of 40; the joins must not be
    // audible.
    EXPECT_LE(largestDifference(a, directConvolution(x, h)), 1e-5 * l1Norm(h));
    // Compared exactly, since these outputs are copies of the first and not convolutions of their
    // own.
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);

    convolver.process(in, 0, out, 3, 1000); // nothing to convolve: silence
    for (const auto* channel : {&a, &b, &c})
        EXPECT_EQ(*std::max_element(channel->begin(), channel->end()), 0.0f);
}

// The same arrays serve as input and output, so the convolver must have taken in each piece of
// input, for head and tail both, before it writes over it.
TEST(StereoFFTConvolver, ProcessesInPlace)
{
    const std::vector<float> h = decayingNoise(2000, 95);
    const float* impulse[] = {h.data()};
    StereoFFTConvolver convolver(impulse, 1, 2000, 128, 128, 256, true);
    const std::vector<float> x = whiteNoise(3000, 96);
    std::vector<float> left = x, right = x;
    for (std::size_t done = 0; done < x.size(); done += 128)
    {
        const int n = static_cast<int>(std::min<std::size_t>(128, x.size() - done));
        float* io[] = {left.data() + done, right.data() + done};
        convolver.process(io, 2, io, 2, n);
    }
    EXPECT_LE(largestDifference(left, directConvolution(x, h)), 1e-5 * l1Norm(h));
    // Same signal and same impulse on both channels, so the results must agree bit for bit.
    EXPECT_EQ(left, right);
}

// Unlike the mono convolver, which cuts or pads, the stereo one accepts only the length it was
// built with. A refused reload leaves it usable: the valid reload that follows must work.
TEST(StereoFFTConvolver, ReloadReachesHeadsAndTailsAndRefusesAnotherLength)
{
    const std::vector<float> h1 = decayingNoise(3000, 101);
    const std::vector<float> h2 = decayingNoise(3000, 102);
    const float* first[] = {h1.data()};
    const float* second[] = {h2.data()};
    StereoFFTConvolver convolver(first, 1, 3000, 128, 128, 256, true);
    EXPECT_THROW(convolver.reloadImpulse(second, 1, 2999), std::invalid_argument);
    EXPECT_THROW(convolver.reloadImpulse(second, 0, 3000), std::invalid_argument);

    // No samples have been processed yet, so the output must match the second impulse from its
    // first sample, over the head's 256 samples and the tail's 2744.
    convolver.reloadImpulse(second, 1, 3000);
    const std::vector<float> x = whiteNoise(8000, 103);
    const std::vector<float> y = stereoInCalls(convolver, x, x, 128);
    EXPECT_LE(largestDifference(y, directConvolution(x, h2)), 1e-5 * l1Norm(h2));
}

// Each call has one argument out of range: channels, impulse length, maximum block, maximum
// buffer, head size, in that order.
TEST(StereoFFTConvolver, RefusesSizesOutOfRange)
{
    const std::vector<float> h(100, 0.1f);
    const float* impulse[] = {h.data()};
    EXPECT_THROW(StereoFFTConvolver(impulse, 0, 100, 128, 128, 256, true), std::invalid_argument);
    EXPECT_THROW(StereoFFTConvolver(impulse, 1, -1, 128, 128, 256, true), std::invalid_argument);
    EXPECT_THROW(StereoFFTConvolver(impulse, 1, 100, 0, 128, 256, true), std::invalid_argument);
    EXPECT_THROW(StereoFFTConvolver(impulse, 1, 100, 128, 0, 256, true), std::invalid_argument);
    EXPECT_THROW(StereoFFTConvolver(impulse, 1, 100, 128, 128, -1, true), std::invalid_argument);
    // A head size at the block size limit is refused, although a mono convolver accepts that
    // number as its maximum block size.
    EXPECT_THROW(StereoFFTConvolver(impulse, 1, 100, 128, 128, FFTConvolver::maxBlockSizeLimit, true),
                 std::invalid_argument);
}

//==============================================================================
// A reload on one thread while another processes: every block is convolved
// with one whole set of partitions. The two impulses differ by a factor of 2
// and reach over three partitions, so a block that mixed partitions of both
// sets (or a set half refilled) would show a ratio other than 1 or 2.
TEST(FFTConvolverConcurrency, AReloadDuringProcessingNeverMixesTwoSets)
{
    constexpr int block = 128;
    // Built with a null impulse of length 0, only to ask for the partition length that goes with
    // this block size.
    FFTConvolver probe(nullptr, 0, block);
    const int s = probe.getPartitionLength(); // 384
    // 2 x 384 + 1 = 769 samples fill two partitions and the first sample of a third. Both ones
    // stand at the start of a partition, so their products leave nothing in the overlap, and each
    // output block depends on a single set of partitions.
    std::vector<float> single(static_cast<std::size_t>(2 * s + 1), 0.0f);
    single[0] = 1.0f;
    single[static_cast<std::size_t>(2 * s)] = 1.0f;
    std::vector<float> twice = single;
    for (auto& v : twice)
        v *= 2.0f;

    FFTConvolver convolver(single.data(), static_cast<int>(single.size()), block);
    const std::vector<float> x = whiteNoise(4000 * block, 111);
    std::atomic<bool> done{false};
    std::atomic<int> reloads{0};
    std::thread reloader(
        [&]
        {
            // Reload 0 brings in the doubled impulse, and the two then alternate until processing
            // has finished.
            for (int i = 0; !done.load(); ++i)
            {
                convolver.reloadImpulse((i % 2 ? single : twice).data(), static_cast<int>(single.size()));
                ++reloads;
            }
        });
    // Waits for the first completed reload, so that the reloader is known to be running before
    // processing starts.
    while (reloads.load() == 0)
        std::this_thread::yield();

    std::vector<float> y(x.size());
    // Calls of exactly one block, starting at 0, keep the output blocks in line with the
    // convolver's own. The check below relies on this when it expects one ratio per block.
    for (std::size_t start = 0; start < x.size(); start += block)
        convolver.processZeroLatency(x.data() + start, y.data() + start, block);
    // The reloader must be told to stop before the join, or its loop would go on for ever.
    done = true;
    reloader.join();

    // Each block's output over x[t] + x[t - 2S], where that is not too small
    // to divide by: one ratio for the whole block, 1 or 2.
    int ones = 0, twos = 0, mixed = 0;
    // 2 x 384 = 768 samples, or six whole blocks. Starting there keeps x[t - lag] within the
    // signal and start on a block boundary.
    const std::size_t lag = 2 * static_cast<std::size_t>(s);
    for (std::size_t start = lag; start < x.size(); start += block)
    {
        // Starting values that any ratio replaces. A block without a usable sample would keep them
        // and be counted as mixed.
        double low = 1e9, high = -1e9;
        for (std::size_t t = start; t < start + block; ++t)
        {
            // A block with x[t] from the single set and x[t - lag] from the doubled one gives
            // different ratios: inputs 0.3 and 0.1 give 0.5 / 0.4 = 1.25, inputs 0.1 and 0.3 give
            // 0.7 / 0.4 = 1.75.
            const double reference = double(x[t]) + x[t - lag];
            // Dividing by a small reference magnifies rounding errors: an error of 1e-5 over 0.05
            // is already 2e-4, against the limit of 1e-3 below.
            if (std::abs(reference) < 0.05)
                continue;
            low = std::min(low, y[t] / reference);
            high = std::max(high, y[t] / reference);
        }
        // Both conditions are needed: the ratio must be the same across the block, and it must be
        // that of one of the two impulses.
        if (high - low < 1e-3 && std::abs(low - 1.0) < 1e-3)
            ++ones;
        else if (high - low < 1e-3 && std::abs(low - 2.0) < 1e-3)
            ++twos;
        else
            ++mixed;
    }
    EXPECT_EQ(mixed, 0);
    // Both sets were in use while the reloads ran.
    EXPECT_GT(ones, 0);
    // If one of the two counts were 0, no change of sets would have happened during processing,
    // and the absence of mixed blocks would show nothing.
    EXPECT_GT(twos, 0);
}

} // namespace fftConvolverTest
