// Pieces over the file storage: the start-up check finding data at other places and short
// pieces, never taking unread bytes for data; uploads refusing ranges outside a piece; a full
// disk giving the piece back; a completion that cannot rename keeping the working file; the
// direct-download bars on a fake clock; request cutting and the final re-check.
#include "core/FileStack.h"
#include "core/Log.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "tests/downloader/support/DownloadDriver.h"
#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/downloader/support/StorageSessionDouble.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// The offset is widened to ptrdiff_t before the multiplication, and the end comes from
// PieceLength, so the last piece stops at the end of the source: with 9700 bytes in pieces of
// 1024, piece 9 begins at 9216 and has 484 bytes.
std::vector<uint8_t> PieceBytes(const DownloadSource& source, uint32_t piece)
{
    auto begin = source.bytes.begin() + static_cast<std::ptrdiff_t>(piece) * source.pieceLength;
    return {begin, begin + source.PieceLength(piece)};
}

// The single file of a download, written from the given pieces of the source (place by place).
void WritePlaces(const std::string& path, const DownloadSource& source, const std::vector<int32_t>& pieceAtPlace)
{
    Bytes bytes;
    for (size_t place = 0; place < pieceAtPlace.size(); ++place)
    {
        int32_t piece = pieceAtPlace[place];
        // A negative entry stands for a full place of 0x5A bytes, which the tests expect to match
        // no piece's hash.
        Bytes data = piece < 0 ? Bytes(source.pieceLength, 0x5A) : PieceBytes(source, static_cast<uint32_t>(piece));
        // Padding is needed when another place follows, or the later pieces would slide off their
        // multiples of pieceLength. At the last place the short piece stays short, so the file
        // ends where the piece does.
        if (data.size() < source.pieceLength && place + 1 < pieceAtPlace.size())
        {
            data.resize(source.pieceLength, 0x33); // a short piece sitting in a full-size place
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    WriteBytes(path, bytes);
}

// The order of the members matters: the wrapper is built over the session and the storage, so it
// must be declared after them and is destroyed before them. The folder is built first and goes
// last.
struct Fixture
{
    TempDir dir;
    StorageSessionDouble session;
    D::FileStorage storage;
    D::StorageWrapper wrapper{session, storage};

    // Logs go into the test's own folder. This runs before the test body can call either
    // Initialize.
    Fixture() { Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str()); }
};

struct CheckCase
{
    const char* name;
    uint32_t total;                   // bytes of the one file
    std::vector<int32_t> placesOnDisk; // which piece's data lies at each place (-1 junk)
    std::vector<std::pair<uint32_t, uint32_t>> had; // piece, place
    // Places with no data on disk yet, in ascending order. A place filled with junk is not a hole:
    // in the junk case place 1 appears neither here nor in the had list.
    std::vector<uint32_t> holes;
};

TEST(StorageWrapperTest, TheStartUpCheckFindsPiecesWhereverTheyLie)
{
    // With 10240 bytes there are ten pieces, but six places on disk make a file of 6144 bytes, so
    // places 6 to 9 are holes. Piece 7 is had at place 3, while piece 3 is still missing although
    // its own place is taken. With 9700 bytes, place 1 holds the 484 bytes of piece 9 and 540
    // bytes of padding, so the check has to try the short length in a full-size place too.
    const CheckCase cases[] = {
        {"every piece at its place", 4096, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
        {"piece 7's data at place 3", 10240, {0, 1, 2, 7, 4, 5}, {{0, 0}, {1, 1}, {2, 2}, {7, 3}, {4, 4}, {5, 5}},
         {6, 7, 8, 9}},
        {"the short last piece in a full-size place", 9700, {0, 9, 2}, {{0, 0}, {9, 1}, {2, 2}}, {3, 4, 5, 6, 7, 8, 9}},
        {"junk is nobody's piece", 4096, {0, -1, 2}, {{0, 0}, {2, 2}}, {3}},
        {"the short last piece at its own place", 3500, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
    };
    for (const CheckCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", c.total}}, 1024, 3);
        // The data must lie under the working name before the storage is initialized, since the
        // wrapper's check then reads it through the storage.
        WritePlaces(f.dir / "file.part", source, c.placesOnDisk);
        ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
        ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
        uint32_t hadCount = 0;
        for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        {
            hadCount += f.wrapper.DoIHave(piece) ? 1 : 0;
        }
        // The count rules out pieces had beyond the expected ones; the loop below looks at the
        // listed pieces alone.
        EXPECT_EQ(hadCount, c.had.size());
        for (const auto& [piece, place] : c.had)
        {
            SCOPED_TRACE(piece);
            EXPECT_TRUE(f.wrapper.DoIHave(piece));
            // Asserted rather than expected, because at() on a missing piece would throw.
            ASSERT_TRUE(f.wrapper.GetPlaces().count(piece));
            EXPECT_EQ(f.wrapper.GetPlaces().at(piece), place);
        }
        EXPECT_EQ(std::vector<uint32_t>(f.wrapper.GetHoles().begin(), f.wrapper.GetHoles().end()), c.holes);
        // Whatever was found, the rest downloads into place and the file ends equal to the source.
        for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        {
            if (!f.wrapper.DoIHave(piece))
            {
                ASSERT_TRUE(FeedPiece(f.wrapper, source, piece)) << piece;
            }
        }
        // In the two cases where all pieces are found on disk, the loop feeds nothing, so the
        // single completion has to come from Initialize itself. In the others it comes with the
        // last piece fed.
        EXPECT_EQ(f.session.completions, 1);
        EXPECT_EQ(ReadBytes(f.dir / "file"), source.bytes);
    }
}

// Pieces move through other pieces' places; a place with bytes in a hidden file keeps nothing
// there, so it may only ever hold its own piece. Every arrival order ends with the sources.
TEST(StorageWrapperTest, EveryArrivalOrderEndsWithTheSourcesAroundAHiddenFile)
{
    // The list has to start sorted: next_permutation returns false after the last ordering, so a
    // sorted start gives all 5! = 120 orders.
    std::vector<uint32_t> order = {0, 1, 2, 3, 4};
    int orders = 0;
    do
    {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                     std::to_string(order[3]) + std::to_string(order[4]));
        Fixture f;
        // The total is 4624 bytes, so there are five pieces, the last of 528 bytes. The hidden
        // file covers bytes 1024 to 2523: piece 1 lies wholly inside it, and piece 2 has 476 bytes
        // in it and the rest in b.
        DownloadSource source = MakeDownloadSource(
            f.dir.Path(), {{"a", 1024}, {"h.hidden_file__", 1500}, {"b", 2100}}, 1024, static_cast<uint32_t>(orders));
        ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
        ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
        for (uint32_t piece : order)
        {
            ASSERT_TRUE(FeedPiece(f.wrapper, source, piece)) << piece;
        }
        ASSERT_EQ(f.session.completions, 1);
        EXPECT_EQ(ReadBytes(f.dir / "a"), SourceFileBytes(source, 0));
        EXPECT_EQ(ReadBytes(f.dir / "b"), SourceFileBytes(source, 2));
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

TEST(StorageWrapperTest, NewFilesArePlacedWithoutReadingAndACutFileIsNotHad)
{
    {
        Fixture f;
        DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", 4000}}, 1024, 3);
        ASSERT_TRUE(f.storage.Initialize(source.files, true, false));
        ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
        // Being placed is not being had: all four pieces have a place and no hole remains, yet the
        // full 4000 bytes are still to be fetched.
        EXPECT_EQ(f.wrapper.GetPlaces().size(), 4u);
        EXPECT_TRUE(f.wrapper.GetHoles().empty());
        EXPECT_EQ(f.wrapper.GetAmountLeft(), 4000u);
    }
    // Pieces of zeros share one hash: bytes left over from the previous read must not pass for a
    // piece the file no longer holds.
    Fixture f;
    D::FileEntry entry{f.dir / "zeros", 4096};
    std::vector<D::SHA1Hash> hashes(4);
    Bytes zeros(1024, 0);
    for (auto& hash : hashes)
    {
        D::SHA1OfBuffer(hash.data(), zeros.data(), zeros.size());
    }
    WriteBytes(entry.path, Bytes(4096, 0));
    // The order of the next three steps is the point: the storage is set up while the file has
    // 4096 bytes, the file is then cut, and the wrapper's check runs into the missing end.
    ASSERT_TRUE(f.storage.Initialize({entry}, false, false));
    // 2500 bytes hold pieces 0 and 1 whole and 452 bytes of piece 2. If the short read were hashed
    // together with zeros still in the buffer, pieces 2 and 3 would match, hence the 2048 bytes
    // expected to be left.
    std::filesystem::resize_file(entry.path, 2500);
    ASSERT_TRUE(f.wrapper.Initialize(hashes, {.pieceLength = 1024}));
    EXPECT_TRUE(f.wrapper.DoIHave(0));
    EXPECT_TRUE(f.wrapper.DoIHave(1));
    EXPECT_FALSE(f.wrapper.DoIHave(2));
    EXPECT_FALSE(f.wrapper.DoIHave(3));
    EXPECT_EQ(f.wrapper.GetAmountLeft(), 2048u);
}

TEST(StorageWrapperTest, UploadsStayInsideThePieceAndShortReadsSendNothing)
{
    Fixture f;
    DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", 4000}}, 1024, 8);
    WriteBytes(f.dir / "file", source.bytes);
    ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
    ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
    ASSERT_EQ(f.wrapper.GetAmountLeft(), 0u);
    uint8_t out[1024];
    struct Range
    {
        uint32_t piece, begin, length;
        bool served;
    };
    // Piece 3 is the short one, 4000 - 3072 = 928 bytes, and piece 4 does not exist. An empty
    // range at the very end of a piece is served. The two huge values guard against a 32-bit sum:
    // 0xFFFFFFF0 + 32 wraps to 16 and 16 + 0xFFFFFFF8 wraps to 8, both of which would look like
    // ranges inside the piece.
    const Range ranges[] = {
        {1, 0, 1024, true},         {1, 1000, 24, true},  {1, 1000, 25, false},      {3, 0, 928, true},
        {3, 0, 929, false},         {1, 1024, 0, true},   {1, 0xFFFFFFF0u, 32, false}, {1, 16, 0xFFFFFFF8u, false},
        {4, 0, 16, false},
    };
    for (const Range& r : ranges)
    {
        SCOPED_TRACE(std::to_string(r.piece) + " " + std::to_string(r.begin) + " " + std::to_string(r.length));
        EXPECT_EQ(f.wrapper.GetPiece(r.piece, r.begin, r.length, out), r.served);
        if (r.served && r.length > 0)
        {
            EXPECT_EQ(std::memcmp(out, source.bytes.data() + r.piece * 1024 + r.begin, r.length), 0);
        }
    }
    // The file loses its end under a checked piece: the upload is refused and zero-filled.
    std::filesystem::resize_file(f.dir / "file", 3500);
    // The filler makes the zeros below meaningful. Piece 3 still has 428 of its 928 bytes on disk,
    // so a zero at out[0] shows that the part that could be read is wiped as well.
    std::memset(out, 0x77, sizeof out);
    EXPECT_FALSE(f.wrapper.GetPiece(3, 0, 928, out));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[927], 0);
}

TEST(StorageWrapperTest, AnUncheckedPieceFoundBrokenIsLostAndFetchedAgain)
{
    Fixture f;
    DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", 5000}}, 1024, 9);
    WriteBytes(f.dir / "file", source.bytes);
    ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
    // With checkHashes off, the pieces are taken as had on trust, and their hashes are compared
    // later, at the first upload or in the final check.
    ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024, .checkHashes = false}));
    ASSERT_EQ(f.wrapper.GetAmountLeft(), 0u) << "taken as had without reading";
    ASSERT_EQ(f.session.completions, 1);
    // Piece 2 is damaged on disk after start-up.
    {
        Bytes bytes = ReadBytes(f.dir / "file");
        // Byte 2100 is byte 52 of piece 2, outside the 16 bytes asked for below. The upload is
        // refused all the same, so the whole piece has to be hashed before a part of it is served.
        bytes[2100] ^= 0xFF;
        WriteBytes(f.dir / "file", bytes);
    }
    uint8_t out[1024];
    EXPECT_TRUE(f.wrapper.GetPiece(1, 0, 1024, out));
    EXPECT_TRUE(f.wrapper.IsChecked(1));
    EXPECT_FALSE(f.wrapper.GetPiece(2, 0, 16, out));
    EXPECT_FALSE(f.wrapper.DoIHave(2));
    EXPECT_TRUE(f.session.HasMessage(D::k_messageBrokenPiece));
    EXPECT_EQ(f.session.refetched, std::vector<uint32_t>{2});
    // A lost piece is announced as the bitwise complement of its index. That is negative even for
    // piece 0, so it cannot be mistaken for a gained piece.
    EXPECT_EQ(f.session.status.haveAnnouncements.back(), ~2);
    EXPECT_EQ(f.wrapper.GetAmountLeft(), 1024u);
    EXPECT_TRUE(f.session.Logged("A broken piece is found(2)"));
    // Fetched again, the last piece sends the final check over every unchecked piece, with
    // progress before each of the five.
    int before = f.session.published;
    ASSERT_TRUE(FeedPiece(f.wrapper, source, 2));
    EXPECT_EQ(f.session.published - before, 5 + 1);
    EXPECT_EQ(f.session.status.state, D::k_stateFinalCheck);
    EXPECT_EQ(f.session.status.checkPercent, 100);
    EXPECT_FALSE(f.session.HasMessage(D::k_messageBrokenPiece));
    // The first completion came from Initialize, when all the pieces were taken as had; fetching
    // piece 2 again brings the second.
    EXPECT_EQ(f.session.completions, 2);
    EXPECT_EQ(ReadBytes(f.dir / "file"), source.bytes);
    EXPECT_FALSE(f.wrapper.SaveMetaData()) << "a broken piece disables resume data for the run";
}

