/*
 * Gives the backend's fetch, update and search messages their JSON form. Requests are only written
 * here and responses only read, so each type has one direction. The records inside a message are
 * converted by their own overloads, element by element, and a failure in one of them fails the
 * whole message with the caller's target left as it was.
 */
#include "services/backend/syncRecords.h"

#include "core/json.h"

#include <utility>

using nlohmann::json;
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;

namespace backendAPI
{

namespace
{

// Needs a row for each order a search may ask for, with the count kept in step: an order without
// one cannot be written.
constexpr qdx::core::EnumNames<SearchSortOrder, 4> sortOrderNames = {
    {SearchSortOrder::MostRelevant, "MostRelevant"},
    {SearchSortOrder::Latest, "Latest"},
    {SearchSortOrder::Popular, "Popular"},
    {SearchSortOrder::Trending, "Trending"},
};

} // namespace

void to_json(json& j, const FetchRequest& request)
{
    // All six keys are set unconditionally, so the shape of the body does not depend on what is
    // asked for.
    json record;
    record["onlyVersionCounter"] = request.onlyVersionCounter;
    record["blob"] = request.blob;
    record["libraryItem"] = request.libraryItem;
    record["libraryItemRevision"] = request.libraryItemRevision;
    record["userLibraryRoot"] = request.userLibraryRoot;
    record["userPublicInfo"] = request.userPublicInfo;
    j = std::move(record);
}

void from_json(const json& j, FetchResponse& response)
{
    FetchResponse read;
    // All five lists are required, even those for which nothing was requested: [] is accepted, a
    // missing key or null fails the reply.
    read.blob = getRequiredField<std::vector<Blob>>(j, "blob");
    read.libraryItem = getRequiredField<std::vector<LibraryItem>>(j, "libraryItem");
    read.libraryItemRevision = getRequiredField<std::vector<LibraryItemRevision>>(j, "libraryItemRevision");
    read.userLibraryRoot = getRequiredField<std::vector<UserLibraryRoot>>(j, "userLibraryRoot");
    read.userPublicInfo = getRequiredField<std::vector<UserPublicInfo>>(j, "userPublicInfo");
    response = std::move(read);
}

void to_json(json& j, const UpdateRequest& request)
{
    json record;
    record["libraryItem"] = request.libraryItem;
    record["libraryItemRevision"] = request.libraryItemRevision;
    record["userLibraryRoot"] = request.userLibraryRoot;
    j = std::move(record);
}

void to_json(json& j, const SearchSortOrder& order)
{
    qdx::core::writeEnum(j, sortOrderNames, order);
}

void to_json(json& j, const SearchRequest& request)
{
    json record;
    record["includeAllRevisions"] = request.includeAllRevisions;
    record["order"] = request.order;
    record["query"] = request.query;
    // Left out when unset, not sent as null; the other keys are always present.
    if (request.cursor)
        record["cursor"] = *request.cursor;
    record["limit"] = request.limit;
    j = std::move(record);
}

void from_json(const json& j, SearchResult& result)
{
    SearchResult read;
    read.revision = getRequiredField<LibraryItemRevision>(j, "revision");
    // An absent or null rating stays empty, which keeps an unrated result distinct from one rated
    // 0.
    read.rating = getOptionalField<float>(j, "rating");
    result = std::move(read);
}

void from_json(const json& j, SearchResponse& response)
{
    SearchResponse read;
    // Each element goes through the SearchResult reader above, so a single result without a
    // revision rejects the whole page.
    read.results = getRequiredField<std::vector<SearchResult>>(j, "results");
    read.remainingCount = getRequiredField<std::int32_t>(j, "remainingCount");
    // Optional, so a reply without a further page is not an error; callers have to test the field
    // before using it.
    read.nextPage = getOptionalField<std::string>(j, "nextPage");
    response = std::move(read);
}

} // namespace backendAPI
