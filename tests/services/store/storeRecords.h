/*
 * Builds complete records from a small number n, without shared state: the same n gives the same
 * record again, so a test can store one and later rebuild it to compare or look it up. The kinds
 * refer to each other through that number, as sampleRevision(1).item equals sampleItem(1).id.
 */
#pragma once

// Records for the tests of the local database, each field set to a value of
// its own so that a column written into the wrong place shows.

#include "services/backend/blob.h"
#include "services/backend/libraryRecords.h"
#include "services/store/captureJob.h"

#include <cstdio>
#include <string>
#include <vector>

namespace storeTest
{

// "00000000-0000-4000-8000-<n as 12 digits>", with a tag in the first group to
// keep the kinds of identifier apart.
inline qdx::core::UUID testId(long long n, unsigned tag = 0)
{
    // The text takes 36 characters and a terminator. The last group is padded, not limited, so n
    // must lie between 0 and 999999999999; testId(2, 0x1) gives
    // "00000001-0000-4000-8000-000000000002".
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012lld", tag, n);
    return qdx::core::parseUUID(text);
}

inline qdx::core::UUID userId(long long n)
{
    return testId(n, 0xacc0);
}

inline LibraryItem sampleItem(long long n)
{
    LibraryItem item;
    item.id = testId(n, 0x1);
    item.createdBy = userId(1);
    item.updatedBy = userId(2);
    item.createdAt = {1700000000000 + n};
    item.updatedAt = {1700000500000 + n};
    item.type = LibraryItem::Type::CabIR;
    item.hidden = true;
    return item;
}

inline LibraryItemRevision sampleRevision(long long n, std::vector<qdx::core::UUID> references = {})
{
    LibraryItemRevision revision;
    revision.id = testId(n, 0x2);
    revision.createdBy = userId(3);
    revision.updatedBy = userId(4);
    revision.createdAt = {1710000000000 + n};
    revision.updatedAt = {1710000500000 + n};
    revision.item = testId(n, 0x1);
    revision.name = "Revision " + std::to_string(n);
    revision.dataSchemaVersion = 4;
    // One digit after 63 letters keeps the length at 64, so revisions 1 and 11 share a hash.
    revision.dataHash = std::string(63, 'a') + std::to_string(n % 10);
    revision.published = true;
    revision.metadata = LibraryItemRevision::Metadata{"warm", std::vector<std::string>{"clean", "amp"},
                                                      std::map<std::string, double>{{"gain", 0.25}}};
    revision.references = std::move(references);
    return revision;
}

// The default root is the id of sampleRevision(99); pass nullopt for a root without a revision.
inline UserLibraryRoot sampleRoot(long long n, std::optional<qdx::core::UUID> rootRevision = testId(99, 0x2))
{
    return UserLibraryRoot{userId(n), 0, rootRevision};
}

// 64 hexadecimal digits ending in n.
inline std::string sampleHash(long long n)
{
    const auto digits = std::to_string(n);
    // The padding shrinks as the number grows: 12 gives 62 letters and "12".
    return std::string(64 - digits.size(), 'c') + digits;
}

inline Blob sampleBlob(long long n,
                       std::optional<std::vector<std::uint8_t>> signature = std::vector<std::uint8_t>{0, 1,
                                                                                                      255})
{
    // The base is 2^32, so a value cut to 32 bits shows: 4294967297 for n = 1 would come back as
    // 1.
    return Blob{sampleHash(n), "library", "application/json", 4294967296LL + n, std::move(signature)};
}

inline CaptureJob sampleJob(long long n, qdx::core::UUID creator = userId(1))
{
    CaptureJob job;
    job.id = testId(n, 0x10b);
    job.createdBy = creator;
    job.updatedBy = userId(5);
    job.createdAt = {1720000000000 + n};
    job.updatedAt = {1720000500000 + n};
    job.parameters = R"({"deviceType":"amp"})";
    job.inputBlobHash = sampleHash(n);
    // The offset keeps the two hashes of a job apart, but job 1001 has as input the output hash of
    // job 1.
    job.outputBlobHash = sampleHash(n + 1000);
    job.state = backendAPI::RemoteCaptureJobState::PROCESSING;
    // One half is exact in binary, so it survives a trip through a double and can be compared for
    // equality.
    job.progress = 0.5f;
    job.estimatedStartSeconds = 30;
    job.estimatedCompletionSeconds = 600;
    return job;
}

} // namespace storeTest
