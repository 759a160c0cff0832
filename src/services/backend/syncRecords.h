#pragma once

// The requests and replies of the bulk fetch, the bulk update and the cloud
// search. Written records are only written and read records only read; both
// follow the record rules of libraryRecords.h.

#include "core/uuid.h"
#include "services/backend/accountRecords.h"
#include "services/backend/blob.h"
#include "services/backend/libraryRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backendAPI
{

// The records wanted from the backend, by identifier; every list is written,
// [] when empty.
struct FetchRequest
{
    bool onlyVersionCounter = false;
    std::vector<std::string> blob; // content hashes
    std::vector<qdx::core::UUID> libraryItem;
    std::vector<qdx::core::UUID> libraryItemRevision;
    std::vector<qdx::core::UUID> userLibraryRoot; // user ids
    std::vector<qdx::core::UUID> userPublicInfo;  // user ids
};

// The records found. All five lists are required, even those the request left
// empty; one unreadable element loses the whole reply.
struct FetchResponse
{
    std::vector<Blob> blob;
    std::vector<LibraryItem> libraryItem;
    std::vector<LibraryItemRevision> libraryItemRevision;
    std::vector<UserLibraryRoot> userLibraryRoot;
    std::vector<UserPublicInfo> userPublicInfo;

    friend bool operator==(const FetchResponse&, const FetchResponse&) = default;
};

// The records to store on the backend. Writing fails as a whole ("Invalid enum
// value") when one item has a type outside its table, before anything is sent.
struct UpdateRequest
{
    std::vector<LibraryItem> libraryItem;
    std::vector<LibraryItemRevision> libraryItemRevision;
    std::vector<UserLibraryRoot> userLibraryRoot;
};

enum class SearchSortOrder : std::int32_t
{
    MostRelevant = 0,
    Latest = 1,
    Popular = 2,
    Trending = 3,
};

struct SearchRequest
{
    bool includeAllRevisions = false;
    SearchSortOrder order = SearchSortOrder::MostRelevant;
    std::string query;
    // The previous reply's nextPage. Empty writes no key; an empty text is a
    // value and is written as "".
    std::optional<std::string> cursor;
    std::int32_t limit = 0;
};

struct SearchResult
{
    LibraryItemRevision revision;
    std::optional<float> rating;

    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct SearchResponse
{
    std::vector<SearchResult> results;
    std::int32_t remainingCount = 0;
    std::optional<std::string> nextPage; // the cursor of the next page

    friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

void to_json(nlohmann::json& j, const FetchRequest& request);
void from_json(const nlohmann::json& j, FetchResponse& response);
void to_json(nlohmann::json& j, const UpdateRequest& request);
// An order outside its table fails with "Invalid enum value".
void to_json(nlohmann::json& j, const SearchSortOrder& order);
void to_json(nlohmann::json& j, const SearchRequest& request);
void from_json(const nlohmann::json& j, SearchResult& result);
void from_json(const nlohmann::json& j, SearchResponse& response);

} // namespace backendAPI
