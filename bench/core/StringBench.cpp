// Formatting and hashing of core strings against the C library's snprintf and std::hash.
#include "core/String.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace
{

using namespace Velmoran;

// Shared by the benchmarks below, so that both sides of a comparison work on the same text.
constexpr const char* k_name = "Data/Textures/Terrain/Orrenhold_Coast_04.blp";

void FormatCore(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state)
    {
        // DoNotOptimize keeps the returned value in use, and ClobberMemory makes the compiler
        // treat the buffer as read, so the formatting cannot be dropped as dead work.
        benchmark::DoNotOptimize(String::Format1024(buffer, "%s.%08x.temp (%d)", k_name, 0xC0FFEEu, 42));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FormatCore);

void FormatCoreI64(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state)
    {
        // The value is -2^32, which does not fit in 32 bits, so the conversion has to handle a
        // full 64-bit argument.
        benchmark::DoNotOptimize(String::Format1024(buffer, "%s: %I64d bytes", k_name, int64_t{-4294967296}));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FormatCoreI64);

void FormatSnprintf(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state)
    {
        // The %08x pads 0xC0FFEE to eight digits, so the text after the name is ".00c0ffee.temp
        // (42)".
        benchmark::DoNotOptimize(
            std::snprintf(buffer, sizeof buffer, "%s.%08x.temp (%d)", k_name, 0xC0FFEEu, 42));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FormatSnprintf);

void FormatSnprintfLl(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state)
    {
        // The cast gives %lld the exact type it requires, since the literal's own type may be
        // long.
        benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%s: %lld bytes", k_name,
                                               static_cast<long long>(-4294967296)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FormatSnprintfLl);

void HashCore(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(String::Hash(k_name));
}
BENCHMARK(HashCore);

void HashStd(benchmark::State& state)
{
    std::hash<std::string_view> hash;
    // The view is built from the bare pointer within the loop, so finding the length belongs to
    // the measured work unless the compiler folds it.
    for (auto _ : state)
        benchmark::DoNotOptimize(hash(std::string_view(k_name)));
}
BENCHMARK(HashStd);

} // namespace
