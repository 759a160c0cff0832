/*
 * Packs a recording and its parameters into a zip, stores it as a blob, and checks what remains on
 * disk after success and after failure. A test builds a rig, wraps the recording in a
 * LocalDataTempRef and calls createCaptureUpload; on success the reference's path is emptied and
 * the recording deleted, on failure both stay as they were. Leftovers are looked for in the bucket
 * folder and in the temporary folder, which TMPDIR redirects into the test's own. The full-disk
 * tests run the same calls where writes run out of room and report back as text, empty meaning
 * success.
 */
#include "services/captureManager/capturePackage.h"

#include "services/store/blobStoreRig.h"

#include "support/errorText.h"
#include "support/fullDisk.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace capturePackageTest
{
namespace
{
namespace fs = std::filesystem;
using blobStoreTests::filesIn;
using blobStoreTests::readFile;
using blobStoreTests::Rig;
using testSupport::ScopedEnvironment;
using testSupport::TempFolder;

// Bytes that deflate cannot shrink, so an archive is at least as large.
std::string noise(std::size_t size)
{
    // The fixed seed gives the same bytes on every run, so sizes and hashes do not vary between
    // runs.
    std::mt19937 engine(7);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(engine());
    return bytes;
}

CaptureParameters someParameters()
{
    // The dash in the name is not ASCII, the description is empty and outputScaleVolts stays
    // unset, so the package test carries these cases along.
    CaptureParameters p;
    p.type = CaptureParameters::Type::Amp;
    p.inputSignalVersion = "v0_4";
    p.inputScaleVolts = 1.5f;
    p.metadata = {"Plexi – bright", "", {{"Drive", "5"}}, "Scarlett", "2.3.1"};
    return p;
}

// A rig whose temporary folder (TMPDIR) is the test's own, so that what the
// package step leaves behind can be seen.
struct PackageRig
{
    // Declaration order matters: the variable takes its value from tmp, and bucket reads rig.root.
    // Members are destroyed in reverse, so the folder outlives the rig and the variable's
    // override.
    TempFolder tmp{"gravelume-package-tmp"};
    ScopedEnvironment tmpdir{"TMPDIR", tmp.path.string()};
    Rig rig;
    fs::path bucket = fs::path(rig.root) / "captureUpload";

    std::vector<std::string> leftTemporaryFiles() const
    {
        // The package step works in a subfolder named after the effective user, for example
        // gravelume-1000 for user id 1000. Files a test writes directly into tmp are therefore not
        // counted as leftovers.
        return filesIn(tmp.path / ("gravelume-" + std::to_string(::geteuid())));
    }
};

} // namespace

TEST(CapturePackage, TheRecordingsExtensionIsCheckedIgnoringAsciiCase)
{
    // An empty second text means the path is accepted. Only the last dot of the file name counts:
    // the dot in x.y is ignored, and capture..wav still ends in wav. A name that merely starts
    // with a dot, such as .wav, has no extension, and neither does one that ends in a dot.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/capture.wav", ""},
        {"/tmp/capture.WAV", ""},
        {"capture.Wav", ""},
        {"/tmp/x.y/capture..wav", ""},
        {"/tmp/capture.wav.tmp", "Expected file extension wav but got tmp"},
        {"/tmp/capture.aif", "Expected file extension wav but got aif"},
        {"/tmp/capture", "Expected file extension wav but got "},
        {"/tmp/.wav", "Expected file extension wav but got "},
        {"/tmp/capture.", "Expected file extension wav but got "},
        {"/tmp/capture.wäv", "Expected file extension wav but got wäv"},
        {"", "Expected file extension wav but got "},
    };
    for (const auto& [path, error] : cases)
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(thrownBy([&] { checkFileExtension(path, "wav"); }), error);
    }
}

