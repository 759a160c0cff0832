/*
 * Checks a promise/future pair through its handles: an outcome goes in at the promise, is held
 * until one consumer takes it, and then runs that consumer's continuation on the thread that
 * completed the pair. The helpers at the top supply errors, captured log lines and a table of
 * consuming operations, which the single-threaded and the threaded tests both walk. Order matters
 * in two ways: a second consumer or a second resolution is refused, and an error nobody consumed
 * is logged when its state dies. Tests about logging therefore start the capture before they
 * create any future.
 */
#include "core/future.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace futureTest
{
using namespace future::detail;

namespace
{

// Every call makes a new exception object. Tests that compare exception_ptr values keep the
// returned pointer, since a second call with the same text would compare unequal.
std::exception_ptr makeError(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// Collects every log line while alive.
class LogLines
{
public:
    // The callback holds this and appends to lines without a lock. The object must therefore stay
    // where it was built for as long as the capture runs.
    LogLines() : capture([this](const std::string& line) { lines.push_back(line); }) {}

    // Read only once the writers are done (threads joined).
    std::vector<std::string> matching(const std::string& pattern) const
    {
        // regex_match has to cover the whole line, not a part of it. A pattern for a fragment
        // needs .* on both sides, or it finds nothing.
        const std::regex re(pattern);
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (std::regex_match(line, re))
                found.push_back(line);
        return found;
    }

    std::vector<std::string> lines;

private:
    // Declared after lines so that it is built last and destroyed first. In the reverse order a
    // line logged during construction or destruction could reach a vector that does not exist.
    qdx::core::ScopedLogCapture capture;
};

// The line number is matched as \d+ so that edits which shift lines in future.h do not break the
// tests. The message text in the middle is left open and checked separately.
const std::string uncaughtPattern = R"(ERROR: Uncaught exception in future: .* \(future\.h:\d+\))";

void ignoreError(std::exception_ptr) {}

// A consuming operation whose continuation calls onRun, for a Future<void>
// with the given outcome. Used to check where and when continuations run.
struct ContinuationCase
{
    const char* name;
    // Selects the outcome that makes the operation call its function. The catchError and
    // transformError rows need an error, as their functions are not called for a value; the other
    // rows are settled with a value.
    bool failing;
    std::function<void(Future<void>&, std::function<void()> onRun)> consume;
};

// The table is built on the first call and lives until the program ends, so callers may hold
// references into it.
const std::vector<ContinuationCase>& continuationCases()
{
    static const std::vector<ContinuationCase> cases{
        {"then", false, [](Future<void>& f, std::function<void()> onRun) { f.then(onRun); }},
        {"then returning a future", false,
         [](Future<void>& f, std::function<void()> onRun)
         {
             // The inner future is already resolved, so the flattening has nothing to wait for.
             // onRun is called when the outer value arrives, before the inner future is created.
             f.then(
                 [onRun]
                 {
                     onRun();
                     return makeResolvedFuture(1);
                 });
         }},
        {"then into a promise", false,
         [](Future<void>& f, std::function<void()> onRun)
         {
             // The outcome takes two hops here: f settles forwarded.promise, and that runs the
             // continuation on forwarded.future. The local pair goes out of scope when this lambda
             // returns, so for a pending f the link has to survive through what f's continuation
             // holds.
             auto forwarded = makePromise<void>();
             f.then(forwarded.promise);
             forwarded.future.then(onRun);
         }},
        {"finally", false, [](Future<void>& f, std::function<void()> onRun) { f.finally(onRun); }},
        {"catchError", true,
         [](Future<void>& f, std::function<void()> onRun)
         { f.catchError([onRun](std::exception_ptr) { onRun(); }); }},
        {"transformError", true,
         [](Future<void>& f, std::function<void()> onRun)
         {
             // onRun is called before the rethrow, which passes the error on unchanged. The
             // trailing catchError consumes it; without that, the last state in the chain would
             // log it as uncaught.
             f.transformError(
                  [onRun](std::exception_ptr e)
                  {
                      onRun();
                      std::rethrow_exception(e);
                  })
                 .catchError(ignoreError);
         }},
        {"fork", false,
         [](Future<void>& f, std::function<void()> onRun)
         {
             // second is dropped without a consumer. That leaves no log line because this row is
             // settled with a value, and unconsumed values are not reported.
             auto [first, second] = f.fork();
             first.then(onRun);
         }},
    };
    return cases;
}

// The what() text of the E that f throws.
template <typename E, typename F> std::string messageOf(F&& f)
{
    // An exception of another type is not caught here and leaves the function, so the calling test
    // fails with it. ADD_FAILURE is used because FAIL returns from the function without a value,
    // which does not compile when the function returns a string.
    try
    {
        f();
    }
    catch (const E& e)
    {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// Takes the promise by const reference, as resolve and reject can be called on a const handle. A
// test may call it once per pair; a second call would throw.
void settle(const Promise<void>& promise, bool failing)
{
    if (failing)
        promise.reject(makeError("boom"));
    else
        promise.resolve();
}

} // namespace

//==============================================================================
TEST(Future, ContinuationRunsInlineWhenResolvedElseInsideResolve)
{
    for (const auto& c : continuationCases())
    {
        SCOPED_TRACE(c.name);
        {
            // The outcome is stored before anyone listens. The count is read right after consume
            // returns, so a continuation handed to a queue or another thread would not reliably
            // have raised it to 1.
            auto [promise, future] = makePromise<void>();
            settle(promise, c.failing);
            int runs = 0;
            c.consume(future, [&] { ++runs; });
            EXPECT_EQ(runs, 1) << "an already resolved future runs the continuation before returning";
        }
        {
            // With the order reversed, the count must still be 0 after attaching and become 1 by
            // the time settle returns. The two checks together rule out both an early and a
            // delayed run.
            auto [promise, future] = makePromise<void>();
            int runs = 0;
            c.consume(future, [&] { ++runs; });
            EXPECT_EQ(runs, 0);
            settle(promise, c.failing);
            EXPECT_EQ(runs, 1) << "a pending future runs the continuation inside resolve";
        }
    }
}

// The value 21 becomes the string "42" in the first link, and the second link throws "bad 42". The
// third link is skipped, and its future carries the error on to wait, which rethrows it.
TEST(Future, ThenPassesValuesAndFailuresDownTheChain)
{
    auto [promise, future] = makePromise<int>();
    bool secondCalled = false;
    auto chained = future.then([](int v) { return std::to_string(v * 2); })
                       .then([](std::string s) -> int { throw std::runtime_error("bad " + s); })
                       .then([&](int) { secondCalled = true; });
    promise.resolve(21);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { chained.wait(); }), "bad 42");
    EXPECT_FALSE(secondCalled) << "f is not called for an error";
}

TEST(Future, ThenFollowsAReturnedFuture)
{
    struct Case
    {
        const char* name;
        bool innerFails;
    };
    for (const auto& c : {Case{"value", false}, Case{"error", true}})
    {
        SCOPED_TRACE(c.name);
        auto [outer, outerFuture] = makePromise<int>();
        auto [inner, innerFuture] = makePromise<std::string>();
        // The lambda holds its own copy of the handle. Both copies refer to one state, so
        // resolving inner later still reaches the future returned here.
        auto flattened = outerFuture.then([innerFuture = innerFuture](int) mutable { return innerFuture; });
        static_assert(std::is_same_v<decltype(flattened), Future<std::string>>);

        // Both stay empty until the inner pair settles, and then one of them is filled. After
        // outer.resolve(1) the lambda has run, but its result is a pending future, so neither may
        // be set yet.
        std::optional<std::string> value;
        std::exception_ptr error;
        flattened.then([&](std::string s) { value = s; })
            .catchError([&](std::exception_ptr e) { error = e; });

        outer.resolve(1);
        EXPECT_FALSE(value || error) << "waits for the returned future";
        const auto innerError = makeError("inner failed");
        if (c.innerFails)
            inner.reject(innerError);
        else
            inner.resolve("done");

        if (c.innerFails)
            EXPECT_EQ(error, innerError) << "the same exception object";
        else
            EXPECT_EQ(value, "done");
    }
}

// A lambda that owns a unique_ptr cannot be copied, so this compiles only while then moves its
// callable and its value instead of copying them. The pointers hold 5 and 37, and the sum is 42.
TEST(Future, MoveOnlyValuesAndCallables)
{
    auto [promise, future] = makePromise<std::unique_ptr<int>>();
    auto owned = std::make_unique<int>(5);
    auto sum = future.then([owned = std::move(owned)](std::unique_ptr<int> p) { return *p + *owned; });
    promise.resolve(std::make_unique<int>(37));
    EXPECT_EQ(sum.wait(), 42);
}

TEST(Future, SecondConsumerIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(Future<void>&)> consume;
    };
    // Every way of taking a result has a row, including those that would otherwise block or
    // register quietly. wait on a pending future must throw here too, since nobody else would
    // resolve it while this thread is blocked.
    const std::vector<Case> consumers{
        {"then", [](Future<void>& f) { f.then([] {}); }},
        {"then into a promise", [](Future<void>& f) { f.then(makePromise<void>().promise); }},
        {"catchError", [](Future<void>& f) { f.catchError(ignoreError); }},
        {"finally", [](Future<void>& f) { f.finally([] {}); }},
        {"transformError",
         [](Future<void>& f) { f.transformError([](std::exception_ptr e) { std::rethrow_exception(e); }); }},
        {"fork", [](Future<void>& f) { f.fork(); }},
        {"wait", [](Future<void>& f) { f.wait(); }},
        {"joinAll of a vector", [](Future<void>& f) { joinAll(std::vector<Future<void>>{f}); }},
        {"joinAll of three", [](Future<void>& f) { joinAll(f, makeResolvedFuture(), makeResolvedFuture()); }},
    };
    for (const auto& second : consumers)
    {
        SCOPED_TRACE(second.name);
        // The first consumer is in a different stage in each round: with true its continuation has
        // already run and the value is gone, with false it is registered and waiting. The refusal
        // must be the same in both.
        for (const bool resolvedFirst : {true, false})
        {
            SCOPED_TRACE(resolvedFirst ? "after the result was consumed" : "while a continuation waits");
            auto [promise, future] = makePromise<void>();
            if (resolvedFirst)
                promise.resolve();
            int firstRuns = 0;
            future.then([&] { ++firstRuns; });

            try
            {
                second.consume(future);
                FAIL() << "a second consumer must be refused";
            }
            catch (const std::logic_error& e)
            {
                EXPECT_STREQ(e.what(), "invalid state");
            }
            // In the pending round the promise is resolved only after the refused attempt. A count
            // of 1 then shows that the attempt neither replaced nor removed the waiting
            // continuation.
            if (!resolvedFirst)
                promise.resolve();
            EXPECT_EQ(firstRuns, 1) << "the first consumer keeps its continuation";
        }
    }
}

TEST(Future, SecondResolutionIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(const Promise<int>&)> settle;
    };
    const std::vector<Case> settlers{
        {"resolve", [](const Promise<int>& p) { p.resolve(2); }},
        {"reject", [](const Promise<int>& p) { p.reject(makeError("late")); }},
        {"resolve with a result", [](const Promise<int>& p) { p.resolve(Result<int>(ValueBox<int>{3})); }},
    };
    for (const auto& second : settlers)
    {
        SCOPED_TRACE(second.name);
        // With false, the value 1 is still stored when the second settlement comes, so an
        // overwrite would show up as 2, 3 or an error. With true, it has already been delivered,
        // and a second delivery would add another entry to seen.
        for (const bool consumedFirst : {false, true})
        {
            auto [promise, future] = makePromise<int>();
            std::vector<int> seen;
            if (consumedFirst)
                future.then([&](int v) { seen.push_back(v); });
            promise.resolve(1);
            try
            {
                second.settle(promise);
                FAIL() << "a second resolution must be refused";
            }
            catch (const std::logic_error& e)
            {
                EXPECT_STREQ(e.what(), "invalid state");
            }
            if (!consumedFirst)
                future.then([&](int v) { seen.push_back(v); });
            EXPECT_EQ(seen, std::vector<int>{1}) << "the first outcome stays";
        }
    }
}

