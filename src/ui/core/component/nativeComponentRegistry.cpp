/*
 * Maps each props type to one factory; lookups go through find, so asking for an unknown type adds
 * no entry.
 */
#include "ui/core/component/nativeComponentRegistry.h"

namespace
{
constexpr std::size_t initialFactoryBuckets = 8;
} // namespace

NativeComponentRegistry::NativeComponentRegistry() : factories(initialFactoryBuckets)
{
    factories.max_load_factor(1.0f);
}

NativeComponentRegistry::NativeFactory
NativeComponentRegistry::findNativeFactory(std::type_index propsType) const
{
    const auto found = factories.find(propsType);
    return found == factories.end() ? nullptr : found->second;
}

std::vector<std::type_index> NativeComponentRegistry::registeredTypes() const
{
    // A copy lets the caller run setNativeFactory while walking the list, without iterators a
    // rehash would invalidate.
    std::vector<std::type_index> types;
    types.reserve(factories.size());
    for (const auto& entry : factories)
        types.push_back(entry.first);
    return types;
}

void NativeComponentRegistry::setNativeFactory(std::type_index propsType, NativeFactory factory)
{
    // A stored null would still be listed by registeredTypes.
    if (factory == nullptr)
        factories.erase(propsType);
    else
        factories[propsType] = factory;
}
