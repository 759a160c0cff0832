#pragma once

// LifetimeGuard: for a service whose asynchronous chains refer to the service
// itself. The continuations of a chain capture a LifetimeGuard::Ref instead of
// owning the service, and run each of their steps through it: a step runs only
// while the service lives. The service closes the guard first thing in its
// destructor; from then on every step is dropped (it throws OwnerGone), and
// close waits only for steps that are running at that moment, never for work
// that has not reached its next step (a request, a database task): teardown
// does not wait on the network.
//
// A chain's captures must own nothing that would end a service on the wrong
// thread (the last reference to the database, say): the service's own members
// hold the services it uses, and they are released on the destroying thread.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qdx::core
{

// What a step throws once its owner is gone.
class OwnerGone : public std::runtime_error
{
public:
    OwnerGone() : std::runtime_error("Shutting down") {}
};

class LifetimeGuard
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable idle;
        bool open = true;
        std::size_t running = 0;
    };

public:
    class Ref
    {
    public:
        // Runs step and returns what it returns while the owner lives; throws
        // OwnerGone, without running it, once the owner has closed the guard.
        template <typename F> decltype(auto) operator()(F&& step) const
        {
            {
                std::lock_guard lock(state->mutex);
                if (!state->open)
                    throw OwnerGone();
                ++state->running;
            }
            const Leave leave{state.get()};
            return std::forward<F>(step)();
        }

    private:
        friend class LifetimeGuard;
        explicit Ref(std::shared_ptr<State> s) : state(std::move(s)) {}

        struct Leave
        {
            State* state;
            ~Leave()
            {
                std::lock_guard lock(state->mutex);
                if (--state->running == 0)
                    state->idle.notify_all();
            }
        };

        std::shared_ptr<State> state;
    };

    LifetimeGuard() = default;
    ~LifetimeGuard() { close(); }
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    Ref ref() const { return Ref(state); }

    // Stops every later step and waits for the running ones. Never from
    // inside a step of this guard (it would wait for itself).
    void close()
    {
        std::unique_lock lock(state->mutex);
        state->open = false;
        state->idle.wait(lock, [this] { return state->running == 0; });
    }

private:
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace qdx::core
