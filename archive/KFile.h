// The archive API: open DRQ archives (files, I/O units, folders on disk and views of a folder
// inside an archive), look names up across every open archive by priority, read, enumerate,
// create, copy and remove archived files. Failures return false (or 0, or null) and leave a code
// in the process-wide last error (KFileGetLastError) and a text on the calling thread's error
// chain in the archive domain.
//
// Threading: every function may be called from any thread. The last error is one word shared by
// all threads: read it right after the failing call. A file unit is used by one thread at a time.
#pragma once

#include "core/Memory.h"

#include <cstdint>

namespace Velmoran
{
class IOUnit;
class IODarqaUnit;
namespace Darqa
{
struct Archive;
class Enumerator;

// Method masks of a compressed block's first byte.
inline constexpr uint8_t k_compressZlib = 0x02;
inline constexpr uint8_t k_compressPkware = 0x08; // decode only
inline constexpr uint8_t k_compressBzip2 = 0x10;
inline constexpr uint8_t k_compressLzma = 0x12;
inline constexpr uint8_t k_compressSparse = 0x20;
inline constexpr uint8_t k_compressSparseZlib = 0x22;
inline constexpr uint8_t k_compressSparseBzip2 = 0x30;

// One entry of a writer's method list. The level means something only to zlib:
// 1 best compression, 2 fastest, anything else the library's default.
struct CompressionPair
{
    uint8_t mask;
    uint8_t level;
};
static_assert(sizeof(CompressionPair) == 2, "method lists are stored as byte pairs");
} // namespace Darqa
} // namespace Velmoran

// The address of an open archive object, opaque to callers; null is no archive (lookups then
// search every open archive).
using KFileArchiveHandle = Velmoran::Darqa::Archive*;
using KFileArchiveEnumerator = Velmoran::Darqa::Enumerator*;

// Creation parameters of KFileCreateArchive.
struct KFileCreateParameters
{
    uint32_t m_sectorSize;
    uint32_t m_unused;
    uint32_t m_compressTables;
    // 0 (the original header) or 1.
    uint32_t m_formatVersion = 1;
    // Hash-table slots: a power of two from 4 to 2^24, kept by every rewrite that can fit the
    // files in it; 0 leaves the size to the library.
    uint32_t m_hashSize = 0;
};

// What KFileGetArchiveInfo reports of an open archive. Offsets are relative to the header
// position, positions absolute in the base unit. A signature covers the bytes from the header
// position up to the archive end; its block follows right behind.
struct KFileArchiveInfo
{
    uint64_t m_headerPosition;
    uint64_t m_archiveEnd;
    uint64_t m_userDataPosition;
    uint32_t m_userDataSize;
    uint32_t m_headerSize;
    uint32_t m_archiveSize;
    uint32_t m_formatVersion;
    uint32_t m_sectorShift;
    uint32_t m_sectorSize;
    uint64_t m_hashTableOffset;
    uint32_t m_hashCount;
    uint64_t m_blockTableOffset;
    uint32_t m_blockCount;
    uint64_t m_extendedBlockTableOffset;
};

// Open flags (kept with the archive; unknown bits have no effect).
inline constexpr uint32_t k_openHeaderAtStart = 0x8;
inline constexpr uint32_t k_openForWriting = 0x10;
inline constexpr uint32_t k_openLastHeader = 0x20;
inline constexpr uint32_t k_openKeepDigests = 0x40;
inline constexpr uint32_t k_openKeepCRCs = 0x80;
inline constexpr uint32_t k_openKeepFileTimes = 0x100;
inline constexpr uint32_t k_openKeepDigestFlags = 0x200;
inline constexpr uint32_t k_openCompactTables = 0x400;
// Found only through its own handle (and its views'), never by a lookup over all open archives:
// an archive still being checked must not answer anyone else's names.
inline constexpr uint32_t k_openPrivate = 0x800;
// The archive file must exist already. Every open reads an existing file anyway, so the bit
// changes nothing here; the installer's internal-archive candidates carry it.
inline constexpr uint32_t k_openExistingFile = 0x1000;

