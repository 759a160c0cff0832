/*
 * Collects state mutations under a mutex and later runs them one by one against a component tree.
 * dispatch stores a copy and triggers postApply; applyPending takes the whole batch and hands each
 * entry to apply, which reads the state, computes its successor and writes it back. Mutations and
 * renders run with the mutex released, so they may dispatch again.
 */
#include "ui/core/component/uiStateMutationQueue.h"

#include "core/logging.h"

#include <any>
#include <exception>
#include <utility>

UIStateMutationQueue::UIStateMutationQueue(std::function<void()> post) : postApply(std::move(post)) {}

ComponentContext::StateMutationDispatch UIStateMutationQueue::dispatchFunction()
{
    return [this](const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                  const std::type_info& stateType, const std::vector<ComparableAny>& args)
    { dispatch(path, mutation, stateType, args); };
}

void UIStateMutationQueue::dispatch(const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                                    const std::type_info& stateType, const std::vector<ComparableAny>& args)
{
    // The copies are made before the lock is taken. Keeping only a pointer to the type is enough,
    // since type_info objects live until the program ends.
    Pending pending{path, mutation, &stateType, args};
    bool post = false;
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(pending));
        // The exchange yields the old flag: a first dispatch sees false and posts, a second one
        // before the apply sees true and only queues.
        post = !std::exchange(applyPosted, true);
    }
    // Called after unlocking, because a postApply that ran applyPending directly would otherwise
    // lock the same mutex twice.
    if (post && postApply)
        postApply();
}

bool UIStateMutationQueue::applyPending(NativeComponent& root)
{
    std::vector<Pending> work;
    {
        std::lock_guard lock(mutex);
        // Emptying the queue and clearing the flag under one lock means a dispatch made during the
        // loop below lands in the next batch and posts again.
        work.swap(queue);
        applyPosted = false;
    }
    bool renderDue = false;
    for (const Pending& pending : work)
    {
        try
        {
            // apply stands on the left so that it still runs once renderDue is true; swapped, the
            // short circuit would skip later mutations.
            renderDue = apply(root, pending) || renderDue;
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("Exception while applying UI state mutation: " << e.what());
        }
    }
    return renderDue;
}

bool UIStateMutationQueue::apply(NativeComponent& root, const Pending& pending)
{
    const std::optional<ComparableAny> current = root.getStateByPath({pending.path, 0});
    if (!current)
        return false;
    if (current->value.type() != *pending.stateType)
    {
        LOG_WARNING("State type mismatch in dispatchUIStateMutation");
        return false;
    }

    std::vector<ComparableAny> args;
    args.reserve(1 + pending.args.size());
    args.push_back(*current);
    args.insert(args.end(), pending.args.begin(), pending.args.end());
    // A result of another type, such as the std::monostate of a void mutation on an int state,
    // must not be stored; the throw ends in applyPending's log.
    std::any result = pending.mutation.invoke(args);
    // The new state keeps the equality of the state it replaces.
    if (result.type() != *pending.stateType)
        throw std::bad_any_cast();
    ComparableAny next;
    next.value = std::move(result);
    next.equalFn = current->equalFn;

    if (!root.setStateByPath({pending.path, 0}, next))
        LOG_ERROR("Failed to set state after mutation");
    return true;
}
