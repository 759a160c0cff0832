/*
 * Checks the activation functions that NAM models look up by name, and the registry that holds
 * them. The value tests overwrite a buffer through apply() and repeat this under each supported
 * instruction set, comparing the results with exact points, standard functions, permitted ranges
 * or single-value runs. They reach "Tanh" through function(), which does not depend on the
 * registry's current entry. The registry tests run in a fresh process, since enabling fast tanh
 * changes what "Tanh" names for the rest of a process; their lambdas return an empty string for
 * success and a message otherwise.
 */
#include "dsp/nam/activations.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace activationsTest
{
using NAMCore::activations::Activation;
using NAMCore::activations::fastTanh;

namespace
{
// The registered function of that name, "Tanh" being the exact one: building a
// NAM block (other tests of this program do) points the registry's "Tanh" at
// the fast approximation for good.
const Activation* function(const char* name)
{
    // A function-local static is built once, on first use, so the returned pointer stays valid for
    // the whole run.
    static const NAMCore::activations::ActivationTanh exact;
    return std::string(name) == "Tanh" ? &exact : Activation::get(name);
}

// Runs the function on a length of one; x is the function's own copy, so apply() can overwrite it.
float applyOne(const char* name, float x)
{
    function(name)->apply(&x, 1);
    return x;
}

struct Point
{
    const char* name;
    float x;
    float expected;
};

const Point points[] = {
    {"Hardtanh", 3.0f, 1.0f},  {"Hardtanh", -7.0f, -1.0f}, {"Hardtanh", 0.25f, 0.25f}, {"ReLU", -0.5f, 0.0f},
    {"ReLU", 0.0f, 0.0f},      {"ReLU", 2.5f, 2.5f},       {"Sigmoid", 0.0f, 0.5f},    {"Tanh", 0.0f, 0.0f},
    {"Fasttanh", 0.0f, 0.0f},  {"Tanh", 20.0f, 1.0f},      {"Tanh", -20.0f, -1.0f},    {"Sigmoid", -200.0f, 0.0f},
    {"Sigmoid", 200.0f, 1.0f},
};
} // namespace

TEST(NamActivations, EachFunctionGivesItsValuesWithEveryInstructionSet)
{
    for (simd::Isa isa : simd::supportedIsas())
    {
        // The override is a named object so that it lasts until the end of the loop body and
        // covers each check made for this instruction set.
        simd::ScopedIsaOverride level(isa);
        // The tolerance of 1e-30 demands the exact float wherever the expected value is not zero,
        // since neighbouring floats near 0.5 or 1 are much further apart. Around zero it still
        // admits a vanishingly small result, as for Sigmoid(-200).
        for (const auto& p : points)
            EXPECT_NEAR(applyOne(p.name, p.x), p.expected, 1e-30f) << p.name << "(" << p.x << ") " << simd::isaName(isa);
    }
}

TEST(NamActivations, TanhAndSigmoidFollowTheStandardFunctionsToAFewUnitsInTheLastPlace)
{
    std::vector<float> xs;
    for (float x = -12.0f; x <= 12.0f; x += 0.00731f)
        xs.push_back(x);
    // Close to zero tanh(x) is nearly x, so an error that is harmless near 1 would be large in
    // proportion here.
    xs.push_back(1e-5f);
    xs.push_back(-3e-4f);
    for (simd::Isa isa : simd::supportedIsas())
    {
        simd::ScopedIsaOverride level(isa);
        auto tanhValues = xs, sigmoidValues = xs;
        function("Tanh")->apply(tanhValues.data(), static_cast<int>(xs.size()));
        function("Sigmoid")->apply(sigmoidValues.data(), static_cast<int>(xs.size()));
        for (std::size_t i = 0; i < xs.size(); ++i)
        {
            const double x = xs[i];
            // The error limit is relative, with a floor: below a magnitude of 1e-3 it stays at
            // 4e-10, so for x = 1e-5 it does not shrink to 4e-12. The sigmoid limit further down
            // has no such floor.
            EXPECT_NEAR(tanhValues[i], std::tanh(x), 4e-7 * std::max(1e-3, std::fabs(std::tanh(x)))) << x;
            const double s = 1.0 / (1.0 + std::exp(-x));
            EXPECT_NEAR(sigmoidValues[i], s, 4e-7 * s) << x;
        }
    }
}

// A model's sums can reach any float; an activation that turns one into a NaN
// leaves a recurrent model's state not a number for good.
TEST(NamActivations, EveryFunctionGivesAFiniteValueInItsRangeForEveryFiniteInputWithEveryInstructionSet)
{
    // The large values sit around the points where powers of x leave the float range. Evaluated
    // directly in floats, the fast tanh's numerator 0.82 * x^4 is about 3.1e38 at 4.4e9 and still
    // fits, but at 4.6e9 it would be 3.7e38 and overflow. The cube overflows at 1e13, and the
    // square fits at 1.8e19 but not at 1e30. Infinity divided by infinity would then give a NaN.
    std::vector<float> xs = {0.0f,   std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                             4.4e9f, 4.6e9f, 1e13f, 1.8e19f, 1e30f, std::numeric_limits<float>::max()};
    for (double exponent = -45.0; exponent <= 38.5; exponent += 0.125)
        xs.push_back(static_cast<float>(std::min(std::pow(10.0, exponent), 3.4e38)));
    // n is fixed before the loop because push_back grows the vector; testing against xs.size()
    // would never end.
    for (std::size_t i = 0, n = xs.size(); i < n; ++i)
        xs.push_back(-xs[i]);

    struct Range
    {
        const char* name;
        float low, high;
    };
    const float largest = std::numeric_limits<float>::max();
    // The fast tanh may go slightly past 1: for large x its formula tends to 0.82122666 /
    // 0.8146427, about 1.008. ReLU's upper bound is the largest float, so an infinite result fails
    // as well.
    const Range ranges[] = {
        {"Tanh", -1.0f, 1.0f},   {"Hardtanh", -1.0f, 1.0f}, {"Fasttanh", -1.01f, 1.01f},
        {"ReLU", 0.0f, largest}, {"Sigmoid", 0.0f, 1.0f},
    };
    for (simd::Isa isa : simd::supportedIsas())
    {
        simd::ScopedIsaOverride level(isa);
        for (const auto& r : ranges)
        {
            auto values = xs;
            function(r.name)->apply(values.data(), static_cast<int>(values.size()));
            // Written as two comparisons that must hold, because a NaN makes both false and so
            // fails the assertion.
            for (std::size_t i = 0; i < xs.size(); ++i)
                ASSERT_TRUE(values[i] >= r.low && values[i] <= r.high)
                    << r.name << "(" << xs[i] << ") = " << values[i] << " with " << simd::isaName(isa);
        }
    }
    // The free function is checked separately from the registered "Fasttanh" object, which may
    // compute its values in a different way.
    for (float x : xs)
    {
        const float y = fastTanh(x);
        ASSERT_TRUE(y >= -1.01f && y <= 1.01f) << "fastTanh(" << x << ") = " << y;
    }
    // Saturated, not merely finite: far out the fast tanh stays at its limit.
    for (float x : {1e5f, 4.6e9f, 1e30f, largest})
    {
        EXPECT_NEAR(fastTanh(x), fastTanh(1e4f), 1e-4f) << x;
        EXPECT_NEAR(applyOne("Fasttanh", -x), -fastTanh(1e4f), 1e-4f) << x;
    }
}

TEST(NamActivations, FastTanhIsOddAndMatchesItsFormula)
{
    for (float x : {0.1f, 0.5f, 1.0f, 2.0f, 4.5f, 30.0f})
    {
        EXPECT_EQ(fastTanh(-x), -fastTanh(x)) << x;
        const double ax = std::fabs(x), x2 = double(x) * x;
        // The reference is computed in double so that its own rounding does not count against the
        // float result. At x = 1 it gives 6.6255 / 8.6966, about 0.7618, where the true tanh is
        // 0.7616.
        const double formula = x * (2.4555075 + 2.4555075 * ax + (0.89322984 + 0.82122666 * ax) * x2) /
                               (2.4450665 + (2.4450665 + x2) * std::fabs(x + 0.8146427 * x * ax));
        EXPECT_NEAR(fastTanh(x), formula, 1e-6 * std::fabs(formula)) << x;
    }
    EXPECT_EQ(fastTanh(0.0f), 0.0f);
}

// Element loops run several values at once; a value's result must not depend
// on where in a run it sits or how long the run is.
TEST(NamActivations, AValueGivesTheSameResultAloneAndAnywhereInARun)
{
    // 37 is not a multiple of 4, 8 or 16, so loops of those widths leave a remainder, and its
    // values are compared too.
    const auto xs = testSupport::whiteNoise(37, 5, 6.0f);
    for (simd::Isa isa : simd::supportedIsas())
    {
        simd::ScopedIsaOverride level(isa);
        for (const char* name : {"Tanh", "Hardtanh", "Fasttanh", "ReLU", "Sigmoid"})
        {
            auto run = xs;
            function(name)->apply(run.data(), static_cast<int>(run.size()));
            // Equality is exact on purpose: a tolerance would hide a remainder loop that rounds
            // differently from the wide one.
            for (std::size_t i = 0; i < xs.size(); ++i)
                EXPECT_EQ(run[i], applyOne(name, xs[i])) << name << " " << simd::isaName(isa) << " at " << i;
        }
    }
}

TEST(NamActivations, MatrixFormsApplyToTheirViewAndNothingElse)
{
    Eigen::MatrixXf m = Eigen::MatrixXf::Constant(5, 6, 2.0f);
    // Hardtanh turns the 2 in the matrix into 1, so each touched element shows. ReLU would leave a
    // 2 as it is and prove nothing.
    const auto* relu = Activation::get("Hardtanh");
    // The end column is exclusive: 2 to 4 covers two columns.
    relu->apply(m, 2, 4); // columns 2 and 3
    relu->apply(m.block(1, 0, 2, 1)); // rows 1-2 of column 0
    for (Eigen::Index r = 0; r < 5; ++r)
        for (Eigen::Index c = 0; c < 6; ++c)
        {
            const bool inView = (c == 2 || c == 3) || (c == 0 && (r == 1 || r == 2));
            EXPECT_EQ(m(r, c), inView ? 1.0f : 2.0f) << r << "," << c;
        }
    relu->apply(m);
    EXPECT_EQ(m.maxCoeff(), 1.0f);
}

TEST(NamActivationRegistry, NamesAreExactAndLookupsInsertNothing)
{
    // In a fresh process, where "Tanh" still names the exact function.
    namTest::inFreshProcess(
        []() -> std::string
        {
            const char* names[] = {"Tanh", "Hardtanh", "Fasttanh", "ReLU", "Sigmoid"};
            std::vector<Activation*> found;
            for (const char* name : names)
            {
                found.push_back(Activation::get(name));
                if (found.back() == nullptr)
                    return std::string(name) + " is not registered";
            }
            for (std::size_t i = 0; i < found.size(); ++i)
                for (std::size_t j = i + 1; j < found.size(); ++j)
                    if (found[i] == found[j])
                        return std::string(names[i]) + " and " + names[j] + " are one object";
            // Each name is looked up twice, so that an entry left behind by the first lookup would
            // be found by the second.
            for (const char* unknown : {"tanh", "relu", "TANH", "", "Softmax"})
                if (Activation::get(unknown) != nullptr || Activation::get(unknown) != nullptr)
                    return std::string("\"") + unknown + "\" is found";
            return "";
        });
}

TEST(NamActivationRegistry, EnablingFastTanhRepointsTanhForGoodAndNothingElse)
{
    namTest::inFreshProcess(
        []() -> std::string
        {
            // Both pointers are fetched before the switch, because afterwards "Tanh" no longer
            // leads to the exact object.
            Activation* exact = Activation::get("Tanh");
            Activation* sigmoid = Activation::get("Sigmoid");
            if (Activation::isFastTanhEnabled() || exact == Activation::get("Fasttanh"))
                return "fast tanh on before it was enabled";
            Activation::enableFastTanh();
            if (!Activation::isFastTanhEnabled() || Activation::get("Tanh") != Activation::get("Fasttanh"))
                return "Tanh does not name the fast object";
            Activation::enableFastTanh();
            if (Activation::get("Tanh") != Activation::get("Fasttanh") || Activation::get("Sigmoid") != sigmoid)
                return "a second call changed something";
            // A model that captured the exact object keeps it.
            float x = 1.0f;
            exact->apply(&x, 1);
            // The limit of 1e-6 tells the two functions apart: the fast one is off by about 2.5e-4
            // at x = 1.
            if (std::fabs(x - std::tanh(1.0f)) > 1e-6f)
                return "the exact object changed";
            return "";
        });
}

// Several instances may build models on several threads while one of them
// switches fast tanh on.
TEST(NamActivationsConcurrency, SwitchingFastTanhWhileOthersLookUpIsRaceFree)
{
    namTest::inFreshProcess(
        []() -> std::string
        {
            std::atomic<bool> go{false};
            std::atomic<int> sawFast{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 3; ++t)
                readers.emplace_back(
                    [&]
                    {
                        // The readers wait for the flag so that their lookups overlap with the
                        // switch instead of finishing while the other threads are still being
                        // started.
                        while (!go)
                            std::this_thread::yield();
                        for (int i = 0; i < 2000; ++i)
                        {
                            // Either object is a valid answer while the switch is under way;
                            // calling apply() makes sure that the pointer leads to a usable one.
                            Activation* tanh = Activation::get("Tanh");
                            float x = 0.5f;
                            tanh->apply(&x, 1);
                            if (Activation::isFastTanhEnabled())
                                ++sawFast;
                        }
                    });
            go = true;
            Activation::enableFastTanh();
            // The threads hold references to local variables of this lambda, so they must be
            // joined before it returns.
            for (auto& t : readers)
                t.join();
            return Activation::get("Tanh") == Activation::get("Fasttanh") ? "" : "switch lost";
        });
}

} // namespace activationsTest
