/*
 * Exercises temporary files against the real file system: making and writing them, removing them,
 * and moving them to a final path. The fixture points TMPDIR at a folder of its own, so a test can
 * predict the private folder's path, plant things there and count what was made. The move tests
 * start with a plain rename, go on to targets that cannot be used, and end with copies between
 * file systems. The full-disk tests pass a scenario to runWithFullDisk and get back a text
 * verdict, where an empty string means success.
 */
#include "core/tempFiles.h"

#include "core/uuid.h"

#include "support/fullDisk.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tempFilesTest
{
namespace
{
using namespace qdx::core;
namespace fs = std::filesystem;
using testSupport::TempFolder;

// TMPDIR pointed at a folder of the test's own, so the private folder is
// made there and removed afterwards.
class TempFiles : public ::testing::Test
{
protected:
    TempFolder root{"gravelume-tempfiles"};
    // Must stay below root, whose path it reads. Members are destroyed in reverse order, so this
    // guard goes before the folder does.
    testSupport::ScopedEnvironment tmpdir{"TMPDIR", root.path.string()};

    // Works out the expected path without creating anything, so a test can put an obstacle there
    // first. With effective user id 1000 the folder is "gravelume-1000".
    fs::path privateFolder() const { return root.path / ("gravelume-" + std::to_string(::geteuid())); }
};

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, not as an error.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so comparing with 0600 also rules those out. If
// lstat fails, the check is recorded and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Counts entries of every kind at every depth, subfolders included, but not the folder itself. It
// throws if the folder does not exist.
std::size_t filesIn(const fs::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder))
        ++count;
    return count;
}

// Two folders on different file systems: a small tmpfs mounted in `root` when
// the system allows it, else /dev/shm when that is another file system.
std::optional<fs::path> otherFileSystem(const fs::path& root,
                                        std::unique_ptr<testSupport::SmallFileSystem>& disk,
                                        std::size_t bytes = 1 << 20)
{
    const fs::path mountPoint = root / "other";
    fs::create_directories(mountPoint);
    // Handed to the caller because the returned path is used after this function ends; a local
    // object would be destroyed on return.
    disk = std::make_unique<testSupport::SmallFileSystem>(mountPoint, bytes);
    if (disk->mounted())
        return mountPoint;
    struct stat here
    {
    }, shm{};
    // Different device numbers are what make a rename between the two folders impossible, so a
    // move has to copy.
    if (::stat(root.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        ::access("/dev/shm", W_OK) == 0)
    {
        // This folder lies outside root and is not removed with it, so the caller has to delete it
        // when nothing was mounted.
        const fs::path folder = fs::path("/dev/shm") / root.filename();
        fs::create_directories(folder);
        return folder;
    }
    return std::nullopt;
}

//==============================================================================
TEST_F(TempFiles, PathsAreFreshFilesInAPrivateFolderNamedByIdentifierAndSuffix)
{
    // Both calls use the same suffix, so only the identifier can make the two paths differ.
    const std::string a = makeTempFilePath("capture.wav");
    const std::string b = makeTempFilePath("capture.wav");
    EXPECT_NE(a, b);
    for (const fs::path& path : {fs::path(a), fs::path(b)})
    {
        EXPECT_EQ(path.parent_path(), privateFolder());
        const std::string name = path.filename().string();
        // Has to be an ASSERT, since substr(36) below throws on a name shorter than 36 characters.
        // The identifier takes 36 and "-capture.wav" takes 12, so the name is 48 long.
        ASSERT_EQ(name.size(), 36u + std::string("-capture.wav").size()) << name;
        EXPECT_EQ(name.substr(36), "-capture.wav");
        const UUID id = parseUUID(name.substr(0, 36));
        EXPECT_TRUE(id.isSet()) << name;
        EXPECT_EQ(id.data()[6] >> 4, 7) << "a version-7 identifier: " << name;
        // The name is taken: an empty file only its owner may read or write.
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(modeOf(path), 0600u);
    }
    EXPECT_EQ(modeOf(privateFolder()), 0700u);
}

TEST_F(TempFiles, NamesStayUniqueAcrossThreads)
{
    // Sized before the threads start, because each thread keeps a reference to its own element. No
    // two threads share a list, so no lock is needed.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made)
        threads.emplace_back(
            [&list]
            {
                for (int i = 0; i < 50; ++i)
                    list.push_back(makeTempFilePath("x"));
            });
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& list : made)
        all.insert(list.begin(), list.end());
    // Four threads with 50 paths each make 200. The set drops duplicates, so one repeated name
    // would give 199.
    EXPECT_EQ(all.size(), 200u);
}

