/*
 * Runs the library's cloud search, from the typed query to the rows on screen. beginSearch turns
 * the query into a request and resets the shown search; applySearchResults sends the request,
 * fetches the items and profiles its hits refer to, and appends one row per hit. searchRequest
 * keeps the cursor between pages, so loadMoreSearchResults sends the same query from where the
 * last answer ended. A new search or page takes a new searchGeneration under the mutex, and work
 * that finds another generation there stops changing the shown search.
 */
#include "services/library/cloudSearch.h"

#include "core/logging.h"
#include "services/backend/backendAPI.h"
#include "services/library/libraryTransfer.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

using qdx::core::UUID;

// Expands the short marks outside double quotes: #fuzz "take #2" @bob becomes tag:fuzz "take #2"
// user:bob. The quotes themselves are kept, and after an unclosed quote the rest of the text
// passes through unchanged.
std::string rewriteSearchQuery(const std::string& text)
{
    std::string rewritten;
    rewritten.reserve(text.size());
    bool quoted = false;
    for (const char c : text)
    {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && c == '#')
            rewritten += "tag:";
        else if (!quoted && c == '@')
            rewritten += "user:";
        else
            rewritten += c;
    }
    return rewritten;
}

backendAPI::SearchRequest makeSearchRequest(const Library::SearchState::Query& query)
{
    backendAPI::SearchRequest request;
    request.includeAllRevisions = false;
    request.limit = searchPageSize;
    request.order = query.sortOrder;
    request.query = rewriteSearchQuery(query.text);
    // With neither text nor tags there is nothing to be relevant to, so the newest come first; a
    // type filter alone does not change that. The else belongs to this test and loses no tags,
    // since they are empty whenever the first branch is taken.
    if (query.text.empty() && query.tags.empty() && query.sortOrder == backendAPI::SearchSortOrder::MostRelevant)
        request.order = backendAPI::SearchSortOrder::Latest;
    else
        for (const auto& tag : query.tags)
            request.query += " tag:" + tag;
    if (query.type)
    {
        const std::string name = libraryItemTypeName(*query.type);
        // An empty name would send a bare type: clause, so a type without a name is refused before
        // anything goes out.
        if (name.empty())
            throw std::runtime_error("Unknown enum value");
        request.query += " type:" + name;
        // Captures and NAM models are both amplifier captures to the user.
        if (*query.type == LibraryItem::Type::Capture)
            request.query += " type:NAMModel";
    }
    return request;
}

namespace
{
// The next search generation; wraps instead of overflowing.
std::int32_t nextSearchGeneration(std::int32_t generation)
{
    // 2147483647 is followed by -2147483648. That does no harm, because generations are only
    // compared for equality, never for order.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(generation) + 1u);
}

std::string searchResultAuthor(const std::map<UUID, backendAPI::UserPublicInfo>& profiles, const UUID& user)
{
    // A missing profile costs the row only its author's name; the hit is still shown.
    const auto found = profiles.find(user);
    if (found == profiles.end())
        return "(unknown user)";
    return found->second.profileName.value_or(found->second.username);
}
} // namespace

//==============================================================================
std::pair<backendAPI::SearchRequest, std::int32_t> Library::beginSearch(const SearchState::Query& query)
{
    // Built first: a query that cannot be sent leaves the shown search alone.
    auto request = makeSearchRequest(query);
    const std::lock_guard lock(mutex);
    searchGeneration = nextSearchGeneration(searchGeneration);
    // Kept as the pattern for later pages; applySearchResults writes the cursor into it. It has to
    // be copied before the return below moves request away.
    searchRequest = request;
    // The old rows go at once and the search shows as loading before anything has been sent.
    state.search = SearchState{query, {}, /*loading*/ true, /*hasMore*/ false};
    return {std::move(request), searchGeneration};
}

void Library::startSearch(const SearchState::Query& query)
{
    const auto [request, generation] = beginSearch(query);
    applySearchResults(request, generation);
}

