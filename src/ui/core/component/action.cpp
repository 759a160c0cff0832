/*
 * Runs an action by visiting its stored alternative with a Runner that carries the component
 * context and the event's arguments. Leaf alternatives do nothing, call a function or hand work to
 * one of the context's two dispatch hooks, while the combining ones call invoke again on the
 * actions they hold. Exceptions travel up through that recursion; the logging helper at the end is
 * where dispatchAction stops them.
 */
#include "ui/core/component/action.h"

#include "core/logging.h"

#include <stdexcept>

namespace
{
// Needs a call operator for each alternative of ActionBase::Storage, as std::visit demands. It
// holds references only, so it must not outlive the invoke call that creates it.
struct Runner
{
    const ComponentContext& context;
    const std::vector<ComparableAny>& args;

    void operator()(std::monostate) const {}
    void operator()(const ActionBase::Named&) const {}

    void operator()(const ActionBase::External& external) const
    {
        if (!context.dispatchExternalAction)
            throw std::runtime_error("dispatchExternalAction not set");
        // The record is built before the hook is called, so an argument that is missing or of the
        // wrong type throws and nothing is dispatched.
        const ComparableAny record = external.maker(args);
        context.dispatchExternalAction(record);
    }

    void operator()(const ActionBase::StateMutation& mutation) const
    {
        if (!context.dispatchUIStateMutation)
            throw std::runtime_error("dispatchUIStateMutation not set");
        // The mutation is passed on, not run here; args holds the event's values without the
        // current state.
        context.dispatchUIStateMutation(mutation.path, mutation.mutation, *mutation.stateType, args);
    }

    void operator()(const ActionBase::Callback& callback) const { callback.function.invoke(args); }

    void operator()(const ActionBase::ActionCallback& callback) const
    {
        // Exactly an Action<>, else std::bad_any_cast.
        const Action<> next = std::any_cast<Action<>>(callback.function.invoke(args));
        // The event's arguments were used up by the function, so the returned action gets an empty
        // list.
        next.invoke(context, {});
    }

    void operator()(const actionDetail::HeapValue<ActionBase::Sequence>& sequence) const
    {
        sequence->first.invoke(context, args);
        // If this throws, the effects of first remain.
        sequence->second.invoke(context, args);
    }

    void operator()(const actionDetail::HeapValue<ActionBase::BoundArgs>& bound) const
    {
        // Bound values a and b with an event argument c give inner the list a, b, c.
        std::vector<ComparableAny> all;
        all.reserve(bound->bound.size() + args.size());
        all.insert(all.end(), bound->bound.begin(), bound->bound.end());
        all.insert(all.end(), args.begin(), args.end());
        bound->inner.invoke(context, all);
    }

    void operator()(const actionDetail::HeapValue<ActionBase::DroppedArgs>& dropped) const
    {
        // dropArgs rejects negative counts at compile time, so its values survive the cast to an
        // unsigned type.
        const auto front = static_cast<std::size_t>(dropped->dropFront);
        const auto back = static_cast<std::size_t>(dropped->dropBack);
        // Without this check the two iterators below could cross. Four arguments with front 1 and
        // back 2 keep only index 1; dropping exactly all of them gives an empty list.
        if (args.size() < front + back)
            throw std::runtime_error("not enough args to drop");
        const std::vector<ComparableAny> kept(args.begin() + static_cast<std::ptrdiff_t>(front),
                                              args.end() - static_cast<std::ptrdiff_t>(back));
        dropped->inner.invoke(context, kept);
    }
};
} // namespace

void ActionBase::invoke(const ComponentContext& context, const std::vector<ComparableAny>& args) const
{
    std::visit(Runner{context, args}, storage);
}

bool operator==(const ActionBase& a, const ActionBase& b)
{
    // The variant's equality: alternative first (two valueless variants are
    // equal), then the held data.
    return a.storage == b.storage;
}

namespace actionDetail
{
// Takes a plain function pointer and an untyped state pointer, so one compiled function serves
// every dispatchAction instantiation. Being noexcept, it would end the process if an exception got
// out, which is why the logging has its own try blocks.
void runLoggingExceptions(const char* lead, const char* name, void (*body)(void*), void* state) noexcept
{
    try
    {
        body(state);
    }
    catch (const std::exception& e)
    {
        try
        {
            LOG_ERROR(lead << name << ": " << e.what());
        }
        catch (...)
        {
            // Not even the log line could be built; the event still returns.
        }
    }
    catch (...)
    {
        // What was thrown here does not derive from std::exception, so there is no text to log.
        try
        {
            LOG_ERROR(lead << name << ": unknown exception");
        }
        catch (...)
        {
        }
    }
}
} // namespace actionDetail
