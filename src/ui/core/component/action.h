#pragma once

// What an event does. A props record holds an Action<Args...> for each event
// it reacts to (a click carries no arguments, a text entry a std::string, a
// drag an offset); when the event happens its native hands the action and the
// event's arguments to dispatchAction. An action may build an application
// action record for the action dispatcher, change the state of a composite,
// call a function, or combine such steps. Actions are values: two actions that
// describe the same reaction are equal, so props that hold freshly built but
// equal actions stay equal and the reconciler leaves their component alone.
//
// The argument types exist only in the interface; every Action<Args...> has the
// same storage, so the combinators can wrap an action of one argument list into
// an action of another. Message thread only.

#include "ui/core/component/appActionRecord.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/typeErasedFunction.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

template <typename... Args> class Action;

namespace actionDetail
{
// A value on the heap, owned alone and copied deeply. Assigning to one that
// holds a value assigns in place, into the existing record.
template <typename T> class HeapValue
{
public:
    explicit HeapValue(T value) : ptr(std::make_unique<T>(std::move(value))) {}
    HeapValue(const HeapValue& other) : ptr(other.ptr ? std::make_unique<T>(*other.ptr) : nullptr) {}
    HeapValue(HeapValue&&) noexcept = default;
    HeapValue& operator=(const HeapValue& other)
    {
        if (this == &other)
            return *this;
        if (ptr && other.ptr)
            *ptr = *other.ptr;
        else
            ptr = other.ptr ? std::make_unique<T>(*other.ptr) : nullptr;
        return *this;
    }
    HeapValue& operator=(HeapValue&&) noexcept = default;

    const T& operator*() const { return *ptr; }
    const T* operator->() const { return ptr.get(); }

    friend bool operator==(const HeapValue& a, const HeapValue& b)
    {
        if (!a.ptr || !b.ptr)
            return a.ptr == b.ptr;
        return *a.ptr == *b.ptr;
    }

private:
    std::unique_ptr<T> ptr;
};
} // namespace actionDetail

// The storage and behaviour shared by every Action<Args...>.
class ActionBase
{
public:
    // 1: does nothing; the name takes part in equality only.
    struct Named
    {
        std::string name;
        friend bool operator==(const Named&, const Named&) = default;
    };
    // 2: builds an application action record from the arguments and hands it
    // to the context's dispatchExternalAction. One maker per record type.
    using ExternalMaker = ComparableAny (*)(const std::vector<ComparableAny>& args);
    struct External
    {
        ExternalMaker maker = nullptr;
        friend bool operator==(const External&, const External&) = default;
    };
    // 3: hands the composite's path, the pure setter, its state type and the
    // arguments to the context's dispatchUIStateMutation.
    struct StateMutation
    {
        std::vector<ComponentKey> path;
        const std::type_info* stateType = &typeid(void);
        TypeErasedFunction mutation;
        friend bool operator==(const StateMutation& a, const StateMutation& b)
        {
            return a.path == b.path && *a.stateType == *b.stateType && a.mutation == b.mutation;
        }
    };
    // 4: calls the function with the arguments; the result is dropped.
    struct Callback
    {
        TypeErasedFunction function;
        friend bool operator==(const Callback&, const Callback&) = default;
    };
    // 5: calls the function, which returns an Action<>, and runs that.
    struct ActionCallback
    {
        TypeErasedFunction function;
        friend bool operator==(const ActionCallback&, const ActionCallback&) = default;
    };
    struct Sequence;
    struct BoundArgs;
    struct DroppedArgs;

    // Alternatives 0 to 5 live inside the action; 6 to 8 on the heap.
    using Storage = std::variant<std::monostate, Named, External, StateMutation, Callback, ActionCallback,
                                 actionDetail::HeapValue<Sequence>, actionDetail::HeapValue<BoundArgs>,
                                 actionDetail::HeapValue<DroppedArgs>>;

    ActionBase() = default;
    ActionBase(const ActionBase&) = default;
    ActionBase& operator=(const ActionBase&) = default;
    // The source is left as the action that does nothing.
    ActionBase(ActionBase&& other) noexcept : storage(std::move(other.storage))
    {
        other.storage.emplace<0>();
    }
    ActionBase& operator=(ActionBase&& other) noexcept
    {
        if (this != &other)
        {
            storage = std::move(other.storage);
            other.storage.emplace<0>();
        }
        return *this;
    }

    // Runs the action with the context of the dispatching component.
    // Exceptions propagate; an action left without alternative by a failed
    // assignment throws std::bad_variant_access.
    void invoke(const ComponentContext& context, const std::vector<ComparableAny>& args) const;

    // Same alternative and equal data; two actions without alternative are equal.
    friend bool operator==(const ActionBase& a, const ActionBase& b);

