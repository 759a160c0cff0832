#pragma once

// How a block describes itself and its parameters, and the parameter value
// that travels through the system (documents, the signal flow, the editor).

#include "core/persistent.h"
#include "core/uuid.h"
#include "core/localData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dsp
{

// Unit codes of a number parameter; they choose its text form and knob law.
enum Unit : std::int32_t
{
    unitPlain = 0,
    unitPercent = 1,
    unitX10 = 2,
    unitDb = 3,
    unitDbu = 4,
    unitRate = 5,
    unitFrequency = 6, // the only logarithmic knob law
    unitTime = 7,
};

struct NumberSpec
{
    double min = 0.0;
    double max = 1.0;
    double defaultValue = 0.0; // blocks report their current value here
    std::int32_t spare = 2;    // carried and compared, read by nothing
    std::int32_t unit = unitPlain;

    friend bool operator==(const NumberSpec&, const NumberSpec&) = default;
};

using ListOption = std::pair<std::string, std::string>; // stored value, display label

struct ListSpec
{
    qdx::core::PersistentVector<ListOption> options;
    std::string defaultValue; // stored value of the default choice

    friend bool operator==(const ListSpec&, const ListSpec&) = default;
};

struct ToggleSpec
{
    bool defaultValue = false;

    friend bool operator==(const ToggleSpec&, const ToggleSpec&) = default;
};

struct ParamDescriptor
{
    std::string id;    // stored in documents: never changes
    std::string label; // display text
    std::variant<NumberSpec, ListSpec, ToggleSpec> spec;

    friend bool operator==(const ParamDescriptor&, const ParamDescriptor&) = default;
};

struct BlockDescriptor
{
    std::string name;
    std::string category;
    qdx::core::PersistentVector<std::string> tags;
    std::int32_t numInputChannels = 0;
    std::int32_t numOutputChannels = 0;
    qdx::core::PersistentVector<ParamDescriptor> params;
    qdx::core::PersistentVector<ParamDescriptor> extraParams;

    friend bool operator==(const BlockDescriptor&, const BlockDescriptor&) = default;
};

// What a block without parameters describes: all empty, both channel counts 0.
inline const BlockDescriptor emptyDescriptor{};

// The local data of a library item or blob, filled in by the signal flow before
// a block sees a reference; never stored in a document.
struct ResolvedItemData
{
    std::string name; // the revision's name; empty for a blob
    LocalDataRef data;
    std::vector<std::string> tags;

    friend bool operator==(const ResolvedItemData&, const ResolvedItemData&) = default;
};

struct ItemRevisionReference
{
    qdx::core::UUID itemRevisionId;
    std::optional<ResolvedItemData> resolved;

    friend bool operator==(const ItemRevisionReference&, const ItemRevisionReference&) = default;
};

struct BlobReference
{
    std::string contentHash; // SHA-256, 64 lower-case hexadecimal characters
    std::optional<ResolvedItemData> resolved;

    friend bool operator==(const BlobReference&, const BlobReference&) = default;
};

struct ValueList
{
    std::vector<std::pair<std::string, std::string>> values;

    friend bool operator==(const ValueList&, const ValueList&) = default;
};

// Alternatives in this order; blocks test the alternative by index.
using ParamValue = std::variant<double, bool, std::string, ItemRevisionReference, BlobReference, ValueList>;

enum ParamKind : std::size_t
{
    kindNumber = 0,
    kindBool = 1,
    kindText = 2,
    kindItemRevision = 3,
    kindBlob = 4,
    kindValueList = 5,
};

using ParamMap = qdx::core::PersistentMap<std::string, ParamValue>;

// Pair i is (decimal text of i, name i): the options of a channel selection.
std::vector<std::pair<std::string, std::string>> makeChannelList(const std::vector<std::string>& names);

// The integer that text starts with, read as atol reads it: leading blanks
// skipped, optional sign, decimal digits up to the first other character; 0
// when there are none. Saturates instead of overflowing.
long parseLeadingInt(const std::string& text);

// Reading a value in setParam: a null value or one of another alternative
// counts as 0 (numbers) or false (toggles). A present value of the wrong kind
// is logged once per call as a warning naming the parameter, so one bad
// value in a preset never makes it unloadable.
double numberParam(const std::string& id, const ParamValue* value);
bool boolParam(const std::string& id, const ParamValue* value);
// A list parameter's stored value; empty for a null or non-text value.
std::string textParam(const std::string& id, const ParamValue* value);

} // namespace dsp

using dsp::ParamValue;
