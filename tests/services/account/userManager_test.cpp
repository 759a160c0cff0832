// The user manager against a stand-in backend and a real database: every way
// a log-in fails and the texts it shows, what is stored of a session and what
// a later start restores from it, the debug server's address check, chains
// that overlap or outlive the manager.

#include "services/account/userManager.h"

#include "accountRig.h"
#include "services/backend/networkTestSupport.h"
#include "services/store/workerProcess.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace userManagerTest
{
using accountTest::AccountRig;
using future::detail::Future;
using qdx::core::parseUUID;
using qdx::core::UUID;
using testSupport::LogLines;
using LoginState = UserManager::LoginState;
using namespace std::chrono_literals;

namespace
{
// The texts a user sees are spelled out here rather than taken from the manager, so a change of
// wording there fails these tests.
const char* const wrongCredentials = "Login failed! Please check your username and password and try again.";
const char* const unavailable = "Login failed! The server is currently unavailable. Please try again later.";
const char* const unexpected = "Login failed! An unexpected error occurred. Please try again later.";
const char* const cannotConnect =
    "Login failed! Unable to connect to the server. Please check your internet connection and try again.";
const char* const tooSlow = "Login failed! The server took too long to respond. Please try again later.";
// Expected for causes the user cannot mend by trying again: malformed replies, database errors, a
// refused key file and a refused debug server. The actual cause is then in loginErrorDetail.
const char* const internalError = "An internal error occurred. Please contact support for more information.";

// Gives the text of the error, or an empty string when getCurrentUserId returned an identifier.
// Only std::runtime_error and what derives from it is caught.
std::string currentUserIdError(UserManager& users)
{
    try
    {
        users.getCurrentUserId();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}

// Keeps the lines that start with the warning prefix, in their order. rfind with position 0 tests
// the start of the line alone, so the word further inside a line does not count.
std::vector<std::string> warnings(LogLines& log)
{
    std::vector<std::string> found;
    for (const auto& line : log.all())
        if (line.rfind("WARNING: ", 0) == 0)
            found.push_back(line);
    return found;
}

// Plain http to a loopback host passes the manager's address check, so a log-in sent here fails at
// connecting and not at the check.
std::string closedPortBaseURL()
{
    return "http://127.0.0.1:" + std::to_string(backendTest::closedLoopbackPort()) + "/api/v1";
}

// Compared as a whole vector with globalKeys, so the order counts and an extra key fails too.
// installationId is absent because a log-in does not store it: that is the work of
// refreshUserAuth.
const std::vector<std::string> sessionKeys{"loginAppVersion", "userAuthToken", "userId", "userName"};

// The installation identifier as the database holds it.
std::optional<UUID> storedInstallationId(AccountRig& rig)
{
    // at() throws when the key is missing, so a caller can use this only after a refresh has
    // stored an identifier.
    return parseUUID(rig.globals().at("installationId"));
}

// The status of nobody logged in, once the identifier is known.
UserManager::Status loggedOut(AccountRig& rig)
{
    UserManager::Status status;
    status.installationId = storedInstallationId(rig);
    return status;
}
} // namespace

//==============================================================================
TEST(UserManager, ASuccessfulLogInStoresTheWholeSessionWithTheTokenProtected)
{
    AccountRig rig;
    auto users = rig.makeUsers();
    EXPECT_EQ(users->getStatus(), UserManager::Status{});

    const auto id = users->logIn("ann", "pw-ann", "").wait();
    // An assertion and not an expectation, because the lines below dereference id.
    ASSERT_EQ(id, parseUUID(rig.ann.id));
    // The last three fields are the user's error text, its detail and the installation identifier.
    // All are empty here: the log-in succeeded and no refresh has run on this manager.
    EXPECT_EQ(users->getStatus(),
              (UserManager::Status{LoginState::LoggedIn, UserManager::CurrentUser{*id, "ann"}, {}, {}, {}}));
    EXPECT_EQ(users->getCurrentUserId(), *id);
    EXPECT_EQ(users->tryGetCurrentUserId(), id);

    const auto stored = rig.globals();
    EXPECT_EQ(rig.globalKeys(), sessionKeys);
    EXPECT_EQ(stored.at("loginAppVersion"), "2.3.1");
    EXPECT_EQ(stored.at("userName"), "ann");
    EXPECT_EQ(stored.at("userId"), rig.ann.id);
    // The token the stand-in issued for this log-in is the client's now, and
    // the database holds it only in protected form.
    const auto token = TokenProtection(rig.keys).unprotect(stored.at("userAuthToken"));
    EXPECT_NE(token, rig.ann.token) << "a log-in gets a token of its own";
    EXPECT_EQ(stored.at("userAuthToken").find(token), std::string::npos);
    EXPECT_EQ(rig.userOfClientToken(), "ann");

    // Each request went where it should, the user request with the new token.
    const auto logins = rig.requests("login");
    ASSERT_EQ(logins.size(), 1u);
    // The log-in itself carries no authorization, as the token exists only once its reply has
    // arrived.
    EXPECT_FALSE(logins[0].at("authorization").get<bool>());
}

TEST(UserManager, AFailedLogInShowsWhyAndLeavesNobodyLoggedIn)
{
    enum class Setup
    {
        Fault,
        ClosedPort,
        InvalidHost,
        TimeOut,
        RefusedGlobal,
    };
    const struct
    {
        const char* label;
        Setup setup;
        nlohmann::json rule; // for Setup::Fault
        const char* loginError;
        // For an HTTP failure the detail joins the status, its reason phrase, the call that failed
        // and the reply's body: a 503 with the body "later" gives "HTTPStatus 503: Service
        // Unavailable: postJSON failed: later". postJSON points to the login request and getJSON
        // to the user request, which tells the two steps apart.
        std::string detail;
    } cases[] = {
        {"401",
         Setup::Fault,
         {{"path", "/api/v1/login"}, {"status", 401}, {"body", "who?"}},
         wrongCredentials,
         "HTTPStatus 401: Unauthorized: postJSON failed: who?"},
        {"503",
         Setup::Fault,
         {{"path", "/api/v1/login"}, {"status", 503}, {"body", "later"}},
         unavailable,
         "HTTPStatus 503: Service Unavailable: postJSON failed: later"},
        {"500",
         Setup::Fault,
         {{"path", "/api/v1/login"}, {"status", 500}, {"body", "oops"}},
         unexpected,
         "HTTPStatus 500: Internal Server Error: postJSON failed: oops"},
        {"500 to the user request",
         Setup::Fault,
         {{"path", "/api/v1/user"}, {"status", 500}, {"body", "oops"}},
         unexpected,
         "HTTPStatus 500: Internal Server Error: getJSON failed: oops"},
        {"a closed port", Setup::ClosedPort, nullptr, cannotConnect,
         "NetworkError 1: CONNECTION_FAILURE: postJSON failed: "},
        {"a host under .invalid", Setup::InvalidHost, nullptr, cannotConnect,
         "NetworkError 3: HOST_RESOLUTION_FAILURE: postJSON failed: "},
        {"a reply slower than the time-out", Setup::TimeOut, nullptr, tooSlow,
         "NetworkError 8: OPERATION_TIMEDOUT: postJSON failed: "},
        {"a malformed login reply",
         Setup::Fault,
         {{"path", "/api/v1/login"}, {"status", 200}, {"body", nlohmann::json{{"token_type", "bearer"}}}},
         internalError,
         "Missing field: access_token"},
        {"a malformed user reply",
         Setup::Fault,
         {{"path", "/api/v1/user"}, {"status", 200}, {"body", nlohmann::json{{"username", "ann"}}}},
         internalError,
         "Missing field: id"},
        {"a database failure", Setup::RefusedGlobal, nullptr, internalError,
         "SQLConstraintViolationError: refused"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        AccountRig rig;
        auto users = rig.makeUsers();
        // Ann is logged in first: a failure must not leave her session behind either.
        ASSERT_TRUE(users->logIn("ann", "pw-ann", "").wait());

        std::string debugServer;
        switch (c.setup)
        {
        case Setup::Fault:
            rig.fault(c.rule);
            break;
        case Setup::ClosedPort:
            debugServer = closedPortBaseURL();
            break;
        case Setup::InvalidHost:
            // The .invalid domain is reserved and does not resolve, and https passes the address
            // check, so the failure is the name lookup.
            debugServer = "https://backend.gravelume-test.invalid/api/v1";
            break;
        case Setup::TimeOut:
            // Set after ann's log-in, so only bob's is held to it. With 300 ms allowed and a reply
            // after 3000 ms, the time-out comes first by a wide margin.
            rig.api->setRequestTimeout(300ms);
            rig.fault({{"path", "/api/v1/login"}, {"delayMs", 3000}});
            break;
        case Setup::RefusedGlobal:
            // Made after ann's session is stored, so it hits bob's log-in alone, at the point
            // where his userId is written. Everything from the backend has succeeded by then, and
            // the text of RAISE comes back as the end of the expected detail.
            rig.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON global_settings WHEN NEW.key = 'userId' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            break;
        }

        // A failed log-in is no failed future: it resolves to nullopt and the reason goes into the
        // status. logOut differs, as its future carries the error.
        EXPECT_EQ(users->logIn("bob", "pw-bob", debugServer).wait(), std::nullopt);
        EXPECT_EQ(users->getStatus(),
                  (UserManager::Status{LoginState::LoginFailed, std::nullopt, c.loginError, c.detail, {}}));
        EXPECT_EQ(currentUserIdError(*users), "User is not logged in");
        EXPECT_EQ(users->tryGetCurrentUserId(), std::nullopt);

        // Status, database and client agree that nobody is logged in.
        auto keys = rig.globalKeys();
        // The closed port and .invalid cases passed an accepted address, which stays stored
        // although the log-in failed. It is taken out so that one expectation serves every case.
        std::erase(keys, "debugServer");
        EXPECT_EQ(keys, std::vector<std::string>{"loginAppVersion"});
        rig.api->setBaseURL(rig.standin.baseUrl());
        EXPECT_EQ(rig.nextRequestCarriesToken(), false);
    }
}

TEST(UserManager, LogOutKeepsOnlyTheVersionAndTheDebugServer)
{
    AccountRig rig;
    auto users = rig.makeUsers();
    ASSERT_TRUE(users->logIn("ann", "pw-ann", rig.standin.baseUrl()).wait());
    EXPECT_EQ(rig.globals().at("debugServer"), rig.standin.baseUrl());

    users->logOut().wait();
    EXPECT_EQ(users->getStatus(), UserManager::Status{});
    EXPECT_EQ(rig.globalKeys(), (std::vector<std::string>{"debugServer", "loginAppVersion"}));
    EXPECT_EQ(rig.nextRequestCarriesToken(), false);

    // Accepted in every state: a failed log-in is taken back to logged out.
    EXPECT_EQ(users->logIn("ann", "wrong", "").wait(), std::nullopt);
    EXPECT_EQ(users->getStatus().state, LoginState::LoginFailed);
    EXPECT_EQ(rig.globalKeys(), std::vector<std::string>{"loginAppVersion"})
        << "an empty debug server clears it";
    users->logOut().wait();
    EXPECT_EQ(users->getStatus(), UserManager::Status{});
}

TEST(UserManager, AFailedLogOutChangesNothingButWhatItDeleted)
{
    AccountRig rig;
    auto users = rig.makeUsers();
    ASSERT_TRUE(users->logIn("ann", "pw-ann", "").wait());
    // Status and database are copied before the trigger exists and compared as a whole afterwards,
    // so a partial removal shows whichever key it concerns.
    const auto loggedIn = users->getStatus();
    const auto stored = rig.globals();
    // Refuses the deletion of one of the session's keys. Any key deleted before it must come back
    // with the rollback.
    rig.raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON global_settings WHEN OLD.key = 'userName' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_EQ(storeTest::errorOf(users->logOut()), "SQLConstraintViolationError: refused");
    EXPECT_EQ(users->getStatus(), loggedIn);
    EXPECT_EQ(rig.globals(), stored) << "the session is removed in one transaction";
    EXPECT_EQ(rig.userOfClientToken(), "ann");
}

//==============================================================================
TEST(UserManager, ALaterStartRestoresACompleteStoredSessionOnly)
{
    // userName is the one part a restore can do without: the session comes back with an empty
    // name. Each of the other three keys is required, and without it nobody is logged in.
    const struct
    {
        const char* label;
        std::vector<std::string> removed; // from a stored session of ann's
        bool restored;
        std::string name;
    } cases[] = {
        {"the whole session", {}, true, "ann"},
        {"without userName", {"userName"}, true, ""},
        {"without loginAppVersion", {"loginAppVersion"}, false, ""},
        {"without userId", {"userId"}, false, ""},
        {"without userAuthToken", {"userAuthToken"}, false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        AccountRig rig;
        // The manager is a temporary that lives until wait has returned and is then destroyed. The
        // one made below therefore knows the session only from the database, as after a new start.
        ASSERT_TRUE(rig.makeUsers()->logIn("ann", "pw-ann", "").wait());
        for (const auto& key : c.removed)
            rig.database->clearGlobal(key).wait();
        // The client starts with a token of its own, which a failed restore clears.
        rig.api->setAuthToken(rig.bob.token);

        auto users = rig.makeUsers();
        const auto id = users->refreshUserAuth().wait();
        if (c.restored)
        {
            EXPECT_EQ(id, parseUUID(rig.ann.id));
            // The identifier is filled in here, unlike after a log-in, because refreshUserAuth
            // also reads or makes it.
            EXPECT_EQ(users->getStatus(),
                      (UserManager::Status{LoginState::LoggedIn,
                                           UserManager::CurrentUser{parseUUID(rig.ann.id), c.name},
                                           {},
                                           {},
                                           storedInstallationId(rig)}));
            EXPECT_EQ(rig.userOfClientToken(), "ann");
        }
        else
        {
            EXPECT_EQ(id, std::nullopt);
            EXPECT_EQ(users->getStatus(), loggedOut(rig));
            EXPECT_EQ(rig.nextRequestCarriesToken(), false);
        }
    }
}

TEST(UserManager, AStoredDebugServerIsAppliedOnlyWithARestoredSession)
{
    for (const bool withSession : {true, false})
    {
        SCOPED_TRACE(withSession ? "with a session" : "without one");
        AccountRig rig;
        ASSERT_TRUE(rig.makeUsers()->logIn("ann", "pw-ann", rig.standin.baseUrl()).wait());
        // Removing userId alone makes the session incomplete while the debug server stays stored,
        // so the test can tell whether the address is applied without a session.
        if (!withSession)
            rig.database->clearGlobal("userId").wait();

        // A client that starts with another address: only the stored debug
        // server leads it to the stand-in.
        rig.api->setBaseURL(closedPortBaseURL());
        auto users = rig.makeUsers();
        EXPECT_EQ(users->refreshUserAuth().wait().has_value(), withSession);
        if (withSession)
        {
            EXPECT_EQ(rig.userOfClientToken(), "ann");
        }
        else
        {
            EXPECT_EQ(rig.nextRequestCarriesToken(), std::nullopt) << "the request went to the old address";
        }
    }
}

TEST(UserManager, AStoredSessionThatCannotBeTrustedIsNotRestored)
{
    const struct
    {
        const char* label;
        std::function<void(AccountRig&)> spoil;
        // Compared as the start of the line, since two of the texts go on with a path that depends
        // on the rig's key folder.
        std::string warning;
    } cases[] = {
        {"a token in the clear",
         [](AccountRig& rig) { rig.database->setGlobal("userAuthToken", rig.ann.token).wait(); },
         "Stored login not restored: the token does not unprotect (not a protected token)"},
        {"a key that is gone", [](AccountRig& rig) { std::filesystem::remove_all(rig.keys); },
         "Stored login not restored: the token does not unprotect (no token key at "},
        {"a key file with mode 0644",
         [](AccountRig& rig)
         { std::filesystem::permissions(rig.keys / "tokenKey", std::filesystem::perms(0644)); },
         "Stored login not restored: the token does not unprotect (token key file "},
        {"a debug server that is not https",
         [](AccountRig& rig) { rig.database->setGlobal("debugServer", "http://example.org/api/v1").wait(); },
         "Stored login not restored: the debug server http://example.org/api/v1 is neither https nor http to "
         "a loopback host"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        AccountRig rig;
        ASSERT_TRUE(rig.makeUsers()->logIn("ann", "pw-ann", "").wait());
        // Spoiled after the log-in and before the log is collected, so the warnings counted below
        // belong to the restore.
        c.spoil(rig);

        LogLines log;
        auto users = rig.makeUsers();
        EXPECT_EQ(users->refreshUserAuth().wait(), std::nullopt);
        EXPECT_EQ(users->getStatus(), loggedOut(rig));
        const auto lines = warnings(log);
        // Exactly one warning is required, which also makes the access to lines[0] valid.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("WARNING: " + c.warning, 0), 0u) << lines[0];
        EXPECT_EQ(rig.nextRequestCarriesToken(), false);
    }
}

//==============================================================================
// The installation identifier: stored once, taken from the database after,
// mended when it is no identifier, and kept by every status change.
TEST(UserManager, TheInstallationIdentifierIsStoredOnceAndKeptThroughEveryStatusChange)
{
    const auto nothing = [](AccountRig&, UserManager&) {};
    const struct
    {
        const char* label;
        // nullopt leaves the key out, which is the normal first start and gives no warning. An
        // empty text is a stored value and counts as malformed, and so does the nil identifier
        // although its form is right. The last malformed sample is a whole identifier of 36
        // characters with one more behind it: a parser that stopped after 36 would take it.
        std::optional<std::string> stored; // before the first refresh
        std::function<void(AccountRig&, UserManager&)> then;
        bool keepsStored; // the stored text is the identifier
        std::size_t warnings;
    } cases[] = {
        {"a new database", std::nullopt, nothing, false, 0},
        {"a second refresh", std::nullopt,
         [](AccountRig&, UserManager& users) { users.refreshUserAuth().wait(); }, false, 0},
        {"a stored identifier", "0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", nothing, true, 0},
        {"a stored \"not-a-uuid\"", "not-a-uuid", nothing, false, 1},
        {"a stored empty text", "", nothing, false, 1},
        {"a stored nil identifier", "00000000-0000-0000-0000-000000000000", nothing, false, 1},
        {"a stored identifier with more after it", "0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b!", nothing, false,
         1},
        {"log-in, failed log-in and log-out", std::nullopt,
         [](AccountRig&, UserManager& users)
         {
             // ASSERT_TRUE returns from this lambda only, so after a failure here the loop body
             // still goes on with its own checks.
             ASSERT_TRUE(users.logIn("ann", "pw-ann", "").wait());
             EXPECT_TRUE(users.getStatus().installationId);
             EXPECT_EQ(users.logIn("bob", "wrong", "").wait(), std::nullopt);
             EXPECT_TRUE(users.getStatus().installationId);
             users.logOut().wait();
         },
         false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        AccountRig rig;
        if (c.stored)
            rig.database->setGlobal("installationId", *c.stored).wait();
        LogLines log;
        auto users = rig.makeUsers();
        EXPECT_EQ(users->getStatus().installationId, std::nullopt) << "only a refresh reads it";
        users->refreshUserAuth().wait();
        const auto first = users->getStatus().installationId;
        // An assertion because first is dereferenced below. It also shows that a refresh yields an
        // identifier whether the stored text was missing, malformed or good.
        ASSERT_TRUE(first);
        c.then(rig, *users);

        EXPECT_EQ(users->getStatus().installationId, first);
        // The text in the database must be the identifier in the status, so a malformed value has
        // been overwritten and not just passed over.
        EXPECT_EQ(rig.globals().at("installationId"), first->toString());
        if (c.keepsStored)
        {
            EXPECT_EQ(first->toString(), *c.stored);
        }
        const auto lines = warnings(log);
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings > 0)
        {
            EXPECT_EQ(lines[0].rfind("WARNING: The stored installation identifier is malformed: a new one "
                                     "replaces it",
                                     0),
                      0u)
                << lines[0];
        }
        // A later start of the program takes the same one.
        auto later = rig.makeUsers();
        later->refreshUserAuth().wait();
        EXPECT_EQ(later->getStatus().installationId, first);
    }
}

TEST(UserManager, AnIdentifierThatCannotBeStoredFailsTheRestoreAndRestoresNothing)
{
    AccountRig rig;
    ASSERT_TRUE(rig.makeUsers()->logIn("ann", "pw-ann", "").wait());
    // A complete session is already stored, and the trigger refuses nothing but the new
    // identifier. The first log-in is not affected, as it does not write that key.
    rig.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON global_settings WHEN NEW.key = 'installationId' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto users = rig.makeUsers();
    // Here the future itself fails, unlike a stored session that is merely rejected, which
    // resolves to nullopt with a warning.
    EXPECT_EQ(storeTest::errorOf(users->refreshUserAuth()), "SQLConstraintViolationError: refused");
    // Although the stored session is complete, the status stays at its defaults: the restore does
    // not log ann in when the identifier cannot be kept.
    EXPECT_EQ(users->getStatus(), UserManager::Status{});
    EXPECT_EQ(rig.globals().count("installationId"), 0u);
}

TEST(UserManager, AKeyFileThatOthersCanReadStopsALogInBeforeAnythingIsStored)
{
    AccountRig rig;
    // Makes a real key first, so that its mode is the only thing wrong with it. Without a key file
    // the log-in would make a private one and succeed.
    TokenProtection(rig.keys).protect("made the key");
    std::filesystem::permissions(rig.keys / "tokenKey", std::filesystem::perms(0644));

    auto users = rig.makeUsers();
    EXPECT_EQ(users->logIn("ann", "pw-ann", "").wait(), std::nullopt);
    const auto status = users->getStatus();
    EXPECT_EQ(status.state, LoginState::LoginFailed);
    EXPECT_EQ(status.loginError, internalError);
    EXPECT_EQ(status.loginErrorDetail, "Token key file " + (rig.keys / "tokenKey").string() +
                                           " refused: others may read or write it (mode 0644)");
    // Not even loginAppVersion is written, so the token is protected before the first write to the
    // database.
    EXPECT_EQ(rig.globalKeys(), std::vector<std::string>{});
    EXPECT_EQ(rig.nextRequestCarriesToken(), false);
}

TEST(UserManager, OnlyHttpsOrLoopbackHttpDebugServersReceiveTheCredentials)
{
    AccountRig rig;
    // Some accepted addresses have nothing behind them. That is enough, because the test asks
    // whether the manager tries an address and not whether the log-in succeeds.
    const int closedPort = backendTest::closedLoopbackPort();
    const struct
    {
        // Scheme and host both count. Plain http is refused for a host that is not loopback, with
        // or without a port, and a loopback host is refused when the scheme is ftp or missing.
        std::string address;
        bool accepted;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(closedPort) + "/api/v1", true},
        {"http://127.0.0.1:" + std::to_string(rig.standin.port()) + "/api/v1", true},
        {"http://[::1]:" + std::to_string(closedPort) + "/api/v1", true},
        {"http://localhost:" + std::to_string(closedPort) + "/api/v1", true},
        {"http://example.org", false},
        {"http://example.org:" + std::to_string(rig.standin.port()) + "/api/v1", false},
        {"ftp://127.0.0.1/api/v1", false},
        {"127.0.0.1:" + std::to_string(rig.standin.port()) + "/api/v1", false},
    };
    auto users = rig.makeUsers();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        // A marker value: an accepted address replaces it, a refused one must leave it as it is.
        rig.database->setGlobal("debugServer", "before").wait();
        rig.standin.control("DELETE", "requests");
        users->logIn("ann", "pw-ann", c.address).wait();
        const auto status = users->getStatus();
        if (c.accepted)
        {
            EXPECT_EQ(rig.globals().at("debugServer"), c.address);
            // An accepted address may still fail to connect, which shows another text.
            // internalError would mean a refusal or a fault inside the client. The detail is empty
            // after a success, hence value_or.
            EXPECT_NE(status.loginError, internalError) << status.loginErrorDetail.value_or("");
        }
        else
        {
            EXPECT_EQ(status.state, LoginState::LoginFailed);
            EXPECT_EQ(status.loginError, internalError);
            EXPECT_EQ(status.loginErrorDetail,
                      "Debug server refused: only https addresses, or http to a loopback host, are accepted");
            EXPECT_EQ(rig.globals().at("debugServer"), "before");
            // The check comes before the request, so the password does not leave the client for a
            // refused address.
            EXPECT_TRUE(rig.requests("login").empty());
        }
    }
}

TEST(UserManager, ChainsStillRunningWhenTheManagerGoesDropTheirWork)
{
    AccountRig rig;
    // Only the user request is slow. The log-in is answered at once, so the chain is held between
    // receiving its token and storing the session.
    rig.fault({{"path", "/api/v1/user"}, {"delayMs", 500}});
    auto users = rig.makeUsers();
    auto loggingIn = users->logIn("ann", "pw-ann", "");
    std::this_thread::sleep_for(100ms); // the user request is under way
    // Destroys the manager about 100 ms into a chain whose reply needs at least 500 ms, so the
    // rest of the chain runs without it.
    users.reset();

    // The future must still complete, with nullopt, so a caller that waits on it is not left
    // hanging.
    EXPECT_EQ(loggingIn.wait(), std::nullopt);
    EXPECT_EQ(rig.globalKeys(), std::vector<std::string>{}) << "nothing stored after the manager went";
}

//==============================================================================
// The worker of the test below: for each round, a user manager on that
// round's database; "ready NN", then, once the round's go file is there, the
// restore and "id NN <identifier>".
TEST(UserManagerConcurrency, DISABLED_WorkerEnsuresTheInstallationIdentifier)
{
    // GoogleTest skips tests with the DISABLED_ prefix unless told to run them, so an ordinary run
    // passes this one by and the test below starts it by name in processes of its own.
    const std::filesystem::path folder = storeTest::workerSetting("GRAVELUME_INSTALLATION_WORKER_FOLDER");
    const int rounds = std::atoi(storeTest::workerSetting("GRAVELUME_INSTALLATION_WORKER_ROUNDS").c_str());
    ASSERT_FALSE(folder.empty());
    // No backend is needed: the databases hold no session, so the refresh has only the identifier
    // to settle.
    auto api = std::make_shared<backendAPI::BackendAPI>(closedPortBaseURL(), "GravelumeClient/v2.3.1");
    for (int round = 0; round < rounds; ++round)
    {
        // Padded to two digits like nameOf in the test below, and the two must stay alike because
        // files and output lines are matched by this name. Round 7 gives "07". Equal lengths also
        // keep "ready 1" from matching "ready 10", which holds for up to 100 rounds.
        const std::string name = (round < 10 ? "0" : "") + std::to_string(round);
        // Built before "ready" is printed, so that opening the database does not spread the two
        // processes apart once the go file appears.
        UserManager users(std::make_shared<LocalDatabase>((folder / (name + ".db")).string()), api,
                          TokenProtection(folder / "keys"));
        std::printf("ready %s\n", name.c_str());
        // Output to a pipe is buffered in blocks. Without the flush this process would wait for
        // its go file while the other side still waited for the line.
        std::fflush(stdout);
        while (!std::filesystem::exists(folder / ("go" + name)))
            std::this_thread::sleep_for(1ms);
        users.refreshUserAuth().wait();
        // value() throws if the refresh left no identifier, which fails this test and with it the
        // exit code checked by the parent.
        std::printf("id %s %s\n", name.c_str(), users.getStatus().installationId.value().toString().c_str());
        std::fflush(stdout);
    }
}

// Two processes start together on new databases, round after round: both
// take the one identifier that was stored first.
TEST(UserManagerConcurrency, TwoProcessesStartingOnANewDatabaseAgreeOnTheIdentifier)
{
    constexpr int rounds = 20;
    testSupport::TempFolder folder;
    const auto nameOf = [](int round) { return (round < 10 ? "0" : "") + std::to_string(round); };
    // The databases are created and migrated beforehand, so the workers compete for the identifier
    // and not for the schema.
    for (int round = 0; round < rounds; ++round)
        accountTest::openMigrated(folder.file(nameOf(round) + ".db"));

    const std::vector<std::pair<std::string, std::string>> settings{
        {"GRAVELUME_INSTALLATION_WORKER_FOLDER", folder.path.string()},
        {"GRAVELUME_INSTALLATION_WORKER_ROUNDS", std::to_string(rounds)}};
    const char* const worker = "UserManagerConcurrency.DISABLED_WorkerEnsuresTheInstallationIdentifier";
    storeTest::WorkerProcess first(worker, settings);
    storeTest::WorkerProcess second(worker, settings);
    const auto identifierOf = [](storeTest::WorkerProcess& process, const std::string& name)
    {
        for (const auto& line : process.lines())
            if (line.rfind("id " + name + " ", 0) == 0)
                return line.substr(4 + name.size());
        return std::string();
    };
    for (int round = 0; round < rounds; ++round)
    {
        const std::string name = nameOf(round);
        SCOPED_TRACE("round " + name);
        // Both workers must be waiting before the go file is written. Otherwise one could finish
        // before the other starts, and nothing would overlap.
        ASSERT_TRUE(first.collect(60s, "ready " + name));
        ASSERT_TRUE(second.collect(60s, "ready " + name));
        folder.write("go" + name, "");
        ASSERT_TRUE(first.collect(60s, "id " + name + " "));
        ASSERT_TRUE(second.collect(60s, "id " + name + " "));

        // Read through a database object of the test's own after both have reported, so the two
        // answers are compared with what was really stored and not just with each other.
        const auto stored = LocalDatabase(folder.file(name + ".db")).getGlobal("installationId").wait();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(parseUUID(*stored).isSet());
        EXPECT_EQ(identifierOf(first, name), *stored);
        EXPECT_EQ(identifierOf(second, name), *stored);
    }
    // Exit code 0 shows that the worker's own checks held too, beyond the lines it printed.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
}

TEST(UserManagerConcurrency, OverlappingLogInsAndLogOutsEndAsTheLastCallSays)
{
    // The stand-in answers after varying delays, so the chains of three calls
    // made back to back overtake one another on the database's and the
    // client's threads. Whatever the order in which they finish, status,
    // stored session and client token end as the last call says.
    AccountRig rig;
    auto users = rig.makeUsers();
    // A fixed seed makes the sequence of calls and delays the same in every run. Only the
    // scheduling of the threads differs.
    std::mt19937 random(28);
    enum Call
    {
        LogInAnn,
        LogInBob,
        LogOut,
    };
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Removes the previous round's rules, so that this round's delays are the ones in force.
        rig.standin.control("DELETE", "faults");
        // Delays of 0 to 14 ms, drawn separately for the two requests. One round can send up to
        // three log-ins, so the rule must not be used up by the first.
        rig.fault({{"path", "/api/v1/login"}, {"count", "always"}, {"delayMs", random() % 15}});
        rig.fault({{"path", "/api/v1/user"}, {"count", "always"}, {"delayMs", random() % 15}});

        // logOut gives a Future<void> and logIn one with an identifier. mapTo drops that value so
        // both fit in one vector.
        std::vector<Future<void>> calls;
        Call last = LogOut;
        for (int i = 0; i < 3; ++i)
        {
            // Nothing waits between the calls, so each starts while the ones before it may still
            // be running. After the loop, last holds the third call, the one that must win.
            last = static_cast<Call>(random() % 3);
            if (last == LogOut)
                calls.push_back(users->logOut());
            else
                calls.push_back(
                    users->logIn(last == LogInAnn ? "ann" : "bob", last == LogInAnn ? "pw-ann" : "pw-bob", "")
                        .then(future::detail::mapTo()));
        }
        // Overtaken calls are waited for as well, so no late chain can change the state while it
        // is being checked.
        for (auto& call : calls)
            call.wait();

        const auto status = users->getStatus();
        const auto stored = rig.globals();
        if (last == LogOut)
        {
            // Equal to the default status in every round, because this manager never refreshes and
            // so holds no installation identifier, even after restoredManager has stored one.
            EXPECT_EQ(status, UserManager::Status{});
            EXPECT_EQ(stored.count("userId"), 0u);
            EXPECT_EQ(stored.count("userAuthToken"), 0u);
            EXPECT_EQ(rig.nextRequestCarriesToken(), false);
        }
        else
        {
            const auto& account = last == LogInAnn ? rig.ann : rig.bob;
            const std::string name = last == LogInAnn ? "ann" : "bob";
            ASSERT_EQ(status.state, LoginState::LoggedIn);
            EXPECT_EQ(status.user, (UserManager::CurrentUser{parseUUID(account.id), name}));
            EXPECT_EQ(stored.at("userId"), account.id);
            EXPECT_EQ(stored.at("userName"), name);
            EXPECT_EQ(rig.userOfClientToken(), name);
            // The stored token is the client's own: a restore would work.
            rig.standin.control("DELETE", "faults");
            // It shares the client with the first manager, so its refresh replaces the client's
            // token by the stored one. The check after it then asks the backend whose token that
            // is.
            auto restoredManager = rig.makeUsers();
            EXPECT_EQ(restoredManager->refreshUserAuth().wait(), parseUUID(account.id));
            EXPECT_EQ(rig.userOfClientToken(), name);
        }
        // The expectations above do not end the loop, so without this one failure would be
        // followed by the output of the remaining rounds.
        if (HasFailure())
            break;
    }
}

} // namespace userManagerTest
