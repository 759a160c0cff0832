#include "services/captureManager/capturePackage.h"

#include "core/privateFiles.h"
#include "core/tempFiles.h"
#include "core/zipArchive.h"
#include "services/store/blobStore.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace
{

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

void removeQuietly(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

void checkFileExtension(const std::string& path, const std::string& expected)
{
    std::string extension = std::filesystem::path(path).extension().string();
    extension.erase(0, std::min(extension.find_first_not_of('.'), extension.size()));
    if (!equalIgnoringAsciiCase(extension, expected))
        throw std::runtime_error("Expected file extension " + expected + " but got " + extension);
}

std::string writeCaptureParametersFile(const CaptureParameters& parameters)
{
    const std::string text = captureParametersToText(parameters);
    // A file not written whole is removed as the error leaves.
    qdx::core::ExclusiveFile file(qdx::core::newTempFilePath("parameters.json"));
    try
    {
        file.write(text);
        file.keep();
    }
    catch (const std::system_error&)
    {
        throw std::runtime_error("Failed to write capture parameters file: " + file.getPath());
    }
    return file.getPath();
}

future::detail::Future<Blob> createCaptureUpload(BlobStore& store, LocalDataTempRef& recording,
                                                 const CaptureParameters& parameters)
{
    // Checked first: a wrong file costs nothing and leaves nothing behind.
    checkFileExtension(recording.path, "wav");

    BlobStore::ReservedBlob reserved = store.reserveBlob(captureUploadBucket);
    LocalDataTempRef parametersFile(writeCaptureParametersFile(parameters));
    try
    {
        // The archive writer reads each source through its resolved file and
        // removes its partial output when it fails.
        qdx::core::writeZipArchive(
            {{recording.path, "target.wav", 9}, {parametersFile.path, "parameters.json", 9}},
            reserved.tempPath);
        parametersFile.removeTempFile();
        // Last before the hand-over: from here on only the archive holds the
        // recording.
        recording.removeTempFile();
    }
    catch (...)
    {
        removeQuietly(parametersFile.path);
        removeQuietly(reserved.tempPath);
        throw;
    }
    return store.finalizeReservedBlob(std::move(reserved), capturePackageContentType);
}
