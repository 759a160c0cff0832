#pragma once

// Triggers carry events that are not changes of a component's own State: a
// composite opens its popup menu, a row starts a drag, the editor pushes meter
// readings to their natives without rendering anything.
//
// - TriggerState<Args...>: an event source with numbered listeners, always
//   owned through std::shared_ptr (made only by create()).
// - TriggerBinding: the handle of one subscription; it owns its listener and
//   removes it when released, destroyed or assigned over.
// - Trigger<Args...>: a state paired with the Action that fires it; equal when
//   the state is the same object and the fire Actions are equal.
//
// A fire tolerates listeners that change the listener list while it runs
// (subscribing, unsubscribing themselves or others, destroying components
// that hold bindings, firing the same state again): a listener removed during
// a fire is not called later in it, one added during a fire is first called
// by the next fire, and a running listener's callable is kept until the
// outermost fire ends. A fire that changes nothing allocates nothing: the
// editor fires its meter states 30 times a second.
//
// Message thread only; nothing here locks.

#include "ui/core/component/action.h"
#include "ui/core/component/typeErasedFunction.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class TriggerBinding;

// Lets a binding remove its listener without knowing the argument types.
class TriggerStateBase
{
public:
    virtual ~TriggerStateBase() = default;
    // Removes the listener; nothing happens when there is none under that id.
    virtual void unsubscribe(std::uint64_t listenerId) = 0;
};

template <typename... Args>
class TriggerState : public std::enable_shared_from_this<TriggerState<Args...>>, public TriggerStateBase
{
public:
    using Listener = std::function<void(const Args&...)>;

    // No listeners; the first subscriber gets id 0.
    static std::shared_ptr<TriggerState> create() { return std::shared_ptr<TriggerState>(new TriggerState()); }

    TriggerState(const TriggerState&) = delete;
    TriggerState& operator=(const TriggerState&) = delete;

    // Adds the listener under the next id (ids are never reused) and returns
    // the binding that owns it.
    TriggerBinding subscribe(Listener listener);

    void unsubscribe(std::uint64_t listenerId) override
    {
        const auto found = std::lower_bound(listeners.begin(), listeners.end(), listenerId,
                                            [](const Entry& e, std::uint64_t id) { return e.id < id; });
        if (found == listeners.end() || found->id != listenerId || found->removed)
            return;
        found->removed = true;
        if (fireDepth == 0)
            dropRemoved();
    }

    // Calls every listener present when the fire began and not removed since,
    // in subscription order, with the arguments by reference. Catches nothing:
    // an exception from a listener ends the fire and goes to the caller.
    void fire(const Args&... args)
    {
        // The state outlives this call even if a listener lets go of every
        // other owner.
        const std::shared_ptr<TriggerState> self = this->shared_from_this();
        const FireScope scope(*this);
        const std::size_t count = listeners.size();
        for (std::size_t i = 0; i < count; ++i)
        {
            // The callable lives on the heap: the list may grow (and move its
            // entries) while it runs.
            const Entry& entry = listeners[i];
            if (entry.removed)
                continue;
            const Listener& listener = *entry.callable;
            listener(args...);
        }
    }

    // Listeners subscribed and not removed.
    std::size_t listenerCount() const
    {
        return static_cast<std::size_t>(
            std::count_if(listeners.begin(), listeners.end(), [](const Entry& e) { return !e.removed; }));
    }

    std::uint64_t getNextListenerId() const { return nextListenerId; }

private:
    TriggerState() = default;

    struct Entry
    {
        std::uint64_t id = 0;
        std::unique_ptr<Listener> callable;
        bool removed = false;
    };

    // Counts nested fires; the outermost one drops the listeners removed
    // while it ran, once none of them is running any more.
    struct FireScope
    {
        explicit FireScope(TriggerState& s) : state(s) { ++state.fireDepth; }
        ~FireScope()
        {
            if (--state.fireDepth == 0)
                state.dropRemoved();
        }
        FireScope(const FireScope&) = delete;
        FireScope& operator=(const FireScope&) = delete;
        TriggerState& state;
    };