TEST(StorageWrapperTest, RequestsAreCutAndAHadPieceTakesBlocksWithoutEffect)
{
    Fixture f;
    DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", 100000}}, 40000, 4);
    ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
    ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.requestSize = 16384, .pieceLength = 40000}));
    // A piece whose requests have not been cut yet reports 100 instead of a real count. The first
    // NewRequest cuts it, here into three: 16384, 16384 and the remaining 7232 of 40000 bytes.
    EXPECT_EQ(f.wrapper.CountInactiveRequests(0), 100u) << "the marker";
    std::vector<D::StorageWrapper::Request> requests;
    while (f.wrapper.DoIHaveRequests(0))
    {
        requests.push_back(f.wrapper.NewRequest(0));
    }
    EXPECT_EQ(requests, (std::vector<D::StorageWrapper::Request>{{0, 16384}, {16384, 16384}, {32768, 7232}}));
    // Handing out a request takes its bytes off the inactive amount at once, before data arrives:
    // 100000 - 40000 = 60000.
    EXPECT_EQ(f.wrapper.GetAmountInactive(), 60000u);
    // A lost request goes back to its piece and is handed out again with the same range, so the
    // blocks fed below match requests that are all out.
    f.wrapper.RequestLost(0, 16384, 16384);
    EXPECT_EQ(f.wrapper.CountInactiveRequests(0), 1u);
    EXPECT_EQ(f.wrapper.NewRequest(0), (D::StorageWrapper::Request{16384, 16384}));
    for (const auto& [begin, length] : requests)
    {
        ASSERT_TRUE(f.wrapper.PieceCameIn(0, begin, source.bytes.data() + begin, length, false));
    }
    EXPECT_TRUE(f.wrapper.DoIHave(0));
    Bytes junk(16384, 1);
    // A late duplicate for a had piece reports success, but its bytes must not reach the disk;
    // reading the whole piece back below proves it.
    EXPECT_TRUE(f.wrapper.PieceCameIn(0, 0, junk.data(), 16384, false));
    Bytes served(40000);
    ASSERT_TRUE(f.wrapper.GetPiece(0, 0, 40000, served.data()));
    EXPECT_EQ(served, Bytes(source.bytes.begin(), source.bytes.begin() + 40000));
    // 39990 + 11 is 40001, one byte more than the piece holds.
    EXPECT_FALSE(f.wrapper.PieceCameIn(1, 39990, junk.data(), 11, false)) << "past the piece's end";
    for (uint32_t piece = 1; piece < 3; ++piece)
    {
        ASSERT_TRUE(FeedPiece(f.wrapper, source, piece));
    }
    EXPECT_TRUE(f.wrapper.IsEndgame());
    EXPECT_EQ(f.session.completions, 1);
}

