#include "actions/accountActions.h"

#include "core/logging.h"
#include "core/uuid.h"
#include "editor/undoHistory.h"
#include "gravelumePluginProcessor.h"
#include "services/account/analytics.h"
#include "services/account/userManager.h"
#include "services/library/library.h"
#include "services/library/libraryTree.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "standalone/standaloneHost.h"
#include "ui/core/component/action.h"
#include "ui/mainWindow/topBar.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace actions
{
namespace
{
using future::detail::Future;
using qdx::core::UUID;

// Counts the LogIn and LogOut records handled in this process: a log-in flow
// whose number is no longer the latest has been overtaken by one of them.
std::atomic<std::uint64_t> latestAccountAction{0};

// The login a log-in flow works for.
struct Login
{
    std::uint64_t number = 0;
    UUID user;
};

bool stillCurrent(const Login& login, UserManager& users)
{
    return latestAccountAction.load() == login.number && users.tryGetCurrentUserId() == login.user;
}

void logEnded(const Login& login)
{
    LOG_INFO("The log-in of user " << login.user.toString() << " has ended; its flow stops here");
}

// Thrown between steps once the login has ended; it stops the flow quietly.
struct LoginEnded final : std::runtime_error
{
    LoginEnded() : std::runtime_error("The login has ended") {}
};

void requireCurrent(const Login& login, UserManager& users)
{
    if (!stillCurrent(login, users))
        throw LoginEnded();
}

// A flow that fails after its login has ended (a sync refused for want of a
// user, or the check above) ends with the INFO line instead of an error
// shown to whoever uses the program now.
Future<void> endingQuietly(Future<void> flow, Login login, std::shared_ptr<GlobalServices> services)
{
    auto next = future::detail::makePromise<void>();
    future::detail::attachContinuation(
        flow,
        [promise = next.promise, login, services](future::detail::Result<void>&& result)
        {
            if (result.index() == 1 && !stillCurrent(login, *services->userManager))
            {
                logEnded(login);
                promise.resolve();
                return;
            }
            promise.resolve(std::move(result));
        });
    return next.future;
}

// Message thread, after the render that shows the logged-in window.
void finishLogIn(ActionContext& owner, const Login& login, const Action<LibraryPath>& callback,
                 const std::optional<LibraryEntry>& defaultPreset)
{
    if (!stillCurrent(login, *owner.services()->userManager))
    {
        logEnded(login);
        return;
    }
    owner.requestRender();
    // A project opened while nobody was logged in keeps its chain: the
    // default preset would replace the project's sound.
    if (GravelumePluginProcessor* processor = owner.processor();
        processor != nullptr && processor->applyKeptProcessorState())
    {
        LOG_INFO("Applied the project's chain, kept while nobody was logged in, instead of the default preset");
        owner.undoHistory().clear();
        return;
    }
    if (!defaultPreset.has_value())
    {
        LOG_WARNING("Could not find default preset");
        signalFlow::SignalFlow& flow = owner.flow();
        flow.resetGraph(true);
        // Only a structural commit schedules the new blocks.
        flow.structureDirty = true;
        owner.commitFlow();
        owner.instance().presetLoadSave->clearPresetInfo();
        owner.undoHistory().clear();
        return;
    }
    const ComponentContext* root = owner.rootContext();
    if (root == nullptr)
        return;
    dispatchAction(*root, Action<>::bindArgs(callback, defaultPreset->path));
    dispatchAction(*root, ui::makeLoadLibraryItemAction(UUID(), defaultPreset->revisionId, defaultPreset->path));
}

} // namespace

Future<void> Branch<appActions::LogIn>::run(ActionContext& context, const appActions::LogIn& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    const std::uint64_t number = ++latestAccountAction;
    // The continuations hold no context; it is used again only in work
    // posted to the message thread, which runs only while the editor is open.
    ActionContext* owner = &context;
    return services->userManager->logIn(record.userName, record.password, record.debugServer)
        .then(
            [services, number, owner, link = context.link(),
             callback = record.onComplete](std::optional<UUID> user) -> Future<void>
            {
                // Refused: the user manager's status tells the panel why.
                if (!user.has_value())
                    return future::detail::makeResolvedFuture();
                LOG_INFO("Logged in as user " << user->toString());
                const Login login{number, *user};
                std::vector<Future<void>> checks;
                checks.push_back(services->analytics->checkUser());
                checks.push_back(services->library->checkUser());
                auto flow =
                    future::detail::joinAll(std::move(checks))
                        .then(
                            [services, login]
                            {
                                requireCurrent(login, *services->userManager);
                                return services->library->doStartupSync();
                            })
                        .then(
                            [services, login]
                            {
                                requireCurrent(login, *services->userManager);
                                return services->library->resolveSystemPath(
                                    {"presets", "factoryPresets", "defaultPreset"});
                            })
                        .then(
                            [services](std::optional<LibraryPath> path) -> Future<std::optional<LibraryEntry>>
                            {
                                if (!path.has_value())
                                    return future::detail::makeResolvedFuture(std::optional<LibraryEntry>());
                                return services->library->getEntryForPath(*path, true).then(
                                    [](LibraryEntry entry) { return std::optional<LibraryEntry>(std::move(entry)); });
                            })
                        .then(
                            [link, owner, login, callback](std::optional<LibraryEntry> entry)
                            {
                                link->postAfterRender([owner, login, callback, entry = std::move(entry)]
                                                      { finishLogIn(*owner, login, callback, entry); });
                            });
                return endingQuietly(std::move(flow), login, services);
            });
}

Future<void> Branch<appActions::LogOut>::run(ActionContext& context, const appActions::LogOut&)
{
    ++latestAccountAction;
    const bool standaloneProgram = standalone::host() != nullptr;
    // The session is cleared on the database's worker; the host's mute
    // setting belongs to the message thread.
    return context.services()->userManager->logOut().then(
        [link = context.link(), standaloneProgram]
        {
            LOG_INFO("Logged out");
            if (standaloneProgram)
                link->post(
                    []
                    {
                        if (StandaloneHost* host = standalone::host())
                            host->setInputMuted(true);
                    });
        });
}

} // namespace actions