// Default-constructed handles have no shared state behind them. Using one must give a logic_error,
// not a null access.
TEST(Future, EmptyHandlesAreRefused)
{
    EXPECT_THROW(Promise<int>().resolve(1), std::logic_error);
    EXPECT_THROW(Future<int>().then([](int) {}), std::logic_error);
}

//==============================================================================
TEST(Future, UnconsumedErrorIsLoggedOnceWhenItsStateDies)
{
    struct Case
    {
        const char* name;
        std::function<void()> run;
        // Counts all captured lines, not just the matching ones, so an extra message of another
        // kind fails the case as well.
        std::size_t expectedLines;
    };
    const std::vector<Case> cases{
        {"failed, then three links",
         []
         {
             auto [promise, future] = makePromise<int>();
             promise.reject(makeError("boom"));
             // The error passes through three links, and each link consumes the one before it.
             // Only the last state is left without a consumer, which is why one line is expected
             // and not four.
             future.then([](int v) { return v + 1; }).then([](int) {}).then([] { return 1; });
         },
         1},
        {"three links, then failed",
         []
         {
             auto [promise, future] = makePromise<int>();
             future.then([](int v) { return v + 1; }).then([](int) {}).then([] { return 1; });
             promise.reject(makeError("boom"));
         },
         1},
        {"a link that throws",
         [] { makeResolvedFuture(1).then([](int) -> int { throw std::runtime_error("boom"); }); }, 1},
        {"failed and never consumed", [] { makePromise<int>().promise.reject(makeError("boom")); }, 1},
        {"consumed by catchError",
         []
         {
             auto [promise, future] = makePromise<void>();
             // catchError ends the chain with a value, so no state dies holding an error. Its own
             // result is an unconsumed Future<void>, which is not worth a line.
             future.then([] {}).catchError(ignoreError);
             promise.reject(makeError("boom"));
         },
         0},
        {"consumed by wait",
         []
         {
             auto [promise, future] = makePromise<void>();
             promise.reject(makeError("boom"));
             EXPECT_ANY_THROW(future.wait());
         },
         0},
        {"value never consumed", [] { makeResolvedFuture(std::string("unused")); }, 0},
        {"promise dropped unresolved", [] { makePromise<int>().future.then([](int) {}); }, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The capture has to start before run, and run has to return before the count: the pairs
        // are local to each lambda, so their states die, and log, as it ends.
        LogLines log;
        c.run();
        EXPECT_EQ(log.lines.size(), c.expectedLines) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(log.matching(uncaughtPattern).size(), c.expectedLines);
        if (c.expectedLines == 1)
        {
            EXPECT_THAT(log.lines.front(), ::testing::HasSubstr("Uncaught exception in future: boom ("));
        }
    }
}

TEST(Future, DroppedPromiseReleasesTheWaitingContinuation)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    {
        auto [promise, future] = makePromise<int>();
        // Moving token leaves the closure as the sole owner of the integer, so watch tells whether
        // the closure still exists. A copy would keep it alive in this scope and the later expiry
        // check would fail.
        future.then([token = std::move(token), &ran](int) { ran = true; });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "what the continuation captured is released with the state";
    EXPECT_FALSE(ran);
}

//==============================================================================
TEST(Future, WaitRethrowsTheSameTypeAndText)
{
    // Not derived from std::exception, so wait must hand back the original exception and cannot
    // rely on a common base class or on what().
    struct CustomError
    {
        int code;
    };
    {
        auto future = makePromise<int>();
        future.promise.reject(makeError("disk full"));
        try
        {
            future.future.wait();
            FAIL();
        }
        catch (const std::runtime_error& e)
        {
            // typeid on a reference to a polymorphic type gives the dynamic type. A wrapper
            // derived from runtime_error would pass the catch clause but fail here.
            EXPECT_EQ(typeid(e), typeid(std::runtime_error));
            EXPECT_STREQ(e.what(), "disk full");
        }
    }
    {
        auto future = makePromise<void>();
        future.promise.reject(std::make_exception_ptr(std::out_of_range("index 7")));
        try
        {
            future.future.wait();
            FAIL();
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "index 7");
        }
    }
    {
        auto future = makePromise<std::string>();
        future.promise.reject(std::make_exception_ptr(CustomError{409}));
        try
        {
            future.future.wait();
            FAIL();
        }
        catch (const CustomError& e)
        {
            EXPECT_EQ(e.code, 409);
        }
    }
    EXPECT_EQ(makeResolvedFuture(std::string("ok")).wait(), "ok");
}

