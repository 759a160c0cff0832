/*
 * Checks the JSON form of the sync records in both directions: requests are written and compared
 * as exact compact text, replies are read from valid JSON and from changed copies of it. The
 * constants and builder functions below describe the same values twice, once as text and once as
 * C++ records, so a change to one side needs the same change on the other. writtenText turns a
 * write failure into its message, and the reading tests pass tables of changes to expectReads,
 * which starts each case from fresh copies. The tests share only constants and can run in any
 * order.
 */
#include "services/backend/syncRecords.h"

#include "recordCases.h"

namespace syncRecordsTest
{
using nlohmann::json;
using qdx::core::parseUUID;
using recordCases::typeError;
using recordCases::writtenText;
using namespace backendAPI;

namespace
{

// One id serves as creator, updater, library root id and profile id. It must stay above the texts
// built from it, because the constants are initialised in the order they stand here.
const std::string user = "11111111-2222-4333-8444-555555555555";
const std::string itemId = "0190a5b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
const std::string revisionId = "0190a5b2-1c3d-7e4f-8a9b-ffffffffffff";
const std::string hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The instant falls on a leap day and has milliseconds that are not zero, so a date or fraction
// error shows up. It is the 1709251198123 ms that the record builders use.
const std::string times = R"("createdAt":"2024-02-29T23:59:58.123Z","createdBy":")" + user + "\"";
// Kept apart from the creation pair because the keys are sorted: other keys such as "id" and
// "type" come between "createdBy" and "updatedAt".
const std::string updated = R"("updatedAt":"2024-03-01T00:00:00.000Z","updatedBy":")" + user + "\"";

// Each record as the library writes it: compact, keys in byte order.
const std::string itemText = "{" + times + R"(,"hidden":false,"id":")" + itemId + R"(","type":"Preset",)" +
                             updated + R"(,"versionCounter":2})";
// Only the tags appear under "metadata", since the two optional members around them are empty in
// revision() and get no key. The empty references list, in contrast, is still written as [].
const std::string revisionText = "{" + times + R"(,"dataHash":")" + hash +
                                 R"(","dataSchemaVersion":4,"id":")" + revisionId + R"(","item":")" + itemId +
                                 R"(","metadata":{"tags":["clean"]},"name":"Clean","published":true,)"
                                 R"("references":[],)" +
                                 updated + R"(,"versionCounter":1})";
const std::string rootText =
    R"({"id":")" + user + R"(","rootItemRevision":")" + revisionId + R"(","versionCounter":5})";
// Has no key for the fifth member of Blob, which the expected record holds as nullopt, so reading
// has to accept its absence.
const std::string blobText = R"({"bucketId":"library","contentHash":")" + hash +
                             R"(","contentType":"application/json","sizeBytes":10})";
// The last three members of publicInfo() are left at their defaults and have no key here. The "as
// sent" case of the fetch reply therefore also checks that a profile without them can be read.
const std::string publicInfoText =
    "{" + times + R"(,"id":")" + user + R"(",)" + updated + R"(,"username":"ann","versionCounter":1})";

// The initialiser is positional, so it depends on the declaration order of the record's members.
// Both user ids come before both times here, whereas publicInfo() alternates them. The times are
// 1709251198123 ms, which is 2024-02-29T23:59:58.123Z, and 1709251200000 ms, midnight 1877 ms
// later.
LibraryItem item()
{
    return {
        parseUUID(itemId),         2,    parseUUID(user), parseUUID(user), {1709251198123}, {1709251200000},
        LibraryItem::Type::Preset, false};
}

// Must describe the same revision as revisionText: the tests compare it both with the text it is
// written to and with the record read back from that text.
LibraryItemRevision revision()
{
    LibraryItemRevision r{
        parseUUID(revisionId),
        1,
        parseUUID(user),
        parseUUID(user),
        {1709251198123},
        {1709251200000},
        parseUUID(itemId),
        "Clean",
        4,
        hash,
        true,
        LibraryItemRevision::Metadata{std::nullopt, std::vector<std::string>{"clean"}, std::nullopt},
        {}};
    return r;
}

UserLibraryRoot root()
{
    return {parseUUID(user), 5, parseUUID(revisionId)};
}

// Here each user id is followed by its time, unlike in item() and revision(), so initialisers
// cannot be copied from one record to another.
UserPublicInfo publicInfo()
{
    return {parseUUID(user),
            1,
            parseUUID(user),
            {1709251198123},
            parseUUID(user),
            {1709251200000},
            "ann",
            {},
            {},
            {}};
}

} // namespace

