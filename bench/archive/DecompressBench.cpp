// Decompression speed of each method over one large block of mixed data, against the
// outside tools decoding the very same payload: pigz -dc, bzip2 -dc and xz -dc. The tools
// also produce the payloads, which our framing then wraps. Each row reports our time and
// the ratio ours / tool's ("vs_tool" below 1 means we are faster).
// The data size is VELMORAN_BENCH_MIB mebibytes (256 by default).
#include "archive/CompressionInternal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace Velmoran::Darqa;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// Owns the temporary folder, the plain data and its copy on disk, which all benchmarks share. The
// plain file must exist before a tool is asked to compress it, so the constructor writes it.
class Workspace
{
public:
    Workspace()
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
        {
            std::abort();
        }
        m_dir = pattern;
        const char* mib = std::getenv("VELMORAN_BENCH_MIB");
        // The shift turns mebibytes into bytes: 256 becomes 268435456. The benchmarks pass sizes
        // as 32-bit values, so the setting must stay below 4096.
        m_data = MixedData(static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 256) << 20);
        Write(File("plain"), m_data);
    }
    ~Workspace() { std::filesystem::remove_all(m_dir); }

    // Built on the first call and destroyed at normal program exit, which removes the folder. The
    // data is therefore generated once, however many benchmarks run.
    static Workspace& Get()
    {
        static Workspace s_workspace;
        return s_workspace;
    }

    std::string File(const std::string& name) const { return m_dir + "/" + name; }
    const Bytes& Data() const { return m_data; }

    static void Write(const std::string& path, const Bytes& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before a tool opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static Bytes Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The command line is ours alone: fixed tool names and our own temporary paths.
    static double TimedShell(const std::string& command)
    {
        // The time covers starting the shell and the tool as well as the work itself.
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        // A failed launch, death by signal and a nonzero exit code all become -1, which callers
        // tell apart from a real time by its sign.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    // Text-like runs, zero runs and noise, in the proportions of typical game sectors.
    static Bytes MixedData(std::size_t size)
    {
        static const char* const s_words[] = {"sector ", "archive ", "Orrenhold ",
                                              "patch\n", "of the ",  "table "};
        Bytes out;
        out.reserve(size);
        // Fixed, so each run gets the same data. It must not be zero, since the shifts and XORs
        // below would then yield zero forever.
        std::uint64_t state = 0x243F6A8885A308D3ULL;
        auto next = [&state]
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        while (out.size() < size)
        {
            // Gives 64 to 4063.
            const std::size_t length = 64 + next() % 4000;
            switch (next() % 3)
            {
            case 0:
                // Text ends when the output size equals the length modulo 4096. Words are 6 to 10
                // bytes long and can step over that point, so a run may go on through further
                // 4096-byte rounds.
                while (out.size() < size && length > 0 && out.size() % 4096 != length % 4096)
                {
                    const std::string word = s_words[next() % 6];
                    out.insert(out.end(), word.begin(), word.end());
                }
                break;
            case 1:
                out.insert(out.end(), length, 0);
                break;
            default:
                // Eight bytes per round, so a length of 100 gives 12 rounds and 96 bytes.
                for (std::size_t i = 0; i < length / 8; ++i)
                {
                    const std::uint64_t word = next();
                    for (int b = 0; b < 8; ++b)
                    {
                        // Lowest byte first, so the data does not depend on the host's byte order.
                        out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
                    }
                }
            }
        }
        // The last run may overshoot; this cuts the data to the exact size asked for.
        out.resize(size);
        return out;
    }

    std::string m_dir;
    Bytes m_data;
};

// Times the decoding of one framed block and checks the result. The expected data also sets the
// size of the output buffer, so the block must expand to exactly that many bytes.
void DecodeBlock(benchmark::State& state, const Bytes& block, const Bytes& expected)
{
    Bytes out(expected.size());
    for (auto _ : state)
    {
        // Passed by pointer as the room of the output, so it is set afresh for each pass.
        std::uint32_t size = static_cast<std::uint32_t>(out.size());
        if (!System_KComp::Decompress(out.data(), &size, block.data(),
                                      static_cast<std::uint32_t>(block.size())))
        {
            state.SkipWithError("decompression failed");
            return;
        }
        // Keeps the compiler from treating the output as unused and dropping work.
        benchmark::DoNotOptimize(out.data());
    }
    // Compared after the loop, outside the library's timing; this checks what the last pass left
    // in the buffer.
    if (out != expected)
    {
        state.SkipWithError("decompressed data differs");
    }
    // Counts expanded bytes, so the reported rate is that of output, not of compressed input.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected.size()));
}

// compressCommand makes the payload from the plain file; decodeCommand is the tool timed.
void AgainstTool(benchmark::State& state, std::uint8_t mask, const Bytes& framing,
                 const std::string& compressCommand, const std::string& decodeCommand)
{
    Workspace& workspace = Workspace::Get();
    const std::string payload = workspace.File("payload");
    // The quotes keep a temporary path with spaces in one piece. A tool that is not installed also
    // ends here, and its row is skipped.
    if (Workspace::TimedShell(compressCommand + " < '" + workspace.File("plain") + "' > '" + payload + "'") <
        0)
    {
        state.SkipWithError("the tool could not compress the data");
        return;
    }
    // The framing holds the bytes our format puts before the tool's payload. Its first byte is a
    // placeholder for the method mask, so it must not be empty.
    Bytes block = framing;
    const Bytes produced = Workspace::Read(payload);
    block.insert(block.end(), produced.begin(), produced.end());
    block[0] = mask;

    const auto start = std::chrono::steady_clock::now();
    DecodeBlock(state, block, workspace.Data());
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    // The tool decodes once, reading the payload without our framing, and its output is discarded.
    const double theirs = Workspace::TimedShell(decodeCommand + " < '" + payload + "' > /dev/null");
    state.counters["tool_s"] = theirs;
    // Half a second of ours against one of the tool's gives 0.5. If the tool failed, tool_s shows
    // -1 and the ratio is set to 0.
    state.counters["vs_tool"] = theirs > 0 ? ours / theirs : 0;
}

void DecompressZlib(benchmark::State& state)
{
    AgainstTool(state, k_compressZlib, {0}, "pigz -cz -6", "pigz -dc");
}

void DecompressBzip2(benchmark::State& state)
{
    AgainstTool(state, k_compressBzip2, {0}, "bzip2 -c -9", "bzip2 -dc");
}

void DecompressLzma(benchmark::State& state)
{
    // The second framing byte is the 0 filter byte that stands before the LZMA properties. The
    // tool's .lzma output itself begins with the five property bytes and the 64-bit size, so it
    // can follow directly.
    AgainstTool(state, k_compressLzma, {0, 0}, "xz --format=lzma -c -3", "xz -dc");
}

// No outside tool speaks the sparse coding; its row shows our speed alone.
void DecompressSparse(benchmark::State& state)
{
    const Bytes& data = Workspace::Get().Data();
    Bytes block(data.size());
    // One byte less than the buffer, because byte 0 is kept for the method mask.
    std::uint32_t size = static_cast<std::uint32_t>(block.size()) - 1;
    System_KComp::CompressSparse(block.data() + 1, &size, data.data(),
                                 static_cast<std::uint32_t>(data.size()), 0);
    // CompressSparse leaves the size as it was when the coding does not fit, so an unchanged size,
    // which equals data.size() - 1, means there is no usable result.
    if (size >= data.size() - 1)
    {
        state.SkipWithError("sparse coding did not shrink the data");
        return;
    }
    block[0] = k_compressSparse;
    // Drops the unused rest, since the block's size tells the decoder where its input ends.
    block.resize(size + 1);
    DecodeBlock(state, block, data);
}

} // namespace

// Real time is wall-clock time, the same measure as used for the tools. The fixed iteration counts
// stop the library from repeating a whole benchmark, with its tool runs, while it searches for a
// count.
BENCHMARK(DecompressZlib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DecompressBzip2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(DecompressLzma)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DecompressSparse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
