#pragma once

// The records of one capture: what was measured and how (CaptureParameters,
// with the user's notes in CaptureMetadata), what the capture flow hands the
// queue for a new job (CaptureInputData) and what the queue hands back for a
// trained one (CaptureOutputData). The queue's own job record is CaptureJob
// (services/store/captureJob.h).
//
// CaptureParameters has one JSON form, written both as "parameters.json" in
// the capture package and as the job's `parameters` text, which the local
// database stores and the backend receives unchanged: so the writer emits
// exactly one text for a record, and everything it writes reads back equal.

#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CaptureMetadata
{
    std::string name;
    std::string description;
    // The captured device's knob and switch settings in the order they were
    // entered; a key may repeat.
    std::vector<std::pair<std::string, std::string>> settings;
    std::string audioDeviceName;
    std::string appVersion;

    friend bool operator==(const CaptureMetadata&, const CaptureMetadata&) = default;
};

struct CaptureParameters
{
    // Travels by its name; a value outside the table is refused when written.
    enum class Type : std::int32_t
    {
        Other = 0,
        Amp = 1,
        AmpAndCab = 2,
        Pedal = 3,
    };

    std::int32_t schemaVersion = 1;
    Type type = Type::Other;
    std::string inputSignalVersion;
    std::optional<float> inputScaleVolts;  // volts at full scale of the input
    std::optional<float> outputScaleVolts; // volts at full scale of the output
    CaptureMetadata metadata;
    std::optional<std::string> lossMode;    // passed through to training
    std::optional<double> epochsMultiplier; // passed through to training

    friend bool operator==(const CaptureParameters&, const CaptureParameters&) = default;
};

// What the capture flow hands the queue for a new job.
struct CaptureInputData
{
    qdx::core::UUID jobId;
    std::string inputBlobHash; // the capture package in the blob store
    CaptureParameters parameters;
    qdx::core::UUID userId;
    std::int64_t createdAt = 0; // milliseconds since 1970-01-01 UTC

    friend bool operator==(const CaptureInputData&, const CaptureInputData&) = default;
};

// What the queue hands back for a finished job.
struct CaptureOutputData
{
    qdx::core::UUID jobId;
    std::string outputBlobHash; // the trained model's blob
    CaptureParameters parameters;

    friend bool operator==(const CaptureOutputData&, const CaptureOutputData&) = default;
};

// Writing fails with "Invalid enum value" for a type outside the table and
// with "Invalid number in field: <key>" for a non-finite number, which JSON
// would carry as null and so read back as absent. Optional fields that are
// absent are left out, never written as null.
void to_json(nlohmann::json& j, const CaptureParameters::Type& type);
void to_json(nlohmann::json& j, const CaptureMetadata& metadata);
void to_json(nlohmann::json& j, const CaptureParameters& parameters);

// Reading starts from the defaults and fails with "Missing field: <key>",
// "Invalid enum value", "Invalid pair size" (a settings entry that is not a
// pair), the JSON library's type errors, or "Number out of range" for a
// number its field cannot hold exactly (a scale beyond float, a schemaVersion
// beyond 32 bits or with a fraction). Null optionals and unknown keys are
// accepted.
void from_json(const nlohmann::json& j, CaptureParameters::Type& type);
void from_json(const nlohmann::json& j, CaptureMetadata& metadata);
void from_json(const nlohmann::json& j, CaptureParameters& parameters);

// Compact JSON: no white space, keys in byte order, non-ASCII text as UTF-8.
std::string captureParametersToText(const CaptureParameters& parameters);
// Throws whatever parsing or reading throws.
CaptureParameters parseCaptureParameters(const std::string& text);
// Empty on any failure; nothing is logged.
std::optional<CaptureParameters> tryParseCaptureParameters(const std::string& text) noexcept;
