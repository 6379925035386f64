// Copies one file through the File API, for timing against dd and cp:
//   file_copy readwrite <from> <to>   128 KiB ReadAt/WriteAt steps
//   file_copy copy <from> <to>        Velmoran::File::Copy
#include "core/File.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Velmoran;

namespace
{

bool CopyByChunks(const char* from, const char* to)
{
    constexpr uint32_t k_chunk = 128 * 1024;
    File::FileHandle* source = nullptr;
    File::FileHandle* destination = nullptr;
    if (!File::Open(from, File::k_modeReadExisting, &source))
        return false;
    if (!File::Open(to, File::k_modeCreateForWrite, &destination))
    {
        File::CloseQuietly(source);
        return false;
    }
    // Page-aligned, as dd's buffer is: a buffer that straddles pages costs the kernel's copies.
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
        static_cast<uint8_t*>(std::aligned_alloc(4096, k_chunk)), &std::free);
    bool ok = buffer != nullptr;
    for (int64_t offset = 0; ok;)
    {
        uint32_t count = k_chunk;
        if (!File::ReadAt(source, buffer.get(), offset, &count))
        {
            ok = false;
            break;
        }
        if (count == 0)
            break;
        if (!File::WriteAtExactly(destination, buffer.get(), offset, count))
        {
            ok = false;
            break;
        }
        offset += count;
    }
    File::CloseQuietly(source);
    return File::Close(destination) && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: file_copy readwrite|copy <from> <to>\n");
        return 2;
    }
    bool ok = std::strcmp(argv[1], "copy") == 0 ? File::Copy(argv[2], argv[3], true)
                                                : CopyByChunks(argv[2], argv[3]);
    return ok ? 0 : 1;
}
