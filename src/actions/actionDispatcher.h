#pragma once

// The one place where a user intention becomes work. The editor queues every
// application action record it is handed; on the message thread, one at a
// time and in the order they were queued, the dispatcher recognises each
// record's kind by its exact stored type and runs that kind's branch, then
// asks for a render of the main window. It keeps no state of its own.
//
// A branch has one of three forms, told apart by what it returns:
//  - immediate (returns nothing): it changes state on the message thread and
//    returns; a signal-flow change is committed there and then;
//  - asynchronous (returns the chain's final future): it calls services,
//    chains its continuations and returns without waiting; the dispatcher
//    attaches the common failure report (reportFailures) to that future;
//  - started, not followed (returns nothing): it starts service work and
//    drops the future; the service reports that work's failures itself.
// What a branch throws leaves the dispatcher: the editor's queue runner
// logs it and shows it, and what the branch changed before stays.
//
// Nothing here waits on a future: handling never blocks the message thread,
// however slow or unreachable the backend is.

#include "actions/actionContext.h"
#include "core/future.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/comparableAny.h"

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace actions
{

// The branch of kind K. The actions of each area specialise it for their
// kinds with one static member
//     static R run(ActionContext& context, const K& record);
// where R is void or a future (the forms above), in a header that the
// dispatcher's source includes. A kind whose Branch has no `run` is one
// that nothing carries out yet: it gets the unknown-kind line.
template <typename K> struct Branch
{
};

template <typename K> inline constexpr bool hasBranch = requires(ActionContext& context, const K& record)
{
    Branch<K>::run(context, record);
};

// The order in which the kinds are tried. Every kind is a type of its own,
// so the order decides nothing but how soon a record is recognised.
using DispatchOrder = appActions::KindList<
    appActions::ShowOverlay, appActions::HideOverlay, appActions::Undo, appActions::Redo,
    appActions::BeginParamChanges, appActions::EndParamChanges, appActions::ChangeSignalFlowBlockParam,
    appActions::ChangeSignalFlowBlockEnabled, appActions::MoveSignalFlowBlockBefore,
    appActions::SwapSignalFlowBlocks, appActions::DeleteSignalFlowBlock, appActions::FetchLibraryItemChildren,
    appActions::LoadLibraryItem, appActions::AddSearchResultToLibrary, appActions::AddSignalFlowBlock,
    appActions::SavePresetOverExistingLibraryItem, appActions::SavePresetAsNewLibraryItem,
    appActions::NewPreset, appActions::EnsureUploaded, appActions::ImportLibraryLink,
    appActions::DetectFileTypes, appActions::ShowFileChooser, appActions::ReplaceLibraryItemData,
    appActions::ImportFilesIntoLibrary, appActions::PublishLibraryItem, appActions::UnpublishLibraryItem,
    appActions::RemoveLibraryItem, appActions::EditLibraryItemInfo, appActions::NewLibraryFolder,
    appActions::MoveLibraryItem, appActions::SyncLibrary, appActions::ResetLibrary,
    appActions::ForcePushRemote, appActions::SetFolderEntryProperties, appActions::GetLibraryEntry,
    appActions::GetLibraryItem, appActions::ChangeLibraryRootPath, appActions::ShowLibraryForCategory,
    appActions::ShowLibraryPresets, appActions::SearchPresetLibrary, appActions::LoadMoreSearchResults,
    appActions::ClearSearch, appActions::SetCaptureMode, appActions::SetCaptureRouting,
    appActions::SetCaptureParameter, appActions::SetCaptureMonitorMode, appActions::CalibrateCaptureOutput,
    appActions::CalibrateInstrumentInput, appActions::CalibrateCaptureInput, appActions::StartCapturePreCheck,
    appActions::StartCapture, appActions::CancelCaptureOperation, appActions::AuditionCapture,
    appActions::StartRecordOutput, appActions::StopRecordOutput, appActions::CancelCaptureProcessing,
    appActions::RestartCaptureProcessing, appActions::ApproveCapture, appActions::RejectCapture,
    appActions::LogIn, appActions::LogOut, appActions::Quit, appActions::RequestQuit,
    appActions::MinimizeWindow, appActions::MaximizeWindow, appActions::OpenExternalBrowserLink,
    appActions::CopyToClipboard, appActions::ShowAudioSettings, appActions::SetInputMuted,
    appActions::SetTunerEnabled>;

// The common failure report of an asynchronous chain: an ERROR line "Async
// action failed: <text>" and the text as an error notification, where the
// text is the exception's message ("Unknown exception" for anything else
// thrown). A value does nothing. The report runs on the thread that settles
// the future, or at once when it has settled already; it never blocks.
void reportFailure(EditorLink& link, std::exception_ptr error);

template <typename T> void reportFailures(std::shared_ptr<EditorLink> link, future::detail::Future<T> chain)
{
    auto report = [link = std::move(link)](std::exception_ptr error)
    { reportFailure(*link, std::move(error)); };
    if constexpr (std::is_void_v<T>)
        chain.catchError(std::move(report));
    else
        chain.then([](auto&&...) {}).catchError(std::move(report));
}

// Runs a branch in its form (see above).
template <typename F, typename K> void runBranch(ActionContext& context, F&& branch, const K& record)
{
    using Result = std::invoke_result_t<F&, ActionContext&, const K&>;
    if constexpr (future::detail::IsFuture<Result>::value)
        reportFailures(context.link(), branch(context, record));
    else
        branch(context, record);
}

class ActionDispatcher
{
public:
    explicit ActionDispatcher(ActionContext& context);

    // Handles one record (message thread): its branch, or the unknown-kind
    // line "TODO: dispatchExternalAction: <type>"; then a render request.
    void dispatch(const ComparableAny& record);

    // Tests: a branch for records of exactly type T, in any of the three
    // forms, tried before the kinds; it may stand in for a kind's branch or
    // handle a type outside the family.
    template <typename T, typename F> void setTestBranch(F branch)
    {
        testBranches[std::type_index(typeid(T))] =
            [this, branch = std::move(branch)](const ComparableAny& record)
        { runBranch(context, branch, std::any_cast<const T&>(record.value)); };
    }
    // Tests: sees every record as its handling starts, in handling order.
    void setObserverForTests(std::function<void(const ComparableAny&)> observe)
    {
        observer = std::move(observe);
    }

private:
    ActionContext& context;
    std::unordered_map<std::type_index, std::function<void(const ComparableAny&)>> testBranches;
    std::function<void(const ComparableAny&)> observer;
};

} // namespace actions
