#pragma once

// Whole files read into memory: the local files of library content (model
// documents, impulses) and audio files named by path. They allocate and read
// files: call them when blocks are built or prepared, never from audio
// processing.
//
// Each throws std::runtime_error "Failed to open file" when the file cannot be
// opened (or is not a regular file), "File too large" beyond maxBytes (logged
// with the sizes; never more than blobFile::maxBlobFileBytes), and "Failed to
// read file" when fewer bytes arrive than its size promised. Readers of
// documents pass their own, smaller bound: what a parser makes of a file is
// many times its size.

#include "dsp/params.h"

#include <cstdint>
#include <string>
#include <vector>

namespace blobFile
{
inline constexpr std::uint64_t maxBlobFileBytes = 256ull << 20;
} // namespace blobFile

// The whole file of a resolved item.
std::string readBlobData(const dsp::ResolvedItemData& item, std::uint64_t maxBytes = blobFile::maxBlobFileBytes);
std::vector<std::uint8_t> readBlobBytes(const dsp::ResolvedItemData& item,
                                        std::uint64_t maxBytes = blobFile::maxBlobFileBytes);

// The whole file at a path (UTF-8).
std::vector<std::uint8_t> readFileBytes(const std::string& pathUtf8,
                                        std::uint64_t maxBytes = blobFile::maxBlobFileBytes);
