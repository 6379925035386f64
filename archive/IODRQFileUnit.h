// The archive file units: the top of the unit stack of one open file of an archive, and the
// handle callers of KFileOpenFile read from and release. IODarqaUnit is what every caller sees;
// the library's own kinds behind it are in IODRQFileUnitInternal.h.
//
// Threading: the stack below a file unit carries a lock unit, so its Read and Write may be
// called from several threads. The read/write position of KFileReadFile and KFileWriteFile is
// not guarded: one thread at a time uses it on one handle.
#pragma once

#include "core/IOUnit.h"

#include <cstdint>

namespace Velmoran
{
namespace Darqa
{
struct Archive;
}

class IODarqaUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("drq ")>
{
public:
    // The archive the file was found in; the unit holds one use of it until it is closed. Null
    // for a loose file found by its path alone.
    virtual Darqa::Archive* GetOwnerArchive() = 0;
    // The name as it was opened.
    virtual const char* GetName() = 0;
    // The name as opened, or the disk path of a loose file.
    virtual const char* GetPath() = 0;
    // The bytes the file occupies where it is stored.
    virtual bool GetFileCompressedSize(int64_t* size) = 0;
    // The archive's base unit, or the unit of a loose file; no use is handed out.
    virtual IOUnit* GetOwnerIOUnit() = 0;
    // Absolute position of the stored bytes in the archive's base unit (0 for a loose file).
    virtual uint64_t GetFileOffset() = 0;
    // Time, CRC-32, MD5 and digest-check flag as the archive records them (0 for a loose file).
    virtual uint64_t GetFileTime() = 0;
    virtual uint32_t GetFileCRC() = 0;
    virtual void GetFileDigest(uint8_t digest[16]) = 0;
    virtual uint32_t GetDigestFlag() = 0;
    virtual void ClearDigestFlag() = 0;
    virtual uint32_t GetFileFlags() = 0;
    // Turns the entry into a delete marker in the archive's block table; false for a loose file.
    virtual bool MarkAsDeleteMarker() = 0;
    virtual bool IsEncrypted() = 0;

    uint32_t Position() const { return m_position; }
    void SetPosition(uint32_t position) { m_position = position; }

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;

private:
    uint32_t m_position = 0;
};

} // namespace Velmoran