TEST(Future, FinallyRunsThenPassesTheOutcome)
{
    {
        // What finally's function captured lives until the forwarding returned:
        // a registration held that way ends only after the outcome moved on.
        std::vector<std::string> order;
        auto [promise, future] = makePromise<int>();
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        // The closure becomes the sole owner of token, as watch does not count. When the next link
        // runs, watch still sees the object, which gives "held"; once resolve has returned, the
        // closure is gone and watch has expired.
        future.finally([&order, token = std::move(token)] { order.push_back("finally"); })
            .then(
                [&](int v)
                {
                    order.push_back("next " + std::to_string(v));
                    order.push_back(watch.expired() ? "released" : "held");
                });
        promise.resolve(7);
        EXPECT_EQ(order, (std::vector<std::string>{"finally", "next 7", "held"}));
        EXPECT_TRUE(watch.expired());
    }
    {
        auto original = makeError("original");
        auto passed = makePromise<void>();
        std::exception_ptr seen;
        passed.future.finally([] {}).catchError([&](std::exception_ptr e) { seen = e; });
        passed.promise.reject(original);
        EXPECT_EQ(seen, original);
    }
    {
        // The future holds the value 1, but an exception from finally's function takes its place.
        // Without a throw, the value or the error passes through as it was.
        auto replaced = makeResolvedFuture(1).finally([] { throw std::runtime_error("cleanup failed"); });
        EXPECT_EQ(messageOf<std::runtime_error>([&] { replaced.wait(); }), "cleanup failed");
    }
}

