#pragma once

// Promises and futures without an executor. A continuation runs on the thread
// that delivers the result, or at once on the attaching thread when the result
// is already there. Each state is resolved once and consumed once; an error
// that nobody consumes is logged when its state is destroyed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/logging.h"
#include "core/stopSignal.h"

namespace future::detail
{

template <typename T> class Future;
template <typename T> class Promise;

// What Future::waitFor throws when its limit passes first.
class WaitTimeout : public std::runtime_error
{
public:
    explicit WaitTimeout(std::chrono::milliseconds limit)
        : std::runtime_error("Timed out after " + std::to_string(limit.count()) + " ms")
    {
    }
};
template <typename T> struct PromiseAndFuture;

// The what() text of a std::exception, else "Unknown exception".
std::string exceptionMessage(std::exception_ptr error);

//==============================================================================
template <typename T> struct ValueBox
{
    T value;
};

template <> struct ValueBox<void>
{
};

// Alternative 0 is a value, alternative 1 an error.
template <typename T> using Result = std::variant<ValueBox<T>, std::exception_ptr>;

//==============================================================================
// std::function needs a copyable callable, but continuations own promises and
// move-only captures. "Copying" this wrapper moves the callable out of the
// source; std::function only ever moves it, so no callable is really copied.
template <typename F> class MoveOnlyWrapper
{
public:
    explicit MoveOnlyWrapper(F f) : callable(std::move(f)) {}

    MoveOnlyWrapper(const MoveOnlyWrapper& other)
        : callable(std::move(other.callable)), holding(std::exchange(other.holding, false))
    {
    }

    MoveOnlyWrapper& operator=(const MoveOnlyWrapper&) = delete;

    template <typename... Args> decltype(auto) operator()(Args&&... args)
    {
        if (!holding)
            throw std::logic_error("Invalid state");
        return callable(std::forward<Args>(args)...);
    }

private:
    mutable F callable;
    mutable bool holding = true;
};

//==============================================================================
template <typename T> class SharedState
{
public:
    using Continuation = std::function<void(Result<T>&&)>;

    struct Pending
    {
    };
    struct Resolved
    {
        explicit Resolved(Result<T>&& settled) : result(std::move(settled)) {}
        // Builds the result where it stays: moving a whole Result (a variant
        // holding an exception pointer) into place makes GCC 12 warn, wrongly,
        // that the pointer may be read uninitialised.
        template <typename... Args> explicit Resolved(std::in_place_t, Args&&... args) : result(std::forward<Args>(args)...)
        {
        }

        Result<T> result;
    };
    struct ContinuationAttached
    {
        Continuation continuation;
    };
    struct Consumed
    {
    };

    SharedState() = default;
    explicit SharedState(Result<T> result) : state(std::in_place_type<Resolved>, Resolved{std::move(result)})
    {
    }
    // Resolved with a value.
    template <typename V>
    SharedState(std::in_place_t, V&& value)
        : state(std::in_place_type<Resolved>, std::in_place, std::in_place_index<0>, ValueBox<T>{std::forward<V>(value)})
    {
    }

    ~SharedState()
    {
        // The only trace of an error that no continuation took.
        const auto* resolved = std::get_if<Resolved>(&state);
        if (resolved == nullptr || resolved->result.index() != 1)
            return;
        try
        {
            LOG_ERROR("Uncaught exception in future: " << exceptionMessage(std::get<1>(resolved->result)));
        }
        catch (...)
        {
        }
    }

    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // Stores the result, or hands it to the waiting continuation on this thread.
    void resolve(Result<T>&& result)
    {
        Continuation continuation;
        {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<Pending>(state))
            {
                state.template emplace<Resolved>(Resolved{std::move(result)});
                return;
            }
            auto* attached = std::get_if<ContinuationAttached>(&state);
            if (attached == nullptr)
                throw std::logic_error("invalid state");
            continuation = std::move(attached->continuation);
            state.template emplace<Consumed>();
        }
        // Never under the lock: the continuation may resolve or attach anything.
        continuation(std::move(result));
    }

