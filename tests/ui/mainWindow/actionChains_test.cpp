#include "ui/mainWindow/actionChains.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace actionChains_test
{

using Calls = std::vector<std::string>;

void noteOne(Calls* calls, const std::string& name, const int& x)
{
    calls->push_back(name + " " + std::to_string(x));
}

void noteTwo(Calls* calls, const std::string& name, const int& x, const int& y)
{
    calls->push_back(name + " " + std::to_string(x) + " " + std::to_string(y));
}

std::vector<ComparableAny> arguments(std::initializer_list<int> values)
{
    std::vector<ComparableAny> list;
    for (const int value : values)
        list.emplace_back(value);
    return list;
}

// Each chain hands the shorter action the arguments less the last, in its
// place in the order; run with no argument at all, the drop fails before the
// action after it runs.
TEST(Overlays, ChainsHandOneActionTheArgumentsLessTheLast)
{
    Calls calls;
    const Action<int> one(TypeErasedFunction::bind(&noteOne, &calls, std::string("one")));
    const Action<int, int> two(TypeErasedFunction::bind(&noteTwo, &calls, std::string("two")));
    const ComponentContext context;

    const Action<int, int> dropFirst = chainActionsDropLast(one, two);
    const Action<int, int> dropSecond = chainActionsSecondDropLast(two, one);
    dropFirst.invoke(context, arguments({1, 2}));
    dropSecond.invoke(context, arguments({3, 4}));
    EXPECT_EQ(calls, (Calls{"one 1", "two 1 2", "two 3 4", "one 3"}));

    calls.clear();
    try
    {
        dropFirst.invoke(context, {});
        ADD_FAILURE() << "ran without arguments";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "not enough args to drop");
    }
    EXPECT_TRUE(calls.empty()) << "the second action does not run";

    // Built twice from equal actions, the chains are equal; another order is not.
    EXPECT_EQ(chainActionsDropLast(one, two), dropFirst);
    EXPECT_FALSE(chainActionsDropLast(one, Action<int, int>()) == dropFirst);
}

} // namespace actionChains_test