TEST(CapturePackage, ThePackageHoldsTheRecordingAndParametersAndIsStoredUnderItsHash)
{
    PackageRig p;
    // Noise keeps the archive about as large as the recording, so a truncated or empty entry
    // cannot pass as good compression.
    const std::string recordingBytes = noise(150000);
    const std::string recordingPath = p.tmp.write("capture.wav", recordingBytes);
    LocalDataTempRef recording(recordingPath);
    const CaptureParameters parameters = someParameters();

    // The call hands back a pending result, and wait() yields the blob; the checks below need the
    // finished file.
    const Blob blob = createCaptureUpload(*p.rig.store, recording, parameters).wait();

    EXPECT_EQ(blob.bucketId, "captureUpload");
    EXPECT_EQ(blob.contentType, "application/zip");
    const std::string archive = p.rig.store->blobPath("captureUpload", blob.contentHash, false);
    ASSERT_TRUE(fs::is_regular_file(archive));
    // The recorded size is that of the zip, not of the recording inside it.
    EXPECT_EQ(blob.sizeBytes, static_cast<std::int64_t>(fs::file_size(archive)));
    EXPECT_EQ(p.rig.record(blob.contentHash), blob);
    // The hash is recomputed by a separate program, so the check does not lean on the store's own
    // hashing. sha256sum prints 64 hex digits and then the file name, hence the cut at 64.
    const auto sha = testSupport::runCommand("sha256sum '" + archive + "'");
    ASSERT_TRUE(sha.has_value());
    EXPECT_EQ(sha->substr(0, 64), blob.contentHash);

    // Both temporary files are gone, and the reference says so.
    EXPECT_TRUE(recording.path.empty());
    EXPECT_FALSE(fs::exists(recordingPath));
    EXPECT_EQ(p.leftTemporaryFiles(), std::vector<std::string>{});
    EXPECT_EQ(filesIn(p.bucket), std::vector<std::string>{blob.contentHash + ".blob"});

    // JUCE's reader: names in order, bytes equal.
    juce::ZipFile zip{juce::File(archive)};
    // Must stop here on a mismatch, since the loop below indexes entries 0 and 1.
    ASSERT_EQ(zip.getNumEntries(), 2);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"target.wav", recordingBytes}, {"parameters.json", captureParametersToText(parameters)}};
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(zip.getEntry(static_cast<int>(i))->filename.toStdString(), expected[i].first);
        // The caller owns the stream that JUCE returns, so it goes straight into a unique_ptr.
        std::unique_ptr<juce::InputStream> stream(zip.createStreamForEntry(static_cast<int>(i)));
        ASSERT_NE(stream, nullptr);
        juce::MemoryBlock data;
        stream->readIntoMemoryBlock(data);
        EXPECT_EQ(std::string(static_cast<const char*>(data.getData()), data.getSize()), expected[i].second);
    }

    // Python's reader: the same names and order, each deflated, every CRC sound.
    REQUIRE_TOOL(fs::exists(testSupport::debianPython), "Debian's python3");
    // The expected contents travel as files because the recording holds arbitrary bytes, zeros
    // included, which a command line cannot carry.
    const std::string expectedText = p.tmp.write("expected.json", expected[1].second);
    const std::string expectedWav = p.tmp.write("expected.wav", recordingBytes);
    const std::string script =
        p.tmp.write("list.py", "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "sources = {'target.wav': sys.argv[2], "
                               "'parameters.json': sys.argv[3]}\n"
                               "for i in z.infolist():\n"
                               "    same = z.read(i) == open(sources[i.filename], 'rb').read()\n"
                               "    print(i.filename, i.compress_type, same)\n");
    // Error output is merged into the listing, so a failed assert in the script shows up as its
    // traceback in the comparison below.
    const auto listing =
        testSupport::runCommand(std::string(testSupport::debianPython) + " '" + script + "' '" + archive +
                                "' '" + expectedWav + "' '" + expectedText + "' 2>&1");
    ASSERT_TRUE(listing.has_value());
    // Compression type 8 is deflate in the zip format; 0 would mean stored without compression.
    EXPECT_EQ(*listing, "target.wav 8 True\nparameters.json 8 True\n");
}

TEST(CapturePackage, AWrongExtensionThrowsAtOnceAndReservesOrWritesNothing)
{
    PackageRig p;
    const std::string path = p.tmp.write("capture.wav.tmp", "RIFF");
    LocalDataTempRef recording(path);
    // There is no wait() here: the extension is checked inside the call itself, before any work is
    // handed on.
    EXPECT_EQ(thrownBy([&] { createCaptureUpload(*p.rig.store, recording, someParameters()); }),
              "Expected file extension wav but got tmp");
    EXPECT_FALSE(fs::exists(p.bucket)); // not even reserved
    EXPECT_EQ(p.leftTemporaryFiles(), std::vector<std::string>{});
    // A path that is still set means the caller's recording has not been consumed.
    EXPECT_EQ(recording.path, path);
    EXPECT_EQ(readFile(path), "RIFF");
}

