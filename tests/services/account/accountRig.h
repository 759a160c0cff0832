#pragma once

// For the tests of the user manager and the analytics service: a stand-in
// backend with two accounts, a migrated database file opened by the service,
// a raw connection that inspects it, the backend client and the user manager
// with a token key folder of the test's own.

#include "services/account/tokenProtection.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/store/databaseFiles.h"
#include "support/backendStandin.h"
#include "support/testFiles.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace accountTest
{

inline std::shared_ptr<LocalDatabase> openMigrated(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

struct AccountRig
{
    explicit AccountRig(testSupport::StandinOptions options = {}) : standin(std::move(options)) {}

    std::unique_ptr<UserManager> makeUsers()
    {
        return std::make_unique<UserManager>(database, api, TokenProtection(keys));
    }

    // Every settings global, key to value.
    std::map<std::string, std::string> globals() const
    {
        std::map<std::string, std::string> all;
        for (const auto& row : raw.rows("SELECT key, value FROM global_settings"))
            all[*row[0]] = row[1].value_or("<NULL>");
        return all;
    }

    std::vector<std::string> globalKeys() const
    {
        std::vector<std::string> names;
        for (const auto& [key, value] : globals())
            names.push_back(key);
        return names;
    }

    void fault(const nlohmann::json& rule) { standin.control("POST", "faults", rule); }

    // The requests that reached /api/v1/<path>, in the order they arrived.
    std::vector<nlohmann::json> requests(const std::string& path)
    {
        std::vector<nlohmann::json> found;
        const auto log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            if (entry.at("path") == "/api/v1/" + path)
                found.push_back(entry);
        return found;
    }

    // The requests to /api/v1/<path> once at least `count` of them are in
    // the stand-in's log: it logs a request after its reply has gone out, so
    // a client may hold the reply a moment before. At most 5 s.
    std::vector<nlohmann::json> requestsOnceLogged(const std::string& path, std::size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto found = requests(path);
        while (found.size() < count && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = requests(path);
        }
        return found;
    }

    // Whether the next request of the client carries a bearer token, as the
    // stand-in saw it; nullopt when the request did not reach the stand-in.
    std::optional<bool> nextRequestCarriesToken()
    {
        standin.control("DELETE", "requests");
        try
        {
            api->getCurrentUser().wait();
        }
        catch (const backendAPI::HTTPException& e)
        {
            if (e.httpStatus == 0)
                return std::nullopt;
            // A refusal is fine: only what was sent matters here.
        }
        const auto sent = requestsOnceLogged("user", 1);
        if (sent.empty())
            return std::nullopt;
        return sent.back().at("authorization").get<bool>();
    }

    // The user that the client's token belongs to, as the stand-in answers
    // GET "user"; empty when it refuses.
    std::optional<std::string> userOfClientToken()
    {
        try
        {
            return api->getCurrentUser().wait().username;
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann", "pw-ann");
    testSupport::BackendStandin::Account bob = standin.createAccount("bob", "pw-bob");
    testSupport::TempFolder folder;
    std::string databasePath = folder.file("gravelume.db");
    std::shared_ptr<LocalDatabase> database = openMigrated(databasePath);
    storeTest::RawConnection raw{databasePath};
    std::filesystem::path keys = folder.path / "keys";
    std::shared_ptr<backendAPI::BackendAPI> api =
        std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeClient/v2.3.1");
};

} // namespace accountTest