    // Stores the continuation, or runs it at once when the result is here.
    template <typename C> void attach(C&& continuation)
    {
        std::optional<Result<T>> ready;
        {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<Pending>(state))
            {
                state.template emplace<ContinuationAttached>(ContinuationAttached{
                    Continuation(MoveOnlyWrapper<std::decay_t<C>>(std::forward<C>(continuation)))});
                return;
            }
            auto* resolved = std::get_if<Resolved>(&state);
            if (resolved == nullptr)
                throw std::logic_error("invalid state");
            ready.emplace(std::move(resolved->result));
            state.template emplace<Consumed>();
        }
        continuation(std::move(*ready));
    }

private:
    std::mutex mutex;
    std::variant<Pending, Resolved, ContinuationAttached, Consumed> state;
};

//==============================================================================
template <typename T> struct IsFuture : std::false_type
{
};
template <typename X> struct IsFuture<Future<X>> : std::true_type
{
};

template <typename T> struct IsPromise : std::false_type
{
};
template <typename X> struct IsPromise<Promise<X>> : std::true_type
{
};

// What f returns when called with the value of a Future<T>. Kept an alias of
// std::invoke_result so that a non-callable F is a substitution failure.
template <typename T, typename F> struct ContinuationInvoke
{
    using type = std::invoke_result<F&, T&&>;
};
template <typename F> struct ContinuationInvoke<void, F>
{
    using type = std::invoke_result<F&>;
};
template <typename T, typename F>
using ContinuationReturn = std::remove_cvref_t<typename ContinuationInvoke<T, F>::type::type>;

template <typename R> struct Flatten
{
    using type = R;
};
template <typename X> struct Flatten<Future<X>>
{
    using type = X;
};

// The value type of the future that then(f) returns: a future that f returns is followed.
template <typename T, typename F> using ThenValue = typename Flatten<ContinuationReturn<T, F>>::type;

// A valueless variant is unreachable in normal operation.
template <typename T> void requireOutcome(const Result<T>& result)
{
    if (result.valueless_by_exception())
        throw std::logic_error("Invalid state");
}

// The value of a settled outcome, or its error rethrown.
template <typename T> T takeResult(Result<T>&& outcome)
{
    if (outcome.index() == 0)
    {
        if constexpr (std::is_void_v<T>)
            return;
        else
            return std::move(std::get<0>(outcome).value);
    }
    if (outcome.index() == 1 && std::get<1>(outcome))
        std::rethrow_exception(std::get<1>(outcome));
    throw std::logic_error("Invalid state");
}

template <typename T, typename C> void attachContinuation(Future<T>& future, C&& continuation);

template <typename T> PromiseAndFuture<T> makePromise();

//==============================================================================
template <typename T> class Promise
{
public:
    // An empty handle; settling it throws "invalid state". makePromise gives real ones.
    Promise() = default;
    explicit Promise(std::shared_ptr<SharedState<T>> sharedState) : state(std::move(sharedState)) {}

    template <typename U = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) void resolve(U&& value) const
    {
        settle(Result<T>(std::in_place_index<0>, ValueBox<T>{T(std::forward<U>(value))}));
    }

    void resolve() const requires std::is_void_v<T> { settle(Result<T>(std::in_place_index<0>)); }

    void reject(std::exception_ptr error) const
    {
        settle(Result<T>(std::in_place_index<1>, std::move(error)));
    }

    // Forwards an outcome unchanged.
    void resolve(Result<T> result) const { settle(std::move(result)); }

private:
    void settle(Result<T>&& result) const
    {
        if (!state)
            throw std::logic_error("invalid state");
        state->resolve(std::move(result));
    }

    std::shared_ptr<SharedState<T>> state;
};

// Calls f and returns what it throws, or nothing. The error is handed on only
// once the handler has ended: the continuations it reaches (on any thread)
// then never run inside a catch block, and the language runtime holds no
// reference of its own to the exception object while they use it (a
// reference that ThreadSanitizer cannot see, so it would report the object's
// release on this thread as a race with its reading on another).
template <typename F> std::exception_ptr errorOf(F&& f)
{
    try
    {
        std::forward<F>(f)();
    }
    catch (...)
    {
        return std::current_exception();
    }
    return nullptr;
}

