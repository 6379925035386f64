// Reading a large file in odd-sized pieces through the block cache unit (laid out as for an
// uncached repack source: 128 KiB blocks, one line, runs, exact) against the plain file unit
// below it, in the same run over the same file. "cache_vs_plain" is the cache's rate divided by
// the plain unit's; it should stay at 0.9 or above.
// The file size is VELMORAN_BENCH_MIB mebibytes (1024 by default); it lives in $TMPDIR.
#include "core/File.h"
#include "core/IOBlockCacheUnit.h"
#include "core/IOFileUnit.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran;

class BenchFile
{
public:
    BenchFile()
    {
        const char* mib = std::getenv("VELMORAN_BENCH_MIB");
        m_size = int64_t(mib ? std::atoi(mib) : 1024) << 20;
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
        {
            std::abort();
        }
        m_folder = pattern;
        m_path = m_folder + "/data";
        std::ofstream out(m_path, std::ios::binary);
        std::vector<uint64_t> chunk(1 << 17);
        std::mt19937_64 random(1);
        for (int64_t written = 0; written < m_size; written += int64_t(chunk.size() * 8))
        {
            for (uint64_t& word : chunk)
            {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
        }
    }
    ~BenchFile() { std::filesystem::remove_all(m_folder); }

    const std::string& Path() const { return m_path; }
    int64_t Size() const { return m_size; }

private:
    std::string m_folder;
    std::string m_path;
    int64_t m_size;
};

// Reads the whole unit in order in pieces of odd sizes, some below a block and some spanning
// several; seconds taken.
double ReadAll(IOUnit* unit, int64_t size)
{
    static constexpr uint32_t k_pieces[] = {4093, 65537, 777, 1048573, 131071, 300007, 17};
    std::vector<uint8_t> buffer(1 << 21);
    auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    for (int64_t offset = 0; offset < size;)
    {
        uint32_t count = 0;
        if (!unit->Read(buffer.data(), offset, k_pieces[next++ % std::size(k_pieces)], &count))
        {
            std::abort();
        }
        offset += count;
    }
    benchmark::DoNotOptimize(buffer.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BlockCacheAgainstPlainFileUnit(benchmark::State& state)
{
    static BenchFile s_file;
    double plain = 0;
    double cached = 0;
    for (auto _ : state)
    {
        IOUnit* file = IOFileUnit::Create(s_file.Path().c_str(), File::k_modeReadExistingNoLock);
        plain += ReadAll(file, s_file.Size());
        IOUnit* cache = IOAlignUnit::Create(
            nullptr, {.m_blockSize = 0x20000, .m_runs = true, .m_exact = true, .m_alignment = 0x10000}, file);
        cached += ReadAll(cache, s_file.Size());
        IOUnit::ReleaseQuietly(cache);
    }
    double mib = double(s_file.Size()) / double(1 << 20) * double(state.iterations());
    state.counters["plain_MiB_per_s"] = mib / plain;
    state.counters["cache_MiB_per_s"] = mib / cached;
    state.counters["cache_vs_plain"] = plain / cached;
}
BENCHMARK(BlockCacheAgainstPlainFileUnit)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
