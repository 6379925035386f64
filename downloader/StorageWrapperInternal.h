// The piece-level state of one download over its FileStorage: which pieces are had, where each
// piece's data lies (pieces move to their own places as holes fill, so files grow only as far as
// needed), which block requests are still to be made, and the bad-piece marks that steer the
// direct HTTP download. It checks existing data at start-up, gathers arriving blocks into whole
// pieces, verifies them, serves pieces for upload and keeps the resume block.
//
// Threading: no lock. Everything runs on the session's thread under its step lock, except that
// the streaming request worker may call GetPiecesForStreamRange, DoIHave and ReadPlace outside it.
#pragma once

#include "downloader/BitfieldInternal.h"
#include "downloader/DownloaderTypes.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Downloader
{

// Message codes the storage adds to and removes from the session's list.
inline constexpr uint32_t k_messageBadPieces = 5;
inline constexpr uint32_t k_messageBrokenPiece = 10;

// What the storage needs of its session.
class StorageSession
{
public:
    virtual ~StorageSession() = default;
    virtual StorageStatus& Status() = 0;
    virtual void PublishStatus() = 0;
    virtual void AddMessage(uint32_t code) = 0;
    virtual void RemoveMessage(uint32_t code) = 0;
    virtual void OnDownloadComplete() = 0;
    virtual void MarkCompleted() = 0;
    virtual void CheckDiskSpace() = 0;
    // One line of the session's log ("Logs/Downloader.log" with the session's prefix); the name
    // says another log file for the lines that go elsewhere.
    virtual void LogLine(const std::string& line, uint32_t log = 0, const char* fileName = nullptr) = 0;
    virtual SHA1Hash GetInfoHash() = 0;
    virtual std::string MetaTempName() = 0;
    // The folder of the session's own log, where the start-up check's log goes.
    virtual std::string LogFolder() = 0;
    virtual void RefetchPiece(uint32_t piece) = 0;
    virtual void Unaccount(uint64_t bytes) = 0;
};

struct StorageWrapperSettings
{
    uint32_t requestSize = 16384;
    uint32_t pieceLength = 0;
    int32_t maxPieceFailures = 3; // kept; the fail limit is 3 whatever it says
    bool checkHashes = true;
    bool background = false;
    bool metaEnabled = true;
    bool restartOnRehash = false;
    bool testMode = false;
    const volatile bool* stop = nullptr;
};

// Block sources (SetSourceKind).
inline constexpr uint32_t k_sourcePeer = 0;
inline constexpr uint32_t k_sourceHttp = 1;
inline constexpr uint32_t k_sourceStreaming = 2;

// Read flags passed to the storage.
inline constexpr uint32_t k_readCheck = 0;
inline constexpr uint32_t k_readArrived = 1;
inline constexpr uint32_t k_readStreamingCheck = 2;
inline constexpr uint32_t k_readUpload = 0x8002;

class StorageWrapper
{
public:
    using Request = std::pair<uint32_t, uint32_t>; // begin, length

    StorageWrapper(StorageSession& session, FileStorage& storage);
    // The start-up check (or the resume block). False when the storage cannot complete a
    // download found whole.
    bool Initialize(const std::vector<SHA1Hash>& hashes, const StorageWrapperSettings& settings);

    uint32_t GetPieceLength(uint32_t piece) const;
    uint64_t GetAmountLeft() const { return m_nAmountLeft; }
    uint64_t GetTotalLength() const { return m_nTotalLength; }
    bool DoIHave(uint32_t piece) const { return m_have.Get(static_cast<int32_t>(piece)); }
    bool DoIHaveAnything() const { return m_nTotalLength > m_nAmountLeft; }
    Bitfield GetHaveList() const { return m_have; }
    bool IsEndgame() const { return m_bEndgame; }
    bool HasIOError() const { return m_bIOError; }
    void ClearIOError() { m_bIOError = false; }
    bool NeedsRestart() const { return m_bRestart; }
    void ClearRestart() { m_bRestart = false; }
    void Flush() { m_storage.FlushAll(); }
    // The background profile's pauses owed since the last call, the file storage's included, in
    // milliseconds: the storage runs under locks the session holds, so its caller sleeps them
    // once those are released.
    uint32_t TakePause() { return m_nOwedPause.exchange(0) + m_storage.TakePause(); }
    bool WasPreallocated(uint32_t piece) const;
    int32_t ReadPlace(uint32_t place, void* buffer, int64_t offset, uint32_t length, uint32_t flags);
    std::string ReadPlaceString(uint32_t place, int64_t offset, uint32_t length, uint32_t flags);

    Request NewRequest(uint32_t piece);
    void RequestLost(uint32_t piece, uint32_t begin, uint32_t length);
    bool DoIHaveRequests(uint32_t piece) const { return !m_inactive[piece].empty(); }
    uint32_t CountInactiveRequests(uint32_t piece) const;
    bool HasFailed(uint32_t piece) const { return m_failCounts[piece] > 0; }
    bool IsHttpPieceAllowed(uint32_t piece) const;
    void SetSourceKind(uint32_t kind) { m_nSource = kind; }
    bool PieceCameIn(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length, bool alreadyStored);
    bool GetPiece(uint32_t piece, uint32_t begin, uint32_t length, uint8_t* destination);
    std::vector<uint32_t> GetPiecesForStreamRange(const File::FileHandle* handle, int64_t offset,
                                                  uint32_t length) const;

    // True when a block was made for the storage to append. False also when there is nothing to
    // keep; a block that cannot be made is logged, and the block held from the start is dropped.
    bool SaveMetaData();
    bool LoadMetaData();

    // For tests and the session's status.
    uint64_t GetAmountInactive() const { return m_nAmountInactive; }
    const std::map<uint32_t, uint32_t>& GetPlaces() const { return m_places; }
    const std::deque<uint32_t>& GetHoles() const { return m_holes; }
    uint32_t GetPieceCount() const { return m_nPieces; }
    bool IsChecked(uint32_t piece) const { return m_checked[piece]; }
    int32_t GetFailCount(uint32_t piece) const { return m_failCounts[piece]; }
    uint32_t GetHttpRetryTime(uint32_t piece) const { return m_records[piece].retryTime; }

private:
    struct PieceRecord
    {
        SHA1Hash badDigest{};
        int32_t badHttpCount = 0;
        int32_t lostCount = 0;
        uint32_t retryTime = 0;
    };

    void Pause(uint32_t milliseconds);
    void MarkGot(uint32_t piece, uint32_t place, bool checked);
    void MarkHave(uint32_t piece, bool checked);
    void RefreshStatus();
    void ReportProgress();
    bool IsHole(uint32_t place) const;
    bool IsHolePlace(uint32_t place) const;
    bool FindHolder(uint32_t place, uint32_t* piece) const;
    bool MovePlace(uint32_t from, uint32_t to, uint32_t length);
    bool FillPlace(uint32_t place);
    bool MoveHolderAway(uint32_t place, uint32_t to, uint32_t length);
    bool FindPlace(uint32_t piece);
    void ResetToMarker(uint32_t piece);
    void MakeInactive(uint32_t piece);
    bool WriteBlock(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length);
    bool ReadWhole(uint32_t place, uint32_t length, uint32_t flags, std::vector<uint8_t>& buffer);
    bool CheckPlace(uint32_t place, uint32_t piece, uint32_t flags);
    void DataFlunked(uint32_t piece, const SHA1Hash& digest);
    void PieceFailed(uint32_t piece, bool failed);
    void MarkHttpBadPiece(uint32_t piece);
    void ClearBadMarks(uint32_t piece);
    void PieceLost(uint32_t piece);
    bool FinalCheck();
    // After a failed completion: the pieces in files the storage no longer holds are not had.
    void DropPiecesOfUnheldFiles();
    void GiveBackForFullDisk(uint32_t piece);
    std::string MakeMetaTempPath();

    StorageSession& m_session;
    FileStorage& m_storage;
    StorageWrapperSettings m_settings;
    std::vector<SHA1Hash> m_hashes;
    uint32_t m_nRequestSize = 16384;
    uint32_t m_nPieceLength = 0;
    uint32_t m_nPieces = 0;
    uint64_t m_nTotalLength = 0;
    uint64_t m_nAmountInactive = 0;
    uint64_t m_nAmountLeft = 0;
    bool m_bEndgame = false;
    bool m_bIOError = false;
    bool m_bRestart = false;
    std::vector<int32_t> m_activeRequests;
    Bitfield m_have;
    std::vector<bool> m_checked;
    std::vector<std::deque<Request>> m_inactive;
    std::map<uint32_t, uint32_t> m_places;
    std::vector<int32_t> m_failCounts;
    std::deque<uint32_t> m_holes;
    bool m_bThrottle = false;
    // Added to under the step lock (the streaming worker takes it too), taken after it.
    std::atomic<uint32_t> m_nOwedPause{0};
    bool m_bSlowCheck = false;
    bool m_bMetaEnabled = true;
    int32_t m_nBadHttpCount = 0;
    int32_t m_nLostCount = 0;
    bool m_bRecheckNeeded = false;
    std::vector<PieceRecord> m_records;
    uint32_t m_nSource = k_sourcePeer;
    std::map<uint32_t, std::vector<uint8_t>> m_buffers;
};

// The marker pair of a piece not yet cut into requests.
inline constexpr StorageWrapper::Request k_uncutMarker{1, 0};

} // namespace Velmoran::Downloader
