/*
 * Checks that state mutations are collected in a queue, announced by a single post until they are
 * applied, and then run in turn on a component tree. applyPending reads the state at a mutation's
 * path, runs the mutation and stores the result back in the tree. The post callback only counts
 * here, so the tests call applyPending themselves.
 */
#include "ui/core/component/uiStateMutationQueue.h"

#include "ui/core/component/renderContext.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace uiStateMutationQueueTest
{
namespace
{
int addOne(const int& state)
{
    return state + 1;
}

// A tree of one composite at the empty path, holding an int.
struct OneState : NativeComponent
{
    OneState() : NativeComponent(ComponentContext()) {}
    SizeHint getIntrinsicSize() const override { return {}; }
    std::optional<ComparableAny> getStateByPath(StatePathRef path) const override
    {
        // For the empty path this is 0 == 0 and gives the state; a path with keys left to match
        // gives nullopt.
        return path.index == static_cast<int>(path.keys.size()) ? std::optional(state) : std::nullopt;
    }
    bool setStateByPath(StatePathRef, const ComparableAny& next) override
    {
        state = next;
        ++stores;
        return true;
    }
    ComparableAny state{0};
    int stores = 0;
};

TEST(UIStateMutationQueue, OneApplyIsPostedWhileOneIsPending)
{
    int posts = 0;
    UIStateMutationQueue queue([&] { ++posts; });
    ComponentContext context;
    context.dispatchUIStateMutation = queue.dispatchFunction();
    const int zero = 0;
    const Action<> increment = RenderContext<int>{zero, context}.mutation(&addOne);

    dispatchAction(context, increment);
    dispatchAction(context, increment);
    EXPECT_EQ(posts, 1);

    OneState tree;
    EXPECT_TRUE(queue.applyPending(tree));
    EXPECT_EQ(std::any_cast<int>(tree.state.value), 2);
    // One store per mutation: the second starts from what the first stored, 0 to 1 to 2.
    EXPECT_EQ(tree.stores, 2);
    EXPECT_FALSE(queue.applyPending(tree)) << "the queue was drained";

    dispatchAction(context, increment);
    // Draining the queue ended the pending phase, so the next dispatch posts again.
    EXPECT_EQ(posts, 2);
    // The stored state keeps the equality of the state it replaced.
    queue.applyPending(tree);
    EXPECT_TRUE(tree.state == ComparableAny(3));
}

TEST(UIStateMutationQueueConcurrency, DispatchesFromSeveralThreadsAreAllAppliedInOnePost)
{
    int posts = 0;
    UIStateMutationQueue queue([&] { ++posts; });
    const TypeErasedFunction mutation =
        TypeErasedFunction::bind(&renderContextDetail::applySetter<int>, &addOne);

    // 4 * 500 = 2000 increments, so a single lost dispatch would show in the final state.
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&]
            {
                for (int i = 0; i < perThread; ++i)
                    queue.dispatch({}, mutation, typeid(int), {});
            });
    for (auto& worker : workers)
        worker.join();

    // A plain int is enough for posts: it is read after the joins and written by one dispatch
    // only.
    EXPECT_EQ(posts, 1);
    OneState tree;
    queue.applyPending(tree);
    EXPECT_EQ(std::any_cast<int>(tree.state.value), threads * perThread);
}

} // namespace

} // namespace uiStateMutationQueueTest
