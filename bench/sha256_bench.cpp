// SHA-256 throughput: in memory, and over a 100 MB file read 4096 bytes at a
// time the way the blob store hashes blobs, next to sha256sum on the same file.
// The ratio of the two file figures is the one to watch.

#include "core/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sha256Bench
{
namespace
{
// This is 104857600 bytes, a whole number of the 1 MiB chunks the constructor writes (100 of
// them). The write loop stops only on chunk boundaries, so another size should keep that property
// or the file will be larger than the byte count reported.
constexpr std::size_t fileSize = 100u << 20;

// One pseudo-random file for the whole run, removed at exit.
class TestFile
{
public:
    // The random number in the name keeps concurrent runs from sharing a file, while the fixed
    // seed below keeps the contents the same from run to run.
    TestFile()
        : path(std::filesystem::temp_directory_path() /
               ("gravelume-sha256-bench-" + std::to_string(std::random_device{}()) + ".bin"))
    {
        std::mt19937 random(1);
        std::vector<char> chunk(1 << 20);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t written = 0; written < fileSize; written += chunk.size())
        {
            for (auto& c : chunk)
                c = static_cast<char>(random());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~TestFile()
    {
        // Passing an error code selects the overload that reports failure without throwing, which
        // matters inside a destructor.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    const std::filesystem::path path;
};

// The file is written on the first call, so a run filtered to the in-memory benchmark never
// creates it. Callers ask for it before their timed loop to keep the writing out of the figures.
const TestFile& testFile()
{
    static const TestFile file;
    return file;
}

void Sha256Memory(benchmark::State& state)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    std::mt19937 random(2);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    for (auto _ : state)
        benchmark::DoNotOptimize(qdx::core::sha256(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sha256File100MB(benchmark::State& state)
{
    const auto& file = testFile();
    for (auto _ : state)
    {
        std::FILE* in = std::fopen(file.path.c_str(), "rb");
        if (in == nullptr)
        {
            state.SkipWithError("cannot open the test file");
            return;
        }
        qdx::core::Sha256Context context;
        char buffer[4096];
        std::size_t n;
        // A full pass makes 104857600 / 4096 = 25600 updates; fread returning 0 ends it.
        while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
            context.update(buffer, n);
        std::fclose(in);
        benchmark::DoNotOptimize(context.finish());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}

void Sha256sumFile100MB(benchmark::State& state)
{
    if (std::system("sha256sum --version > /dev/null 2>&1") != 0)
    {
        state.SkipWithError("sha256sum is not available");
        return;
    }
    const std::string command = "sha256sum '" + testFile().path.string() + "' > /dev/null";
    // Each iteration also pays for starting a shell and the program, spread over the 100 MiB.
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
        {
            state.SkipWithError("sha256sum failed");
            return;
        }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}
} // namespace

BENCHMARK(Sha256Memory)->Arg(4096)->Arg(1 << 20);
// Wall time is needed for the comparison: sha256sum works in a child process, whose CPU time would
// not appear in this process's own.
BENCHMARK(Sha256File100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Sha256sumFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace sha256Bench
