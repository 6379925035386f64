// Arbitrary bytes as the contents of a streaming storage file: the parse either fails and leaves
// no record, or every record it enters has as many chunks as its size and block size call for.
#include "core/File.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>

namespace
{

using namespace Velmoran;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Velmoran::Testing::TempDir s_game;
    Velmoran::Testing::WriteTextFile(s_game / "Orh.mfil", "file=x.drq\nsize=1\n");
    if (!Streaming::InitializeStreaming((s_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Streaming::Storage::Locked([&] {
        if (!Streaming::Storage::Parse(data, size))
            return;
        Streaming::Storage::ForEachRecord([](const Streaming::StorageRecord& record) {
            if (record.blockSize <= 0 || record.size < 0)
                std::abort();
            const uint64_t block = static_cast<uint64_t>(record.blockSize);
            if ((static_cast<uint64_t>(record.size) + block - 1) / block != record.ChunkCount())
                std::abort();
        });
        Streaming::Storage::ClearRecords();
    });
    return 0;
}
