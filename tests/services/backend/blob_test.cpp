/*
 * Checks how a JSON reply becomes a Blob record and which replies are refused. One valid JSON
 * object and the record it must produce serve as the baseline. Each case alters the JSON, then
 * states either the matching change to the expected record or the exact error text. The two
 * baselines have to be kept in step, because a case without a record change expects the untouched
 * record.
 */
#include "services/backend/blob.h"

#include "recordCases.h"

namespace blobTest
{
using nlohmann::json;
using recordCases::typeError;

namespace
{

const std::string hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

json validBlob()
{
    // The base64 text AAEC/w== stands for the four bytes 00 01 02 ff: AAEC gives the first three,
    // and /w gives 111111 110000, whose first eight bits are ff. The last byte is above 127, so a
    // decoder that mishandled signed characters would show up here.
    return json::parse(R"({"contentHash":")" + hash +
                       R"(","bucketId":"library","contentType":"application/json","sizeBytes":1234,)"
                       R"("signatureData":"AAEC/w=="})");
}

Blob validRecord()
{
    return Blob{hash, "library", "application/json", 1234, std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xff}};
}

} // namespace

TEST(BlobRecord, ReadsByTheRecordRules)
{
    using Case = recordCases::ReadCase<Blob>;
    // Shared by the null and the absent signature, since both must leave the optional empty,
    // unlike the empty string, which gives an engaged but empty vector.
    const auto noSignature = [](Blob& b) { b.signatureData.reset(); };
    // An empty third member means that no record is expected, only the error text in the fourth.
    // AAEC/x still reads as the baseline because x is 110001 and its low four bits fall outside
    // the last byte. 9007199254740993 is 2^53 + 1, which a detour through double would round to an
    // even neighbour. With both hash and size gone the hash is reported, so the reading order is
    // part of what is tested.
    recordCases::expectReads<Blob>(
        validBlob(), validRecord(),
        {
            Case{"as sent", [](json&) {}},
            Case{"signature without padding", [](json& j) { j["signatureData"] = "AAEC/w"; }},
            Case{"signature with line breaks", [](json& j) { j["signatureData"] = "AAEC\r\n/w=\n="; }},
            Case{"signature with stray characters", [](json& j) { j["signatureData"] = "AA*EC /w!"; }},
            Case{"null signature", [](json& j) { j["signatureData"] = nullptr; }, noSignature},
            Case{"no signature", [](json& j) { j.erase("signatureData"); }, noSignature},
            // An empty signature is still a signature: it must be checked, and fails the check.
            Case{"empty signature", [](json& j) { j["signatureData"] = ""; },
                 [](Blob& b) { b.signatureData = std::vector<std::uint8_t>{}; }},
            Case{"leftover bits of the signature dropped", [](json& j) { j["signatureData"] = "AAEC/x"; }},
            Case{"fractional size truncated", [](json& j) { j["sizeBytes"] = 12.9; },
                 [](Blob& b) { b.sizeBytes = 12; }},
            Case{"size beyond a double's exact integers", [](json& j) { j["sizeBytes"] = 9007199254740993; },
                 [](Blob& b) { b.sizeBytes = 9007199254740993; }},
            Case{"unknown keys ignored", [](json& j) { j["region"] = "eu"; }},
            Case{"boolean size",
                 [](json& j) { j["sizeBytes"] = true; },
                 {},
                 typeError("type must be number, but is boolean")},
            Case{"size as text",
                 [](json& j) { j["sizeBytes"] = "12"; },
                 {},
                 typeError("type must be number, but is string")},
            Case{
                "size far beyond 64 bits", [](json& j) { j["sizeBytes"] = 1e19; }, {}, "Number out of range"},
            Case{"negative size far beyond 64 bits",
                 [](json& j) { j["sizeBytes"] = -1e19; },
                 {},
                 "Number out of range"},
            Case{"signature as a number",
                 [](json& j) { j["signatureData"] = 5; },
                 {},
                 typeError("type must be string, but is number")},
            Case{"null bucket",
                 [](json& j) { j["bucketId"] = nullptr; },
                 {},
                 typeError("type must be string, but is null")},
            Case{
                "no content type", [](json& j) { j.erase("contentType"); }, {}, "Missing field: contentType"},
            Case{"no hash, no size",
                 [](json& j) { j.erase("contentHash"), j.erase("sizeBytes"); },
                 {},
                 "Missing field: contentHash"},
            Case{"not an object", [](json& j) { j = json::array({hash}); }, {}, "Missing field: contentHash"},
        });
}

} // namespace blobTest
