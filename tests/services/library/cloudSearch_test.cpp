#include "services/library/cloudSearch.h"

#include "libraryRig.h"

#include "support/libraryFixture.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cloudSearchTest
{
using namespace libraryTest;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;
using Order = backendAPI::SearchSortOrder;
using Query = Library::SearchState::Query;
using qdx::core::UUID;

// Ann's library over a stand-in in strict mode. The cloud holds published
// items of other accounts: player7 (with a profile name), quiet (without
// one) and an author the backend knows nothing of. Ann's presets folders
// belong to the factory account, as a new user's do, and her user presets
// already hold one published preset.
struct SearchRig : TransferRig
{
    // The order matters here. Accounts come first because their ids author the items, the backend
    // is seeded before ann's library is checked, and the request log is cleared last so that a
    // test counts its own requests only.
    SearchRig()
    {
        factory = qdx::core::parseUUID(account.standin.createAccount("factory").id);
        player7 = qdx::core::parseUUID(account.standin
                                           .control("POST", "accounts",
                                                    {{"username", "player7"},
                                                     {"password", "pw"},
                                                     {"profileName", "Player Seven"}})
                                           .at("id")
                                           .get<std::string>());
        quiet = qdx::core::parseUUID(account.standin.createAccount("quiet").id);

        LibraryFixture cloud(player7, 41, "Player 7");
        const auto shared = cloud.addFolder(cloud.root(), "Shared");
        const auto publish = [&](Type type, const char* name, std::vector<std::string> tags, UUID author,
                                 std::vector<std::size_t> references = {})
        {
            // Returns the item's index in the fixture, not an id. The ids are read from the built
            // library through that index, so each index stays tied to the fixture it came from.
            return cloud.addItem(shared, type, name,
                                 {.tags = std::move(tags), .references = std::move(references), .published = true,
                                  .createdBy = author});
        };
        alpha = publish(Type::Preset, "Clean Alpha", {"rowcase"}, player7);
        crunch = publish(Type::Preset, "Quiet Crunch", {"rowcase"}, quiet);
        publish(Type::Preset, "Ghost Lead", {"rowcase"}, ghost);
        echo = publish(Type::FXBlock, "Echo Block", {"rowcase", "category:delay"}, player7);
        cab = publish(Type::CabIR, "Big Cab", {"cabinet"}, player7);
        cabRig = publish(Type::Preset, "Cab Rig", {"cabinet"}, player7, {cab});
        // 30 items are more than the 25 a page asks for, so a search for this tag takes two pages,
        // of 25 and 5. The padded numbers make each name two digits long.
        for (int i = 0; i < 30; ++i)
            bulk.push_back(publish(Type::Preset, ("Bulk " + std::string(i < 10 ? "0" : "") + std::to_string(i)).c_str(),
                                   {"bulk"}, player7));
        cloudBuilt = cloud.build();
        testSupport::seedLibrary(cloudBuilt, account.standin, {.userRoot = false});
        // Clean Alpha is the one item given a rating, so the other rows can show that a missing
        // rating stays empty and does not become zero.
        account.standin.control("POST", "seed",
                                {{"itemStats", {{{"item", cloudBuilt[alpha].item.id.toString()}, {"rating", 4.5}}}}});

        LibraryFixture mine(ann(), 42);
        // Factory as creator is what makes this folder and the next one foreign to ann. Adding a
        // preset therefore has to fork both of them, which a later test checks.
        presets = mine.addFolder(
            mine.root(), "Presets", {.systemName = "presets", .isProtected = true, .createdBy = factory});
        userPresets = mine.addFolder(presets, "User presets",
                                     {.systemName = "userPresets", .isProtected = true, .createdBy = factory});
        kept = mine.addItem(userPresets, Type::Preset, "Kept Tone",
                            {.tags = {"rowcase"}, .published = true, .createdBy = player7});
        mineBuilt = mine.build();
        testSupport::writeLibraryLocally(mineBuilt, *account.database, *blobStore);
        // Only the kept preset is named for the backend here. It has to be there as well as in the
        // local store, since the search for "rowcase" is expected to return it as a hit that the
        // library already has.
        testSupport::seedLibrary(mineBuilt, account.standin, {.nodes = {{kept}}, .userRoot = false});
        library->checkUser().wait();
        clearRequests();
    }

    // Hands out a copy of the shown search, so a value taken before a later call can be compared
    // with the state after it. With no search shown it throws, which ends the test at that point.
    Library::SearchState shown()
    {
        auto search = library->getState().search;
        if (!search)
            throw std::runtime_error("no search shown");
        return *search;
    }

    // A request logged without a body gives a null entry, so the size of the result equals the
    // number of requests to that path.
    std::vector<nlohmann::json> bodies(const std::string& path)
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : requests(path))
            found.push_back(entry.value("body", nlohmann::json()));
        return found;
    }
    std::vector<nlohmann::json> searchBodies() { return bodies("library_item/search"); }
    std::size_t fetchCount() { return requests("sync/bulk_fetch").size(); }

    // The names of the bulk presets from index first on, in the order the
    // latest-first search lists them.
    std::vector<std::string> bulkNamesNewestFirst(int from, int to)
    {
        // Both bounds are included and the walk goes downwards: from 5 to 29 gives 25 names, "Bulk
        // 29" first and "Bulk 05" last.
        std::vector<std::string> names;
        for (int i = to; i >= from; --i)
            names.push_back(cloudBuilt[bulk[static_cast<std::size_t>(i)]].revision.name);
        return names;
    }

    UUID factory, player7, quiet;
    // No account is created for this id, so the backend has no profile to return and the row must
    // fall back to "(unknown user)".
    UUID ghost = qdx::core::parseUUID("0d1e2f30-4152-4637-8899-aabbccddeeff");
    testSupport::BuiltLibrary cloudBuilt, mineBuilt;
    // Where things stand in the local store and the tree.
    UUID storedRootRevision()
    {
        return account.database->getUserLibraryRoot(ann()).wait().value().rootItemRevision.value();
    }
    LibraryEntry userPresetsFolder()
    {
        // The path is worked out anew on each call, so after an insertion has forked the folders
        // this gives the fork. An entry taken earlier keeps the old item and children.
        return library->getEntryForPath(library->getDefaultPathForPresets(true).wait(), true).wait();
    }
    bool blobStored(const testSupport::BuiltLibrary& built, std::size_t node)
    {
        return blobStore->isBlobDownloaded(built[node].revision.dataHash).wait();
    }

    // Two fixtures are indexed here: alpha to cabRig, like the bulk list below, belong to
    // cloudBuilt, while presets, userPresets and kept belong to mineBuilt. An index used on the
    // wrong one picks an unrelated node or runs past the end.
    std::size_t alpha = 0, crunch = 0, echo = 0, cab = 0, cabRig = 0, presets = 0, userPresets = 0, kept = 0;
    std::vector<std::size_t> bulk;
};

