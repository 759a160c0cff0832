#pragma once

// Ad-hoc composites: a render function and an initial state, without a props
// type of their own (a dialog built in place, for example). The render function
// captures whatever it shows.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/renderContext.h"

#include <functional>
#include <utility>

namespace ui::declarative
{

// Neither key nor layout block. Two of them with the same State are always
// equal: an ad-hoc composite, once created, is never updated by a later
// description; only changes of its own state re-render it. Its state starts
// as initialState.
template <typename S> struct Lambda
{
    using State = S;

    State initialState{};
    std::function<CDesc(RenderContext<State>& context)> render;

    friend bool operator==(const Lambda&, const Lambda&) { return true; }
};

template <typename State, typename Render> CDesc lambdaComponent(State initialState, Render&& render)
{
    return CDesc(Lambda<State>{std::move(initialState), std::forward<Render>(render)});
}

} // namespace ui::declarative
