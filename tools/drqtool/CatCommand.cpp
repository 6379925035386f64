// drqtool cat ARCHIVE NAME: the archived file's plain bytes on standard output.
#include "tools/drqtool/Commands.h"

#include "core/ByteBuffer.h"
#include "core/Error.h"
#include "core/IOUnit.h"

#include <cstdio>

namespace DrqTool
{

int CatCommand(int argc, char** argv)
{
    int status = 0;
    // The count of 3 includes the subcommand's own name: cat, ARCHIVE, NAME.
    KFileArchiveHandle archive = StartArchiveCommand(argc, argv, 3, &status);
    if (!archive)
    {
        return status;
    }
    Velmoran::IODarqaUnit* file = nullptr;
    Velmoran::SetErrorChain(nullptr);
    int64_t size = 0;
    if (!KFileOpenFile(archive, argv[2], 0, &file) || !file->GetSize(&size))
    {
        status = FailWithArchiveError(argv[2]);
    }
    constexpr uint32_t k_chunk = 1024 * 1024;
    Velmoran::ByteBuffer buffer(k_chunk);
    // A failed open leaves status nonzero, so the loop is skipped and control still reaches the
    // release calls below. A file of 2.5 MiB takes reads of 1 MiB, 1 MiB and 512 KiB; an empty one
    // takes none.
    for (int64_t done = 0; status == 0 && done < size;)
    {
        const uint32_t wanted = uint32_t(std::min<int64_t>(k_chunk, size - done));
        uint32_t count = 0;
        Velmoran::SetErrorChain(nullptr);
        // wanted never exceeds what is left of the reported size, so a short count is an error
        // here and not the end of the file.
        if (!KFileReadFile(file, buffer.Data(), wanted, &count) || count != wanted)
        {
            status = FailWithArchiveError(argv[2]);
            break;
        }
        if (std::fwrite(buffer.Data(), 1, count, stdout) != count)
        {
            status = Fail("writing the output failed");
            break;
        }
        done += count;
    }
    Velmoran::IOUnit::ReleaseQuietly(file);
    KFileCloseArchiveQuietly(archive);
    return status;
}

} // namespace DrqTool
