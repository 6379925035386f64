/*
 * Chooses the piece to request next, from a count of the peers that have each unfinished piece.
 * m_interests holds one list of pieces for each count; m_numInterests gives a piece's list and
 * m_posInInterests its place there, and the three must change together. A count of -1 marks a
 * finished piece, which is in no list. Next tries started pieces, then a random order while few
 * pieces are finished, then priorities, then the rarest.
 */
#include "downloader/PieceSelectorInternal.h"

#include "downloader/UtilitiesInternal.h"

#include <algorithm>

namespace Velmoran::Downloader
{

namespace
{
bool Contains(const std::vector<int32_t>& list, int32_t piece)
{
    return std::find(list.begin(), list.end(), piece) != list.end();
}

void Erase(std::vector<int32_t>& list, int32_t piece)
{
    auto found = std::find(list.begin(), list.end(), piece);
    if (found != list.end())
    {
        list.erase(found);
    }
}

bool HasValue(const std::map<uint32_t, int32_t>& map, int32_t piece)
{
    return std::any_of(map.begin(), map.end(), [piece](const auto& entry) { return entry.second == piece; });
}
} // namespace

PieceSelector::PieceSelector(int32_t pieces, int32_t rarestFirstCutoff)
    : m_nPieces(pieces > 0 ? pieces : 0), m_nRarestFirstCutoff(rarestFirstCutoff)
{
    Reset();
}

void PieceSelector::Reset()
{
    size_t count = static_cast<size_t>(m_nPieces);
    m_nGot = 0;
    m_interests.assign(1, {});
    m_interests[0].resize(count);
    m_posInInterests.resize(count);
    m_numInterests.assign(count, 0);
    for (size_t i = 0; i < count; ++i)
    {
        m_interests[0][i] = static_cast<int32_t>(i);
        m_posInInterests[i] = static_cast<uint32_t>(i);
    }
    m_started.clear();
    m_seedStarted.clear();
    // One random order, kept until the next Reset, so that calls of Next for different peers walk
    // the pieces alike.
    m_scrambled.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        m_scrambled[i] = static_cast<int32_t>(i);
    }
    for (size_t i = count; i > 1; --i)
    {
        std::swap(m_scrambled[i - 1], m_scrambled[static_cast<size_t>(RandomBelow(static_cast<int32_t>(i)))]);
    }
}

// Fills the gap with the list's last piece, so no other place changes: taking 4 from {4, 9, 2}
// gives {2, 9}, with 2 now at place 0. The removed piece's own entries stay stale until the caller
// sets them.
void PieceSelector::RemoveFromLevel(int32_t piece)
{
    auto& level = m_interests[static_cast<size_t>(m_numInterests[static_cast<size_t>(piece)])];
    uint32_t position = m_posInInterests[static_cast<size_t>(piece)];
    int32_t last = level.back();
    level[position] = last;
    m_posInInterests[static_cast<size_t>(last)] = position;
    level.pop_back();
}

// Puts the piece at a random place in the target list, which must exist, and moves the piece found
// there to the end. Next takes the first wanted piece of a list, so plain appending would favour
// early arrivals.
void PieceSelector::MoveToLevel(int32_t piece, int32_t target)
{
    RemoveFromLevel(piece);
    auto& level = m_interests[static_cast<size_t>(target)];
    size_t n = level.size();
    size_t p = static_cast<size_t>(RandomBelow(static_cast<int32_t>(n + 1)));
    if (p >= n)
    {
        level.push_back(piece);
        m_posInInterests[static_cast<size_t>(piece)] = static_cast<uint32_t>(n);
    }
    else
    {
        int32_t displaced = level[p];
        level.push_back(displaced);
        m_posInInterests[static_cast<size_t>(displaced)] = static_cast<uint32_t>(n);
        level[p] = piece;
        m_posInInterests[static_cast<size_t>(piece)] = static_cast<uint32_t>(p);
    }
    m_numInterests[static_cast<size_t>(piece)] = target;
}

void PieceSelector::GotHave(int32_t piece)
{
    if (piece < 0 || piece >= m_nPieces || m_numInterests[static_cast<size_t>(piece)] < 0)
    {
        return;
    }
    int32_t level = m_numInterests[static_cast<size_t>(piece)];
    // A piece in the top list needs a new one above it: with lists 0 to 2, a piece at 2 adds list
    // 3.
    if (static_cast<size_t>(level) + 1 == m_interests.size())
    {
        m_interests.emplace_back();
    }
    MoveToLevel(piece, level + 1);
}

void PieceSelector::LostHave(int32_t piece)
{
    // A count of 0 cannot fall, and finished pieces are not counted.
    if (piece < 0 || piece >= m_nPieces || m_numInterests[static_cast<size_t>(piece)] <= 0)
    {
        return;
    }
    MoveToLevel(piece, m_numInterests[static_cast<size_t>(piece)] - 1);
}

