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
//
// Whatever must outlive one render lives in named slots of the context, made
// by the first render that asks: trigger states (makeTrigger), subscriptions
// of a trigger to one of the composite's actions (bindTriggerToAction) and
// memoised values (memoize). The same name in another component is another
// slot.

#include "ui/core/component/action.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/memoize.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/component/typeErasedFunction.h"

#include <any>
#include <memory>
#include <type_traits>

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

// The trigger state in slot `name`, made on first use; std::bad_any_cast when
// the name holds another type (the stored value stays).
template <typename... Args> Trigger<Args...> makeTrigger(ComponentContext& context, const char* name)
{
    const auto& state = context.getOrCreateNamed<std::shared_ptr<TriggerState<Args...>>>(name);
    return Trigger<Args...>{state, Trigger<Args...>::fireActionFor(state)};
}

// Replaces the subscription held in slot `name` by one that runs `action` on
// this context. The new listener is subscribed before the old one goes, so a
// component has at most one live listener per name and a fire always runs the
// latest render's action. The binding lives in a slot of the very context the
// listener points to, so the listener never outlives that context.
template <typename... Args>
void bindTriggerToAction(ComponentContext& context, const char* name, const Trigger<Args...>& trigger,
                         const Action<Args...>& action)
{
    const std::shared_ptr<TriggerBinding> slot = context.getOrCreateNamed<std::shared_ptr<TriggerBinding>>(name);
    TriggerBinding next;
    if (trigger.state)
        next = trigger.state->subscribe([target = &context, action](const Args&... args)
                                        { dispatchAction(*target, action, args...); });
    *slot = std::move(next);
}

// fn(args...) cached in slot `name`. Only a Memoize of exactly this function
// type and these argument types is reused; any other value there (another
// type of memo, a trigger state) is replaced. The reference stays valid until
// the next memoize under this name or the end of the context.
template <typename R, typename... Params>
const R& memoize(ComponentContext& context, const char* name, R (*fn)(const Params&...),
                 const std::type_identity_t<Params>&... args)
{
    using Memo = Memoize<R (*)(const Params&...), Params...>;
    const auto slot = context.namedSlots.find(UIString(name));
    if (slot != context.namedSlots.end())
        if (Memo* held = std::any_cast<Memo>(&slot->second))
            return (*held)(fn, args...);
    // Computed before the slot is touched: a function that throws leaves it as it was.
    std::any made(Memo(fn, args...));
    std::any& stored = context.namedSlots.insert_or_assign(UIString(name), std::move(made)).first->second;
    return std::any_cast<Memo&>(stored).get();
}
} // namespace renderContextDetail

// The operations that need only the context, shared by every render context.
#define GRAVELUME_RENDER_CONTEXT_SLOT_OPERATIONS                                                             \
    template <typename... Args> Trigger<Args...> makeTrigger(const char* name) const                         \
    {                                                                                                        \
        return renderContextDetail::makeTrigger<Args...>(context, name);                                     \
    }                                                                                                        \
    template <typename... Args>                                                                              \
    void bindTriggerToAction(const char* name, const Trigger<Args...>& trigger,                              \
                             const std::type_identity_t<Action<Args...>>& action) const                      \
    {                                                                                                        \
        renderContextDetail::bindTriggerToAction<Args...>(context, name, trigger, action);                   \
    }                                                                                                        \
    template <typename R, typename... Params>                                                                \
    const R& memoize(const char* name, R (*fn)(const Params&...),                                            \
                     const std::type_identity_t<Params>&... args) const                                      \
    {                                                                                                        \
        return renderContextDetail::memoize(context, name, fn, args...);                                     \
    }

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

    GRAVELUME_RENDER_CONTEXT_SLOT_OPERATIONS
};

// The render context of a composite without State: the state is an empty
// placeholder, and there is no state mutation.
template <> struct RenderContext<void>
{
    const std::monostate& state;
    ComponentContext& context;

    GRAVELUME_RENDER_CONTEXT_SLOT_OPERATIONS
};

#undef GRAVELUME_RENDER_CONTEXT_SLOT_OPERATIONS
