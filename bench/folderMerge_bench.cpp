// The merge of two states of a large folder, next to reading both states'
// documents in the same run, and how the merge grows from 10 000 to 20 000
// entries. The counters to watch are to_reading (merge / reading both
// documents, at most 3) and t20k_over_t10k (at most 2.5), both with 1 % of
// the entries changed on both sides and with half of them moved on each side.

#include "services/library/folderDocument.h"
#include "services/library/folderMerge.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace folderMergeBench
{
namespace
{
using Clock = std::chrono::steady_clock;

const std::string creatorReplica = "0190a1b2-0000-7000-8000-000000000001@install:0badf00d";
const std::string localReplica = "0190a1b2-0000-7000-8000-000000000001@install:0000000a";
const std::string remoteReplica = "0190a1b2-0000-7000-8000-000000000001@install:0000000b";

qdx::core::UUID revisionNumber(std::size_t i)
{
    qdx::core::UUID::Bytes bytes{0x01, 0x90, 0xa1, 0xb2, 0x00, 0x00, 0x70, 0x00, 0x80};
    for (std::size_t b = 0; b < 7; ++b)
        bytes[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return qdx::core::UUID(bytes);
}

enum class Edit
{
    ReplaceOnePercent, // the same 1 % replaced on both sides: the reconciler's case
    MoveHalf,          // a different half of the entries moved on each side
};

// The two sides of a folder of that many entries after the edit.
std::pair<FolderData, FolderData> divergedStates(std::size_t entries, Edit edit)
{
    std::vector<qdx::core::UUID> revisions;
    revisions.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i)
        revisions.push_back(revisionNumber(i));
    const auto clock = [] { return qdx::core::DateTime{1'767'225'600'000}; };
    FolderData base = newFolderData("Presets", revisions, creatorReplica, clock);
    {
        DotGenerator generator{base.dotContext, creatorReplica};
        for (std::size_t i = 0; i < entries; i += 50)
            setEntryProperties(base, generator, base.entries[i].key, false, "presets", clock);
        setTags(base, generator, {"live", "clean", "crunch"});
        base.dotContext = generator.context;
    }

    std::mt19937_64 rng(entries);
    const auto diverge = [&](const std::string& replica, std::size_t firstMoved)
    {
        FolderData side = base;
        DotGenerator generator{side.dotContext, replica};
        if (edit == Edit::ReplaceOnePercent)
        {
            for (std::size_t i = 0; i < entries; i += 100)
                replaceEntry(side, generator, side.entries[i].key, revisionNumber(entries + i));
        }
        else
        {
            // Every other entry changes place among the moved ones and gets
            // the new dot a move gives it (moveEntry itself rebuilds the list
            // once per move, which would make setting up the bench quadratic).
            std::vector<std::size_t> slots;
            for (std::size_t i = firstMoved; i < entries; i += 2)
                slots.push_back(i);
            std::vector<FolderEntry> moved;
            for (const std::size_t slot : slots)
                moved.push_back(side.entries[slot]);
            std::shuffle(moved.begin(), moved.end(), rng);
            for (std::size_t k = 0; k < slots.size(); ++k)
            {
                moved[k].dots = {generator.nextDot()};
                side.entries[slots[k]] = std::move(moved[k]);
            }
        }
        side.dotContext = generator.context;
        return side;
    };
    return {diverge(localReplica, 0), diverge(remoteReplica, 1)};
}

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

const RevisionReconciler takeLocal = [](const qdx::core::UUID& local, const qdx::core::UUID&) { return local; };

Clock::duration timedMerge(const FolderData& local, const FolderData& remote)
{
    const auto start = Clock::now();
    FolderData merged = FolderData::merge(local, remote, takeLocal);
    benchmark::DoNotOptimize(merged);
    return Clock::now() - start;
}

Clock::duration timedReading(const std::string& localText, const std::string& remoteText)
{
    const auto start = Clock::now();
    FolderData local = folderDataFromJson(nlohmann::json::parse(localText));
    FolderData remote = folderDataFromJson(nlohmann::json::parse(remoteText));
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(remote);
    return Clock::now() - start;
}

// The merge of two 10 000-entry states against reading both their documents.
void FolderMergeAgainstReading(benchmark::State& state)
{
    const auto [local, remote] = divergedStates(10'000, static_cast<Edit>(state.range(0)));
    const std::string localText = folderDataToJson(local).dump();
    const std::string remoteText = folderDataToJson(remote).dump();
    Clock::duration merging{}, reading{};
    for (auto _ : state)
    {
        merging += timedMerge(local, remote);
        reading += timedReading(localText, remoteText);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["merge_ms"] = 1e3 * secondsOf(merging) / n;
    state.counters["reading_ms"] = 1e3 * secondsOf(reading) / n;
    state.counters["to_reading"] = secondsOf(merging) / secondsOf(reading);
}
BENCHMARK(FolderMergeAgainstReading)
    ->ArgName("moveHalf")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The merge of 20 000-entry states over that of 10 000, timed in turns.
void FolderMergeScaling(benchmark::State& state)
{
    const auto edit = static_cast<Edit>(state.range(0));
    const auto [smallLocal, smallRemote] = divergedStates(10'000, edit);
    const auto [largeLocal, largeRemote] = divergedStates(20'000, edit);
    Clock::duration smallTime{}, largeTime{};
    for (auto _ : state)
    {
        smallTime += timedMerge(smallLocal, smallRemote);
        largeTime += timedMerge(largeLocal, largeRemote);
    }
    state.counters["t20k_over_t10k"] = secondsOf(largeTime) / secondsOf(smallTime);
}
BENCHMARK(FolderMergeScaling)->ArgName("moveHalf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace folderMergeBench
