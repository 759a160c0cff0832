#pragma once

// The records of logging in and of the user's account, as the backend client
// sends and receives them. Written records are only written and read records
// only read; both follow the record rules of libraryRecords.h.

#include "core/dateTime.h"
#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace backendAPI
{

// The body of the login request. Never logged: it holds the password.
struct Credentials
{
    std::string username;
    std::string password;

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct LoginResponse
{
    std::string access_token; // the bearer token of later requests
    std::string token_type;

    friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

// The logged-in user's own account.
struct CurrentUserResponse
{
    qdx::core::UUID id;
    std::string username;
    std::string email;
    std::optional<std::string> region;
    std::optional<std::string> profileName;
    std::optional<std::string> profilePicture;
    std::optional<std::string> profileMessage;
    std::optional<bool> analyticsPolicyAccepted;
    std::optional<bool> dataRetentionPolicyAccepted;

    friend bool operator==(const CurrentUserResponse&, const CurrentUserResponse&) = default;
};

// Another user's public profile, as the bulk fetch returns it.
struct UserPublicInfo
{
    qdx::core::UUID id; // the user
    std::uint32_t versionCounter = 0;
    qdx::core::UUID createdBy;
    qdx::core::DateTime createdAt;
    qdx::core::UUID updatedBy;
    qdx::core::DateTime updatedAt;
    std::string username;
    std::optional<std::string> profileName;
    std::optional<std::string> profilePicture;
    std::optional<std::string> profileMessage;

    friend bool operator==(const UserPublicInfo&, const UserPublicInfo&) = default;
};

void to_json(nlohmann::json& j, const Credentials& credentials);
void from_json(const nlohmann::json& j, LoginResponse& response);
void from_json(const nlohmann::json& j, CurrentUserResponse& response);
void from_json(const nlohmann::json& j, UserPublicInfo& info);

} // namespace backendAPI
