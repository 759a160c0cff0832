/*
 * Checks the JSON form of capture jobs in both directions: the state names, the job the client
 * writes, the job it reads back, and the list of jobs. The read baseline is built from the write
 * baseline by adding the fields only the backend supplies, so a change to the shared fields
 * reaches both. Failures are compared by their exact text, and where two fields are bad at once,
 * the text also fixes the order in which fields are read.
 */
#include "services/backend/captureJobRecords.h"

#include "recordCases.h"

namespace captureJobRecordsTest
{
using nlohmann::json;
using qdx::core::parseUUID;
using recordCases::typeError;
using recordCases::writtenText;
using namespace backendAPI;

namespace
{

const std::string jobId = "0190a5b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
// The creator and the editor differ, so a reader or writer that swapped the two users would fail
// the comparisons.
const std::string creator = "11111111-2222-4333-8444-555555555555";
const std::string editor = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

RemoteCaptureJobIn jobIn()
{
    // The values are positional, and here the two users come before the two times, the reverse of
    // RemoteCaptureJob. The times are milliseconds since 1970: 1709251200000 is midnight UTC on 1
    // March 2024, and 1709251198123 is 1.877 seconds earlier, still on the leap day. The first has
    // a fraction and the second has none, which shows that the milliseconds are written as .000
    // too.
    return {parseUUID(jobId),
            7,
            parseUUID(creator),
            parseUUID(editor),
            {1709251198123},
            {1709251200000},
            R"({"gain":1})",
            hash,
            RemoteCaptureJobState::PROCESSING,
            false,
            false};
}

// The keys stand in alphabetical order because nlohmann::json keeps object keys sorted; a new
// field has to be put in at its sorted place. The parameters are a string that holds JSON, not a
// nested object, so their quotes are escaped.
const std::string jobInText = R"({"cancelled":false,"createdAt":"2024-02-29T23:59:58.123Z","createdBy":")" +
                              creator + R"(","hidden":false,"id":")" + jobId + R"(","inputBlobHash":")" +
                              hash +
                              R"(","parameters":"{\"gain\":1}","state":"PROCESSING",)"
                              R"("updatedAt":"2024-03-01T00:00:00.000Z","updatedBy":")" +
                              editor + R"(","versionCounter":7})";

// The backend's answer to jobIn(), with every field it adds.
json validJob()
{
    // Starting from the written text means that the eleven shared fields are spelled out once.
    json j = json::parse(jobInText);
    j["outputBlobHash"] = hash;
    // 0.25 is exact in binary, so the float in the expected record equals it without a tolerance.
    j["progress"] = 0.25;
    j["errorMessage"] = "none";
    j["estimatedStartSeconds"] = 30;
    j["estimatedCompletionSeconds"] = 600;
    return j;
}

RemoteCaptureJob validRecord()
{
    const auto in = jobIn();
    // Copied by name from the input job because the field order differs: times come before users
    // here. Two neighbouring fields of the same type could be swapped without a compile error, so
    // check the order against the struct when changing it.
    return {in.id,
            in.versionCounter,
            in.createdAt,
            in.updatedAt,
            in.createdBy,
            in.updatedBy,
            in.parameters,
            in.inputBlobHash,
            in.state,
            in.hidden,
            in.cancelled,
            hash,
            0.25f,
            "none",
            30,
            600};
}

} // namespace

TEST(CaptureJobRecords, StatesTravelByTheirNames)
{
    // The position in this array is the numeric value of the state, so the order matters as much
    // as the spelling.
    const char* const names[] = {"QUEUED",    "PROCESSING", "COMPLETE",        "ERROR",
                                 "CANCELLED", "PREEMPTED",  "RETRIES_EXCEEDED"};
    for (int value = 0; value < 7; ++value)
    {
        const auto state = static_cast<RemoteCaptureJobState>(value);
        // The expected text includes the quotes, since the state is written as a JSON string.
        EXPECT_EQ(writtenText(state), std::string("\"") + names[value] + "\"");
        EXPECT_EQ(json(names[value]).get<RemoteCaptureJobState>(), state);
        EXPECT_STREQ(remoteCaptureJobStateName(state), names[value]);
        EXPECT_EQ(parseRemoteCaptureJobState(names[value]), state);
    }
    // Ties the last name to the literal number 6, independently of the array above.
    EXPECT_EQ(static_cast<int>(json("RETRIES_EXCEEDED").get<RemoteCaptureJobState>()), 6);
    // 7 is the first value past the named states. Writing it reports an error, while the name
    // lookup for an unnamed value gives an empty string instead.
    EXPECT_EQ(writtenText(static_cast<RemoteCaptureJobState>(7)), "Invalid enum value");
    EXPECT_STREQ(remoteCaptureJobStateName(static_cast<RemoteCaptureJobState>(-1)), "");
    // The plain parser signals an unknown name with nullopt, and matching is case sensitive. The
    // JSON reader turns the same input into an error, as a case further down shows.
    EXPECT_EQ(parseRemoteCaptureJobState("queued"), std::nullopt);
}

