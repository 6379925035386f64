// The download's files on disk: a five-file download fed piece by piece in a shuffled order ends
// equal to its sources, with working names until the end; the start-up cases of existing files
// (oversized, wrong size, leftovers, folders, trailers, streaming files) as one table; reads and
// writes across file ends; links and files with other names refused before the run, and files
// swapped at the open that writes them (during the run, or at the resume block's append).
#include "core/File.h"
#include "core/FileStack.h"
#include "core/Log.h"
#include "core/Streaming.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "tests/downloader/support/DownloadDriver.h"
#include "tests/downloader/support/StorageSessionDouble.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Uses lstat, so a link counts as existing even when its target is gone, and a link that should
// not be there cannot pass as a missing file.
bool Exists(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Follows links, unlike Exists. A failed stat gives -1, which keeps a missing file apart from an
// empty one, whose size is 0.
int64_t FileSize(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Reads the kernel's count of bytes this process has passed to write calls, whatever file they
// went to, so only the difference between two readings means something. Each line of the source is
// a key and a number, which is why extracting in pairs walks it line by line. Without the file or
// the key the result is 0.
uint64_t WrittenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
    {
        if (key == "wchar:")
        {
            return value;
        }
    }
    return 0;
}


TEST(FileStorageTest, AShuffledDownloadOfFiveFilesEndsEqualToTheSources)
{
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/").c_str());
    // Laid end to end the files take 223334 bytes: first.bin at 0, second.bin from 70001, the
    // hidden file from 170001 and third.bin from 190001. No inner boundary falls on a multiple of
    // 16384, so pieces straddle files, and the empty file sits between two others without taking
    // any bytes.
    const std::vector<SourceFile> files = {
        {"data/first.bin", 70001}, {"data/empty.bin", 0}, {"data/deep/second.bin", 100000},
        {"data/skip.hidden_file__", 20000}, {"third.bin", 33333}};
    DownloadSource source = MakeDownloadSource(dir / "dl", files, 16384, 11);
    MakeFolders(dir / "src");
    // Reference copies are named by index, since the final comparison finds them by the same
    // index. The empty file and the hidden one get no copy because neither is compared with cmp.
    for (size_t i = 0; i < files.size(); ++i)
    {
        if (files[i].length > 0 && files[i].name.find(".hidden_file__") == std::string::npos)
        {
            WriteBytes(dir / ("src/" + std::to_string(i)), SourceFileBytes(source, i));
        }
    }
    // Declared before the wrapper, as the storage is, because the wrapper is built on both and
    // must be destroyed before them.
    StorageSessionDouble session;
    D::FileStorage storage;
    // A zero-length file has no piece that could complete it, so it has to be on disk under its
    // final name right after the start. The hidden file must not appear at all.
    ASSERT_TRUE(storage.Initialize(source.files, false, false));
    EXPECT_FALSE(Exists(dir / "dl/data/skip.hidden_file__"));
    EXPECT_EQ(FileSize(dir / "dl/data/empty.bin"), 0);
    D::StorageWrapper wrapper(session, storage);
    ASSERT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = source.pieceLength}));
    // Nothing is preallocated; the two places with bytes in the hidden file keep to their own pieces.
    EXPECT_EQ(wrapper.GetHoles().size(), source.Pieces() - 2);
    // The hidden file covers bytes 170001 to 190000. 170001 / 16384 falls in piece 10 and 190000 /
    // 16384 in piece 11, so those two have places from the start and the other 12 of the 14 pieces
    // are holes.
    EXPECT_EQ(wrapper.GetPlaces().size(), 2u);

    std::vector<uint32_t> order(source.Pieces());
    for (uint32_t i = 0; i < order.size(); ++i)
    {
        order[i] = i;
    }
    // The fixed seed repeats the same order on each run with the same standard library, so a
    // failure at one piece can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    // Taken after the start, so the figure covers the feeding alone and not the source copies or
    // the files made by Initialize.
    uint64_t before = WrittenBytes();
    for (size_t n = 0; n < order.size(); ++n)
    {
        SCOPED_TRACE("piece " + std::to_string(order[n]));
        ASSERT_TRUE(FeedPiece(wrapper, source, order[n]));
        // Checked after each piece but the last: a file whose own bytes are all there still keeps
        // its working name, because the renaming waits for the whole download. Both names are
        // tested, so a file that vanished would not pass as one not yet renamed.
        if (n + 1 < order.size())
        {
            for (const char* name : {"data/first.bin", "data/deep/second.bin", "third.bin"})
            {
                EXPECT_FALSE(Exists(dir / ("dl/" + std::string(name)))) << name;
                EXPECT_TRUE(Exists(dir / ("dl/" + std::string(name) + ".part"))) << name;
            }
        }
    }
    uint64_t written = WrittenBytes() - before;
    // The ratio is printed for the reader and not asserted. A figure above 1 means some bytes were
    // written more than once, for instance when a piece is moved out of another's place.
    std::printf("bytes written per byte fed: %.3f (%llu for %zu)\n",
                static_cast<double>(written) / static_cast<double>(source.bytes.size()),
                static_cast<unsigned long long>(written), source.bytes.size());
    EXPECT_EQ(wrapper.GetAmountLeft(), 0u);
    EXPECT_EQ(session.completions, 1);
    EXPECT_EQ(session.completedMarks, 1);
    EXPECT_FALSE(wrapper.HasIOError());
    // The numbers are positions in the files list and so the names of the copies below src. 1 and
    // 3 are absent: the empty file and the hidden file have no copy.
    const std::pair<size_t, const char*> finals[] = {{0, "data/first.bin"}, {2, "data/deep/second.bin"}, {4, "third.bin"}};
    for (const auto& [index, name] : finals)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Exists(dir / ("dl/" + std::string(name) + ".part")));
        // cmp exits with 0 only when both files have the same length and the same bytes.
        EXPECT_EQ(RunProgram({"cmp", dir / ("src/" + std::to_string(index)), dir / ("dl/" + std::string(name))}).status,
                  0);
    }
    EXPECT_FALSE(Exists(dir / "dl/data/skip.hidden_file__"));
}

