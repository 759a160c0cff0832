/*
 * Tests ComparableAny, a holder for a value of any copyable type that adds equality to the value
 * it stores. Comparison looks at the held types first and reaches the type's own equality only
 * when they match, so a type without one causes an exception only against its own kind. The
 * remaining tests cover a copy assignment that fails midway and the state a move leaves behind,
 * using a record whose copies can be made to throw.
 */
#include "ui/core/component/comparableAny.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace uiTestRecords
{
// Like the private state records of many composites: no operator==.
struct StateWithoutEquality
{
    int level = 0;
};

// A copy that fails on demand, for the copy assignment's guarantee.
struct CopyMayThrow
{
    // Static, so it affects every copy made anywhere while it is set; a test has to clear it
    // before it copies again.
    static inline bool failCopies = false;
    int value = 0;
    CopyMayThrow() = default;
    explicit CopyMayThrow(int v) : value(v) {}
    CopyMayThrow(const CopyMayThrow& other) : value(other.value)
    {
        if (failCopies)
            throw std::runtime_error("copy failed");
    }
    // Declaring the copy constructor suppresses the implicit move. Without this line, moving a
    // temporary into a holder would fall back to the copy that may throw.
    CopyMayThrow(CopyMayThrow&&) noexcept = default;
    friend bool operator==(const CopyMayThrow&, const CopyMayThrow&) = default;
};
} // namespace uiTestRecords

namespace comparableAnyTest
{
namespace
{
using uiTestRecords::StateWithoutEquality;

struct ComparisonCase
{
    const char* name;
    ComparableAny left;
    ComparableAny right;
    bool equal;
    // When this is set, the row's equal flag is not looked at.
    std::optional<std::string> error; // the comparison throws this instead
};

TEST(ComparableAny, ComparesHeldTypesFirstAndThenTheTypesOwnEquality)
{
    const StateWithoutEquality state{3};
    // No numeric conversion takes place: int 1 differs from long 1 and from double 1.0. The record
    // without equality throws only against another of its type; against an int, on either side,
    // the differing types already give false.
    const std::vector<ComparisonCase> cases = {
        {"int 1 and int 1", ComparableAny(1), ComparableAny(1), true, {}},
        {"int 1 and long 1", ComparableAny(1), ComparableAny(1L), false, {}},
        {"int 1 and double 1.0", ComparableAny(1), ComparableAny(1.0), false, {}},
        {"int 1 and int 2", ComparableAny(1), ComparableAny(2), false, {}},
        {"texts by content",
         ComparableAny(std::string("gain")),
         ComparableAny(std::string("gain")),
         true,
         {}},
        {"record without == against itself", ComparableAny(state), ComparableAny(state), false,
         "Can't compare values of type uiTestRecords::StateWithoutEquality"},
        {"record without == against an int", ComparableAny(state), ComparableAny(3), false, {}},
        {"int against a record without ==", ComparableAny(3), ComparableAny(state), false, {}},
        {"two empty values", ComparableAny(), ComparableAny(), true, {}},
        {"empty against int", ComparableAny(), ComparableAny(0), false, {}},
        {"int against empty", ComparableAny(0), ComparableAny(), false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.error)
        {
            try
            {
                (void)(c.left == c.right);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(e.what(), *c.error);
            }
        }
        else
        {
            EXPECT_EQ(c.left == c.right, c.equal);
        }
    }
}

TEST(ComparableAny, AFailedCopyAssignmentLeavesTheTargetAsItWas)
{
    using uiTestRecords::CopyMayThrow;
    // Starts with a value of another type, so an assignment that cleared or replaced the target
    // before copying would show.
    ComparableAny target(7);
    const ComparableAny source(CopyMayThrow(5));

    // Set only after source exists, so the one copy that can fail is the one inside the
    // assignment.
    CopyMayThrow::failCopies = true;
    EXPECT_THROW(target = source, std::runtime_error);
    CopyMayThrow::failCopies = false;

    EXPECT_TRUE(target == ComparableAny(7));
    // Reads the stored value directly, so the result does not rest on the equality operator alone.
    EXPECT_EQ(std::any_cast<int>(target.value), 7);

    target = source;
    EXPECT_TRUE(target == ComparableAny(CopyMayThrow(5)));
}

TEST(ComparableAny, AMovedFromValueIsEmpty)
{
    ComparableAny source(std::string("gain"));
    const ComparableAny moved(std::move(source));
    EXPECT_TRUE(moved == ComparableAny(std::string("gain")));
    // The source must equal a default-constructed holder, which is stricter than still holding a
    // string that was moved from.
    EXPECT_TRUE(source == ComparableAny());
}

} // namespace

} // namespace comparableAnyTest