TEST(StorageWrapperTest, BadDirectDownloadDataBarsPiecesForLonger)
{
    Fixture f;
    DownloadSource source = MakeDownloadSource(f.dir.Path(), {{"file", 8192}}, 1024, 6);
    ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
    FakeDownloaderClock clock;
    // The clock is set in nanoseconds while the tests and GetHttpRetryTime use milliseconds. The
    // factor is applied in 64 bits because 5000 ms is already 5000000000 ns, too much for 32.
    auto at = [&clock](uint32_t milliseconds) { clock.Set(uint64_t{milliseconds} * 1000000); };
    ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
    Bytes wrong(1024, 0xEE);
    f.wrapper.SetSourceKind(D::k_sourceHttp);
    at(1000);
    EXPECT_FALSE(f.wrapper.PieceCameIn(2, 0, wrong.data(), 1024, false));
    EXPECT_TRUE(f.wrapper.IsHttpPieceAllowed(2)) << "one bad arrival only records its digest";
    EXPECT_TRUE(f.wrapper.HasFailed(2));
    EXPECT_FALSE(f.session.HasMessage(D::k_messageBadPieces));
    EXPECT_EQ(f.session.unaccounted, 1024u);
    struct Bar
    {
        uint32_t now;
        uint32_t until;
        bool longLine;
    };
    // The same wrong block arrives again four times after the first, which was merely recorded.
    // The first three repeats bar the piece for 3600000 ms, one hour, from the arrival; the fourth
    // adds 10800000 ms, three hours more, giving 14408000.
    const Bar bars[] = {{5000, 5000 + 3600000, false},
                        {6000, 6000 + 3600000, false},
                        {7000, 7000 + 3600000, false},
                        {8000, 8000 + 3600000 + 10800000, true}};
    for (const Bar& bar : bars)
    {
        SCOPED_TRACE(bar.now);
        // This also moves the clock back, since the previous round ended at its bar's expiry. Each
        // new bar is therefore counted from the new arrival and not added to the old one.
        at(bar.now);
        // Without clearing, a line logged in an earlier round could satisfy the check below.
        f.session.lines.clear();
        EXPECT_FALSE(f.wrapper.PieceCameIn(2, 0, wrong.data(), 1024, false));
        EXPECT_TRUE(f.session.HasMessage(D::k_messageBadPieces));
        EXPECT_EQ(f.wrapper.GetHttpRetryTime(2), bar.until);
        EXPECT_FALSE(f.wrapper.IsHttpPieceAllowed(2));
        EXPECT_EQ(f.session.Logged("three times and more"), bar.longLine);
        // The bar covers the last millisecond before the retry time and is over at the retry time
        // itself.
        at(bar.until - 1);
        EXPECT_FALSE(f.wrapper.IsHttpPieceAllowed(2));
        at(bar.until);
        EXPECT_TRUE(f.wrapper.IsHttpPieceAllowed(2));
    }
    // Good data clears the piece's marks and, with no other bad piece, the message.
    at(9000);
    // At 9000 ms the bar until 14408000 is still running, so it is the good data that lifts it and
    // not the passing of time.
    EXPECT_TRUE(f.wrapper.PieceCameIn(2, 0, source.bytes.data() + 2048, 1024, false));
    EXPECT_TRUE(f.wrapper.IsHttpPieceAllowed(2));
    EXPECT_FALSE(f.session.HasMessage(D::k_messageBadPieces));
    // Three distinct bad pieces bar every piece at once.
    at(20000);
    for (uint32_t piece : {4u, 5u, 6u})
    {
        // Filling each block with its piece number gives three different digests, so these count
        // as distinct bad data and not as repeats of one.
        Bytes bad(1024, static_cast<uint8_t>(piece));
        EXPECT_FALSE(f.wrapper.PieceCameIn(piece, 0, bad.data(), 1024, false));
    }
    EXPECT_TRUE(f.session.Logged("Found many of bad pieces through HttpDirect"));
    for (uint32_t piece = 0; piece < 8; ++piece)
    {
        SCOPED_TRACE(piece);
        EXPECT_FALSE(f.wrapper.IsHttpPieceAllowed(piece));
        // The sweep reaches pieces that never failed, and piece 2, which is already had.
        EXPECT_EQ(f.wrapper.GetHttpRetryTime(piece), 20000u + 3600000u);
    }
    // A fourth distinct bad piece starts the count again: no second sweep.
    f.session.lines.clear();
    Bytes bad(1024, 0x99);
    EXPECT_FALSE(f.wrapper.PieceCameIn(7, 0, bad.data(), 1024, false));
    EXPECT_FALSE(f.session.Logged("Found many"));
    // A block that is not the whole piece is refused from the direct download.
    EXPECT_FALSE(f.wrapper.PieceCameIn(0, 0, source.bytes.data(), 512, false));
    f.wrapper.SetSourceKind(D::k_sourcePeer);
}

