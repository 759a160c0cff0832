/*
 * Checks containers whose edits return a new version and leave the one they were called on
 * unchanged. The tests chain edits and then look at the older versions again, and they tell shared
 * storage (identical) apart from equal content (==). Out-of-range positions and absent keys are
 * covered as well.
 */
#include "core/persistent.h"

#include <gtest/gtest.h>

#include <string>

namespace persistentTest
{
using qdx::core::PersistentMap;
using qdx::core::PersistentVector;

TEST(PersistentVector, EditsLeaveEarlierVersionsIntact)
{
    const PersistentVector<std::string> v0{"a", "b", "c"};
    const auto v1 = v0.push_back("d");
    const auto v2 = v1.set(0, "A");
    const auto v3 = v2.insert(1, "x");
    // Position 3 of A, x, b, c, d is "c", so A, x, b, d remains. The insert before it put "x" in
    // front of the old element 1.
    const auto v4 = v3.erase(3);

    EXPECT_EQ(v0.toVector(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(v1.toVector(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(v2.toVector(), (std::vector<std::string>{"A", "b", "c", "d"}));
    EXPECT_EQ(v3.toVector(), (std::vector<std::string>{"A", "x", "b", "c", "d"}));
    EXPECT_EQ(v4.toVector(), (std::vector<std::string>{"A", "x", "b", "d"}));
    EXPECT_EQ(v0.take(2).toVector(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(v0.drop(2).toVector(), (std::vector<std::string>{"c"}));
    // Inserting at the size itself is allowed and appends; one position further throws, as the
    // range test shows.
    EXPECT_EQ(v0.insert(3, "end").back(), "end");
}

TEST(PersistentVector, CopiesShareStorageAndCompareByIdentityFirst)
{
    // The counter is reached through a pointer, so copies of an element add to the same count and
    // a const comparison can still raise it.
    struct Counted
    {
        int value;
        int* comparisons;
        bool operator==(const Counted& o) const
        {
            ++*comparisons;
            return value == o.value;
        }
    };
    int comparisons = 0;
    const PersistentVector<Counted> a{{1, &comparisons}, {2, &comparisons}};
    const auto copy = a;
    EXPECT_TRUE(copy.identical(a));
    EXPECT_EQ(copy, a);
    EXPECT_EQ(comparisons, 0) << "identical storage must not compare elements";

    const PersistentVector<Counted> rebuilt{{1, &comparisons}, {2, &comparisons}};
    EXPECT_FALSE(rebuilt.identical(a));
    EXPECT_EQ(rebuilt, a);
    // With separate storage the elements decide, and two equal pairs take exactly two comparisons.
    EXPECT_EQ(comparisons, 2);
    EXPECT_FALSE(a.set(1, {3, &comparisons}) == a);
}

TEST(PersistentVector, OutOfRangeEditsThrowAndChangeNothing)
{
    const PersistentVector<int> v{1, 2};
    EXPECT_THROW((void)v.set(2, 0), std::out_of_range);
    EXPECT_THROW((void)v.erase(5), std::out_of_range);
    EXPECT_THROW((void)v.insert(3, 0), std::out_of_range);
    EXPECT_THROW((void)v.at(2), std::out_of_range);
    EXPECT_EQ(v.toVector(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(PersistentVector<int>().empty());
    EXPECT_EQ(PersistentVector<int>(), PersistentVector<int>(std::vector<int>{}));
}

TEST(PersistentMap, OrderedIterationAndSnapshots)
{
    const PersistentMap<std::string, int> m0;
    // The keys go in unsorted, so the order found below must come from the map.
    const auto m1 = m0.set("zeta", 1).set("alpha", 2).set("mid", 3);
    const auto m2 = m1.set("alpha", 20).erase("zeta");

    std::vector<std::string> keys;
    for (const auto& [k, v] : m1)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));

    EXPECT_EQ(m1.at("alpha"), 2);
    EXPECT_EQ(*m2.find("alpha"), 20);
    // For an absent key find gives null, while at throws.
    EXPECT_EQ(m2.find("zeta"), nullptr);
    EXPECT_EQ(m1.size(), 3u);
    EXPECT_EQ(m2.size(), 2u);
    EXPECT_TRUE(m0.empty());
    EXPECT_THROW((void)m2.at("zeta"), std::out_of_range);

    const auto unchanged = m1.erase("absent");
    // Erasing an absent key must give back the same storage, whereas setting an equal value is
    // only required to compare equal.
    EXPECT_TRUE(unchanged.identical(m1));
    EXPECT_EQ(m1.set("mid", 3), m1);
    EXPECT_FALSE(m1.set("mid", 4) == m1);
}

} // namespace persistentTest