// Lookup flags of KFileOpenFileEx, KFileHasFile and KFileRemoveFile.
inline constexpr uint32_t k_lookupDiskPath = 1;
inline constexpr uint32_t k_lookupDiskFileName = 2;
inline constexpr uint32_t k_lookupWritable = 4;
inline constexpr uint32_t k_lookupDiskOnly = 8;
inline constexpr uint32_t k_lookupInternal = 16;
// A name stored only for other locales is found too (the first such entry).
inline constexpr uint32_t k_lookupAnyLocale = 32;

// Lookup status.
inline constexpr uint32_t k_lookupNotFound = 0;
inline constexpr uint32_t k_lookupInArchive = 1;
inline constexpr uint32_t k_lookupInFolder = 2;
inline constexpr uint32_t k_lookupOnDisk = 3;
inline constexpr uint32_t k_lookupDeleteMarker = 4;

// Flags of KFileCreateFile (and of KFileCopyFile, which takes the compression flag).
inline constexpr uint32_t k_createReplace = 0x1;          // an existing file of that name is replaced
inline constexpr uint32_t k_createOnDisk = 0x2;           // a loose file, in an archive that is a folder
inline constexpr uint32_t k_createCompressed = 0x200;     // compressed sector by sector
inline constexpr uint32_t k_createSingleUnit = 0x1000000; // compressed as one unit

// Checksum flags of KFileSetChecksumFlags: the digests new files get in "(attributes)".
inline constexpr uint32_t k_checksumCRC32 = 1;
inline constexpr uint32_t k_checksumMD5 = 4;

// Longest archive name, archived file name and base path, in characters.
inline constexpr uint32_t k_maxArchiveNameLength = 259;

// Last error codes.
inline constexpr uint32_t KFILE_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t KFILE_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t KFILE_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t KFILE_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t KFILE_ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t KFILE_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t KFILE_ERROR_UNIT_FAILED = 104;
inline constexpr uint32_t KFILE_ERROR_NOT_ARCHIVE = 108;
inline constexpr uint32_t KFILE_ERROR_MEDIA_READ = 131;
inline constexpr uint32_t KFILE_ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t KFILE_ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t KFILE_ERROR_NOT_AUTHENTICATED = 1244;
inline constexpr uint32_t KFILE_ERROR_BAD_COPY_RANGE = 2000;
inline constexpr uint32_t KFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
inline constexpr uint32_t KFILE_ERROR_COPY_READ_FAILED = 2002;
inline constexpr uint32_t KFILE_ERROR_COPY_WRITE_FAILED = 2003;
inline constexpr uint32_t KFILE_ERROR_COPY_CLOSE_FAILED = 2004;

// Archives. Each open hands out one handle, given back with KFileCloseArchive; the archive lives
// on while files, enumerators or views opened from it are still in use.

// Opens an archive file, or a folder that then serves its loose files. A relative path that names
// nothing is resolved against the base path. *out is cleared first.
[[nodiscard]] bool KFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, KFileArchiveHandle* out);
// The archive takes its own use of the unit; the caller keeps and releases its own.
[[nodiscard]] bool KFileOpenArchiveFromIOUnit(Velmoran::IOUnit* unit, const char* name, uint32_t priority, uint32_t flags,
                                KFileArchiveHandle* out);
// A view shows the files under one folder of the archive, named relative to it.
[[nodiscard]] bool KFileOpenArchiveView(KFileArchiveHandle archive, const char* subPath, uint32_t priority,
                          KFileArchiveHandle* out);
// A new, empty archive on the unit, written when its last handle and use are released.
[[nodiscard]] bool KFileCreateArchive(Velmoran::IOUnit* unit, const char* name, uint32_t priority, uint32_t userDataSize,
                        KFileArchiveHandle* out, const KFileCreateParameters* parameters, uint32_t flags);
[[nodiscard]] bool KFileCloseArchive(KFileArchiveHandle archive);
// KFileCloseArchive for a handle whose close has nothing to report: an archive or view opened
// only for reading, or one given up after a failure already reported.
void KFileCloseArchiveQuietly(KFileArchiveHandle archive);

