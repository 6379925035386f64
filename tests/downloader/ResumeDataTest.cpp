// Resume data: a block saved at shutdown, appended to the carrier and read back by an outside
// reader written from the block's layout (zlib sections, CRC-32 check value, big-endian fields,
// trailer); the next start loads it instead of checking, unless a data file or the carrier changed
// since the block was appended or the block was altered; trailers that are not a valid block leave their file exactly as it was;
// a save that fails leaves no older block behind.
#include "core/File.h"
#include "core/FileStack.h"
#include "core/Log.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "platform/ByteOrder.h"
#include "tests/downloader/support/DownloadDriver.h"
#include "tests/downloader/support/StorageSessionDouble.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// The script is found through the test directory compiled in, so the working directory of the run
// does not matter.
const std::string k_reader = std::string(VELMORAN_TEST_DIR) + "/support/read_meta.py";

// Runs the script on the carrier and turns its "name=value" lines into a map. A failing script is
// recorded as a test failure but does not stop the caller, which then compares whatever fields
// were printed.
std::map<std::string, std::string> ReadBlock(const std::string& carrier)
{
    ProgramResult result = RunProgram({"/usr/bin/python3", k_reader, carrier});
    EXPECT_EQ(result.status, 0) << result.output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
    {
        // The split is at the first equals sign, so a value may hold further ones; a line without
        // any is skipped.
        auto equals = line.find('=');
        if (equals != std::string::npos)
        {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// The wrapper's state in the reader's words.
std::map<std::string, std::string> Describe(const D::StorageWrapper& wrapper, const D::SHA1Hash& hash)
{
    // The keys and the text forms must match what the script prints, because the tests compare
    // whole maps. Places are "piece:place" pairs joined by commas, holes a comma-separated list,
    // and "have" one digit a piece: five pieces with only piece 1 present give "01000".
    std::map<std::string, std::string> fields;
    std::string text = D::BytesToHex(hash.data(), hash.size());
    // Lower case on this side, since the comparison with the script's text is exact.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    fields["hash"] = text;
    fields["pieces"] = std::to_string(wrapper.GetPieceCount());
    std::string places;
    for (const auto& [piece, place] : wrapper.GetPlaces())
    {
        if (!places.empty())
        {
            places += ',';
        }
        places += std::to_string(piece);
        places += ':';
        places += std::to_string(place);
    }
    fields["places"] = places;
    std::string holes;
    for (uint32_t hole : wrapper.GetHoles())
    {
        if (!holes.empty())
        {
            holes += ',';
        }
        holes += std::to_string(hole);
    }
    fields["holes"] = holes;
    std::string have;
    for (uint32_t piece = 0; piece < wrapper.GetPieceCount(); ++piece)
    {
        have += wrapper.DoIHave(piece) ? '1' : '0';
    }
    fields["have"] = have;
    return fields;
}

// Drops the fields that only the script reports and Describe has no counterpart for, so that the
// rest can be compared as whole maps. It works on its own copy: the caller can still look at
// "holesPacked" afterwards.
std::map<std::string, std::string> Without(std::map<std::string, std::string> fields)
{
    for (const char* key : {"stamp", "placesPacked", "holesPacked"})
    {
        fields.erase(key);
    }
    return fields;
}

std::string Sha256(const std::string& path)
{
    // The tool prints the digest as 64 hex digits and then the file's name; only the digest is
    // kept.
    return RunProgram({"sha256sum", path}).output.substr(0, 64);
}

// Gives -1 when the file cannot be examined, so a missing file is not taken for an empty one.
int64_t FileSize(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// One run of a download: storage and wrapper over the folder, destroyed (appending any block) at
// the end of the run's scope.
struct DownloadRun
{
    // The order of these members matters. The wrapper is built on references to the session and
    // the storage, so both come before it, and destruction in reverse order takes the wrapper down
    // while they still exist.
    StorageSessionDouble session;
    D::FileStorage storage;
    D::StorageWrapper wrapper{session, storage};

    // The carrier has to be named before the storage starts, since the start is when an old block
    // is taken off it. Without a name the block goes to the first file, which the tests below find
    // as a.bin.part. The state becomes running only after both starts; in the checking and
    // complete states the tests expect SaveMetaData to refuse.
    DownloadRun(const DownloadSource& source, bool preallocate, const std::string& carrier = {})
    {
        if (!carrier.empty())
        {
            storage.SetMetaCarrier(carrier);
        }
        EXPECT_TRUE(storage.Initialize(source.files, preallocate, false));
        EXPECT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = source.pieceLength}));
        session.status.state = D::k_stateRunning;
    }
    // The log line is how a test tells a loaded block from a full check, as both can end with the
    // same pieces present.
    bool Loaded() const { return session.Logged("Loading meta data file..."); }
};

// Together 90000 bytes: at 8192 a piece that is ten full pieces and a last one of 8080. The file
// borders fall inside pieces: piece 4 covers bytes 32768 to 40959 and so spans the end of a.bin at
// 40000, and piece 8 spans the border at 70000.
const std::vector<SourceFile> k_files = {{"a.bin", 40000}, {"b.bin", 30000}, {"c.bin", 20000}};

// The first run stores six of the eleven pieces and saves, the script reads the block from disk,
// and a second run starts from it and finishes the download. The same description, taken before
// the first run ends, is held against both the script's fields and the reloaded wrapper.
TEST(ResumeDataTest, ABlockSavedAtShutdownIsReadBackByAnOutsideReaderAndResumed)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    DownloadSource source = MakeDownloadSource(dir / "dl", k_files, 8192, 21);
    std::vector<uint32_t> order(source.Pieces());
    for (uint32_t i = 0; i < order.size(); ++i)
    {
        order[i] = i;
    }
    // A fixed seed keeps the order the same from run to run, while the pieces still arrive out of
    // sequence.
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::map<std::string, std::string> saved;
    {
        DownloadRun run(source, false);
        for (size_t n = 0; n < 6; ++n)
        {
            ASSERT_TRUE(FeedPiece(run.wrapper, source, order[n]));
        }
        ASSERT_TRUE(run.wrapper.SaveMetaData());
        EXPECT_TRUE(run.session.Logged("Saving meta data file..."));
        // Taken while the wrapper still exists; the block itself reaches the carrier only when the
        // run's scope closes, so the script can be called only after that.
        saved = Describe(run.wrapper, run.session.infoHash);
        // Without holes left over, the check of the hole section further down would prove nothing.
        ASSERT_FALSE(run.wrapper.GetHoles().empty());
    }
    std::map<std::string, std::string> read = ReadBlock(dir / "dl/a.bin.part");
    EXPECT_EQ(Without(read), saved);
    // "0" is what the script reports when there is no hole section; here there must be one.
    EXPECT_NE(read["holesPacked"], "0");
    {
        DownloadRun run(source, false);
        EXPECT_TRUE(run.Loaded());
        // Compares places and holes as well as the pieces present, so a load that only got the
        // piece list right would fail.
        EXPECT_EQ(Describe(run.wrapper, run.session.infoHash), saved);
        EXPECT_EQ(FileSize(dir / "dl/a.bin.part"), 40000) << "the block is cut off while the download runs";
        for (size_t n = 6; n < order.size(); ++n)
        {
            ASSERT_TRUE(FeedPiece(run.wrapper, source, order[n]));
        }
        EXPECT_EQ(run.session.completions, 1);
        // The state is set by hand here, as the wrapper reads it from the session when asked to
        // save.
        run.session.status.state = D::k_stateComplete;
        EXPECT_FALSE(run.wrapper.SaveMetaData()) << "a complete download keeps no block";
    }
    // Finished files are looked for under their plain names, without ".part". Byte equality shows
    // that pieces which came in shuffled order ended up at their own offsets.
    for (size_t i = 0; i < k_files.size(); ++i)
    {
        SCOPED_TRACE(k_files[i].name);
        EXPECT_EQ(ReadBytes(dir / ("dl/" + k_files[i].name)), SourceFileBytes(source, i));
    }
}

