#pragma once

// UserManager: the login of the process. It logs a user in against the
// backend, keeps the session (the bearer token, protected by TokenProtection,
// and the user's name and id) as settings globals so that it survives a
// restart, restores it at start-up, logs out, and keeps the status that the
// login panel renders and that other services ask for the current user's id.
//
// A session is stored whole or not at all: the four session globals are
// written in one transaction, and only once the backend has confirmed the
// user. A login that fails for any reason leaves nobody logged in anywhere:
// the status says so, the backend client has no token and no session is
// stored (the previous user's included), so status, client and database agree.
//
// Chains. logIn, logOut and refreshUserAuth each start a chain of steps that
// run on the threads of the database and the backend client. Every chain gets
// a number, and only the newest chain changes anything: before each of its
// effects (a status change, a write of globals, a token or address given to
// the backend client) a chain checks, under chainMutex, that it is still the
// newest, and queues the effect while it holds the lock. A chain that a newer
// one has overtaken stops there and writes nothing more; its future resolves
// empty. Since a newer chain queues all its own writes after that point, the
// final status, globals and token are those of the last call.
//
// Lifetime: the chains' steps run through a LifetimeGuard. Destruction closes
// it, waiting only for a step that is running; a chain that comes back later
// drops its work (a log-in resolves empty, the others fail "Shutting down").
//
// Threads: any thread may call anything. statusMutex guards the status only
// and is taken inside chainMutex, never the other way round; neither is held
// while waiting for anything.

#include "core/future.h"
#include "core/lifetimeGuard.h"
#include "core/programVersion.h"
#include "core/uuid.h"
#include "services/account/tokenProtection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace backendAPI
{
class BackendAPI;
}
class LocalDatabase;

class UserManager
{
public:
    enum class LoginState : std::int32_t
    {
        LoggedOut = 0,
        LoggingIn = 1,
        LoggedIn = 2,
        LoginFailed = 3,
    };

    struct CurrentUser
    {
        qdx::core::UUID id;
        std::string name;

        friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
    };

    // user is present exactly in state LoggedIn; the error texts exactly in
    // state LoginFailed.
    struct Status
    {
        LoginState state = LoginState::LoggedOut;
        std::optional<CurrentUser> user;
        std::optional<std::string> loginError;       // for the user
        std::optional<std::string> loginErrorDetail; // the error's own text
        // This installation's identifier, present once refreshUserAuth has
        // ensured it; every later status keeps it, whoever logs in or out.
        std::optional<qdx::core::UUID> installationId;

        friend bool operator==(const Status&, const Status&) = default;
    };

    // The program version stored with every session ("loginAppVersion").
    static constexpr const char* appVersion = qdx::core::programVersion;

    // Reads and writes nothing: the creator calls refreshUserAuth next.
    // protection: where the token's key lives (tests give a folder of their own).
    UserManager(std::shared_ptr<LocalDatabase> database, std::shared_ptr<backendAPI::BackendAPI> api,
                TokenProtection protection = TokenProtection());
    ~UserManager();

    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    // First ensures the installation identifier (the settings global
    // "installationId"): a new random one is stored unless the database holds
    // one, and a stored text that is no identifier is replaced, with one
    // WARNING. It is random rather than derived from the machine, so that no
    // two installations share it (a copied disk image included): with the
    // database's id it names this replica of the library's folders. Processes
    // that start together on a new database all take the one stored first.
    //
    // Then restores the stored session: the restored user's id, or empty when
    // there is none (no complete session, a token that does not unprotect or
    // a stored debug server that is refused: each of the last two logs one
    // WARNING). Fails only when a read or the identifier's write fails, and
    // then changes nothing of the session.
    future::detail::Future<std::optional<qdx::core::UUID>> refreshUserAuth();

    // Logs in: the new user's id, or empty on any failure (the reason is in
    // the status). Never fails. debugServer: the base address of another
    // backend, empty for the one the client has; only https addresses, or
    // http to a loopback host, are accepted, since the address receives the
    // password and the token.
    future::detail::Future<std::optional<qdx::core::UUID>> logIn(std::string userName, std::string password,
                                                                 std::string debugServer);

    // Removes the stored session (one transaction), then the status and the
    // client's token. Fails with the database's error, changing nothing.
    future::detail::Future<void> logOut();

    // Throws std::runtime_error "User is not logged in" when nobody is.
    qdx::core::UUID getCurrentUserId();
    std::optional<qdx::core::UUID> tryGetCurrentUserId();
    Status getStatus();

private:
    using Chain = std::uint64_t;

    // Numbers a new chain, which makes every older one stale.
    Chain beginChain();
    // Runs effect while holding chainMutex when chain is the newest one, and
    // returns what it returns; otherwise throws StaleChain.
    template <typename F> auto ifNewest(Chain chain, F&& effect);

    // Everything but the installation identifier, which stays.
    void setStatus(LoginState state, std::optional<CurrentUser> user, std::optional<std::string> loginError,
                   std::optional<std::string> loginErrorDetail);
    // Stores the identifier, or mends a malformed one, and puts it into the
    // status. Not bound to a chain: every call stores the same value.
    future::detail::Future<qdx::core::UUID> ensureInstallationId();
    future::detail::Future<std::optional<qdx::core::UUID>> failLogIn(Chain chain, std::exception_ptr error);

    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    const TokenProtection protection;

    std::mutex chainMutex;
    Chain newestChain = 0; // guarded by chainMutex

    std::mutex statusMutex;
    Status status; // guarded by statusMutex

    // Closed first thing in the destructor, before anything the chains use goes.
    qdx::core::LifetimeGuard guard;
};
