// Costs of the identifier and persistent-container primitives that every
// state snapshot and document read leans on.

#include "core/persistent.h"
#include "core/uuid.h"

#include <benchmark/benchmark.h>

namespace coreBench
{
static void UUIDv7Generate(benchmark::State& state)
{
    qdx::core::UUIDv7Generator gen;
    for (auto _ : state)
        benchmark::DoNotOptimize(gen.generate());
}
BENCHMARK(UUIDv7Generate);

static void UUIDParse(benchmark::State& state)
{
    const std::string text = "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b";
    for (auto _ : state)
        benchmark::DoNotOptimize(qdx::core::parseUUID(text));
}
BENCHMARK(UUIDParse);

// Snapshot of a 64-slot chain: the copy the editor takes every 33 ms.
static void PersistentVectorSnapshot(benchmark::State& state)
{
    qdx::core::PersistentVector<std::string> chain;
    for (int i = 0; i < 64; ++i)
        chain = chain.push_back("slot " + std::to_string(i));
    for (auto _ : state)
    {
        auto copy = chain;
        benchmark::DoNotOptimize(copy == chain);
    }
}
BENCHMARK(PersistentVectorSnapshot);

static void PersistentVectorEdit(benchmark::State& state)
{
    qdx::core::PersistentVector<std::string> chain;
    for (int i = 0; i < state.range(0); ++i)
        chain = chain.push_back("slot " + std::to_string(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.set(0, "edited"));
}
BENCHMARK(PersistentVectorEdit)->Arg(8)->Arg(64);

} // namespace coreBench