std::vector<std::string> namesOf(const Library::SearchState& search)
{
    std::vector<std::string> names;
    for (const auto& row : search.results)
        names.push_back(row.name);
    return names;
}

// Turns the outcome of a future into text: the exception's message, or an empty string when it
// succeeded. Tests that only need some failure compare with the empty string, others with the
// exact message. The future's value is dropped.
template <typename T> std::string failureOf(future::detail::Future<T> future)
{
    try
    {
        future.wait();
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// These two spell out the query that a search for just that tag, latest first, should show. The
// overtaking tests also pass rowQuery straight to the library to start the newer search.
const Query bulkQuery{"", {"bulk"}, std::nullopt, Order::Latest};
const Query rowQuery{"", {"rowcase"}, std::nullopt, Order::Latest};

//==============================================================================
TEST(CloudSearch, RewritingSpellsOutShorthandsOnlyOutsideQuotes)
{
    // The cases fix that each sign is replaced by itself, whatever stands around it: "##" gives
    // "tag:" twice and "mail@home" is rewritten in mid-word. An unclosed quote shields the text up
    // to the end, while a closed empty pair shields nothing after it.
    const std::pair<std::string, std::string> cases[] = {
        {"#clean \"a #b @c\" @player7", "tag:clean \"a #b @c\" user:player7"},
        {"", ""},
        {"##", "tag:tag:"},
        {"\"unclosed #x", "\"unclosed #x"},
        {"\"\"#x", "\"\"tag:x"},
        {"mail@home", "mailuser:home"},
    };
    for (const auto& [text, rewritten] : cases)
        EXPECT_EQ(rewriteSearchQuery(text), rewritten) << text;
}

TEST(CloudSearch, TheRequestCarriesTheQueryTextAndOrderWhileTheShownQueryStaysAsAsked)
{
    SearchRig rig;
    struct Case
    {
        Query query;
        std::string text;
        std::string order;
    };
    // Tags and type are appended to the text, each with a leading space, so an empty text yields "
    // tag:clean". MostRelevant is sent as Latest when there is neither text nor tag to rank by; a
    // type alone does not count, as the last case shows. Capture is the type here that spells out
    // two type terms.
    const Case cases[] = {
        {{"#clean \"a # and @ b\" @player7", {}, std::nullopt, Order::Popular},
         "tag:clean \"a # and @ b\" user:player7", "Popular"},
        {{"", {}, std::nullopt, Order::MostRelevant}, "", "Latest"},
        {{"", {"clean"}, std::nullopt, Order::MostRelevant}, " tag:clean", "MostRelevant"},
        {{"fuzz", {"crunch", "vintage"}, Type::Capture, Order::Trending},
         "fuzz tag:crunch tag:vintage type:Capture type:NAMModel", "Trending"},
        {{"", {}, Type::CabIR, Order::MostRelevant}, " type:CabIR", "Latest"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        rig.clearRequests();
        rig.library->search(c.query.text, c.query.tags, c.query.type, c.query.sortOrder).wait();
        const auto sent = rig.searchBodies();
        // Stops the test before the indexing below if there was no request, and also catches a
        // search that was sent twice.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("query"), c.text);
        EXPECT_EQ(sent[0].at("order"), c.order);
        EXPECT_EQ(sent[0].at("limit"), 25);
        EXPECT_EQ(sent[0].at("includeAllRevisions"), false);
        EXPECT_FALSE(sent[0].contains("cursor"));
        // The shown query keeps the caller's wording and order, so the rewritten text and the
        // replaced MostRelevant must not leak into the state.
        EXPECT_EQ(rig.shown().query, c.query);
    }

    // A type outside the table sends nothing and leaves the shown search.
    const auto before = rig.library->getState().search;
    for (const int type : {0, 10})
    {
        SCOPED_TRACE(type);
        rig.clearRequests();
        EXPECT_EQ(failureOf(rig.library->search("fuzz", {}, static_cast<Type>(type), Order::Latest)),
                  "Unknown enum value");
        EXPECT_TRUE(rig.searchBodies().empty());
        EXPECT_EQ(rig.library->getState().search, before);
    }
}

TEST(CloudSearch, ARowShowsItsItemAuthorRatingCategoryAndWhetherTheLibraryHasIt)
{
    SearchRig rig;
    rig.library->search("", {"rowcase"}, std::nullopt, Order::Latest).wait();
    const auto search = rig.shown();
    EXPECT_FALSE(search.loading);
    EXPECT_FALSE(search.hasMore);

    struct Expected
    {
        Type type;
        std::string author;
        std::optional<float> rating;
        std::optional<std::string> category;
        bool inLibrary;
    };
    // The author is the profile name if there is one, otherwise the username, otherwise a fixed
    // text. Keying by name leaves the order of the rows out of this test.
    const std::map<std::string, Expected> expected{
        {"Clean Alpha", {Type::Preset, "Player Seven", 4.5f, std::nullopt, false}},
        {"Quiet Crunch", {Type::Preset, "quiet", std::nullopt, std::nullopt, false}},
        {"Ghost Lead", {Type::Preset, "(unknown user)", std::nullopt, std::nullopt, false}},
        // No default folder for an effect block: nothing to add it to.
        {"Echo Block", {Type::FXBlock, "Player Seven", std::nullopt, "delay", true}},
        {"Kept Tone", {Type::Preset, "Player Seven", std::nullopt, std::nullopt, true}},
    };
    ASSERT_EQ(search.results.size(), expected.size());
    for (const auto& row : search.results)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(expected.count(row.name), 1u);
        const auto& want = expected.at(row.name);
        EXPECT_EQ(row.type, want.type);
        EXPECT_EQ(row.author, want.author);
        EXPECT_EQ(row.rating, want.rating);
        EXPECT_EQ(row.category, want.category);
        EXPECT_EQ(row.inLibrary, want.inLibrary);
    }
    // The row's record fields are the hit revision's.
    const auto& alpha = rig.cloudBuilt[rig.alpha];
    // Found by revision id and not by position, because the rows' order is not what is checked
    // here.
    const auto row = std::find_if(search.results.begin(), search.results.end(),
                                  [&](const auto& r) { return r.revisionId == alpha.revision.id; });
    ASSERT_NE(row, search.results.end());
    EXPECT_EQ(row->itemId, alpha.item.id);
    EXPECT_EQ(row->createdAt, alpha.revision.createdAt);
    EXPECT_EQ(row->metadata, alpha.revision.metadata);

    // One bulk fetch completed the page: each item and user once, ascending.
    const auto fetches = rig.bodies("sync/bulk_fetch");
    ASSERT_EQ(fetches.size(), 1u);
    const auto& fetch = fetches[0];
    EXPECT_EQ(fetch.at("onlyVersionCounter"), false);
    for (const char* list : {"blob", "libraryItemRevision", "userLibraryRoot"})
        EXPECT_TRUE(fetch.at(list).empty()) << list;
    // Looks for a neighbouring pair whose first id is not smaller than the second. Equal ids count
    // as such a pair, so finding none proves both the ascending order and the absence of
    // duplicates. An empty list passes too.
    const auto ascendingDistinct = [](const nlohmann::json& ids)
    {
        std::vector<UUID> parsed;
        for (const auto& id : ids)
            parsed.push_back(qdx::core::parseUUID(id.get<std::string>()));
        return std::adjacent_find(parsed.begin(), parsed.end(),
                                  [](const UUID& a, const UUID& b) { return !(a < b); }) == parsed.end();
    };
    EXPECT_EQ(fetch.at("libraryItem").size(), 5u);
    EXPECT_TRUE(ascendingDistinct(fetch.at("libraryItem")));
    // Five hits need only three profiles, because player7 wrote Clean Alpha, Echo Block and Kept
    // Tone and must be asked for once.
    EXPECT_EQ(fetch.at("userPublicInfo").size(), 3u) << "player7, quiet and the unknown author";
    EXPECT_TRUE(ascendingDistinct(fetch.at("userPublicInfo")));
}

TEST(CloudSearch, PagesFollowTheCursorTwoRequestsAPageUntilNoneIsLeft)
{
    SearchRig rig;
    rig.library->search("", {"bulk"}, std::nullopt, Order::Latest).wait();
    auto search = rig.shown();
    // The first page holds Bulk 29 down to Bulk 05; the remaining five, Bulk 04 to Bulk 00, are
    // left for the cursor.
    EXPECT_EQ(namesOf(search), rig.bulkNamesNewestFirst(5, 29));
    EXPECT_TRUE(search.hasMore);
    EXPECT_FALSE(search.loading);
    EXPECT_EQ(rig.searchBodies().size() + rig.fetchCount(), 2u);

    rig.library->loadMoreSearchResults().wait();
    search = rig.shown();
    // The second page must be appended behind the first. Replacing the rows would leave 5 names,
    // and fetching from the start again would repeat the first 25.
    auto all = rig.bulkNamesNewestFirst(5, 29);
    for (const auto& name : rig.bulkNamesNewestFirst(0, 4))
        all.push_back(name);
    EXPECT_EQ(namesOf(search), all);
    EXPECT_FALSE(search.hasMore);
    EXPECT_EQ(search.query, bulkQuery);
    const auto sent = rig.searchBodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("cursor"), "offset-25");
    EXPECT_EQ(rig.fetchCount(), 2u);

    // Nothing more to fetch, then nothing shown to fetch for.
    rig.clearRequests();
    rig.library->loadMoreSearchResults().wait();
    EXPECT_EQ(rig.shown(), search);
    rig.library->search("", {"bulk"}, std::nullopt, Order::Latest).wait();
    rig.library->clearSearch().wait();
    EXPECT_FALSE(rig.library->getState().search);
    // Clears away the requests of the search just made, so that the empty counts below speak only
    // for loading more after the search was cleared.
    rig.clearRequests();
    rig.library->loadMoreSearchResults().wait();
    EXPECT_FALSE(rig.library->getState().search);
    EXPECT_TRUE(rig.searchBodies().empty());
    EXPECT_EQ(rig.fetchCount(), 0u);
}

// The fetch is not skipped when there is nothing to complete: all five lists go out empty, and a
// page stays at two requests even without hits.
TEST(CloudSearch, ASearchWithoutHitsStillSendsOneEmptyBulkFetch)
{
    SearchRig rig;
    rig.library->search("nothing-matches-this", {}, std::nullopt, Order::MostRelevant).wait();
    const auto search = rig.shown();
    EXPECT_TRUE(search.results.empty());
    EXPECT_FALSE(search.loading);
    EXPECT_FALSE(search.hasMore);
    const auto fetches = rig.bodies("sync/bulk_fetch");
    ASSERT_EQ(fetches.size(), 1u);
    for (const char* list : {"blob", "libraryItem", "libraryItemRevision", "userLibraryRoot", "userPublicInfo"})
        EXPECT_TRUE(fetches[0].at(list).empty()) << list;
}

TEST(CloudSearch, AHitWhoseItemTheFetchLacksIsLeftOutAndRecordsNotAskedForAreDropped)
{
    SearchRig rig;
    // The fetch answers with 24 of the page's 25 items, plus an item and a
    // profile nobody asked for.
    const auto missing = rig.cloudBuilt[rig.bulk[17]].item.id;
    // Indexes 5 to 29 are the first page. Leaving out 17 gives 24 items, and the echo block is
    // then added as the one that no hit refers to.
    nlohmann::json items = nlohmann::json::array();
    for (int i = 5; i < 30; ++i)
        if (i != 17)
            items.push_back(rig.cloudBuilt[rig.bulk[static_cast<std::size_t>(i)]].item);
    items.push_back(rig.cloudBuilt[rig.echo].item);
    const auto profile = [](const UUID& id, const char* username)
    {
        return nlohmann::json{{"id", id.toString()},        {"versionCounter", 1},
                              {"createdBy", id.toString()}, {"createdAt", "2026-01-01T00:00:00.000Z"},
                              {"updatedBy", id.toString()}, {"updatedAt", "2026-01-01T00:00:00.000Z"},
                              {"username", username}};
    };
    // A fault with status 200 and a body replaces the backend's answer, which lets the test send a
    // well-formed reply with the wrong contents. The search request itself is still answered as
    // usual.
    rig.account.fault({{"path", "/api/v1/sync/bulk_fetch"},
                       {"status", 200},
                       {"body",
                        {{"blob", nlohmann::json::array()},
                         {"libraryItem", items},
                         {"libraryItemRevision", nlohmann::json::array()},
                         {"userLibraryRoot", nlohmann::json::array()},
                         {"userPublicInfo", {profile(rig.player7, "player7"), profile(rig.quiet, "quiet")}}}}});

    testSupport::LogLines log;
    rig.library->search("", {"bulk"}, std::nullopt, Order::Latest).wait();
    auto expected = rig.bulkNamesNewestFirst(5, 29);
    std::erase(expected, rig.cloudBuilt[rig.bulk[17]].revision.name);
    const auto search = rig.shown();
    EXPECT_EQ(namesOf(search), expected);
    // Whether more is left follows from the search answer and not from the number of rows: 24 are
    // shown, yet the cursor still leads to another page.
    EXPECT_TRUE(search.hasMore);
    for (const auto& row : search.results)
        EXPECT_EQ(row.author, "player7") << "the profile as the fetch gave it";

    std::vector<std::string> warnings;
    for (const auto& line : log.all())
        if (line.rfind("WARNING: ", 0) == 0)
            warnings.push_back(line);
    const auto notFound = "WARNING: Library item not found for search result: " + missing.toString() + " (";
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) { return w.rfind(notFound, 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("not asked for") != std::string::npos; }),
              2)
        << "one for the item, one for the profile";
    // One warning for the missing item and two for the unrequested records make three, so this
    // rules out a warning of any other kind.
    EXPECT_EQ(warnings.size(), 3u);
}

