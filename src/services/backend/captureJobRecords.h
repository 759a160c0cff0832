#pragma once

// A capture job as the program and the backend exchange it: the program sends
// the fields it owns (RemoteCaptureJobIn) and reads the job as the backend
// holds it (RemoteCaptureJob), whose extra fields only the backend sets while
// it trains the model. Both follow the record rules of libraryRecords.h.

#include "core/dateTime.h"
#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backendAPI
{

// Travels, and is stored in the local database, by its enumerator's name.
enum class RemoteCaptureJobState : std::int32_t
{
    QUEUED = 0,
    PROCESSING = 1,
    COMPLETE = 2,
    ERROR = 3,
    CANCELLED = 4,
    PREEMPTED = 5,
    RETRIES_EXCEEDED = 6,
};

// The enumerator's name ("QUEUED"), and back. An unknown value gives "", an
// unknown text (names are case-sensitive) nullopt.
const char* remoteCaptureJobStateName(RemoteCaptureJobState state);
std::optional<RemoteCaptureJobState> parseRemoteCaptureJobState(const std::string& text);

// What the program sends when it creates or updates a job; all eleven keys are
// always written.
struct RemoteCaptureJobIn
{
    qdx::core::UUID id;
    std::int32_t versionCounter = 0;
    qdx::core::UUID createdBy;
    qdx::core::UUID updatedBy;
    qdx::core::DateTime createdAt;
    qdx::core::DateTime updatedAt;
    std::string parameters;    // the capture parameters document, as text
    std::string inputBlobHash; // content hash of the uploaded capture package
    RemoteCaptureJobState state = RemoteCaptureJobState::QUEUED;
    bool hidden = false;
    bool cancelled = false;
};

// The job as the backend holds it. Its fields are read in this order, which
// differs from RemoteCaptureJobIn's (the times come before the users), so a
// reply lacking both names createdAt first.
struct RemoteCaptureJob
{
    qdx::core::UUID id;
    std::int32_t versionCounter = 0;
    qdx::core::DateTime createdAt;
    qdx::core::DateTime updatedAt;
    qdx::core::UUID createdBy;
    qdx::core::UUID updatedBy;
    std::string parameters;
    std::string inputBlobHash;
    RemoteCaptureJobState state = RemoteCaptureJobState::QUEUED;
    bool hidden = false;
    bool cancelled = false;
    std::optional<std::string> outputBlobHash; // the trained model, once there is one
    std::optional<float> progress;
    std::optional<std::string> errorMessage;
    std::optional<std::int32_t> estimatedStartSeconds;
    std::optional<std::int32_t> estimatedCompletionSeconds;

    friend bool operator==(const RemoteCaptureJob&, const RemoteCaptureJob&) = default;
};

// The caller's jobs. One unreadable job (an unknown state, say) fails the list.
struct RemoteCaptureJobListResponse
{
    std::vector<RemoteCaptureJob> jobs;

    friend bool operator==(const RemoteCaptureJobListResponse&,
                           const RemoteCaptureJobListResponse&) = default;
};

// A state outside the table fails with "Invalid enum value", reading and writing.
void to_json(nlohmann::json& j, const RemoteCaptureJobState& state);
void from_json(const nlohmann::json& j, RemoteCaptureJobState& state);

void to_json(nlohmann::json& j, const RemoteCaptureJobIn& job);
void from_json(const nlohmann::json& j, RemoteCaptureJob& job);
void from_json(const nlohmann::json& j, RemoteCaptureJobListResponse& response);

} // namespace backendAPI
