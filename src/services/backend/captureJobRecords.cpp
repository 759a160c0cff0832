/*
 * Converts capture jobs between their C++ records and the backend's JSON. The name table drives
 * every conversion of a state, whether to text or to JSON, so the two forms cannot drift apart.
 * The record functions rely on the JSON library finding the state's own to_json and from_json, as
 * it does for the jobs inside a list.
 */
#include "services/backend/captureJobRecords.h"

#include "core/json.h"

#include <utility>

using nlohmann::json;
using qdx::core::DateTime;
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;
using qdx::core::UUID;

namespace backendAPI
{

namespace
{

// A new enumerator needs a row here and a larger count. Without the row its name comes out as ""
// and writing it to JSON fails.
constexpr qdx::core::EnumNames<RemoteCaptureJobState, 7> stateNames = {
    {RemoteCaptureJobState::QUEUED, "QUEUED"},
    {RemoteCaptureJobState::PROCESSING, "PROCESSING"},
    {RemoteCaptureJobState::COMPLETE, "COMPLETE"},
    {RemoteCaptureJobState::ERROR, "ERROR"},
    {RemoteCaptureJobState::CANCELLED, "CANCELLED"},
    {RemoteCaptureJobState::PREEMPTED, "PREEMPTED"},
    {RemoteCaptureJobState::RETRIES_EXCEEDED, "RETRIES_EXCEEDED"},
};

} // namespace

const char* remoteCaptureJobStateName(RemoteCaptureJobState state)
{
    // The lookup gives null for a value outside the table; callers get "" and need no null check.
    const char* name = qdx::core::enumName(stateNames, state);
    return name != nullptr ? name : "";
}

std::optional<RemoteCaptureJobState> parseRemoteCaptureJobState(const std::string& text)
{
    return qdx::core::enumFromName(stateNames, text);
}

void to_json(json& j, const RemoteCaptureJobState& state)
{
    qdx::core::writeEnum(j, stateNames, state);
}

void from_json(const json& j, RemoteCaptureJobState& state)
{
    state = qdx::core::readEnum(j, stateNames);
}

void to_json(json& j, const RemoteCaptureJobIn& job)
{
    // Built aside, so that a state that cannot be written throws before j is changed.
    json record;
    record["id"] = job.id;
    record["versionCounter"] = job.versionCounter;
    record["createdBy"] = job.createdBy;
    record["updatedBy"] = job.updatedBy;
    record["createdAt"] = job.createdAt;
    record["updatedAt"] = job.updatedAt;
    record["parameters"] = job.parameters;
    record["inputBlobHash"] = job.inputBlobHash;
    record["state"] = job.state;
    record["hidden"] = job.hidden;
    record["cancelled"] = job.cancelled;
    j = std::move(record);
}

void from_json(const json& j, RemoteCaptureJob& job)
{
    // Read into a local so that a failure halfway leaves job as it was. The order of the reads
    // decides which missing field is reported first.
    RemoteCaptureJob read;
    read.id = getRequiredField<UUID>(j, "id");
    read.versionCounter = getRequiredField<std::int32_t>(j, "versionCounter");
    read.createdAt = getRequiredField<DateTime>(j, "createdAt");
    read.updatedAt = getRequiredField<DateTime>(j, "updatedAt");
    read.createdBy = getRequiredField<UUID>(j, "createdBy");
    read.updatedBy = getRequiredField<UUID>(j, "updatedBy");
    read.parameters = getRequiredField<std::string>(j, "parameters");
    read.inputBlobHash = getRequiredField<std::string>(j, "inputBlobHash");
    read.state = getRequiredField<RemoteCaptureJobState>(j, "state");
    read.hidden = getRequiredField<bool>(j, "hidden");
    read.cancelled = getRequiredField<bool>(j, "cancelled");
    // From here on the fields may be absent, as for a job still waiting; an absent one stays
    // nullopt, which differs from a progress of 0.
    read.outputBlobHash = getOptionalField<std::string>(j, "outputBlobHash");
    read.progress = getOptionalField<float>(j, "progress");
    read.errorMessage = getOptionalField<std::string>(j, "errorMessage");
    read.estimatedStartSeconds = getOptionalField<std::int32_t>(j, "estimatedStartSeconds");
    read.estimatedCompletionSeconds = getOptionalField<std::int32_t>(j, "estimatedCompletionSeconds");
    job = std::move(read);
}

void from_json(const json& j, RemoteCaptureJobListResponse& response)
{
    RemoteCaptureJobListResponse read;
    read.jobs = getRequiredField<std::vector<RemoteCaptureJob>>(j, "jobs");
    response = std::move(read);
}

} // namespace backendAPI