TEST(Future, TransformErrorReplacesOnlyErrors)
{
    struct Conflict : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };
    // Translates one message into a new type and rethrows the rest. Rethrowing e itself, and not a
    // new exception, is what lets the later check compare pointers.
    const auto toConflict = [](std::exception_ptr e)
    {
        if (exceptionMessage(e) == "status 409")
            throw Conflict("retry");
        std::rethrow_exception(e);
    };

    EXPECT_EQ(makeResolvedFuture(5).transformError(toConflict).wait(), 5);

    auto replaced = makePromise<int>();
    auto r = replaced.future.transformError(toConflict);
    replaced.promise.reject(makeError("status 409"));
    EXPECT_THROW(r.wait(), Conflict);

    auto kept = makePromise<int>();
    const auto original = makeError("status 500");
    std::exception_ptr seen;
    // mapTo() drops the int, so the chain goes on as Future<void> and a void handler fits
    // catchError. The error skips that link like any other then.
    kept.future.transformError(toConflict).then(mapTo()).catchError([&](std::exception_ptr e) { seen = e; });
    kept.promise.reject(original);
    EXPECT_EQ(seen, original) << "a rethrown error is the same object";

    // A transformer that returns instead of throwing leaves the error as it was.
    auto returned = makePromise<void>();
    // seen still holds original from the case before. Without this reset the final comparison
    // would pass even if the handler never ran.
    seen = nullptr;
    returned.future.transformError([](std::exception_ptr) {})
        .catchError([&](std::exception_ptr e) { seen = e; });
    returned.promise.reject(original);
    EXPECT_EQ(seen, original);
}