TEST(CaptureJobRecords, JobInAlwaysWritesItsElevenKeysAndReadsBackAsAJob)
{
    // Comparing the whole text catches a missing key, an extra key and a changed format at once.
    EXPECT_EQ(writtenText(jobIn()), jobInText);
    EXPECT_EQ(json::parse(jobInText).size(), 11u);

    // Each changed value differs from the baseline, so a writer that left out false flags or
    // assumed a positive counter would be noticed.
    auto flagged = jobIn();
    flagged.hidden = true;
    flagged.cancelled = true;
    flagged.versionCounter = -2;
    flagged.state = RemoteCaptureJobState::RETRIES_EXCEEDED;
    // The assignment converts through the record's JSON writer, giving an object whose keys can be
    // checked one by one.
    const json written = flagged;
    EXPECT_EQ(written["versionCounter"], -2);
    EXPECT_EQ(written["state"], "RETRIES_EXCEEDED");

    // The backend's job holds the same eleven fields: what the client sends,
    // it reads back unchanged.
    const auto read = written.get<RemoteCaptureJob>();
    // The two types differ, so the fields are compared one by one; a field added to both needs its
    // own line here.
    EXPECT_EQ(read.id, flagged.id);
    EXPECT_EQ(read.versionCounter, flagged.versionCounter);
    EXPECT_EQ(read.createdBy, flagged.createdBy);
    EXPECT_EQ(read.updatedBy, flagged.updatedBy);
    EXPECT_EQ(read.createdAt, flagged.createdAt);
    EXPECT_EQ(read.updatedAt, flagged.updatedAt);
    EXPECT_EQ(read.parameters, flagged.parameters);
    EXPECT_EQ(read.inputBlobHash, flagged.inputBlobHash);
    EXPECT_EQ(read.state, flagged.state);
    EXPECT_TRUE(read.hidden && read.cancelled);
    // An optional counts as true when it holds a value, even zero, so this proves that absent keys
    // leave all five fields empty and are not filled with defaults.
    EXPECT_FALSE(read.outputBlobHash || read.progress || read.errorMessage || read.estimatedStartSeconds ||
                 read.estimatedCompletionSeconds);

    // One bad field makes the whole write fail; no partial object comes out.
    flagged.state = static_cast<RemoteCaptureJobState>(7);
    EXPECT_EQ(writtenText(flagged), "Invalid enum value");
}

