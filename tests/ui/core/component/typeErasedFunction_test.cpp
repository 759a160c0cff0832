/*
 * Pins down how a type-erased function compares, checks its arguments and calls its target. Free
 * functions are wrapped, some with leading values bound, and then compared or invoked with
 * arguments passed either as a vector of ComparableAny or as one ComparableAny holding a tuple.
 * Results come back in a std::any, and the tests tell a wrong count from a wrong type by the
 * exception each one raises.
 */
#include "ui/core/component/typeErasedFunction.h"
#include "ui/core/component/uiString.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <variant>
#include <vector>

namespace typeErasedFunctionTest
{
namespace
{

int addToShared(const std::shared_ptr<int>& base, int amount)
{
    return *base + amount;
}

// Has the same signature as addToShared, so two bound functions can differ in nothing but the
// function pointer.
int subtractFromShared(const std::shared_ptr<int>& base, int amount)
{
    return *base - amount;
}

TEST(TypeErasedFunction, EqualWhenTheSameFunctionHasEqualBoundValues)
{
    const auto shared = std::make_shared<int>(10);
    const auto sameShared = shared;
    // Also holds 10 but is a separate object. Shared pointers compare by address, so a function
    // bound to this one must differ from one bound to shared.
    const auto equalObject = std::make_shared<int>(10);

    struct Case
    {
        const char* name;
        TypeErasedFunction a;
        TypeErasedFunction b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"two copies of one shared pointer", TypeErasedFunction::bind(&addToShared, shared),
         TypeErasedFunction::bind(&addToShared, sameShared), true},
        {"pointers to two equal objects", TypeErasedFunction::bind(&addToShared, shared),
         TypeErasedFunction::bind(&addToShared, equalObject), false},
        {"another function, same pointer", TypeErasedFunction::bind(&addToShared, shared),
         TypeErasedFunction::bind(&subtractFromShared, shared), false},
        {"unbound, made twice", TypeErasedFunction(&addToShared), TypeErasedFunction(&addToShared), true},
        {"bind without values is the unbound function", TypeErasedFunction::bind(&addToShared),
         TypeErasedFunction(&addToShared), true},
        {"bound against unbound", TypeErasedFunction::bind(&addToShared, shared),
         TypeErasedFunction(&addToShared), false},
        {"two empty functions", TypeErasedFunction(), TypeErasedFunction(), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Both orders are checked because equality has to be symmetric, even when one side has
        // bound values and the other has none.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

double scaled(double factor, const UIString& label)
{
    return factor * static_cast<double>(label.view().size());
}

TEST(TypeErasedFunction, ArgumentsMustMatchInCountAndExactType)
{
    const TypeErasedFunction f(&scaled);
    // WrongCount stands for a std::runtime_error with a fixed message, BadCast for
    // std::bad_any_cast.
    enum class Outcome
    {
        Result,
        WrongCount,
        BadCast
    };
    struct Case
    {
        const char* name;
        TypeErasedArgs args;
        Outcome outcome;
    };
    // The second case is wrong in count and in type and expects WrongCount, so the count is judged
    // before any value is cast. An int is not converted to a double: the stored type has to be the
    // parameter's own.
    const std::vector<Case> cases = {
        {"two exact arguments", std::vector{ComparableAny(2.0), ComparableAny(UIString("abc"))},
         Outcome::Result},
        {"one argument of two, of the wrong type too", std::vector{ComparableAny(std::string("abc"))},
         Outcome::WrongCount},
        {"three arguments", std::vector{ComparableAny(2.0), ComparableAny(UIString("abc")), ComparableAny(1)},
         Outcome::WrongCount},
        {"none", std::vector<ComparableAny>{}, Outcome::WrongCount},
        {"an int for a double", std::vector{ComparableAny(2), ComparableAny(UIString("abc"))},
         Outcome::BadCast},
        {"a std::string for a UIString", std::vector{ComparableAny(2.0), ComparableAny(std::string("abc"))},
         Outcome::BadCast},
        {"the exact tuple", ComparableAny(std::tuple<double, UIString>(2.0, "abc")), Outcome::Result},
        {"a tuple of other types", ComparableAny(std::tuple<int, UIString>(2, "abc")), Outcome::BadCast},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        switch (c.outcome)
        {
        case Outcome::Result:
            EXPECT_DOUBLE_EQ(std::any_cast<double>(f.invoke(c.args)), 6.0);
            break;
        case Outcome::WrongCount:
            try
            {
                f.invoke(c.args);
                // Reached only when invoke returns normally, which is the failure here.
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Invalid number of arguments");
            }
            break;
        case Outcome::BadCast:
            EXPECT_THROW(f.invoke(c.args), std::bad_any_cast);
            break;
        }
    }
}

void appendTo(const std::shared_ptr<std::vector<std::string>>& log, const std::string& text)
{
    log->push_back(text);
}

int fortyTwo()
{
    return 42;
}

TEST(TypeErasedFunction, BoundValuesComeFirstAndAVoidFunctionGivesMonostate)
{
    auto log = std::make_shared<std::vector<std::string>>();
    const auto appendToLog = TypeErasedFunction::bind(&appendTo, log);
    // Watches the vector without owning it, so expired() can tell whether the function still holds
    // a reference after log is reset.
    const std::weak_ptr<std::vector<std::string>> watch = log;
    log.reset(); // the function keeps its bound object alive

    // The bound log takes the first parameter and the passed string the second, as in
    // appendTo(log, "first").
    const std::any result = appendToLog.invoke(std::vector{ComparableAny(std::string("first"))});
    EXPECT_EQ(result.type(), typeid(std::monostate));
    // The tuple holds std::string although the parameter is a const reference: references and
    // const are dropped from the expected type.
    appendToLog.invoke(ComparableAny(std::tuple<std::string>("second")));
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), (std::vector<std::string>{"first", "second"}));

    EXPECT_EQ(std::any_cast<int>(TypeErasedFunction(&fortyTwo).invoke(std::vector<ComparableAny>{})), 42);
    // An empty function throws on a call, with the same exception type as an empty std::function.
    EXPECT_THROW(TypeErasedFunction().invoke(std::vector<ComparableAny>{}), std::bad_function_call);
}

} // namespace

} // namespace typeErasedFunctionTest