TEST(Future, ForkGivesBothTheSameOutcomeFirstThenSecond)
{
    for (const bool failing : {false, true})
    {
        SCOPED_TRACE(failing ? "error" : "value");
        auto [promise, future] = makePromise<void>();
        auto [first, second] = future.fork();
        std::vector<std::pair<int, std::exception_ptr>> seen;
        // One of the two handlers records an entry: then for a value, catchError for an error that
        // skipped then. The number tells the branches apart, so the order of entries shows which
        // branch was served first.
        first.then([&] { seen.emplace_back(1, nullptr); })
            .catchError([&](std::exception_ptr e) { seen.emplace_back(1, e); });
        second.then([&] { seen.emplace_back(2, nullptr); })
            .catchError([&](std::exception_ptr e) { seen.emplace_back(2, e); });
        settle(promise, failing);
        // ASSERT stops the test here if an entry is missing, because the next lines index both.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, 1);
        EXPECT_EQ(seen[1].first, 2);
        EXPECT_EQ(seen[0].second, seen[1].second) << "the same exception_ptr";
        EXPECT_EQ(seen[0].second == nullptr, !failing);
    }
}

//==============================================================================
TEST(Future, JoinAllVectorKeepsInputOrder)
{
    std::vector<PromiseAndFuture<int>> inputs(3);
    for (auto& input : inputs)
        input = makePromise<int>();
    // The vector holds copies of the handles, and each copy shares its state with the original.
    // joinAll becomes the one consumer of those states, so the futures left in inputs must not be
    // used again.
    auto joined = joinAll(std::vector<Future<int>>{inputs[0].future, inputs[1].future, inputs[2].future});
    std::optional<std::vector<int>> result;
    joined.then([&](std::vector<int> v) { result = std::move(v); });

    // Resolved in the order 2, 0, 1, which differs from the input order. The result {1, 2, 3} can
    // only come out right if values are placed by index and not by arrival.
    inputs[2].promise.resolve(3);
    inputs[0].promise.resolve(1);
    EXPECT_FALSE(result) << "waits for the last missing value";
    inputs[1].promise.resolve(2);
    EXPECT_EQ(result, (std::vector<int>{1, 2, 3}));
}