TEST(CaptureJobRecords, JobReadsInItsOwnFieldOrder)
{
    using Case = recordCases::ReadCase<RemoteCaptureJob>;
    // Fractions are cut towards zero: 29.9 becomes 29 and -3.5 becomes -3, not -4. Range limits
    // follow the target type. 2147483648.0 is one more than a 32-bit int can hold, -3e9 lies below
    // its minimum, and -1e40 is beyond the largest float, about 3.4e38. Null and absent mean the
    // same for the optional fields. With createdBy missing as well, the complaint is still about a
    // time, because the times are read first.
    recordCases::expectReads<RemoteCaptureJob>(
        validJob(), validRecord(),
        {
            Case{"as sent", [](json&) {}},
            Case{"no output hash", [](json& j) { j.erase("outputBlobHash"); },
                 [](RemoteCaptureJob& r) { r.outputBlobHash.reset(); }},
            Case{"null output hash", [](json& j) { j["outputBlobHash"] = nullptr; },
                 [](RemoteCaptureJob& r) { r.outputBlobHash.reset(); }},
            Case{"whole progress", [](json& j) { j["progress"] = 50; },
                 [](RemoteCaptureJob& r) { r.progress = 50.0f; }},
            Case{"null progress", [](json& j) { j["progress"] = nullptr; },
                 [](RemoteCaptureJob& r) { r.progress.reset(); }},
            Case{"fractional estimate", [](json& j) { j["estimatedStartSeconds"] = 29.9; },
                 [](RemoteCaptureJob& r) { r.estimatedStartSeconds = 29; }},
            Case{"null estimates",
                 [](json& j) { j["estimatedStartSeconds"] = nullptr, j.erase("estimatedCompletionSeconds"); },
                 [](RemoteCaptureJob& r)
                 { r.estimatedStartSeconds.reset(), r.estimatedCompletionSeconds.reset(); }},
            Case{"fractional counter", [](json& j) { j["versionCounter"] = -3.5; },
                 [](RemoteCaptureJob& r) { r.versionCounter = -3; }},
            Case{"RETRIES_EXCEEDED", [](json& j) { j["state"] = "RETRIES_EXCEEDED"; },
                 [](RemoteCaptureJob& r) { r.state = RemoteCaptureJobState::RETRIES_EXCEEDED; }},
            Case{"unknown keys ignored", [](json& j) { j["worker"] = "gpu-3"; }},
            Case{"lower-case state", [](json& j) { j["state"] = "queued"; }, {}, "Invalid enum value"},
            Case{"a state the program does not know",
                 [](json& j) { j["state"] = "PAUSED"; },
                 {},
                 "Invalid enum value"},
            Case{"state as its number", [](json& j) { j["state"] = 0; }, {}, "Invalid enum value"},
            Case{"no cancelled", [](json& j) { j.erase("cancelled"); }, {}, "Missing field: cancelled"},
            // The times come before the users in this record.
            Case{"no createdBy, no createdAt",
                 [](json& j) { j.erase("createdBy"), j.erase("createdAt"); },
                 {},
                 "Missing field: createdAt"},
            Case{"no createdBy, bad updatedAt",
                 [](json& j) { j.erase("createdBy"), j["updatedAt"] = "later"; },
                 {},
                 "DateTime parse failed"},
            Case{"counter out of range",
                 [](json& j) { j["versionCounter"] = 2147483648.0; },
                 {},
                 "Number out of range"},
            Case{"start estimate out of range",
                 [](json& j) { j["estimatedStartSeconds"] = -3e9; },
                 {},
                 "Number out of range"},
            Case{"completion estimate out of range",
                 [](json& j) { j["estimatedCompletionSeconds"] = 1e100; },
                 {},
                 "Number out of range"},
            Case{"progress beyond float", [](json& j) { j["progress"] = -1e40; }, {}, "Number out of range"},
            Case{"progress as text",
                 [](json& j) { j["progress"] = "50%"; },
                 {},
                 typeError("type must be number, but is string")},
            Case{"hidden as a number",
                 [](json& j) { j["hidden"] = 0; },
                 {},
                 typeError("type must be boolean, but is number")},
            Case{"parameters as an object",
                 [](json& j) { j["parameters"] = json::object(); },
                 {},
                 typeError("type must be string, but is object")},
        });
}

TEST(CaptureJobRecords, OneUnreadableJobFailsTheWholeList)
{
    // The outer braces hold a single pair that starts with a string, which nlohmann::json takes as
    // an object with one key, not as an array.
    const json list = json{{"jobs", json::array({validJob(), validJob()})}};
    const RemoteCaptureJobListResponse expected{{validRecord(), validRecord()}};
    using Case = recordCases::ReadCase<RemoteCaptureJobListResponse>;
    // An empty array is a valid answer, but a missing key is not. An element that is not an object
    // reads as one without fields, so a null entry is reported by its first field, id. The bad
    // entries come after a good one, which shows that reading does not stop at the first job and
    // that the jobs already read are not returned.
    recordCases::expectReads<RemoteCaptureJobListResponse>(
        list, expected,
        {
            Case{"as sent", [](json&) {}},
            Case{"no jobs", [](json& j) { j["jobs"] = json::array(); },
                 [](RemoteCaptureJobListResponse& r) { r.jobs.clear(); }},
            Case{"a job in an unknown state",
                 [](json& j) { j["jobs"][1]["state"] = "PAUSED"; },
                 {},
                 "Invalid enum value"},
            Case{"a job that is not an object",
                 [](json& j) { j["jobs"].push_back(nullptr); },
                 {},
                 "Missing field: id"},
            Case{"no list", [](json& j) { j.erase("jobs"); }, {}, "Missing field: jobs"},
            Case{"a bare array", [](json& j) { j = j["jobs"]; }, {}, "Missing field: jobs"},
            Case{"a list that is an object",
                 [](json& j) { j["jobs"] = json::object(); },
                 {},
                 typeError("type must be array, but is object")},
        });
}

} // namespace captureJobRecordsTest
