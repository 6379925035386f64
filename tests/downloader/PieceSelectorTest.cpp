// The piece picker's order (started, random first pieces, urgent, rarest) and its bookkeeping
// against a plain model of per-piece availability; the bitfield's message form.
#include "downloader/BitfieldInternal.h"
#include "downloader/PieceSelectorInternal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// A piece already begun before the pick. The seed flag goes to Requested and decides whether a
// pick made for a seed may take the piece up.
struct StartedPiece
{
    int32_t piece;
    bool seed;
};

// One row describes a selector's whole state and the single pick expected from it. The test
// replays the fields in a fixed order, so a row needs no calls of its own.
struct PickCase
{
    const char* name;
    int32_t pieces;
    // How many pieces must be complete before the random order gives way to urgency and rarity. 0
    // skips the random phase, and the rows with 4 complete exactly four pieces, so they stand just
    // past it.
    int32_t cutoff;
    std::vector<int32_t> availability; // peers that have each piece
    std::vector<int32_t> completed;
    std::vector<StartedPiece> started;
    std::vector<std::vector<int32_t>> commits; // urgent pieces announced, one list per commit
    std::set<int32_t> wanted;                  // empty: every incomplete piece with a peer
    bool seed;
    std::set<int32_t> expected; // any of these; {-1} for none
};

TEST(PieceSelectorTest, PicksInTheOrderStartedRandomUrgentRarest)
{
    // Piece 2 is the rarest with one peer and piece 4 comes next with two. A pick of 4 therefore
    // shows that some rule overrode or excluded piece 2.
    const std::vector<int32_t> mixed = {3, 3, 1, 3, 2, 3};
    // Only piece 5 has a single peer, so rarity alone would pick it. The urgent and started rows
    // expect other pieces and fail if their rule is passed over.
    const std::vector<int32_t> ten = {2, 2, 2, 2, 2, 1, 2, 2, 2, 2};
    const PickCase cases[] = {
        {"rarest first past the cutoff", 6, 0, mixed, {}, {}, {}, {}, false, {2}},
        {"a started piece before any rarer one", 6, 0, mixed, {}, {{4, false}}, {}, {}, false, {4}},
        {"a started piece the peer lacks is passed over", 6, 0, mixed, {}, {{4, false}}, {}, {0, 1, 2, 3, 5},
         false, {2}},
        {"the rarest among started pieces", 6, 0, mixed, {}, {{0, false}, {4, false}, {3, false}}, {}, {}, false,
         {4}},
        {"a seed looks only at pieces started from seeds", 6, 0, mixed, {}, {{0, false}, {3, true}}, {}, {},
         true, {3}},
        {"others look at every started piece", 6, 0, mixed, {}, {{4, false}, {3, true}}, {}, {}, false, {4}},
        {"urgent before rarer once four are complete", 10, 4, ten, {6, 7, 8, 9}, {}, {{0}}, {}, false, {0}},
        {"urgent not before a started piece", 10, 4, ten, {6, 7, 8, 9}, {{1, false}}, {{0}}, {}, false, {1}},
        {"within a commit the last announced first", 10, 4, ten, {6, 7, 8, 9}, {}, {{1, 2}}, {}, false, {2}},
        {"an earlier commit stays ahead of a later one", 10, 4, ten, {6, 7, 8, 9}, {}, {{3}, {1, 2}}, {}, false,
         {3}},
        {"an urgent piece not wanted falls to rarity", 10, 4, ten, {6, 7, 8, 9}, {}, {{0}}, {1, 2, 3, 4, 5},
         false, {5}},
        {"a piece no peer has is never picked", 4, 0, {0, 0, 0, 0}, {}, {}, {}, {}, false, {-1}},
        {"nothing wanted", 6, 0, mixed, {}, {}, {}, {99}, false, {-1}},
        {"a completed piece is not picked", 6, 0, mixed, {2}, {}, {}, {}, false, {4}},
    };
    for (const PickCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        D::PieceSelector selector(c.pieces, c.cutoff);
        // Peers are counted before any piece is completed, because GotHave ignores a complete
        // piece. Each call stands for one more peer, so the piece ends at the level given in the
        // row.
        for (int32_t piece = 0; piece < c.pieces; ++piece)
        {
            for (int32_t n = 0; n < c.availability[static_cast<size_t>(piece)]; ++n)
            {
                selector.GotHave(piece);
            }
        }
        for (int32_t piece : c.completed)
        {
            selector.Complete(piece);
        }
        for (const StartedPiece& s : c.started)
        {
            selector.Requested(s.piece, s.seed);
        }
        // AddPriority gathers pieces and CommitPriorities closes the batch. The commits {3} and
        // {1, 2} give the order 3, 2, 1: batches keep their order, while inside one the last
        // announced leads.
        for (const auto& commit : c.commits)
        {
            for (int32_t piece : commit)
            {
                selector.AddPriority(piece);
            }
            selector.CommitPriorities();
        }
        // The level is asked first because a completed piece, at level -1, still has a positive
        // count in the row's availability. The index 99 in a wanted set matches no piece, which is
        // how a row says that nothing is wanted.
        auto want = [&](int32_t piece) {
            if (selector.LevelOf(piece) < 0)
            {
                return false;
            }
            return c.wanted.empty() ? c.availability[static_cast<size_t>(piece)] > 0 : c.wanted.count(piece) > 0;
        };
        int32_t picked = selector.Next(want, c.seed);
        EXPECT_TRUE(c.expected.count(picked) > 0) << "picked " << picked;
    }
}