// One start-up situation: what lies on disk beforehand, how the storage is started, and what must
// hold afterwards. The loop at the end of the test runs the rows in order, each in a fresh folder.
struct StartCase
{
    const char* name;
    std::vector<D::FileEntry> files; // names relative to the case's folder
    // Runs before the storage exists, so what it writes is what Initialize finds.
    std::function<void(const TempDir&)> setup;
    bool preallocate;
    // Decides whether the streaming hooks are installed, and is also the result expected from
    // SetStreamingMode.
    bool streaming;
    // The result expected from Initialize. Rows with false have no check function, as the log line
    // is what they are judged by.
    bool initialized;
    // The text that stands directly before the path of the row's first file, whichever entry the
    // row is about.
    const char* logLine; // in storageinitlog.log; null for none
    // Runs while the storage is still open, so it can read and write through it as well as look at
    // the disk.
    std::function<void(const TempDir&, D::FileStorage&)> check;
};

// Stands in for a running streaming layer. SetStreamingMode refuses when no hooks are installed,
// so the streaming rows need this answer.
bool StreamingRuns()
{
    return true;
}

TEST(FileStorageTest, StartUpSortsWhatItFindsOnDisk)
{
    // The text is 18 bytes long: ten digits, four letters and four raw bytes. The entry that uses
    // it expects 30, so the file is of the wrong size, and its letters differ from META in the
    // first one.
    const std::string block = [] {
        std::string text = "0123456789";
        text += "XETA";
        text += std::string("\xFF\xFF\xFF\xF2", 4);
        return text;
    }();
    const StartCase cases[] = {
        {"a final file one byte too long is moved and wiped", {{"f", 10}},
         [](const TempDir& d) { WriteTextFile(d / "f", "01234567890"); }, false, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             // The file has 11 bytes for an entry of 10. It loses its final name, and the working
             // file left in its place is empty.
             EXPECT_FALSE(Exists(d / "f"));
             EXPECT_EQ(FileSize(d / "f.part"), 0);
             // The wiped file still counts as existing data, although none of its bytes are kept.
             EXPECT_FALSE(s.HasExistingData() == false);
             // The working file is 0 bytes long, so the range from 0 to 10 is not on disk yet.
             EXPECT_FALSE(s.WasPreallocated(0, 10));
         }},
        {"with preallocation the wiped file gets its length back", {{"f", 10}},
         [](const TempDir& d) { WriteTextFile(d / "f", "01234567890"); }, true, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             EXPECT_EQ(FileSize(d / "f.part"), 10);
             // Ten zero bytes, not the first ten old digits: the content is dropped before the
             // length is restored, so stale bytes cannot show up as downloaded ones.
             EXPECT_EQ(ReadTextFile(d / "f.part"), std::string(10, '\0'));
             EXPECT_TRUE(s.WasPreallocated(0, 10));
         }},
        {"a wrong size beside a working file: the working file stays", {{"f", 10}},
         [](const TempDir& d) {
             // Neither file has the entry's 10 bytes: the final one has 5 and the working one 7.
             // The working file wins and must not be overwritten by renaming the other onto it.
             WriteTextFile(d / "f", "short");
             WriteTextFile(d / "f.part", "partial");
         },
         false, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             EXPECT_FALSE(Exists(d / "f"));
             EXPECT_EQ(ReadTextFile(d / "f.part"), "partial");
             // The answer follows the working file's length of 7: a range ending at 7 is covered,
             // one ending at 8 reaches a byte that is not there.
             EXPECT_TRUE(s.WasPreallocated(0, 7));
             EXPECT_FALSE(s.WasPreallocated(0, 8));
         }},
        {"a leftover working file beside a complete one is deleted", {{"f", 10}},
         [](const TempDir& d) {
             WriteTextFile(d / "f", "0123456789");
             WriteTextFile(d / "f.part", "old");
         },
         false, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             // With the final file at its full length the working copy has nothing to add. Reads
             // must come from the complete file, not from the three bytes of the old one.
             EXPECT_FALSE(Exists(d / "f.part"));
             EXPECT_EQ(s.ReadString(0, 10, 0), "0123456789");
             EXPECT_TRUE(s.HasExistingData());
             // A complete file opened read-only still takes a write.
             EXPECT_TRUE(s.Write(2, "ab", 2));
             // The two letters replace the bytes at offsets 2 and 3. Reading from 0 shows that the
             // bytes before them survived the reopening for writing.
             EXPECT_EQ(s.ReadString(0, 4, 0), "01ab");
         }},
        {"a folder where a file is expected", {{"f", 10}}, [](const TempDir& d) { MakeFolders(d / "f"); }, false,
         false, false, "There is a directory where a file was expected: ", nullptr},
        {"a folder at the working name", {{"f", 10}}, [](const TempDir& d) { MakeFolders(d / "f.part"); }, false,
         false, false, "There is a directory where a file was expected: ", nullptr},
        {"a read over three files", {{"a", 4}, {"e", 0}, {"b", 3}, {"c", 5}},
         [](const TempDir& d) {
             WriteTextFile(d / "a", "AAAA");
             WriteTextFile(d / "b", "BBB");
             WriteTextFile(d / "c", "CCCCC");
         },
         false, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             EXPECT_EQ(s.GetTotalLength(), 12u);
             // Offset 2 leaves two bytes of a, the empty e gives none, b gives its three, and the
             // remaining three come from the start of c: 2 + 0 + 3 + 3 = 8.
             EXPECT_EQ(s.ReadString(2, 8, 0), "AABBBCCC");
             char buffer[8] = {};
             EXPECT_EQ(s.Read(2, buffer, 8, 0), 8);
             // Built with an explicit length because the read fills all eight bytes and leaves no
             // terminator.
             EXPECT_EQ(std::string(buffer, 8), "AABBBCCC");
             auto spans = s.GetFileSpans(2, 8);
             // Four files are listed but three spans come back, since the zero-length file holds
             // no byte of the range. Start and end count within each file and the end is
             // exclusive: the first span starts at 2 in a, the last ends at 3 in c.
             ASSERT_EQ(spans.size(), 3u);
             EXPECT_EQ(spans[0].start, 2);
             EXPECT_EQ(spans[2].end, 3);
             EXPECT_EQ(FileSize(d / "e"), 0);
         }},
        {"a zero-length file and a hidden file", {{"sub/e", 0}, {"h.hidden_file__", 6}, {"g", 2}},
         [](const TempDir&) {}, false, false, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             EXPECT_EQ(FileSize(d / "sub/e"), 0);
             EXPECT_FALSE(Exists(d / "h.hidden_file__"));
             // The first six bytes belong to the hidden file and the last two to g. The write as a
             // whole succeeds although the six are stored nowhere.
             EXPECT_TRUE(s.Write(0, "xxxxxxyy", 8));
             // The hidden range reads back as zeros and not as the x bytes written, so a caller
             // cannot use it to get that data back.
             EXPECT_EQ(s.ReadString(0, 8, 0), std::string(6, '\0') + "yy");
             EXPECT_FALSE(Exists(d / "h.hidden_file__"));
             EXPECT_EQ(ReadTextFile(d / "g.part"), "yy");
         }},
        {"a trailer that is not META", {{"f", 30}}, [&](const TempDir& d) { WriteTextFile(d / "f", block); }, false,
         false, true, nullptr,
         [&](const TempDir& d, D::FileStorage& s) {
             // Without the META letters the trailer is not taken as a resume block. The file is
             // then merely too short, so it moves to its working name with all 18 bytes unchanged.
             EXPECT_TRUE(s.GetMetaBlock().empty());
             EXPECT_EQ(ReadTextFile(d / "f.part"), block);
         }},
        {"a streaming file one byte short", {{"f", 10}, {"g", 3}},
         [](const TempDir& d) {
             // Nine bytes where ten are expected. Streaming mode needs files already at full size,
             // so instead of being kept as a working file this one makes Initialize fail.
             WriteTextFile(d / "f", "123456789");
             WriteTextFile(d / "g", "123");
         },
         false, true, false, "Failed, could not open streaming file:", nullptr},
        {"streaming files at full size", {{"f", 10}, {"g", 3}},
         [](const TempDir& d) {
             WriteTextFile(d / "f", "0123456789");
             WriteTextFile(d / "g", "abc");
         },
         false, true, true, nullptr,
         [](const TempDir& d, D::FileStorage& s) {
             EXPECT_TRUE(s.IsStreamingMode());
             // The write starts at 8 in a file of 10, so X and Y fill its last two bytes and Z
             // becomes the first byte of g. Both land under the final names, with no working copy
             // in between.
             EXPECT_TRUE(s.Write(8, "XYZ", 3));
             EXPECT_EQ(ReadTextFile(d / "f"), "01234567XY");
             EXPECT_EQ(ReadTextFile(d / "g"), "Zbc");
             EXPECT_FALSE(Exists(d / "f.part"));
         }},
    };
    // Static, so that the pointer handed to InstallStreamingHooks stays valid for as long as the
    // hooks are installed.
    static const StreamingHooks s_hooks{.isInitialized = StreamingRuns};
    for (const StartCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        c.setup(dir);
        // The rows are const and hold names relative to their folder, so a copy is given the full
        // paths of this pass.
        std::vector<D::FileEntry> files = c.files;
        for (D::FileEntry& entry : files)
        {
            entry.path = dir / entry.path;
        }
        // Must come before SetStreamingMode, which asks the installed layer. Rows without
        // streaming install null, so the same call has to be refused there.
        InstallStreamingHooks(c.streaming ? &s_hooks : nullptr);
        {
            // The inner scope destroys the storage before the hooks are removed and before the
            // folder goes away.
            D::FileStorage storage;
            EXPECT_EQ(storage.SetStreamingMode(16384, 32768), c.streaming);
            EXPECT_EQ(storage.Initialize(files, c.preallocate, false), c.initialized);
            // The log is read back from disk just below, so pending lines have to be written out
            // first.
            Velmoran::Log::Flush();
            if (c.logLine != nullptr)
            {
                // The space in front and the newline behind tie the match to a complete end of
                // line: a longer path, or more text after it, would not be counted.
                std::string line(" ");
                line += c.logLine;
                line += files[0].path;
                line += '\n';
                EXPECT_EQ(CountOccurrences(ReadTextFile(dir / "logs/storageinitlog.log"), line), 1u);
            }
            // A null check makes an empty function, which tests false here.
            if (c.check)
            {
                c.check(dir, storage);
            }
        }
        InstallStreamingHooks(nullptr);
    }
}

