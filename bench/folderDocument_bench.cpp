// The folder document of a large folder: writing and reading it back, next to
// the JSON library parsing and dumping the same text in the same run, and how
// the round trip grows from 10 000 to 20 000 entries. The counters to watch
// are to_plain (round trip / plain parse and dump, at most 2) and
// t20k_over_t10k (at most 2.5).

#include "services/library/folderDocument.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace folderDocumentBench
{
namespace
{
using Clock = std::chrono::steady_clock;

// A folder as a user's library grows it: entries from two installations, a
// few replaced by the second, one in fifty with properties, a handful of tags.
FolderData largeFolder(std::size_t entries)
{
    std::vector<qdx::core::UUID> revisions;
    revisions.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i)
    {
        qdx::core::UUID::Bytes bytes{0x01, 0x90, 0xa1, 0xb2, 0x00, 0x00, 0x70, 0x00, 0x80};
        for (std::size_t b = 0; b < 7; ++b)
            bytes[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
        revisions.emplace_back(bytes);
    }
    const auto clock = [] { return qdx::core::DateTime{1'767'225'600'000}; };
    const std::string first = "0190a1b2-0000-7000-8000-000000000001@install:0badf00d";
    FolderData folder = newFolderData("Presets", revisions, first, clock);
    DotGenerator generator{folder.dotContext, "0190a1b2-0000-7000-8000-000000000001@other:00c0ffee"};
    for (std::size_t i = 0; i < entries; i += 10)
        replaceEntry(folder, generator, folder.entries[i].key, revisions[(i + 1) % entries]);
    for (std::size_t i = 0; i < entries; i += 50)
        setEntryProperties(folder, generator, folder.entries[i].key, i % 100 == 0, "presets", clock);
    setNameAndDescription(folder, generator, "Presets", "Everything I play live", clock);
    setTags(folder, generator, {"live", "clean", "crunch", "lead", "ambient"});
    folder.dotContext = generator.context;
    return folder;
}

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Clock::duration roundTrip(const FolderData& folder)
{
    const auto start = Clock::now();
    const std::string text = folderDataToJson(folder).dump();
    FolderData read = folderDataFromJson(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(read);
    return Clock::now() - start;
}

Clock::duration plainParseAndDump(const std::string& text)
{
    const auto start = Clock::now();
    std::string again = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(again);
    return Clock::now() - start;
}

// Write and read of the folder's document, against parse and dump of its text.
void FolderDocumentRoundTrip(benchmark::State& state)
{
    const FolderData folder = largeFolder(static_cast<std::size_t>(state.range(0)));
    const std::string text = folderDataToJson(folder).dump();
    Clock::duration ours{}, plain{};
    for (auto _ : state)
    {
        ours += roundTrip(folder);
        plain += plainParseAndDump(text);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["round_trip_ms"] = 1e3 * secondsOf(ours) / n;
    state.counters["plain_ms"] = 1e3 * secondsOf(plain) / n;
    state.counters["to_plain"] = secondsOf(ours) / secondsOf(plain);
    state.counters["document_kb"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(FolderDocumentRoundTrip)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The round trip of 20 000 entries over that of 10 000, timed in turns.
void FolderDocumentScaling(benchmark::State& state)
{
    const FolderData small = largeFolder(10'000);
    const FolderData large = largeFolder(20'000);
    Clock::duration smallTime{}, largeTime{};
    for (auto _ : state)
    {
        smallTime += roundTrip(small);
        largeTime += roundTrip(large);
    }
    state.counters["t20k_over_t10k"] = secondsOf(largeTime) / secondsOf(smallTime);
}
BENCHMARK(FolderDocumentScaling)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace folderDocumentBench
