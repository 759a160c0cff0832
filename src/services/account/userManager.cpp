/*
 * Runs the log-in, restore and log-out of one process as chains of futures across the settings
 * database, the backend client and an in-memory status. A log-in moves through address,
 * credentials, token, confirmed user, stored session and status, in that order, so that LoggedIn
 * is reported only after the session is written. The steps enter through the lifetime guard and
 * make their session changes through ifNewest, which throws StaleChain in an overtaken chain. That
 * exception travels down the chain like any other error, and the last continuation turns it into
 * an ordinary result. Lock order is chainMutex, then statusMutex.
 */
#include "services/account/userManager.h"

#include "core/logging.h"
#include "services/backend/backendAPI.h"
#include "services/backend/httpClient.h"
#include "services/store/localDatabase.h"

#include <cstdint>
#include <random>
#include <tuple>
#include <utility>

using future::detail::Future;
using qdx::core::UUID;

namespace
{
// These texts are the keys under which values already lie in users' databases: with a changed key,
// a value stored earlier is no longer found. The token's key holds the protected form, not the
// token itself.
constexpr const char* debugServerKey = "debugServer";
constexpr const char* appVersionKey = "loginAppVersion";
constexpr const char* tokenKey = "userAuthToken";
constexpr const char* userNameKey = "userName";
constexpr const char* userIdKey = "userId";
constexpr const char* installationIdKey = "installationId";

// 122 random bits (a version 4 identifier), from the system's random source.
UUID newRandomInstallationId()
{
    std::random_device device;
    UUID::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4)
    {
        // Each draw fills four bytes, lowest first: the word 0x11223344 gives 44 33 22 11. Four
        // draws fill the 16 bytes.
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j)
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The high half of byte 6 carries the version and the top two bits of byte 8 the variant,
    // which leaves 122 of the 128 bits random. For example, 0xb7 in byte 6 becomes 0x47, and 0xff
    // in byte 8 becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return UUID(bytes);
}

// The identifier a stored text holds, when it is exactly the canonical text
// of one that is not nil.
std::optional<UUID> installationIdFromText(const std::string& text)
{
    const UUID id = qdx::core::parseUUID(text);
    // Comparing with the printed form turns away text that parses but is written differently. The
    // identifier in the status therefore has exactly the text that the database holds.
    if (!id.isSet() || id.toString() != text)
        return std::nullopt;
    return id;
}

// What a chain throws at the step where a newer chain has overtaken it.
struct StaleChain : std::exception
{
    const char* what() const noexcept override { return "Overtaken by a newer log-in or log-out"; }
};

// An exception_ptr shows its type only when it is thrown again, hence the rethrow and catch. error
// must not be null: rethrowing a null pointer is undefined behaviour.
bool isStale(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const StaleChain&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Gives an error the shape of a chain's result, so that code further down handles one kind of
// failure whether a step threw at once or failed later.
template <typename T> Future<T> rejectedFuture(std::exception_ptr error)
{
    auto failed = future::detail::makePromise<T>();
    failed.promise.reject(std::move(error));
    return failed.future;
}

// f() or, when it throws, a future failed with that: for the synchronous
// first step of a chain.
template <typename F> auto startChain(F&& f) -> decltype(f())
{
    // Declared outside the lambda because errorOf hands back only the exception; the future that f
    // returns has to leave through this variable.
    decltype(f()) started;
    if (auto error = future::detail::errorOf([&] { started = f(); }))
        return rejectedFuture<typename decltype(f())::ValueType>(std::move(error));
    return started;
}

// Clearing the stored session: what a log-out and a failed log-in leave.
LocalDatabase::GlobalChanges sessionCleared()
{
    // The version global stays. refreshUserAuth restores a session only when token, id and version
    // are all present, so removing the first two is enough to end it.
    return {{tokenKey, std::nullopt}, {userIdKey, std::nullopt}, {userNameKey, std::nullopt}};
}

// The two texts of a LoginFailed status: message becomes loginError and detail becomes
// loginErrorDetail.
struct LoginFailure
{
    std::string message;
    std::string detail;
};

// The texts of a failed log-in, tested in this order.
LoginFailure describeLoginFailure(const std::exception_ptr& error)
{
    static const char* const internal =
        "An internal error occurred. Please contact support for more information.";
    try
    {
        std::rethrow_exception(error);
    }
    catch (const backendAPI::HTTPException& e)
    {
        const char* message = nullptr;
        // An HTTP status decides first, and networkError counts only when the status is 0. A reply
        // with status 500 therefore gives the "unexpected error" text whatever networkError holds.
        if (e.httpStatus == 401)
            message = "Login failed! Please check your username and password and try again.";
        else if (e.httpStatus == 503)
            message = "Login failed! The server is currently unavailable. Please try again later.";
        else if (e.httpStatus != 0)
            message = "Login failed! An unexpected error occurred. Please try again later.";
        else if (e.networkError == 1 || e.networkError == 3)
            message =
                "Login failed! Unable to connect to the server. Please check your internet connection and "
                "try again.";
        else if (e.networkError == 8)
            message = "Login failed! The server took too long to respond. Please try again later.";
        else
            message = "Login failed! An unexpected network error occurred. Please check your internet "
                      "connection and try again.";
        // Both texts are copied into strings here, so the result does not depend on the exception
        // object living on.
        return {message, e.what()};
    }
    catch (const std::exception& e)
    {
        // A refused debug server arrives here as std::invalid_argument: the user sees the general
        // text, and the reason for the refusal goes into the detail.
        return {internal, e.what()};
    }
    catch (...)
    {
        return {internal, "Unknown exception"};
    }
}
} // namespace