// Calls f with args and settles promise with what f returns: nothing, a value,
// or the later outcome of a returned Future. What f throws rejects the promise.
// Only f is guarded: an exception from what the settling runs downstream goes
// to the caller, never back into this promise as a second settlement.
template <typename X, typename F, typename... Args>
void settleWithCall(const Promise<X>& promise, F& f, Args&&... args)
{
    using R = std::remove_cvref_t<std::invoke_result_t<F&, Args&&...>>;
    if constexpr (std::is_void_v<R>)
    {
        if (auto error = errorOf([&] { std::invoke(f, std::forward<Args>(args)...); }))
        {
            promise.reject(std::move(error));
            return;
        }
        promise.resolve();
    }
    else
    {
        std::optional<R> produced;
        if (auto error = errorOf([&] { produced.emplace(std::invoke(f, std::forward<Args>(args)...)); }))
        {
            promise.reject(std::move(error));
            return;
        }
        if constexpr (IsFuture<R>::value)
            produced->then(promise);
        else
            promise.resolve(std::move(*produced));
    }
}

//==============================================================================
template <typename T> class Future
{
public:
    using ValueType = T;

    // An empty handle; consuming it throws "invalid state". makePromise gives real ones.
    Future() = default;
    explicit Future(std::shared_ptr<SharedState<T>> sharedState) : state(std::move(sharedState)) {}

    // f takes the value (nothing for void) and returns nothing, a value or a
    // Future<X>; the result is a Future of void, of the value, or of X.
    template <typename F>
    requires(!IsPromise<std::remove_cvref_t<F>>::value) Future<ThenValue<T, F>> then(F&& f)
    {
        auto next = makePromise<ThenValue<T, F>>();
        attach(
            [promise = next.promise, f = std::forward<F>(f)](Result<T>&& result) mutable
            {
                requireOutcome(result);
                if (result.index() == 1)
                {
                    promise.reject(std::get<1>(std::move(result)));
                    return;
                }
                if constexpr (std::is_void_v<T>)
                    settleWithCall(promise, f);
                else
                    settleWithCall(promise, f, std::move(std::get<0>(result).value));
            });
        return next.future;
    }

    // Forwards the outcome, value or error, unchanged into promise.
    void then(const Promise<T>& promise)
    {
        attach([promise](Result<T>&& result) { promise.resolve(std::move(result)); });
    }

    // Ends a chain: f gets the error, if there is one. What f throws goes to
    // the thread that delivered the result.
    template <typename F>
    requires std::is_void_v<T>
    void catchError(F&& f)
    {
        attach(
            [f = std::forward<F>(f)](Result<T>&& result) mutable
            {
                requireOutcome(result);
                if (result.index() == 1)
                    f(std::get<1>(std::move(result)));
            });
    }

    // Runs f, then passes the outcome on; if f throws, its error replaces the outcome.
    template <typename F> Future<T> finally(F&& f)
    {
        auto next = makePromise<T>();
        attach(
            [promise = next.promise, f = std::forward<F>(f)](Result<T>&& result) mutable
            {
                if (auto error = errorOf(f))
                {
                    promise.reject(std::move(error));
                    return;
                }
                promise.resolve(std::move(result));
            });
        return next.future;
    }

    // f gets the error and throws the error to pass on. A value passes unchanged;
    // should f return instead of throwing, the original error passes on.
    template <typename F> Future<T> transformError(F&& f)
    {
        auto next = makePromise<T>();
        attach(
            [promise = next.promise, f = std::forward<F>(f)](Result<T>&& result) mutable
            {
                requireOutcome(result);
                if (result.index() == 0)
                {
                    promise.resolve(std::move(result));
                    return;
                }
                auto error = std::get<1>(std::move(result));
                if (auto replaced = errorOf([&] { f(error); }))
                {
                    promise.reject(std::move(replaced));
                    return;
                }
                promise.reject(std::move(error));
            });
        return next.future;
    }

    // Two futures with the same outcome; the first is resolved first.
    template <typename U = T>
    requires std::is_void_v<U> std::pair<Future<void>, Future<void>> fork()
    {
        auto first = makePromise<U>();
        auto second = makePromise<U>();
        attach(
            [p1 = first.promise, p2 = second.promise](Result<void>&& result)
            {
                requireOutcome(result);
                Result<void> copy = result;
                p1.resolve(std::move(copy));
                p2.resolve(std::move(result));
            });
        return {first.future, second.future};
    }

    // Blocks until the outcome is there: returns the value or rethrows the error.
    // Never on a thread that the awaited work needs, and never for a promise
    // that may be dropped unsettled: there is no time-out. On a thread with a
    // StopSignal installed, it throws qdx::core::ShuttingDown instead once that
    // signal is raised, even while the outcome is still to come.
    T wait()
    {
        if (qdx::core::StopSignal* stop = qdx::core::StopSignal::current())
            return waitWatching(*stop);
        std::mutex mutex;
        std::condition_variable condition;
        std::optional<Result<T>> outcome;
        attach(
            [&](Result<T>&& result)
            {
                // Notified under the lock, so the waiter cannot return and destroy
                // the condition while it is still being notified.
                std::lock_guard lock(mutex);
                outcome.emplace(std::move(result));
                condition.notify_all();
            });
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return outcome.has_value(); });
        return takeResult(std::move(*outcome));
    }

    // wait() with a bound, for threads that must not hang on work that may never
    // answer (a host's thread): the value, the error, or WaitTimeout once the
    // limit has passed. The outcome that arrives after a time-out is dropped
    // (an error among them logged as unobserved), so the waiter may return
    // while the work goes on.
    T waitFor(std::chrono::milliseconds limit)
    {
        return waitUntil(std::chrono::steady_clock::now() + limit, limit, LateError::log);
    }

    // What becomes of an error that arrives after the waiter gave up: logged as
    // unobserved, or dropped by a caller that reports the time-out itself.
    enum class LateError
    {
        log,
        drop
    };

    // waitFor with an end point, for several waits that share one deadline;
    // WaitTimeout names the time there was left at the call.
    T waitUntil(std::chrono::steady_clock::time_point end, LateError late = LateError::log)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return waitUntil(end, std::max(left, std::chrono::milliseconds(0)), late);
    }

