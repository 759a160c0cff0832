#pragma once

// Two sequences that hand one action the event's arguments less the last.
// They join a step that needs only the leading arguments (closing an overlay,
// marking a field as edited) with one that takes all of them (the caller's
// action with the typed text), so one event runs both, in order.
//
// Run with no argument at all, the drop fails with "not enough args to drop"
// (an argument list the types did not allow, reaching the action type-erased)
// and what follows the drop does not run.

#include "ui/core/component/action.h"

// `first` with the last argument dropped, then `second` with all of them.
template <typename... Args, typename... FirstArgs>
Action<Args...> chainActionsDropLast(const Action<FirstArgs...>& first, const Action<Args...>& second)
{
    static_assert(sizeof...(Args) >= 1, "there is a last argument to drop");
    return Action<Args...>::sequence(Action<Args...>::template dropArgs<0, 1>(first), second);
}

// `first` with all arguments, then `second` with the last one dropped.
template <typename... Args, typename... SecondArgs>
Action<Args...> chainActionsSecondDropLast(const Action<Args...>& first, const Action<SecondArgs...>& second)
{
    static_assert(sizeof...(Args) >= 1, "there is a last argument to drop");
    return Action<Args...>::sequence(first, Action<Args...>::template dropArgs<0, 1>(second));
}