// The second input fails first and rejects the joined future at once. The first input's error then
// has no one to go to, so it is logged, while the third input's late value is dropped without a
// line. That makes one line in total.
TEST(Future, JoinAllFirstErrorWinsAndLaterOnesAreLogged)
{
    LogLines log;
    std::vector<PromiseAndFuture<int>> inputs(3);
    for (auto& input : inputs)
        input = makePromise<int>();
    auto joined = joinAll(std::vector<Future<int>>{inputs[0].future, inputs[1].future, inputs[2].future});
    std::exception_ptr seen;
    joined.then(mapTo()).catchError([&](std::exception_ptr e) { seen = e; });

    const auto first = makeError("second input failed");
    inputs[1].promise.reject(first);
    EXPECT_EQ(seen, first) << "rejected at once, while other inputs are pending";
    inputs[0].promise.reject(makeError("first input failed"));
    inputs[2].promise.resolve(3);

    EXPECT_EQ(log.lines.size(), 1u) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(
        log.matching(R"(ERROR: Subsequent error ignored in joinAll: first input failed \(future\.h:\d+\))")
            .size(),
        1u);
}

TEST(Future, JoinAllForms)
{
    // With no inputs there is no last value to trigger the result, so joinAll has to resolve by
    // itself. Otherwise both waits would block forever.
    EXPECT_TRUE(joinAll(std::vector<Future<int>>{}).wait().empty()) << "empty vector";
    joinAll(std::vector<Future<void>>{}).wait();

    {
        auto a = makePromise<void>();
        auto b = makePromise<void>();
        bool done = false;
        joinAll(std::vector<Future<void>>{a.future, b.future}).then([&] { done = true; });
        b.promise.resolve();
        EXPECT_FALSE(done);
        a.promise.resolve();
        EXPECT_TRUE(done);
    }
    {
        auto a = makePromise<void>();
        auto b = makePromise<void>();
        auto c = makePromise<void>();
        bool done = false;
        joinAll(a.future, b.future, c.future).then([&] { done = true; });
        c.promise.resolve();
        a.promise.resolve();
        EXPECT_FALSE(done);
        b.promise.resolve();
        EXPECT_TRUE(done);
    }
    {
        auto a = makePromise<int>();
        auto b = makePromise<std::string>();
        // The third input is already resolved and cannot be copied, so its value must be stored at
        // once and moved into the tuple. The tuple follows argument order, although b is resolved
        // before a.
        auto joined = joinAll(a.future, b.future, makeResolvedFuture(std::make_unique<int>(9)));
        static_assert(
            std::is_same_v<decltype(joined), Future<std::tuple<int, std::string, std::unique_ptr<int>>>>);
        b.promise.resolve("two");
        a.promise.resolve(1);
        auto [x, y, z] = joined.wait();
        EXPECT_EQ(x, 1);
        EXPECT_EQ(y, "two");
        EXPECT_EQ(*z, 9);
    }
    {
        // A fixed list fails like the vector form: the first error, at once.
        auto a = makePromise<int>();
        auto b = makePromise<double>();
        auto joined = joinAll(a.future, b.future);
        b.promise.reject(makeError("no double"));
        // a is still pending here. If joinAll waited for all inputs before failing, this wait
        // would never return, as a is resolved only on the next line, which must be accepted
        // without an exception.
        EXPECT_THROW(joined.wait(), std::runtime_error);
        a.promise.resolve(1);
    }
}

//==============================================================================
TEST(Future, Helpers)
{
    struct Case
    {
        const char* name;
        std::exception_ptr error;
        const char* message;
    };
    for (const auto& c : {Case{"std::exception", makeError("broken pipe"), "broken pipe"},
                          Case{"integer", std::make_exception_ptr(42), "Unknown exception"},
                          Case{"null", nullptr, "Unknown exception"}})
        EXPECT_EQ(exceptionMessage(c.error), c.message) << c.name;

    std::string text = "before";
    const std::string& ref = text;
    // ref is a reference to text. Had mapTo kept the reference, the result would be "after",
    // because text changes before the continuation runs.
    auto mapped = mapTo(ref);
    text = "after";
    EXPECT_EQ(makeResolvedFuture(1).then(mapped).wait(), "before")
        << "captured by value when mapTo is called";
    static_assert(std::is_same_v<decltype(makeResolvedFuture(1).then(mapTo())), Future<void>>);

    const std::string a = "a";
    // The result comes first and the extra values follow it, giving (7, "a", 2.5). The const
    // string is stored as a plain std::string copy.
    auto tuple = makeResolvedFuture(7).then(concatResult(a, 2.5)).wait();
    EXPECT_EQ(tuple, std::make_tuple(7, std::string("a"), 2.5));

    makeResolvedFuture<void>().wait();
    makeResolvedFuture().wait();
}

