#include "dsp/blockTypes.h"

#include <stdexcept>

namespace
{
struct Entry
{
    const char* typeId;
    BlockFactory factory;
};

// The type identifiers are part of the stored document format.
// Each block joins this list when it is built.
constexpr Entry entries[] = {
    {nullptr, nullptr}, // keeps the array non-empty until the first block joins
};
} // namespace

const std::unordered_map<qdx::core::UUID, BlockFactory>& blockTypeFactories()
{
    static const auto table = [] {
        std::unordered_map<qdx::core::UUID, BlockFactory> map;
        for (const auto& entry : entries)
            if (entry.typeId != nullptr)
                map.emplace(qdx::core::parseUUID(entry.typeId), entry.factory);
        return map;
    }();
    return table;
}

std::shared_ptr<BlockInstanceWrapper> createBlockInstance(const signalFlow::SystemBlockInstanceDescriptor& descriptor)
{
    const auto& table = blockTypeFactories();
    const auto it = table.find(descriptor.type);
    if (it == table.end())
        throw std::runtime_error("Unknown block type: " + descriptor.type.toString());
    return it->second(descriptor);
}
