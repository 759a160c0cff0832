/*
 * Converts capture parameters to JSON text and back. captureParametersToText and
 * parseCaptureParameters enter through the JSON library, which calls the to_json and from_json
 * overloads here, and those for the parameters in turn reach the ones for the type and the
 * metadata. Each record reader fills a local value and assigns it last, so a failed read leaves
 * the target as it was. Numbers that are not finite are refused in both directions.
 */
#include "services/captureManager/captureParameters.h"

#include "core/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

using nlohmann::json;

namespace
{

// These names are part of the stored format: documents already written contain them. The 4 in the
// type is the number of entries and changes with the table.
constexpr qdx::core::EnumNames<CaptureParameters::Type, 4> captureTypeNames = {
    {CaptureParameters::Type::Other, "Other"},
    {CaptureParameters::Type::Amp, "Amp"},
    {CaptureParameters::Type::AmpAndCab, "AmpAndCab"},
    {CaptureParameters::Type::Pedal, "Pedal"},
};

// The record readers of the backend accept a flag where a number belongs;
// these documents are ours, so a flag is the wrong type.
void requireNumber(const json& value)
{
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
}

// The library would write NaN or infinity as null and lose the value without an error, so it is
// refused here, with the key in the message.
double finiteNumber(double value, const char* key)
{
    if (!std::isfinite(value))
        throw std::runtime_error(std::string("Invalid number in field: ") + key);
    return value;
}

std::int32_t readInt32(const json& value)
{
    requireNumber(value);
    // Tested first because is_number_integer is also true for unsigned values. Read as a signed
    // 64-bit number, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned())
    {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            qdx::core::throwNumberOutOfRange();
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer())
    {
        // Checked at 64 bits before narrowing: -5 is returned as it is, while -2147483649 is
        // refused instead of wrapping.
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            qdx::core::throwNumberOutOfRange();
        return static_cast<std::int32_t>(number);
    }
    // A whole number written with a fraction part ("7.0") is still exact.
    const double number = value.get<double>();
    // So 7.0 and 1e3 give 7 and 1000, while 7.5 and 3e9 are refused. Written as a negated
    // condition so that NaN, which fails every one of these comparisons, is refused too.
    if (!(number == std::trunc(number) && number >= std::numeric_limits<std::int32_t>::min() &&
          number <= std::numeric_limits<std::int32_t>::max()))
        qdx::core::throwNumberOutOfRange();
    return static_cast<std::int32_t>(number);
}

float readFloat(const json& value)
{
    requireNumber(value);
    const double number = value.get<double>();
    // Checked before the cast, which is undefined for a finite value beyond float's range: 1e39 is
    // refused, as is infinity. The negated form also catches NaN. Digits beyond float's precision
    // are simply rounded.
    if (!(std::abs(number) <= static_cast<double>(std::numeric_limits<float>::max())))
        qdx::core::throwNumberOutOfRange();
    return static_cast<float>(number);
}

double readDouble(const json& value)
{
    requireNumber(value);
    // The parser turns a literal such as 1e999 into infinity, which could not
    // be written back.
    const double number = value.get<double>();
    if (!std::isfinite(number))
        qdx::core::throwNumberOutOfRange();
    return number;
}

template <typename T, typename Read>
void readOptional(const json& j, const char* key, std::optional<T>& field, Read read)
{
    // A null pointer means there is nothing to read, and the field keeps its value; the callers
    // pass fields of a fresh record, so it stays empty.
    if (const json* value = qdx::core::optionalField(j, key))
        field = read(*value);
}

} // namespace

// The JSON library finds these overloads through the namespace of their argument, so they must
// stay in the same namespace as the types and outside the unnamed one.
void to_json(json& j, const CaptureParameters::Type& type)
{
    qdx::core::writeEnum(j, captureTypeNames, type);
}

void from_json(const json& j, CaptureParameters::Type& type)
{
    type = qdx::core::readEnum(j, captureTypeNames);
}

// Each writer builds a local value and assigns it last: the JSON library
// constructs a value in place through these functions, and a value whose
// constructor throws is never destroyed, so anything already put into j would
// leak.
void to_json(json& j, const CaptureMetadata& metadata)
{
    // An array of [key, value] pairs keeps the order of the settings and any repeated key; a JSON
    // object would keep neither.
    json settings = json::array();
    for (const auto& [key, value] : metadata.settings)
        settings.push_back(json::array({key, value}));
    json out = json::object();
    out["name"] = metadata.name;
    out["description"] = metadata.description;
    out["settings"] = std::move(settings);
    out["audioDeviceName"] = metadata.audioDeviceName;
    out["appVersion"] = metadata.appVersion;
    j = std::move(out);
}