// A save that fails at the shutdown of a resumed run drops the block that run started from: put
// back on the carrier, with a record that vouches for it, it would claim the places of the run
// before. The next start checks the pieces instead and finds what both runs stored.
TEST(ResumeDataTest, ASaveThatFailsLeavesNoOlderBlockBehind)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    DownloadSource source = MakeDownloadSource(dir / "dl", k_files, 8192, 23);
    // Goes in before the first storage opens a file, so that both runs work through the layer;
    // until a fault is armed they run as usual.
    FaultInjectingFileLayer::Install();
    {
        DownloadRun run(source, false);
        for (uint32_t piece : {5u, 1u, 7u})
            ASSERT_TRUE(FeedPiece(run.wrapper, source, piece));
        // This is the older block: the second run loads it and must not leave it on the carrier.
        ASSERT_TRUE(run.wrapper.SaveMetaData());
    }
    {
        DownloadRun run(source, false);
        ASSERT_TRUE(run.Loaded());
        // These two arrive after the load, so the loaded block knows nothing of them.
        for (uint32_t piece : {0u, 3u})
            ASSERT_TRUE(FeedPiece(run.wrapper, source, piece));
        // Armed only after the pieces are stored, so the first open counted from here belongs to
        // the save.
        FaultInjectingFileLayer::FailNth(File::k_opOpen, 1); // the temporary file of the round trip
        EXPECT_FALSE(run.wrapper.SaveMetaData());
        // Disarmed before the scope ends, so that the run's shutdown meets no further fault and
        // the missing block is due to the save alone.
        FaultInjectingFileLayer::Disarm();
        EXPECT_TRUE(run.session.Logged("Unable to save the resume data, the next start checks the pieces: "));
        // The held block is what the shutdown would append; empty, there is nothing to put back.
        EXPECT_TRUE(run.storage.GetMetaBlock().empty());
    }
    EXPECT_EQ(FileSize(dir / "dl/a.bin.part"), 40000) << "no block appended";
    DownloadRun run(source, false);
    EXPECT_FALSE(run.Loaded());
    // The check finds pieces 1, 5 and 7 from the first run and 0 and 3 from the second. Had the
    // old block been loaded, 0 and 3 would be missing from its list.
    for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        EXPECT_EQ(run.wrapper.DoIHave(piece), piece == 0 || piece == 1 || piece == 3 || piece == 5 || piece == 7)
            << piece;
}

