// Hands CHUNKS downloaded chunks of one streamed file to the part storage and closes the file,
// which waits until its storage thread has written them (bench/streaming/part-store-vs-dd.sh
// times it against dd writing the same bytes). With --source it writes those bytes to a plain
// file instead.
#include "core/File.h"
#include "streaming/StreamingLayer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t k_block = 16384;

void FillChunk(std::vector<char>& chunk, uint32_t index)
{
    for (uint32_t i = 0; i < k_block; ++i)
        chunk[i] = static_cast<char>((i * 131 + index * 17) & 0xFF);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Velmoran;
    if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "--source"))
    {
        std::fprintf(stderr, "usage: part_store FOLDER CHUNKS | part_store --source FILE CHUNKS\n");
        return 2;
    }
    const bool source = argc == 4;
    const std::string target = argv[argc - 2];
    const auto chunks = static_cast<uint32_t>(std::strtoul(argv[argc - 1], nullptr, 10));
    std::vector<char> chunk(k_block);
    if (source)
    {
        FILE* out = std::fopen(target.c_str(), "wb");
        for (uint32_t index = 0; out && index < chunks; ++index)
        {
            FillChunk(chunk, index);
            std::fwrite(chunk.data(), 1, k_block, out);
        }
        return out && std::fclose(out) == 0 ? 0 : 1;
    }
    const std::string manifest = target + "/Orh.mfil";
    FILE* out = std::fopen(manifest.c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "file=x.drq\nsize=%llu\n", static_cast<unsigned long long>(chunks) * k_block);
    std::fclose(out);
    if (!Streaming::InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr, 0))
        return 1;
    File::FileHandle* handle = nullptr;
    if (!File::Open((target + "/x.drq").c_str(), File::k_modeReadExisting, &handle))
        return 1;
    for (uint32_t index = 0; index < chunks; ++index)
    {
        FillChunk(chunk, index);
        uint32_t count = k_block;
        if (!File::WriteAt(handle, chunk.data(), int64_t{index} * k_block, &count, 0x80))
            return 1;
    }
    return File::Close(handle) ? 0 : 1;
}