void PieceSelector::Requested(int32_t piece, bool seed)
{
    if (!Contains(m_started, piece))
    {
        m_started.push_back(piece);
    }
    if (seed && !Contains(m_seedStarted, piece))
    {
        m_seedStarted.push_back(piece);
    }
}

void PieceSelector::Complete(int32_t piece)
{
    if (piece < 0 || piece >= m_nPieces || m_numInterests[static_cast<size_t>(piece)] < 0)
    {
        return;
    }
    ++m_nGot;
    // Done before -1 is written, since RemoveFromLevel finds the list through m_numInterests.
    RemoveFromLevel(piece);
    m_numInterests[static_cast<size_t>(piece)] = -1;
    Erase(m_started, piece);
    Erase(m_seedStarted, piece);
}

void PieceSelector::Uncomplete(int32_t piece)
{
    if (piece < 0 || piece >= m_nPieces || m_numInterests[static_cast<size_t>(piece)] >= 0)
    {
        return;
    }
    // No count was kept while the piece was finished, so it restarts as the most common. With
    // lists 0 to 3 it enters list 3, and GotHave, which would ignore it at -1, then moves it to a
    // new list 4.
    int32_t top = static_cast<int32_t>(m_interests.size()) - 1;
    auto& level = m_interests[static_cast<size_t>(top)];
    m_posInInterests[static_cast<size_t>(piece)] = static_cast<uint32_t>(level.size());
    level.push_back(piece);
    m_numInterests[static_cast<size_t>(piece)] = top;
    GotHave(piece);
    --m_nGot;
}

// Puts the piece behind the others of its list without disturbing their order: bumping 5 in {5, 8,
// 3} gives {8, 3, 5}. The places from the gap onwards are numbered anew.
void PieceSelector::Bump(int32_t piece)
{
    if (piece < 0 || piece >= m_nPieces || m_numInterests[static_cast<size_t>(piece)] < 0)
    {
        return;
    }
    auto& level = m_interests[static_cast<size_t>(m_numInterests[static_cast<size_t>(piece)])];
    uint32_t from = m_posInInterests[static_cast<size_t>(piece)];
    level.erase(level.begin() + from);
    level.push_back(piece);
    for (size_t i = from; i < level.size(); ++i)
    {
        m_posInInterests[static_cast<size_t>(level[i])] = static_cast<uint32_t>(i);
    }
}

int32_t PieceSelector::Next(const WantTest& want, bool seed)
{
    // Started pieces go first, so that they are finished before new ones are opened; for a seed
    // only those requested from seeds count. The lowest count wins, and ties are drawn at random.
    const auto& started = seed ? m_seedStarted : m_started;
    int32_t best = 1 << 30;
    std::vector<uint32_t> bests;
    for (int32_t piece : started)
    {
        if (!want(piece))
        {
            continue;
        }
        int32_t level = m_numInterests[static_cast<size_t>(piece)];
        if (level < best)
        {
            best = level;
            bests.clear();
        }
        if (level == best)
        {
            bests.push_back(static_cast<uint32_t>(piece));
        }
    }
    if (!bests.empty())
    {
        return static_cast<int32_t>(RandomElement(bests));
    }
    // The random order covers all pieces, so when none of them is wanted the later stages could
    // find nothing either.
    if (m_nGot < m_nRarestFirstCutoff)
    {
        for (int32_t piece : m_scrambled)
        {
            if (want(piece))
            {
                return piece;
            }
        }
        return -1;
    }
    if (!m_bPriorityDone)
    {
        for (const auto& [sequence, piece] : m_priority)
        {
            if (want(piece))
            {
                return piece;
            }
        }
        // Nothing urgent is wanted any more; the list stays for the next commit.
        m_bPriorityDone = true;
    }
    // List 0 is passed over, as no peer is counted for its pieces.
    for (size_t level = 1; level < m_interests.size(); ++level)
    {
        for (int32_t piece : m_interests[level])
        {
            if (want(piece))
            {
                return piece;
            }
        }
    }
    return -1;
}

void PieceSelector::AddPriority(int32_t piece)
{
    if (!HasValue(m_pendingPriority, piece))
    {
        m_pendingPriority.emplace(static_cast<uint32_t>(m_pendingPriority.size()), piece);
    }
}

void PieceSelector::CommitPriorities()
{
    if (m_pendingPriority.empty())
    {
        return;
    }
    // Walked backwards, so the last piece added is tried first: 4, 5, 6 added to an empty
    // m_priority come out as 6, 5, 4. Pieces already there keep their place ahead of the new ones.
    for (auto entry = m_pendingPriority.rbegin(); entry != m_pendingPriority.rend(); ++entry)
    {
        if (!HasValue(m_priority, entry->second))
        {
            m_priority.emplace(static_cast<uint32_t>(m_priority.size()), entry->second);
        }
    }
    m_pendingPriority.clear();
    m_bPriorityDone = false;
}

} // namespace Velmoran::Downloader