// Picks and completes, as a download does: the first four picks follow a random order fixed at
// creation (so they differ between selectors), the fifth is the rarest.
TEST(PieceSelectorTest, TheFirstPiecesAreRandomThenRarestFirst)
{
    std::set<int32_t> firstPicks;
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        // Seeded before the selector is built, since the random order is fixed at creation. Each
        // of the forty runs can then be repeated from the seed named in the failure message.
        std::srand(seed);
        D::PieceSelector selector(10, 4);
        for (int32_t piece = 0; piece < 10; ++piece)
        {
            selector.GotHave(piece);
            // Pieces 5 and 8 stay at one peer and the other eight get two, so there are two levels
            // to tell apart once the random picks are over.
            if (piece != 5 && piece != 8)
            {
                selector.GotHave(piece);
            }
        }
        auto want = [&](int32_t piece) { return selector.LevelOf(piece) > 0; };
        for (int n = 0; n < 4; ++n)
        {
            int32_t picked = selector.Next(want, false);
            ASSERT_GE(picked, 0);
            if (n == 0)
            {
                firstPicks.insert(picked);
            }
            // Completed without a Requested call, so no started piece exists that would go ahead
            // of the random order on the next pick.
            selector.Complete(picked);
        }
        // Worked out anew after the four picks, since they may have taken 5 or 8. If both are
        // gone, the six pieces left all stand at level 2 and any of them is a right answer.
        std::set<int32_t> rarest;
        int32_t lowest = 100;
        for (int32_t piece = 0; piece < 10; ++piece)
        {
            int32_t level = selector.LevelOf(piece);
            if (level > 0 && level < lowest)
            {
                lowest = level;
                rarest.clear();
            }
            // Completed pieces at -1 never get in, because lowest starts at 100 and only takes
            // positive levels.
            if (level == lowest)
            {
                rarest.insert(piece);
            }
        }
        int32_t fifth = selector.Next(want, false);
        EXPECT_TRUE(rarest.count(fifth) > 0) << "seed " << seed << " fifth " << fifth;
    }
    // A selector that always began with the same piece would leave one entry here; at least four
    // different ones are asked for.
    EXPECT_GT(firstPicks.size(), 3u);
}