// The resume block goes behind the carrier's data when the storage closes. A write of it that
// fails leaves the carrier's bytes as they were, never a block cut short behind them, and says so
// in the start-up log.
// The resume block appended to its carrier at the storage's end: each failure is named in the
// init log, and a block that is not written whole leaves the carrier as it was.
TEST(FileStorageTest, AResumeBlockThatCannotBeWrittenLeavesTheCarrierAsItWas)
{
    const std::string block = "META-resume-block";
    // One way the append can go. Operation and n select the call to fail, the remaining fields say
    // what the carrier and the log must then show.
    struct Case
    {
        const char* name;
        uint32_t operation; // failed at its n-th call from the storage's end on; 0 none
        uint32_t n;
        bool appended;
        const char* logged; // before the path; empty: nothing
        const char* path;   // below the test's folder
    };
    const Case cases[] = {
        {"every call succeeds", 0, 0, true, "", ""},
        {"the write fails", File::k_opWriteAt, 1, false, "Unable to write the resume block, removed again: ",
         "carrier"},
        {"the carrier cannot be opened", File::k_opOpen, 1, false,
         "Unable to write the resume block, its file cannot be opened: ", "carrier"},
    };
    FaultInjectingFileLayer::Install();
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        WriteTextFile(dir / "carrier", "0123456789");
        {
            // The append under test happens in the destructor, at the end of this scope, so the
            // expectations have to follow the closing brace.
            D::FileStorage storage;
            ASSERT_TRUE(storage.Initialize({{dir / "f", 4}}, false, false));
            // The carrier is a file apart from the download's only entry, which makes it easy to
            // see that nothing but the block was added to it.
            storage.SetMetaCarrier(dir / "carrier");
            storage.SetMetaBlock(std::vector<uint8_t>(block.begin(), block.end()));
            // Armed last, so the opens made by Initialize are not counted and the first matching
            // call is one made while the storage closes.
            if (row.operation != 0)
                FaultInjectingFileLayer::FailNth(row.operation, row.n);
        }
        // Comes after the storage is gone but before the next row, whose start must not meet a
        // leftover fault.
        FaultInjectingFileLayer::Disarm();
        Velmoran::Log::Flush();
        // The complete result is 27 bytes, the carrier's 10 followed by the block's 17. After a
        // failure it must be exactly the 10, so a partly written block would show.
        EXPECT_EQ(ReadTextFile(dir / "carrier"), row.appended ? "0123456789" + block : std::string("0123456789"));
        // When nothing is logged the file may not exist, and that counts as an empty log here.
        const std::string log = Exists(dir / "logs/storageinitlog.log") ? ReadTextFile(dir / "logs/storageinitlog.log") : "";
        // A failure must be logged exactly once with its path. The succeeding row must have no
        // such line at all.
        if (*row.logged != '\0')
            EXPECT_EQ(CountOccurrences(log, row.logged + (dir / row.path)), 1u) << log;
        else
            EXPECT_EQ(CountOccurrences(log, "Unable to"), 0u) << log;
    }
}