// Folder against which relative archive paths and loose files are resolved ("" resets it to the
// application's folder). Paths of 259 characters or more are refused with 161.
[[nodiscard]] bool KFileSetBasePath(const char* path);
[[nodiscard]] uint32_t KFileGetLastError();

// For a run that fails for want of a file: every open archive over a streamed file in which a
// lookup found a name absent or deleted gives its header and tables back to the streaming layer,
// once per open archive, so that the next run reads them fresh (they may be another version's,
// from a cache). A name that is truly absent costs the next run one fetch of the tables. Run
// before the archives close; the count of archives that gave theirs back.
uint32_t KFileGiveBackTablesAfterMisses();

// Walks the open archives in lookup order (null starts); hands out no use.
[[nodiscard]] KFileArchiveHandle KFileGetNextArchive(KFileArchiveHandle archive);
// The first open archive whose name equals name without regard to case, or null.
[[nodiscard]] KFileArchiveHandle KFileFindOpenArchive(const char* name);

[[nodiscard]] bool KFileGetArchiveName(KFileArchiveHandle archive, char* buffer, uint32_t size);
[[nodiscard]] bool KFileGetArchivePriority(KFileArchiveHandle archive, uint32_t* priority);
[[nodiscard]] bool KFileGetChecksumFlags(KFileArchiveHandle archive, uint32_t* flags);
[[nodiscard]] bool KFileSetChecksumFlags(KFileArchiveHandle archive, uint32_t flags);
[[nodiscard]] bool KFileSetCompressionMethods(KFileArchiveHandle archive, uint32_t count,
                                const Velmoran::Darqa::CompressionPair* pairs);
[[nodiscard]] bool KFileSetArchiveUserData(KFileArchiveHandle archive, uint32_t value);
[[nodiscard]] uint32_t KFileGetArchiveUserData(KFileArchiveHandle archive);
// Always true; *isFile tells whether the archive has a base unit (false for folders).
bool KFileIsArchiveFile(KFileArchiveHandle archive, bool* isFile);
// The archive's base unit, handed out without a use.
[[nodiscard]] bool KFileGetArchiveIOUnit(KFileArchiveHandle archive, Velmoran::IOUnit** unit);
[[nodiscard]] bool KFileFlushArchive(KFileArchiveHandle archive);
// The header fields and the layout of an archive file (of the archive a view shows part of).
[[nodiscard]] bool KFileGetArchiveInfo(KFileArchiveHandle archive, KFileArchiveInfo* info);
// Resizes the hash table of an archive open for writing to slotCount slots (a power of two
// from 4 to 2^24, and room for every file), kept by the rewrite as KFileCreateParameters'
// m_hashSize is.
[[nodiscard]] bool KFileResizeHashTable(KFileArchiveHandle archive, uint32_t slotCount);

// Lookups. A null archive searches every open archive; a delete marker counts as absent and
// hides the name from archives of lower priority.

// The lookup status (a delete marker reported as 0); *found (may be null) gets the archive.
[[nodiscard]] uint32_t KFileHasFile(KFileArchiveHandle archive, const char* name, uint32_t flags,
                      KFileArchiveHandle* found);
[[nodiscard]] bool KFileIsDeleteMarker(KFileArchiveHandle archive, const char* name);
// 0 failed, 1 removed from an archive, 2 deleted on disk.
[[nodiscard]] uint32_t KFileRemoveFile(KFileArchiveHandle archive, const char* name, uint32_t flags);

// Archived files, and loose files found on disk through the same lookups. A file unit carries
// one use owned by the caller (IOUnit::Release).
[[nodiscard]] bool KFileOpenFile(KFileArchiveHandle archive, const char* name, uint32_t flags, Velmoran::IODarqaUnit** out);
// A digest that is not all zero selects the file by its MD5; the name still gives the unit's
// name and the file key.
[[nodiscard]] bool KFileOpenFileEx(KFileArchiveHandle archive, const char* name, const uint8_t* digest, uint32_t flags,
                     Velmoran::IODarqaUnit** out);