// A download that cannot make a new file of its own, or save its resume data, says why in the
// system's words (a process short of descriptors, a full disk); a refusal of the file layer's own
// adds none.
TEST(ResumeDataTest, ANewFileOrAResumeSaveThatFailsNamesTheSystemsWords)
{
    // Each row refuses one request and states the words expected for it. "save" picks the half of
    // the loop that runs: the storage's start, or a save after a normal start.
    struct Row
    {
        const char* name;
        bool save;          // the resume data's save fails, else the storage's start
        uint32_t operation; // the request refused
        // Only the end of the path is compared, because the temporary folder has a new name each
        // time.
        const char* pathEnd;
        int32_t code;
        // Follows the path directly in the message, with its leading space and brackets; empty
        // where the code is the file layer's own and there is no system error to name.
        const char* cause;
    };
    const Row rows[] = {
        {"a new file, short of descriptors", false, File::k_opOpen, "dl/b.bin.part", File::CodeFromErrno(EMFILE),
         " (Too many open files)"},
        {"a new file refused by the file layer", false, File::k_opOpen, "dl/b.bin.part", File::k_codeOpenRefused, ""},
        {"the resume data's file, short of descriptors", true, File::k_opOpen, ".tmp", File::CodeFromErrno(EMFILE),
         " (Too many open files)"},
        {"the resume data on a full disk", true, File::k_opWrite, ".tmp", File::CodeFromErrno(ENOSPC),
         " (No space left on device)"},
    };
    FaultInjectingFileLayer::Install();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        DownloadSource source = MakeDownloadSource(dir / "dl", k_files, 8192, 24);
        // Serves twice: it limits the hook to one refusal, and it shows afterwards that the
        // refusal took place, so a row cannot pass because its request was never made.
        bool refused = false;
        // Kept as a function so that each half can arm the hook at its own moment. The hook refers
        // to this pass's row and flag, so it has to be disarmed before the pass ends.
        const auto refuse = [&] {
            FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t* code) {
                // An open carries its path in the request, while other operations are traced
                // through their handle. Where there is neither, the path is null, and the test for
                // null must come before the string_view is made from it.
                const char* path = request.operation == File::k_opOpen ? request.path
                                   : request.handle != nullptr        ? request.handle->path
                                                                      : nullptr;
                if (refused || request.operation != row.operation || path == nullptr ||
                    !std::string_view(path).ends_with(row.pathEnd))
                    return false;
                *code = row.code;
                // An assignment, not a comparison: it marks the refusal as used and returns true,
                // which tells the layer to fail this request with the code set above.
                return refused = true;
            });
        };
        StorageSessionDouble session;
        D::FileStorage storage;
        D::StorageWrapper wrapper{session, storage};
        if (!row.save)
        {
            refuse();
            EXPECT_FALSE(storage.Initialize(source.files, false, false));
            FaultInjectingFileLayer::Disarm();
            EXPECT_TRUE(refused) << "the request was never refused";
            // The message names the file as "b.bin", although the request refused was for
            // "b.bin.part".
            EXPECT_EQ(storage.GetFailureText(), "Failed, could not open new file:" + dir.Path() + "/dl/b.bin" + row.cause);
            // The storage did not start, so there is nothing for the save half to work with.
            continue;
        }
        ASSERT_TRUE(storage.Initialize(source.files, false, false));
        ASSERT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = source.pieceLength}));
        session.status.state = D::k_stateRunning;
        ASSERT_TRUE(FeedPiece(wrapper, source, 2));
        // Armed after the start and the stored piece, so that only the save's own requests can
        // match.
        refuse();
        EXPECT_FALSE(wrapper.SaveMetaData());
        FaultInjectingFileLayer::Disarm();
        EXPECT_TRUE(refused) << "the request was never refused";
        const std::string prefix = "Unable to save the resume data, the next start checks the pieces: ";
        // Other lines are logged as well, and the temporary file's full name is not known here, so
        // the line is found by its start and checked by its end. The full-disk row must end in
        // ".tmp (No space left on device)" and a newline.
        const auto line = std::find_if(session.lines.begin(), session.lines.end(),
                                       [&](const std::string& each) { return each.starts_with(prefix); });
        ASSERT_NE(line, session.lines.end());
        EXPECT_TRUE(line->ends_with(std::string(".tmp") + row.cause + "\n")) << *line;
    }
}

