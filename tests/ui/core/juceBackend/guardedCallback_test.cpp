/*
 * Runs small function bodies through runGuarded and checks that no exception gets out and that
 * each one leaves a single error line made of the callback's name and the exception's text.
 */
#include "ui/core/juceBackend/guardedCallback.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace guardedCallbackTest
{
namespace
{

TEST(GuardedCallback, AnythingThrownBecomesOneErrorLineNamingTheCallback)
{
    struct Case
    {
        const char* what;
        void (*body)();
        const char* line; // the start of the one line, or null for none
    };
    // A thrown int has no what() to quote, so its line says "unknown exception" instead.
    const Case cases[] = {
        {"nothing thrown", [] {}, nullptr},
        {"a standard exception", [] { throw std::runtime_error("no root"); },
         "ERROR: Exception in TransitionPanel::timerCallback: no root ("},
        {"anything else", [] { throw 42; }, "ERROR: Exception in TransitionPanel::timerCallback: unknown exception ("},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the count below covers this case alone.
        testSupport::LogLines lines;
        // noexcept: anything escaping would end the program here.
        ui::juceBackend::runGuarded("TransitionPanel::timerCallback", c.body);
        const auto logged = lines.all();
        if (c.line == nullptr)
            EXPECT_TRUE(logged.empty());
        else
        {
            ASSERT_EQ(logged.size(), 1u);
            // Only the start is compared, as the text after the bracket is left open; the whole
            // line is printed on a mismatch.
            EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << logged[0];
        }
    }
}

} // namespace

} // namespace guardedCallbackTest
