// The archive's own file units behind IODarqaUnit: an IODRQFileUnit is a file stored in an
// archive (with a copy of its block record), an IODiskFileUnit a loose file reached through an
// archive that is a folder on disk.
//
// Threading: as IODarqaUnit; the record copy is not guarded: one thread at a time uses it.
#pragma once

#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnit.h"
#include "core/IOUnit.h"

#include <atomic>
#include <cstdint>

namespace Velmoran
{

// What both kinds share: the owner archive (one use, dropped by Close) and the name.
class IODarqaUnitInternal : public IODarqaUnit
{
public:
    ~IODarqaUnitInternal() override;
    bool Close() override;

    Darqa::Archive* GetOwnerArchive() override { return m_archive; }
    const char* GetName() override { return m_name; }
    const char* GetPath() override { return m_name; }

protected:
    // Takes one use of the archive (which may be null).
    IODarqaUnitInternal(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name);
    // Drops the unit's use of its archive once (Close does it; a unit whose stack still works for
    // the archive after the close pass, such as a file being written, calls it later itself).
    bool ReleaseOwnerArchive();

private:
    Darqa::Archive* m_archive;
    char* m_name;
};

// A file stored in an archive (read-only here; the writer derives its own kind). Its record is a copy of the
// block entry taken at construction; the setters below change the copy and write it back into the archive's
// block table.
class IODRQFileUnit : public IODarqaUnitInternal
{
public:
    bool GetSize(int64_t* size) override;
    bool SetSize(int64_t size) override;

    bool GetFileCompressedSize(int64_t* size) override;
    IOUnit* GetOwnerIOUnit() override;
    uint64_t GetFileOffset() override { return m_record.m_position; }
    uint64_t GetFileTime() override { return m_record.m_fileTime; }
    uint32_t GetFileCRC() override { return m_record.m_crc32; }
    void GetFileDigest(uint8_t digest[16]) override;
    uint32_t GetDigestFlag() override { return m_record.m_digestCheck; }
    void ClearDigestFlag() override;
    uint32_t GetFileFlags() override { return m_record.m_flags; }
    bool MarkAsDeleteMarker() override;
    bool IsEncrypted() override;

    uint32_t GetBlockIndex() const { return m_blockIndex; }
    const Darqa::BlockInfo& GetRecord() const { return m_record; }
    // Writes the record copy into the archive's block table, under the archive's lock.
    bool StoreRecord();
    // Changes the copy and only the time of the stored record: the rest of a new file's copy
    // reaches the table when the file is finished.
    bool SetFileTime(uint64_t time);
    // These change the copy and store it.
    bool SetFileDigest(const uint8_t digest[16]);
    bool SetFileCRC(uint32_t crc);
    // File size, flags, time, CRC-32, MD5 and digest-check flag of another archived file; the
    // data position and stored size stay.
    bool CopyFileRecord(const IODRQFileUnit& from);
    // Sets the stored size, reserving that many bytes at the archive's data end, and hands out
    // the position the file's data gets. Defined with the writer.
    bool ReserveStoredSize(uint32_t storedSize, uint64_t* position);

protected:
    IODRQFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                  uint32_t blockIndex, const Darqa::BlockInfo& record);

    Darqa::BlockInfo m_record;

private:
    // Reads the stored record, lets change alter it and stores it back, under the archive's lock.
    template <class Change>
    bool ChangeStoredRecord(Change change);

    uint32_t m_blockIndex;
};

class IOReadOnlyDRQFileUnit final : public IODRQFileUnit
{
public:
    // A file unit over below (taking over the caller's reference to it), holding one use of
    // archive. Null without a unit below, or when the block record cannot be read (below is
    // then released).
    static IODRQFileUnit* Create(IOUnitContainer* container, Darqa::Archive* archive, const char* name,
                                 uint32_t blockIndex, IOUnit* below);
    static uint32_t GetUnitSize();

    IOReadOnlyDRQFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                          uint32_t blockIndex, const Darqa::BlockInfo& record)
        : IODRQFileUnit(ownsMemory, below, archive, name, blockIndex, record)
    {
    }
    // A failed read of a file in a streamed archive gives its stored bytes back to the streaming
    // layer (they may be a bad answer of its server: never kept for a later run) and is tried
    // once more per open file, which fetches them again and reads its sector tables anew.
    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, int64_t offset, uint32_t size) override;

private:
    bool DiscardStreamedBytes();

    std::atomic<bool> m_refetched{false};
};

// A loose file reached through an archive lookup: everything goes to the unit below.
class IODiskFileUnit final : public IODarqaUnitInternal
{
public:
    // Over below (taking over the caller's reference to it), holding one use of archive. Null
    // without a unit below.
    static IODiskFileUnit* Create(IOUnitContainer* container, Darqa::Archive* archive, const char* name,
                                  const char* diskPath, IOUnit* below);
    static uint32_t GetUnitSize();

    IODiskFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                   const char* diskPath);
    ~IODiskFileUnit() override;

    const char* GetPath() override { return m_diskPath; }
    bool GetFileCompressedSize(int64_t* size) override { return Below()->GetSize(size); }
    IOUnit* GetOwnerIOUnit() override { return Below(); }
    uint64_t GetFileOffset() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetFileCRC() override { return 0; }
    void GetFileDigest(uint8_t digest[16]) override;
    uint32_t GetDigestFlag() override { return 0; }
    void ClearDigestFlag() override {}
    uint32_t GetFileFlags() override { return 0; }
    bool MarkAsDeleteMarker() override { return false; }
    bool IsEncrypted() override { return false; }

private:
    char* m_diskPath;
};

namespace Darqa
{
// Creates the folders of path and a loose file there for an archive that is a folder on disk,
// replacing an existing file when flag bit 0 is set (else only a new one). Failure: last error
// 1006 and false.
bool CreateFileOnDisk(const char* path, const char* name, Archive* archive, uint32_t flags,
                      IODarqaUnit** out);
} // namespace Darqa

// The archived file behind a handle, or null for a loose file.
inline IODRQFileUnit* AsArchivedFile(IODarqaUnit* unit)
{
    return dynamic_cast<IODRQFileUnit*>(unit);
}

} // namespace Velmoran
