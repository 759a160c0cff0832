#pragma once

// A derived value cached in a named slot of a component's context and
// recomputed only when the function or one of its arguments changes. The
// arguments are compared with their own ==, in order, stopping at the first
// difference; persistent containers make that cheap while they are unchanged.

#include <tuple>
#include <type_traits>
#include <utility>

template <typename F, typename... Args> class Memoize
{
public:
    using Result = std::invoke_result_t<F, const Args&...>;

    Memoize(F function, const Args&... args) : fn(function), lastArgs(args...), result(function(args...)) {}

    // `result` unchanged when the function and every argument are equal to
    // the last ones; otherwise the function is called once. A call that
    // throws leaves the memo as it was, so the next call computes again.
    const Result& operator()(F function, const Args&... args)
    {
        if (function == fn && sameArgs(std::index_sequence_for<Args...>(), args...))
            return result;
        Result next = function(args...);
        fn = function;
        lastArgs = std::tuple<Args...>(args...);
        result = std::move(next);
        return result;
    }

    const Result& get() const { return result; }

private:
    template <std::size_t... I> bool sameArgs(std::index_sequence<I...>, const Args&... args) const
    {
        return ((std::get<I>(lastArgs) == args) && ...);
    }

    F fn;
    std::tuple<Args...> lastArgs;
    Result result;
};