TEST_F(TempFiles, SuffixesThatWouldLeaveTheFolderAreRefused)
{
    // The explicit length 5 keeps the zero byte and the "x" after it. Without it the string would
    // end at "nul", which has nothing to refuse.
    for (const std::string& suffix :
         {std::string("../escape.wav"), std::string("a/b"), std::string("nul\0x", 5)})
        EXPECT_THROW(makeTempFilePath(suffix), std::invalid_argument) << suffix;
    EXPECT_THROW(writeTextToTempFile("../x", "text"), std::invalid_argument);
    // Folders count too, so zero shows that the suffix is checked before the private folder is
    // created.
    EXPECT_EQ(filesIn(root.path), 0u) << "nothing made, not even the folder";
}

// Whatever sits at the private folder's name, nothing is written through it.
TEST_F(TempFiles, ThePrivateFolderIsNeverAFileALinkOrSomeoneElsesFolder)
{
    TempFolder elsewhere("gravelume-elsewhere");
    // One kind of obstacle, with the function that puts it at the given path.
    struct Case
    {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere.path, p); }},
        {"another user's folder",
         [](const fs::path& p)
         {
             fs::create_directory(p);
             // ASSERT_EQ returns from this lambda only, so the loop over the cases carries on
             // after a failure here.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs root to hand the folder to nobody";
         }},
    };
    for (const Case& c : cases)
    {
        if (c.what == std::string("another user's folder") && ::geteuid() != 0)
            continue; // only root can make a folder that belongs to someone else
        c.plant(privateFolder());
        // filesystem_error derives from system_error, so either type passes.
        EXPECT_THROW(makeTempFilePath("x.wav"), std::system_error) << c.what;
        EXPECT_THROW(writeTextToTempFile("x.txt", "secret"), std::system_error) << c.what;
        EXPECT_EQ(filesIn(elsewhere.path), 0u) << c.what;
        // Frees the name for the next case. For a link, remove_all deletes the link and leaves the
        // folder it points to.
        fs::remove_all(privateFolder());
    }
}

TEST_F(TempFiles, AnOpenPrivateFolderIsClosedAgain)
{
    fs::create_directory(privateFolder());
    // Set in a separate step because the umask limits the mode create_directory gives. The folder
    // belongs to the user running the test, so it is tightened from 0777 to 0700 and not refused
    // as in the test above.
    fs::permissions(privateFolder(), fs::perms::all);
    makeTempFilePath("x");
    EXPECT_EQ(modeOf(privateFolder()), 0700u);
}

TEST_F(TempFiles, AMissingSystemTemporaryFolderFailsWithTheStandardError)
{
    testSupport::ScopedEnvironment missing("TMPDIR", (root.path / "absent").string());
    try
    {
        makeTempFilePath("x");
        FAIL() << "no error";
    }
    catch (const fs::filesystem_error& e)
    {
        // The library function's name in the message shows that looking up the system folder
        // failed, not a later step.
        EXPECT_NE(std::string(e.what()).find("temp_directory_path"), std::string::npos) << e.what();
    }
}

//==============================================================================
TEST_F(TempFiles, RemovingDeletesTheFileAndEmptiesThePath)
{
    LocalDataTempRef ref(makeTempFilePath("a.wav"));
    // Copied first, because the removal empties ref.path.
    const std::string path = ref.path;
    ref.removeTempFile();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(ref.path.empty());

    LocalDataTempRef empty;
    EXPECT_NO_THROW(empty.removeTempFile());

    // Someone else removed it already: no error.
    LocalDataTempRef gone(makeTempFilePath("b.wav"));
    fs::remove(gone.path);
    EXPECT_NO_THROW(gone.removeTempFile());
    EXPECT_TRUE(gone.path.empty());
}