void Library::applySearchResults(const backendAPI::SearchRequest& request, std::int32_t generation)
{
    backendAPI::SearchResponse answer;
    std::map<UUID, LibraryItem> items;
    std::map<UUID, backendAPI::UserPublicInfo> profiles;
    try
    {
        // The mutex is not held while the backend is asked, so the shown search can be read or
        // replaced meanwhile. That is why the generation is checked again afterwards.
        auto sent = api->searchItems(request);
        searchPageSent(generation);
        answer = sent.wait();

        // Sets, because hits share items and users: three hits created and last updated by one
        // user ask for a single profile.
        std::set<UUID> itemIds, userIds;
        for (const auto& hit : answer.results)
        {
            itemIds.insert(hit.revision.item);
            userIds.insert(hit.revision.createdBy);
            userIds.insert(hit.revision.updatedBy);
        }
        backendAPI::FetchRequest fetch;
        fetch.onlyVersionCounter = false;
        fetch.libraryItem.assign(itemIds.begin(), itemIds.end());
        fetch.userPublicInfo.assign(userIds.begin(), userIds.end());
        auto reply = api->bulkFetch(fetch).wait();
        // Keyed by id, so the order of the reply does not matter and each hit below finds its item
        // directly.
        for (auto& item : keepRequestedRecords(std::move(reply.libraryItem), fetch.libraryItem, "item"))
            items.emplace(item.id, std::move(item));
        for (auto& profile :
             keepRequestedRecords(std::move(reply.userPublicInfo), fetch.userPublicInfo, "public profile"))
            profiles.emplace(profile.id, std::move(profile));
    }
    catch (...)
    {
        // The page is not on its way any more: a search left loading would
        // show a spinner for ever and never fetch again. Rows, hasMore and
        // the cursor stay, so the next request for more retries this page.
        const std::lock_guard lock(mutex);
        // Only the search this page belongs to is touched: the failure of an outdated page must
        // not end the loading state of a newer one.
        if (searchGeneration == generation && state.search)
            state.search->loading = false;
        throw;
    }

    // Reads shared state, so it must be called with the mutex held.
    const auto stillCurrent = [&] { return searchGeneration == generation && state.search.has_value(); };
    {
        const std::lock_guard lock(mutex);
        if (!stillCurrent())
            return;
        // Cleared before the rows are built, because the loop below lies outside the try: a lookup
        // that throws there would otherwise leave the search loading.
        state.search->loading = false;
        state.search->hasMore = answer.nextPage.has_value();
        // Advanced with the answer it comes from: should a row's lookup below
        // fail, the rows already shown are not fetched and appended again.
        if (searchRequest)
            searchRequest->cursor = answer.nextPage;
    }

    for (auto& hit : answer.results)
    {
        const auto item = items.find(hit.revision.item);
        if (item == items.end())
        {
            // The row needs the item's type and folder, so a hit without its record is left out
            // and a page can show fewer rows than it had hits.
            LOG_WARNING("Library item not found for search result: " << hit.revision.item.toString());
            continue;
        }
        // Outside the mutex: the lookup may load a folder's children, and the
        // interface sees the rows of a page appear one by one.
        bool inLibrary = true; // nothing to add it to: as good as there
        if (const auto folder = defaultFolderForItem(item->second, hit.revision))
        {
            const auto entry = getEntryForPathNow(*folder, true);
            // Compared by revision, not by item: another revision of the same item in the folder
            // does not count as being in the library.
            inLibrary = std::any_of(entry.children.begin(), entry.children.end(),
                                    [&](const LibraryEntry& child) { return child.revisionId == hit.revision.id; });
        }
        SearchResultEntry row{hit.revision.item,
                              hit.revision.id,
                              item->second.type,
                              hit.revision.name,
                              hit.revision.createdAt,
                              searchResultAuthor(profiles, hit.revision.createdBy),
                              hit.revision.metadata,
                              categoryFromTags(hit.revision.metadata),
                              hit.rating,
                              inLibrary};

        const std::lock_guard lock(mutex);
        // Asked again for each row, since the lookup above ran without the mutex. Once the search
        // was replaced or cleared, the remaining rows are dropped.
        if (!stillCurrent())
            return;
        state.search->results.push_back(std::move(row));
    }
}

//==============================================================================
future::detail::Future<void> Library::search(const std::string& text, const std::vector<std::string>& tags,
                                             std::optional<LibraryItem::Type> type,
                                             backendAPI::SearchSortOrder order)
{
    return enqueueOperation([this, query = SearchState::Query{text, tags, type, order}] { startSearch(query); });
}

future::detail::Future<void> Library::loadMoreSearchResults()
{
    return enqueueOperation(
        [this]
        {
            backendAPI::SearchRequest request;
            std::int32_t generation = 0;
            {
                const std::lock_guard lock(mutex);
                // With no search, no further page or a page still loading, the future succeeds
                // without having done anything.
                if (!searchRequest || !state.search || !state.search->hasMore || state.search->loading)
                    return;
                generation = searchGeneration = nextSearchGeneration(searchGeneration);
                state.search->loading = true;
                // Copied under the mutex together with the cursor of the last answer, so that the
                // request can be sent after the lock is released.
                request = *searchRequest;
            }
            applySearchResults(request, generation);
        });
}

future::detail::Future<void> Library::clearSearch()
{
    return enqueueOperation(
        [this]
        {
            // The generation stays as it is. A late answer is still dropped, because
            // applySearchResults also requires state.search to be present.
            const std::lock_guard lock(mutex);
            searchRequest.reset();
            state.search.reset();
        });
}

future::detail::Future<LibraryPath> Library::addSearchResultToLibrary(const UUID& revisionId)
{
    return enqueueOperation(
        [this, revisionId]
        {
            // Waited for first, so that a failed download ends the operation before anything is
            // added to the library.
            downloadAllDependencies({revisionId}, nullptr).wait();
            const auto revision = getItemRevision(revisionId, true).wait();
            const auto item = database->getLibraryItem(revision.item).wait();
            const auto folder = defaultFolderForItem(item, revision);
            // An error here, although applySearchResults marks such a hit as in the library:
            // adding needs a folder to put it in.
            if (!folder)
                throw std::runtime_error("No default download folder for item");
            const auto paths = insertMultipleNow(*folder, {revisionId}, LibraryInsertLocation::End);
            // One entry for one id; checked rather than assumed.
            if (paths.empty())
                throw std::runtime_error("Library path not found");
            {
                // Set only after the insert has succeeded, so a failed one leaves the row as it
                // was. The search may have been cleared or replaced meanwhile, hence the test and
                // the match by revision.
                const std::lock_guard lock(mutex);
                if (state.search)
                    for (auto& row : state.search->results)
                        if (row.revisionId == revisionId)
                            row.inLibrary = true;
            }
            return paths.front();
        });
}
