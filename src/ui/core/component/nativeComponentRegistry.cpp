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
NativeComponentRegistry::findNativeFactory(const std::type_info& propsType) const
{
    const auto found = factories.find(std::type_index(propsType));
    return found == factories.end() ? nullptr : found->second;
}