UserManager::UserManager(std::shared_ptr<LocalDatabase> db, std::shared_ptr<backendAPI::BackendAPI> client,
                         TokenProtection tokenProtection)
    : database(std::move(db)), api(std::move(client)), protection(std::move(tokenProtection))
{
}

UserManager::~UserManager()
{
    guard.close();
}

// Numbers start at 1, so 0 never names a chain. When newestChain is 4, a call returns 5, and the
// next ifNewest of chain 4 throws. logIn counts up by itself because it must set the status under
// the same lock.
UserManager::Chain UserManager::beginChain()
{
    std::lock_guard lock(chainMutex);
    return ++newestChain;
}

// The effect runs with chainMutex held, and that mutex is not recursive: an effect must not call
// ifNewest or beginChain. It should only queue long work and return the future; steps that need
// the lock again are attached to that future outside the effect. The return type is deduced, so
// this definition has to stand before its uses.
template <typename F> auto UserManager::ifNewest(Chain chain, F&& effect)
{
    std::lock_guard lock(chainMutex);
    if (chain != newestChain)
        throw StaleChain();
    return effect();
}

// Replaces state, user and both error texts under one lock, so a reader never sees the new state
// beside the old user. Callers run it as part of a chain's effect, with chainMutex already held;
// calling it without that lock would let an overtaken chain write the status.
void UserManager::setStatus(LoginState state, std::optional<CurrentUser> user,
                            std::optional<std::string> loginError,
                            std::optional<std::string> loginErrorDetail)
{
    std::lock_guard lock(statusMutex);
    status.state = state;
    status.user = std::move(user);
    status.loginError = std::move(loginError);
    status.loginErrorDetail = std::move(loginErrorDetail);
}

Future<UUID> UserManager::ensureInstallationId()
{
    // Takes statusMutex alone and makes no chain check, so the identifier reaches the status even
    // when the restore that asked for it has been overtaken.
    const auto adopt = [this](const UUID& id)
    {
        std::lock_guard lock(statusMutex);
        status.installationId = id;
        return id;
    };
    // A fresh identifier is offered on each call and goes unused when the database already has
    // one. What counts is the text that comes back, which may come from an earlier run or another
    // process.
    return database->setGlobalIfAbsent(installationIdKey, newRandomInstallationId().toString())
        .then(
            [this, adopt, alive = guard.ref()](std::string stored)
            {
                return alive(
                    [&]() -> Future<UUID>
                    {
                        if (const auto id = installationIdFromText(stored))
                            return future::detail::makeResolvedFuture(adopt(*id));
                        LOG_WARNING("The stored installation identifier is malformed: a new one replaces it");
                        // Only the malformed value is replaced: a process that
                        // mended it first has its identifier kept.
                        return database
                            ->setGlobalIfAbsent(installationIdKey, newRandomInstallationId().toString(),
                                                std::move(stored))
                            .then(
                                [adopt, alive](std::string mended)
                                {
                                    return alive(
                                        [&]
                                        {
                                            // The text is checked again because another process
                                            // may have put a different malformed value there in
                                            // the meantime. There is no second attempt: the
                                            // exception fails the future, and the restore with it.
                                            const auto id = installationIdFromText(mended);
                                            if (!id)
                                                throw std::runtime_error(
                                                    "The stored installation identifier is malformed");
                                            return adopt(*id);
                                        });
                                });
                    });
            });
}