// The download lives on a small mounted disk, while the logs stay in the folder outside it and
// take none of its space. The mount is declared before the storage, so the storage is destroyed
// first, before the mount goes.
TEST(StorageWrapperTest, AFullDiskGivesThePieceBackAndKeepsItsHole)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    MakeFolders(dir / "disk");
    ScopedMount mount("tmpfs", dir / "disk", "size=8m");
    ASSERT_TRUE(mount.IsMounted());
    StorageSessionDouble session;
    D::FileStorage storage;
    D::StorageWrapper wrapper(session, storage);
    // 12 MiB in pieces of 256 KiB makes 48 pieces, while 8 MiB has room for at most 32, so the
    // disk must fill before the download is whole.
    DownloadSource source = MakeDownloadSource(dir / "disk", {{"big", 12 << 20}}, 262144, 2);
    ASSERT_TRUE(storage.Initialize(source.files, false, false));
    ASSERT_TRUE(wrapper.Initialize(source.hashes, {.requestSize = 65536, .pieceLength = 262144}));
    uint32_t piece = 0;
    for (; piece < source.Pieces(); ++piece)
    {
        // Both values are taken before each feed because it isn't known beforehand which piece
        // will fail; after the failure they must read as if the piece had not been tried.
        size_t holes = wrapper.GetHoles().size();
        uint64_t inactive = wrapper.GetAmountInactive();
        if (!FeedPiece(wrapper, source, piece))
        {
            EXPECT_TRUE(wrapper.HasIOError());
            EXPECT_EQ(storage.GetLastError(), File::CodeFromErrno(ENOSPC));
            EXPECT_EQ(wrapper.GetHoles().size(), holes) << "the hole taken is given back";
            EXPECT_EQ(wrapper.GetAmountInactive(), inactive);
            // Back at the marker: the piece counts as not cut into requests, so it can be asked
            // for from the start.
            EXPECT_EQ(wrapper.CountInactiveRequests(piece), 100u);
            // A write error is not held against the data; the fail count is left for pieces whose
            // bytes were wrong.
            EXPECT_EQ(wrapper.GetFailCount(piece), 0);
            EXPECT_FALSE(wrapper.DoIHave(piece));
            break;
        }
    }
    ASSERT_LT(piece, source.Pieces()) << "the disk never filled";
    EXPECT_GT(piece, 10u);
}