TEST_F(TempFiles, AFailedRemovalThrowsAndKeepsThePath)
{
    // A folder with something in it cannot be deleted by a plain remove, even by root, so this
    // failure does not depend on who runs the test.
    const fs::path folder = privateFolder() / "full-folder";
    fs::create_directories(folder);
    std::ofstream(folder / "inside") << "x";
    LocalDataTempRef ref(folder.string());
    try
    {
        ref.removeTempFile();
        FAIL() << "no error";
    }
    catch (const fs::filesystem_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("remove"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ref.path, folder.string());
}

//==============================================================================
TEST_F(TempFiles, MovingIntoPlaceMakesFoldersReplacesFilesAndReleasesTheTemporaryFile)
{
    const std::string target = (root.path / "library" / "deep" / "blob.bin").string();
    LocalDataTempRef first(writeTextToTempFile("first.bin", "first"));
    const LocalDataRef placed = moveTempFileIntoPlace(first, target);
    EXPECT_EQ(placed.path, target);
    EXPECT_EQ(readAll(target), "first");
    EXPECT_TRUE(first.path.empty());

    LocalDataTempRef second(writeTextToTempFile("second.bin", "second"));
    const std::string secondTemp = second.path;
    // The target already exists from the first move, so this one has to replace it.
    moveTempFileIntoPlace(second, target);
    EXPECT_EQ(readAll(target), "second");
    EXPECT_FALSE(fs::exists(secondTemp));
    second.removeTempFile(); // nothing left to delete
    EXPECT_TRUE(fs::exists(target));

    // An empty reference moves nothing but still names the target.
    LocalDataTempRef none;
    EXPECT_EQ(moveTempFileIntoPlace(none, target).path, target);
    EXPECT_EQ(readAll(target), "second");
}

TEST_F(TempFiles, AFailedMoveThrowsAndTheReferenceKeepsItsFile)
{
    LocalDataTempRef ref(writeTextToTempFile("keep.bin", "data"));
    const std::string temp = ref.path;

    // The target's parent is a file: its folder cannot be made.
    std::ofstream(root.path / "plain") << "x";
    EXPECT_THROW(moveTempFileIntoPlace(ref, (root.path / "plain" / "blob").string()), fs::filesystem_error);
    // The target is a folder: the rename fails.
    fs::create_directories(root.path / "folder" / "inside");
    EXPECT_THROW(moveTempFileIntoPlace(ref, (root.path / "folder").string()), fs::filesystem_error);

    // Both failed moves used the same reference, so the second attempt also relied on the first
    // having left it intact.
    EXPECT_EQ(ref.path, temp);
    EXPECT_EQ(readAll(temp), "data");
}

TEST_F(TempFiles, AcrossFileSystemsTheFileIsCopiedWholeThenRenamed)
{
    std::unique_ptr<testSupport::SmallFileSystem> disk;
    const auto other = otherFileSystem(root.path, disk);
    // Must come before the first use of *other, which is undefined for an empty optional.
    REQUIRE_TOOL(other.has_value(), "a second file system (mount permission or /dev/shm)");
    const std::string target = (*other / "sub" / "moved.bin").string();
    std::ofstream(*other / "unrelated") << "stays";

    // 300000 bytes fit in the default 1 MiB disk. The pattern starts 0, 138, 25 and repeats every
    // 251 bytes, which does not line up with power-of-two blocks, so a lost or swapped block
    // changes the content.
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7919 % 251);
    LocalDataTempRef ref(writeTextToTempFile("big.bin", content));
    const std::string temp = ref.path;
    moveTempFileIntoPlace(ref, target);

    EXPECT_EQ(readAll(target), content);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(ref.path.empty());
    // The three entries are "sub", "sub/moved.bin" and "unrelated"; a leftover partial copy would
    // be a fourth.
    EXPECT_EQ(filesIn(*other), 3u) << "the folder, the file and the unrelated file: no part left over";
    if (!disk->mounted())
        fs::remove_all(*other);
}

