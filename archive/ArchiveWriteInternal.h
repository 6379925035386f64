// The writing half of the archive API's file level, inside the library: where new file data is
// appended, and what the unit of a new file tells the writer when its stored size is known and
// when it goes away; and the two halves of a file compressed ahead of its place (PrepareFile,
// then CreatePreparedFile), which AddFilesInOrder overlaps across files. KFileCreateFile,
// KFileWriteFile and KFileCreateDeleteMarker are declared in archive/KFile.h.
//
// Threading: ComputeDataEnd runs under the archive's mutex; the new-file calls are made by the
// new file's own unit stack, which one thread uses at a time. PrepareFile touches no archive and
// may run on any number of threads at once; CreatePreparedFile is a KFileCreateFile.
#pragma once

#include "archive/KFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmoran
{
class IODRQFileUnit;
}

namespace Velmoran::Darqa
{

struct Archive;

// The position where the next new file's data goes: the end of the furthest existing file, or
// right after the header when there is none. Recomputed only after a removal or the first
// change (the data end is then all ones).
std::uint64_t ComputeDataEnd(Archive* archive);

// Called once by a new file's unit when it goes away, after every unit below it has closed:
// a file that never got all its bytes leaves the tables again, and the archive may take the
// next new file. complete says whether the file was finished.
void EndNewFile(IODRQFileUnit* file, bool complete);

// Whether a new file of that many bytes (at least one) with these flags of KFileCreateFile is
// stored through the sector write unit, in an archive with or without compression methods.
bool StoresThroughSectorWriter(std::uint32_t flags, bool hasMethods);

// What decides the stored bytes of a new file, as the archive had it when they were made.
struct StoredLayout
{
    std::uint32_t m_sectorSize = 0;
    std::uint32_t m_checksumFlags = 0;
    std::vector<CompressionPair> m_methods;

    bool operator==(const StoredLayout& other) const
    {
        auto samePair = [](const CompressionPair& a, const CompressionPair& b)
        { return a.mask == b.mask && a.level == b.level; };
        return m_sectorSize == other.m_sectorSize && m_checksumFlags == other.m_checksumFlags &&
               std::equal(m_methods.begin(), m_methods.end(), other.m_methods.begin(), other.m_methods.end(),
                          samePair);
    }
};

// The archive's layout now (under its mutex); false for an archive that takes no new files
// into its own tables (a folder, a view or compact tables).
bool GetStoredLayout(KFileArchiveHandle archive, StoredLayout* layout);

// Blocks for the bytes of files prepared ahead. Large ones are mapped from the system and given
// back to it when freed: left to the heap, the freed blocks of many preparing threads stay in
// their per-thread pools and hold memory the read-ahead no longer counts.
void* AllocatePreparedBytes(std::size_t size);
void FreePreparedBytes(void* block, std::size_t size);

template <class T>
struct PreparedBytesAllocator
{
    using value_type = T;

    PreparedBytesAllocator() = default;
    template <class U>
    PreparedBytesAllocator(const PreparedBytesAllocator<U>&)
    {
    }

    // The standard containers call an allocator's members by these names.
    T* allocate(std::size_t count) // NOLINT(readability-identifier-naming)
    {
        return static_cast<T*>(AllocatePreparedBytes(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) // NOLINT(readability-identifier-naming)
    {
        FreePreparedBytes(block, count * sizeof(T));
    }

    template <class U>
    bool operator==(const PreparedBytesAllocator<U>&) const
    {
        return true;
    }
};

using PreparedBytes = std::vector<std::uint8_t, PreparedBytesAllocator<std::uint8_t>>;

// A new file's stored bytes and digests, made before its place in the archive is known: the
// stored form of a file never depends on where it goes.
struct PreparedFile
{
    StoredLayout m_layout;
    std::uint32_t m_flags = 0; // of KFileCreateFile
    std::uint32_t m_fileSize = 0;
    std::uint32_t m_crc32 = 0;
    std::uint8_t m_md5[16] = {};
    PreparedBytes m_stored;
};

// Compresses size bytes (at least one) as KFileCreateFile with flags and KFileWriteFile of the
// whole content would store them in an archive of that layout. False when compressing failed.
bool PrepareFile(const StoredLayout& layout, std::uint32_t flags, const void* data, std::uint32_t size,
                 PreparedFile* out);

// KFileCreateFile of name with the prepared file's flags and size, and its stored bytes written
// in one piece: the same entry and bytes as that file written the usual way. Refused (invalid
// parameter) when the archive's layout is no longer the prepared one.
bool CreatePreparedFile(KFileArchiveHandle archive, const char* name, const PreparedFile& prepared);

} // namespace Velmoran::Darqa