TEST(CloudSearch, AnAnswerOvertakenByANewerSearchIsDropped)
{
    SearchRig rig;
    bool issued = false;
    // The hook runs for the newer search's page as well. The exchange lets only the first call
    // start a search; without it each page would start another one.
    rig.library->onSearchPageSent = [&](std::int32_t)
    {
        if (std::exchange(issued, true))
            return;
        rig.library->startSearch(rowQuery);
    };
    rig.library->search("", {"bulk"}, std::nullopt, Order::Latest).wait();
    ASSERT_TRUE(issued);
    const auto search = rig.shown();
    // Both pages were answered, so the older one must be recognised as overtaken and its answer
    // thrown away. Otherwise bulk rows, or their flag for more, would end up in the newer search.
    EXPECT_EQ(search.query, rowQuery);
    EXPECT_EQ(search.results.size(), 5u);
    for (const auto& name : namesOf(search))
        EXPECT_EQ(name.rfind("Bulk", 0), std::string::npos) << name;
    EXPECT_FALSE(search.loading);
    EXPECT_FALSE(search.hasMore) << "the older answer had more";
    // The overtaken page still ran its course; only its answer went unused.
    EXPECT_EQ(rig.searchBodies().size(), 2u);
    EXPECT_EQ(rig.fetchCount(), 2u);
}