//==============================================================================
Future<std::optional<UUID>> UserManager::refreshUserAuth()
{
    // The number is taken before the first read, so a log-in that starts while the reads are
    // running overtakes this restore, and old globals cannot replace its result.
    const Chain chain = beginChain();
    // The identifier first: a failure to store it fails the restore.
    auto read = startChain([&] { return ensureInstallationId(); })
                    .then(
                        [this, alive = guard.ref()](UUID)
                        {
                            return alive(
                                [&]
                                {
                                    // The results come back as one tuple in the order of these
                                    // arguments. The structured binding in the next step names
                                    // them by position, so both lists must change together.
                                    return future::detail::joinAll(
                                        database->getGlobal(debugServerKey),
                                        database->getGlobal(appVersionKey), database->getGlobal(userNameKey),
                                        database->getGlobal(userIdKey), database->getGlobal(tokenKey));
                                });
                        });
    auto restored = read.then(
        [this, chain, alive = guard.ref()](auto globals)
        {
            return alive(
                [&]() -> std::optional<UUID>
                {
                    auto& [debugServer, version, name, id, storedToken] = globals;
                    std::optional<std::string> token;
                    // Token, id and version must all be present, though the version's value is not
                    // compared. A missing name does not prevent the restore; it becomes an empty
                    // string.
                    if (storedToken && id && version)
                    {
                        // Caught here so that a token that does not unprotect counts as no
                        // session. Let through, the exception would fail the whole restore.
                        try
                        {
                            token = protection.unprotect(*storedToken);
                        }
                        catch (const std::exception& e)
                        {
                            LOG_WARNING("Stored login not restored: the token does not unprotect ("
                                        << e.what() << ")");
                        }
                        // logIn checked the address before storing it, but the stored text is
                        // tested again because the client is about to send the token there.
                        // Resetting the token leads into the same branch as having no session.
                        if (token && debugServer && !backendAPI::http::isPermittedURL(*debugServer))
                        {
                            LOG_WARNING("Stored login not restored: the debug server "
                                        << *debugServer << " is neither https nor http to a loopback host");
                            token.reset();
                        }
                    }
                    if (!token)
                    {
                        // Only the client's token is dropped; the stored globals are left as they
                        // are.
                        ifNewest(chain, [&] { api->setAuthToken(std::nullopt); });
                        return std::nullopt;
                    }
                    const UUID userId = qdx::core::parseUUID(*id);
                    // Status, address and token change within one effect, so no newer chain can
                    // come between them and leave, say, this user's status beside another user's
                    // token.
                    ifNewest(chain,
                             [&]
                             {
                                 setStatus(LoginState::LoggedIn, CurrentUser{userId, name.value_or("")},
                                           std::nullopt, std::nullopt);
                                 // The address before the token: the token goes only where it belongs.
                                 if (debugServer)
                                     api->setBaseURL(*debugServer);
                                 api->setAuthToken(std::move(*token));
                             });
                    return userId;
                });
        });

    // The outer promise exists to translate the outcome: index 1 holds an error, and StaleChain
    // becomes an empty result while other errors pass through. This continuation does not touch
    // the manager, so it needs no guard and still works after destruction.
    auto result = future::detail::makePromise<std::optional<UUID>>();
    future::detail::attachContinuation(
        restored,
        [promise = result.promise](future::detail::Result<std::optional<UUID>>&& outcome)
        {
            if (outcome.index() == 1 && isStale(std::get<1>(outcome)))
                promise.resolve(std::optional<UUID>());
            else
                promise.resolve(std::move(outcome));
        });
    return result.future;
}

