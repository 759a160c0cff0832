// Which answers a target takes when the requests' targets are known only
// part of the way: a later request blocks an earlier answer for every
// target it may still turn out to have, and for no other.

#include "actions/latestRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace latestRequestTest
{

TEST(LatestRequestPerTarget, ALaterRequestBlocksAnEarlierAnswerOnlyForTheTargetsItMayHave)
{
    using Targets = std::vector<std::string>;
    struct Case
    {
        const char* what;
        Targets laterNarrowedTo; // the later request's targets once known
        bool narrowed;
        bool presetPasses;
        bool slotPasses;
    };
    for (const Case& c :
         {Case{"not known yet", {}, false, false, false}, Case{"a preset", {"preset"}, true, false, true},
          Case{"a block of the slot", {"slot"}, true, true, false},
          Case{"nothing to load", {}, true, true, true}})
    {
        SCOPED_TRACE(c.what);
        actions::LatestRequestPerTarget<std::string> requests;
        const auto earlier = requests.draw({"preset", "slot"});
        const auto later = requests.draw({"preset", "slot"});
        if (c.narrowed)
            requests.narrow(later, c.laterNarrowedTo);
        EXPECT_EQ(requests.isLatest(earlier, "preset"), c.presetPasses);
        EXPECT_EQ(requests.isLatest(earlier, "slot"), c.slotPasses);
        EXPECT_TRUE(requests.isLatest(later, "preset"));
        EXPECT_TRUE(requests.isLatest(earlier, "another slot"));
    }
}

// Requests are remembered in a bounded number; an answer older than all of
// them is dropped rather than let through unchecked.
TEST(LatestRequestPerTarget, AnAnswerOlderThanEveryRememberedRequestIsDropped)
{
    actions::LatestRequestPerTarget<int> requests;
    const auto oldest = requests.draw({1});
    auto newest = oldest;
    for (int i = 0; i < 200; ++i)
    {
        newest = requests.draw({2 + i});
        requests.narrow(newest, {});
    }
    EXPECT_FALSE(requests.isLatest(oldest, 1));
    EXPECT_TRUE(requests.isLatest(newest, 1));
}

} // namespace latestRequestTest
