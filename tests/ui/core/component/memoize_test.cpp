/*
 * Checks memoize, which keeps a function's result in a named slot of the context and calls the
 * function again when it or an argument differs from the last successful call. The functions used
 * here raise a shared counter, so a stored result can be told from a new computation. Rendering
 * resets the counter and supplies the context with its slots, and the tests reset it again before
 * the calls they count.
 */
#include "ui/core/component/memoize.h"

#include "ui/core/component/renderContext.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace memoizeTest
{
namespace
{
int calls = 0;

std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    ++calls;
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

std::string joinedReversed(const std::vector<std::string>& parts, const std::string& separator)
{
    // Counts itself as well as the joined call below, so one computation through this function
    // adds 2.
    ++calls;
    return joined({parts.rbegin(), parts.rend()}, separator);
}

int length(const std::string& text)
{
    // Raised before the throw, so that failed computations are counted too.
    ++calls;
    if (text == "throw")
        throw std::runtime_error("no length");
    return static_cast<int>(text.size());
}

// A composite's view of its context, as its render function gets it.
struct Rendering
{
    Rendering() { calls = 0; }
    ComponentContext context;
    const std::monostate none{};
    // Built from the two members above, so they have to be declared before it.
    RenderContext<void> render{none, context};
};

TEST(Memoize, RecomputesOnlyWhenTheFunctionOrAnArgumentChanges)
{
    Rendering rendering;
    RenderContext<void>& render = rendering.render;
    const std::vector<std::string> parts{"amp", "cab"};
    const std::string& first = render.memoize("label", &joined, parts, std::string("+"));
    EXPECT_EQ(first, "amp+cab");

    struct Case
    {
        const char* what;
        std::string (*fn)(const std::vector<std::string>&, const std::string&);
        std::vector<std::string> parts;
        std::string separator;
        std::string expected;
        int newCalls;
    };
    // The order of the rows matters, because a row is compared with what the previous one left in
    // the slot. The fourth changes the function and the parts and costs 2 calls through
    // joinedReversed; the fifth repeats it and costs none.
    const std::vector<Case> cases = {
        {"equal arguments", &joined, {"amp", "cab"}, "+", "amp+cab", 0},
        {"the second argument changed", &joined, {"amp", "cab"}, "/", "amp/cab", 1},
        {"the first argument changed", &joined, {"amp"}, "/", "amp", 1},
        {"another function", &joinedReversed, {"amp", "x"}, "/", "x/amp", 2},
        {"the same again", &joinedReversed, {"amp", "x"}, "/", "x/amp", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        calls = 0;
        const std::string& result = render.memoize("label", c.fn, c.parts, c.separator);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(calls, c.newCalls);
        EXPECT_EQ(&result, &first) << "the memo is updated in place";
    }
}

TEST(Memoize, AnyOtherValueInTheSlotIsReplaced)
{
    Rendering rendering;
    RenderContext<void>& render = rendering.render;
    // Another instantiation under the same name.
    EXPECT_EQ(render.memoize("value", &length, std::string("four")), 4);
    // This function has other argument and result types, so the stored length memo does not fit
    // and is overwritten.
    EXPECT_EQ(render.memoize("value", &joined, std::vector<std::string>{"a"}, std::string()), "a");
    calls = 0;
    EXPECT_EQ(render.memoize("value", &length, std::string("four")), 4);
    EXPECT_EQ(calls, 1) << "the length memo was replaced, so it computes again";

    // A trigger state: replaced, and asking for the trigger then fails.
    const Trigger<> trigger = render.makeTrigger<>("showMenu");
    EXPECT_EQ(render.memoize("showMenu", &length, std::string("ab")), 2);
    // Where memoize replaces a value of another type, makeTrigger throws and leaves the slot
    // alone.
    EXPECT_THROW(render.makeTrigger<>("showMenu"), std::bad_any_cast);
    EXPECT_EQ(trigger.state.use_count(), 2) << "only the trigger (state and fire Action) still holds it";
}

TEST(Memoize, AFunctionThatThrowsLeavesTheMemoAsItWas)
{
    Rendering rendering;
    RenderContext<void>& render = rendering.render;
    EXPECT_EQ(render.memoize("value", &length, std::string("four")), 4);
    EXPECT_THROW(render.memoize("value", &length, std::string("throw")), std::runtime_error);
    calls = 0;
    // Had the failed call stored its argument "throw", this one would see a change and compute
    // again.
    EXPECT_EQ(render.memoize("value", &length, std::string("four")), 4);
    EXPECT_EQ(calls, 0) << "the arguments of the failed call were not taken";
    EXPECT_THROW(render.memoize("value", &length, std::string("throw")), std::runtime_error);
    EXPECT_EQ(calls, 1) << "a failed call is tried again, never answered from the memo";

    // A first call that throws stores nothing.
    EXPECT_THROW(render.memoize("fresh", &length, std::string("throw")), std::runtime_error);
    EXPECT_EQ(rendering.context.namedSlots.count(UIString("fresh")), 0u);
}

} // namespace

} // namespace memoizeTest
