// Adds files from disk to an archive open for writing, one after another in the order given,
// exactly as KFileCreateFile and KFileWriteFile of each file in turn would (the same entries, the
// same bytes at the same places), while threads of its own read and compress the files after the
// one being written. The stored form of a file does not depend on where it goes, so only the
// writing waits for the file before it.
//
// A file it does not add itself (empty, larger than m_largestAhead, or one whose read, compression
// or creation failed) goes, in its turn, to the caller's addDirectly, which adds it the usual way
// and reports what fails: a failure is then reported as the usual way reports it, and nothing
// after the file is added.
//
// Memory: the plain bytes read ahead and not yet written stay within m_bytesAhead (one file is
// always let in); with their stored forms and the sector writer's buffers (at most 8 MiB a thread)
// the whole stays near 2 * m_bytesAhead + 8 MiB * m_threads, besides the codecs' own state. A file
// on the caller's road is never held whole.
//
// Threading: called on one thread, which does all the writing and every call of addDirectly;
// every thread it starts is joined before it returns. Nothing else may write to the archive
// meanwhile.
#pragma once

#include "archive/KFile.h"

#include <cstddef>
#include <cstdint>

namespace Velmoran::Darqa
{

struct FileToAdd
{
    const char* m_name; // in the archive
    const char* m_path; // on disk
};

struct AddFilesSettings
{
    std::uint32_t m_threads = 0; // 0: one a CPU, at most 8
    std::uint64_t m_bytesAhead = 16u << 20;
    std::uint32_t m_largestAhead = 4u << 20;
};

// Adds files[index] the caller's way; 0 when added, else the caller's status, which ends the run.
using AddFileDirectly = int (*)(void* context, std::size_t index);

// 0 when every file was added, else the first status addDirectly returned. flags as for
// KFileCreateFile.
[[nodiscard]] int AddFilesInOrder(KFileArchiveHandle archive, const FileToAdd* files, std::size_t count,
                                  std::uint32_t flags, const AddFilesSettings& settings,
                                  AddFileDirectly addDirectly, void* context);

} // namespace Velmoran::Darqa