TEST(CloudSearch, AFailedPageStopsLoadingAndTheNextRequestForMoreRetriesItsCursor)
{
    SearchRig rig;
    // A page can fail at either of its two requests. In both cases nothing of it may be shown and
    // the cursor must stay put, even if the search half had already succeeded.
    for (const char* failing : {"/api/v1/library_item/search", "/api/v1/sync/bulk_fetch"})
    {
        SCOPED_TRACE(failing);
        rig.library->search("", {"bulk"}, std::nullopt, Order::Latest).wait();
        const auto firstPage = rig.shown();
        rig.clearRequests();
        // The fault hits one request only, which is why the second attempt to load more goes
        // through without taking it back.
        rig.account.fault({{"path", failing}, {"status", 503}});

        EXPECT_NE(failureOf(rig.library->loadMoreSearchResults()), "");
        auto search = rig.shown();
        EXPECT_FALSE(search.loading);
        EXPECT_TRUE(search.hasMore);
        EXPECT_EQ(search.results, firstPage.results);

        rig.library->loadMoreSearchResults().wait();
        search = rig.shown();
        EXPECT_EQ(search.results.size(), 30u);
        EXPECT_FALSE(search.hasMore);
        // Counting distinct revisions as well as rows tells a clean append of 25 and 5 from one
        // that reaches 30 with repeated rows.
        std::set<UUID> distinct;
        for (const auto& row : search.results)
            distinct.insert(row.revisionId);
        EXPECT_EQ(distinct.size(), 30u) << "the page was appended once";
        const auto sent = rig.searchBodies();
        ASSERT_EQ(sent.size(), 2u);
        // The failed attempt is in the log too, so two bodies are expected, and equal cursors show
        // that the retry asked for the same page and skipped none.
        EXPECT_EQ(sent[0].at("cursor"), "offset-25");
        EXPECT_EQ(sent[1].at("cursor"), "offset-25");
    }

    // A first page that fails leaves an empty search that is not loading.
    rig.account.fault({{"path", "/api/v1/library_item/search"}, {"status", 500}});
    EXPECT_NE(failureOf(rig.library->search("", {"rowcase"}, std::nullopt, Order::Latest)), "");
    const auto search = rig.shown();
    EXPECT_EQ(search.query, rowQuery);
    EXPECT_TRUE(search.results.empty());
    EXPECT_FALSE(search.loading);
    EXPECT_FALSE(search.hasMore);
}

