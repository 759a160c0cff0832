/*
 * Runs the folder-backed content loader against real temporary folders. The loader tests write a
 * manifest named library.json, construct the loader over the folder and compare the resolved data
 * or the error text. A manifest that cannot be used makes the constructor throw, while a missing
 * or unsuitable data file shows only in the future of the request for its revision. The manifest
 * must therefore be on disk before construction, whereas data files may still change afterwards,
 * and one test deletes a file between two requests.
 */
#include "common/directoryContentLoader.h"

#include "support/errorText.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace contentLoaderTest
{
namespace fs = std::filesystem;

namespace
{
using testSupport::TempFolder;

const std::string revId = "11111111-2222-4333-8444-555555555555";
} // namespace

TEST(ReadLocalDataText, WholeFileOrAClearError)
{
    TempFolder dir;
    // The explicit length keeps all six bytes: a, NUL, b, CR, LF, c. Taken from the literal alone,
    // the string would end after the first character, and neither the NUL nor the line ending
    // would be tested.
    const std::string bytes("a\0b\r\nc", 6);
    dir.write("doc.json", bytes);
    EXPECT_EQ(readLocalDataText({dir.file("doc.json")}).wait(), bytes);
    // An empty file is a result, not a failure, so it must resolve to an empty string instead of
    // an open error.
    dir.write("empty", "");
    EXPECT_EQ(readLocalDataText({(dir.path / "empty").string()}).wait(), "");
    EXPECT_EQ(errorOf(readLocalDataText({(dir.path / "missing").string()})), "Failed to open file");
    EXPECT_EQ(errorOf(readLocalDataText({dir.path.string()})), "Failed to open file");
}

TEST(ContentLoader, ALoaderWithoutABlobStoreFailsEveryBlobRequestThroughItsFuture)
{
    TempFolder dir;
    dir.write("library.json", R"({"revisions":{}})");
    DirectoryContentLoader directory(dir.path);
    ContentLoader& loader = directory;
    const std::string hash(64, 'a');

    EXPECT_EQ(errorOf(loader.fetchBlob(hash)), "No blob store available");
    EXPECT_EQ(errorOf(loader.loadTextForBlob(hash)), "No blob store available");
    // Nothing to reserve, so nothing is thrown: the caller meets the failure
    // where it waits, and no file appears anywhere.
    std::optional<future::detail::Future<Blob>> created;
    // Storing the future in an optional lets the call stand inside EXPECT_NO_THROW while its
    // result is still usable afterwards.
    EXPECT_NO_THROW(created.emplace(loader.createTextBlob("library", "application/json", "{}")));
    ASSERT_TRUE(created);
    EXPECT_EQ(errorOf(std::move(*created)), "No blob store available");
    std::vector<std::string> files;
    // The listing is recursive, so a temporary or partly written file in a subfolder would show as
    // well.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
        files.push_back(fs::relative(entry.path(), dir.path).string());
    EXPECT_EQ(files, std::vector<std::string>{"library.json"});
}

TEST(DirectoryContentLoader, ResolvesRevisionsFromTheManifest)
{
    TempFolder dir;
    dir.write("library.json",
              R"({"revisions":{")" + revId +
                  R"(":{"type":"CabIR","name":"4x12","tags":["british"],"file":"irs/cab.wav"}}})");
    dir.write("irs/cab.wav", "RIFF");
    DirectoryContentLoader loader(dir.path);

    const auto data = loader.getDataForItemRevision(qdx::core::parseUUID(revId)).wait();
    EXPECT_EQ(data.item.type, LibraryItem::Type::CabIR);
    EXPECT_EQ(data.revision.name, "4x12");
    // ASSERT ends the test when either optional is empty, because the next line dereferences both.
    ASSERT_TRUE(data.revision.metadata && data.revision.metadata->tags);
    EXPECT_EQ(*data.revision.metadata->tags, std::vector<std::string>{"british"});
    // The manifest's relative entry comes back as a path under the library folder. Comparing as
    // fs::path goes by path elements, so repeated separators make no difference.
    EXPECT_EQ(fs::path(data.data.path), dir.path / "irs" / "cab.wav");

    // A well-formed id that the manifest lacks, so the error comes from the lookup and not from
    // parsing.
    const auto other = qdx::core::parseUUID("99999999-2222-4333-8444-555555555555");
    EXPECT_EQ(errorOf(loader.getDataForItemRevision(other)),
              "LibraryItemRevision not found: " + other.toString());

    // The loader lives on while the file vanishes. Its entry is still known, so the error differs
    // from that of an unknown revision, and it shows that the file is looked for at each request.
    fs::remove(dir.path / "irs" / "cab.wav");
    EXPECT_EQ(errorOf(loader.getDataForItemRevision(qdx::core::parseUUID(revId))), "Blob was not downloaded");
}

