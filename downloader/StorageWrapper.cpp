/*
 * Keeps a download's pieces on disk and decides when each counts as had. A piece may lie away from
 * its own position: m_places maps a piece to the piece-sized place that holds its bytes, and
 * m_holes lists free places. Initialize fills both from what is on disk; then NewRequest hands out
 * blocks, PieceCameIn stores and hashes them, and FinalCheck ends the download. m_nAmountLeft
 * counts bytes not yet had and m_nAmountInactive bytes not yet asked for, so code that gains or
 * loses a piece must keep both in step with the have bits and queues.
 */
#include "downloader/StorageWrapperInternal.h"

#include "core/Digest.h"
#include "core/Error.h"
#include "core/FileStack.h"
#include "core/Thread.h"
#include "downloader/DownloaderClockInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace Velmoran::Downloader
{

namespace
{
constexpr uint32_t k_failLimit = 3;
constexpr uint32_t k_httpBarMs = 3600000;
constexpr uint32_t k_httpLongBarMs = 10800000;

SHA1Hash DigestOf(const uint8_t* data, size_t length)
{
    SHA1Hash digest{};
    SHA1OfBuffer(digest.data(), data, length);
    return digest;
}

// The pattern must hold exactly one integer conversion. Text beyond 199 characters is cut off.
std::string Format(const char* pattern, uint32_t value)
{
    char line[200];
    std::snprintf(line, sizeof line, pattern, value);
    return line;
}

// A used-up quota counts as a full disk too, since in both cases the write can succeed later once
// room is made.
bool IsFullDisk(int32_t code)
{
    return code == File::CodeFromErrno(ENOSPC) || code == File::CodeFromErrno(EDQUOT);
}
} // namespace

StorageWrapper::StorageWrapper(StorageSession& session, FileStorage& storage) : m_session(session), m_storage(storage)
{
}

// Does not sleep. While throttled it adds the time to m_nOwedPause; otherwise the call has no
// effect.
void StorageWrapper::Pause(uint32_t milliseconds)
{
    if (m_bThrottle)
    {
        m_nOwedPause += milliseconds;
    }
}

// The last piece takes what remains: 100000 bytes in pieces of 32768 make four pieces, the last
// 100000 - 3 * 32768 = 1696 long. There must be at least one piece, or m_nPieces - 1 wraps around.
uint32_t StorageWrapper::GetPieceLength(uint32_t piece) const
{
    if (piece + 1 < m_nPieces)
    {
        return m_nPieceLength;
    }
    return static_cast<uint32_t>(m_nTotalLength - static_cast<uint64_t>(m_nPieces - 1) * m_nPieceLength);
}

bool StorageWrapper::Initialize(const std::vector<SHA1Hash>& hashes, const StorageWrapperSettings& settings)
{
    m_settings = settings;
    m_hashes = hashes;
    m_nRequestSize = settings.requestSize != 0 ? settings.requestSize : 16384;
    m_nPieceLength = settings.pieceLength;
    m_nPieces = static_cast<uint32_t>(hashes.size());
    m_nTotalLength = m_storage.GetTotalLength();
    m_nAmountInactive = m_nTotalLength;
    m_nAmountLeft = m_nTotalLength;
    m_bEndgame = m_bIOError = m_bRestart = m_bRecheckNeeded = false;
    m_nBadHttpCount = m_nLostCount = 0;
    m_nSource = k_sourcePeer;
    m_activeRequests.assign(m_nPieces, 0);
    m_failCounts.assign(m_nPieces, 0);
    m_checked.assign(m_nPieces, settings.checkHashes);
    m_records.assign(m_nPieces, {});
    // Each piece starts as one marker instead of a list of blocks; NewRequest cuts it when the
    // piece is first asked for.
    m_inactive.assign(m_nPieces, std::deque<Request>{k_uncutMarker});
    m_have = Bitfield(static_cast<int32_t>(m_nPieces));
    m_places.clear();
    m_holes.clear();
    m_buffers.clear();
    m_bThrottle = m_bSlowCheck = settings.background;
    m_bMetaEnabled = settings.metaEnabled;
    StorageStatus& status = m_session.Status();
    status.pieceCount = m_nPieces;
    if (m_nPieces == 0)
    {
        m_session.OnDownloadComplete();
        return true;
    }
    status.state = k_stateChecking;
    // The scan of the disk below runs only when the saved metadata could not be used.
    if (!LoadMetaData())
    {
        std::map<SHA1Hash, std::vector<uint32_t>> targets;
        for (uint32_t i = 0; i < m_nPieces; ++i)
        {
            if (IsHolePlace(i))
            {
                // Pieces whose own place is a hole, grouped by hash. When the scan meets such a
                // piece's bytes in another place, it can claim them from here; pieces with equal
                // content share one list.
                targets[m_hashes[i]].push_back(i);
            }
        }
        std::vector<uint8_t> buffer(m_nPieceLength);
        const uint32_t last = m_nPieces - 1;
        const uint32_t shortLength = GetPieceLength(last);
        DownloaderLog log;
        log.Open(m_session.LogFolder(), "storageinit.log");
        const bool checking = settings.checkHashes || m_storage.IsStreamingMode();
        for (uint32_t i = 0; i < m_nPieces && (settings.stop == nullptr || !*settings.stop); ++i)
        {
            if (!WasPreallocated(i))
            {
                // A place with bytes in a hidden file cannot hold another piece's data: it is
                // kept for its own piece, to be written in place.
                if (IsHolePlace(i))
                {
                    m_holes.push_back(i);
                }
                else
                {
                    m_places[i] = i;
                }
                continue;
            }
            if (!checking)
            {
                // Taken as had on trust, with the checked mark left off, so GetPiece hashes the
                // piece before it first hands out data from it.
                MarkGot(i, i, false);
                continue;
            }
            if (!m_storage.HasExistingData())
            {
                // Nothing was there before, so there is nothing to hash: each place goes to its
                // own piece, still to be downloaded.
                m_places[i] = i;
                continue;
            }
            const uint32_t length = GetPieceLength(i);
            if (m_storage.IsStreamingMode())
            {
                // In streaming mode a piece is looked for only in its own place; the search for
                // moved data further down is skipped.
                m_places[i] = i;
                if (settings.checkHashes)
                {
                    if (ReadWhole(i, length, k_readStreamingCheck, buffer) &&
                        DigestOf(buffer.data(), length) == m_hashes[i])
                    {
                        MarkGot(i, i, true);
                    }
                    ReportProgress();
                }
                continue;
            }
            Thread::Sleep(m_bSlowCheck ? 250 : 1);
            // A short read is unknown data: zero-filled or stale bytes must never pass as a piece.
            if (!ReadWhole(i, length, k_readCheck, buffer))
            {
                m_places[i] = i;
                log.Write(ToDecimalString(i) + "\tunreadable");
                ReportProgress();
                continue;
            }
            // Two digests come from one pass: one over the first shortLength bytes, in case the
            // place holds the shorter last piece, and one over the whole. The context is copied
            // before SHA1Final because finishing a digest changes it.
            SHA1Context context;
            SHA1Init(&context);
            SHA1Update(&context, buffer.data(), std::min(shortLength, length));
            SHA1Context full = context;
            SHA1Hash shortHash{};
            SHA1Final(&context, shortHash.data());
            if (length > shortLength)
            {
                SHA1Update(&full, buffer.data() + shortLength, length - shortLength);
            }
            SHA1Hash fullHash{};
            SHA1Final(&full, fullHash.data());
            log.Write(ToDecimalString(i) + "\t" + BytesToHex(m_hashes[i].data(), 20) + " " +
                      BytesToHex(fullHash.data(), 20) + " " + BytesToHex(shortHash.data(), 20));
            auto target = targets.find(fullHash);
            if (fullHash == m_hashes[i])
            {
                MarkGot(i, i, settings.checkHashes);
            }
            else if (target != targets.end() && !target->second.empty() &&
                     GetPieceLength(target->second.back()) == length)
            {
                // Popped so that a second place with the same bytes goes to another piece of equal
                // hash, or to none. The equal-length test before it keeps the short last piece
                // from being matched with a full place.
                uint32_t j = target->second.back();
                target->second.pop_back();
                MarkGot(j, i, settings.checkHashes);
            }
            else if (!DoIHave(last) && shortHash == m_hashes[last] && (i == last || IsHolePlace(last)))
            {
                MarkGot(last, i, settings.checkHashes);
            }
            else
            {
                // Unknown bytes: the place stays with its own piece, which is downloaded over
                // them.
                m_places[i] = i;
            }
            ReportProgress();
        }
    }
    // Everything was found on disk. Completion is reported only after the storage has completed
    // its files; if that fails, the pieces it does not hold are counted as missing again.
    if (m_nAmountLeft == 0)
    {
        RefreshStatus();
        if (!m_storage.Complete())
        {
            m_bIOError = true;
            DropPiecesOfUnheldFiles();
            return false;
        }
        m_session.OnDownloadComplete();
    }
    return true;
}

bool StorageWrapper::IsHolePlace(uint32_t place) const
{
    return !WasPreallocated(place) &&
           !m_storage.TouchesHiddenFile(static_cast<int64_t>(place) * m_nPieceLength, GetPieceLength(place));
}

bool StorageWrapper::WasPreallocated(uint32_t piece) const
{
    return m_storage.WasPreallocated(static_cast<int64_t>(piece) * m_nPieceLength, GetPieceLength(piece));
}

// A length of 0 means the whole place, which is why GetPiece leaves out the read for an empty
// request: it would write a full piece into the destination. The offset counts from the start of
// the place.
int32_t StorageWrapper::ReadPlace(uint32_t place, void* buffer, int64_t offset, uint32_t length, uint32_t flags)
{
    uint32_t count = length != 0 ? length : GetPieceLength(place);
    return m_storage.Read(static_cast<int64_t>(place) * m_nPieceLength + offset, buffer, static_cast<int32_t>(count),
                          flags);
}

std::string StorageWrapper::ReadPlaceString(uint32_t place, int64_t offset, uint32_t length, uint32_t flags)
{
    uint32_t count = length != 0 ? length : GetPieceLength(place);
    return m_storage.ReadString(static_cast<int64_t>(place) * m_nPieceLength + offset, static_cast<int32_t>(count),
                                flags);
}

// True only when every byte asked for was read. The buffer grows when needed but does not shrink,
// so callers must hash by length and not by the buffer's size.
bool StorageWrapper::ReadWhole(uint32_t place, uint32_t length, uint32_t flags, std::vector<uint8_t>& buffer)
{
    if (buffer.size() < length)
    {
        buffer.resize(length);
    }
    return ReadPlace(place, buffer.data(), 0, length, flags) == static_cast<int32_t>(length);
}

void StorageWrapper::RefreshStatus()
{
    StorageStatus& status = m_session.Status();
    status.left = m_nAmountLeft;
    status.leftCopy = m_nAmountLeft;
    // An empty download counts as 100 percent, which also avoids dividing by zero.
    status.percent = m_nTotalLength == 0
                         ? 100.0f
                         : static_cast<float>((1.0 - static_cast<double>(m_nAmountLeft) /
                                                         static_cast<double>(m_nTotalLength)) *
                                              100.0);
}

void StorageWrapper::ReportProgress()
{
    RefreshStatus();
    m_session.PublishStatus();
}

void StorageWrapper::MarkGot(uint32_t piece, uint32_t place, bool checked)
{
    m_places[piece] = place;
    MarkHave(piece, checked);
}

// Takes the piece off both totals, as it was found and not asked for. PieceCameIn updates its
// counts itself, because blocks handed out by NewRequest have already left the inactive amount.
void StorageWrapper::MarkHave(uint32_t piece, bool checked)
{
    uint32_t length = GetPieceLength(piece);
    m_have.Set(static_cast<int32_t>(piece), true);
    m_session.Status().haveAnnouncements.push_back(static_cast<int32_t>(piece));
    m_nAmountLeft -= length;
    m_nAmountInactive -= length;
    m_inactive[piece].clear();
    m_checked[piece] = checked;
    m_session.Status().left = m_nAmountLeft;
}

void StorageWrapper::MakeInactive(uint32_t piece)
{
    std::deque<Request> list;
    uint32_t length = GetPieceLength(piece);
    uint32_t x = 0;
    // The strict comparison leaves the final block for after the loop, so it is never empty. With
    // requests of 16384, a piece of 40000 gives blocks of 16384, 16384 and 7232, and one of 32768
    // gives exactly two. The sum is taken in 64 bits so that it cannot wrap.
    for (; static_cast<uint64_t>(x) + m_nRequestSize < length; x += m_nRequestSize)
    {
        list.emplace_back(x, m_nRequestSize);
    }
    list.emplace_back(x, length - x);
    m_inactive[piece] = std::move(list);
}

StorageWrapper::Request StorageWrapper::NewRequest(uint32_t piece)
{
    auto& list = m_inactive[piece];
    if (list.size() == 1 && list.front() == k_uncutMarker)
    {
        MakeInactive(piece);
    }
    // All blocks are out already. The pair {0, 0} tells the caller so, and no count is changed.
    if (list.empty())
    {
        return {0, 0};
    }
    ++m_activeRequests[piece];
    Request request = list.front();
    list.pop_front();
    m_nAmountInactive -= request.second;
    // Endgame begins when the last queued block of the whole download is handed out. A block given
    // back through RequestLost does not end it.
    if (!m_bEndgame && m_nAmountInactive == 0)
    {
        m_bEndgame = true;
    }
    return request;
}

// Queues a block again that was asked for and did not arrive. For a piece already back at its
// marker the active count must stay untouched as well: GiveBackForFullDisk has set it to 0, and a
// further decrement would take it below.
void StorageWrapper::RequestLost(uint32_t piece, uint32_t begin, uint32_t length)
{
    // A piece given back whole (a full disk) is uncut again: its marker already stands for
    // every block still out.
    if (m_inactive[piece].size() == 1 && m_inactive[piece].front() == k_uncutMarker)
        return;
    m_inactive[piece].emplace_back(begin, length);
    m_nAmountInactive += length;
    --m_activeRequests[piece];
}

uint32_t StorageWrapper::CountInactiveRequests(uint32_t piece) const
{
    const auto& list = m_inactive[piece];
    if (list.size() == 1 && list.front() == k_uncutMarker)
    {
        // A flat figure for an uncut piece, not its real number of blocks.
        return 100;
    }
    return static_cast<uint32_t>(list.size());
}

// A piece without bad HTTP marks is allowed at once; a marked one has to wait until the retry time
// set by MarkHttpBadPiece.
bool StorageWrapper::IsHttpPieceAllowed(uint32_t piece) const
{
    const PieceRecord& record = m_records[piece];
    return record.badHttpCount < 1 || TickMilliseconds() >= record.retryTime;
}

bool StorageWrapper::IsHole(uint32_t place) const
{
    for (uint32_t hole : m_holes)
    {
        if (hole == place)
        {
            return true;
        }
    }
    return false;
}

// Searches the map backwards, from place to piece, by walking all entries. When nothing holds the
// place, the output is left as it was.
bool StorageWrapper::FindHolder(uint32_t place, uint32_t* piece) const
{
    for (const auto& [p, k] : m_places)
    {
        if (k == place)
        {
            *piece = p;
            return true;
        }
    }
    return false;
}

// Writes 0xFF over the place in steps of the request size, the last one cut to the piece's length.
// FindPlace needs it for a place whose bytes did not exist before.
bool StorageWrapper::FillPlace(uint32_t place)
{
    uint32_t length = GetPieceLength(place);
    std::vector<uint8_t> chunk(m_nRequestSize, 0xFF);
    for (uint32_t x = 0; x < length; x += m_nRequestSize)
    {
        Pause(20);
        uint32_t count = std::min(m_nRequestSize, length - x);
        if (!m_storage.Write(static_cast<int64_t>(place) * m_nPieceLength + x, chunk.data(),
                             static_cast<int32_t>(count)))
        {
            return false;
        }
    }
    return true;
}

// Copies and leaves the source bytes alone. Until the caller changes m_places the old entry is
// still good, which is what lets FindPlace undo a failed move by restoring the map.
bool StorageWrapper::MovePlace(uint32_t from, uint32_t to, uint32_t length)
{
    std::vector<uint8_t> buffer;
    if (!ReadWhole(from, length, k_readCheck, buffer))
    {
        return false;
    }
    return m_storage.Write(static_cast<int64_t>(to) * m_nPieceLength, buffer.data(), static_cast<int32_t>(length));
}

// Frees a piece's own place by copying the bytes found there to another one. The parameter place
// serves as piece number too: that piece gets its own place, and the former holder is pointed at
// the copy. The map changes only after the copy has succeeded.
bool StorageWrapper::MoveHolderAway(uint32_t place, uint32_t to, uint32_t length)
{
    uint32_t holder = 0;
    FindHolder(place, &holder);
    Pause(100);
    if (!MovePlace(place, to, length))
    {
        return false;
    }
    m_places[place] = place;
    m_places[holder] = to;
    return true;
}

// Gives an arriving piece a place, moving stored data towards its own position on the way. Say
// piece 5 arrives and the first hole is 2, with no data for piece 2. If place 5 is a hole as well,
// piece 5 goes into place 2; if place 5 holds piece 9, those bytes move to place 2 and piece 5
// gets place 5. Fails when there are no holes.
bool StorageWrapper::FindPlace(uint32_t piece)
{
    if (m_holes.empty())
    {
        return false;
    }
    uint32_t n = m_holes.front();
    m_holes.pop_front();
    auto saved = m_places;
    // The place to hand back when a move fails: whatever is not yet holding moved data.
    uint32_t giveBack = n;
    bool moved = true;
    auto own = m_places.find(n);
    if (own == m_places.end())
    {
        if (IsHole(piece) || piece == n)
        {
            if (!m_storage.WasPreallocated(static_cast<int64_t>(n) * m_nPieceLength, GetPieceLength(n)))
            {
                moved = FillPlace(n);
            }
            if (moved)
            {
                m_places[piece] = n;
            }
        }
        else
        {
            moved = MoveHolderAway(piece, n, GetPieceLength(n));
        }
    }
    else
    {
        // Piece n is stored elsewhere, so it is brought home first and its old place becomes the
        // free one. With n = 2 stored in place 7, piece 2 moves to place 2 and place 7 can take
        // the arriving piece, or the data that sits in that piece's own place.
        uint32_t oldpos = own->second;
        Pause(100);
        std::vector<uint8_t> buffer;
        uint32_t length = GetPieceLength(n);
        moved = ReadWhole(oldpos, length, k_readCheck, buffer);
        if (moved)
        {
            // The bytes are in memory anyway, so a piece counted as had is hashed before it moves.
            // A mismatch marks it lost, but the move goes on, so the piece keeps a place to be
            // downloaded into.
            if (DoIHave(n) && DigestOf(buffer.data(), length) != m_hashes[n])
            {
                m_session.AddMessage(k_messageBrokenPiece);
                PieceLost(n);
            }
            Pause(100);
            moved = m_storage.Write(static_cast<int64_t>(n) * m_nPieceLength, buffer.data(),
                                    static_cast<int32_t>(length));
        }
        if (moved)
        {
            m_places[n] = n;
            // The first move is finished and has to outlast a failure of the second, so the map to
            // fall back on is taken again here.
            saved = m_places;
            // Place n now holds n's data; oldpos is the free place from here on.
            giveBack = oldpos;
            if (oldpos != piece && !IsHole(piece))
            {
                moved = MoveHolderAway(piece, oldpos, GetPieceLength(piece));
            }
            else
            {
                m_places[piece] = oldpos;
            }
        }
    }
    if (!moved)
    {
        // Back to the last map that matches the disk. The free place returns to the front of the
        // holes, so the next attempt tries it first.
        m_places = std::move(saved);
        m_holes.push_front(giveBack);
        m_bIOError = true;
        GiveBackForFullDisk(piece);
        return false;
    }
    return true;
}

// Acts only when the storage's last error is a full disk; after another error the piece's queue
// and counts stay as they are.
void StorageWrapper::GiveBackForFullDisk(uint32_t piece)
{
    if (!IsFullDisk(m_storage.GetLastError()))
    {
        return;
    }
    // The disk filled up: the piece is fetched again once there is room, with no blame on anyone.
    ResetToMarker(piece);
    m_activeRequests[piece] = 0;
}

void StorageWrapper::ResetToMarker(uint32_t piece)
{
    // Only what is not still queued goes back to the amount inactive.
    uint64_t pending = 0;
    auto& list = m_inactive[piece];
    if (!(list.size() == 1 && list.front() == k_uncutMarker))
    {
        for (const Request& request : list)
        {
            pending += request.second;
        }
    }
    list.assign(1, k_uncutMarker);
    // Blocks still queued were never taken off the amount, so they must not be added twice. For a
    // cut piece of 40000 with a block of 7232 still queued, 40000 - 7232 = 32768 goes back.
    m_nAmountInactive += GetPieceLength(piece) - pending;
    m_buffers.erase(piece);
}

// Gathers the blocks of a piece in memory and writes them in one go, so true can also mean that a
// block is only held so far. A block covering the whole piece skips the buffer. The piece must
// have its place by now.
bool StorageWrapper::WriteBlock(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length)
{
    int64_t offset = static_cast<int64_t>(m_places[piece]) * m_nPieceLength;
    uint32_t pieceLength = GetPieceLength(piece);
    if (begin == 0 && length == pieceLength)
    {
        m_buffers.erase(piece);
        return m_storage.Write(offset, data, static_cast<int32_t>(length));
    }
    auto& buffer = m_buffers[piece];
    if (buffer.empty())
    {
        buffer.assign(pieceLength, 0);
    }
    std::memcpy(buffer.data() + begin, data, length);
    // Nothing queued and nothing outstanding means this was the last block. PieceCameIn has to
    // lower the active count before calling, or the buffer would not be written here.
    if (m_inactive[piece].empty() && m_activeRequests[piece] <= 0)
    {
        bool written = m_storage.Write(offset, buffer.data(), static_cast<int32_t>(pieceLength));
        m_buffers.erase(piece);
        return written;
    }
    return true;
}

// Takes in a block or whole piece: finds it a place, stores it, and once the piece is complete
// checks its hash. True means that the data was accepted or the piece was already had; false
// covers a bad range, a failed write and a failed hash. For the piece that brings the amount left
// to 0, the result is that of FinalCheck.
bool StorageWrapper::PieceCameIn(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length,
                                 bool alreadyStored)
{
    if (piece >= m_nPieces)
    {
        return false;
    }
    if (DoIHave(piece))
    {
        return true;
    }
    const uint32_t pieceLength = GetPieceLength(piece);
    // A block must lie inside its piece, whoever sent it.
    if (static_cast<uint64_t>(begin) + length > pieceLength)
    {
        return false;
    }
    if (!alreadyStored && m_places.find(piece) == m_places.end() && !FindPlace(piece))
    {
        return false;
    }
    Pause(100);
    if (m_nSource == k_sourcePeer)
    {
        --m_activeRequests[piece];
    }
    else if (m_nSource == k_sourceHttp)
    {
        SHA1Hash digest = DigestOf(data, length);
        // The same wrong bytes as last time are turned away before they are written. Passing the
        // stored digest makes DataFlunked see a repeat and bar the piece from HTTP for a while.
        if (digest == m_records[piece].badDigest)
        {
            m_session.AddMessage(k_messageBadPieces);
            DataFlunked(piece, m_records[piece].badDigest);
            return false;
        }
        // HTTP data has to be a whole piece; a shorter body counts as a bad piece.
        if (length != pieceLength)
        {
            DataFlunked(piece, digest);
            return false;
        }
    }
    if (!alreadyStored && !WriteBlock(piece, begin, data, length))
    {
        m_bIOError = true;
        GiveBackForFullDisk(piece);
        return false;
    }
    // More blocks are still to come, so there is nothing to hash yet.
    if (length != pieceLength && (!m_inactive[piece].empty() || m_activeRequests[piece] > 0))
    {
        m_session.CheckDiskSpace();
        return true;
    }
    std::vector<uint8_t> buffer;
    // Hashed from what the storage returns and not from the arriving data, so a bad write is
    // noticed too. A failed read takes the same path as a wrong hash.
    bool read = ReadWhole(m_places[piece], pieceLength, k_readArrived, buffer);
    SHA1Hash digest = DigestOf(buffer.data(), read ? pieceLength : 0);
    if (!read || digest != m_hashes[piece])
    {
        DataFlunked(piece, digest);
        return false;
    }
    m_have.Set(static_cast<int32_t>(piece), true);
    m_session.Status().haveAnnouncements.push_back(static_cast<int32_t>(piece));
    m_inactive[piece].clear();
    m_checked[piece] = true;
    m_nAmountLeft -= pieceLength;
    RefreshStatus();
    ClearBadMarks(piece);
    if (m_nAmountLeft == 0)
    {
        return FinalCheck();
    }
    m_session.CheckDiskSpace();
    return true;
}

// Copies part of a piece for upload and refuses a range that leaves the piece. Testing begin first
// keeps pieceLength - begin from wrapping.
bool StorageWrapper::GetPiece(uint32_t piece, uint32_t begin, uint32_t length, uint8_t* destination)
{
    if (piece >= m_nPieces || !DoIHave(piece))
    {
        return false;
    }
    const uint64_t pieceLength = GetPieceLength(piece);
    if (begin > pieceLength || length > pieceLength - begin)
    {
        return false;
    }
    uint32_t place = m_places[piece];
    // Hashed in full once before its first use. If the bytes no longer match, the piece is lost
    // and fetched again; if they do, later calls read just the part they need.
    if (!m_checked[piece])
    {
        std::vector<uint8_t> buffer;
        bool read = ReadWhole(place, static_cast<uint32_t>(pieceLength), k_readCheck, buffer);
        if (!read || DigestOf(buffer.data(), pieceLength) != m_hashes[piece])
        {
            m_session.AddMessage(k_messageBrokenPiece);
            PieceLost(piece);
            return false;
        }
        m_checked[piece] = true;
        std::memcpy(destination, buffer.data() + begin, length);
        return true;
    }
    // A short read leaves nothing unread in the buffer a peer is sent.
    if (length != 0 && ReadPlace(place, destination, begin, length, k_readUpload) != static_cast<int32_t>(length))
    {
        std::memset(destination, 0, length);
        return false;
    }
    return true;
}

std::vector<uint32_t> StorageWrapper::GetPiecesForStreamRange(const File::FileHandle* handle, int64_t offset,
                                                              uint32_t length) const
{
    std::vector<uint32_t> pieces;
    int64_t global = 0;
    if (length == 0 || m_nPieceLength == 0 || !m_storage.FindGlobalOffset(handle, offset, &global))
    {
        return pieces;
    }
    const int64_t plen = m_nPieceLength;
    // Both ends are rounded down to a piece, and the - 1 keeps a range that stops at a boundary
    // out of the next one. With pieces of 32768, a range of 10000 bytes from global offset 30000
    // ends at 39999 and gives pieces 0 and 1.
    for (int64_t p = global / plen; p <= (global + length - 1) / plen; ++p)
    {
        pieces.push_back(static_cast<uint32_t>(p));
    }
    return pieces;
}

void StorageWrapper::PieceFailed(uint32_t piece, bool failed)
{
    ResetToMarker(piece);
    // Set for arriving data that failed its check. PieceLost passes false, because there the bytes
    // had been accepted earlier.
    if (failed)
    {
        m_session.Unaccount(GetPieceLength(piece));
    }
}

void StorageWrapper::DataFlunked(uint32_t piece, const SHA1Hash& digest)
{
    ++m_failCounts[piece];
    // The message appears from the fourth failure of the same piece on.
    if (m_failCounts[piece] > static_cast<int32_t>(k_failLimit))
    {
        m_session.AddMessage(k_messageBadPieces);
    }
    PieceFailed(piece, true);
    if (m_settings.testMode)
    {
        m_session.LogLine(Format("Bad piece %d\n", piece), 1, "downloader-testmode.log");
    }
    if (m_nSource != k_sourceHttp)
    {
        return;
    }
    m_session.LogLine(Format("Bad piece(%d) was found from HTTP.\n", piece));
    PieceRecord& record = m_records[piece];
    // The same bad digest twice points to the server's copy, so only this piece is barred. A new
    // digest is remembered and counted for the whole download.
    if (digest == record.badDigest)
    {
        MarkHttpBadPiece(piece);
        return;
    }
    record.badDigest = digest;
    // The third count bars every piece from HTTP. Each piece's own count rises by two here, once
    // inside MarkHttpBadPiece and once after it, and the shared count starts again from 0.
    if (++m_nBadHttpCount > 2)
    {
        m_session.LogLine("Found many of bad pieces through HttpDirect...\n");
        for (uint32_t p = 0; p < m_nPieces; ++p)
        {
            MarkHttpBadPiece(p);
            ++m_records[p].badHttpCount;
        }
        m_nBadHttpCount = 0;
    }
}

void StorageWrapper::MarkHttpBadPiece(uint32_t piece)
{
    PieceRecord& record = m_records[piece];
    record.retryTime = TickMilliseconds() + k_httpBarMs;
    // Tested before the count is raised: marks made at counts 0, 1 and 2 bar the piece for one
    // hour, later ones for one hour plus three.
    if (record.badHttpCount > 2)
    {
        record.retryTime += k_httpLongBarMs;
        m_session.LogLine(
            Format("The bad piece(%d) was found three times and more from the HTTP direct server...\n", piece));
    }
    ++record.badHttpCount;
}

void StorageWrapper::ClearBadMarks(uint32_t piece)
{
    PieceRecord& record = m_records[piece];
    if (record.badHttpCount != 0)
    {
        record.badHttpCount = 0;
        // The shared count can already be 0 while pieces still carry marks, because DataFlunked
        // resets it after barring them all.
        if (m_nBadHttpCount > 0)
        {
            --m_nBadHttpCount;
        }
        if (m_nBadHttpCount == 0)
        {
            m_session.RemoveMessage(k_messageBadPieces);
        }
    }
    if (record.lostCount != 0)
    {
        record.lostCount = 0;
        if (m_nLostCount > 0)
        {
            --m_nLostCount;
        }
        if (m_nLostCount == 0)
        {
            m_session.RemoveMessage(k_messageBrokenPiece);
        }
    }
}

// Turns a piece that was had into one to download again. It must be called only for a piece
// counted as had, or its length would be added to the amount left twice. The entry in m_places is
// kept, so the new data goes to the same place.
void StorageWrapper::PieceLost(uint32_t piece)
{
    PieceFailed(piece, false);
    // The complement marks a loss in the same list that announces gains: losing piece 5 adds -6,
    // and piece 0 gives -1, so a loss is always negative.
    m_session.Status().haveAnnouncements.push_back(~static_cast<int32_t>(piece));
    m_nAmountLeft += GetPieceLength(piece);
    RefreshStatus();
    m_have.Set(static_cast<int32_t>(piece), false);
    if (!m_settings.restartOnRehash)
    {
        m_session.LogLine(Format("A broken piece is found(%d)...\n", piece));
    }
    else
    {
        m_bRestart = true;
        m_session.LogLine(Format("A broken piece is found. restarting(%d)...\n", piece));
    }
    m_session.RefetchPiece(piece);
    m_bMetaEnabled = false;
    m_bRecheckNeeded = true;
    // m_nLostCount counts pieces and not losses, so a piece lost again before it is replaced adds
    // nothing.
    if (++m_records[piece].lostCount == 1)
    {
        ++m_nLostCount;
    }
}

// Runs when nothing is left to download. If a piece was lost along the way, the pieces not yet
// hashed are read and checked first; then the storage completes its files and the session is told.
bool StorageWrapper::FinalCheck()
{
    StorageStatus& status = m_session.Status();
    if (m_bRecheckNeeded)
    {
        status.state = k_stateFinalCheck;
        status.checkPercent = 0;
        // Progress is published about ten times, and at least every 50 pieces: 95 pieces give a
        // step of 9, 1000 give 50. Fewer than 10 give 0, which is tested before the modulo and
        // reports at every piece.
        uint32_t step = std::min<uint32_t>(m_nPieces / 10, 50);
        std::vector<uint8_t> buffer;
        for (uint32_t i = 0; i < m_nPieces; ++i)
        {
            if (step == 0 || i % step == 0)
            {
                status.checkPercent = static_cast<int32_t>(static_cast<uint64_t>(i) * 100 / m_nPieces);
                m_session.PublishStatus();
                Thread::Sleep(m_bSlowCheck ? 250 : 10);
            }
            if (m_checked[i])
            {
                continue;
            }
            uint32_t length = GetPieceLength(i);
            if (!ReadWhole(i, length, k_readCheck, buffer) || DigestOf(buffer.data(), length) != m_hashes[i])
            {
                m_session.AddMessage(k_messageBrokenPiece);
                PieceLost(i);
                RefreshStatus();
            }
        }
        // Cleared after the loop because PieceLost sets it again inside. Lost pieces are hashed
        // when they arrive anew, so they need no second pass.
        m_bRecheckNeeded = false;
        if (m_nAmountLeft != 0)
        {
            // There are blocks to hand out again, so endgame ends and the download goes on.
            m_bEndgame = false;
            return false;
        }
        m_session.RemoveMessage(k_messageBrokenPiece);
        status.checkPercent = 100;
        m_session.PublishStatus();
    }
    // Completion is reported only once every file has its final name.
    if (!m_storage.Complete())
    {
        m_bIOError = true;
        DropPiecesOfUnheldFiles();
        return false;
    }
    m_session.OnDownloadComplete();
    m_session.MarkCompleted();
    return true;
}

// A file refused at completion (or not reopened) holds bytes the download no longer has at its
// names: counted as had, the failed run would report itself whole.
void StorageWrapper::DropPiecesOfUnheldFiles()
{
    for (uint32_t piece = 0; piece < m_nPieces; ++piece)
    {
        if (!DoIHave(piece))
            continue;
        const auto place = m_places.find(piece);
        const uint32_t length = GetPieceLength(piece);
        // A piece without an entry in m_places is taken to lie at its own number.
        const int64_t offset = static_cast<int64_t>(place == m_places.end() ? piece : place->second) * m_nPieceLength;
        if (m_storage.HoldsRange(offset, length))
            continue;
        // Only the have bit and the amount left change. Unlike PieceLost, this neither announces
        // the loss nor queues the piece to be fetched again.
        m_have.Set(static_cast<int32_t>(piece), false);
        m_nAmountLeft += length;
    }
    RefreshStatus();
}

} // namespace Velmoran::Downloader