    // Which of the nine alternatives the action holds.
    std::size_t kind() const { return storage.index(); }

protected:
    explicit ActionBase(Storage s) : storage(std::move(s)) {}

    Storage storage;
};

// 6: first, then second, with the same arguments; second is skipped when first throws.
struct ActionBase::Sequence
{
    ActionBase first;
    ActionBase second;
    friend bool operator==(const Sequence&, const Sequence&) = default;
};
// 7: inner with the bound values followed by the arguments.
struct ActionBase::BoundArgs
{
    ActionBase inner;
    std::vector<ComparableAny> bound;
    friend bool operator==(const BoundArgs&, const BoundArgs&) = default;
};
// 8: inner with the arguments less dropFront at the front and dropBack at the end.
struct ActionBase::DroppedArgs
{
    ActionBase inner;
    std::int32_t dropBack = 0;
    std::int32_t dropFront = 0;
    friend bool operator==(const DroppedArgs&, const DroppedArgs&) = default;
};

namespace actionDetail
{
struct FromStorage
{
};

// Only implicit conversions: a bound value becomes its parameter's type as an
// argument passed to that parameter would.
template <typename T> T implicitly(T value)
{
    return value;
}

template <typename... T> struct TypeList
{
};

template <std::size_t Offset, typename List, typename Indices> struct SliceImpl;
template <std::size_t Offset, typename... T, std::size_t... I>
struct SliceImpl<Offset, TypeList<T...>, std::index_sequence<I...>>
{
    using type = TypeList<std::tuple_element_t<Offset + I, std::tuple<T...>>...>;
};
template <std::size_t Offset, std::size_t Count, typename... T>
using Slice = typename SliceImpl<Offset, TypeList<T...>, std::make_index_sequence<Count>>::type;

// An outer argument may stand for an inner one of its own type, or carry it
// inside a ComparableAny (a menu's chosen value reaching a text action).
template <typename Outer, typename Inner>
inline constexpr bool passesAs = std::is_same_v<Outer, Inner> || std::is_same_v<Outer, ComparableAny>;

template <typename OuterList, typename InnerList> struct AllPass;
template <typename... Outer, typename... Inner> struct AllPass<TypeList<Outer...>, TypeList<Inner...>>
{
    static constexpr bool value = (passesAs<Outer, Inner> && ...);
};

// Event values enter as ComparableAny of their declared type; a value that
// already is a ComparableAny goes in unchanged.
template <typename T> ComparableAny toComparable(const T& value)
{
    if constexpr (std::is_same_v<T, ComparableAny>)
        return value;
    else
        return ComparableAny(value);
}

template <typename F> struct FunctionTraits;
template <typename R, typename... Params>
struct FunctionTraits<R (*)(Params...) noexcept> : FunctionTraits<R (*)(Params...)>
{
};
template <typename R, typename... Params> struct FunctionTraits<R (*)(Params...)>
{
    using Result = R;
    static constexpr std::size_t arity = sizeof...(Params);
    template <std::size_t BoundCount>
    using CallArgs = Slice<BoundCount, sizeof...(Params) - BoundCount, std::decay_t<Params>...>;
};
} // namespace actionDetail

