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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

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

// The same rule for requests whose target is known only part of the way: a
// library item turns out to be a whole preset or the block of one slot only
// once its record has been read. A request names, as it starts, every
// target it may turn out to have, and narrows them once it knows. An answer
// is applied only if no request started after it has, or may still turn out
// to have, the same target; so it is dropped even when it arrives before the
// later request's own answer, which is then the one to stay.
//
// One thread (the message thread, where the answers are applied): the
// narrowing is posted there as well.
template <typename Target> class LatestRequestPerTarget
{
public:
    using Ticket = LatestRequest::Ticket;

    // A request that may turn out to have any of the candidates as target.
    Ticket draw(std::vector<Target> candidates)
    {
        const Ticket ticket = ++last;
        requests.emplace(ticket, std::move(candidates));
        // Long before this many later requests, an answer has arrived.
        if (requests.size() > remembered)
            requests.erase(requests.begin());
        return ticket;
    }

    // What the request turned out to have as target: one of its candidates,
    // or none for a request that changes nothing.
    void narrow(Ticket ticket, std::vector<Target> targets)
    {
        if (const auto found = requests.find(ticket); found != requests.end())
            found->second = std::move(targets);
    }

    // Whether the answer to this request may be applied to the target.
    bool isLatest(Ticket ticket, const Target& target) const
    {
        if (requests.empty() || ticket < requests.begin()->first)
            return false; // older than every request remembered
        for (auto later = requests.upper_bound(ticket); later != requests.end(); ++later)
            if (std::find(later->second.begin(), later->second.end(), target) != later->second.end())
                return false;
        return true;
    }

private:
    static constexpr std::size_t remembered = 64;
    Ticket last = 0;
    std::map<Ticket, std::vector<Target>> requests;
};

} // namespace actions
