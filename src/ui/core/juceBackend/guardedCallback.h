#pragma once

// Natives are called by JUCE (timer ticks, paint, mouse, drag-and-drop,
// visible-area and modal notifications) and destroyed by their parents;
// nothing thrown there may reach JUCE or the host. runGuarded runs the body
// and turns anything it throws into one ERROR line that names the callback.

#include <type_traits>
#include <utility>

namespace ui::juceBackend
{

namespace guardedDetail
{
void runGuarded(const char* callback, void (*body)(void*), void* state) noexcept;
} // namespace guardedDetail

template <typename Body> void runGuarded(const char* callback, Body&& body) noexcept
{
    guardedDetail::runGuarded(
        callback, [](void* state) { (*static_cast<std::remove_reference_t<Body>*>(state))(); }, &body);
}

} // namespace ui::juceBackend