//==============================================================================
Future<std::optional<UUID>> UserManager::logIn(std::string userName, std::string password,
                                               std::string debugServer)
{
    Chain chain = 0;
    {
        // Numbering and the LoggingIn status share one lock. If they were separate, a log-out
        // could begin and finish between them, and LoggingIn would then overwrite its LoggedOut.
        // The previous user leaves the status here, so getCurrentUserId throws while the attempt
        // runs.
        std::lock_guard lock(chainMutex);
        chain = ++newestChain;
        setStatus(LoginState::LoggingIn, std::nullopt, std::nullopt, std::nullopt);
    }
    const auto alive = guard.ref();

    // The debug server receives the password and the token: only an address
    // that the backend client would send credentials to is taken.
    auto addressed = startChain(
        [&]() -> Future<void>
        {
            // With no address given, the stored one is removed, so the next restore does not set
            // it. The client keeps the address it is using now.
            if (debugServer.empty())
                return ifNewest(chain, [&] { return database->clearGlobal(debugServerKey); });
            // Thrown before anything is stored or sent; startChain turns it into a failed future,
            // which ends in failLogIn.
            if (!backendAPI::http::isPermittedURL(debugServer))
                throw std::invalid_argument(
                    "Debug server refused: only https addresses, or http to a loopback "
                    "host, are accepted");
            // The client gets the address only after the write has succeeded. That step checks the
            // chain again, because a newer one may have begun while the database was writing.
            return ifNewest(chain, [&] { return database->setGlobal(debugServerKey, debugServer); })
                .then([this, chain, alive](std::string written)
                      { alive([&] { ifNewest(chain, [&] { api->setBaseURL(std::move(written)); }); }); });
        });

    // Chained to the address step, so the credentials are not sent until the client has its final
    // address. If that step fails, the request is never made.
    auto loggedIn =
        addressed
            .then([this, chain, alive,
                   credentials = backendAPI::Credentials{std::move(userName), std::move(password)}]
                  { return alive([&] { return ifNewest(chain, [&] { return api->logIn(credentials); }); }); })
            .then(
                [this, chain, alive](backendAPI::LoginResponse reply)
                {
                    return alive(
                        [&]
                        {
                            // Protected first: a token that cannot be stored safely ends the log-in here.
                            auto sealed = protection.protect(reply.access_token);
                            // The token is installed before getCurrentUser, the request that
                            // confirms whom it belongs to. The protected text travels beside the
                            // reply, so the next step receives both as a tuple.
                            return ifNewest(chain,
                                            [&]
                                            {
                                                // Also clears the client's unauthorized and forced log-out
                                                // flags.
                                                api->setAuthToken(reply.access_token);
                                                return api->getCurrentUser();
                                            })
                                .then(future::detail::concatResult(std::move(sealed)));
                        });
                })
            .then(
                [this, chain, alive](std::tuple<backendAPI::CurrentUserResponse, std::string> confirmed)
                {
                    return alive(
                        [&]
                        {
                            auto& [user, sealed] = confirmed;
                            // Copied out before the write so that mapTo can hand it on afterwards.
                            // A failed write skips the LoggedIn step and goes to failLogIn.
                            CurrentUser current{user.id, user.username};
                            LocalDatabase::GlobalChanges session{{appVersionKey, std::string(appVersion)},
                                                                 {tokenKey, std::move(sealed)},
                                                                 {userNameKey, user.username},
                                                                 {userIdKey, user.id.toString()}};
                            return ifNewest(chain,
                                            [&] { return database->changeGlobals(std::move(session)); })
                                .then(future::detail::mapTo(std::move(current)));
                        });
                })
            .then(
                [this, chain, alive](CurrentUser user)
                {
                    return alive(
                        [&]() -> std::optional<UUID>
                        {
                            // Read first because user is moved into the status below.
                            const UUID id = user.id;
                            ifNewest(chain,
                                     [&] {
                                         setStatus(LoginState::LoggedIn, std::move(user), std::nullopt,
                                                   std::nullopt);
                                     });
                            return id;
                        });
                });

    auto result = future::detail::makePromise<std::optional<UUID>>();
    future::detail::attachContinuation(
        loggedIn,
        [this, chain, alive, promise = result.promise](future::detail::Result<std::optional<UUID>>&& outcome)
        {
            // Index 0 is success and passes straight through. Any error, from whichever step, goes
            // to failLogIn, which is why the steps above have no handlers of their own.
            if (outcome.index() == 0)
            {
                promise.resolve(std::move(outcome));
                return;
            }
            Future<std::optional<UUID>> failed;
            const auto error = std::get<1>(std::move(outcome));
            // The guard throws once the manager is shutting down, and failLogIn may throw when the
            // clearing cannot be queued. Either way the caller gets an empty result, which keeps
            // the promise that logIn never fails.
            if (future::detail::errorOf([&] { failed = alive([&] { return failLogIn(chain, error); }); }))
                failed = future::detail::makeResolvedFuture(std::optional<UUID>());
            failed.then(promise);
        });
    return result.future;
}

