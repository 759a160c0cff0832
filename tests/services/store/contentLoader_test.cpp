#include "services/store/directoryContentLoader.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
using testSupport::TempFolder;

template <typename T>
std::string errorOf(future::detail::Future<T> f)
{
    try
    {
        f.wait();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

const std::string revId = "11111111-2222-4333-8444-555555555555";
} // namespace

TEST(ReadLocalDataText, WholeFileOrAClearError)
{
    TempFolder dir;
    const std::string bytes("a\0b\r\nc", 6);
    dir.write("doc.json", bytes);
    EXPECT_EQ(readLocalDataText({dir.file("doc.json")}).wait(), bytes);
    dir.write("empty", "");
    EXPECT_EQ(readLocalDataText({(dir.path / "empty").string()}).wait(), "");
    EXPECT_EQ(errorOf(readLocalDataText({(dir.path / "missing").string()})), "Failed to open file");
    EXPECT_EQ(errorOf(readLocalDataText({dir.path.string()})), "Failed to open file");
}

TEST(DirectoryContentLoader, ResolvesRevisionsFromTheManifest)
{
    TempFolder dir;
    dir.write("library.json", R"({"revisions":{")" + revId +
                                  R"(":{"type":"CabIR","name":"4x12","tags":["british"],"file":"irs/cab.wav"}}})");
    dir.write("irs/cab.wav", "RIFF");
    DirectoryContentLoader loader(dir.path);

    const auto data = loader.getDataForItemRevision(qdx::core::parseUUID(revId)).wait();
    EXPECT_EQ(data.item.type, LibraryItem::Type::CabIR);
    EXPECT_EQ(data.revision.name, "4x12");
    ASSERT_TRUE(data.revision.metadata && data.revision.metadata->tags);
    EXPECT_EQ(*data.revision.metadata->tags, std::vector<std::string>{"british"});
    EXPECT_EQ(fs::path(data.data.path), dir.path / "irs" / "cab.wav");

    const auto other = qdx::core::parseUUID("99999999-2222-4333-8444-555555555555");
    EXPECT_EQ(errorOf(loader.getDataForItemRevision(other)), "LibraryItemRevision not found: " + other.toString());

    fs::remove(dir.path / "irs" / "cab.wav");
    EXPECT_EQ(errorOf(loader.getDataForItemRevision(qdx::core::parseUUID(revId))), "Blob was not downloaded");
}

TEST(DirectoryContentLoader, RejectsBadManifests)
{
    const std::pair<std::string, std::string> cases[] = {
        {"{", "Invalid library manifest: "},
        {"{}", "Invalid library manifest: Missing field: revisions"},
        {R"({"revisions":{"nope":{"type":"CabIR","file":"a"}}})", "Invalid library manifest: bad revision id nope"},
        {R"({"revisions":{")" + revId + R"(":{"type":"Guitar","file":"a"}}})",
         "Invalid library manifest: unknown item type Guitar"},
        {R"({"revisions":{")" + revId + R"(":{"type":"CabIR"}}})", "Invalid library manifest: Missing field: file"},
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
            FAIL() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()).rfind(expectedStart, 0), 0u) << e.what();
        }
    }
    TempFolder empty;
    EXPECT_THROW(DirectoryContentLoader{empty.path}, std::runtime_error);
}
