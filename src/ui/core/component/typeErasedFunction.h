#pragma once

// A callable made of a plain function and bound values that can be compared
// with another one and called with type-erased arguments. Two callables that
// call the same function with equal bound values are equal even when they were
// made separately, which keeps props that hold callbacks comparable.
//
// Calls are exact: each argument must hold exactly its parameter's type (an int
// where a double is expected fails with std::bad_any_cast); nothing is converted.

#include "ui/core/component/comparableAny.h"

#include <any>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The arguments of one call: a tuple of exactly the parameter types, or one
// value per parameter in parameter order.
using TypeErasedArgs = std::variant<ComparableAny, std::vector<ComparableAny>>;

namespace typeErasedDetail
{
template <std::size_t Offset, typename Tuple, std::size_t... I>
auto tupleSlice(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<Offset + I, Tuple>...>;

template <std::size_t Offset, std::size_t Count, typename Tuple>
using TupleSlice = decltype(tupleSlice<Offset, Tuple>(std::make_index_sequence<Count>()));

// The invoker of a function R(Params...) whose first BoundCount parameters
// are taken from the bound values and the rest from the call.
template <std::size_t BoundCount, typename R, typename... Params> struct Invoker
{
    using Fn = R (*)(Params...);
    using Values = std::tuple<std::decay_t<Params>...>;
    static constexpr std::size_t callCount = sizeof...(Params) - BoundCount;
    using Bound = TupleSlice<0, BoundCount, Values>;
    using Call = TupleSlice<BoundCount, callCount, Values>;

    static_assert(BoundCount <= sizeof...(Params), "more bound values than parameters");
    static_assert((!(std::is_lvalue_reference_v<Params> &&
                     !std::is_const_v<std::remove_reference_t<Params>>)&&...),
                  "parameters are taken by value or by const reference: the held values are not modified");
    static_assert((!std::is_rvalue_reference_v<Params> && ...),
                  "parameters are taken by value or by const reference");
    static_assert(!std::is_reference_v<R>, "the result is stored by value");

    static void invoke(std::any& result, const ComparableAny& bound, const ComparableAny& fn,
                       const TypeErasedArgs& args)
    {
        const Fn f = std::any_cast<Fn>(fn.value);
        const Bound* boundValues = nullptr;
        if constexpr (BoundCount > 0)
            boundValues = &std::any_cast<const Bound&>(bound.value);

        if (const auto* list = std::get_if<1>(&args))
        {
            // The count before any type.
            if (list->size() != callCount)
                throw std::runtime_error("Invalid number of arguments");
            const auto held = heldPointers(*list, std::make_index_sequence<callCount>());
            call(result, f, boundValues, held, std::make_index_sequence<BoundCount>(),
                 std::make_index_sequence<callCount>());
        }
        else
        {
            // std::get throws std::bad_variant_access for a variant that holds neither.
            const Call& tuple = std::any_cast<const Call&>(std::get<0>(args).value);
            const auto held = tuplePointers(tuple, std::make_index_sequence<callCount>());
            call(result, f, boundValues, held, std::make_index_sequence<BoundCount>(),
                 std::make_index_sequence<callCount>());
        }
    }

private:
    template <std::size_t... J>
    static auto heldPointers(const std::vector<ComparableAny>& list, std::index_sequence<J...>)
    {
        // A braced list is evaluated left to right: the first wrong argument throws.
        return std::tuple<const std::tuple_element_t<J, Call>*...>{
            &std::any_cast<const std::tuple_element_t<J, Call>&>(list[J].value)...};
    }

    template <std::size_t... J> static auto tuplePointers(const Call& tuple, std::index_sequence<J...>)
    {
        return std::tuple<const std::tuple_element_t<J, Call>*...>{&std::get<J>(tuple)...};
    }

    template <typename Held, std::size_t... I, std::size_t... J>
    static void call(std::any& result, Fn f, [[maybe_unused]] const Bound* boundValues,
                     [[maybe_unused]] const Held& held, std::index_sequence<I...>, std::index_sequence<J...>)
    {
        if constexpr (std::is_void_v<R>)
        {
            f(std::get<I>(*boundValues)..., *std::get<J>(held)...);
            result = std::monostate{};
        }
        else
        {
            result = f(std::get<I>(*boundValues)..., *std::get<J>(held)...);
        }
    }
};
} // namespace typeErasedDetail

class TypeErasedFunction
{
public:
    using Invoker = void (*)(std::any& result, const ComparableAny& bound, const ComparableAny& fn,
                             const TypeErasedArgs& args);

    // No function: invoking it throws std::bad_function_call.
    TypeErasedFunction() = default;

    // A function without bound values; every parameter comes from the call.
    template <typename R, typename... Params>
    explicit TypeErasedFunction(R (*f)(Params...))
        : invoker(&typeErasedDetail::Invoker<0, R, Params...>::invoke), fn(f), bound(std::monostate{})
    {
    }

    // The function with copies of values for its leading parameters (each
    // stored as its parameter's type); the call supplies the rest. A bound
    // shared pointer keeps its object alive and compares by address.
    template <typename R, typename... Params, typename... Values>
    static TypeErasedFunction bind(R (*f)(Params...), Values&&... values)
    {
        constexpr std::size_t boundCount = sizeof...(Values);
        if constexpr (boundCount == 0)
            return TypeErasedFunction(f);
        else
        {
            using Invoker = typeErasedDetail::Invoker<boundCount, R, Params...>;
            TypeErasedFunction result;
            result.invoker = &Invoker::invoke;
            result.fn = ComparableAny(f);
            result.bound = ComparableAny(typename Invoker::Bound(std::forward<Values>(values)...));
            return result;
        }
    }

    // The function's result; std::monostate for a void function.
    std::any invoke(const TypeErasedArgs& args) const
    {
        if (invoker == nullptr)
            throw std::bad_function_call();
        std::any result;
        invoker(result, bound, fn, args);
        return result;
    }

    // Same function, same invoker, equal bound values; stops at the first difference.
    friend bool operator==(const TypeErasedFunction& a, const TypeErasedFunction& b)
    {
        return a.fn == b.fn && a.invoker == b.invoker && a.bound == b.bound;
    }

    Invoker invoker = nullptr;
    ComparableAny fn;
    ComparableAny bound{std::monostate{}};
};