// The counterpart of the case with holes: with the space reserved up front the hole list is empty,
// the block carries no section for it, and the next start must accept that block and again end
// with no holes.
TEST(ResumeDataTest, APreallocatedDownloadWithoutHolesWritesNoHoleSection)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    DownloadSource source = MakeDownloadSource(dir / "dl", k_files, 8192, 22);
    std::map<std::string, std::string> saved;
    {
        DownloadRun run(source, true);
        ASSERT_TRUE(run.wrapper.GetHoles().empty());
        // Piece 4 lies across the end of a.bin and the start of b.bin.
        ASSERT_TRUE(FeedPiece(run.wrapper, source, 4));
        ASSERT_TRUE(run.wrapper.SaveMetaData());
        saved = Describe(run.wrapper, run.session.infoHash);
    }
    std::map<std::string, std::string> read = ReadBlock(dir / "dl/a.bin.part");
    EXPECT_EQ(read["holesPacked"], "0");
    EXPECT_EQ(Without(read), saved);
    DownloadRun run(source, true);
    EXPECT_TRUE(run.Loaded());
    EXPECT_TRUE(run.wrapper.GetHoles().empty());
    EXPECT_TRUE(run.wrapper.DoIHave(4));
}

// One change made to the folder between two runs, and whether the second run may still load the
// block.
struct ChangeCase
{
    const char* name;
    std::function<void(const TempDir&)> change;
    bool loaded;
    bool zeroed = false; // the carrier's bytes before the block are zero now
};