TEST(CloudSearch, AFailureOfAnOvertakenRequestChangesNothing)
{
    SearchRig rig;
    rig.account.fault({{"path", "/api/v1/library_item/search"}, {"status", 503}});
    // Holds what beginning a search returns, the request and its number, so the test can send it
    // later. It also tells the hook that it has already run.
    std::optional<std::pair<backendAPI::SearchRequest, std::int32_t>> newer;
    std::optional<Library::SearchState> issuedState;
    rig.library->onSearchPageSent = [&](std::int32_t)
    {
        if (newer)
            return;
        // Issued, not yet sent: the newer search is still loading when the
        // older request's failure comes back.
        newer = rig.library->beginSearch(rowQuery);
        issuedState = rig.library->getState().search;
    };
    EXPECT_NE(failureOf(rig.library->search("", {"bulk"}, std::nullopt, Order::Latest)), "");
    ASSERT_TRUE(newer);
    // The older failure must not touch the newer search. If it did, the loading flag would drop to
    // false although that search has no answer yet.
    EXPECT_EQ(rig.library->getState().search, issuedState);
    EXPECT_TRUE(rig.shown().loading);

    // Now the newer search is really sent, as an operation on the library's queue. That its five
    // rows arrive shows the older failure did not make its number stale.
    rig.library->enqueueOperation([&] { rig.library->applySearchResults(newer->first, newer->second); }).wait();
    EXPECT_EQ(rig.shown().results.size(), 5u);
    EXPECT_FALSE(rig.shown().loading);
}

