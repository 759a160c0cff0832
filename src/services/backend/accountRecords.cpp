/*
 * Converts the account records exchanged with the backend to and from JSON. The functions are
 * overloads that nlohmann::json finds by argument type, so they must stay in the namespace of the
 * records. Each reader fills a local record and moves it out last, so an exception from a field
 * leaves the caller's object unchanged.
 */
#include "services/backend/accountRecords.h"

#include "core/json.h"

#include <utility>

using nlohmann::json;
using qdx::core::DateTime;
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;
using qdx::core::UUID;

namespace backendAPI
{

void to_json(json& j, const Credentials& credentials)
{
    // Starts as null and becomes an object at the first key. Assigning it at the end replaces
    // whatever j held before.
    json record;
    record["username"] = credentials.username;
    record["password"] = credentials.password;
    j = std::move(record);
}

void from_json(const json& j, LoginResponse& response)
{
    LoginResponse read;
    read.access_token = getRequiredField<std::string>(j, "access_token");
    read.token_type = getRequiredField<std::string>(j, "token_type");
    response = std::move(read);
}

void from_json(const json& j, CurrentUserResponse& response)
{
    CurrentUserResponse read;
    read.id = getRequiredField<UUID>(j, "id");
    read.username = getRequiredField<std::string>(j, "username");
    // Read as required although the log-in itself uses only id and username.
    read.email = getRequiredField<std::string>(j, "email");
    read.region = getOptionalField<std::string>(j, "region");
    read.profileName = getOptionalField<std::string>(j, "profileName");
    read.profilePicture = getOptionalField<std::string>(j, "profilePicture");
    read.profileMessage = getOptionalField<std::string>(j, "profileMessage");
    read.analyticsPolicyAccepted = getOptionalField<bool>(j, "analyticsPolicyAccepted");
    read.dataRetentionPolicyAccepted = getOptionalField<bool>(j, "dataRetentionPolicyAccepted");
    response = std::move(read);
}

void from_json(const json& j, UserPublicInfo& info)
{
    // Carries no email, unlike the record of the logged-in user, but adds a version counter and
    // who created and updated it, and when.
    UserPublicInfo read;
    read.id = getRequiredField<UUID>(j, "id");
    read.versionCounter = getRequiredField<std::uint32_t>(j, "versionCounter");
    read.createdBy = getRequiredField<UUID>(j, "createdBy");
    read.createdAt = getRequiredField<DateTime>(j, "createdAt");
    read.updatedBy = getRequiredField<UUID>(j, "updatedBy");
    read.updatedAt = getRequiredField<DateTime>(j, "updatedAt");
    read.username = getRequiredField<std::string>(j, "username");
    read.profileName = getOptionalField<std::string>(j, "profileName");
    read.profilePicture = getOptionalField<std::string>(j, "profilePicture");
    read.profileMessage = getOptionalField<std::string>(j, "profileMessage");
    info = std::move(read);
}

} // namespace backendAPI