// An empty list is written as [] instead of being left out, and the keys come out sorted whatever
// order the members are set in.
TEST(SyncRecords, FetchRequestAlwaysWritesEveryList)
{
    EXPECT_EQ(writtenText(FetchRequest{}),
              R"({"blob":[],"libraryItem":[],"libraryItemRevision":[],"onlyVersionCounter":false,)"
              R"("userLibraryRoot":[],"userPublicInfo":[]})");

    FetchRequest request;
    request.onlyVersionCounter = true;
    request.blob = {hash, "ABC"}; // held texts are written as they are
    request.libraryItem = {parseUUID(itemId)};
    // The larger id comes first on purpose: the expected text keeps this order, so the ids are
    // written as held and not sorted.
    request.libraryItemRevision = {parseUUID(revisionId), parseUUID(itemId)};
    request.userLibraryRoot = {parseUUID(user)};
    // A default UUID is written as the all-zero text. It is neither dropped from the list nor
    // turned into null.
    request.userPublicInfo = {qdx::core::UUID{}};
    EXPECT_EQ(writtenText(request), R"({"blob":[")" + hash + R"(","ABC"],"libraryItem":[")" + itemId +
                                        R"("],"libraryItemRevision":[")" + revisionId + R"(",")" + itemId +
                                        R"("],"onlyVersionCounter":true,"userLibraryRoot":[")" + user +
                                        R"("],"userPublicInfo":["00000000-0000-0000-0000-000000000000"]})");
}

// Compares the written request with the exact text, reads the same text back as a fetch reply, and
// then checks that one bad record stops the writing.
TEST(SyncRecords, UpdateRequestWritesItsRecordsAndTheyReadBack)
{
    EXPECT_EQ(writtenText(UpdateRequest{}),
              R"({"libraryItem":[],"libraryItemRevision":[],"userLibraryRoot":[]})");

    const UpdateRequest request{{item()}, {revision()}, {root()}};
    const std::string text = writtenText(request);
    EXPECT_EQ(text, R"({"libraryItem":[)" + itemText + R"(],"libraryItemRevision":[)" + revisionText +
                        R"(],"userLibraryRoot":[)" + rootText + "]}");

    // The backend answers fetches with the same records: what the client
    // writes, it reads back unchanged.
    json asReply = json::parse(text);
    // An update carries three lists but a fetch reply needs five. Without these two empty ones the
    // reading would stop with "Missing field: blob".
    asReply["blob"] = json::array();
    asReply["userPublicInfo"] = json::array();
    const auto reply = asReply.get<FetchResponse>();
    EXPECT_EQ(reply.libraryItem, request.libraryItem);
    EXPECT_EQ(reply.libraryItemRevision, request.libraryItemRevision);
    EXPECT_EQ(reply.userLibraryRoot, request.userLibraryRoot);

    // One item that cannot be written fails the whole request before anything is sent.
    auto broken = request;
    // The valid first item stays in place, so the failure comes after one item that could be
    // written, and the result must still be the error alone.
    broken.libraryItem.push_back(item());
    // Zero is not a type that can be written. The cast gets past the compiler, and the writer has
    // to refuse the value at run time.
    broken.libraryItem.back().type = static_cast<LibraryItem::Type>(0);
    EXPECT_EQ(writtenText(broken), "Invalid enum value");
}

