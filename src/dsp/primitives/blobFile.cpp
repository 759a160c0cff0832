/*
 * Reads whole files into memory through one template, which the public functions instantiate for a
 * string or a byte vector. The path is checked first, then the size is measured and held against
 * the limit, and only then is the buffer allocated and filled. Failures leave as exceptions, so a
 * caller never gets a partial file.
 */
#include "dsp/primitives/blobFile.h"

#include "core/logging.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using blobFile::maxBlobFileBytes;

namespace
{
std::filesystem::path toPath(const std::string& utf8)
{
    // Through char8_t the path takes the bytes as UTF-8, whatever the platform's narrow encoding.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The whole file into any contiguous byte container.
template <typename Bytes>
Bytes readWholeFile(const std::string& pathUtf8, std::uint64_t maxBytes)
{
    // A caller can lower the limit but not raise it.
    maxBytes = std::min<std::uint64_t>(maxBytes, maxBlobFileBytes);
    const auto path = toPath(pathUtf8);
    // With an error code the check returns false for a missing file instead of throwing
    // filesystem_error.
    std::error_code error;
    // Only regular files: a directory opens but reads nothing, a FIFO would block.
    if (pathUtf8.empty() || !std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("Failed to open file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Failed to open file");

    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, which would turn into a huge unsigned size below.
    if (size < 0)
        throw std::runtime_error("Failed to open file");
    if (static_cast<std::uint64_t>(size) > maxBytes)
    {
        LOG_ERROR("Refused to read " << pathUtf8 << ": " << size << " bytes is more than the limit of "
                                     << maxBytes << " bytes");
        throw std::runtime_error("File too large");
    }
    in.seekg(0, std::ios::beg);

    Bytes bytes(static_cast<std::size_t>(size), {});
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // An empty file passes with 0 equal to 0 and gives an empty container.
    if (in.gcount() != size)
        throw std::runtime_error("Failed to read file");
    return bytes;
}
} // namespace

std::string readBlobData(const dsp::ResolvedItemData& item, std::uint64_t maxBytes)
{
    return readWholeFile<std::string>(item.data.path, maxBytes);
}

std::vector<std::uint8_t> readBlobBytes(const dsp::ResolvedItemData& item, std::uint64_t maxBytes)
{
    return readWholeFile<std::vector<std::uint8_t>>(item.data.path, maxBytes);
}

std::vector<std::uint8_t> readFileBytes(const std::string& pathUtf8, std::uint64_t maxBytes)
{
    return readWholeFile<std::vector<std::uint8_t>>(pathUtf8, maxBytes);
}