TEST(FileStorageTest, StreamingModeNeedsTheLayerAndAlignedPieces)
{
    static const StreamingHooks s_hooks{.isInitialized = StreamingRuns};
    {
        D::FileStorage storage;
        // The values themselves are acceptable, as the last part of this test shows with hooks
        // installed, so the missing layer is the one reason for the refusal.
        EXPECT_FALSE(storage.SetStreamingMode(16384, 32768)) << "the layer does not run";
    }
    InstallStreamingHooks(&s_hooks);
    // Each pair breaks one condition: an alignment of 16383 or 32768 is not the accepted 16384, a
    // piece of 16383 is shorter than the alignment, and 40000 is not a multiple of it, as 2 *
    // 16384 leaves 7232 over.
    const std::pair<int64_t, int64_t> refused[] = {{16383, 32768}, {32768, 32768}, {16384, 16383}, {16384, 40000}};
    for (const auto& [alignment, piece] : refused)
    {
        // A new storage for each pair: the mode stays on once accepted, so with a shared one a
        // single wrong acceptance would make the later pairs fail too.
        D::FileStorage storage;
        EXPECT_FALSE(storage.SetStreamingMode(alignment, piece)) << alignment << " " << piece;
    }
    D::FileStorage storage;
    EXPECT_TRUE(storage.SetStreamingMode(16384, 16384));
    // The pair 1 and 1 would be refused on a fresh storage. Here the call reports the mode already
    // set and does not judge the values again.
    EXPECT_TRUE(storage.SetStreamingMode(1, 1)) << "once on it stays on";
    InstallStreamingHooks(nullptr);
}

