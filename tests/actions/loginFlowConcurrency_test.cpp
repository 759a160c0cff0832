// Log-ins of two users and log-outs in quick succession, with the stand-in
// backend slow to answer, so that log-in flows overlap and are overtaken at
// every step: a flow's closing step acts only on its own login.

#include "support/accountRig.h"
#include "support/logLines.h"

#include "gravelumePluginEditor.h"
#include "services/account/userManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace loginFlowConcurrency_test
{
using editorTest::AccountHost;
using editorTest::AccountWorld;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

struct Closings
{
    AccountHost* host = nullptr;
    int own = 0;
    std::vector<std::string> foreign; // "<flow's user> ran for <current user>"
};

// A flow's callback: its closing step, on the message thread.
void noteClosing(Closings* closings, std::string flowUser, LibraryPath)
{
    const auto user = closings->host->status().user;
    if (user.has_value() && user->name == flowUser)
        ++closings->own;
    else
        closings->foreign.push_back(std::string(flowUser) + " ran for " + (user ? user->name : std::string("nobody")));
}

TEST(LoginFlowConcurrency, InterleavedLogInsAndLogOutsNeverCloseAFlowOnAnotherLogin)
{
    AccountWorld world;
    world.standin.control("POST", "faults", {{"path", "/api/v1/login"}, {"delayMs", 40}, {"count", "always"}});
    world.standin.control("POST", "faults",
                          {{"path", "/api/v1/sync/bulk_fetch"}, {"delayMs", 60}, {"count", "always"}});
    AccountHost host(world);
    Closings closings{&host, 0, {}};
    testSupport::LogLines log;

    std::mt19937 random(20261218);
    for (int round = 0; round < 100; ++round)
    {
        switch (round % 3)
        {
        case 0:
            host.dispatch(appActions::LogIn{
                "ann", AccountWorld::annPassword, "",
                Action<LibraryPath>(TypeErasedFunction::bind(&noteClosing, &closings, std::string("ann")))});
            break;
        case 1:
            host.dispatch(appActions::LogIn{
                "bob", AccountWorld::bobPassword, "",
                Action<LibraryPath>(TypeErasedFunction::bind(&noteClosing, &closings, std::string("bob")))});
            break;
        default:
            host.dispatch(appActions::LogOut{});
            break;
        }
        // Sometimes long enough for a flow to reach its sync or its end.
        testSupport::pumpMessages(static_cast<int>(random() % 4 == 0 ? 300 + random() % 300 : random() % 40));
    }
    // The last log-in runs to its end.
    host.dispatch(appActions::LogIn{"bob", AccountWorld::bobPassword, "",
                                    Action<LibraryPath>(TypeErasedFunction::bind(&noteClosing, &closings, std::string("bob")))});
    const int ownBefore = closings.own;
    ASSERT_TRUE(testSupport::pumpUntil([&] { return closings.own > ownBefore; }, 30000));
    testSupport::pumpMessages(500);

    EXPECT_TRUE(closings.foreign.empty()) << closings.foreign.front();
    for (const auto& shown : editorTest::shownErrors(log.all()))
        EXPECT_EQ(shown.find("not logged in"), std::string::npos) << shown;
    EXPECT_EQ(host.status().user->name, "bob");
}

} // namespace loginFlowConcurrency_test
