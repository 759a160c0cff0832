// The rule for tests that need an outside tool: skipped on a developer's
// machine without it, failed under CI, where the test command installs it.

#include "support/requireTool.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace requireToolTest
{
namespace
{

// Sets or removes CI for the scope, restoring what was there.
class ScopedCI
{
public:
    explicit ScopedCI(const char* value)
    {
        if (const char* old = std::getenv("CI"))
            previous = old;
        if (value)
            setenv("CI", value, 1);
        else
            unsetenv("CI");
    }
    ~ScopedCI()
    {
        if (previous)
            setenv("CI", previous->c_str(), 1);
        else
            unsetenv("CI");
    }

private:
    std::optional<std::string> previous;
};

void needsTool(bool available, bool& carriedOn)
{
    REQUIRE_TOOL(available, "frobnicate");
    carriedOn = true;
}

// The results needsTool reports, intercepted instead of reaching this test.
struct Outcome
{
    testing::TestPartResultArray results;
    bool carriedOn = false;
};

void run(bool available, Outcome& outcome)
{
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &outcome.results);
    needsTool(available, outcome.carriedOn);
}

} // namespace

TEST(RequireTool, AMissingToolSkipsOutsideCIAndFailsUnderCI)
{
    const struct
    {
        const char* ci; // nullptr: not set
        testing::TestPartResult::Type expected;
    } cases[] = {
        {nullptr, testing::TestPartResult::kSkip},
        {"", testing::TestPartResult::kSkip},
        {"1", testing::TestPartResult::kFatalFailure},
        {"true", testing::TestPartResult::kFatalFailure},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ci ? std::string("CI=") + c.ci : "CI not set");
        const ScopedCI ci(c.ci);
        Outcome missing;
        run(false, missing);
        ASSERT_EQ(missing.results.size(), 1);
        EXPECT_EQ(missing.results.GetTestPartResult(0).type(), c.expected);
        EXPECT_NE(std::string(missing.results.GetTestPartResult(0).message()).find("frobnicate"),
                  std::string::npos);
        EXPECT_FALSE(missing.carriedOn);

        Outcome present;
        run(true, present);
        EXPECT_EQ(present.results.size(), 0);
        EXPECT_TRUE(present.carriedOn);
    }
}

TEST(RequireTool, ProbesFindWhatIsThereAndNothingElse)
{
    EXPECT_TRUE(testSupport::haveProgram("sh"));
    EXPECT_FALSE(testSupport::haveProgram("gravelume-no-such-program"));
    EXPECT_FALSE(testSupport::debianPythonImports("gravelume_no_such_module"));
}

} // namespace requireToolTest