private:
    T waitUntil(std::chrono::steady_clock::time_point end, std::chrono::milliseconds limit, LateError late)
    {
        const auto shared = attachRendezvous();
        std::unique_lock lock(shared->mutex);
        if (!shared->condition.wait_until(lock, end, [&] { return shared->outcome.has_value(); }))
        {
            shared->abandoned = true;
            shared->logLateError = late == LateError::log;
            throw WaitTimeout(limit);
        }
        Result<T> outcome = std::move(*shared->outcome);
        lock.unlock();
        return takeResult(std::move(outcome));
    }

    // Where a bounded or stoppable waiter meets the outcome. Shared with the
    // continuation, which may run long after a waiter that gave up has
    // returned: it then drops the outcome, logging an error nobody else sees.
    struct Rendezvous
    {
        std::mutex mutex;
        std::condition_variable condition;
        std::optional<Result<T>> outcome;
        bool abandoned = false;
        bool logLateError = true;
    };

    std::shared_ptr<Rendezvous> attachRendezvous()
    {
        auto shared = std::make_shared<Rendezvous>();
        attach(
            [shared](Result<T>&& result)
            {
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned)
                {
                    if (shared->logLateError && result.index() == 1 && std::get<1>(result))
                        LOG_ERROR("Uncaught exception in future: " << exceptionMessage(std::get<1>(result)));
                    return;
                }
                shared->outcome.emplace(std::move(result));
                shared->condition.notify_all();
            });
        return shared;
    }

    // wait() for a worker whose owner may stop it: the continuation outlives a
    // waiter that left on the signal, and drops the outcome then.
    T waitWatching(qdx::core::StopSignal& stop)
    {
        const auto shared = attachRendezvous();
        const qdx::core::StopSignal::Subscription wake(stop,
                                                        [shared]
                                                        {
                                                            std::lock_guard lock(shared->mutex);
                                                            shared->condition.notify_all();
                                                        });
        std::unique_lock lock(shared->mutex);
        shared->condition.wait(lock, [&] { return shared->outcome.has_value() || stop.stopRequested(); });
        // The stop wins over an outcome that is already here: the task is to
        // start nothing more once its owner is going.
        if (stop.stopRequested())
        {
            shared->abandoned = true;
            if (shared->outcome && shared->outcome->index() == 1 && std::get<1>(*shared->outcome))
                LOG_ERROR("Uncaught exception in future: " << exceptionMessage(std::get<1>(*shared->outcome)));
            throw qdx::core::ShuttingDown();
        }
        Result<T> outcome = std::move(*shared->outcome);
        lock.unlock();
        return takeResult(std::move(outcome));
    }

    template <typename C> void attach(C&& continuation)
    {
        if (!state)
            throw std::logic_error("invalid state");
        state->attach(std::forward<C>(continuation));
    }

    template <typename U, typename C> friend void attachContinuation(Future<U>& future, C&& continuation);

    std::shared_ptr<SharedState<T>> state;
};

