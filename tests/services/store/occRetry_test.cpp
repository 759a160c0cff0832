/*
 * Runs withOCCRetry with bodies that fail a chosen number of times and checks how often they run,
 * what error comes out and how long the pauses are. The pacing passed in replaces both the random
 * source and the sleep, so the pauses are recorded without waiting and the expected values are
 * exact. Most checks go through runWith, which gathers everything seen in one Outcome.
 */
#include "services/store/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace occRetryTest
{
namespace
{

struct Outcome
{
    int conflicts = 0;       // how many runs raise the conflict first
    bool otherError = false; // the first run raises something else instead
    int runs = 0;            // runs seen
    std::string error;       // what left withOCCRetry, empty for none
    int result = 0;
    std::vector<std::int64_t> sleeps;
};

// The body and the sleep function write into the local Outcome by reference, so it is complete
// once withOCCRetry has returned or thrown.
Outcome runWith(int conflicts, bool otherError, int random)
{
    Outcome run;
    run.conflicts = conflicts;
    run.otherError = otherError;
    RetryPacing pacing{[random] { return random; },
                       [&run](std::chrono::milliseconds pause) { run.sleeps.push_back(pause.count()); }};
    try
    {
        run.result = withOCCRetry(
            [&run]
            {
                ++run.runs;
                if (run.otherError)
                    throw std::logic_error("not a conflict");
                // The run is counted before this test: with 2 conflicts, runs 1 and 2 throw and
                // run 3 returns 42.
                if (run.runs <= run.conflicts)
                    throw OCCRetryTransactionException();
                return 42;
            },
            pacing);
    }
    catch (const std::exception& e)
    {
        run.error = e.what();
    }
    return run;
}

} // namespace

TEST(OCCRetry, ConflictsRunTheBodyAgainUpToTenTimesAndOtherErrorsPassAtOnce)
{
    struct Case
    {
        int conflicts;
        bool otherError;
        int runs;
        std::string error;
    };
    // The limit lies between 10 and 11 conflicts: ten retries make eleven runs, and the eleventh
    // must succeed.
    const std::vector<Case> cases = {
        {0, false, 1, ""},
        {1, false, 2, ""},
        {10, false, 11, ""},
        {11, false, 11, "OCC transaction failed too many times."},
        {1000, false, 11, "OCC transaction failed too many times."},
        {0, true, 1, "not a conflict"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("conflicts " + std::to_string(c.conflicts));
        const Outcome run = runWith(c.conflicts, c.otherError, 0);
        EXPECT_EQ(run.runs, c.runs);
        EXPECT_EQ(run.error, c.error);
        // One pause between two runs and none after the last, even when that one failed.
        EXPECT_EQ(run.sleeps.size(), static_cast<std::size_t>(std::min(c.runs - 1, 10)));
        if (c.error.empty())
        {
            EXPECT_EQ(run.result, 42);
        }
    }
}

TEST(OCCRetry, SleepsAreTheRandomModuloADoublingDelayPlusHalfOfIt)
{
    // d = 5, 10, 20, ... 2560; r mod d + d / 2.
    for (const int r : {0, 7, 1000003})
    {
        SCOPED_TRACE(r);
        // Eleven conflicts use up all the retries and so give all ten pauses.
        const Outcome run = runWith(11, false, r);
        std::vector<std::int64_t> expected;
        for (std::int64_t d = 5; expected.size() < 10; d *= 2)
            expected.push_back(r % d + d / 2);
        EXPECT_EQ(run.sleeps, expected);
    }
    // With r = 7 the first delay of 5 gives 7 mod 5 = 2 plus 5 / 2 = 2 in whole numbers; from 10
    // on, the modulo leaves the 7 as it is.
    EXPECT_EQ(runWith(3, false, 7).sleeps, (std::vector<std::int64_t>{2 + 2, 7 + 5, 7 + 10}));
}

TEST(OCCRetry, AVoidBodyIsRetriedToo)
{
    // Two conflicts, then a run that returns without a value.
    int runs = 0;
    withOCCRetry(
        [&runs]
        {
            if (++runs < 3)
                throw OCCRetryTransactionException();
        },
        RetryPacing{[] { return 0; }, [](std::chrono::milliseconds) {}});
    EXPECT_EQ(runs, 3);
}

} // namespace occRetryTest