// A link planted in the download folder that leads out of it: the storage refuses before it
// creates, truncates or writes anything, names the link, and the 5 MiB sentinel outside stays
// as it was. The same link inside the folder's own tree is followed.
TEST(FileStorageTest, ALinkLeadingOutOfTheDownloadFolderIsRefusedBeforeAnyWrite)
{
    // One planted link and the outcome expected from Initialize. Link and target are given
    // relative to different folders, so a target can lie outside the download.
    struct Case
    {
        const char* name;
        std::vector<D::FileEntry> files; // below dl/
        const char* link;                // below dl/, to the target
        const char* target;              // below the test's folder
        std::string carrier;             // below dl/; empty: the first file
        bool refused;
        const char* said = nullptr;      // before the link; null: the line of a link leading out
    };
    // The sentinel is 5 << 20 = 5242880 bytes long, so the second row's link looks like a complete
    // file, while the first row's looks oversized and would be wiped. The last row does the same
    // for the 12 bytes of the inside file. A matching length must not get a link accepted.
    const Case cases[] = {
        {"the file itself, too long for its entry", {{"big.bin", 1000}}, "big.bin", "outside/sentinel", "", true},
        {"the file itself, as long as its entry", {{"big.bin", 5 << 20}}, "big.bin", "outside/sentinel", "", true},
        {"its working copy", {{"big.bin", 1000}}, "big.bin.part", "outside/sentinel", "", true},
        {"a folder on the way", {{"sub/sentinel", 1000}}, "sub", "outside", "", true},
        {"the resume block's carrier", {{"a.bin", 1000}}, "carrier", "outside/sentinel", "carrier", true},
        {"a folder on the way that stays inside", {{"sub/x.bin", 1000}}, "sub", "dl/real", "", false},
        // Never completed through (completion refuses a link), so never written or read through.
        {"its working copy, to a file inside", {{"big.bin", 1000}}, "big.bin.part", "dl/real/inside", "", true,
         "Refused, the file to write is a link: "},
        {"its working copy, to a file inside as long as its entry", {{"big.bin", 12}}, "big.bin.part",
         "dl/real/inside", "", true, "Refused, the file to write is a link: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        MakeFolders(dir / "outside");
        MakeFolders(dir / "dl/real");
        std::string sentinel(5 << 20, '\0');
        // Random content from a fixed seed, so that wiping the sentinel or refilling it with zeros
        // at the same length would change it visibly.
        std::mt19937 random(7);
        for (char& byte : sentinel)
            byte = static_cast<char>(random());
        WriteTextFile(dir / "outside/sentinel", sentinel);
        WriteTextFile(dir / "dl/real/inside", "inside bytes");
        const std::string link = dir / ("dl/" + std::string(c.link));
        // The target is given as a full path, so the link resolves the same way wherever below dl
        // it is placed.
        ASSERT_EQ(symlink((dir / c.target).c_str(), link.c_str()), 0);
        std::vector<D::FileEntry> files = c.files;
        for (D::FileEntry& entry : files)
            entry.path = dir / ("dl/" + entry.path);
        // Taken after the link is made and before the storage exists, so any later difference was
        // caused by the storage.
        const FileTree before = ReadTree(dir / "outside");
        {
            // The storage is destroyed before the trees are compared, so whatever it writes on
            // closing is covered as well.
            D::FileStorage storage;
            storage.SetContainingFolder(dir / "dl");
            // Set before Initialize, because the carrier's path is expected to be refused there
            // and not only when the block is appended.
            if (!c.carrier.empty())
                storage.SetMetaCarrier(dir / ("dl/" + c.carrier));
            EXPECT_EQ(storage.Initialize(files, false, false), !c.refused);
            if (!c.refused)
            {
                // A refused storage is not written to. In the allowed row the write has to pass
                // through the linked folder and still succeed.
                EXPECT_TRUE(storage.Write(0, "abc", 3));
                storage.FlushAll();
            }
        }
        EXPECT_EQ(ReadTree(dir / "outside"), before);
        // Holds for all rows, including those whose working name links to this very file.
        EXPECT_EQ(ReadTextFile(dir / "dl/real/inside"), "inside bytes");
        Velmoran::Log::Flush();
        const std::string log = ReadTextFile(dir / "logs/storageinitlog.log");
        // Three outcomes: a row with its own line, a refusal for leading out of the folder, and
        // the allowed start. The second is searched without its ending, as the line goes on after
        // the text compared here.
        if (c.said != nullptr)
        {
            EXPECT_EQ(CountOccurrences(log, c.said + link), 1u) << log;
        }
        else if (c.refused)
        {
            EXPECT_NE(log.find("Refused, the link " + link + " leads out of the download folder: "),
                      std::string::npos)
                << log;
        }
        else
        {
            // The link at sub points to dl/real, so the working file of sub/x.bin has to turn up
            // there.
            EXPECT_TRUE(Exists(dir / "dl/real/x.bin.part"));
        }
    }
}

// Links swapped in while the download runs, after every piece but the last was written: the last
// piece's completion ends in a storage error naming the path, nothing outside the folder changes
// (its decoys keep their names and bytes), and no final name is a link or a file the download did
// not write. Each original is moved aside, where its open handle still takes the last piece.
TEST(FileStorageTest, ALinkSwappedInDuringTheRunFailsTheCompletion)
{
    // One swap and the error the completion must end with. An empty message marks the row in which
    // nothing is swapped and the download completes.
    struct Case
    {
        const char* name;
        std::function<void(const TempDir&)> swap;
        const char* message; // before the path; empty: the download completes
        const char* path;    // below the test's folder
        bool firstComplete = false; // a.bin is whole at the start, kept under its final name
    };
    // Renaming keeps the original file itself alive, so a handle already open goes on writing to
    // it under its new name. The fixed name in aside suffices because a row makes one swap. A
    // failed ASSERT leaves this lambda only, not the test.
    const auto link = [](const TempDir& dir, const char* name, const char* target) {
        ASSERT_EQ(::rename((dir / name).c_str(), (dir / "aside/moved").c_str()), 0) << name;
        ASSERT_EQ(::symlink((dir / target).c_str(), (dir / name).c_str()), 0) << name;
    };
    const char* const refusedLink = "Refused, the working file is a link at completion: ";
    const char* const another = "Refused, the working file is not the one the download wrote: ";
    const char* const missing = "Failed, the working file is missing at completion: ";
    const char* const completedAnother = "Refused, the completed file is not the one the download wrote: ";
    // The message depends on what the path leads to at completion. A linked subfolder is reported
    // as leading out, even when its target is empty. When the link stays inside, or dl itself is
    // the link, a decoy is reported as another file and an empty folder as a missing one.
    const Case cases[] = {
        {"nothing swapped", nullptr, "", ""},
        {"the working file, to a file outside", [&](const TempDir& d) { link(d, "dl/a.bin.part", "outside/a.bin.part"); },
         refusedLink, "dl/a.bin.part"},
        {"the working file, to a file inside", [&](const TempDir& d) { link(d, "dl/a.bin.part", "dl/decoys/a.bin.part"); },
         refusedLink, "dl/a.bin.part"},
        {"the subfolder's working file, to a file outside",
         [&](const TempDir& d) { link(d, "dl/sub/b.bin.part", "outside/sub/b.bin.part"); }, refusedLink,
         "dl/sub/b.bin.part"},
        {"the subfolder, to a folder outside", [&](const TempDir& d) { link(d, "dl/sub", "outside/sub"); },
         "Refused, the link DIR/dl/sub leads out of the download folder: ", "dl/sub/b.bin.part"},
        {"the subfolder, to an empty folder outside", [&](const TempDir& d) { link(d, "dl/sub", "outside/empty"); },
         "Refused, the link DIR/dl/sub leads out of the download folder: ", "dl/sub/b.bin.part"},
        {"the subfolder, to a folder inside", [&](const TempDir& d) { link(d, "dl/sub", "dl/decoys/sub"); }, another,
         "dl/sub/b.bin.part"},
        {"the subfolder, for an empty folder",
         [&](const TempDir& d) {
             // No link is involved here: the folder with its working file is moved away and a
             // real, empty folder takes its name.
             ASSERT_EQ(::rename((d / "dl/sub").c_str(), (d / "aside/moved").c_str()), 0);
             MakeFolders(d / "dl/sub");
         },
         missing, "dl/sub/b.bin.part"},
        {"the download folder, to a folder outside", [&](const TempDir& d) { link(d, "dl", "outside"); }, another,
         "dl/a.bin.part"},
        {"the download folder, to an empty folder outside", [&](const TempDir& d) { link(d, "dl", "outside/empty"); },
         missing, "dl/a.bin.part"},
        {"a file complete at the start, to a file outside",
         [&](const TempDir& d) { link(d, "dl/a.bin", "outside/a.bin.part"); }, completedAnother, "dl/a.bin", true},
        {"a file complete at the start, for another file",
         [&](const TempDir& d) {
             // The replacement has the same name, length and bytes as the original and is refused
             // all the same, so it is the file itself that must match and not its content.
             ASSERT_EQ(::rename((d / "dl/a.bin").c_str(), (d / "aside/moved").c_str()), 0);
             WriteTextFile(d / "dl/a.bin", ReadTextFile(d / "aside/moved"));
         },
         completedAnother, "dl/a.bin", true},
    };
    // Together 70000 bytes, which makes five pieces of 16384. The last starts at 65536 and holds
    // 4464 bytes, all of them in sub/b.bin, so a.bin has received everything before the swap.
    const std::vector<SourceFile> files = {{"a.bin", 40000}, {"sub/b.bin", 30000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        const DownloadSource source = MakeDownloadSource(dir / "dl", files, 16384, 3);
        // Decoys at every name the swaps lead to, of the files' lengths but other bytes.
        for (const char* folder : {"outside", "dl/decoys"})
        {
            MakeFolders(dir / (std::string(folder) + "/sub"));
            // The length equals that of the real working file, so a check of the size alone would
            // take the decoy for it.
            WriteTextFile(dir / (std::string(folder) + "/a.bin.part"), std::string(40000, 'x'));
            WriteTextFile(dir / (std::string(folder) + "/sub/b.bin.part"), std::string(30000, 'y'));
        }
        MakeFolders(dir / "outside/empty");
        MakeFolders(dir / "aside");
        const FileTree before = ReadTree(dir / "outside");
        // Has to be on disk before Initialize, which then keeps the file under its final name
        // instead of making a working copy.
        if (c.firstComplete)
        {
            const std::vector<uint8_t> first = SourceFileBytes(source, 0);
            WriteTextFile(dir / "dl/a.bin", std::string(first.begin(), first.end()));
        }

        StorageSessionDouble session;
        D::FileStorage storage;
        storage.SetContainingFolder(dir / "dl");
        ASSERT_TRUE(storage.Initialize(source.files, false, false));
        D::StorageWrapper wrapper(session, storage);
        ASSERT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = source.pieceLength}));
        // Stops one short of the end, so the swap falls between the last ordinary write and the
        // completion. Writing the condition as piece + 1 avoids subtracting from an unsigned
        // count.
        for (uint32_t piece = 0; piece + 1 < source.Pieces(); ++piece)
            ASSERT_TRUE(FeedPiece(wrapper, source, piece));
        if (c.swap)
            c.swap(dir);
        const bool completed = *c.message == '\0';
        // The last piece's data is good in every row, so a false result comes from the completion
        // that follows it.
        EXPECT_EQ(FeedPiece(wrapper, source, source.Pieces() - 1), completed);
        EXPECT_EQ(wrapper.HasIOError(), !completed);
        EXPECT_EQ(session.completions, completed ? 1 : 0);
        std::string message = c.message;
        // The temporary folder's path is not known when the rows are written, so DIR marks its
        // place and is filled in here. Messages without it stay as they are.
        if (const size_t at = message.find("DIR"); at != std::string::npos)
            message.replace(at, 3, dir.Path());
        if (!completed)
        {
            EXPECT_EQ(storage.GetFailureText(), message + (dir / c.path));
            EXPECT_NE(storage.GetLastError(), 0);
        }
        // Compared inside EXPECT_TRUE, so a difference prints this short text and not the content
        // of whole files.
        EXPECT_TRUE(ReadTree(dir / "outside") == before) << "a file outside the folder changed";
        for (size_t i = 0; i < files.size(); ++i)
        {
            SCOPED_TRACE(files[i].name);
            if (c.firstComplete && i == 0)
                continue; // the swap itself was made at the final name
            const std::string final = dir / ("dl/" + files[i].name);
            struct stat status{};
            // lstat looks at the name itself, so a link at the final name fails the regular-file
            // check below. A missing final name is acceptable only when the download did not
            // complete.
            if (::lstat(final.c_str(), &status) != 0)
            {
                EXPECT_FALSE(completed);
                continue;
            }
            EXPECT_TRUE(S_ISREG(status.st_mode));
            const std::vector<uint8_t> bytes = SourceFileBytes(source, i);
            EXPECT_TRUE(ReadTextFile(final) == std::string(bytes.begin(), bytes.end())) << "not the download's bytes";
        }
    }
}