// The target's file system fills up during the copy: a small tmpfs, or where
// mounting is not allowed, /dev/shm under a file size limit.
TEST_F(TempFiles, ACopyOntoAFullDiskLeavesTheOldTargetAndTheTemporaryFile)
{
    // Written before the disk is limited, so it is the copy that runs out of room and not the
    // source.
    const std::string source =
        writeTextToTempFile("big.bin", std::string(4 * testSupport::fullDiskRoom, 'x'));
    const auto deviceOf = [](const fs::path& path)
    {
        struct stat info
        {
        };
        return ::stat(path.c_str(), &info) == 0 ? info.st_dev : dev_t{};
    };
    // Returns the first check that fails as text, or an empty string when all of them hold.
    const auto scenario = [&](const fs::path& folder) -> std::string
    {
        fs::path targetFolder = folder;
        // On the source's own device a rename would succeed without writing any data, and the full
        // disk would never be met. The target then goes to /dev/shm, if that is a different device
        // and writable.
        if (deviceOf(folder) == deviceOf(source))
        {
            if (deviceOf("/dev/shm") == deviceOf(source) || ::access("/dev/shm", W_OK) != 0)
                return "no second file system";
            targetFolder = fs::path("/dev/shm") / root.path.filename();
            fs::create_directories(targetFolder);
        }
        const std::string target = (targetFolder / "blob.bin").string();
        // The temporary stream is closed at the end of this statement, so "old" is on disk before
        // the move begins.
        std::ofstream(target) << "old";
        LocalDataTempRef ref(source);
        try
        {
            moveTempFileIntoPlace(ref, target);
            return "the move reported success";
        }
        catch (const std::system_error&)
        {
        }
        if (readAll(target) != "old")
            return "the old target was damaged";
        // Only blob.bin may be there, so a second entry is an unfinished copy.
        if (filesIn(targetFolder) != 1)
            return "a partial copy was left beside the target";
        // The source also has to survive because the next round moves the same file.
        if (ref.path != source || fs::file_size(source) != 4 * testSupport::fullDiskRoom)
            return "the temporary file was lost";
        return "";
    };
    for (const auto kind :
         {testSupport::FullDiskKind::smallFileSystemIfPossible, testSupport::FullDiskKind::fileSizeLimit})
    {
        const std::string verdict = testSupport::runWithFullDisk(scenario, kind);
        std::error_code ignored;
        // Runs before the verdict is checked, so the folder is cleared even if that check ends the
        // test. The error_code overload keeps a failed cleanup from throwing.
        fs::remove_all(fs::path("/dev/shm") / root.path.filename(), ignored);
        REQUIRE_TOOL(verdict != "no second file system",
                     "a second file system (mount permission or /dev/shm)");
        EXPECT_EQ(verdict, "") << static_cast<int>(kind);
    }
}

//==============================================================================
TEST_F(TempFiles, TextIsWrittenUnchanged)
{
    // Mixes both line endings with a three-byte UTF-8 character, so newline translation or
    // re-encoding would show.
    const std::string text = "line one\nline two\r\n\xe2\x82\xac\n";
    const std::string path = writeTextToTempFile("report.json", text);
    EXPECT_EQ(fs::path(path).parent_path(), privateFolder());
    EXPECT_TRUE(path.ends_with("-report.json"));
    EXPECT_EQ(readAll(path), text);
    EXPECT_EQ(modeOf(path), 0600u);
}

// Both ways of filling the disk: a full file system (ENOSPC) and a file size
// limit (EFBIG, which is how CI machines without mount permission run it).
TEST(TempFilesFullDisk, AWriteThatDoesNotFitFailsAndLeavesNothingBehind)
{
    for (const auto kind :
         {testSupport::FullDiskKind::smallFileSystemIfPossible, testSupport::FullDiskKind::fileSizeLimit})
    {
        const std::string verdict = testSupport::runWithFullDisk(
            [](const fs::path& folder) -> std::string
            {
                try
                {
                    writeTextToTempFile("big.txt", std::string(4 * testSupport::fullDiskRoom, 'x'));
                    return "the write reported success";
                }
                catch (const std::system_error&)
                {
                }
                // Looks for regular files only, so a private folder that remains is accepted.
                for (const auto& entry : fs::recursive_directory_iterator(folder))
                    if (entry.is_regular_file())
                        return "left behind: " + entry.path().string();
                // A small text still fits: the failure left no damage.
                const std::string small = writeTextToTempFile("small.txt", "fits");
                return fs::file_size(small) == 4 ? "" : "the small file is wrong";
            },
            kind);
        EXPECT_EQ(verdict, "") << static_cast<int>(kind);
    }
}

} // namespace

} // namespace tempFilesTest