// The block appended to a file: its length, the trailer's included.
size_t BlockLength(const Bytes& bytes)
{
    // The last four bytes hold the payload's length as a negative big-endian number, and the
    // trailer itself is eight bytes: a stored -300 means 300 + 8 = 308 bytes.
    return 8 + static_cast<size_t>(-static_cast<int32_t>(LoadBig32(&bytes[bytes.size() - 4])));
}

// Each case starts a fresh folder, saves a block with three pieces, makes its change and starts
// again. Apart from the unchanged case, the block must be refused and the pieces be found by
// checking the data itself.
TEST(ResumeDataTest, AChangedFileOrAnAlteredBlockGivesAFullCheck)
{
    const ChangeCase cases[] = {
        {"nothing changed", [](const TempDir&) {}, true},
        {"another data file's time set back",
         [](const TempDir& d) {
             EXPECT_EQ(RunProgram({"touch", "-d", "2001-01-01 00:00", d / "dl/b.bin.part"}).status, 0);
         },
         false},
        {"the check value altered",
         [](const TempDir& d) {
             Bytes bytes = ReadBytes(d / "dl/a.bin.part");
             int32_t payload = -static_cast<int32_t>(LoadBig32(&bytes[bytes.size() - 4]));
             // The payload starts at the file's size minus 8 minus its length. With 41000 bytes
             // and a payload of 992 that is 40000, so the byte changed is 40148; one flipped bit
             // keeps every length as it was.
             bytes[bytes.size() - 8 - static_cast<size_t>(payload) + 148] ^= 0x01;
             WriteBytes(d / "dl/a.bin.part", bytes);
         },
         false},
        {"another download's block", [](const TempDir&) {}, false},
        // The carrier is one of the files, so the block's stamp holds its size alone.
        {"the carrier's time set back, its size the same",
         [](const TempDir& d) {
             EXPECT_EQ(RunProgram({"touch", "-d", "2001-01-01 00:00", d / "dl/a.bin.part"}).status, 0);
         },
         false},
        {"the carrier's bytes zeroed and its block kept",
         [](const TempDir& d) {
             Bytes bytes = ReadBytes(d / "dl/a.bin.part");
             // Clears the data but stops where the block begins, so size and block stay and only
             // the pieces are gone. A loaded block would still claim them.
             std::fill(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(BlockLength(bytes)), 0);
             WriteBytes(d / "dl/a.bin.part", bytes);
         },
         false, true},
    };
    for (const ChangeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        DownloadSource source = MakeDownloadSource(dir / "dl", k_files, 8192, 23);
        std::map<std::string, std::string> saved;
        {
            DownloadRun run(source, false);
            for (uint32_t piece : {7u, 2u, 9u})
            {
                ASSERT_TRUE(FeedPiece(run.wrapper, source, piece));
            }
            ASSERT_TRUE(run.wrapper.SaveMetaData());
            saved = Describe(run.wrapper, run.session.infoHash);
        }
        // The change has to come after the first run's scope, as the block is not on the carrier
        // before that.
        c.change(dir);
        StorageSessionDouble session;
        // This case leaves the files alone and is recognised by its name: the text here and in the
        // table must stay the same. Session, storage and wrapper are built singly, rather than as
        // a DownloadRun, so that the hash can differ before the wrapper starts.
        if (std::string(c.name) == "another download's block")
        {
            session.infoHash[0] ^= 1;
        }
        D::FileStorage storage;
        ASSERT_TRUE(storage.Initialize(source.files, false, false));
        D::StorageWrapper wrapper(session, storage);
        ASSERT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = source.pieceLength}));
        EXPECT_EQ(session.Logged("Loading meta data file..."), c.loaded);
        // Checked or loaded, the same pieces are had; a check finds them where they lie.
        for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        {
            // The three pieces took the first places, which lie in the carrier.
            EXPECT_EQ(wrapper.DoIHave(piece), !c.zeroed && (piece == 7 || piece == 2 || piece == 9)) << piece;
        }
        // The places are compared only after a load; a check is held to finding the same pieces,
        // not to giving the same description.
        if (c.loaded)
        {
            EXPECT_EQ(Describe(wrapper, session.infoHash), saved);
        }
    }
}

