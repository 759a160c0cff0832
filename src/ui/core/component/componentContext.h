#pragma once

// Every live component owns one ComponentContext: where it stands in the tree
// (its key path), the registry that creates its children, the resource manager
// of its images and fonts, the two functions through which events leave the
// user interface, a handle on the root, and its named values that survive
// re-rendering (triggers, subscriptions, memoised values).
//
// The editor builds the root context; every other context is a child made with
// makeChildContext, which copies everything but the named values. Contexts are
// otherwise moved, never copied. Message thread only; nothing here locks.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/typeErasedFunction.h"
#include "ui/core/component/uiString.h"

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

class CDesc;
class NativeComponentRegistry;
class NativeComponentWrapper;
class UIResourceManager;

// Types whose shared holders are made by their own create().
template <typename U>
concept MadeByCreate = std::convertible_to<decltype(U::create()), std::shared_ptr<U>>;

class ComponentContext
{
public:
    using StateMutationDispatch =
        std::function<void(const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                           const std::type_info& stateType, const std::vector<ComparableAny>& args)>;
    using ExternalActionDispatch = std::function<void(const ComparableAny& action)>;

    // Everything empty or null; the owner fills in what it has.
    ComponentContext();
    ~ComponentContext() = default;

    // Takes over every member and leaves the source with no root handle, an
    // empty path, empty functions and an empty, usable map of named values.
    ComponentContext(ComponentContext&& other) noexcept;
    ComponentContext& operator=(ComponentContext&& other) noexcept;
    ComponentContext(const ComponentContext&) = delete;
    ComponentContext& operator=(const ComponentContext&) = delete;

    // The context of a child: the same root, registry, resources and
    // functions, this path with key appended (an empty key included), and no
    // named values.
    ComponentContext makeChildContext(ComponentKey key) const;

    // The value named `name` in this context, created on first use: a default
    // T, or for a shared holder std::shared_ptr<U> a fresh U (made by U::create()
    // where U has one, else std::make_shared). A name holds one type for the
    // life of the context: asking for another type throws std::bad_any_cast and
    // leaves the stored value alone.
    template <typename T> T& getOrCreateNamed(const char* name);

    // The shared holder of a value that the caller refreshes on every render
    // (the capture routing): created as a shared copy of value, otherwise
    // overwritten with it; the same holder either way.
    template <typename T> std::shared_ptr<T>& getOrCreateNamed(const char* name, const T& value);

    // Reconciliation of this component's children: keep, update or replace
    // the native in one slot, or match a keyed list of children to new
    // descriptions. True when the caller must re-attach its JUCE children.
    // - A native of the described type is kept and updated only when its
    //   description changed; another type is replaced, the new native made
    //   before the old one is deleted. An empty description empties the slot
    //   (in a list it is skipped and takes no ordinal).
    // - In a list, unkeyed children are keyed by their ordinal among the
    //   unkeyed siblings. A key that repeats among the descriptions is a
    //   mistake the list survives: the n-th occurrence of a key is matched to
    //   the n-th old child of that key, so an unchanged list costs nothing.
    //   The first list with a repeat logs one WARNING naming the key and this
    //   path; this context says it no more.
    // - All or nothing: when a creation or update throws, the list (or the
    //   slot) keeps exactly the natives it had, what this call created is
    //   deleted, and the exception goes on.
    // Defined with the native component wrapper.
    bool reconcileChild(NativeComponentWrapper& slot, const CDesc& description) const;
    bool reconcileChildren(std::vector<std::pair<ComponentKey, NativeComponentWrapper>>& children,
                           const std::vector<CDesc>& descriptions);

    // Members in this order; they are destroyed in the reverse one.
    std::any rootHandle;                         // the root component stores a pointer to itself here
    NativeComponentRegistry* registry = nullptr; // not owned
    UIResourceManager* resources = nullptr;      // not owned
    std::vector<ComponentKey> path;              // from the root's child down to this component
    StateMutationDispatch dispatchUIStateMutation;
    ExternalActionDispatch dispatchExternalAction;
    std::unordered_map<UIString, std::any> namedSlots;

private:
    template <typename T> struct IsSharedPtr : std::false_type
    {
    };
    template <typename U> struct IsSharedPtr<std::shared_ptr<U>> : std::true_type
    {
    };

    template <typename T> static T makeSlotValue()
    {
        if constexpr (IsSharedPtr<T>::value)
        {
            using U = typename T::element_type;
            if constexpr (MadeByCreate<U>)
                return U::create();
            else
                return std::make_shared<U>();
        }
        else
            return T{};
    }

    static std::unordered_map<UIString, std::any> emptySlots();

    // This component's list of children has had a repeated key (and said so).
    bool repeatedKeyReported = false;
};

template <typename T> T& ComponentContext::getOrCreateNamed(const char* name)
{
    auto slot = namedSlots.find(UIString(name));
    if (slot == namedSlots.end())
        slot = namedSlots.emplace(UIString(name), makeSlotValue<T>()).first;
    return std::any_cast<T&>(slot->second);
}

template <typename T> std::shared_ptr<T>& ComponentContext::getOrCreateNamed(const char* name, const T& value)
{
    auto slot = namedSlots.find(UIString(name));
    if (slot == namedSlots.end())
        return std::any_cast<std::shared_ptr<T>&>(
            namedSlots.emplace(UIString(name), std::make_shared<T>(value)).first->second);
    auto& holder = std::any_cast<std::shared_ptr<T>&>(slot->second);
    if (holder)
        *holder = value;
    else
        holder = std::make_shared<T>(value);
    return holder;
}
