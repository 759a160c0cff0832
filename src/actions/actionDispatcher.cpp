/*
 * Turns a queued action record into a call of the branch for its exact type. A record goes to the
 * observer, then to a test branch registered for its type, or else along the kinds of
 * DispatchOrder until one matches. A render request ends the handling.
 */
#include "actions/actionDispatcher.h"

// The branches of each area of the actions join here, each area's header
// with its Branch specialisations.
#include "actions/chainEditActions.h"

#include "actions/accountActions.h"
#include "actions/captureActions.h"
#include "actions/captureApproval.h"
#include "actions/libraryLoading.h"
#include "actions/libraryNavigation.h"
#include "actions/libraryOrganisation.h"
#include "actions/outputRecording.h"
#include "actions/presetSaving.h"
#include "actions/windowActionBranches.h"
#include "core/logging.h"
#include "ui/core/component/typeName.h"

#include <any>
#include <cstddef>
#include <string>
#include <typeinfo>

namespace actions
{
namespace
{
template <typename K, typename... Kinds> constexpr std::size_t timesListed(appActions::KindList<Kinds...>)
{
    return (std::size_t(std::is_same_v<K, Kinds>) + ... + 0);
}
template <typename... Kinds> constexpr bool eachListedOnce(appActions::KindList<Kinds...>)
{
    return ((timesListed<Kinds>(DispatchOrder{}) == 1) && ...);
}
// Equal sizes alone would let a kind listed twice hide one left out; counting each kind of the
// family as well rules that out. A kind added to one list alone stops the build.
static_assert(DispatchOrder::size == appActions::AllKinds::size && eachListedOnce(appActions::AllKinds{}),
              "the dispatcher tries every kind of the family exactly once");

void logUnknownKind(const std::type_info& type)
{
    QDX_LOG_AT("TODO: ", "dispatchExternalAction: " << readableTypeName(type));
}

// True when the record is of kind K: then its branch has run, or the
// unknown-kind line has been written for a kind nothing carries out yet.
template <typename K> bool handledAs(ActionContext& context, const ComparableAny& record)
{
    // Compares exact types, so the any_cast below cannot throw.
    if (record.value.type() != typeid(K))
        return false;
    if constexpr (hasBranch<K>)
        runBranch(context, &Branch<K>::run, std::any_cast<const K&>(record.value));
    else
        logUnknownKind(typeid(K));
    return true;
}

// The fold over || stops at the first match, so at most one branch runs. False means that the
// record's type is not in the list.
template <typename... Kinds>
bool handledAsOneOf(ActionContext& context, const ComparableAny& record, appActions::KindList<Kinds...>)
{
    return (handledAs<Kinds>(context, record) || ...);
}
} // namespace

void reportFailure(EditorLink& link, std::exception_ptr error)
{
    const std::string text = future::detail::exceptionMessage(error);
    LOG_ERROR("Async action failed: " << text);
    link.showError(text);
}

ActionDispatcher::ActionDispatcher(ActionContext& actionContext) : context(actionContext) {}

void ActionDispatcher::dispatch(const ComparableAny& record)
{
    if (observer)
        observer(record);
    if (auto test = testBranches.find(std::type_index(record.value.type())); test != testBranches.end())
        test->second(record);
    else if (!handledAsOneOf(context, record, DispatchOrder{}))
        logUnknownKind(record.value.type());
    // Not reached when a branch throws: the exception passes through, and no render is asked for
    // here.
    context.requestRender();
}

} // namespace actions
