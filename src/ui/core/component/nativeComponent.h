#pragma once

// The interface of every live component of the framework: measuring, placing,
// saving and restoring state, and reading or writing the state of the
// composite at a key path. A native owns its ComponentContext, moved in when it
// is made, and is always held, owned and deleted through this interface.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/componentKey.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace juce
{
template <typename ValueType> class Rectangle;
}

// The result of measuring.
struct SizeHint
{
    int width = 0; // pixels
    int height = 0;
    bool flexibleWidth = false; // takes a share of spare width in rows and columns
    bool flexibleHeight = false;
    friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// A full key path and the position in it that the receiving component is to
// consume; index == keys.size() at the target itself.
struct StatePathRef
{
    const std::vector<ComponentKey>& keys;
    int index = 0;
};

class NativeComponent
{
public:
    explicit NativeComponent(ComponentContext&& context);
    virtual ~NativeComponent();
    NativeComponent(const NativeComponent&) = delete;
    NativeComponent& operator=(const NativeComponent&) = delete;

    virtual SizeHint getIntrinsicSize() const = 0;

    // Places the component in the rectangle its parent allots (parent
    // coordinates) and returns the rectangle it really occupies. By default
    // nothing is placed and the result is empty.
    virtual juce::Rectangle<int> setBounds(juce::Rectangle<int> allotted);

    // The saved state tree; nothing by default.
    virtual std::optional<nlohmann::json> getState() const;
    virtual void setState(const nlohmann::json& state);

    // The state of the composite at the path; nothing / false by default.
    virtual std::optional<ComparableAny> getStateByPath(StatePathRef path) const;
    virtual bool setStateByPath(StatePathRef path, const ComparableAny& newState);

    ComponentContext& getContext() { return context; }
    const ComponentContext& getContext() const { return context; }

protected:
    ComponentContext context;
};
