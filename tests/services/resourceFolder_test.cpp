/*
 * Checks how chooseResourcesDirectory picks a folder, by laying out real folders in a temporary
 * root and running a table of cases against them. Each case passes its own override and program
 * file with the same install prefix, and compares the returned path with the expected one. The
 * layouts are built once, before the table, and shared by the cases, so changing one can alter
 * several results.
 */
#include "services/services.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace resourceFolderTest
{
namespace
{
namespace fs = std::filesystem;

// The folder is chosen from the override, the program's own file and the
// install prefix; the program files named here need not exist, only the
// folders laid out around them.
TEST(ResourceFolder, TheOverrideThenTheProgramsOwnFolderThenTheInstallPrefix)
{
    testSupport::TempFolder root("gravelume-resources");
    const fs::path standalone = root.path / "Standalone";
    const fs::path bundle = root.path / "Gravelume.vst3" / "Contents";
    const fs::path bare = root.path / "bare";
    const fs::path installed = root.path / "prefix";
    fs::create_directories(standalone / "resources");
    fs::create_directories(bundle / "Resources");
    fs::create_directories(bundle / "x86_64-linux");
    fs::create_directories(bare);
    // Names that look right but are not folders of resources.
    const fs::path fileNotFolder = root.path / "fileNotFolder";
    // Here resources is a regular file, so a lookup that only tested whether the name exists would
    // return it instead of falling through to the install prefix.
    root.write("fileNotFolder/resources", "not a folder");
    const fs::path emptyBundle = root.path / "Empty.vst3" / "Contents";
    fs::create_directories(emptyBundle / "x86_64-linux");
    // Nothing in the test creates this folder, yet four cases expect it: the last choice is
    // returned without having to exist, just as a missing override is.
    const fs::path installedFolder = installed / "share" / "QDX" / "Gravelume" / "Resources";

    struct Case
    {
        const char* name;
        std::string overrideFolder;
        fs::path programFile;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"the override wins over the program's own folder", "/somewhere/Resources", standalone / "Gravelume",
         "/somewhere/Resources"},
        {"the override wins even when its folder is missing", (root.path / "missing").string(),
         bare / "Gravelume", root.path / "missing"},
        {"the standalone program's resources beside it", "", standalone / "Gravelume",
         standalone / "resources"},
        {"the plug-in's resources inside its bundle", "", bundle / "x86_64-linux" / "Gravelume.so",
         bundle / "Resources"},
        {"a program with nothing beside it: the install prefix", "", bare / "Gravelume", installedFolder},
        {"a file named resources is no folder", "", fileNotFolder / "Gravelume", installedFolder},
        {"a bundle without its Resources", "", emptyBundle / "x86_64-linux" / "Gravelume.so",
         installedFolder},
        {"no program file known", "", fs::path(), installedFolder},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseResourcesDirectory(c.overrideFolder, c.programFile, installed), c.expected);
    }
}

} // namespace

} // namespace resourceFolderTest
