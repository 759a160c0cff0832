#pragma once

// Instruments a NativeComponentRegistry: every factory registered so far, and
// the composite host, is wrapped so that each creation, each props update and
// each deletion of a native is logged, in order, with the props type's name
// and the native. Every created JUCE component is also watched for child
// additions and removals.
//
// A creation is logged when its factory returns (after the creations that
// its first props caused), an update when the updater is called, a deletion
// when the JUCE component goes. The instrument must outlive the natives it
// counts; it restores the registry's factories when it goes. One at a time.

#include "childOperationCounter.h"

#include "ui/core/component/compositeComponentFunctions.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/component/typeName.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace testSupport
{

class CountingRegistry;

namespace countingDetail
{
// Factories are plain function pointers: each wrapped entry gets a trampoline
// of its own that knows its slot.
constexpr std::size_t maxWrapped = 128;

struct Slot
{
    NativeComponentRegistry::NativeFactory original = nullptr;
    std::string type;
};

inline std::array<Slot, maxWrapped> slots;
inline NativeComponentRegistry::CompositeFactory originalComposite = nullptr;
inline CountingRegistry* active = nullptr;

template <std::size_t I>
NativeComponentRegistry::Created trampoline(ComponentContext&& context, const std::any& props);

inline NativeComponentRegistry::CompositeCreated
countingComposite(ComponentContext&& context, const ComparableAny& props, const ComparableAny& initialState,
                  const CompositeComponentFunctions& functions);

template <std::size_t... I>
constexpr std::array<NativeComponentRegistry::NativeFactory, sizeof...(I)>
makeTrampolines(std::index_sequence<I...>)
{
    return {&trampoline<I>...};
}
inline constexpr auto trampolines = makeTrampolines(std::make_index_sequence<maxWrapped>());
} // namespace countingDetail

class CountingRegistry : private juce::ComponentListener
{
public:
    enum class Kind
    {
        create,
        update,
        remove
    };

    struct Event
    {
        Kind kind;
        std::string type;
        const NativeComponent* native;
    };

    explicit CountingRegistry(NativeComponentRegistry& wrapped) : registry(wrapped)
    {
        if (countingDetail::active != nullptr)
            throw std::logic_error("one CountingRegistry at a time");
        countingDetail::active = this;
        wrappedTypes = registry.registeredTypes();
        const auto& types = wrappedTypes;
        if (types.size() > countingDetail::maxWrapped)
            throw std::logic_error("more registered types than trampolines");
        for (std::size_t i = 0; i < types.size(); ++i)
        {
            countingDetail::slots[i] = {registry.findNativeFactory(types[i]), readableTypeName(types[i])};
            registry.setNativeFactory(types[i], countingDetail::trampolines[i]);
        }
        countingDetail::originalComposite = registry.getCompositeFactory();
        if (countingDetail::originalComposite != nullptr)
            registry.setCompositeFactory(&countingDetail::countingComposite);
    }

    ~CountingRegistry() override
    {
        for (const auto& [component, entry] : live)
            component->removeComponentListener(this);
        for (std::size_t i = 0; i < wrappedTypes.size(); ++i)
            registry.setNativeFactory(wrappedTypes[i], countingDetail::slots[i].original);
        if (countingDetail::originalComposite != nullptr)
            registry.setCompositeFactory(countingDetail::originalComposite);
        countingDetail::active = nullptr;
    }

    CountingRegistry(const CountingRegistry&) = delete;
    CountingRegistry& operator=(const CountingRegistry&) = delete;

    const std::vector<Event>& events() const { return log; }
    void clear()
    {
        log.clear();
        childOperations.reset();
    }

    int count(Kind kind) const
    {
        return static_cast<int>(
            std::count_if(log.begin(), log.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    int count(Kind kind, const std::string& type) const
    {
        return static_cast<int>(std::count_if(
            log.begin(), log.end(), [&](const Event& e) { return e.kind == kind && e.type == type; }));
    }
    // The natives that received updates, in order.
    std::vector<const NativeComponent*> updated() const
    {
        std::vector<const NativeComponent*> natives;
        for (const auto& e : log)
            if (e.kind == Kind::update)
                natives.push_back(e.native);
        return natives;
    }

    template <typename T> static std::string typeName() { return readableTypeName(typeid(T)); }

    // JUCE child additions and removals on every component created since
    // this instrument exists (and on whatever a test adds).
    ChildOperationCounter childOperations;

    // Used by the trampolines.
    NativeComponentRegistry::Created createNative(std::size_t slot, ComponentContext&& context,
                                                  const std::any& props)
    {
        auto created = countingDetail::slots[slot].original(std::move(context), props);
        const std::string& type = countingDetail::slots[slot].type;
        noteCreated(type, created.first.get());
        created.second = [this, type, inner = std::move(created.second),
                          native = created.first.get()](const std::any& later)
        {
            log.push_back({Kind::update, type, native});
            inner(later);
        };
        return created;
    }

    NativeComponentRegistry::CompositeCreated createComposite(ComponentContext&& context,
                                                              const ComparableAny& props,
                                                              const ComparableAny& initialState,
                                                              const CompositeComponentFunctions& functions)
    {
        auto created = countingDetail::originalComposite(std::move(context), props, initialState, functions);
        const std::string type = readableTypeName(props.value.type());
        noteCreated(type, created.first.get());
        created.second = [this, type, inner = std::move(created.second),
                          native = created.first.get()](const ComparableAny& later)
        {
            log.push_back({Kind::update, type, native});
            inner(later);
        };
        return created;
    }

private:
    void noteCreated(const std::string& type, NativeComponent* native)
    {
        log.push_back({Kind::create, type, native});
        if (juce::Component* component = ui::juceBackend::juceComponentOf(native))
        {
            live.emplace(component, Event{Kind::remove, type, native});
            component->addComponentListener(this);
            childOperations.watch(*component);
        }
    }

    void componentBeingDeleted(juce::Component& component) override
    {
        component.removeComponentListener(this);
        const auto found = live.find(&component);
        if (found == live.end())
            return;
        log.push_back(found->second);
        live.erase(found);
    }

    NativeComponentRegistry& registry;
    std::vector<std::type_index> wrappedTypes;
    std::vector<Event> log;
    std::unordered_map<juce::Component*, Event> live;
};

namespace countingDetail
{
template <std::size_t I>
NativeComponentRegistry::Created trampoline(ComponentContext&& context, const std::any& props)
{
    return active->createNative(I, std::move(context), props);
}

inline NativeComponentRegistry::CompositeCreated
countingComposite(ComponentContext&& context, const ComparableAny& props, const ComparableAny& initialState,
                  const CompositeComponentFunctions& functions)
{
    return active->createComposite(std::move(context), props, initialState, functions);
}
} // namespace countingDetail

} // namespace testSupport