// One missing, null or unreadable part fails the whole reply; no partly filled record is accepted.
TEST(SyncRecords, FetchResponseNeedsAllFiveLists)
{
    // Each list has exactly one entry, so the cases can change entry [0] or append a bad second
    // entry after a good one.
    const json valid =
        json::parse(R"({"blob":[)" + blobText + R"(],"libraryItem":[)" + itemText +
                    R"(],"libraryItemRevision":[)" + revisionText + R"(],"userLibraryRoot":[)" + rootText +
                    R"(],"userPublicInfo":[)" + publicInfoText + "]}");
    const FetchResponse expected{{Blob{hash, "library", "application/json", 10, std::nullopt}},
                                 {item()},
                                 {revision()},
                                 {root()},
                                 {publicInfo()}};
    using Case = recordCases::ReadCase<FetchResponse>;
    // A non-object is reported as missing the first field looked up in it: "contentHash" for the
    // number 7 in the blob list, "blob" for a body that is an array. A null list gives the JSON
    // library's own type error instead. The counter 5e9 is above 4294967295, the largest unsigned
    // 32-bit number, and is refused rather than wrapped.
    recordCases::expectReads<FetchResponse>(
        valid, expected,
        {
            Case{"as sent", [](json&) {}},
            Case{"all lists empty",
                 [](json& j)
                 {
                     // The lists are replaced and not erased, because an absent list is an error
                     // while an empty one is valid.
                     for (const char* key :
                          {"blob", "libraryItem", "libraryItemRevision", "userLibraryRoot", "userPublicInfo"})
                         j[key] = json::array();
                 },
                 [](FetchResponse& r) { r = FetchResponse{}; }},
            Case{"no public profiles, although none were asked for",
                 [](json& j) { j.erase("userPublicInfo"); },
                 {},
                 "Missing field: userPublicInfo"},
            Case{"a list that is null",
                 [](json& j) { j["libraryItem"] = nullptr; },
                 {},
                 typeError("type must be array, but is null")},
            Case{"a blob that is not an object",
                 [](json& j) { j["blob"].push_back(7); },
                 {},
                 "Missing field: contentHash"},
            Case{"a root that is not an object",
                 [](json& j) { j["userLibraryRoot"].push_back("x"); },
                 {},
                 "Missing field: id"},
            Case{"one unreadable item loses the reply",
                 [](json& j) { j["libraryItem"][0]["type"] = "preset"; },
                 {},
                 "Invalid enum value"},
            Case{"a counter out of range",
                 [](json& j) { j["libraryItemRevision"][0]["versionCounter"] = 5e9; },
                 {},
                 "Number out of range"},
            Case{"a body that is not an object",
                 [](json& j) { j = json::array(); },
                 {},
                 "Missing field: blob"},
        });
}

TEST(SyncRecords, SearchRequestWritesTheCursorOnlyWhenItHasOne)
{
    // Taking the request by value lets the calls below pass a braced list; the template
    // writtenText could not deduce the record type from one.
    const auto text = [](SearchRequest r) { return writtenText(r); };
    EXPECT_EQ(text({false, SearchSortOrder::MostRelevant, "amp", std::nullopt, 25}),
              R"({"includeAllRevisions":false,"limit":25,"order":"MostRelevant","query":"amp"})");
    // An empty cursor is still a cursor and is written as "". Only nullopt leaves the key out.
    EXPECT_EQ(text({false, SearchSortOrder::Latest, "", "", 25}),
              R"({"cursor":"","includeAllRevisions":false,"limit":25,"order":"Latest","query":""})");
    // Quotes inside the query are escaped, and a limit of -1 is written unchanged, so the writer
    // applies no range check to it.
    EXPECT_EQ(
        text({true, SearchSortOrder::Popular, "a \"b\"", "o25", -1}),
        R"({"cursor":"o25","includeAllRevisions":true,"limit":-1,"order":"Popular","query":"a \"b\""})");
    EXPECT_EQ(text({false, SearchSortOrder::Trending, "x", std::nullopt, 1}),
              R"({"includeAllRevisions":false,"limit":1,"order":"Trending","query":"x"})");
    // An order outside the enumeration fails the whole request, so no text with an unknown order
    // is produced.
    EXPECT_EQ(text({false, static_cast<SearchSortOrder>(4), "x", std::nullopt, 1}), "Invalid enum value");
    // Written on its own, the order is a JSON string, so the quotes belong to the expected text.
    EXPECT_EQ(writtenText(SearchSortOrder::Latest), R"("Latest")");
    EXPECT_EQ(writtenText(static_cast<SearchSortOrder>(-1)), "Invalid enum value");
}

