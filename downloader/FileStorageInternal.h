// The byte space of one download (every file of its metainfo, end to end) on disk. It creates the
// download's folders and files, sorts what it finds at start-up into new, partial, oversized and
// complete files, keeps partial files under their name with ".part" appended until the whole
// download is had, reads and writes ranges across file ends, and carries the resume block
// appended to one file (the carrier). In streaming mode the files belong to the streaming layer
// and must exist at full size.
//
// A file whose name holds ".hidden_file__" has no file on disk: its bytes read as zeros and
// writes to them are dropped.
//
// Threading: no lock. The session's thread uses it under the session's step lock; in streaming
// mode the file table never changes after Initialize, so the streaming request worker may also
// call FindGlobalOffset and Read.
#pragma once

#include "downloader/DownloaderLogInternal.h"
#include "downloader/MetaBlockInternal.h"
#include "downloader/MetaInfoInternal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Velmoran::File
{
struct FileHandle;
}

namespace Velmoran::Downloader
{

// The part of a byte range inside one file, measured from that file's start.
struct FileSpan
{
    int64_t start = 0;
    int64_t end = 0;
    std::string name;
};

// What a trailer of the resume block must say, and the smallest block there can be.
inline constexpr uint32_t k_metaTrailerWord = 0x4D455441; // "META"
inline constexpr uint32_t k_metaTrailerLength = 8;

class FileStorage
{
public:
    FileStorage() = default;
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;
    // Appends a held resume block to its carrier, then closes every file.
    ~FileStorage();

    // Only while the streaming layer runs, for an alignment of exactly its block size and a piece
    // length that is a multiple of it. Once on it stays on.
    bool SetStreamingMode(int64_t alignment, int64_t pieceLength);
    // A carrier of the session's choosing; without one the first file carries the block.
    void SetMetaCarrier(const std::string& path);
    // The folder the files lie in (absolute or relative to the working folder): from here on no
    // file of the storage, its working copy or the resume block's carrier below it is created,
    // written, truncated or deleted through a link that leads out of it. Empty: no folder.
    void SetContainingFolder(const std::string& folder);
    // Paths are used as given. False when a folder or file cannot be made or opened; the reason is
    // a line of the init log and the failure text.
    // With throttle, each file's work owes a pause rather than sleeping it here, under the
    // session's locks: its owner sleeps what TakePause gives once they are let go.
    bool Initialize(const std::vector<FileEntry>& files, bool preallocate, bool throttle);
    // The pauses owed since the last call, in milliseconds.
    uint32_t TakePause() { return m_nOwedPause.exchange(0); }

    bool IsStreamingMode() const { return m_bStreaming; }
    uint64_t GetTotalLength() const { return m_nTotalLength; }
    int32_t GetLastError() const { return m_nLastError; }
    // The line that says why the last initialisation, write, completion or resume-block append
    // failed, naming the path (and the link, when one was refused); empty when none failed.
    const std::string& GetFailureText() const { return m_sFailure; }
    // A file other than a hidden one existed at start-up.
    bool HasExistingData() const { return m_bExistingData; }

    std::vector<FileSpan> GetFileSpans(uint64_t offset, int64_t length) const;
    // Every file under the range is already as long as the range needs.
    bool WasPreallocated(int64_t offset, int64_t length) const;
    // Some of the range lies in a hidden file, whose bytes are never stored.
    bool TouchesHiddenFile(int64_t offset, int64_t length) const;
    // The bytes read, or -1 when a read fails. Bytes of a file that ends early stay as they were.
    int32_t Read(int64_t offset, void* buffer, int32_t length, uint32_t flags);
    // Always `length` bytes; what could not be read is zero.
    std::string ReadString(int64_t offset, int32_t length, uint32_t flags);
    // False when a file cannot be opened for writing or a write fails; GetLastError says why. A
    // file held read-only is reopened for writing only when what stands at its name is still the
    // file opened at start-up, not a link, with no other name; otherwise nothing is written and
    // GetFailureText names the path.
    bool Write(int64_t offset, const void* data, int32_t length);
    bool FindGlobalOffset(const File::FileHandle* handle, int64_t offset, int64_t* out) const;

