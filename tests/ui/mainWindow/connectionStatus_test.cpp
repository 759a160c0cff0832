#include "ui/mainWindow/connectionStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace connectionStatus_test
{
using API = backendAPI::BackendAPI;
using State = API::ConnectionState;
using Update = API::UpdateState;

// One row per rule, each with what the rules above it would otherwise have
// taken, so that a rule checked out of order shows. The sync indicator reads
// the numbers, so they are checked as numbers too.
TEST(EditorSnapshot, TheConnectionCodeFollowsTheFirstRuleThatHolds)
{
    struct Row
    {
        const char* rule;
        API::ConnectionReading reading;
        API::ConnectionStatus status;
        std::int32_t code;
    };
    const std::vector<Row> rows = {
        {"a refused token, even with an update required", {State::OK, Update::UpdateRequired, true, false},
         API::ConnectionStatus::LogoutRequired, 5},
        {"a demanded log-out alone", {State::Initial, Update::None, false, true},
         API::ConnectionStatus::LogoutRequired, 5},
        {"an update required, even after a refused reply", {State::HTTPError, Update::UpdateRequired, false, false},
         API::ConnectionStatus::UpdateRequired, 4},
        {"a refused reply, even with an update available", {State::HTTPError, Update::UpdateAvailable, false, false},
         API::ConnectionStatus::HTTPError, 6},
        {"a failed exchange", {State::NetworkError, Update::UpdateAvailable, false, false},
         API::ConnectionStatus::NetworkError, 1},
        {"nothing judged yet", {State::Initial, Update::UpdateAvailable, false, false},
         API::ConnectionStatus::NotChecked, 0},
        {"connected with an update available", {State::OK, Update::UpdateAvailable, false, false},
         API::ConnectionStatus::ConnectedUpdateAvailable, 3},
        {"connected", {State::OK, Update::None, false, false}, API::ConnectionStatus::Connected, 2},
    };
    for (const auto& row : rows)
    {
        const API::ConnectionStatus status = connectionStatusOf(row.reading);
        EXPECT_EQ(status, row.status) << row.rule;
        EXPECT_EQ(static_cast<std::int32_t>(status), row.code) << row.rule;
    }
}
} // namespace connectionStatus_test
