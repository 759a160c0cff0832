#pragma once

// What a composite's render function is given: its current State, read only,
// and its own ComponentContext (key path, named slots, the two dispatch
// functions). Built on the stack by the composite host for one render call and
// never stored.
//
// Render functions never write state. A change of state is a pure setter (old
// State and zero or one value in, new State out) that `mutation` turns into an
// action; the editor applies it later to the composite at this render's key
// path. The same setter gives an equal action on every render, so props that
// carry it stay equal and nothing is updated for it.

#include "ui/core/component/action.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/typeErasedFunction.h"

#include <typeinfo>
#include <variant>

namespace renderContextDetail
{
// The mutation's function: the setter comes bound (compared by pointer), the
// current State and the event's values come from the call.
template <typename State, typename... V>
State applySetter(State (*setter)(const State&, const V&...), const State& current, const V&... values)
{
    return setter(current, values...);
}
} // namespace renderContextDetail

template <typename State> struct RenderContext
{
    const State& state;
    ComponentContext& context;

    // An action that hands this composite the State setter(current, value).
    template <typename V> Action<V> mutation(State (*setter)(const State&, const V&)) const
    {
        return Action<V>::stateMutation(
            context.path, typeid(State),
            TypeErasedFunction::bind(&renderContextDetail::applySetter<State, V>, setter));
    }

    // An action that hands this composite the State setter(current).
    Action<> mutation(State (*setter)(const State&)) const
    {
        return Action<>::stateMutation(
            context.path, typeid(State),
            TypeErasedFunction::bind(&renderContextDetail::applySetter<State>, setter));
    }
};

// The render context of a composite without State: the state is an empty
// placeholder, and there is no state mutation.
template <> struct RenderContext<void>
{
    const std::monostate& state;
    ComponentContext& context;
};
