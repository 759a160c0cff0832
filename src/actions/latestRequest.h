#pragma once

// The last request asked for wins. Work that asks a service for something
// and applies the answer later (an audition's trained model, a library item
// to load) can be asked for again before the first answer arrives, and the
// answers may arrive in any order. Each request draws a ticket when it
// starts; when its answer arrives it is applied only if no later ticket has
// been drawn meanwhile, so the user always ends up with what they asked for
// last, never with a slower, older answer.
//
// Any thread; wait-free.

#include <atomic>
#include <cstdint>
#include <map>

namespace actions
{

class LatestRequest
{
public:
    using Ticket = std::uint64_t;

    // A new ticket; every ticket drawn before it stops being the latest.
    Ticket draw() noexcept { return latest.fetch_add(1, std::memory_order_acq_rel) + 1; }

    // Whether no ticket was drawn after this one.
    bool isLatest(Ticket ticket) const noexcept { return latest.load(std::memory_order_acquire) == ticket; }

private:
    std::atomic<Ticket> latest{0};
};

// The same rule for requests whose target is known only once the answer is
// there: a library item turns out to be a whole preset or the block of one
// slot only when its record has been read. Tickets come from one sequence as
// the requests start; an answer is applied to its target unless an answer
// to a later request has been applied to that target already. An older
// answer that arrives first is applied and then replaced by the newer one,
// so either way the target ends with what was asked for last.
//
// draw on any thread; admit on one thread (the message thread, where the
// answers are applied).
template <typename Target> class LatestRequestPerTarget
{
public:
    using Ticket = LatestRequest::Ticket;

    Ticket draw() noexcept { return sequence.draw(); }

    // True, and the ticket recorded as the target's newest, when no later
    // ticket was admitted for this target; false for a superseded answer.
    bool admit(const Target& target, Ticket ticket)
    {
        Ticket& newest = admitted[target];
        if (ticket < newest)
            return false;
        newest = ticket;
        return true;
    }

private:
    LatestRequest sequence;
    std::map<Target, Ticket> admitted; // one entry per target ever loaded: a few per session
};

} // namespace actions
