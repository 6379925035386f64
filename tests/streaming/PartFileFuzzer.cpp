// Arbitrary bytes as the ".part" file of a streamed 40000-byte file: the open reads (or rebuilds)
// it, then every chunk is read without waiting. A read either fails or returns exactly the bytes
// of the chunk's own slot in the data area, never header or table bytes.
#include "core/File.h"
#include "core/Log.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

using namespace Velmoran;

constexpr int64_t k_size = 40000;
constexpr int64_t k_block = 16384;

std::string* s_file;
std::string* s_part;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Velmoran::Testing::TempDir s_game;
    Log::SetProperty(3, Log::k_propertyMuted, 1); // a line per rebuilt file would only fill the disk
    s_file = new std::string(s_game / "x.drq");
    s_part = new std::string(*s_file + ".part");
    Velmoran::Testing::WriteTextFile(s_game / "Orh.mfil", "file=x.drq\nsize=40000\nfileversion=v1\n");
    if (!Streaming::InitializeStreaming((s_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::ofstream(*s_part, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                    static_cast<std::streamsize>(size));
    Streaming::Storage::RemoveRecord(s_file->c_str()); // read the file again, as a new process would
    File::FileHandle* handle = nullptr;
    if (!File::Open(s_file->c_str(), File::k_modeReadExisting, &handle))
        std::abort();
    const Streaming::RecordRef record = Streaming::StreamedInfoOf(handle)->record;
    const std::string part = ReadAll(*s_part);
    const int64_t dataStart = 52 + 20 * ((k_size + k_block - 1) / k_block);
    for (int64_t offset = 0; offset < k_size; offset += k_block)
    {
        const auto length = static_cast<uint32_t>(std::min(k_block, k_size - offset));
        std::string bytes(length, 0);
        uint32_t count = length;
        if (!File::ReadAt(handle, bytes.data(), offset, &count, 0x82))
            continue;
        const auto position = static_cast<int64_t>(record->chunks[offset / k_block].dataPosition);
        if (count != length || position < dataStart || (position - dataStart) % k_block != 0 ||
            position + k_block > static_cast<int64_t>(part.size()) || part.compare(position, length, bytes) != 0)
            std::abort();
    }
    File::CloseQuietly(handle);
    return 0;
}
