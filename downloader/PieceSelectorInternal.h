// Chooses the piece to request next from a peer: a piece already started, then (while fewer than
// the cutoff are complete) one from a random order, then the pieces the streaming layer asked for
// urgently, then the rarest. Pieces sit in levels by how many connected peers have them; a random
// insertion position keeps each level shuffled, so rarest-first needs no sorting.
// Threading: the session thread calls everything but AddPriority and CommitPriorities with the
// connection manager's mutex held; those two run under the session's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace Velmoran::Downloader
{

class PieceSelector
{
public:
    // True when this peer has the piece and the storage still has blocks of it to request.
    using WantTest = std::function<bool(int32_t piece)>;

    PieceSelector(int32_t pieces, int32_t rarestFirstCutoff);

    // A new selector's state for the same count; the urgent lists stay.
    void Reset();

    void GotHave(int32_t piece);
    void LostHave(int32_t piece);
    void Requested(int32_t piece, bool seed);
    void Complete(int32_t piece);
    void Uncomplete(int32_t piece);
    // The piece's data failed its check: it goes last within its level.
    void Bump(int32_t piece);
    // -1 when nothing is wanted.
    int32_t Next(const WantTest& want, bool seed);
    bool AmIComplete() const { return m_nGot == m_nPieces; }

    void AddPriority(int32_t piece);
    void CommitPriorities();

    // The urgent pieces the direct HTTP download chooses among while they last.
    bool IsPriorityDone() const { return m_bPriorityDone; }
    const std::map<uint32_t, int32_t>& Priorities() const { return m_priority; }

    // For tests: how many peers have the piece (-1 once complete).
    int32_t LevelOf(int32_t piece) const { return m_numInterests[static_cast<size_t>(piece)]; }
    int32_t Got() const { return m_nGot; }
    // For tests: the pieces that `level` peers have, in the order they are picked.
    const std::vector<int32_t>& PiecesAtLevel(int32_t level) const { return m_interests[static_cast<size_t>(level)]; }

private:
    void MoveToLevel(int32_t piece, int32_t level);
    void RemoveFromLevel(int32_t piece);

    int32_t m_nPieces;
    int32_t m_nRarestFirstCutoff;
    int32_t m_nGot = 0;
    std::vector<std::vector<int32_t>> m_interests;
    std::vector<uint32_t> m_posInInterests;
    std::vector<int32_t> m_numInterests;
    std::vector<int32_t> m_started;
    std::vector<int32_t> m_seedStarted;
    std::vector<int32_t> m_scrambled;
    std::map<uint32_t, int32_t> m_priority;
    std::map<uint32_t, int32_t> m_pendingPriority;
    bool m_bPriorityDone = true;
};

} // namespace Velmoran::Downloader