// The raw attach step: the continuation takes the Result. For combinators of this library.
template <typename T, typename C> void attachContinuation(Future<T>& future, C&& continuation)
{
    future.attach(std::forward<C>(continuation));
}

//==============================================================================
template <typename T> struct PromiseAndFuture
{
    Promise<T> promise;
    Future<T> future;
};

template <typename T> PromiseAndFuture<T> makePromise()
{
    auto state = std::make_shared<SharedState<T>>();
    return {Promise<T>(state), Future<T>(state)};
}

template <typename T>
requires(!std::is_void_v<T>) Future<T> makeResolvedFuture(T value)
{
    return Future<T>(std::make_shared<SharedState<T>>(std::in_place, std::move(value)));
}

template <typename T = void>
requires std::is_void_v<T> Future<void> makeResolvedFuture()
{
    return Future<void>(std::make_shared<SharedState<void>>(Result<void>(std::in_place_index<0>)));
}

//==============================================================================
// For then(): ignores the value; the chain becomes a future of no value.
inline auto mapTo()
{
    return [](auto&&...) {};
}

// For then(): ignores the value and yields a copy of x, captured now.
template <typename X> auto mapTo(X&& x)
{
    return [value = std::decay_t<X>(std::forward<X>(x))](auto&&...) { return value; };
}

// For then(): the tuple of the value followed by copies of xs.
template <typename... Xs> auto concatResult(Xs&&... xs)
{
    return [... captured = std::decay_t<Xs>(std::forward<Xs>(xs))]<typename V>(V&& value)
    { return std::tuple<std::decay_t<V>, std::decay_t<Xs>...>(std::forward<V>(value), captured...); };
}

//==============================================================================
// joinAll: one continuation per input shares the join state. Slots need no
// lock: each is written by one input and read only by the decrement that
// reaches zero. A failed input never decrements, so after an error the join
// can no longer resolve.

template <typename T> struct JoinAllVectorState
{
    JoinAllVectorState(std::size_t count, Promise<std::vector<T>> joined)
        : missing(static_cast<std::int64_t>(count)), slots(count), promise(std::move(joined))
    {
    }

    std::atomic<std::int64_t> missing;
    std::atomic<bool> failed{false};
    std::vector<std::optional<T>> slots;
    Promise<std::vector<T>> promise;
};

template <> struct JoinAllVectorState<void>
{
    JoinAllVectorState(std::size_t count, Promise<void> joined)
        : missing(static_cast<std::int64_t>(count)), promise(std::move(joined))
    {
    }

    std::atomic<std::int64_t> missing;
    std::atomic<bool> failed{false};
    Promise<void> promise;
};

template <std::size_t N> struct JoinAllVoidState
{
    explicit JoinAllVoidState(Promise<void> joined) : promise(std::move(joined)) {}

    std::atomic<std::int64_t> missing{static_cast<std::int64_t>(N)};
    std::atomic<bool> failed{false};
    Promise<void> promise;
};

template <typename Tuple, typename Indices> struct JoinAllState;

template <typename... Ts, std::size_t... Is>
struct JoinAllState<std::tuple<Ts...>, std::index_sequence<Is...>>
{
    explicit JoinAllState(Promise<std::tuple<Ts...>> joined) : promise(std::move(joined)) {}

    std::tuple<Ts...> take() { return std::tuple<Ts...>(std::move(*std::get<Is>(slots))...); }

    std::atomic<std::int64_t> missing{static_cast<std::int64_t>(sizeof...(Ts))};
    std::tuple<std::optional<Ts>...> slots;
    std::atomic<bool> failed{false};
    Promise<std::tuple<Ts...>> promise;
};

// The first error rejects the join; later ones are only logged.
template <typename State> void joinAllFailed(State& state, std::exception_ptr error)
{
    if (!state.failed.exchange(true))
        state.promise.reject(std::move(error));
    else
        LOG_ERROR("Subsequent error ignored in joinAll: " << exceptionMessage(error));
}

