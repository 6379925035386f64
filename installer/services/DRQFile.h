// The installer's hold on one archived file: opens it in a named archive or in whichever open
// archive holds it first by priority, and reads it through its I/O unit, turning every failure
// into an InstallerStatus with the installer's localized text. ReadWholeFile reads a file into a
// ByteBuffer in one call. Owns one use of the unit, so it cannot be copied.
//
// Threading: belongs to the thread that made it (the unit below carries its own lock).
#pragma once

#include "archive/KFile.h"
#include "core/ByteBuffer.h"
#include "installer/services/InstallerStatus.h"

#include <array>
#include <cstdint>
#include <string>

namespace Velmoran
{
class IODarqaUnit;
class IOUnit;
} // namespace Velmoran

class DRQFile
{
public:
    DRQFile() = default;
    ~DRQFile();
    DRQFile(const DRQFile&) = delete;
    DRQFile& operator=(const DRQFile&) = delete;

    // An all-zero digest selects by name; archive 0 searches every open archive. Call on an
    // empty wrapper.
    InstallerStatus OpenFromArchive(const char* name, const uint8_t* digest, KFileArchiveHandle archive);
    InstallerStatus Open(const char* name, KFileArchiveHandle archive);
    InstallerStatus OpenWithMD5(const char* name, std::array<uint8_t, 16> digest);
    // Takes over one use of a file unit opened elsewhere (tests hand in units of their own).
    void Adopt(Velmoran::IODarqaUnit* unit, KFileArchiveHandle archive);
    // Always success; the wrapper is empty afterwards.
    InstallerStatus Close();

    bool IsOpen() const { return m_unit != nullptr; }
    // The held unit, no new use; callers read through it at offsets and in pieces.
    Velmoran::IOUnit* GetUnit() const;

    // These need an open file.
    InstallerStatus Read(uint32_t offset, uint32_t count, void* destination);
    // Errors for a failed query and for a size of 4 GiB or more (size then unchanged).
    InstallerStatus GetFileSize(uint32_t& size);
    InstallerStatus GetCompressedFileSize(uint32_t& size);
    InstallerStatus GetArchivePosition(uint64_t& position);
    uint32_t GetCRC();
    std::string GetName();
    // The name of the archive named at open time; "<unknown>" for 0 or when the library has none.
    std::string GetArchiveName();

private:
    KFileArchiveHandle m_archive = nullptr;
    Velmoran::IODarqaUnit* m_unit = nullptr;
};

// The whole archived file in `buffer` (archive 0: every open archive). An open or size failure
// leaves the buffer untouched; a failed read leaves it empty.
InstallerStatus ReadWholeFile(const char* name, KFileArchiveHandle archive, Velmoran::ByteBuffer& buffer);
InstallerStatus ReadArchivedFile(const char* name, Velmoran::ByteBuffer& buffer);
