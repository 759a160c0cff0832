#pragma once

// The table of block types: a 128-bit type identifier (stored in presets and
// state documents, so never changed) to the factory of one block class.

#include "dsp/block.h"

#include <memory>
#include <unordered_map>

namespace signalFlow
{
// A block made from the type table: its type and its construction parameters.
struct SystemBlockInstanceDescriptor
{
    qdx::core::UUID type;
    dsp::ParamMap ctorParams;

    friend bool operator==(const SystemBlockInstanceDescriptor&, const SystemBlockInstanceDescriptor&) = default;
};
} // namespace signalFlow

using BlockFactory = std::shared_ptr<BlockInstanceWrapper> (*)(const signalFlow::SystemBlockInstanceDescriptor&);

// Built once, on first use, from the constant list in blockTypes.cpp; read-only
// afterwards, so lookups need no lock.
const std::unordered_map<qdx::core::UUID, BlockFactory>& blockTypeFactories();

// The block of the descriptor's type. Throws std::runtime_error
// "Unknown block type: <id>" for an identifier that is not in the table; a
// block constructor's own exception passes through.
std::shared_ptr<BlockInstanceWrapper> createBlockInstance(const signalFlow::SystemBlockInstanceDescriptor& descriptor);

namespace dsp
{
// The usual factory: a BlockTypeInstanceWrapper<T> with the given channel
// counts, allocated together with its reference count, T default-constructed.
template <typename T, int Inputs, int Outputs>
std::shared_ptr<BlockInstanceWrapper> makeBlock(const signalFlow::SystemBlockInstanceDescriptor&)
{
    return std::make_shared<BlockTypeInstanceWrapper<T>>(Inputs, Outputs);
}

// For blocks that read construction parameters: T(const ParamMap&).
template <typename T, int Inputs, int Outputs>
std::shared_ptr<BlockInstanceWrapper> makeBlockWithParams(const signalFlow::SystemBlockInstanceDescriptor& d)
{
    return std::make_shared<BlockTypeInstanceWrapper<T>>(Inputs, Outputs, d.ctorParams);
}
} // namespace dsp