//==============================================================================
// Adding a result to the library.

TEST(CloudSearch, AnEffectBlockHasNoDefaultFolderYetWhatWasDownloadedStays)
{
    SearchRig rig;
    const auto rootBefore = rig.storedRootRevision();
    const auto treeBefore = rig.library->getState().root;
    // The item is downloaded before its folder is looked up, so this failure comes late. The
    // revision and the blob are then in the local store, while the root and the tree are as
    // before.
    EXPECT_EQ(failureOf(rig.library->addSearchResultToLibrary(rig.cloudBuilt[rig.echo].revision.id)),
              "No default download folder for item");
    EXPECT_EQ(rig.storedRevisions({rig.cloudBuilt[rig.echo].revision.id}).size(), 1u);
    EXPECT_TRUE(rig.blobStored(rig.cloudBuilt, rig.echo));
    EXPECT_EQ(rig.storedRootRevision(), rootBefore);
    EXPECT_EQ(rig.library->getState().root, treeBefore);
}

TEST(CloudSearch, APresetGoesToTheEndOfTheUserPresetsForkingTheFactoryFoldersTheFirstTime)
{
    SearchRig rig;
    // The search is made first so that there are shown rows whose library flag the insertion has
    // to update.
    rig.library->search("", {"rowcase"}, std::nullopt, Order::Latest).wait();
    const auto& alpha = rig.cloudBuilt[rig.alpha];
    const auto path = rig.library->addSearchResultToLibrary(alpha.revision.id).wait();

    auto folder = rig.userPresetsFolder();
    ASSERT_EQ(folder.children.size(), 2u);
    EXPECT_EQ(folder.children[0].revisionId, rig.mineBuilt[rig.kept].revision.id);
    EXPECT_EQ(folder.children[1].revisionId, alpha.revision.id);
    EXPECT_EQ(folder.children[1].path, path);
    // Both factory folders on the way are now ann's own forks.
    const auto root = *rig.library->getState().root;
    const auto* presets = findEntryByPath(root, parentLibraryPath(folder.path));
    ASSERT_NE(presets, nullptr);
    // A fork is a new item with an id of its own, so a changed item id together with ann's
    // ownership proves that the factory's folder was not edited in place.
    EXPECT_NE(presets->itemId, rig.mineBuilt[rig.presets].item.id);
    EXPECT_FALSE(presets->notOwnedByUser);
    EXPECT_NE(folder.itemId, rig.mineBuilt[rig.userPresets].item.id);
    EXPECT_FALSE(folder.notOwnedByUser);

    // Only the row of the added revision changed.
    const std::set<std::string> inLibrary{"Clean Alpha", "Echo Block", "Kept Tone"};
    for (const auto& row : rig.shown().results)
        EXPECT_EQ(row.inLibrary, inLibrary.count(row.name) == 1) << row.name;

    // The forks are the user's from now on: a second result goes into them.
    const auto second = rig.library->addSearchResultToLibrary(rig.cloudBuilt[rig.crunch].revision.id).wait();
    // Taken before the folder is read again, to show that the second insertion reuses the fork and
    // does not make another.
    const auto forkedItem = folder.itemId;
    folder = rig.userPresetsFolder();
    EXPECT_EQ(folder.itemId, forkedItem);
    ASSERT_EQ(folder.children.size(), 3u);
    EXPECT_EQ(folder.children[2].path, second);
    EXPECT_EQ(folder.children[2].revisionId, rig.cloudBuilt[rig.crunch].revision.id);
}