// Attaches one input: store runs with the value and returns the joined value
// (or true, for joins of no value) when it completed the join. Whatever store
// throws fails the join like an error of the input.
template <typename T, typename State, typename Store>
void joinAllInput(Future<T>& input, std::shared_ptr<State> state, Store store)
{
    attachContinuation(input,
                       [state = std::move(state), store = std::move(store)](Result<T>&& result) mutable
                       {
                           requireOutcome(result);
                           if (result.index() == 1)
                           {
                               joinAllFailed(*state, std::get<1>(std::move(result)));
                               return;
                           }
                           using Completed = std::invoke_result_t<Store&, State&, ValueBox<T>&>;
                           Completed completed{};
                           if (auto error = errorOf([&] { completed = store(*state, std::get<0>(result)); }))
                           {
                               joinAllFailed(*state, std::move(error));
                               return;
                           }
                           if (!completed)
                               return;
                           if constexpr (std::is_same_v<Completed, bool>)
                               state->promise.resolve();
                           else
                               state->promise.resolve(std::move(*completed));
                       });
}

template <typename... Ts, std::size_t... Is>
Future<std::tuple<Ts...>> joinAllHelper(std::tuple<Future<Ts>&...> inputs, std::index_sequence<Is...>)
{
    using State = JoinAllState<std::tuple<Ts...>, std::index_sequence<Is...>>;
    auto joined = makePromise<std::tuple<Ts...>>();
    auto state = std::make_shared<State>(joined.promise);
    (joinAllInput(std::get<Is>(inputs), state,
                  [](State& s, ValueBox<Ts>& box) -> std::optional<std::tuple<Ts...>>
                  {
                      std::get<Is>(s.slots).emplace(std::move(box.value));
                      if (s.missing.fetch_sub(1) != 1)
                          return std::nullopt;
                      return s.take();
                  }),
     ...);
    return joined.future;
}

// Joins futures of values: a future of their values in input order.
template <typename T>
requires(!std::is_void_v<T>) Future<std::vector<T>> joinAll(std::vector<Future<T>>&& inputs)
{
    if (inputs.empty())
        return makeResolvedFuture(std::vector<T>{});
    using State = JoinAllVectorState<T>;
    auto joined = makePromise<std::vector<T>>();
    auto state = std::make_shared<State>(inputs.size(), joined.promise);
    for (std::size_t i = 0; i < inputs.size(); ++i)
    {
        joinAllInput(inputs[i], state,
                     [i](State& s, ValueBox<T>& box) -> std::optional<std::vector<T>>
                     {
                         s.slots[i].emplace(std::move(box.value));
                         if (s.missing.fetch_sub(1) != 1)
                             return std::nullopt;
                         std::vector<T> values;
                         values.reserve(s.slots.size());
                         for (auto& slot : s.slots)
                             values.push_back(std::move(*slot));
                         return values;
                     });
    }
    inputs.clear();
    return joined.future;
}

// Joins futures of no value.
inline Future<void> joinAll(std::vector<Future<void>>&& inputs)
{
    if (inputs.empty())
        return makeResolvedFuture();
    using State = JoinAllVectorState<void>;
    auto joined = makePromise<void>();
    auto state = std::make_shared<State>(inputs.size(), joined.promise);
    for (auto& input : inputs)
        joinAllInput(input, state, [](State& s, ValueBox<void>&) { return s.missing.fetch_sub(1) == 1; });
    inputs.clear();
    return joined.future;
}

// Joins a fixed list of futures of no value.
template <typename... Ts>
requires(sizeof...(Ts) > 0 && (std::is_void_v<Ts> && ...)) Future<void> joinAll(Future<Ts>... inputs)
{
    using State = JoinAllVoidState<sizeof...(Ts)>;
    auto joined = makePromise<void>();
    auto state = std::make_shared<State>(joined.promise);
    (joinAllInput(inputs, state, [](State& s, ValueBox<void>&) { return s.missing.fetch_sub(1) == 1; }), ...);
    return joined.future;
}

// Joins futures of different value types: a future of the tuple of their values.
template <typename... Ts>
requires(sizeof...(Ts) > 0 &&
         (!std::is_void_v<Ts> && ...)) Future<std::tuple<Ts...>> joinAll(Future<Ts>... inputs)
{
    return joinAllHelper(std::tuple<Future<Ts>&...>(inputs...), std::index_sequence_for<Ts...>{});
}

} // namespace future::detail
