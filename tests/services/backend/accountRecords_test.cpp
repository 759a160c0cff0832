/*
 * Checks how the account records cross between JSON and their C++ types: credentials as written
 * text, and the log-in reply, the current user and a user's public info as read. Each reading test
 * hands recordCases::expectReads one valid JSON value, the record expected from it and a list of
 * cases. A case edits the JSON and then either edits the expected record to match or names the
 * error text that reading must end with. The expectations only fit if each case starts from the
 * unedited pair, so a new case should change no more than the point it is about.
 */
#include "services/backend/accountRecords.h"

#include "recordCases.h"

namespace accountRecordsTest
{
using nlohmann::json;
using qdx::core::parseUUID;
using recordCases::typeError;
using namespace backendAPI;

namespace
{

// The two ids differ so that a reader that took createdBy from the wrong key would show up. In the
// public info test userId is both id and updatedBy, and otherId is createdBy.
const std::string userId = "11111111-2222-4333-8444-555555555555";
const std::string otherId = "66666666-7777-4888-9999-aaaaaaaaaaaa";

} // namespace

TEST(AccountRecords, CredentialsAreWrittenAsTheirTwoTexts)
{
    // The password holds a quote and a two-byte UTF-8 character: the quote must come out escaped,
    // the bytes unchanged. Those bytes sit in an ordinary literal between the raw ones because a
    // raw literal would not turn \xc3 into a byte. The keys come out sorted, password first.
    EXPECT_EQ(recordCases::writtenText(Credentials{"ann", "p\"w\xc3\xa9"}), R"({"password":"p\"w)"
                                                                            "\xc3\xa9"
                                                                            R"(","username":"ann"})");
    // Empty texts are still written, so both keys are present even for default credentials.
    EXPECT_EQ(recordCases::writtenText(Credentials{}), R"({"password":"","username":""})");
}

// Both keys are required and access_token is looked up first, so an empty object is reported by
// that name alone. A reply that is a bare JSON string has no keys either and ends in the same
// missing-field error, not in a type error.
TEST(AccountRecords, LoginResponseNeedsBothTexts)
{
    using Case = recordCases::ReadCase<LoginResponse>;
    recordCases::expectReads<LoginResponse>(
        json::parse(R"({"access_token":"t0k","token_type":"bearer"})"), LoginResponse{"t0k", "bearer"},
        {
            Case{"as sent", [](json&) {}},
            Case{"extra keys ignored", [](json& j) { j["expires_in"] = 3600; }},
            Case{"no token type", [](json& j) { j.erase("token_type"); }, {}, "Missing field: token_type"},
            Case{"no token at all", [](json& j) { j = json::object(); }, {}, "Missing field: access_token"},
            Case{"token as a number",
                 [](json& j) { j["access_token"] = 1; },
                 {},
                 typeError("type must be string, but is number")},
            Case{"a text reply", [](json& j) { j = "Unauthorized"; }, {}, "Missing field: access_token"},
        });
}