// The lookup has to fail before anything is edited: the stored root revision stays the same and
// the folder still holds just the kept preset.
TEST(CloudSearch, ARevisionNeitherSideHoldsFailsAndInsertsNothing)
{
    SearchRig rig;
    const auto unknown = qdx::core::parseUUID("7a7a7a7a-0000-4000-8000-00000000beef");
    const auto rootBefore = rig.storedRootRevision();
    EXPECT_EQ(failureOf(rig.library->addSearchResultToLibrary(unknown)),
              "Revision not found in either local or remote: " + unknown.toString());
    EXPECT_EQ(rig.storedRootRevision(), rootBefore);
    EXPECT_EQ(rig.userPresetsFolder().children.size(), 1u);
}

TEST(CloudSearch, APresetArrivesWithTheCabinetImpulseItReferencesBeforeItsEntry)
{
    SearchRig rig;
    const std::vector<UUID> revisions{rig.cloudBuilt[rig.cabRig].revision.id, rig.cloudBuilt[rig.cab].revision.id};
    const std::vector<UUID> items{rig.cloudBuilt[rig.cabRig].item.id, rig.cloudBuilt[rig.cab].item.id};
    // Nothing may be stored beforehand, or the counts taken in the hook would not prove that this
    // insertion brought the records in.
    ASSERT_TRUE(rig.storedRevisions(revisions).empty());

    // Looked at before the first write of the insertion.
    std::optional<std::size_t> revisionsBefore, itemsBefore;
    std::optional<bool> blobsBefore;
    // The hook can run for several writes of one insertion, and only the first look counts. If it
    // never ran, the optionals would stay empty and the comparisons below would fail.
    rig.library->onEditWrite = [&](TestLibrary::EditWrite)
    {
        if (revisionsBefore)
            return;
        revisionsBefore = rig.storedRevisions(revisions).size();
        itemsBefore = rig.account.database->bulkFetch({.itemIds = items}).wait().items.size();
        // Both blobs are needed, the preset's own and that of the impulse it references, so that
        // the entry never points at data which is not there yet.
        blobsBefore = rig.blobStored(rig.cloudBuilt, rig.cabRig) && rig.blobStored(rig.cloudBuilt, rig.cab);
    };
    const auto path = rig.library->addSearchResultToLibrary(revisions[0]).wait();
    EXPECT_EQ(revisionsBefore, 2u);
    EXPECT_EQ(itemsBefore, 2u);
    EXPECT_EQ(blobsBefore, true);
    const auto folder = rig.userPresetsFolder();
    ASSERT_FALSE(folder.children.empty());
    EXPECT_EQ(folder.children.back().revisionId, revisions[0]);
    EXPECT_EQ(folder.children.back().path, path);
}

} // namespace cloudSearchTest