    // Destroys the callables of removed listeners, then their entries. A
    // callable's captures may hold bindings to this very state: what their
    // destruction unsubscribes is only marked (and picked up by the next
    // round) and what it subscribes is appended, so no entry moves while a
    // callable is being destroyed.
    void dropRemoved() noexcept
    {
        bool destroyedAny = true;
        while (destroyedAny)
        {
            destroyedAny = false;
            ++fireDepth;
            for (std::size_t i = 0; i < listeners.size(); ++i)
                if (listeners[i].removed && listeners[i].callable)
                {
                    std::unique_ptr<Listener> doomed = std::move(listeners[i].callable);
                    doomed.reset();
                    destroyedAny = true;
                }
            --fireDepth;
        }
        std::erase_if(listeners, [](const Entry& e) { return e.removed; });
    }

    std::uint64_t nextListenerId = 0;
    // In id order: ids only grow, so new entries go to the end.
    std::vector<Entry> listeners;
    int fireDepth = 0;
};

// One subscription. Moved, never copied. While `state` is set the listener
// stays subscribed; release (also by the destructor or by assigning another
// binding over this one) removes it.
class TriggerBinding
{
public:
    TriggerBinding() = default;
    TriggerBinding(std::shared_ptr<TriggerStateBase> subscribedTo, std::uint64_t id)
        : state(std::move(subscribedTo)), listenerId(id)
    {
    }
    TriggerBinding(TriggerBinding&& other) noexcept
        : state(std::move(other.state)), listenerId(other.listenerId)
    {
        other.state.reset();
    }
    // Releases this binding's own subscription first; assigning a binding to
    // itself changes nothing. The source is left empty, its id as it was.
    TriggerBinding& operator=(TriggerBinding&& other) noexcept
    {
        if (this == &other)
            return *this;
        release();
        state = std::move(other.state);
        other.state.reset();
        listenerId = other.listenerId;
        return *this;
    }
    TriggerBinding(const TriggerBinding&) = delete;
    TriggerBinding& operator=(const TriggerBinding&) = delete;
    ~TriggerBinding() { release(); }

    // Removes the listener and empties `state`; the id keeps its value.
    // Nothing happens when the binding is empty.
    void release() noexcept
    {
        if (!state)
            return;
        // Emptied first: an unsubscribe that drops the last owner of the
        // state must not find this binding still pointing at it.
        const std::shared_ptr<TriggerStateBase> from = std::move(state);
        state.reset();
        from->unsubscribe(listenerId);
    }

    bool isSubscribed() const { return state != nullptr; }
    const std::shared_ptr<TriggerStateBase>& getState() const { return state; }
    std::uint64_t getListenerId() const { return listenerId; }

private:
    std::shared_ptr<TriggerStateBase> state;
    std::uint64_t listenerId = 0;
};

template <typename... Args> TriggerBinding TriggerState<Args...>::subscribe(Listener listener)
{
    const std::uint64_t id = nextListenerId;
    listeners.push_back(Entry{id, std::make_unique<Listener>(std::move(listener)), false});
    ++nextListenerId;
    return TriggerBinding(this->shared_from_this(), id);
}

namespace triggerDetail
{
// The function of a trigger's fire Action: its own copy of the shared owner
// keeps the state alive for the whole fire.
template <typename... Args>
void fireState(std::shared_ptr<TriggerState<Args...>> state, const Args&... args)
{
    state->fire(args...);
}
} // namespace triggerDetail

// A trigger state with the Action that fires it.
template <typename... Args> struct Trigger
{
    std::shared_ptr<TriggerState<Args...>> state;
    Action<Args...> fire;

    // The Action that fires `firing`; equal for the same state object.
    static Action<Args...> fireActionFor(const std::shared_ptr<TriggerState<Args...>>& firing)
    {
        return Action<Args...>(TypeErasedFunction::bind(&triggerDetail::fireState<Args...>, firing));
    }

    friend bool operator==(const Trigger& a, const Trigger& b)
    {
        return a.state == b.state && a.fire == b.fire;
    }
};