// Null and absent mean the same for an optional key: the field stays empty. A value of the wrong
// type is still an error there, and a null in a required key such as email is a type error, not a
// missing field.
TEST(AccountRecords, CurrentUserReadsItsOptionalTextsAndFlags)
{
    const json valid =
        json::parse(R"({"id":")" + userId +
                    R"(","username":"ann","email":"ann@example.com","region":"eu",)"
                    R"("profileName":"Ann","profilePicture":"https://p/a.png","profileMessage":"hi",)"
                    R"("analyticsPolicyAccepted":true,"dataRetentionPolicyAccepted":false})");
    // Filled by position, so the order must follow the declaration. The last flag is false rather
    // than absent, which tells a flag that was read from one left empty.
    const CurrentUserResponse expected{
        parseUUID(userId), "ann", "ann@example.com", "eu", "Ann", "https://p/a.png", "hi", true, false};
    using Case = recordCases::ReadCase<CurrentUserResponse>;
    recordCases::expectReads<CurrentUserResponse>(
        valid, expected,
        {
            Case{"as sent", [](json&) {}},
            Case{"null region", [](json& j) { j["region"] = nullptr; },
                 [](CurrentUserResponse& r) { r.region.reset(); }},
            Case{"no region", [](json& j) { j.erase("region"); },
                 [](CurrentUserResponse& r) { r.region.reset(); }},
            Case{"only the required keys",
                 [](json& j) {
                     // The right-hand side is built in full before the assignment, so j["id"]
                     // still reads the old object that is being replaced.
                     j = json{{"id", j["id"]}, {"username", "ann"}, {"email", "ann@example.com"}};
                 },
                 [](CurrentUserResponse& r)
                 { r = CurrentUserResponse{r.id, r.username, r.email, {}, {}, {}, {}, {}, {}}; }},
            Case{"null policy flag", [](json& j) { j["analyticsPolicyAccepted"] = nullptr; },
                 [](CurrentUserResponse& r) { r.analyticsPolicyAccepted.reset(); }},
            Case{"malformed id reads as nil", [](json& j) { j["id"] = "nope"; },
                 [](CurrentUserResponse& r) { r.id = {}; }},
            Case{"null email",
                 [](json& j) { j["email"] = nullptr; },
                 {},
                 typeError("type must be string, but is null")},
            Case{"policy flag as a number",
                 [](json& j) { j["dataRetentionPolicyAccepted"] = 1; },
                 {},
                 typeError("type must be boolean, but is number")},
            Case{"region as a number",
                 [](json& j) { j["region"] = 49; },
                 {},
                 typeError("type must be string, but is number")},
            Case{"no email", [](json& j) { j.erase("email"); }, {}, "Missing field: email"},
        });
}

TEST(AccountRecords, UserPublicInfoReadsInItsOwnFieldOrder)
{
    const json valid =
        json::parse(R"({"id":")" + userId + R"(","versionCounter":3,"createdBy":")" + otherId +
                    R"(","createdAt":"2024-02-29T23:59:58.123Z","updatedBy":")" + userId +
                    R"(","updatedAt":"2024-03-01T00:00:00.000Z","username":"ann","profileName":"Ann"})");
    // The times are milliseconds since 1970: 23:59:58.123 on the leap day gives 1709251198123, and
    // the midnight after it lies 1877 ms later at 1709251200000.
    const UserPublicInfo expected{parseUUID(userId),
                                  3,
                                  parseUUID(otherId),
                                  {1709251198123},
                                  parseUUID(userId),
                                  {1709251200000},
                                  "ann",
                                  "Ann",
                                  {},
                                  {}};
    using Case = recordCases::ReadCase<UserPublicInfo>;
    // A counter sent as a fraction loses its fraction, so 2.9 reads as 2. Values that do not fit
    // are refused instead of wrapped: 1e10 needs more than 32 bits and -1.5 is below zero. A
    // boolean does not count as a number.
    recordCases::expectReads<UserPublicInfo>(
        valid, expected,
        {
            Case{"as sent", [](json&) {}},
            Case{"null profile name", [](json& j) { j["profileName"] = nullptr; },
                 [](UserPublicInfo& r) { r.profileName.reset(); }},
            Case{"picture and message", [](json& j) { j["profilePicture"] = "p", j["profileMessage"] = "m"; },
                 [](UserPublicInfo& r) { r.profilePicture = "p", r.profileMessage = "m"; }},
            Case{"boolean counter", [](json& j) { j["versionCounter"] = true; }, {}, "[json.exception.type_error.302] type must be number, but is boolean"},
            Case{"fractional counter", [](json& j) { j["versionCounter"] = 2.9; },
                 [](UserPublicInfo& r) { r.versionCounter = 2; }},
            Case{"counter out of range",
                 [](json& j) { j["versionCounter"] = 1e10; },
                 {},
                 "Number out of range"},
            Case{"negative fractional counter",
                 [](json& j) { j["versionCounter"] = -1.5; },
                 {},
                 "Number out of range"},
            // createdAt comes before updatedBy in this record.
            Case{"no updatedBy, bad createdAt",
                 [](json& j) { j.erase("updatedBy"), j["createdAt"] = "soon"; },
                 {},
                 "DateTime parse failed"},
            Case{"no updatedBy", [](json& j) { j.erase("updatedBy"); }, {}, "Missing field: updatedBy"},
            Case{"null username",
                 [](json& j) { j["username"] = nullptr; },
                 {},
                 typeError("type must be string, but is null")},
        });
}

} // namespace accountRecordsTest