// Levels after a long random run of gains, losses, completions and un-completions match a model
// that only counts; each piece is found by a want that admits only it exactly when some peer has it.
TEST(PieceSelectorTest, LevelsFollowAModelThroughRandomChanges)
{
    std::srand(7);
    const int32_t pieces = 40;
    // With a cutoff of 0 there is no random phase for the single-piece picks at the end to pass
    // through.
    D::PieceSelector selector(pieces, 0);
    std::vector<int32_t> model(pieces, 0);
    std::vector<bool> complete(pieces, false);
    int32_t got = 0;
    for (int step = 0; step < 5000; ++step)
    {
        int32_t piece = std::rand() % pieces;
        // Out of ten draws, four add a peer and three take one away, so levels drift upward but
        // still often meet 0, where a loss must change nothing.
        switch (std::rand() % 10)
        {
        case 0:
            selector.Complete(piece);
            // Counted before the flag is set, so completing a piece twice adds one. The model's
            // peer count goes stale while the piece is complete and is replaced when it comes
            // back.
            got += complete[static_cast<size_t>(piece)] ? 0 : 1;
            complete[static_cast<size_t>(piece)] = true;
            break;
        case 1:
            selector.Uncomplete(piece);
            if (complete[static_cast<size_t>(piece)])
            {
                // It comes back above every other piece, with one more peer than the top level.
                --got;
                complete[static_cast<size_t>(piece)] = false;
                // The level is taken over from the selector, not checked here. What the model
                // tests is that later gains and losses move on correctly from it.
                model[static_cast<size_t>(piece)] = selector.LevelOf(piece);
            }
            break;
        case 2:
            // The model has no part in this: a bump may change the order inside a level but not
            // the level, and one that did would show in the final comparison.
            selector.Bump(piece);
            break;
        case 3:
        case 4:
        case 5:
            selector.LostHave(piece);
            if (!complete[static_cast<size_t>(piece)] && model[static_cast<size_t>(piece)] > 0)
            {
                --model[static_cast<size_t>(piece)];
            }
            break;
        default:
            selector.GotHave(piece);
            if (!complete[static_cast<size_t>(piece)])
            {
                ++model[static_cast<size_t>(piece)];
            }
            break;
        }
    }
    EXPECT_EQ(selector.Got(), got);
    for (int32_t piece = 0; piece < pieces; ++piece)
    {
        SCOPED_TRACE(piece);
        bool done = complete[static_cast<size_t>(piece)];
        EXPECT_EQ(selector.LevelOf(piece), done ? -1 : model[static_cast<size_t>(piece)]);
        // This want does not look at levels, so the selector itself has to refuse complete pieces
        // and those without a peer.
        int32_t picked = selector.Next([piece](int32_t p) { return p == piece; }, false);
        EXPECT_EQ(picked, !done && model[static_cast<size_t>(piece)] > 0 ? piece : -1);
    }
}

TEST(PieceSelectorTest, CompleteAndUncompleteCountOnlyRealChanges)
{
    D::PieceSelector selector(5, 0);
    selector.GotHave(1);
    selector.GotHave(1);
    selector.GotHave(2);
    selector.Uncomplete(2); // not complete: nothing
    EXPECT_EQ(selector.Got(), 0);
    EXPECT_EQ(selector.LevelOf(2), 1);
    selector.Complete(2);
    selector.Complete(2);
    // -1 and 5 lie just outside the five pieces. Together with the repeated call above they must
    // leave the count at 1.
    selector.Complete(-1);
    selector.Complete(5);
    EXPECT_EQ(selector.Got(), 1);
    selector.GotHave(2); // complete: ignored
    EXPECT_EQ(selector.LevelOf(2), -1);
    // Piece 1 holds the top level at 2, so piece 2 returns at 3. Its earlier single peer is not
    // restored.
    selector.Uncomplete(2);
    EXPECT_EQ(selector.Got(), 0);
    EXPECT_EQ(selector.LevelOf(2), 3) << "alone on a new top level, picked last by rarity";
    EXPECT_FALSE(selector.AmIComplete());
    selector.LostHave(0); // level 0: ignored
    EXPECT_EQ(selector.LevelOf(0), 0);
    auto everyone = [&](int32_t p) { return selector.LevelOf(p) > 0; };
    EXPECT_EQ(selector.Next(everyone, false), 1);
    // Pieces 0, 3 and 4 have no peer and still complete: completion does not depend on
    // availability.
    for (int32_t piece = 0; piece < 5; ++piece)
    {
        selector.Complete(piece);
    }
    EXPECT_TRUE(selector.AmIComplete());
    selector.Reset();
    EXPECT_EQ(selector.Got(), 0);
    EXPECT_EQ(selector.LevelOf(2), 0);
}