[[nodiscard]] bool KFileReadFile(Velmoran::IODarqaUnit* file, void* buffer, uint32_t size, uint32_t* count);
// The whole file in a new buffer of file size + extra bytes (extra zeroed), freed with
// FreeLoadedFile (or free()).
[[nodiscard]] bool KFileLoadFile(KFileArchiveHandle archive, const char* name, void** buffer, uint32_t* size,
                   uint32_t extra, uint32_t flags);
// One definition, the core's, also under the global name archive callers use.
using Velmoran::FreeLoadedFile;
[[nodiscard]] bool KFileSetFileTime(Velmoran::IODarqaUnit* file, uint64_t time);
// Low word of the stored size, 0xFFFFFFFF on failure; the high word into *high unless it is
// null (callers pass 0).
[[nodiscard]] uint32_t KFileGetCompressedFileSize(Velmoran::IODarqaUnit* file, uint32_t* high = nullptr);
[[nodiscard]] uint64_t KFileGetFileOffset(Velmoran::IODarqaUnit* file);

// Enumerators.
[[nodiscard]] bool KFileOpenArchiveEnumerator(KFileArchiveHandle archive, const char* mask, uint32_t flags,
                                KFileArchiveEnumerator* out);
// 0 no more names, 2 a file name, 4 a delete marker (only with enumeration flag 8); else failure.
[[nodiscard]] uint32_t KFileArchiveEnumeratorNext(KFileArchiveEnumerator enumerator, char* buffer, uint32_t size);
[[nodiscard]] bool KFileCloseArchiveEnumerator(KFileArchiveEnumerator enumerator);

// Writing.
[[nodiscard]] bool KFileCreateFile(KFileArchiveHandle archive, const char* name, uint32_t size, uint32_t flags,
                     Velmoran::IODarqaUnit** out);
[[nodiscard]] bool KFileWriteFile(Velmoran::IODarqaUnit* file, const void* buffer, uint32_t size);
[[nodiscard]] bool KFileCreateDeleteMarker(KFileArchiveHandle archive, const char* name);
[[nodiscard]] bool KFileCopyFile(Velmoran::IODarqaUnit* source, KFileArchiveHandle target, const char* name,
                   uint32_t flags);

// Authentication: an archive is authentic when the signature block stored right behind its end
// is an RSA signature, by the publisher's key, of the SHA-1 digest of the archive's bytes
// (optionally followed by a caller's text).

// Result codes of KFileAuthenticateArchiveEx.
inline constexpr uint32_t k_authenticationNotChecked = 0;
inline constexpr uint32_t k_authenticationFailed = 1;
inline constexpr uint32_t k_authenticationPassed = 5;

// Checks the archive's signature block with the given public key (little-endian modulus and
// exponent) or, when both are missing, with the built-in default key. *result (may be null)
// gets 0 when nothing could be checked (not an open archive file, pending changes, no
// signature block), 1 when the archive is not authentic (with last error 1244) and 5 when it is.
// True only for 5. Holds the archive's lock for the whole check.
[[nodiscard]] bool KFileAuthenticateArchiveEx(KFileArchiveHandle archive, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusSize, const uint8_t* exponent, uint32_t exponentSize,
                                const char* text);

// Signing, for the publisher's tools. The block a signature of the archive as it is now must
// decrypt to, for a key whose modulus is size bytes (at least 21): the SHA-1 digest of the
// signed bytes (see KFileArchiveInfo) followed by the text when one is given (the signature name
// the check is later given), filler and marker. False while changes are pending.
[[nodiscard]] bool KFileGetSignatureDigestBlock(KFileArchiveHandle archive, uint8_t* block, uint32_t size,
                                  const char* text = nullptr);
// Writes the signature block (the tag, then the signature of size bytes) right behind the
// archive's end and flushes, under the archive's lock. The archive must be open for writing,
// with no changes pending.
[[nodiscard]] bool KFileWriteSignatureBlock(KFileArchiveHandle archive, const uint8_t* signature, uint32_t size);