struct TrailerCase
{
    const char* name;
    std::function<Bytes()> contents;
};

// Makes a file of "before" filler bytes and an eight-byte trailer: the word, then n in big-endian
// order. With 400 the file is 408 bytes long and at most 400 can belong to a payload.
Bytes WithTrailer(size_t before, const char* word, int32_t n)
{
    Bytes bytes(before + 8, 0x41);
    std::memcpy(&bytes[before], word, 4);
    StoreBig32(&bytes[before + 4], static_cast<uint32_t>(n));
    return bytes;
}

TEST(ResumeDataTest, ATrailerThatIsNoValidBlockLeavesTheFileAsItWas)
{
    // Each row breaks one rule. The smallest 32-bit number has no positive counterpart, so it
    // cannot simply be negated; -401 asks for one byte more than the 400 there are; -300 fits, but
    // the bytes it points at are all filler; and four bytes cannot hold even a trailer.
    const TrailerCase cases[] = {
        {"a trailer not META", [] { return WithTrailer(400, "XETA", -300); }},
        {"n is the smallest number", [] { return WithTrailer(400, "META", INT_MIN); }},
        {"n beyond the file's size", [] { return WithTrailer(400, "META", -401); }},
        {"a valid trailer before a block without the signature", [] { return WithTrailer(400, "META", -300); }},
        {"a block too small to hold a header", [] { return WithTrailer(400, "META", -4); }},
        {"a positive n", [] { return WithTrailer(400, "META", 4); }},
        {"shorter than a trailer", [] { return Bytes{'M', 'E', 'T', 'A'}; }},
    };
    for (const TrailerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        DownloadSource source = MakeDownloadSource(dir / "dl", {{"only.bin", 5000}}, 1024, 24);
        const std::string carrier = dir / "carrier";
        WriteBytes(carrier, c.contents());
        const std::string before = Sha256(carrier);
        {
            DownloadRun run(source, false, carrier);
            EXPECT_TRUE(run.storage.GetMetaBlock().empty());
            EXPECT_FALSE(run.Loaded());
            // Compared while the run is still open, which shows that the start did not cut
            // anything off; the comparison after the scope covers the shutdown.
            EXPECT_EQ(Sha256(carrier), before);
            // A run that saves nothing leaves the carrier alone at the end too.
            run.session.status.state = D::k_stateChecking;
            EXPECT_FALSE(run.wrapper.SaveMetaData());
        }
        EXPECT_EQ(Sha256(carrier), before);
    }
    // The same carrier with a real block: taken off, then put back by a run that does not save.
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    DownloadSource source = MakeDownloadSource(dir / "dl", {{"only.bin", 5000}}, 1024, 24);
    const std::string carrier = dir / "carrier";
    WriteBytes(carrier, Bytes(400, 0x41));
    {
        DownloadRun run(source, false, carrier);
        ASSERT_TRUE(FeedPiece(run.wrapper, source, 1));
        ASSERT_TRUE(run.wrapper.SaveMetaData());
    }
    // The carrier's own 400 bytes, the 8 of the trailer and a payload of more than 256.
    EXPECT_GT(FileSize(carrier), 400 + 256 + 8);
    // 5000 bytes in pieces of 1024 make five pieces, of which only piece 1 was stored.
    EXPECT_EQ(ReadBlock(carrier)["have"], "01000");
    const std::string withBlock = Sha256(carrier);
    {
        DownloadRun run(source, false, carrier);
        EXPECT_TRUE(run.Loaded());
        EXPECT_EQ(FileSize(carrier), 400) << "cut back to its own bytes while the download runs";
        run.session.status.state = D::k_stateChecking;
        EXPECT_FALSE(run.wrapper.SaveMetaData());
    }
    // The block goes back byte for byte even though this run saved nothing, so the next start can
    // still load it.
    EXPECT_EQ(Sha256(carrier), withBlock);
}

} // namespace
} // namespace Velmoran::Testing
