#pragma once

// The process-wide table from a props type to the factory of its native
// component. Filled once while the process-wide services start, before any
// user interface exists; afterwards only read, on the message thread.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/nativeComponent.h"

#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

struct CompositeComponentFunctions;

class NativeComponentRegistry
{
public:
    // How props reach factories and updaters: a pointer to the props inside
    // their description node, valid while that node lives; no copy is made.
    template <typename T> struct ConstRefBox
    {
        const T* value = nullptr;
    };

    // A new native (owned by the caller; it has been given its first props)
    // and the function that hands it later props of the same form.
    using Created = std::pair<std::unique_ptr<NativeComponent>, std::function<void(const std::any& props)>>;
    // Takes the context of the new native and its props as a ConstRefBox.
    using NativeFactory = Created (*)(ComponentContext&& context, const std::any& props);

    // A new composite host (it has rendered once) and the function that hands
    // it later props, a ComparableAny holding the props record.
    using CompositeCreated =
        std::pair<std::unique_ptr<NativeComponent>, std::function<void(const ComparableAny& props)>>;
    // Takes the host's context, the props, the initial state and the
    // functions that render, save and load for the props type.
    using CompositeFactory = CompositeCreated (*)(ComponentContext&& context, const ComparableAny& props,
                                                  const ComparableAny& initialState,
                                                  const CompositeComponentFunctions& functions);

    NativeComponentRegistry();
    NativeComponentRegistry(const NativeComponentRegistry&) = delete;
    NativeComponentRegistry& operator=(const NativeComponentRegistry&) = delete;

    // Enters the factory that makes a Backend for props of type Decl,
    // replacing any earlier one for Decl. Backend is constructed from the
    // context and applies props with its member update(const Decl&).
    template <typename Decl, typename Backend> void registerNativeComponent();

    // Makes Host's factory (its static create) the one that hosts every
    // composite component.
    template <typename Host> void registerCompositeComponent() { compositeFactory = &Host::create; }

    // The factory for the props type, or null when none is registered.
    NativeFactory findNativeFactory(std::type_index propsType) const;
    // Null until a composite host is registered.
    CompositeFactory getCompositeFactory() const { return compositeFactory; }

    // Every props type with a factory, in no particular order.
    std::vector<std::type_index> registeredTypes() const;

    // The low-level form of registration: enters (or replaces) one factory as
    // it stands; a null factory removes the type. Instrumentation wraps the
    // registered entries with it.
    void setNativeFactory(std::type_index propsType, NativeFactory factory);
    void setCompositeFactory(CompositeFactory factory) { compositeFactory = factory; }

    // Hosts a composite component whose props (a ComparableAny holding a T)
    // render further descriptions; std::runtime_error "No composite factory
    // registered" when the context reaches no registry with a composite host.
    // Defined in compositeComponentFunctions.h, which cDesc.h includes.
    template <typename T>
    static Created createCompositeComponent(ComponentContext&& context, const ComparableAny& props);

private:
    template <typename Decl> static const Decl& propsFrom(const std::any& props)
    {
        const Decl* value = std::any_cast<const ConstRefBox<Decl>&>(props).value;
        if (value == nullptr)
            throw std::bad_any_cast();
        return *value;
    }

    std::unordered_map<std::type_index, NativeFactory> factories;
    CompositeFactory compositeFactory = nullptr;
};

template <typename Decl, typename Backend> void NativeComponentRegistry::registerNativeComponent()
{
    factories[std::type_index(typeid(Decl))] = [](ComponentContext&& context,
                                                  const std::any& props) -> Created
    {
        auto backend = std::make_unique<Backend>(std::move(context));
        // Wrong props throw here and the half-made backend goes with the unique_ptr.
        backend->update(propsFrom<Decl>(props));
        Backend* target = backend.get();
        // The updater lives beside the native it updates and is dropped with it.
        return {std::unique_ptr<NativeComponent>(std::move(backend)),
                [target](const std::any& later) { target->update(propsFrom<Decl>(later)); }};
    };
}