TEST(SyncRecords, SearchResponseReadsHitsRatingsAndTheNextPage)
{
    // The keys are not in sorted order here, which does not matter for reading. The rating 4.5 is
    // exact in a float, so the records can be compared with ==.
    const json valid = json::parse(R"({"results":[{"revision":)" + revisionText +
                                   R"(,"rating":4.5}],"remainingCount":3,"nextPage":"o25"})");
    const SearchResponse expected{{SearchResult{revision(), 4.5f}}, 3, "o25"};
    using Case = recordCases::ReadCase<SearchResponse>;
    // For the optional rating and next page, null and an absent key mean the same. Numbers are
    // converted where they fit: a count of 2.5 becomes 2 and a rating of 4 becomes 4.0f. A boolean
    // is not taken as a number. 1e39 exceeds the largest float, about 3.4e38, and 3e9 exceeds
    // 2147483647, the largest signed 32-bit number, so both are refused.
    recordCases::expectReads<SearchResponse>(
        valid, expected,
        {
            Case{"as sent", [](json&) {}},
            Case{"null next page", [](json& j) { j["nextPage"] = nullptr; },
                 [](SearchResponse& r) { r.nextPage.reset(); }},
            Case{"no next page, no hits",
                 [](json& j) { j.erase("nextPage"), j["results"] = json::array(), j["remainingCount"] = 0; },
                 [](SearchResponse& r) { r = SearchResponse{}; }},
            Case{"a hit without rating", [](json& j) { j["results"][0].erase("rating"); },
                 [](SearchResponse& r) { r.results[0].rating.reset(); }},
            Case{"a null rating", [](json& j) { j["results"][0]["rating"] = nullptr; },
                 [](SearchResponse& r) { r.results[0].rating.reset(); }},
            Case{"a whole rating", [](json& j) { j["results"][0]["rating"] = 4; },
                 [](SearchResponse& r) { r.results[0].rating = 4.0f; }},
            Case{"a boolean rating", [](json& j) { j["results"][0]["rating"] = true; }, {}, "[json.exception.type_error.302] type must be number, but is boolean"},
            Case{"a fractional remaining count", [](json& j) { j["remainingCount"] = 2.5; },
                 [](SearchResponse& r) { r.remainingCount = 2; }},
            Case{"a rating beyond float",
                 [](json& j) { j["results"][0]["rating"] = 1e39; },
                 {},
                 "Number out of range"},
            Case{"a remaining count out of range",
                 [](json& j) { j["remainingCount"] = 3e9; },
                 {},
                 "Number out of range"},
            Case{"no remaining count",
                 [](json& j) { j.erase("remainingCount"); },
                 {},
                 "Missing field: remainingCount"},
            Case{"a hit whose revision has no references",
                 [](json& j) { j["results"][0]["revision"].erase("references"); },
                 {},
                 "Missing field: references"},
            Case{"a hit that is not an object",
                 [](json& j) { j["results"].push_back(1); },
                 {},
                 "Missing field: revision"},
            Case{"results as an object",
                 [](json& j) { j["results"] = json::object(); },
                 {},
                 typeError("type must be array, but is object")},
            Case{"next page as a number",
                 [](json& j) { j["nextPage"] = 2; },
                 {},
                 typeError("type must be string, but is number")},
            Case{"a body that is a text", [](json& j) { j = "oops"; }, {}, "Missing field: results"},
        });
}

} // namespace syncRecordsTest