//==============================================================================
TEST(FutureConcurrency, ContinuationRunsOnWhicheverThreadCompletesThePair)
{
    for (const auto& c : continuationCases())
    {
        SCOPED_TRACE(c.name);
        {
            // Attached first: runs on the resolving thread.
            auto [promise, future] = makePromise<void>();
            std::thread::id ranOn;
            c.consume(future, [&] { ranOn = std::this_thread::get_id(); });
            std::thread::id resolver;
            // resolver and ranOn are written on the new thread and read after join, which orders
            // the accesses. The promise is copied into the closure, so the thread uses a handle of
            // its own.
            std::thread t(
                [&, promise = promise]
                {
                    resolver = std::this_thread::get_id();
                    settle(promise, c.failing);
                });
            t.join();
            EXPECT_EQ(ranOn, resolver);
        }
        {
            // Resolved first on another thread: runs on the attaching thread.
            auto [promise, future] = makePromise<void>();
            std::thread t([&, promise = promise] { settle(promise, c.failing); });
            t.join();
            std::thread::id ranOn;
            c.consume(future, [&] { ranOn = std::this_thread::get_id(); });
            EXPECT_EQ(ranOn, std::this_thread::get_id());
        }
    }
}

TEST(FutureConcurrency, JoinAllResolvesOnTheThreadOfTheLastMissingValue)
{
    std::vector<PromiseAndFuture<int>> inputs(3);
    for (auto& input : inputs)
        input = makePromise<int>();
    auto joined = joinAll(std::vector<Future<int>>{inputs[0].future, inputs[1].future, inputs[2].future});
    std::thread::id joinedOn;
    std::vector<int> values;
    joined.then(
        [&](std::vector<int> v)
        {
            joinedOn = std::this_thread::get_id();
            values = std::move(v);
        });

    std::thread::id secondInputThread;
    // Each thread is joined before the next one starts, so the order 2, 0, 1 is fixed and index 1
    // supplies the last missing value. The joined continuation must therefore run on that thread.
    for (const int index : {2, 0, 1})
    {
        std::thread t(
            [&, index]
            {
                if (index == 1)
                    secondInputThread = std::this_thread::get_id();
                inputs[static_cast<std::size_t>(index)].promise.resolve(index + 1);
            });
        t.join();
    }
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(joinedOn, secondInputThread);
}

TEST(FutureConcurrency, ResolveRacingAttachRunsEachContinuationOnce)
{
    constexpr int rounds = 2000;
    std::atomic<int> runs{0};
    std::atomic<long> sum{0};
    for (int i = 0; i < rounds; ++i)
    {
        auto [promise, future] = makePromise<int>();
        // Both threads meet here just before one resolves and the other attaches, so that over the
        // 2000 rounds either side may come first.
        std::barrier start(2);
        std::thread resolver(
            [&, promise = promise, i]
            {
                start.arrive_and_wait();
                promise.resolve(i);
            });
        start.arrive_and_wait();
        future.then([](int v) { return v * 2; })
            .then(
                [&](int v)
                {
                    // Atomic counters, as the continuation may run on either thread.
                    runs.fetch_add(1);
                    sum.fetch_add(v);
                });
        resolver.join();
    }
    EXPECT_EQ(runs.load(), rounds);
    // Round i contributes 2 * i, so the sum is 2 * (0 + ... + 1999) = 2000 * 1999 = 3998000. A
    // value delivered to the wrong round or lost would change it even if the run count were right.
    EXPECT_EQ(sum.load(), static_cast<long>(rounds) * (rounds - 1));
}

TEST(FutureConcurrency, WaitBlocksUntilAnotherThreadResolves)
{
    for (int i = 0; i < 200; ++i)
    {
        auto [promise, future] = makePromise<std::string>();
        // The thread may resolve before or after wait begins, and both orders must give the same
        // string. A missed wake-up would show up as a hang.
        std::thread resolver([promise = promise, i] { promise.resolve("value " + std::to_string(i)); });
        EXPECT_EQ(future.wait(), "value " + std::to_string(i));
        resolver.join();
    }
}