Future<std::optional<UUID>> UserManager::failLogIn(Chain chain, std::exception_ptr error)
{
    // A newer chain owns status, token and globals by now, so this one must leave them alone and
    // report no failure.
    if (isStale(error))
        return future::detail::makeResolvedFuture(std::optional<UUID>());
    const auto failure = describeLoginFailure(error);
    Future<void> cleared;
    try
    {
        // Status, client token and the queued clearing form one effect. A log-in started right
        // after it queues its own writes later, so this clearing cannot wipe the new session.
        cleared =
            ifNewest(chain,
                     [&]
                     {
                         setStatus(LoginState::LoginFailed, std::nullopt, failure.message, failure.detail);
                         // Nobody is logged in now: not in the client (the login
                         // reply may have installed its token, and a refused one
                         // leaves the previous user's), not in the database.
                         api->setAuthToken(std::nullopt);
                         return database->changeGlobals(sessionCleared());
                     });
    }
    catch (const StaleChain&)
    {
        // The chain can also be overtaken between the isStale test and this lock; the outcome is
        // the same as above.
        return future::detail::makeResolvedFuture(std::optional<UUID>());
    }
    // The result waits for the clearing but does not depend on it: an error there is logged, and
    // the caller still gets the empty value of a failed log-in.
    auto result = future::detail::makePromise<std::optional<UUID>>();
    future::detail::attachContinuation(cleared,
                                       [promise = result.promise](future::detail::Result<void>&& outcome)
                                       {
                                           if (outcome.index() == 1)
                                               LOG_ERROR(
                                                   "Failed to clear the session after a failed log-in: "
                                                   << future::detail::exceptionMessage(std::get<1>(outcome)));
                                           promise.resolve(std::optional<UUID>());
                                       });
    return result.future;
}

//==============================================================================
Future<void> UserManager::logOut()
{
    const Chain chain = beginChain();
    // The database goes first, unlike in failLogIn: status and token change only after the write
    // succeeds, so a database error leaves the user logged in on all sides.
    auto done =
        startChain([&] { return ifNewest(chain, [&] { return database->changeGlobals(sessionCleared()); }); })
            .then(
                [this, chain, alive = guard.ref()]
                {
                    alive(
                        [&]
                        {
                            ifNewest(chain,
                                     [&]
                                     {
                                         setStatus(LoginState::LoggedOut, std::nullopt, std::nullopt,
                                                   std::nullopt);
                                         api->setAuthToken(std::nullopt);
                                     });
                        });
                });
    auto result = future::detail::makePromise<void>();
    future::detail::attachContinuation(done,
                                       [promise = result.promise](future::detail::Result<void>&& outcome)
                                       {
                                           // An overtaken log-out counts as done, because the
                                           // newer call now decides who is logged in. Database
                                           // errors and a shutdown still reach the caller.
                                           if (outcome.index() == 1 && isStale(std::get<1>(outcome)))
                                               promise.resolve();
                                           else
                                               promise.resolve(std::move(outcome));
                                       });
    return result.future;
}

//==============================================================================
UUID UserManager::getCurrentUserId()
{
    std::lock_guard lock(statusMutex);
    // Tests the user rather than the state, so it also throws while a log-in is running or after
    // one has failed.
    if (!status.user)
        throw std::runtime_error("User is not logged in");
    return status.user->id;
}

std::optional<UUID> UserManager::tryGetCurrentUserId()
{
    std::lock_guard lock(statusMutex);
    if (!status.user)
        return std::nullopt;
    return status.user->id;
}

UserManager::Status UserManager::getStatus()
{
    std::lock_guard lock(statusMutex);
    // Copied under the lock: the caller gets a consistent snapshot that later changes do not
    // touch.
    return status;
}