TEST(StorageWrapperTest, ACompletionThatCannotRenameKeepsTheWorkingFile)
{
    Fixture f;
    DownloadSource source =
        MakeDownloadSource(f.dir.Path(), {{"a.bin", 3000}, {"b.bin", 3000}, {"c.bin", 2000}}, 1024, 12);
    ASSERT_TRUE(f.storage.Initialize(source.files, false, false));
    ASSERT_TRUE(f.wrapper.Initialize(source.hashes, {.pieceLength = 1024}));
    // The last piece is held back, because its arrival is what starts the completion and the
    // renames.
    for (uint32_t piece = 0; piece + 1 < source.Pieces(); ++piece)
    {
        ASSERT_TRUE(FeedPiece(f.wrapper, source, piece));
    }
    // A folder at the final name makes the rename of b.bin.part fail. It is made after all but one
    // of the pieces are in, so the writes before it are not disturbed.
    MakeFolders(f.dir / "b.bin");
    EXPECT_FALSE(FeedPiece(f.wrapper, source, source.Pieces() - 1));
    EXPECT_TRUE(f.wrapper.HasIOError());
    EXPECT_EQ(f.session.completions, 0);
    EXPECT_EQ(f.session.completedMarks, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / "b.bin.part"));
    EXPECT_TRUE(std::filesystem::is_directory(f.dir / "b.bin"));
    EXPECT_EQ(ReadBytes(f.dir / "a.bin"), SourceFileBytes(source, 0));
    // The pieces with bytes in b.bin (2 to 5) are not had at its name: the run has what a.bin and
    // c.bin hold alone, and says so.
    EXPECT_EQ(f.wrapper.GetAmountLeft(), 4 * 1024u);
    EXPECT_EQ(f.session.Status().left, 4 * 1024u);
    for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        EXPECT_EQ(f.wrapper.DoIHave(piece), piece < 2 || piece > 5) << piece;
}

} // namespace
} // namespace Velmoran::Testing
