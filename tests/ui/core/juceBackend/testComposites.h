#pragma once

// Composite props for the framework's tests: one with saved state that
// renders an instrumented leaf, one that wraps a description and counts its
// renders, one without State.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/renderContext.h"

#include "support/instrumentedLeaf.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace uiTest
{

// Render counts by the `name` of the props that rendered.
inline std::map<std::string, int>& renderCounts()
{
    static std::map<std::string, int> counts;
    return counts;
}

// A leaf showing base + clicks; pressing it adds the pressed value to clicks.
struct Counter
{
    ComponentKey key;
    LayoutProps layout;
    std::string name;
    int base = 0;

    struct State
    {
        int clicks = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    static State addClicks(const State& state, const int& more) { return {state.clicks + more}; }
    static State reset(const State&) { return {}; }

    CDesc render(RenderContext<State>& context) const
    {
        ++renderCounts()[name];
        Leaf shown = leaf({}, base + context.state.clicks);
        shown.onPress = context.mutation(&addClicks);
        return shown;
    }

    static std::optional<nlohmann::json> saveState(const State& state) { return state.clicks; }
    // A saved form that is not a number does not fit: nlohmann throws.
    static void loadState(State& state, const nlohmann::json& saved) { state.clicks = saved.get<int>(); }

    friend bool operator==(const Counter&, const Counter&) = default;
};

// Shows `content`; its State (a number) only takes part in the saved tree.
struct Holder
{
    ComponentKey key;
    LayoutProps layout;
    std::string name;
    CDesc content;

    struct State
    {
        int number = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>&) const
    {
        ++renderCounts()[name];
        return content;
    }

    static std::optional<nlohmann::json> saveState(const State& state) { return state.number; }
    static void loadState(State& state, const nlohmann::json& saved) { state.number = saved.get<int>(); }

    friend bool operator==(const Holder&, const Holder&) = default;
};

// No State, nothing saved of its own.
struct Frame
{
    ComponentKey key;
    LayoutProps layout;
    std::string name;
    CDesc content;

    CDesc render(RenderContext<void>&) const
    {
        ++renderCounts()[name];
        return content;
    }

    friend bool operator==(const Frame&, const Frame&) = default;
};

} // namespace uiTest