// A file swapped at its name at the very open that writes it: at the writing reopen of a file whole
// at the start (a piece of it fetched again), and at the resume block's append to the first file
// or to a given carrier; and files with another name found before the run. The swap is made by
// the fault layer's hook just before the open reaches the disk. Every row writes nothing, inside
// the folder or outside it, and ends with the storage's line naming the path; a file of its full
// length with another name is only read, and stays allowed.
TEST(FileStorageTest, AFileSwappedAtTheOpenThatWritesItTakesNothing)
{
    // The moment of the swap. Apart from the first, each stands for an open for writing that the
    // storage makes after a successful start.
    enum class Place
    {
        k_beforeTheRun,
        k_writingReopen,
        k_appendToTheFirstFile,
        k_appendToAGivenCarrier,
    };
    struct Swap
    {
        const char* name;
        std::function<void(const TempDir&, const std::string&)> make; // the target's path
        const char* message;
    };
    // link and symlink fail when the name already exists, so the new entry is made under another
    // name and renamed over the target. The rename replaces it in one step, and staging inside dl
    // keeps both names on one file system.
    const auto replace = [](const TempDir& d, const std::string& target, const std::function<void(const char*)>& make) {
        const std::string staged = d / "dl/staged";
        make(staged.c_str());
        ASSERT_EQ(::rename(staged.c_str(), target.c_str()), 0) << target;
    };
    const char* const another = "Refused, the file to write is not the one the download opened: ";
    const char* const link = "Refused, the file to write is a link: ";
    const char* const otherName = "Refused, the file has another name outside the download's control: ";
    // The first three swaps put a different file or a link at the name. The last leaves the same
    // file there and only gives it a second name, so comparing the file with the one opened
    // earlier would not reveal it. The order matters: rows below pick swaps by index.
    const Swap swaps[] = {
        {"a file of the player's renamed onto it",
         [](const TempDir& d, const std::string& t) { ASSERT_EQ(::rename((d / "dl/mine.bin").c_str(), t.c_str()), 0); },
         another},
        {"a hard link to a file outside",
         [&](const TempDir& d, const std::string& t) {
             replace(d, t, [&](const char* staged) { ASSERT_EQ(::link((d / "outside/victim").c_str(), staged), 0); });
         },
         another},
        {"a symbolic link to a file outside",
         [&](const TempDir& d, const std::string& t) {
             replace(d, t, [&](const char* staged) { ASSERT_EQ(::symlink((d / "outside/victim").c_str(), staged), 0); });
         },
         link},
        {"another name for it outside",
         [](const TempDir& d, const std::string& t) { ASSERT_EQ(::link(t.c_str(), (d / "outside/copy").c_str()), 0); },
         otherName},
    };
    struct Row
    {
        std::string name;
        Place place;
        const char* target; // below the test's folder
        std::function<void(const TempDir&, const std::string&)> swap;
        const char* message; // before the path; empty: allowed
    };
    // Index 1 is the hard link and index 3 the extra name. The hard link ends in another message
    // than in its swap entry, because before the run the storage has opened nothing it could
    // compare the file with.
    std::vector<Row> rows = {
        {"before the run: a hard link to a file outside at the final name", Place::k_beforeTheRun, "dl/b.bin",
         swaps[1].make, otherName},
        {"before the run: a hard link to a file outside at the working name", Place::k_beforeTheRun, "dl/b.bin.part",
         swaps[1].make, otherName},
        {"before the run: a file of its full length with another name, only read", Place::k_beforeTheRun, "dl/a.bin",
         swaps[3].make, ""},
    };
    const std::pair<Place, const char*> places[] = {{Place::k_writingReopen, "the writing reopen"},
                                                    {Place::k_appendToTheFirstFile, "the append to the first file"},
                                                    {Place::k_appendToAGivenCarrier, "the append to a given carrier"}};
    // Three places times four swaps add 12 rows to the 3 above. The target follows from the place:
    // the given carrier for the last one, the first file for the other two.
    for (const auto& [place, where] : places)
        for (const Swap& swap : swaps)
            rows.push_back({std::string(where) + ": " + swap.name, place,
                            place == Place::k_appendToAGivenCarrier ? "dl/carrier" : "dl/a.bin", swap.make, swap.message});

    // As long as the entry of a.bin, so that file counts as complete and is opened read-only,
    // which makes a later write reopen it.
    const std::string whole(4096, 'A');
    const std::string block = "META-resume-block";
    FaultInjectingFileLayer::Install();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        MakeFolders(dir / "dl");
        MakeFolders(dir / "outside");
        WriteTextFile(dir / "dl/a.bin", whole);
        WriteTextFile(dir / "dl/mine.bin", "the player's own file");
        WriteTextFile(dir / "dl/carrier", "the carrier's bytes");
        WriteTextFile(dir / "outside/victim", "a file outside the download");
        const std::string target = dir / row.target;
        FileTree inside;
        FileTree outside;
        bool swapped = false;
        // The trees are recorded after the swap, so its own traces belong to the expected state
        // and any further difference is the storage's doing.
        const auto swapNow = [&] {
            row.swap(dir, target);
            swapped = true;
            inside = ReadTree(dir / "dl");
            outside = ReadTree(dir / "outside");
        };
        if (row.place == Place::k_beforeTheRun)
            swapNow();
        const bool allowed = *row.message == '\0';
        {
            D::FileStorage storage;
            storage.SetContainingFolder(dir / "dl");
            if (row.place == Place::k_appendToAGivenCarrier)
                storage.SetMetaCarrier(dir / "dl/carrier");
            const bool initialized = storage.Initialize({{dir / "dl/a.bin", 4096}, {dir / "dl/b.bin", 4096}}, false, false);
            // Installed after Initialize, so the swap is triggered by the write or append below
            // and not by an open during the start.
            if (row.place != Place::k_beforeTheRun)
                FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t*) {
                    // The swapped flag limits this to the first writing open of the target. The
                    // path is tested for null before it is compared, as a std::string must not be
                    // compared with a null pointer.
                    if (!swapped && request.operation == File::k_opOpen && (request.mode & File::k_modeWrite) != 0 &&
                        request.path != nullptr && target == request.path)
                        swapNow();
                    // False lets the request go on, so the open itself meets the swapped file. The
                    // hook replaces no result.
                    return false;
                });
            bool done = initialized;
            if (row.place == Place::k_beforeTheRun)
            {
                EXPECT_EQ(initialized, allowed);
                if (initialized)
                {
                    EXPECT_EQ(storage.ReadString(0, 4096, 0), whole) << "read through its name as it stands";
                }
            }
            else if (row.place == Place::k_writingReopen)
            {
                ASSERT_TRUE(initialized);
                // Offset 100 lies in a.bin, bytes 0 to 4095 of the download, so this is the write
                // that needs the read-only file reopened.
                done = storage.Write(100, "xyz", 3);
            }
            else
            {
                ASSERT_TRUE(initialized);
                storage.SetMetaBlock(std::vector<uint8_t>(block.begin(), block.end()));
                // Called directly and not left to the destructor, so that its result and the
                // failure text can be read while the storage still exists.
                done = storage.AppendMetaBlock();
            }
            FaultInjectingFileLayer::Disarm();
            // Guards against an empty success: if no open had matched the hook, the target would
            // never have been touched and the row would prove nothing.
            EXPECT_TRUE(swapped) << "the swap was never made";
            EXPECT_EQ(done, allowed);
            EXPECT_EQ(storage.GetFailureText(), allowed ? std::string() : row.message + target);
            if (!allowed)
            {
                EXPECT_NE(storage.GetLastError(), 0);
            }
        }
        // Nor does the storage's end append or write anything there. Only the allowed start makes
        // its new file's working copy.
        if (allowed)
            inside["b.bin.part"] = "";
        // Checked after the storage has been destroyed, so an append tried again on closing would
        // show up here.
        EXPECT_TRUE(ReadTree(dir / "dl") == inside) << ShowTree(ReadTree(dir / "dl"));
        EXPECT_TRUE(ReadTree(dir / "outside") == outside) << "a file outside the folder changed";
        Velmoran::Log::Flush();
        if (!allowed)
        {
            // Exactly one line, so a refusal must not be logged again while the storage closes.
            EXPECT_EQ(CountOccurrences(ReadTextFile(dir / "logs/storageinitlog.log"), row.message + target), 1u);
        }
    }
}