template <typename... Args> class Action : public ActionBase
{
public:
    // Does nothing.
    Action() = default;

    // Does nothing; the name makes it distinct from other named actions.
    explicit Action(std::string name) : ActionBase(Storage(std::in_place_index<1>, Named{std::move(name)})) {}

    // Calls the function with the event's arguments; the result is dropped.
    explicit Action(TypeErasedFunction function)
        : ActionBase(Storage(std::in_place_index<4>, Callback{std::move(function)}))
    {
    }

    // Any alternative, as the makers below build them.
    Action(actionDetail::FromStorage, Storage s) : ActionBase(std::move(s)) {}

    // Hands the composite at `path` a new state: the mutation is called later,
    // by the editor, with the current state followed by the event's arguments.
    static Action stateMutation(std::vector<ComponentKey> path, const std::type_info& stateType,
                                TypeErasedFunction mutation)
    {
        return Action(
            actionDetail::FromStorage{},
            Storage(std::in_place_index<3>, StateMutation{std::move(path), &stateType, std::move(mutation)}));
    }

    // Calls f with the bound values followed by the event's arguments and runs
    // the Action<> it returns, with no arguments.
    template <typename F, typename... Values> static Action fromFunction(F f, Values&&... values)
    {
        using Traits = actionDetail::FunctionTraits<F>;
        static_assert(std::is_same_v<typename Traits::Result, Action<>>, "the function returns an Action<>");
        static_assert(std::is_same_v<typename Traits::template CallArgs<sizeof...(Values)>,
                                     actionDetail::TypeList<Args...>>,
                      "the parameters after the bound values are the action's argument types");
        return Action(actionDetail::FromStorage{},
                      Storage(std::in_place_index<5>,
                              ActionCallback{TypeErasedFunction::bind(f, std::forward<Values>(values)...)}));
    }

    // first, then second, with the same arguments.
    static Action sequence(const Action& first, const Action& second)
    {
        return Action(
            actionDetail::FromStorage{},
            Storage(std::in_place_index<6>, actionDetail::HeapValue<Sequence>(Sequence{first, second})));
    }

    // An action of these arguments from one that takes the bound values first.
    template <typename... InnerArgs, typename... Values>
    static Action bindArgs(const Action<InnerArgs...>& inner, Values&&... values)
    {
        constexpr std::size_t boundCount = sizeof...(Values);
        static_assert(boundCount <= sizeof...(InnerArgs), "more values than the inner action takes");
        static_assert(
            std::is_same_v<actionDetail::Slice<boundCount, sizeof...(InnerArgs) - boundCount, InnerArgs...>,
                           actionDetail::TypeList<Args...>>,
            "the inner action's arguments after the bound ones are this action's");
        using Leading = std::tuple<InnerArgs...>;
        return Action(actionDetail::FromStorage{},
                      Storage(std::in_place_index<7>,
                              actionDetail::HeapValue<BoundArgs>(BoundArgs{
                                  inner, boundValues<Leading>(std::make_index_sequence<boundCount>(),
                                                              std::forward<Values>(values)...)})));
    }

    // An action of these (longer) arguments that runs inner without the first
    // DropFront and the last DropBack of them.
    template <int DropFront = 0, int DropBack = 0, typename... InnerArgs>
    static Action dropArgs(const Action<InnerArgs...>& inner)
    {
        static_assert(DropFront >= 0 && DropBack >= 0, "counts of arguments");
        static_assert(sizeof...(Args) == DropFront + sizeof...(InnerArgs) + DropBack,
                      "the inner action takes the arguments left after dropping");
        static_assert(actionDetail::AllPass<
                          actionDetail::Slice<static_cast<std::size_t>(DropFront), sizeof...(InnerArgs), Args...>,
                          actionDetail::TypeList<InnerArgs...>>::value,
                      "each kept argument is the inner action's type, or a ComparableAny holding it");
        return Action(actionDetail::FromStorage{},
                      Storage(std::in_place_index<8>,
                              actionDetail::HeapValue<DroppedArgs>(DroppedArgs{inner, DropBack, DropFront})));
    }

private:
    template <typename Leading, std::size_t... I, typename... Values>
    static std::vector<ComparableAny> boundValues(std::index_sequence<I...>, Values&&... values)
    {
        std::vector<ComparableAny> bound;
        bound.reserve(sizeof...(Values));
        (bound.push_back(actionDetail::toComparable<std::tuple_element_t<I, Leading>>(
             actionDetail::implicitly<std::tuple_element_t<I, Leading>>(std::forward<Values>(values)))),
         ...);
        return bound;
    }
};

// An external action: builds a record of type A from the event's arguments
// (fields in declared order, each from the argument at its position, exactly
// typed) and hands it to the context's dispatchExternalAction. Two external
// actions are equal exactly when they build the same record type.
template <typename A, typename... Args> Action<Args...> makeAppAction()
{
    return Action<Args...>(
        actionDetail::FromStorage{},
        ActionBase::Storage(std::in_place_index<2>, ActionBase::External{&appActionRecord::makeRecord<A>}));
}

namespace actionDetail
{
// Runs body; any exception it throws ends as one ERROR log line, which begins
// with `lead`, then `name`, ": " and the exception's text. The two pieces
// spare the callers a string built on every call.
void runLoggingExceptions(const char* lead, const char* name, void (*body)(void*), void* state) noexcept;
} // namespace actionDetail

// Runs the action for an event of a native component. Every exception stops
// here and is logged at level ERROR: events arrive from JUCE callbacks and
// destructors, and nothing may leave through them into JUCE or the host.
template <typename... Args>
void dispatchAction(const ComponentContext& context, const Action<Args...>& action,
                    const std::type_identity_t<Args>&... values) noexcept
{
    auto body = [&]
    {
        std::vector<ComparableAny> args;
        args.reserve(sizeof...(Args));
        (args.push_back(actionDetail::toComparable<Args>(values)), ...);
        action.invoke(context, args);
    };
    actionDetail::runLoggingExceptions(
        "Exception during ", "dispatchAction", [](void* state) { (*static_cast<decltype(body)*>(state))(); },
        &body);
}