    // Flushes the files written since their last flush.
    void FlushAll();
    void CloseAll();
    // Every file under the range is still one the storage holds as its own (after a failed
    // completion, a file refused or not reopened is not).
    bool HoldsRange(int64_t offset, int64_t length) const;
    // Moves every working file to its final name and reopens every file read-only. Each file must
    // still be the one the storage opened (the same device and inode), reached without following a
    // link at its name: a working file that is missing, a link or another file fails the
    // completion unmoved, and so does a reopened file that is another one. False when a check, a
    // move or a reopen fails (GetFailureText names the path): that file keeps its working name.
    bool Complete();
    // A CRC-32 over the open files' modification times (the default carrier's size instead), in
    // name order: it changes when a file is touched between runs.
    uint32_t ComputeStamp();

    // The block taken from the carrier at start-up (trailer included), until replaced.
    const std::vector<uint8_t>& GetMetaBlock() const { return m_metaBlock; }
    // The carrier read at start-up was, to its size and modification time, as this storage left
    // it after appending that block: the block's claims may stand without a check of the pieces.
    bool IsMetaBlockBacked() const { return m_bMetaBlockBacked; }
    // An empty block drops the one held.
    void SetMetaBlock(std::vector<uint8_t> block) { m_metaBlock = std::move(block); }
    // Takes a valid block off the end of the file and cuts the file before it; anything else
    // leaves the file as it is and no block held.
    bool ReadMetaBlock(const std::string& path);
    // Appends the held block to its carrier and drops it (the destructor does it otherwise). A
    // carrier reopened by name must pass the checks of a writing reopen: nothing is appended to a
    // file that is not the one seen at start-up, a link or a file with another name. False when
    // nothing was appended: the init log and GetFailureText say why.
    bool AppendMetaBlock();

private:
    // False, with a line of the init log naming the path and the link, when a link on the way to
    // the path below the containing folder, or the path itself, leads out of it.
    bool CheckContained(const std::string& path);
    bool CheckAllContained(const std::vector<FileEntry>& files);
    struct Range
    {
        int64_t begin;
        int64_t end;
        std::string name;
    };
    // A file as the system names it, seen at start-up.
    struct Identity
    {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct OpenFile
    {
        File::FileHandle* handle = nullptr;
        bool working = false;
        bool readOnly = false;
        bool dirty = false;
        bool hidden = false;
        int64_t size = 0;
        // The file the storage opened at start-up and its path as found on disk; a file swapped in
        // at its name since is not the download's.
        Identity identity;
        std::string diskPath;
    };

    bool InitializeStreaming(const std::vector<FileEntry>& files);
    bool PrepareExistingFile(const std::string& name);
    void AddRanges(const std::vector<FileEntry>& files);
    std::string CurrentPath(const std::string& name, const OpenFile& record) const;
    bool MakeWritable(const std::string& name, OpenFile& record);
    bool ReopenAllReadOnly();
    void KeepIdentity(OpenFile& record);
    static bool IsSameFile(const Identity& identity, const struct stat& status);
    bool CheckOtherNames(const std::vector<FileEntry>& files);
    // k_reopened with *out set, or nothing open: refused with the line said, or failed unsaid.
    int32_t OpenForWriting(const std::string& path, const Identity& kept, File::FileHandle** out);
    bool CompleteWorkingFile(const std::string& name, OpenFile& record);
    bool FailWithCode(int32_t code, const std::string& message, const std::string& path);
    uint32_t ReadFlags(const OpenFile& record, uint32_t flags) const;
    void Pause(uint32_t milliseconds) const;
    bool Fail(const std::string& message, const std::string& name);

    uint64_t m_nTotalLength = 0;
    bool m_bThrottle = false;
    mutable std::atomic<uint32_t> m_nOwedPause{0};
    std::vector<Range> m_ranges;
    std::vector<int64_t> m_rangeBegins;
    std::map<std::string, OpenFile> m_files;
    std::vector<uint8_t> m_metaBlock;
    bool m_bMetaBlockBacked = false;
    std::string m_sCarrier;
    bool m_bCarrierGiven = false;
    Identity m_carrierIdentity; // a given carrier's, when ReadMetaBlock opened it
    std::string m_sFolder; // absolute; empty: none

    int32_t m_nLastError = 0;
    std::string m_sFailure;
    bool m_bStreaming = false;
    bool m_bExistingData = false;
    DownloaderLog m_initLog;
};

} // namespace Velmoran::Downloader
