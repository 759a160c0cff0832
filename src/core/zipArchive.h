#pragma once

// A writer of standard zip archives (PKWARE's application note), such as the
// capture package ("target.wav" and "parameters.json") that the capture queue
// uploads.

#include <cstdint>
#include <string>
#include <vector>

namespace qdx::core
{

struct ZipArchiveEntry
{
    std::string sourcePath;           // the file whose bytes go into the archive (UTF-8)
    std::string entryName;            // its name inside the archive (UTF-8)
    std::int32_t compressionLevel{9}; // 0 stored, 1 (fastest) to 9 (smallest) deflated
};

// Writes the entries, in this order, into a new archive at destinationPath,
// replacing a file there. The archive is written beside the destination and
// renamed onto it when whole, so the destination never holds a partial
// archive; every read and write is checked. Sources are streamed (memory use
// does not grow with their size).
// Throws std::invalid_argument for a level outside 0 ... 9, an entry name that
// is empty, absolute, holds a ".." part, a backslash or a NUL character, or
// more than 65535 entries; std::runtime_error for a source that is not a
// regular file or an archive beyond the 4 GiB of the plain zip format; and
// std::system_error for a source that cannot be read or an archive that cannot
// be written (nothing is left behind then).
void writeZipArchive(const std::vector<ZipArchiveEntry>& entries, const std::string& destinationPath);

} // namespace qdx::core