void from_json(const json& j, CaptureMetadata& metadata)
{
    using qdx::core::requiredField;
    CaptureMetadata read;
    read.name = requiredField(j, "name").get<std::string>();
    read.description = requiredField(j, "description").get<std::string>();
    const json& settings = requiredField(j, "settings");
    // Needed because the loop below would accept other types: null would pass as an empty list,
    // and an object would be walked by its values.
    if (!settings.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + settings.type_name(),
                                       &settings);
    for (const json& pair : settings)
    {
        // Must come before the indexing, since reading past the end of a const array is undefined.
        // It also refuses plain values, whose size is 1, and null, whose size is 0.
        if (pair.size() != 2)
            throw std::runtime_error("Invalid pair size");
        read.settings.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    read.audioDeviceName = requiredField(j, "audioDeviceName").get<std::string>();
    read.appVersion = requiredField(j, "appVersion").get<std::string>();
    metadata = std::move(read);
}

void to_json(json& j, const CaptureParameters& parameters)
{
    json out = json::object();
    out["schemaVersion"] = parameters.schemaVersion;
    out["type"] = parameters.type;
    out["inputSignalVersion"] = parameters.inputSignalVersion;
    // Widened, so the text holds the float's own value (0.1f as 0.10000000149011612).
    if (parameters.inputScaleVolts)
        out["inputScaleVolts"] =
            finiteNumber(static_cast<double>(*parameters.inputScaleVolts), "inputScaleVolts");
    if (parameters.outputScaleVolts)
        out["outputScaleVolts"] =
            finiteNumber(static_cast<double>(*parameters.outputScaleVolts), "outputScaleVolts");
    out["metadata"] = parameters.metadata;
    // An empty optional leaves its key out altogether, and readOptional turns a missing key back
    // into an empty field.
    if (parameters.lossMode)
        out["lossMode"] = *parameters.lossMode;
    if (parameters.epochsMultiplier)
        out["epochsMultiplier"] = finiteNumber(*parameters.epochsMultiplier, "epochsMultiplier");
    j = std::move(out);
}

void from_json(const json& j, CaptureParameters& parameters)
{
    using qdx::core::requiredField;
    CaptureParameters read;
    // Any 32-bit value is accepted and kept; it does not change how the other fields are read.
    // Keys not named in this function are ignored.
    read.schemaVersion = readInt32(requiredField(j, "schemaVersion"));
    read.type = requiredField(j, "type").get<CaptureParameters::Type>();
    read.inputSignalVersion = requiredField(j, "inputSignalVersion").get<std::string>();
    readOptional(j, "inputScaleVolts", read.inputScaleVolts, readFloat);
    readOptional(j, "outputScaleVolts", read.outputScaleVolts, readFloat);
    read.metadata = requiredField(j, "metadata").get<CaptureMetadata>();
    // Needs no type check of its own, because get<std::string> throws for anything but a string.
    readOptional(j, "lossMode", read.lossMode, [](const json& value) { return value.get<std::string>(); });
    readOptional(j, "epochsMultiplier", read.epochsMultiplier, readDouble);
    parameters = std::move(read);
}

std::string captureParametersToText(const CaptureParameters& parameters)
{
    // The text is compact and its keys are in sorted order, whatever the order of the assignments
    // above, so equal parameters give the same text. A string that is not valid UTF-8 makes dump
    // throw.
    return json(parameters).dump();
}

CaptureParameters parseCaptureParameters(const std::string& text)
{
    // Malformed text, a missing required field, a wrong type and a number out of range all leave
    // as exceptions, of more than one type.
    return json::parse(text).get<CaptureParameters>();
}

std::optional<CaptureParameters> tryParseCaptureParameters(const std::string& text) noexcept
{
    // Everything has to be caught, running out of memory included, because an exception leaving a
    // noexcept function ends the program. The reason for the failure is dropped.
    try
    {
        return parseCaptureParameters(text);
    }
    catch (...)
    {
        return std::nullopt;
    }
}