// A bounded wait hands back what arrived in time, and a time-out when nothing
// did: a dropped promise or work that never answers must not hold the waiter.
TEST(Future, WaitForReturnsTheOutcomeOrTimesOut)
{
    using namespace std::chrono_literals;
    {
        auto [promise, future] = makePromise<int>();
        promise.resolve(7);
        EXPECT_EQ(future.waitFor(1ms), 7);
    }
    {
        auto [promise, future] = makePromise<void>();
        promise.reject(makeError("disk full"));
        EXPECT_THROW(
            {
                try
                {
                    future.waitFor(1s);
                }
                catch (const std::runtime_error& e)
                {
                    EXPECT_STREQ(e.what(), "disk full");
                    // The text is checked inside and the exception is thrown on, so that
                    // EXPECT_THROW can check the type as well.
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        Future<int> future;
        {
            // The pair dies at the end of this block, and future alone keeps the state. A dropped
            // promise does not settle it, so the wait has to run into its limit.
            auto pair = makePromise<int>();
            future = pair.future; // the promise is dropped unsettled
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(future.waitFor(50ms), WaitTimeout);
        // Only the lower bound is checked, because a busy machine may wake the thread later.
        // steady_clock is not affected by changes to the system time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    }
}

// The outcome that comes after the waiter gave up lands in state the waiter
// no longer owns; a late error is still reported.
TEST(FutureConcurrency, AnOutcomeAfterATimeOutIsDroppedSafely)
{
    using namespace std::chrono_literals;
    LogLines log;
    for (int i = 0; i < 50; ++i)
    {
        auto [promise, future] = makePromise<std::string>();
        std::thread late([promise = promise, i]
                         {
                             // The delay runs from 0 to 200 microseconds against a limit of 0 or 1
                             // ms, so some outcomes may arrive in time and others after the waiter
                             // left. Even rounds send a value and odd rounds an error.
                             std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 5)));
                             if (i % 2 == 0)
                                 promise.resolve(std::string(1000, 'x'));
                             else
                                 promise.reject(makeError("late failure"));
                         });
        try
        {
            future.waitFor(i % 3 == 0 ? 0ms : 1ms);
        }
        catch (const std::exception&)
        {
        }
        late.join();
    }
    // How many errors come too late depends on timing, so the number of lines is not checked, only
    // that each one carries the expected text.
    for (const auto& line : log.matching(".*Uncaught exception in future.*"))
        EXPECT_NE(line.find("late failure"), std::string::npos) << line;
}

TEST(FutureConcurrency, JoinAllUnderManyResolvingThreads)
{
    constexpr std::size_t inputCount = 256;
    constexpr std::size_t threadCount = 8;
    std::vector<PromiseAndFuture<std::size_t>> inputs(inputCount);
    std::vector<Future<std::size_t>> futures;
    for (auto& input : inputs)
    {
        input = makePromise<std::size_t>();
        futures.push_back(input.future);
    }
    auto joined = joinAll(std::move(futures));
    // The vector was moved into joinAll, so the states are no longer held from here.
    EXPECT_TRUE(futures.empty());

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Each thread takes every eighth input: thread 3 resolves 3, 11, 19 and so on up
                // to 251. No index is shared, so no promise is resolved twice.
                for (std::size_t i = t; i < inputCount; i += threadCount)
                    inputs[i].promise.resolve(i * 10);
            });
    auto values = joined.wait();
    for (auto& thread : threads)
        thread.join();

    ASSERT_EQ(values.size(), inputCount);
    for (std::size_t i = 0; i < inputCount; ++i)
        EXPECT_EQ(values[i], i * 10);
}

TEST(FutureConcurrency, JoinAllConcurrentFailuresRejectOnce)
{
    LogLines log;
    constexpr int threadCount = 8;
    std::vector<PromiseAndFuture<void>> inputs(threadCount);
    std::vector<Future<void>> futures;
    for (auto& input : inputs)
    {
        input = makePromise<void>();
        futures.push_back(input.future);
    }
    std::atomic<int> rejections{0};
    joinAll(std::move(futures)).catchError([&](std::exception_ptr) { rejections.fetch_add(1); });

    // Counts the eight rejecting threads and not the main one, which only joins them. Adding or
    // removing a thread without changing this number would block the rest.
    std::barrier start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                start.arrive_and_wait();
                inputs[static_cast<std::size_t>(t)].promise.reject(makeError("failure " + std::to_string(t)));
            });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(rejections.load(), 1);
    // One of the eight errors rejects the result and the other seven are logged. \d is enough for
    // the thread numbers 0 to 7; more than ten threads would need \d+.
    EXPECT_EQ(
        log.matching(R"(ERROR: Subsequent error ignored in joinAll: failure \d \(future\.h:\d+\))").size(),
        static_cast<std::size_t>(threadCount - 1));
}

} // namespace futureTest
