#pragma once

// The cloud search: what the user typed and picked turned into the backend's
// query text, and the pages of hits completed into the rows the browser shows
// (the Library members are declared in library.h and defined in
// cloudSearch.cpp).
//
// A search runs page by page on the library's worker. Every request issued
// (a new search or a further page) takes the next search generation; an
// answer is applied only while the generation is still its own and the
// search is shown, so an answer overtaken by a newer request or a clear is
// dropped whole. A page costs two backend requests: the search itself and one
// bulk fetch of the hits' items and their authors' public profiles.

#include "services/backend/syncRecords.h"
#include "services/library/library.h"

#include <string>

// The query text as typed, with the shorthands outside double quotes spelt
// out: "#" becomes "tag:" and "@" becomes "user:". Quotes are kept, and what
// lies between them is copied unchanged.
std::string rewriteSearchQuery(const std::string& text);

// The first page's request of a search: its query text (the rewritten text,
// then " tag:" and each tag, then " type:" and the type filter's name, a
// Capture filter asking for NAM models as well) and its order. A search for
// everything (no text, no tags, most relevant first) has nothing to rank by
// relevance and asks for the latest instead. Throws "Unknown enum value" for a
// type filter outside the item types.
backendAPI::SearchRequest makeSearchRequest(const Library::SearchState::Query& query);

// The number of hits a page asks for.
inline constexpr std::int32_t searchPageSize = 25;
