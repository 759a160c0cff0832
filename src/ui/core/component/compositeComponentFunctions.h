#pragma once

// How a composite props type works inside the composite host. A composite is a
// props record with a `render` member that takes a RenderContext<State>& (or
// RenderContext<void>& without State) and returns the description of what it
// shows. Optional members:
// - `State`: a nested value type with ==; the host keeps one, default-made, or
//   a copy of the props' `initialState` where the props carry one (the ad-hoc
//   composites of lambdaComponent);
// - `static std::optional<nlohmann::json> saveState(const State&)` and
//   `static void loadState(State&, const nlohmann::json&)`: the composite's
//   part of the saved UI state; without them it saves nothing.
//
// The host is type-blind: it holds props and state as ComparableAny values and
// reaches T only through the three functions made here.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/component/renderContext.h"

#include <nlohmann/json.hpp>

#include <any>
#include <concepts>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

struct CompositeComponentFunctions
{
    // Renders with the host's own context, props (a T) and state (a
    // T::State, or ignored without State); the description in a std::any.
    using Render = std::any (*)(ComponentContext& context, const ComparableAny& props,
                                const ComparableAny& state);
    // The state's saved form, or nothing.
    using Save = std::optional<nlohmann::json> (*)(const ComparableAny& state);
    // Reads a saved form into the state.
    using Load = void (*)(ComparableAny& state, const nlohmann::json& saved);

    Render render = nullptr;
    Save saveState = nullptr;
    Load loadState = nullptr;
};

template <typename T>
concept CompositeWithState = requires
{
    typename T::State;
};

template <typename T>
concept CompositeSavingState = CompositeWithState<T> && requires(const typename T::State& state)
{
    {
        T::saveState(state)
        } -> std::convertible_to<std::optional<nlohmann::json>>;
};

template <typename T>
concept CompositeLoadingState = CompositeWithState<T> &&
    requires(typename T::State& state, const nlohmann::json& saved)
{
    T::loadState(state, saved);
};

template <typename T>
concept CompositeWithInitialState = CompositeWithState<T> && requires(const T& props)
{
    {
        props.initialState
        } -> std::convertible_to<typename T::State>;
};

namespace compositeDetail
{
template <typename T>
std::any render(ComponentContext& context, const ComparableAny& props, const ComparableAny& state)
{
    const T& record = std::any_cast<const T&>(props.value);
    if constexpr (CompositeWithState<T>)
    {
        RenderContext<typename T::State> renderContext{std::any_cast<const typename T::State&>(state.value),
                                                       context};
        return std::any(CDesc(record.render(renderContext)));
    }
    else
    {
        const std::monostate none;
        RenderContext<void> renderContext{none, context};
        return std::any(CDesc(record.render(renderContext)));
    }
}

template <typename T> std::optional<nlohmann::json> save(const ComparableAny& state)
{
    return T::saveState(std::any_cast<const typename T::State&>(state.value));
}

template <typename T> void load(ComparableAny& state, const nlohmann::json& saved)
{
    T::loadState(std::any_cast<typename T::State&>(state.value), saved);
}

inline std::optional<nlohmann::json> saveNothing(const ComparableAny&)
{
    return std::nullopt;
}

inline void loadNothing(ComparableAny&, const nlohmann::json&) {}

template <typename T> ComparableAny initialState(const T& props)
{
    if constexpr (CompositeWithInitialState<T>)
        return ComparableAny(typename T::State(props.initialState));
    else if constexpr (CompositeWithState<T>)
        return ComparableAny(typename T::State{});
    else
        return ComparableAny(std::monostate{});
}
} // namespace compositeDetail

template <typename T>
NativeComponentRegistry::Created NativeComponentRegistry::createCompositeComponent(ComponentContext&& context,
                                                                                   const ComparableAny& props)
{
    // Checked before anything is made: the context is still the caller's.
    const CompositeFactory factory =
        context.registry == nullptr ? nullptr : context.registry->getCompositeFactory();
    if (factory == nullptr)
        throw std::runtime_error("No composite factory registered");

    CompositeComponentFunctions functions;
    functions.render = &compositeDetail::render<T>;
    if constexpr (CompositeSavingState<T>)
        functions.saveState = &compositeDetail::save<T>;
    else
        functions.saveState = &compositeDetail::saveNothing;
    if constexpr (CompositeLoadingState<T>)
        functions.loadState = &compositeDetail::load<T>;
    else
        functions.loadState = &compositeDetail::loadNothing;

    const T& record = std::any_cast<const T&>(props.value);
    auto [native, updateProps] =
        factory(std::move(context), props, compositeDetail::initialState(record), functions);
    return {std::move(native), [updateProps = std::move(updateProps)](const std::any& later)
            { updateProps(ComparableAny(propsFrom<T>(later))); }};
}
