#pragma once

// Natives are called by JUCE (timer ticks, paint, mouse, drag-and-drop,
// visible-area and modal notifications) and destroyed by their parents;
// nothing thrown there may reach JUCE or the host. runGuarded runs the body
// and turns anything it throws into one ERROR line that names the callback,
// the same way dispatchAction treats an action.

#include "ui/core/component/action.h"

#include <memory>
#include <type_traits>

namespace ui::juceBackend
{

template <typename Body> void runGuarded(const char* callback, Body&& body) noexcept
{
    // The pointer only carries the body through the non-template part; a
    // const body is cast back to const before it is called.
    using Stored = std::remove_reference_t<Body>;
    actionDetail::runLoggingExceptions(
        "Exception in ", callback, [](void* state) { (*static_cast<Stored*>(state))(); },
        const_cast<void*>(static_cast<const volatile void*>(std::addressof(body))));
}

} // namespace ui::juceBackend
