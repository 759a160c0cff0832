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

} // namespace actions
