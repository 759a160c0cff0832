/*
 * Checks the helpers for folders and files that only their owner may use. makePrivateFolder
 * creates a folder or closes an open one, and refuses anything else at the name. ExclusiveFile
 * creates a new file, removes it again unless it is committed, and replaces the target on commit.
 * The tests plant files and links at the names and then check that neither these nor the link
 * targets were touched.
 */
#include "core/privateFiles.h"

#include "support/errorText.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace privateFilesTest
{
namespace
{
using namespace qdx::core;
namespace fs = std::filesystem;
using testSupport::TempFolder;

std::string contentOf(const fs::path& path)
{
    std::ostringstream text;
    // The temporary stream lives until the end of the statement, long enough to be copied. A file
    // that cannot be opened gives an empty string.
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// The permission bits of the name itself, never of what a link points to.
fs::perms permissionsOf(const fs::path& path)
{
    return fs::symlink_status(path).permissions();
}

constexpr fs::perms ownerOnly = fs::perms::owner_all;
constexpr fs::perms ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;

TEST(PrivateFolder, IsMadeWithItsParentsAndAnOpenOneIsClosedOnce)
{
    TempFolder root("gravelume-privatefolder");
    const fs::path folder = root.path / "a" / "b";
    // The result tells whether an existing folder had to be closed: false for a new one, true
    // after it was opened to all, and false again once it is private.
    EXPECT_FALSE(makePrivateFolder(folder)) << "a new folder is private from the start";
    EXPECT_EQ(permissionsOf(root.path / "a"), ownerOnly);
    EXPECT_EQ(permissionsOf(folder), ownerOnly);

    fs::permissions(folder, fs::perms::all);
    EXPECT_TRUE(makePrivateFolder(folder));
    EXPECT_EQ(permissionsOf(folder), ownerOnly);
    EXPECT_FALSE(makePrivateFolder(folder));
}

// Nothing planted at the name is used or changed, and the error says which
// folder (by the caller's name for it) was refused.
TEST(PrivateFolder, AFileOrALinkAtTheNameIsRefused)
{
    TempFolder root("gravelume-privatefolder");
    const fs::path elsewhere = root.path / "elsewhere";
    fs::create_directory(elsewhere);
    // With all permissions set, a change made through the link would show up here as owner-only
    // permissions.
    fs::permissions(elsewhere, fs::perms::all);
    struct Case
    {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
    };
    for (const Case& c : cases)
    {
        const fs::path name = root.path / "planted";
        c.plant(name);
        // Only the start of the error text is compared, which holds the caller's label and the
        // path; what follows is left open.
        EXPECT_EQ(thrownBy([&] { makePrivateFolder(name, "temporary folder"); }).rfind(
                      "temporary folder " + name.string() + " is not a folder", 0),
                  0u)
            << c.what;
        EXPECT_EQ(permissionsOf(elsewhere), fs::perms::all) << c.what;
        // Removes the planted file or the link itself, so the name is free for the next case.
        fs::remove(name);
    }
}

TEST(ExclusiveFile, NeverOpensWhatIsAlreadyAtItsName)
{
    TempFolder root("gravelume-exclusivefile");
    const fs::path target = root.path / "target";
    std::ofstream(target) << "theirs";
    const fs::path existing = root.path / "existing";
    std::ofstream(existing) << "theirs";
    const fs::path link = root.path / "link";
    fs::create_symlink(target, link);
    const fs::path dangling = root.path / "dangling";
    fs::create_symlink(root.path / "nothing", dangling);

    for (const fs::path& name : {existing, link, dangling})
    {
        try
        {
            ExclusiveFile file(name.string());
            ADD_FAILURE() << "opened " << name;
        }
        catch (const std::system_error& e)
        {
            // The text must begin with the create step and the name, so an error from some later
            // step does not pass.
            EXPECT_EQ(std::string(e.what()).rfind("create " + name.string(), 0), 0u) << e.what();
        }
        // symlink_status looks at the link itself; a plain exists would follow the dangling link
        // and report nothing there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << "what was there stays: " << name;
    }
    EXPECT_EQ(contentOf(existing), "theirs");
    EXPECT_EQ(contentOf(target), "theirs");
    EXPECT_FALSE(fs::exists(root.path / "nothing")) << "a dangling link creates nothing at its target";
}

TEST(ExclusiveFile, IsRemovedUnlessKeptAndACommitReplacesTheTargetWhole)
{
    TempFolder root("gravelume-exclusivefile");
    const fs::path part = root.path / "part";
    {
        ExclusiveFile file(part.string());
        // The block ends without a commit, so the destructor has to remove the file.
        file.write("unfinished");
    }
    EXPECT_FALSE(fs::exists(part)) << "a file never kept is taken away";

    const fs::path target = root.path / "target";
    // The old content has 26 characters and the new one 8, so writing over it in place without
    // cutting it would leave a tail behind.
    std::ofstream(target) << "old content that is longer";
    {
        ExclusiveFile file(part.string());
        file.write("....body");
        // The four bytes replace the dots at the start, turning "....body" into "headbody", and
        // the size stays 8.
        file.writeAt(0, "head", 4); // a field known only after the data
        EXPECT_EQ(file.size(), 8u);
        file.commit(target.string());
    }
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(contentOf(target), "headbody");
    // The target was created with the default permissions; after the commit it has those of the
    // private file, read and write for the owner.
    EXPECT_EQ(permissionsOf(target), ownerReadWrite);
}

} // namespace
} // namespace privateFilesTest
