#pragma once

// A capture job as the local database keeps it (the row of "job"): the capture
// queue's own record of a job it created, uploaded and follows. Its state
// names are the backend's.

#include "core/dateTime.h"
#include "core/uuid.h"
#include "services/backend/captureJobRecords.h"

#include <cstdint>
#include <optional>
#include <string>

struct CaptureJob
{
    qdx::core::UUID id;
    std::int32_t versionCounter = 0; // optimistic write counter; 0 for a job never stored
    qdx::core::UUID createdBy;
    qdx::core::UUID updatedBy;
    qdx::core::DateTime createdAt;
    qdx::core::DateTime updatedAt;
    std::string parameters;                    // the capture parameters document, as text
    std::string inputBlobHash;                 // content hash of the capture package
    std::optional<std::string> outputBlobHash; // the trained model, once there is one
    backendAPI::RemoteCaptureJobState state = backendAPI::RemoteCaptureJobState::QUEUED;
    std::optional<float> progress;
    bool hidden = false;
    bool cancelled = false;
    std::optional<std::int32_t> estimatedStartSeconds;
    std::optional<std::int32_t> estimatedCompletionSeconds;

    friend bool operator==(const CaptureJob&, const CaptureJob&) = default;
};