// A write that fails, or the reopen before it, ends with the storage's line naming the file,
// and the system's words when the system refused (a full disk or quota after the free-space
// check, a process short of descriptors); a refusal of the file layer's own names none.
TEST(FileStorageTest, AFailedWriteOrReopenNamesTheFileAndTheSystemsWords)
{
    // One refused request and the text it must lead to. The code is returned by the hook, so no
    // full disk or exhausted process is needed.
    struct Row
    {
        const char* name;
        // The files lie one behind the other: 100 is in a.bin, and 4096 + 100 is byte 100 of
        // b.bin.
        int64_t offset;       // a.bin is whole (read-only until written), b.bin new
        uint32_t operation;   // the request refused: a writing open or a write
        const char* pathEnd;  // of the request's path
        int32_t code;
        std::string expected; // the line after the test's folder
    };
    // The words in brackets are the system's text for the error number. The row with the file
    // layer's own code has none, so its line ends with the path.
    const Row rows[] = {
        {"the reopen, short of descriptors", 100, File::k_opOpen, "dl/a.bin", File::CodeFromErrno(EMFILE),
         "Failed, could not open the file to write: DIR/dl/a.bin (Too many open files)"},
        {"the reopen, refused by the file layer", 100, File::k_opOpen, "dl/a.bin", File::k_codeOpenRefused,
         "Failed, could not open the file to write: DIR/dl/a.bin"},
        {"a write to a full disk", 4096 + 100, File::k_opWriteAt, "dl/b.bin.part", File::CodeFromErrno(ENOSPC),
         "Failed, could not write to the file: DIR/dl/b.bin.part (No space left on device)"},
        {"a write past the quota", 4096 + 100, File::k_opWriteAt, "dl/b.bin.part", File::CodeFromErrno(EDQUOT),
         "Failed, could not write to the file: DIR/dl/b.bin.part (Disk quota exceeded)"},
        {"a reopened file's write to a full disk", 100, File::k_opWriteAt, "dl/a.bin", File::CodeFromErrno(ENOSPC),
         "Failed, could not write to the file: DIR/dl/a.bin (No space left on device)"},
    };
    FaultInjectingFileLayer::Install();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        MakeFolders(dir / "dl");
        WriteTextFile(dir / "dl/a.bin", std::string(4096, 'A'));
        D::FileStorage storage;
        storage.SetContainingFolder(dir / "dl");
        ASSERT_TRUE(storage.Initialize({{dir / "dl/a.bin", 4096}, {dir / "dl/b.bin", 4096}}, false, false));
        bool refused = false;
        // An open request carries its path itself, other requests are recognised by the path of
        // their handle. A request with neither gives null and is let through.
        FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t* code) {
            const char* path = request.operation == File::k_opOpen ? request.path
                               : request.handle != nullptr        ? request.handle->path
                                                                  : nullptr;
            // Refuses one request only, and an open only when it asks for writing, so opens for
            // reading are not mistaken for the reopen under test.
            if (refused || request.operation != row.operation || path == nullptr ||
                !std::string_view(path).ends_with(row.pathEnd) ||
                (row.operation == File::k_opOpen && (request.mode & File::k_modeWrite) == 0))
                return false;
            refused = true;
            *code = row.code;
            // True answers the request with the code set above, so it never reaches the disk.
            return true;
        });
        EXPECT_FALSE(storage.Write(row.offset, "xyz", 3));
        // Disarmed within the same pass, because the hook refers to this pass's variables and the
        // storage still has to close without it.
        FaultInjectingFileLayer::Disarm();
        EXPECT_TRUE(refused) << "the request was never refused";
        // The code must come through unchanged, so a caller can tell a full disk from a spent
        // quota.
        EXPECT_EQ(storage.GetLastError(), row.code);
        std::string expected = row.expected;
        // Each expected text contains DIR. One without it would make replace throw, since find
        // would return a position past the end.
        expected.replace(expected.find("DIR"), 3, dir.Path());
        EXPECT_EQ(storage.GetFailureText(), expected);
        // Holds in the rows about b.bin too: a failed write to one file must leave the other as it
        // was.
        EXPECT_EQ(ReadTextFile(dir / "dl/a.bin"), std::string(4096, 'A'));
    }
}

} // namespace
} // namespace Velmoran::Testing
