#pragma once

// The table of block types: a 128-bit type identifier (stored in presets and
// state documents, so never changed) to the factory of one block class.
// Every type identifier is named once, here; code anywhere else uses the name.

#include "core/uuid.h"
#include "dsp/block.h"

#include <memory>
#include <unordered_map>

namespace blockTypeIds
{
using qdx::core::uuidLiteral;
inline constexpr qdx::core::UUID stereoGain = uuidLiteral("9fd079fa-66e8-4203-b903-e5c040deb4d9");
inline constexpr qdx::core::UUID input = uuidLiteral("ac99100c-95d3-4fc7-ae87-a4ec94f2db9d");
inline constexpr qdx::core::UUID output = uuidLiteral("36f409e4-b236-4b07-a880-87cbf3e0fe75");
inline constexpr qdx::core::UUID tuner = uuidLiteral("9b32132e-5ee7-453c-a442-21eef523526f");
inline constexpr qdx::core::UUID amp = uuidLiteral("2abdf7c4-51b7-420f-beaa-195d74019013");
// A second identifier under which stored documents may name the same amplifier block.
inline constexpr qdx::core::UUID ampAlias = uuidLiteral("dbdc5c36-b792-4d15-b9eb-d41cc8a5b06f");
inline constexpr qdx::core::UUID cab = uuidLiteral("1b06d2d6-6e35-4a76-8757-ea88dd989f79");
inline constexpr qdx::core::UUID nam = uuidLiteral("21774ec7-593c-4502-8337-e73441d0ee13");
inline constexpr qdx::core::UUID convolutionReverb = uuidLiteral("d6ca670e-3d6b-466c-8c8c-6bbad16a9740");
inline constexpr qdx::core::UUID noiseGate = uuidLiteral("0da2d501-8f32-4f86-8e79-b292b90f315f");
inline constexpr qdx::core::UUID threeBandEQ = uuidLiteral("50461e53-45df-4e92-bdda-d9d4563c9e19");
inline constexpr qdx::core::UUID boost = uuidLiteral("ec375005-9ee1-48e7-aade-4621e47d26e4");
inline constexpr qdx::core::UUID stompChorus = uuidLiteral("263807ed-8d65-4abf-9ab6-96823be87817");
inline constexpr qdx::core::UUID stompPhaser = uuidLiteral("d6c691f7-9cc9-49bb-a40f-e9947730c97b");
inline constexpr qdx::core::UUID stereoChorus = uuidLiteral("cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9");
inline constexpr qdx::core::UUID tremolo = uuidLiteral("e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c");
inline constexpr qdx::core::UUID univibe = uuidLiteral("0a4501bf-b755-4c1d-a1bc-0426f6ea5876");
inline constexpr qdx::core::UUID phase90 = uuidLiteral("1dfaa92f-bd74-4415-89ca-79884ce5249a");
inline constexpr qdx::core::UUID dynaComp = uuidLiteral("aed57205-9f9e-4728-b1b9-e452e8c460e6");
inline constexpr qdx::core::UUID analogDelay = uuidLiteral("d06793b8-a0f3-4d97-8ecb-b15273d014be");
inline constexpr qdx::core::UUID modDelay = uuidLiteral("ad10bd9c-45cf-456a-851f-c4ff8c280710");
inline constexpr qdx::core::UUID pingPongDelay = uuidLiteral("f124ac5d-1bc5-4b15-a515-50be3a152f79");
inline constexpr qdx::core::UUID octaveDivider = uuidLiteral("e63d587f-591a-47f3-bda8-d21eaa6241fa");
inline constexpr qdx::core::UUID split = uuidLiteral("ba35b200-19b6-4e06-b70d-7f63cc78f8c9");
inline constexpr qdx::core::UUID join = uuidLiteral("e981155a-fdd1-45a7-90d8-1a6aa6474778");
} // namespace blockTypeIds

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
// The usual factory: a BlockTypeInstanceWrapper<T> with T's own channel
// counts, allocated together with its reference count, T default-constructed.
template <typename T> std::shared_ptr<BlockInstanceWrapper> makeBlock(const signalFlow::SystemBlockInstanceDescriptor&)
{
    return std::make_shared<BlockTypeInstanceWrapper<T>>(T::numInputs, T::numOutputs);
}

// For blocks that read construction parameters: T(const ParamMap&).
template <typename T>
std::shared_ptr<BlockInstanceWrapper> makeBlockWithParams(const signalFlow::SystemBlockInstanceDescriptor& d)
{
    return std::make_shared<BlockTypeInstanceWrapper<T>>(T::numInputs, T::numOutputs, d.ctorParams);
}
} // namespace dsp