TEST(CapturePackage, AnUnreadableRecordingFailsAndLeavesNoPackageAndTheRecordingAsItWas)
{
    PackageRig p;
    struct Case
    {
        const char* name;
        std::string path;
    };
    // The folder's name ends in .wav so that it passes the extension check and fails only when it
    // is read as a file.
    const std::string folder = p.tmp.file("folder.wav");
    fs::create_directories(folder);
    const std::vector<Case> cases = {{"missing", p.tmp.file("missing.wav")}, {"a folder", folder}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LocalDataTempRef recording(c.path);
        // Any non-empty message will do; the wording is left open for both cases.
        EXPECT_NE(thrownBy([&] { createCaptureUpload(*p.rig.store, recording, someParameters()); }), "");
        EXPECT_EQ(recording.path, c.path);
        EXPECT_EQ(filesIn(p.bucket), std::vector<std::string>{});
        EXPECT_EQ(p.leftTemporaryFiles(), std::vector<std::string>{});
    }
    // Checked after the loop, once the references have been destroyed, so their cleanup has not
    // removed the folder either.
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(CapturePackage, AFullDiskFailsThePackageAndLeavesNoPackageAndTheRecordingAsItWas)
{
    // The recording lies outside the full disk; the temporary folder and the
    // blob root are on it.
    TempFolder outside("gravelume-package-recording");
    // Four times the room, in bytes that do not compress, so the archive cannot fit however it is
    // written.
    const std::string bytes = noise(4 * testSupport::fullDiskRoom);
    const std::string recordingPath = outside.write("capture.wav", bytes);
    const fs::path root = outside.path / "blobs";
    Rig rig;
    rig.root = root.string();
    // The store is opened once on this path; each round below then changes what the path leads to.
    rig.open();

    for (const auto kind :
         {testSupport::FullDiskKind::smallFileSystemIfPossible, testSupport::FullDiskKind::fileSizeLimit})
    {
        const std::string outcome = testSupport::runWithFullDisk(
            [&](const fs::path& disk) -> std::string
            {
                // Clears the previous round's link, or a folder at that path if it is empty.
                // fs::remove deletes a symlink itself and not its target. An error is ignored here
                // because creating the link next would throw if something were still in the way.
                std::error_code ignored;
                fs::remove(root, ignored);
                fs::create_directory_symlink(disk, root);
                LocalDataTempRef recording(recordingPath);
                const std::string error =
                    thrownBy([&] { createCaptureUpload(*rig.store, recording, someParameters()); });
                if (error.empty())
                    return "no failure";
                // Both rounds use this one recording, so a failure that consumed it would also
                // break the second round.
                if (recording.path != recordingPath || readFile(recordingPath) != bytes)
                    return "the recording changed";
                std::vector<std::string> left;
                // Empty folders may remain; only entries that are not directories count as
                // leftovers.
                for (const auto& entry : fs::recursive_directory_iterator(disk))
                    if (!entry.is_directory())
                        left.push_back(entry.path().string());
                if (!left.empty())
                    return "left behind: " + left.front();
                return "";
            },
            kind);
        EXPECT_EQ(outcome, "");
    }
}

TEST(CapturePackage, AParametersFileThatCannotBeWrittenThrowsAndLeavesNoFile)
{
    CaptureParameters large = someParameters();
    // Twice the room in a single field, so the parameters text alone overflows the disk.
    large.metadata.description = std::string(2 * testSupport::fullDiskRoom, 'x');
    for (const auto kind :
         {testSupport::FullDiskKind::smallFileSystemIfPossible, testSupport::FullDiskKind::fileSizeLimit})
    {
        const std::string outcome = testSupport::runWithFullDisk(
            [&](const fs::path& disk) -> std::string
            {
                const std::string error = thrownBy([&] { writeCaptureParametersFile(large); });
                const std::string prefix = "Failed to write capture parameters file: " + disk.string();
                // rfind with position 0 matches only at the start, so this tests for a prefix. The
                // prefix includes the disk's path, which proves that the file was headed for the
                // full disk.
                if (error.rfind(prefix, 0) != 0 || error.find("-parameters.json") == std::string::npos)
                    return "wrong error: " + error;
                for (const auto& entry : fs::recursive_directory_iterator(disk))
                    if (!entry.is_directory())
                        return "left behind: " + entry.path().string();
                return "";
            },
            kind);
        EXPECT_EQ(outcome, "");
    }
    // And with room it is written whole.
    TempFolder tmp("gravelume-package-tmp");
    ScopedEnvironment tmpdir("TMPDIR", tmp.path.string());
    // The same record as above, so its content cannot have been the cause of the failures, only
    // the lack of room.
    const std::string path = writeCaptureParametersFile(large);
    EXPECT_EQ(readFile(path), captureParametersToText(large));
}

} // namespace capturePackageTest
