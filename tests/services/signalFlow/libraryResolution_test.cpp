/*
 * Checks how parameter values and library blocks that name stored content are turned into usable
 * data through a content loader. Successful lookups run against a real folder loader over
 * temporary files. Scripted and silent loaders stand in where the number of requests, a thrown
 * error or a missing answer matters. Failure is tested as a result, not an exception: a value
 * comes back equal to its input, a block comes back as the substitute block, and an error line is
 * logged. Tests therefore pair each result with a log capture opened just before the calls it
 * covers.
 */
#include "services/signalFlow/libraryResolution.h"

#include "common/directoryContentLoader.h"
#include "core/logging.h"
#include "support/logLines.h"
#include "support/testContentLoaders.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libraryResolutionTest
{
using namespace signalFlow;
using nlohmann::json;
using qdx::core::parseUUID;

namespace
{

const UUID cabRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dd8");
const UUID plainCabRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dd9");
const UUID missingFileRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dda");
const UUID presetRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791ddb");
// No test adds this id to a folder, so looking it up exercises the "not found" path.
const UUID unknownRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791ddf");
const UUID effectType = parseUUID("5e1f0c3a-7d1e-4c55-9a40-2b8f0e6d1c01");
// The block type a CabIR revision is expected to resolve to. Unlike effectType, which comes back
// from the document the test writes, this id is nowhere in the test data, so it has to match the
// code under test.
const UUID cabBlockType = parseUUID("1b06d2d6-6e35-4a76-8757-ea88dd989f79");

// The accepted form of a content hash: 64 lowercase hex digits. The invalid hashes further down
// are mostly built by altering this one.
const std::string validHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

using testSupport::LogLines;

// A library folder for the DirectoryContentLoader: each revision a data file.
class LibraryFolder
{
public:
    // Registers a revision in the manifest held in memory; nothing reaches library.json until
    // open(). Empty contents means the entry is listed but its data file is not written, which is
    // how a missing download is set up.
    LibraryFolder& add(const UUID& revision, const char* type, const std::string& file,
                       const std::string& contents, json extra = json::object())
    {
        // Set after the caller's extra fields, so these two win if extra carries the same keys.
        extra["type"] = type;
        extra["file"] = file;
        manifest["revisions"][revision.toString()] = extra;
        if (!contents.empty())
            folder.write(file, contents);
        return *this;
    }

    // Writes the manifest as it stands now, so every add() has to come before this call. The
    // loader reads from the temporary folder, so keep this object alive while the loader is in
    // use.
    std::shared_ptr<ContentLoader> open()
    {
        folder.write("library.json", manifest.dump());
        return std::make_shared<DirectoryContentLoader>(folder.path);
    }

    // Only joins names, so it can be asked for a file that has not been written yet.
    std::string path(const std::string& file) const { return (folder.path / file).string(); }

private:
    testSupport::TempFolder folder{"gravelume-resolution"};
    // Starts with an empty object under "revisions", so a folder without entries still produces
    // that key.
    json manifest = {{"revisions", json::object()}};
};

// Builds the JSON text of a block data file. The defaults give the form that resolves; failure
// cases change one argument, such as schemaVersion 3 or the tag "libraryBlock". Each entry of
// ctorParams is itself an object with type and value, for example drive with type "double" and
// value 2.5.
std::string effectBlockDocument(const UUID& type, json ctorParams, int schemaVersion = 2,
                                const char* tag = "systemBlock")
{
    return json{
        {"schemaVersion", schemaVersion},
        {"block", {{"type", tag}, {"value", {{"type", type.toString()}, {"ctorParams", ctorParams}}}}}}
        .dump();
}

dsp::ItemRevisionReference reference(const UUID& revision)
{
    // The empty second member marks the reference as unresolved, which is what makes the resolver
    // ask the loader.
    return dsp::ItemRevisionReference{revision, std::nullopt};
}

} // namespace

//==============================================================================
TEST(LibraryResolution, ItemRevisionReferenceGetsTheRevisionsLocalData)
{
    LibraryFolder library;
    library.add(cabRevision, "CabIR", "cab.wav", "RIFF",
                {{"name", "4x12 Greenback"}, {"tags", {"british", "closed"}}});
    library.add(plainCabRevision, "CabIR", "plain.wav", "RIFF");
    const auto loader = library.open();
    LogLines log;

    const ParamValue withTags = resolveParamValue(loader.get(), reference(cabRevision));
    // This entry has neither name nor tags in the manifest; they are expected as an empty string
    // and an empty list, not as an error.
    const ParamValue withoutTags = resolveParamValue(loader.get(), reference(plainCabRevision));

    const dsp::ResolvedItemData expected{
        "4x12 Greenback", LocalDataRef{library.path("cab.wav")}, {"british", "closed"}};
    EXPECT_EQ(withTags, ParamValue(dsp::ItemRevisionReference{cabRevision, expected}));
    const dsp::ResolvedItemData plain{"", LocalDataRef{library.path("plain.wav")}, {}};
    EXPECT_EQ(withoutTags, ParamValue(dsp::ItemRevisionReference{plainCabRevision, plain}));
    EXPECT_TRUE(log.errors().empty());
}

TEST(LibraryResolution, ValuesThatNeedNoLoadingPassUnchangedWithoutAskingTheLoader)
{
    testSupport::ScriptedContentLoader loader;
    const dsp::ResolvedItemData local{"name", LocalDataRef{"/some/file"}, {"tag"}};
    // The first four kinds refer to no stored content. The last two are references that already
    // carry resolved data, so asking again would be wasted work.
    const ParamValue values[] = {
        1.5,
        true,
        std::string("text"),
        dsp::ValueList{{{"0", "In 1"}, {"1", "In 2"}}},
        dsp::ItemRevisionReference{cabRevision, local},
        dsp::BlobReference{validHash, local},
    };
    for (const ParamValue& value : values)
    {
        SCOPED_TRACE(value.index());
        EXPECT_EQ(resolveParamValue(&loader, value), value);
    }
    // Equal values alone would not prove that no lookup took place; the counters do.
    EXPECT_EQ(loader.revisionRequests, 0);
    EXPECT_EQ(loader.blobRequests, 0);
}

TEST(LibraryResolution, UnresolvableValuePassesOnUnresolvedWithOneErrorLine)
{
    LibraryFolder library;
    library.add(missingFileRevision, "CabIR", "gone.wav", "");
    const auto directory = library.open();
    testSupport::ScriptedContentLoader throwing; // asks fail before any future exists

    // The loader pointer is borrowed from the locals above, and null is a legitimate input here.
    struct Case
    {
        const char* name;
        ContentLoader* loader;
        ParamValue value;
        std::string expected;
    };
    const Case cases[] = {
        {"revision not stored", directory.get(), reference(unknownRevision),
         "Failed to resolve resource: LibraryItemRevision not found: " + unknownRevision.toString()},
        {"data file missing", directory.get(), reference(missingFileRevision),
         "Failed to resolve resource: Blob was not downloaded"},
        {"request throws", &throwing, reference(cabRevision), "Failed to resolve resource: not scripted"},
        {"no loader", nullptr, reference(cabRevision), "Failed to resolve resource: No content loader"},
        {"loader without blobs", directory.get(), dsp::BlobReference{validHash, std::nullopt},
         "Failed to resolve resource: No blob store available"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the count of one below belongs to this case alone.
        LogLines log;
        EXPECT_EQ(resolveParamValue(c.loader, c.value), c.value);
        const auto errors = log.errors();
        // Has to be an ASSERT: errors[0] below would be out of range if nothing was logged.
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 is a prefix test, so the line may carry further text after the
        // expected part.
        EXPECT_EQ(errors[0].rfind("ERROR: " + c.expected, 0), 0u) << errors[0];
    }
}

TEST(LibraryResolution, BlobReferenceResolvesOnlyWithAValidContentHash)
{
    testSupport::ScriptedContentLoader loader;
    std::vector<std::string> fetched;
    // Answers at once with a path made from the hash, and records which hashes got this far. It
    // captures fetched by reference, so fetched must live as long as the loader is asked.
    loader.onBlob = [&](const std::string& hash)
    {
        fetched.push_back(hash);
        return future::detail::makeResolvedFuture(LocalDataRef{"/blobs/" + hash});
    };

    {
        LogLines log;
        const ParamValue resolved = resolveParamValue(&loader, dsp::BlobReference{validHash, std::nullopt});
        EXPECT_EQ(resolved,
                  ParamValue(dsp::BlobReference{
                      validHash, dsp::ResolvedItemData{"", LocalDataRef{"/blobs/" + validHash}, {}}}));
        EXPECT_TRUE(log.errors().empty());
        EXPECT_EQ(fetched, std::vector<std::string>{validHash});
    }

    // The hash ends up in a file name: nothing but the one valid form may get there.
    const std::string invalid[] = {
        "",
        validHash.substr(0, 63),
        validHash + "0",
        "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
        "../../../../etc/passwd" + std::string(42, 'a'),
        validHash.substr(0, 63) + " ",
        validHash.substr(0, 63) + "g",
    };
    // The first three fail on length: 0, 63 and 65 characters. The others are 64 long and fail on
    // their characters: upper case, path characters, a space, and "g". The path entry is 22
    // characters plus 42 times "a", so a length check alone would let it through.
    for (const std::string& hash : invalid)
    {
        SCOPED_TRACE(hash);
        LogLines log;
        const ParamValue value = dsp::BlobReference{hash, std::nullopt};
        EXPECT_EQ(resolveParamValue(&loader, value), value);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Failed to resolve resource: Invalid content hash"), std::string::npos);
    }
    // The single request is the valid hash from the first block; the invalid ones are refused
    // before the loader is asked.
    EXPECT_EQ(loader.blobRequests, 1);
}

TEST(LibraryResolution, LoaderThatNeverAnswersIsAbandonedAtTheOneDeadline)
{
    using namespace std::chrono;
    testSupport::SilentContentLoader loader;
    const auto limit = milliseconds(150);
    LogLines log;

    // Uses the steady clock, so a change of system time cannot distort the result. The cast drops
    // fractions of a millisecond.
    const auto timed = [&](auto&& call)
    {
        const auto start = steady_clock::now();
        call();
        return duration_cast<milliseconds>(steady_clock::now() - start);
    };

    // Three requests under one deadline, as a commit makes them: the first
    // waits it out, the others find it passed and wait no more.
    const ContentDeadline deadline(limit);
    const ParamValue revision = reference(cabRevision);
    const ParamValue blob = dsp::BlobReference{validHash, std::nullopt};
    ResolvedLibraryBlock block;
    steady_clock::time_point firstDone;
    // Elements of a braced list are evaluated left to right, so the three requests run in this
    // order and the first is the one that waits.
    const milliseconds waits[] = {
        timed(
            [&]
            {
                EXPECT_EQ(resolveParamValue(&loader, revision, deadline), revision);
                firstDone = steady_clock::now();
            }),
        timed([&] { EXPECT_EQ(resolveParamValue(&loader, blob, deadline), blob); }),
        timed([&] { block = resolveLibraryBlockDescriptor(&loader, {cabRevision}, deadline); }),
    };
    // The lower bound compares time points instead of waits[0]: the deadline was created before
    // timing began, so the measured wait may come out slightly under 150 ms.
    EXPECT_GE(firstDone, deadline.end);
    // The sum must stay below 300 ms. If each request waited its own 150 ms, it would reach about
    // 450.
    EXPECT_LT(waits[0] + waits[1] + waits[2], limit + milliseconds(150));
    EXPECT_EQ(block, (ResolvedLibraryBlock{substituteBlockType(), {}}));

    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 3u);
    const std::string timedOut = "Timed out waiting for the content loader (150 ms for a commit)";
    EXPECT_EQ(errors[0].rfind("ERROR: Failed to resolve resource: " + timedOut, 0), 0u) << errors[0];
    EXPECT_EQ(errors[2].rfind("ERROR: Failed to resolve library block descriptor: " + timedOut, 0), 0u)
        << errors[2];

    // The answers arriving after all go nowhere: no crash, no further line.
    ASSERT_EQ(loader.pending(), 3u);
    // The three pending requests also show that the second and third calls still asked the loader,
    // although the deadline had already passed.
    loader.failAllLate();
    EXPECT_EQ(log.errors().size(), 3u);
}

TEST(LibraryResolution, AnswerAtHandIsTakenEvenAfterTheDeadline)
{
    // A loader over a folder answers at once: a commit whose time went to
    // a stuck download still gets the rest of its chain.
    LibraryFolder library;
    library.add(cabRevision, "CabIR", "cab.wav", "RIFF");
    const auto loader = library.open();
    // A limit of zero has run out by the time the request is made.
    const ContentDeadline passed(std::chrono::milliseconds(0));
    const ParamValue resolved = resolveParamValue(loader.get(), reference(cabRevision), passed);
    // Stops the test here if the variant holds another type, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<dsp::ItemRevisionReference>(resolved));
    EXPECT_TRUE(std::get<dsp::ItemRevisionReference>(resolved).resolved.has_value());
}

TEST(LibraryResolution, LibraryBlockResolvesOrBecomesAStereoGainBlock)
{
    LibraryFolder library;
    struct Case
    {
        const char* name;
        const char* type;
        std::string document; // written to the revision's data file
        ResolvedLibraryBlock expected;
        std::string error; // empty: none expected
    };
    const ResolvedLibraryBlock substitute{substituteBlockType(), {}};
    // The cabinet is the third case, index 2, and the loop below names each file after its index.
    // Moving that case means changing this name too.
    const std::string cabPath = library.path("r2.data");
    const std::vector<Case> cases = {
        {"effect block",
         "FXBlock",
         effectBlockDocument(effectType, {{"drive", {{"type", "double"}, {"value", 2.5}}}}),
         {effectType, dsp::ParamMap{{"drive", 2.5}}},
         ""},
        {"effect block without parameters",
         "FXBlock",
         effectBlockDocument(effectType, json::object()),
         {effectType, {}},
         ""},
        {"cabinet",
         "CabIR",
         "RIFF",
         {cabBlockType, dsp::ParamMap{{"impulse",
                                       dsp::ItemRevisionReference{
                                           UUID{}, dsp::ResolvedItemData{"", LocalDataRef{cabPath}, {}}}}}},
         ""},
        {"newer schema", "FXBlock", effectBlockDocument(effectType, json::object(), 3), substitute,
         "Block schema version mismatch: Expected 2, got 3"},
        {"library block inside", "FXBlock",
         effectBlockDocument(effectType, json::object(), 2, "libraryBlock"), substitute,
         "Unknown variant tag: libraryBlock"},
        {"no block", "FXBlock", R"({"schemaVersion": 2})", substitute, "Missing field: block"},
        {"not JSON", "FXBlock", "{\"schemaVersion\": 2, \"block\": ", substitute,
         "[json.exception.parse_error"},
        {"parameter not a value object", "FXBlock", effectBlockDocument(effectType, {{"drive", 2.5}}),
         substitute, "[json.exception"},
        {"preset item", "Preset", "{}", substitute, "Cannot create block descriptor for library item type"},
    };

    std::vector<UUID> revisions;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        // The last group of the id is eleven zeros plus the index, so it has the required twelve
        // digits only for indexes 0 to 9. An eleventh case would need another scheme.
        revisions.push_back(parseUUID("018b0000-0000-7000-8000-00000000000" + std::to_string(i)));
        library.add(revisions.back(), cases[i].type, "r" + std::to_string(i) + ".data", cases[i].document);
    }
    const auto loader = library.open();

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        LogLines log;
        ResolvedLibraryBlock expected = c.expected;
        // Only the cabinet case expects "impulse". Its table entry holds an empty id because the
        // revision ids are generated after the table, so the real one is filled in here.
        if (const ParamValue* impulse = expected.params.find("impulse"))
        {
            auto withId = std::get<dsp::ItemRevisionReference>(*impulse);
            withId.itemRevisionId = revisions[i];
            expected.params = expected.params.set("impulse", withId);
        }
        EXPECT_EQ(resolveLibraryBlockDescriptor(loader.get(), {revisions[i]}), expected);

        const auto errors = log.errors();
        if (c.error.empty())
        {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        // A prefix test again: the JSON library's messages continue with details, so those cases
        // name only the start of the text.
        EXPECT_EQ(errors[0].rfind("ERROR: Failed to resolve library block descriptor: " + c.error, 0), 0u)
            << errors[0];
    }

    // Neither a revision absent from the folder nor a missing loader yields a document at all;
    // both still give the substitute block, with two error lines in total.
    LogLines log;
    EXPECT_EQ(resolveLibraryBlockDescriptor(loader.get(), {unknownRevision}), substitute);
    EXPECT_EQ(resolveLibraryBlockDescriptor(nullptr, {unknownRevision}), substitute);
    EXPECT_EQ(log.errors().size(), 2u);
}

} // namespace libraryResolutionTest
