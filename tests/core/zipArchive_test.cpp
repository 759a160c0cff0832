/*
 * Builds ZIP archives with writeZipArchive from files in temporary folders and checks them from
 * outside, by letting Python's zipfile list and extract them. A finished archive is reduced to a
 * text listing, which is compared with lines built from the source bytes and their hashes. The
 * failure tests need no Python: they look at the exception type and at what is left in the folder.
 * Because folder entries are counted, the helper script lives in a folder of its own.
 */
#include "core/zipArchive.h"

#include "core/sha256.h"

#include "support/fullDisk.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace zipArchiveTest
{
using namespace qdx::core;
namespace fs = std::filesystem;
using testSupport::TempFolder;

namespace
{

// High half first and in lower case, as Python's hexdigest prints it, so both texts compare
// directly: a byte of 0xA7 gives "a7".
std::string hexSha256(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const auto byte : sha256(bytes.data(), bytes.size()))
    {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// A fixed seed gives the same bytes on every run. Each draw keeps only its low 8 bits, and deflate
// finds nothing to shrink in the result.
std::string noiseBytes(std::size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(engine());
    return bytes;
}

// What Python's zipfile sees: one line per entry in archive order, with its
// name, compression method and the SHA-256 of its extracted bytes; testzip
// checks every CRC first.
std::optional<std::string> pythonListing(const std::string& archive)
{
    // testzip returns None or the name of the first bad entry, so the assert stops the script with
    // that name before a listing line is printed.
    const std::string script =
        "import hashlib, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip()\n"
        "assert bad is None, bad\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.compress_type, hashlib.sha256(z.read(i)).hexdigest())\n";
    TempFolder folder("gravelume-zip-oracle");
    const std::string scriptPath = folder.write("list.py", script);
    // The forced encoding makes a name such as the one with the accent come out as UTF-8 under any
    // locale. Error output is folded in, so a Python traceback lands in the captured text.
    return testSupport::runCommand("PYTHONIOENCODING=utf-8 " + std::string(testSupport::debianPython) + " '" +
                                   scriptPath + "' '" + archive + "' 2>&1");
}

} // namespace

TEST(ZipArchive, PythonReadsTheEntriesInOrderWithTheirBytesAndMethods)
{
    REQUIRE_TOOL(fs::exists(testSupport::debianPython), testSupport::debianPython);
    TempFolder folder("gravelume-zip");
    const std::string wav = noiseBytes(200000, 1); // incompressible, larger than one chunk
    const std::string json =
        R"({"schemaVersion":1,"type":"Amp","name":"Caf\u00e9"})" + std::string(5000, ' ');
    const std::string text = std::string(100000, 'a');

    // The third field is the level: 0 stores the bytes and is listed as method 0, while 1 and 9
    // deflate and are listed as method 8, even for the empty file.
    const std::vector<ZipArchiveEntry> entries = {
        {folder.write("recording.wav", wav), "target.wav", 9},
        {folder.write("params.json", json), "parameters.json", 0},
        {folder.write("empty", ""), "empty.bin", 9},
        {folder.write("text", text), "dir/text.txt", 1},
        {folder.write("utf8", "x"), "caf\xc3\xa9.txt", 9},
    };
    const std::string archive = folder.file("capture.zip");
    writeZipArchive(entries, archive);

    const auto listing = pythonListing(archive);
    ASSERT_TRUE(listing);
    std::ostringstream expected;
    expected << "target.wav 8 " << hexSha256(wav) << "\n"
             << "parameters.json 0 " << hexSha256(json) << "\n"
             << "empty.bin 8 " << hexSha256("") << "\n"
             << "dir/text.txt 8 " << hexSha256(text) << "\n"
             << "caf\xc3\xa9.txt 8 " << hexSha256("x") << "\n";
    EXPECT_EQ(*listing, expected.str());
    // The noise may take its full 200000 bytes and the JSON is stored, which leaves 2000 for
    // headers and the other entries. Storing the 100000 letters would break the bound.
    EXPECT_LT(fs::file_size(archive), 200000u + json.size() + 2000u) << "the text entries are deflated";
    // Nothing but the sources and the archive: the part file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 6);
}

TEST(ZipArchive, AnExistingDestinationIsReplacedNotAppendedTo)
{
    REQUIRE_TOOL(fs::exists(testSupport::debianPython), testSupport::debianPython);
    TempFolder folder("gravelume-zip");
    const std::string archive = folder.write("out.zip", noiseBytes(1000, 2));
    writeZipArchive({{folder.write("a", "alpha"), "a.txt", 9}}, archive);
    const auto listing = pythonListing(archive);
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, "a.txt 8 " + hexSha256("alpha") + "\n");
}

TEST(ZipArchive, BadEntriesAndUnreadableSourcesFailWithoutAnArchive)
{
    TempFolder folder("gravelume-zip");
    const std::string source = folder.write("a", "alpha");
    fs::create_directories(folder.path / "subfolder");
    struct Case
    {
        ZipArchiveEntry entry;
        const char* why;
    };
    // Levels run from 0 to 9, so 10 and -1 sit just outside. "a/../../b" enters one folder and
    // leaves two, which a look at the start of the name alone would miss.
    const std::vector<Case> invalid = {
        {{source, "a.txt", 10}, "level above 9"},
        {{source, "a.txt", -1}, "negative level"},
        {{source, "", 9}, "empty name"},
        {{source, "/etc/passwd", 9}, "absolute name"},
        {{source, "../outside.txt", 9}, "name leaving the folder"},
        {{source, "a/../../b", 9}, "name leaving the folder later"},
        {{source, "a\\b", 9}, "backslash"},
    };
    for (const Case& c : invalid)
        EXPECT_THROW(writeZipArchive({c.entry}, folder.file("out.zip")), std::invalid_argument) << c.why;

    // A valid entry comes first, so the failure strikes at a later entry and not at the start of
    // the list.
    EXPECT_THROW(
        writeZipArchive({{source, "a", 9}, {folder.file("missing"), "b", 9}}, folder.file("out.zip")),
        std::system_error);
    // std::system_error derives from std::runtime_error, so either type satisfies this check.
    EXPECT_THROW(writeZipArchive({{(folder.path / "subfolder").string(), "b", 9}}, folder.file("out.zip")),
                 std::runtime_error);
    EXPECT_THROW(writeZipArchive({{source, "a", 9}}, folder.file("no-such-folder/out.zip")),
                 std::system_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2)
        << "only the source and the subfolder: no archive and no part file";
}

TEST(ZipArchive, AFullDiskFailsTheArchiveAndLeavesNothingBehind)
{
    TempFolder sources("gravelume-zip-src");
    // Four times the available room in incompressible bytes overflows the disk at level 9 as well
    // as at level 0.
    const std::string big = sources.write("big.wav", noiseBytes(4 * testSupport::fullDiskRoom, 3));
    const std::string small = sources.write("small.json", "{}");
    for (const int level : {0, 9})
    {
        // The callback reports by its returned text, where an empty string means success, and the
        // assertion on it is made outside.
        const std::string verdict = testSupport::runWithFullDisk(
            [&](const fs::path& folder) -> std::string
            {
                const std::string archive = (folder / "capture.zip").string();
                try
                {
                    writeZipArchive({{small, "parameters.json", level}, {big, "target.wav", level}}, archive);
                    return "the archive reported success";
                }
                catch (const std::system_error&)
                {
                }
                return fs::is_empty(folder) ? "" : "something was left in the folder";
            });
        EXPECT_EQ(verdict, "") << "level " << level;
    }
}

} // namespace zipArchiveTest
