/*
 * Checks how a SIMD level is picked from what the processor supports and what is requested, first
 * through the pure choice and name parsing, then through the process-wide active level. Scoped
 * overrides change that level and put it back. The last test needs a fresh process, because the
 * level stays fixed after its first use.
 */
#include "dsp/simd/isa.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace isaTest
{
using simd::Isa;

TEST(SimdIsa, TheRequestCanOnlyLowerTheProcessorsLevel)
{
    struct Case
    {
        Isa supported;
        const char* request;
        Isa expected;
    };
    // A null request means none was made. The result is the lower of the two levels: avx512 with
    // "avx2" gives avx2, while avx2 with "avx512" stays avx2. The empty string and "sse2" name no
    // level, so they change nothing.
    const Case cases[] = {
        {Isa::avx512, nullptr, Isa::avx512},   {Isa::avx512, "avx2", Isa::avx2},
        {Isa::avx512, "baseline", Isa::baseline}, {Isa::avx2, "avx512", Isa::avx2},
        {Isa::baseline, "avx512", Isa::baseline}, {Isa::avx2, "AVX2", Isa::avx2}, // unknown: ignored
        {Isa::avx512, "", Isa::avx512},        {Isa::avx2, "sse2", Isa::avx2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simd::chooseIsa(c.supported, c.request), c.expected)
            << simd::isaName(c.supported) << " " << (c.request ? c.request : "(unset)");
}

TEST(SimdIsa, NamesReadBackAsTheirLevels)
{
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
        EXPECT_EQ(simd::parseIsa(simd::isaName(isa)), isa);
    // Names match exactly, including case, and a prefix such as "avx" is not enough.
    EXPECT_FALSE(simd::parseIsa("Baseline"));
    EXPECT_FALSE(simd::parseIsa("avx"));
}

TEST(SimdIsa, AnOverrideIsLoweredToTheProcessorAndUndoneAfterwards)
{
    const Isa before = simd::activeIsa();
    const auto supported = simd::supportedIsas();
    ASSERT_FALSE(supported.empty());
    EXPECT_EQ(supported.front(), Isa::baseline);
    EXPECT_EQ(supported.back(), simd::processorIsa());
    {
        simd::ScopedIsaOverride highest(Isa::avx512);
        EXPECT_EQ(highest.isa(), simd::processorIsa());
        EXPECT_EQ(simd::activeIsa(), simd::processorIsa());
        {
            simd::ScopedIsaOverride lowest(Isa::baseline);
            EXPECT_EQ(simd::activeIsa(), Isa::baseline);
        }
        // Ending the inner override returns to the outer one's level, not to the level before
        // both, which the environment may have set lower.
        EXPECT_EQ(simd::activeIsa(), simd::processorIsa());
    }
    EXPECT_EQ(simd::activeIsa(), before);
}

// The choice is made once per process, from the environment, and logged once.
TEST(SimdIsa, TheChoiceIsMadeAndLoggedOnceFromTheEnvironment)
{
    // The threadsafe style runs the test program again for the child, so no earlier test has
    // already fixed the level there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("GRAVELUME_ISA", "baseline", 1);
            testSupport::LogLines log;
            const bool first = simd::activeIsa() == Isa::baseline;
            setenv("GRAVELUME_ISA", "avx512", 1);
            const bool second = simd::activeIsa() == Isa::baseline;
            const auto lines = log.all();
            const bool logged = lines.size() == 1 &&
                                lines[0].rfind("INFO: Kernels use the baseline instruction set", 0) == 0 &&
                                lines[0].find("GRAVELUME_ISA=baseline") != std::string::npos;
            if (!logged)
                for (const auto& line : lines)
                    std::fprintf(stderr, "%s\n", line.c_str());
            std::_Exit(first && second && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace isaTest
