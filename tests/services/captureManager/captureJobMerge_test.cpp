/*
 * Checks the decisions of a capture job sync on plain values, with no database or backend: how a
 * local and a remote job are merged, when the two count as equal, and how two lists are paired up.
 * Each test starts from localJob() and remoteOf(), which give a matching pair, and then changes
 * only the fields it is about. A merge yields two results, the job to keep here and the update for
 * the backend, and the tests check both. The cases share no state.
 */
#include "services/captureManager/captureJobSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace captureJobMergeTest
{
namespace
{
using backendAPI::RemoteCaptureJob;
using backendAPI::RemoteCaptureJobState;
using qdx::core::DateTime;
using qdx::core::UUID;

// The ids differ only in their last byte, so they are easy to tell apart and sort in the order of
// n.
UUID idOf(std::uint8_t n)
{
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

// A local job and the backend's job that match it exactly.
CaptureJob localJob(std::uint8_t n = 1)
{
    CaptureJob job;
    job.id = idOf(n);
    // Differs from the 7 that remoteOf() sets, so a test can see which side a counter came from,
    // and a matching pair already has unequal counters.
    job.versionCounter = 3;
    job.createdBy = idOf(100);
    job.updatedBy = idOf(100);
    job.createdAt = DateTime{1000};
    job.updatedAt = DateTime{2000};
    job.parameters = R"({"schemaVersion":1})";
    job.inputBlobHash = std::string(64, 'a');
    job.state = RemoteCaptureJobState::PROCESSING;
    job.progress = 40.0f;
    job.estimatedStartSeconds = 0;
    job.estimatedCompletionSeconds = 300;
    return job;
}

// Copies the shared fields but sets its own version counter and leaves errorMessage alone, as
// neither takes part in matching. A job field that matching compares must be copied here too, or
// the "identical" case would fail.
RemoteCaptureJob remoteOf(const CaptureJob& job)
{
    RemoteCaptureJob remote;
    remote.id = job.id;
    remote.versionCounter = 7;
    remote.createdAt = job.createdAt;
    remote.updatedAt = job.updatedAt;
    remote.createdBy = job.createdBy;
    remote.updatedBy = job.updatedBy;
    remote.parameters = job.parameters;
    remote.inputBlobHash = job.inputBlobHash;
    remote.state = job.state;
    remote.hidden = job.hidden;
    remote.cancelled = job.cancelled;
    remote.outputBlobHash = job.outputBlobHash;
    remote.progress = job.progress;
    remote.estimatedStartSeconds = job.estimatedStartSeconds;
    remote.estimatedCompletionSeconds = job.estimatedCompletionSeconds;
    return remote;
}

} // namespace

// The state comes from the backend, with one exception: a local QUEUED job stays queued against a
// backend ERROR if its updatedAt is strictly later. The time is decided separately and is the
// later of the two. So PROCESSING at 5000 against ERROR at 4000 gives the backend's state ERROR
// with the local time 5000.
TEST(CaptureJobSync, ALocalRestartStaysQueuedOnlyWhenStrictlyLaterThanTheBackendsError)
{
    using S = RemoteCaptureJobState;
    struct Case
    {
        const char* name;
        S local;
        std::int64_t localTime;
        S remote;
        std::int64_t remoteTime;
        S merged;
        std::int64_t mergedTime;
    };
    // Times are compared as unsigned numbers. As an unsigned 64-bit number -1 is
    // 18446744073709551615, so it beats 4000 on whichever side it stands, and it is also the
    // merged time.
    const std::vector<Case> cases = {
        {"restart later", S::QUEUED, 5000, S::ERROR, 4000, S::QUEUED, 5000},
        {"same time", S::QUEUED, 4000, S::ERROR, 4000, S::ERROR, 4000},
        {"restart earlier", S::QUEUED, 3000, S::ERROR, 4000, S::ERROR, 4000},
        {"not a restart", S::PROCESSING, 5000, S::ERROR, 4000, S::ERROR, 5000},
        {"backend not in error", S::QUEUED, 5000, S::COMPLETE, 4000, S::COMPLETE, 5000},
        // Unsigned: a time before 1970 is later than any other.
        {"negative time is later", S::QUEUED, -1, S::ERROR, 4000, S::QUEUED, -1},
        {"later than negative", S::QUEUED, 4000, S::ERROR, -1, S::ERROR, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureJob local = localJob();
        local.state = c.local;
        local.updatedAt = DateTime{c.localTime};
        RemoteCaptureJob remote = remoteOf(localJob());
        remote.state = c.remote;
        remote.updatedAt = DateTime{c.remoteTime};
        const auto [merged, update] = mergeCaptureJob(local, remote);
        EXPECT_EQ(merged.state, c.merged);
        // The job kept here and the update sent must carry the same state and time; otherwise the
        // two sides would still differ after the sync.
        EXPECT_EQ(update.state, c.merged);
        EXPECT_EQ(merged.updatedAt.milliseconds, c.mergedTime);
        EXPECT_EQ(update.updatedAt.milliseconds, c.mergedTime);
    }
}

// The two sides get different values in the fields checked, so each expectation shows which side a
// value was taken from.
TEST(CaptureJobSync, AMergeTakesEachFieldFromTheSideThatOwnsIt)
{
    CaptureJob local = localJob();
    local.updatedBy = idOf(101);
    local.parameters = "local parameters";
    local.inputBlobHash = std::string(64, 'b');
    local.state = RemoteCaptureJobState::QUEUED;
    local.progress = 1.0f;
    local.outputBlobHash = "local output";
    local.estimatedStartSeconds = 1;
    local.estimatedCompletionSeconds = 2;
    // Later than the 2000 that the remote job keeps from localJob(), so the merged time must be
    // the local one.
    local.updatedAt = DateTime{9000};

    // Built from a fresh localJob() and not from the changed one above, so none of the local
    // changes leak into the remote side.
    RemoteCaptureJob remote = remoteOf(localJob());
    remote.versionCounter = 12;
    remote.createdBy = idOf(102);
    remote.updatedBy = idOf(103);
    remote.createdAt = DateTime{500};
    remote.parameters = "remote parameters";
    remote.inputBlobHash = std::string(64, 'c');
    remote.state = RemoteCaptureJobState::COMPLETE;
    remote.progress = 100.0f;
    remote.outputBlobHash = std::string(64, 'd');
    remote.estimatedStartSeconds = 10;
    remote.estimatedCompletionSeconds = std::nullopt;
    remote.errorMessage = "ignored";

    const auto [merged, update] = mergeCaptureJob(local, remote);
    EXPECT_EQ(merged.id, local.id);
    // Each result keeps the counter of the side it is written to, 3 here and 12 in the update
    // below. A write is accepted only against the counter its own side holds, so exchanging them
    // would look like a conflict.
    EXPECT_EQ(merged.versionCounter, 3);
    // Creator and creation time come from the backend; the updater, the parameters and the input
    // hash stay local.
    EXPECT_EQ(merged.createdBy, idOf(102));
    EXPECT_EQ(merged.updatedBy, idOf(101));
    EXPECT_EQ(merged.createdAt, DateTime{500});
    EXPECT_EQ(merged.updatedAt, DateTime{9000});
    EXPECT_EQ(merged.parameters, "local parameters");
    EXPECT_EQ(merged.inputBlobHash, std::string(64, 'b'));
    EXPECT_EQ(merged.state, RemoteCaptureJobState::COMPLETE);
    EXPECT_EQ(merged.progress, 100.0f);
    EXPECT_EQ(merged.outputBlobHash, std::string(64, 'd'));
    EXPECT_EQ(merged.estimatedStartSeconds, 10);
    // The backend's missing estimate replaces the local 2. An absent value is taken over like any
    // other and does not fall back to the local one.
    EXPECT_EQ(merged.estimatedCompletionSeconds, std::nullopt);

    EXPECT_EQ(update.id, remote.id);
    EXPECT_EQ(update.versionCounter, 12);
    EXPECT_EQ(update.createdBy, idOf(102));
    EXPECT_EQ(update.updatedBy, idOf(101));
    EXPECT_EQ(update.createdAt, DateTime{500});
    EXPECT_EQ(update.updatedAt, DateTime{9000});
    EXPECT_EQ(update.parameters, "local parameters");
    EXPECT_EQ(update.inputBlobHash, std::string(64, 'b'));
    EXPECT_EQ(update.state, RemoteCaptureJobState::COMPLETE);

    // The user's flags: once set on either side, set on both.
    for (int flags = 0; flags < 16; ++flags)
    {
        // The four bits of flags run through all 16 combinations. With flags = 6, for example,
        // only the backend has hidden and only the local job has cancelled, and both must be set
        // in both results.
        CaptureJob l = localJob();
        RemoteCaptureJob r = remoteOf(l);
        l.hidden = flags & 1;
        r.hidden = flags & 2;
        l.cancelled = flags & 4;
        r.cancelled = flags & 8;
        const auto [m, u] = mergeCaptureJob(l, r);
        SCOPED_TRACE(flags);
        EXPECT_EQ(m.hidden, l.hidden || r.hidden);
        EXPECT_EQ(u.hidden, l.hidden || r.hidden);
        EXPECT_EQ(m.cancelled, l.cancelled || r.cancelled);
        EXPECT_EQ(u.cancelled, l.cancelled || r.cancelled);
    }
}

// A false result makes the sync merge and write, so only differences worth a write may count. The
// version counters belong to each side alone, and a difference in creator, updater, creation time
// or error message does not count either.
TEST(CaptureJobSync, MatchingComparesWhatASyncWouldWriteAndNothingElse)
{
    struct Case
    {
        const char* name;
        std::function<void(CaptureJob&, RemoteCaptureJob&)> change;
        bool matches;
    };
    // NaN is not equal to itself, so a pair with NaN on both sides does not match although the two
    // values look the same.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Optional fields match when both are absent or both hold equal values; a value on one side
    // only is a difference. The numeric cases are off by just one, such as progress 41 against 40
    // or an estimate of 299 against 300 seconds, so the comparison has no tolerance.
    const std::vector<Case> cases = {
        {"identical", [](auto&, auto&) {}, true},
        {"versionCounter", [](auto& l, auto&) { l.versionCounter = 99; }, true},
        {"createdBy", [](auto& l, auto&) { l.createdBy = idOf(9); }, true},
        {"updatedBy", [](auto& l, auto&) { l.updatedBy = idOf(9); }, true},
        {"createdAt", [](auto& l, auto&) { l.createdAt = DateTime{1}; }, true},
        {"errorMessage", [](auto&, auto& r) { r.errorMessage = "boom"; }, true},
        {"parameters", [](auto& l, auto&) { l.parameters += " "; }, false},
        {"inputBlobHash", [](auto& l, auto&) { l.inputBlobHash[0] = 'f'; }, false},
        {"state", [](auto&, auto& r) { r.state = RemoteCaptureJobState::COMPLETE; }, false},
        {"updatedAt", [](auto&, auto& r) { r.updatedAt = DateTime{2001}; }, false},
        {"cancelled", [](auto&, auto& r) { r.cancelled = true; }, false},
        {"hidden", [](auto& l, auto&) { l.hidden = true; }, false},
        {"progress", [](auto&, auto& r) { r.progress = 41.0f; }, false},
        {"progress absent here", [](auto& l, auto&) { l.progress.reset(); }, false},
        {"progress absent there", [](auto&, auto& r) { r.progress.reset(); }, false},
        {"progress absent on both",
         [](auto& l, auto& r)
         {
             l.progress.reset();
             r.progress.reset();
         },
         true},
        {"progress NaN on both",
         [nan](auto& l, auto& r)
         {
             l.progress = nan;
             r.progress = nan;
         },
         false},
        {"output present there", [](auto&, auto& r) { r.outputBlobHash = std::string(64, 'e'); }, false},
        {"output on both", [](auto& l, auto& r) { l.outputBlobHash = r.outputBlobHash = "x"; }, true},
        {"output differs",
         [](auto& l, auto& r)
         {
             l.outputBlobHash = "x";
             r.outputBlobHash = "y";
         },
         false},
        {"start estimate absent", [](auto&, auto& r) { r.estimatedStartSeconds.reset(); }, false},
        {"completion estimate", [](auto&, auto& r) { r.estimatedCompletionSeconds = 299; }, false},
        {"id", [](auto&, auto& r) { r.id = idOf(77); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureJob local = localJob();
        // Made before the change is applied, so the pair matches at first and the case's own
        // change alone decides the result.
        RemoteCaptureJob remote = remoteOf(local);
        c.change(local, remote);
        EXPECT_EQ(captureJobMatchesRemote(local, remote), c.matches);
    }
}

// Covers the four groups: only here, only there, equal and differing. Jobs 1 and 4 are listed
// twice by the backend, in opposite ways, to show that the last entry decides.
TEST(CaptureJobSync, PartitionPairsByIdAndTheLaterOfTwoListedEntriesWins)
{
    const CaptureJob same = localJob(1);
    const CaptureJob changed = localJob(2);
    const CaptureJob localOnly = localJob(3);
    const CaptureJob listedTwice = localJob(4);

    RemoteCaptureJob changedRemote = remoteOf(changed);
    changedRemote.progress = 90.0f;
    RemoteCaptureJob staleEntry = remoteOf(listedTwice);
    // Comes first in the list and differs from the local job, while the later entry for job 4
    // equals it. The job must therefore end up among the equal ones.
    staleEntry.state = RemoteCaptureJobState::ERROR;
    RemoteCaptureJob staleOfSame = remoteOf(same);
    RemoteCaptureJob laterOfSame = remoteOf(same);
    // The reverse of job 4: the first entry for job 1 equals the local job and the last one
    // differs, so the job must count as differing and be paired with this entry.
    laterOfSame.state = RemoteCaptureJobState::COMPLETE;
    const RemoteCaptureJob onlyThere1 = remoteOf(localJob(5));
    const RemoteCaptureJob onlyThere2 = remoteOf(localJob(6));

    const auto parts = partitionCaptureJobs(
        {listedTwice, same, localOnly, changed},
        {staleEntry, onlyThere1, changedRemote, remoteOf(listedTwice), staleOfSame, onlyThere2, laterOfSame});

    ASSERT_EQ(parts.localOnly.size(), 1u);
    EXPECT_EQ(parts.localOnly[0], localOnly);
    ASSERT_EQ(parts.equal.size(), 1u);
    EXPECT_EQ(parts.equal[0].first, listedTwice);
    ASSERT_EQ(parts.differing.size(), 2u); // in local order
    EXPECT_EQ(parts.differing[0].first, same);
    EXPECT_EQ(parts.differing[0].second, laterOfSame);
    EXPECT_EQ(parts.differing[1].first, changed);
    EXPECT_EQ(parts.differing[1].second, changedRemote);
    std::vector<UUID> remoteOnlyIds;
    for (const auto& job : parts.remoteOnly)
        remoteOnlyIds.push_back(job.id);
    // The order of the jobs found only on the backend is not part of what is checked, so the ids
    // are sorted before the comparison.
    std::sort(remoteOnlyIds.begin(), remoteOnlyIds.end());
    EXPECT_EQ(remoteOnlyIds, (std::vector<UUID>{idOf(5), idOf(6)}));
}

} // namespace captureJobMergeTest
