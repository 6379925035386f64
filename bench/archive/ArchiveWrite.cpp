// Writes data into a new archive through the archive writer, for timing against pigz:
//   archive_write generate <out> <MiB>     mixed data: runs of text, noise and zeros
//   archive_write write <data> <archive>   one file "data", zlib level 2, in 1 MiB writes
// bench/archive/write-vs-pigz.sh runs both and prints the ratio.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace Velmoran;

namespace
{

// Serves both as the unit of generated data and as the size of each read and write, so one buffer
// of this size is enough.
constexpr uint32_t k_chunk = 1 << 20;

bool Generate(const char* path, long mib)
{
    std::FILE* out = std::fopen(path, "wb");
    if (!out)
        return false;
    // The fixed seed makes each run produce the same bytes, so timings can be compared.
    std::mt19937 random(42);
    std::vector<uint8_t> chunk(k_chunk);
    const char* words[] = {"patch ", "archive ", "sector ", "Orrenhold ", "installer ", "the ", "of ", "\n"};
    bool ok = true;
    for (long m = 0; ok && m < mib; ++m)
    {
        // 64 KiB runs: half text-like, a quarter noise, a quarter zeros, as game data mixes them.
        for (uint32_t run = 0; run < k_chunk; run += 65536)
        {
            // 0 and 1 give text, 2 noise and 3 zeros; the kind holds for the whole 64 KiB run.
            uint32_t kind = random() % 4;
            // The branches advance i themselves, a whole word or a single byte at a time.
            for (uint32_t i = run; i < run + 65536;)
            {
                if (kind <= 1)
                {
                    const char* word = words[random() % 8];
                    // A word is cut at the end of its run, so it cannot spill into the next run or
                    // past the chunk.
                    for (; *word && i < run + 65536; ++word)
                        chunk[i++] = uint8_t(*word);
                }
                else
                {
                    chunk[i++] = kind == 2 ? uint8_t(random()) : 0;
                }
            }
        }
        ok = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    }
    // The file is closed first, so that happens even after a short write, and an error while
    // flushing also counts as failure.
    return std::fclose(out) == 0 && ok;
}

bool Write(const char* dataPath, const char* archivePath)
{
    IOUnit* source = IOFileUnit::Create(dataPath, File::k_modeReadExistingNoLock);
    int64_t size = 0;
    // The archive takes the file size as 32 bits, so a source of 4 GiB or more is refused instead
    // of being cut by the cast below.
    if (!source || !source->GetSize(&size) || size > 0xFFFFFFFFLL)
        return false;
    IOUnit* target = IOFileUnit::Create(archivePath, File::k_modeRead | File::k_modeWrite |
                                                         File::k_modeNoLock | File::k_modeCreateTruncate);
    KFileArchiveHandle archive = nullptr;
    if (!target || !KFileCreateArchive(target, archivePath, 0, 0, &archive, nullptr, 0))
        return false;
    // Gives up this function's own reference; from here on the code works through the archive
    // handle alone.
    IOUnit::ReleaseQuietly(target);
    const Darqa::CompressionPair fastZlib{Darqa::k_compressZlib, 2};
    (void)KFileSetCompressionMethods(archive, 1, &fastZlib);
    IODarqaUnit* file = nullptr;
    bool ok = KFileCreateFile(archive, "data", uint32_t(size), k_createCompressed, &file);
    std::vector<uint8_t> buffer(k_chunk);
    for (int64_t offset = 0; ok && offset < size; offset += k_chunk)
    {
        // The last piece may be short: a 2.5 MiB source is written as 1 MiB, 1 MiB and 0.5 MiB.
        uint32_t count = uint32_t(std::min<int64_t>(k_chunk, size - offset));
        ok =
            source->Read(buffer.data(), offset, count, nullptr) && KFileWriteFile(file, buffer.data(), count);
    }
    // Release stands before ok so that it runs even after a failed write, and its own result still
    // counts. The file is released before the archive is closed.
    ok = IOUnit::Release(file) && ok;
    IOUnit::ReleaseQuietly(source);
    return KFileCloseArchive(archive) && ok;
}

} // namespace

// Exits with 0 on success, 1 when the chosen step fails and 2 for a wrong argument count or an
// unknown mode.
int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "generate") == 0)
        return Generate(argv[2], std::atol(argv[3])) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "write") == 0)
        return Write(argv[2], argv[3]) ? 0 : 1;
    std::fprintf(stderr, "usage: archive_write generate <out> <MiB> | write <data> <archive>\n");
    return 2;
}