TEST(DirectoryContentLoader, RejectsBadManifests)
{
    // Each pair is a manifest and the start of its error. For the unclosed brace and the numeric
    // type only the common prefix is compared, so the detail after it may vary.
    const std::pair<std::string, std::string> cases[] = {
        {"{", "Invalid library manifest: "},
        {"{}", "Invalid library manifest: Missing field: revisions"},
        {R"({"revisions":{"nope":{"type":"CabIR","file":"a"}}})",
         "Invalid library manifest: bad revision id nope"},
        {R"({"revisions":{")" + revId + R"(":{"type":"Guitar","file":"a"}}})",
         "Invalid library manifest: unknown item type Guitar"},
        {R"({"revisions":{")" + revId + R"(":{"type":"CabIR"}}})",
         "Invalid library manifest: Missing field: file"},
        {R"({"revisions":{")" + revId + R"(":{"type":"CabIR","file":"../secret"}}})",
         "Invalid library manifest: file outside the library folder: ../secret"},
        {R"({"revisions":{")" + revId + R"(":{"type":"CabIR","file":"/etc/passwd"}}})",
         "Invalid library manifest: file outside the library folder: /etc/passwd"},
        {R"({"revisions":{")" + revId + R"(":{"type":3,"file":"a"}}})", "Invalid library manifest: "},
    };
    for (const auto& [manifest, expectedStart] : cases)
    {
        SCOPED_TRACE(manifest);
        TempFolder dir;
        dir.write("library.json", manifest);
        try
        {
            DirectoryContentLoader loader(dir.path);
            // FAIL records the failure and returns from the test, so the manifests after an
            // accepted one are not tried.
            FAIL() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            // With position 0, rfind looks only at the start of the text: it gives 0 for a
            // matching prefix and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind(expectedStart, 0), 0u) << e.what();
        }
    }
    TempFolder empty;
    EXPECT_THROW(DirectoryContentLoader{empty.path}, std::runtime_error);
}

TEST(DirectoryContentLoader, DeeplyNestedManifestIsRefusedWithoutRecursion)
{
    // 10^5 nested arrays where the loader expects a revision, a tag list, a
    // name or an item id: each is one clear error, and no stack overflow.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Ends after a comma, so that a case can append one member with the nested value and close the
    // braces.
    const std::string entry = R"({"type":"CabIR","file":"a",)";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"revisions":)" + deep + "}", "Invalid library manifest: revisions is not an object"},
        {R"({"revisions":{")" + revId + R"(":)" + deep + "}}", "Invalid library manifest: revision "},
        {R"({"revisions":{")" + revId + R"(":)" + entry + R"("tags":)" + deep + "}}}",
         "Invalid library manifest: tags is not a list of texts"},
        {R"({"revisions":{")" + revId + R"(":)" + entry + R"("name":)" + deep + "}}}",
         "Invalid library manifest: name is not a text"},
        {R"({"revisions":{")" + revId + R"(":)" + entry + R"("itemId":)" + deep + "}}}",
         "Invalid library manifest: "},
        {R"({"other":)" + deep + R"(,"revisions":{}})", ""}, // an unknown key is ignored
    };
    for (const auto& [manifest, expectedStart] : cases)
    {
        // The expected message names the case here, since the manifest holds 200,000 brackets and
        // would bury the failure text.
        SCOPED_TRACE(expectedStart);
        TempFolder dir;
        dir.write("library.json", manifest);
        try
        {
            DirectoryContentLoader loader(dir.path);
            EXPECT_TRUE(expectedStart.empty()) << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            // Every message starts with the empty string, so the prefix check alone would let an
            // error pass for the manifest that must load.
            EXPECT_FALSE(expectedStart.empty()) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(expectedStart, 0), 0u) << e.what();
        }
    }
}

TEST(DirectoryContentLoader, FilesAreTakenByTheirRealPathAndOnlyInsideTheFolder)
{
    TempFolder outside;
    outside.write("secret.wav", "RIFF");
    TempFolder dir;
    dir.write("real/cab.wav", "RIFF");
    fs::create_symlink(outside.path / "secret.wav", dir.path / "out.wav");
    fs::create_symlink(outside.path, dir.path / "outdir");
    fs::create_symlink(dir.path / "real" / "cab.wav", dir.path / "in.wav");
    fs::create_directory(dir.path / "folder.wav");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here: a
    // loader that opened the file before looking at its type would hang.
    ASSERT_EQ(::mkfifo((dir.path / "fifo.wav").c_str(), 0600), 0);

    const std::pair<std::string, std::string> cases[] = {
        {"in.wav", ""}, // a link that stays inside is followed
        {"out.wav", "Library file leaves the library folder: out.wav"},
        {"outdir/secret.wav", "Library file leaves the library folder: outdir/secret.wav"},
        {"folder.wav", "Library file is not a regular file: folder.wav"},
        {"fifo.wav", "Library file is not a regular file: fifo.wav"},
        {"missing.wav", "Blob was not downloaded"},
    };
    nlohmann::json manifest = {{"revisions", nlohmann::json::object()}};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        // The index becomes the last digit, so case 3 gets an id ending in 000000000003. From the
        // eleventh case on the id would be one digit too long.
        ids.push_back("11111111-2222-4333-8444-00000000000" + std::to_string(i));
        manifest["revisions"][ids.back()] = {{"type", "CabIR"}, {"file", cases[i].first}};
    }
    dir.write("library.json", manifest.dump());
    // Construction accepts all six entries, because links, file types and missing files are judged
    // per request.
    DirectoryContentLoader loader(dir.path);

    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].first);
        auto request = loader.getDataForItemRevision(qdx::core::parseUUID(ids[i]));
        if (cases[i].second.empty())
            EXPECT_EQ(fs::path(request.wait().data.path), fs::canonical(dir.path / "real" / "cab.wav"));
        else
            EXPECT_EQ(errorOf(std::move(request)), cases[i].second);
    }

    // The manifest itself: a FIFO in its place is refused at once, and so is a
    // link that leads out of the folder.
    TempFolder fifo;
    ASSERT_EQ(::mkfifo((fifo.path / "library.json").c_str(), 0600), 0);
    EXPECT_THROW(DirectoryContentLoader{fifo.path}, std::runtime_error);
    TempFolder linked;
    // This manifest is valid in itself, so only its place outside the folder can cause the
    // refusal.
    outside.write("library.json", R"({"revisions":{}})");
    fs::create_symlink(outside.path / "library.json", linked.path / "library.json");
    EXPECT_THROW(DirectoryContentLoader{linked.path}, std::runtime_error);
}

} // namespace contentLoaderTest