// Three pieces are needed to tell a move to the end from a swap with the neighbour. From a, b, c a
// swap gives b, a, c and then a, b, c, so the third pick would be a again; moving to the end gives
// c.
TEST(PieceSelectorTest, ABumpedPieceGoesLastInItsLevel)
{
    D::PieceSelector selector(3, 0);
    for (int32_t piece = 0; piece < 3; ++piece)
    {
        selector.GotHave(piece);
    }
    auto want = [](int32_t) { return true; };
    int32_t first = selector.Next(want, false);
    selector.Bump(first);
    int32_t second = selector.Next(want, false);
    EXPECT_NE(second, first);
    selector.Bump(second);
    int32_t third = selector.Next(want, false);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

// A message body and the pieces it should yield. Missing is stated separately from the bits
// because the field reports it through its own method.
struct BitfieldCase
{
    const char* name;
    int32_t length;
    std::string body;
    int32_t missing;
    std::string set; // '1' for each set piece
};

// Bits are read from the top of each byte. 0xA5 is 10100101, which sets four of twelve pieces and
// leaves 8 missing, the last four having no byte at all.
TEST(BitfieldTest, FromBytesReadsOnlyThePieceCount)
{
    const BitfieldCase cases[] = {
        {"ten pieces, all set", 10, "\xFF\xC0", 0, "1111111111"},
        {"ten pieces, the last missing", 10, "\xFF\x80", 1, "1111111110"},
        {"an empty body is all clear", 10, "", 10, "0000000000"},
        {"bits past the length are never counted", 10, "\xFF\xFF", 0, "1111111111"},
        {"a short body leaves the rest clear", 12, "\xA5", 8, "101001010000"},
        {"a body far longer than the pieces", 3, std::string(131072, '\xFF'), 0, "111"},
        {"no pieces", 0, "\xFF", 0, ""},
    };
    for (const BitfieldCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        D::Bitfield field = D::Bitfield::FromBytes(
            c.length, reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
        EXPECT_EQ(field.Length(), c.length);
        EXPECT_EQ(field.Missing(), c.missing);
        std::string bits;
        for (int32_t i = 0; i < field.Length(); ++i)
        {
            bits += field.Get(i) ? '1' : '0';
        }
        EXPECT_EQ(bits, c.set);
    }
}

TEST(BitfieldTest, ToStringPacksMostSignificantFirstAndCopiesAreDeep)
{
    D::Bitfield field(10);
    EXPECT_EQ(field.Missing(), 10);
    field.Set(0, true);
    field.Set(9, true);
    field.Set(9, true); // twice: counted once
    EXPECT_EQ(field.Missing(), 8);
    // Piece 0 is the top bit of the first byte, 0x80. Piece 9 is the second bit of the second
    // byte, 0x40, and the six bits after it stay clear.
    EXPECT_EQ(field.ToString(), std::string("\x80\x40", 2));
    // Each side is changed after the copy and the other checked, so storage shared between them
    // would show up as a wrong bit or a wrong count.
    D::Bitfield copy = field;
    copy.Set(0, false);
    EXPECT_TRUE(field.Get(0));
    EXPECT_EQ(copy.Missing(), 9);
    field.Set(0, false);
    EXPECT_EQ(field.Missing(), 9);
    EXPECT_EQ(D::Bitfield(16).ToString(), std::string(2, '\0'));
    // Sixteen pieces fill two bytes exactly; a seventeenth needs a third, so the size rounds up.
    EXPECT_EQ(D::Bitfield(17).ToString().size(), 3u);
}

} // namespace
} // namespace Velmoran::Testing
