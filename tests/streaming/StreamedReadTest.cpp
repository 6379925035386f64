// Reads and downloaded-data writes of a streamed file through the File API against nginx: what a
// read queues (checked against nginx's access log), the three kinds of read flags, waits that a
// chunk's return to missing or a cancel ends, 0x80 writes of whole chunks; preload, prefetch and
// range state.

#include "core/Streaming.h"
#include "tests/streaming/SchedulerFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/Sanitized.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;
using Clock = std::chrono::steady_clock;
constexpr int64_t k_chunk = 16384;

class StreamedReadTest : public SchedulerFixture
{
protected:
    // The Range fields nginx logged, sorted; waits (bounded) until at least count are there,
    // since nginx writes a line after its answer.
    std::vector<std::string> Ranges(size_t count)
    {
        std::vector<std::string> ranges;
        for (int i = 0; i < 200; ++i)
        {
            ranges.clear();
            for (const std::string& line : m_nginx.AccessLog())
            {
                const size_t open = line.find("\"bytes=");
                if (open != std::string::npos)
                    ranges.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
            }
            if (ranges.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }

    bool ReadAt(int64_t offset, uint32_t length, uint32_t flags, std::string* bytes, uint32_t* count = nullptr)
    {
        bytes->assign(length, '\x55');
        uint32_t got = length;
        const bool result = File::ReadAt(m_handle, bytes->data(), offset, &got, flags);
        if (count)
            *count = got;
        return result;
    }

    // A 0x80 write of the file's own bytes over whole chunks.
    bool WriteChunks(int64_t first, int64_t chunks, const std::string& source)
    {
        const int64_t offset = first * k_chunk;
        uint32_t count = static_cast<uint32_t>(std::min<int64_t>(chunks * k_chunk, k_gameSize - offset));
        return File::WriteAt(m_handle, source.data() + offset, offset, &count, 0x80);
    }
};

TEST_F(StreamedReadTest, ReadsFetchOnlyWhatIsMissingInRunsOfWholeChunks)
{
    StartNginx();
    ASSERT_TRUE(WriteChunks(0, 1, m_bytes));
    std::string bytes;
    // Inside a local chunk: copied, nothing queued.
    ASSERT_TRUE(ReadAt(1000, 100, 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(1000, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Ranges(0).empty());

    // Five missing chunks and nothing else fetched first: two requests, of three and two chunks.
    ASSERT_TRUE(ReadAt(k_chunk + 10, static_cast<uint32_t>(5 * k_chunk - 20), 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(k_chunk + 10, 5 * k_chunk - 20));
    EXPECT_EQ(Ranges(2), (std::vector<std::string>{"bytes=16384-65535", "bytes=65536-98303"}));

    // Missing chunks on both sides of a local one: a request each side (the second run, of four
    // chunks up to the short last one, is not split since a request was made before it).
    ASSERT_TRUE(WriteChunks(8, 1, m_bytes));
    ASSERT_TRUE(ReadAt(7 * k_chunk, static_cast<uint32_t>(k_gameSize - 7 * k_chunk), 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(7 * k_chunk));
    const std::vector<std::string> ranges = Ranges(4);
    ASSERT_EQ(ranges.size(), 4u);
    for (const std::string range : {"bytes=114688-131071", "bytes=147456-199999"})
        EXPECT_NE(std::find(ranges.begin(), ranges.end(), range), ranges.end()) << range;
    EXPECT_TRUE(Stored(0, k_gameSize) == m_bytes);
}

// A reader that goes on where its last read ended has its next chunks queued before it asks for
// them, up to the file's end here; a first read and a jump queue only their own chunks, and what
// was read ahead is not fetched again.
TEST_F(StreamedReadTest, AReaderThatReadsOnHasItsNextChunksQueuedAhead)
{
    StartNginx();
    std::string bytes;
    ASSERT_TRUE(ReadAt(0, k_chunk, 0, &bytes));
    ASSERT_TRUE(ReadAt(5 * k_chunk, k_chunk, 0, &bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Ranges(2), (std::vector<std::string>{"bytes=0-16383", "bytes=81920-98303"}));

    ASSERT_TRUE(ReadAt(6 * k_chunk, k_chunk, 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(6 * k_chunk, k_chunk));
    std::vector<std::string> expected = {"bytes=0-16383", "bytes=81920-98303", "bytes=98304-114687",
                                         "bytes=114688-199999"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Ranges(4), expected);
    ASSERT_TRUE(ReadAt(7 * k_chunk, static_cast<uint32_t>(k_gameSize - 7 * k_chunk), 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(7 * k_chunk));
    EXPECT_EQ(Ranges(5), expected);
}

TEST_F(StreamedReadTest, FlagsSayWhetherAMissingPieceWaitsReadsAsZerosOrFails)
{
    StartNginx();
    ASSERT_TRUE(WriteChunks(0, 1, m_bytes));
    const int64_t offset = k_chunk - 100; // 100 local bytes, then 200 of missing chunk 1
    struct Case
    {
        uint32_t flags;
        bool result;
        uint32_t count;
        bool zeros; // the missing piece as zeros, else the file's bytes
    };
    // The downloader's storage adds 0x80 to its own flags; only the last case fetches. A failed
    // read reports no bytes through the File API.
    for (const Case& c : {Case{0x80, true, 300, true}, Case{0x82, false, 0, false}, Case{0x8082, false, 0, false},
                          Case{0x81, true, 300, false}})
    {
        SCOPED_TRACE(c.flags);
        std::string bytes;
        uint32_t count = 0;
        EXPECT_EQ(ReadAt(offset, 300, c.flags, &bytes, &count), c.result);
        EXPECT_EQ(count, c.count);
        if (c.count == 300)
        {
            EXPECT_EQ(bytes.substr(0, 100), m_bytes.substr(offset, 100));
            EXPECT_EQ(bytes.substr(100), c.zeros ? std::string(200, '\0') : m_bytes.substr(k_chunk, 200));
        }
        EXPECT_EQ(Ranges(c.flags == 0x81 ? 1 : 0).size(), c.flags == 0x81 ? 1u : 0u);
    }
    // At or beyond the end: nothing delivered, and a failure.
    std::string bytes;
    uint32_t count = 1;
    EXPECT_FALSE(ReadAt(k_gameSize, 10, 0, &bytes, &count));
    EXPECT_EQ(count, 0u);
}

// Of a whole-file item only chunk 5 is local: the chunks that must come first carry no bytes of
// the read, so a read that must not wait still gets chunk 5; a read that waits fetches the
// whole file.
TEST_F(StreamedReadTest, WholeFileItemsReadWhatIsLocalAndFetchTheRest)
{
    StartNginx(k_layoutWholeFile);
    ASSERT_TRUE(WriteChunks(5, 1, m_bytes));
    std::string bytes;
    ASSERT_TRUE(ReadAt(5 * k_chunk + 7, 1000, 0x82, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(5 * k_chunk + 7, 1000));
    ASSERT_TRUE(ReadAt(3 * k_chunk, 100, 0, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(3 * k_chunk, 100));
    EXPECT_TRUE(Stored(0, k_gameSize) == m_bytes);
    // Chunks the read got from the write queue may not be on disk yet.
    Storage::FlushWrites(Record());
    for (uint32_t state : States())
        EXPECT_EQ(state, k_chunkStored);
}

// Another request's download of the chunk fails and the chunk goes back to missing while the
// read waits on it: the read queues it itself and gets the bytes.
TEST_F(StreamedReadTest, AChunkBackToMissingWhileAReadWaitsIsFetchedAgain)
{
    StartNginx();
    Storage::SetRangeState(Record(), 2 * k_chunk, k_chunk, k_chunkDownloading);
    std::atomic<bool> done{false};
    bool result = false;
    std::string bytes;
    std::thread reader(
        [&]
        {
            result = ReadAt(2 * k_chunk + 5, 50, 0, &bytes);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    Storage::SetRangeState(Record(), 2 * k_chunk, k_chunk, k_chunkMissing);
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(bytes, m_bytes.substr(2 * k_chunk + 5, 50));
    EXPECT_EQ(Ranges(1), std::vector<std::string>{"bytes=32768-49151"});
}

// With no server answering and no bound on its tries, a read waits until the install cancels
// the streaming requests.
TEST_F(StreamedReadTest, CancelEndsAReadThatWaits)
{
    RefusingLoopbackPort refusing;
    Start("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
    SetSchedulerSettings({.retryLimit = 0, .backoffBaseMs = 20, .backoffCapMs = 50, .noProgressLimitMs = 0});
    std::atomic<bool> done{false};
    bool result = true;
    uint32_t count = 1;
    std::vector<std::string> errors;
    std::thread reader(
        [&]
        {
            std::string bytes;
            result = ReadAt(0, 5 * k_chunk, 0, &bytes, &count);
            errors = DownloadErrors();
            SetErrorChain(nullptr);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    const auto start = Clock::now();
    CancelStreamingRequests();
    reader.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(result);
    EXPECT_EQ(count, 0u);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Streaming request cancelled");
}

// A stop holds for the reads that come after it (the install thread may be about to queue one
// when the player presses Stop): they end at once with the stop's text, until the next run resumes.
TEST_F(StreamedReadTest, AStopEndsTheReadsQueuedAfterItUntilResumed)
{
    RefusingLoopbackPort refusing;
    Start("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
    SetSchedulerSettings({.retryLimit = 0, .backoffBaseMs = 20, .backoffCapMs = 50, .noProgressLimitMs = 0});
    CancelStreamingRequests();
    for (const int64_t offset : {int64_t{0}, 7 * k_chunk})
    {
        SCOPED_TRACE(offset);
        bool result = true;
        uint32_t count = 1;
        std::vector<std::string> errors;
        ASSERT_TRUE(EndsWithin(
            std::chrono::seconds(2),
            [&]
            {
                std::string bytes;
                result = ReadAt(offset, k_chunk, 0, &bytes, &count);
                errors = DownloadErrors();
                SetErrorChain(nullptr);
            },
            "the read's end"));
        EXPECT_FALSE(result);
        EXPECT_EQ(count, 0u);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Streaming request cancelled");
    }
    // Resumed, a read waits for its bytes again, until the next stop.
    ResumeStreamingRequests();
    std::atomic<bool> done{false};
    bool result = true;
    std::vector<std::string> errors;
    std::thread reader(
        [&]
        {
            std::string bytes;
            uint32_t count = 1;
            result = ReadAt(0, k_chunk, 0, &bytes, &count);
            errors = DownloadErrors();
            SetErrorChain(nullptr);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    CancelStreamingRequests();
    reader.join();
    EXPECT_FALSE(result);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Streaming request cancelled");
}

// A server that falls silent after some answers while the reader reads on: each read ends within
// its bound of time without progress, counted from its own first request, also where its own
// read-ahead holds both download threads on the silent server and its request waits behind them.
TEST_F(StreamedReadTest, AReadEndsWithinItsBoundWhenTheServerFallsSilent)
{
    constexpr int64_t k_size = int64_t{8} << 20; // reads of 1 MiB have read-ahead of many requests
    std::string bytes(static_cast<size_t>(k_size), 'b');
    WriteTextFile(m_game / "www/files/game.drq", bytes);
    WriteTextFile(m_game / "Orh.mfil", "file=Data/game.drq\nsize=" + std::to_string(k_size) + "\n");
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    constexpr auto k_bound = std::chrono::seconds(2);
    const struct
    {
        uint32_t read;
        int answers; // before the silence
    } rows[] = {{1u << 20, 4}, {1u << 20, 6}, {65536, 4}, {65536, 7}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.read) + " after " + std::to_string(row.answers));
        std::string silent;
        for (int i = row.answers; i < 1000; ++i)
        {
            if (!silent.empty())
                silent += ',';
            silent += std::to_string(i);
        }
        BackgroundProgram proxy({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                                 std::to_string(m_nginx.Port()), "stall", silent, m_game / "proxy.log"});
        SetSchedulerSettings({.retryLimit = 0, .firstTimeoutMs = 20000, .noProgressLimitMs = 2000});
        Start("http://127.0.0.1:" + proxy.ReadLine() + "/");
        bool failed = false;
        for (int64_t offset = 0; offset < k_size && !failed; offset += row.read)
        {
            const auto start = Clock::now();
            ASSERT_TRUE(EndsWithin(3 * k_bound, [&] { failed = !ReadAt(offset, row.read, 0, &bytes); },
                                   "the read at " + std::to_string(offset)));
            if (failed)
            {
                EXPECT_LT(Clock::now() - start, k_bound + k_bound / 2) << "the read at " << offset;
            }
        }
        EXPECT_TRUE(failed);
        SetErrorChain(nullptr);
        File::CloseQuietly(m_handle);
        m_handle = nullptr;
        ShutdownStreamingLayer();
        std::remove((m_game / "Data/game.drq.part").c_str());
    }
}

TEST_F(StreamedReadTest, DownloadedDataWritesStoreWholeMissingChunksOnly)
{
    StartNginx();
    ASSERT_TRUE(WriteChunks(2, 1, m_bytes));
    EXPECT_GE(States()[2], k_chunkDownloaded);
    std::string bytes;
    // Served from the write queue or the slot, whichever holds it at the moment.
    ASSERT_TRUE(ReadAt(2 * k_chunk, k_chunk, 0x82, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(2 * k_chunk, k_chunk));
    Storage::FlushWrites(Record());
    EXPECT_EQ(States()[2], k_chunkStored);

    // Other bytes over the stored chunk change nothing.
    std::string other(m_bytes.size(), 'x');
    ASSERT_TRUE(WriteChunks(2, 1, other));
    EXPECT_TRUE(Stored(2 * k_chunk, k_chunk) == m_bytes.substr(2 * k_chunk, k_chunk));
    // Beyond the end: nothing stored, and a failure.
    uint32_t count = 100;
    EXPECT_FALSE(File::WriteAt(m_handle, other.data(), k_gameSize, &count, 0x80));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Ranges(0).empty());
}

TEST_F(StreamedReadTest, PrefetchQueuesOnceAndRangeStateRemembersCompleteNames)
{
    StartNginx();
    const std::string path = m_game / "Data/game.drq";
    EXPECT_EQ(GetStreamedRangeState((m_game / "Data/other.drq").c_str(), 0, 100, "other", 0), k_rangeUnknown);
    EXPECT_EQ(GetStreamedRangeState(nullptr, 0, 100, "nothing", 0), k_rangeUnknown);
    for (uint32_t priority : {0u, 1u})
        EXPECT_FALSE(PrefetchStreamedRange(m_handle, 0, 100, priority, "a"));

    SetBackgroundDownloadOn(false, true);
    ASSERT_TRUE(PrefetchStreamedRange(m_handle, 0, 3 * k_chunk, 3, "a"));
    EXPECT_EQ(QueueLength(3), 3u);
    EXPECT_EQ(GetStreamedRangeState(path.c_str(), 0, 3 * k_chunk, "a", 3), k_rangePending);
    // Queued at 3 already: a later call at 5 queues nothing.
    EXPECT_TRUE(PrefetchStreamedRange(m_handle, 0, 3 * k_chunk, 5, "a"));
    EXPECT_EQ(QueueLength(5), 0u);
    SetBackgroundDownloadOn(true, true);
    int32_t state = k_rangePending;
    for (int i = 0; i < 500 && state != k_rangeLocal; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = GetStreamedRangeState(path.c_str(), 0, 3 * k_chunk, "a", 3);
    }
    EXPECT_EQ(state, k_rangeLocal);
    EXPECT_TRUE(Stored(0, 3 * k_chunk) == m_bytes.substr(0, 3 * k_chunk));

    // A local range marks its name complete at once; other names of the same file keep their own
    // state.
    ASSERT_TRUE(WriteChunks(5, 1, m_bytes));
    ASSERT_TRUE(PrefetchStreamedRange(m_handle, 5 * k_chunk, 100, 5, "b"));
    EXPECT_EQ(QueueLength(5), 0u);
    EXPECT_EQ(GetStreamedRangeState(nullptr, 0, 0, "b", 5), k_rangeLocal);
    EXPECT_EQ(GetStreamedRangeState(path.c_str(), 8 * k_chunk, 100, "c", 5), k_rangeMissing);
    ClearStreamingFileStates();
    EXPECT_EQ(GetStreamedRangeState(path.c_str(), 8 * k_chunk, 100, "a", 5), k_rangeMissing);
}

// A whole-file item of 512 MiB (a sparse file on the server's side) preloads in bounded memory;
// an item without the whole-file layout does not preload.
TEST_F(StreamedReadTest, PreloadReadsAWholeFileInBoundedMemory)
{
    constexpr int64_t k_size = int64_t{512} << 20;
    const std::string source = m_game / "www/files/game.drq";
    ASSERT_EQ(truncate(source.c_str(), k_size), 0);
    WriteTextFile(m_game / "Orh.mfil", "file=Data/game.drq\nsize=" + std::to_string(k_size) + "\n");
    StartNginx(k_layoutWholeFile);
    const std::string path = m_game / "Data/game.drq";
    ResetPeakResident();
    [[maybe_unused]] const long before = PeakResidentKiB();
    ASSERT_TRUE(PreloadStreamedFile(path.c_str()));
    [[maybe_unused]] const long peak = PeakResidentKiB();
#ifndef VELMORAN_SANITIZED // the sanitizer keeps freed blocks in quarantine
    EXPECT_LT(peak - before, 64 * 1024) << before << " KiB before, " << peak << " KiB at the peak";
#endif
    Storage::FlushWrites(Record());
    const std::vector<uint32_t> states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), k_chunkStored), static_cast<long>(states.size()));
    // The slots hold the source's bytes (the fixture's, then zeros) wherever one looks.
    std::string bytes;
    ASSERT_TRUE(ReadAt(1000, 100, 0x82, &bytes));
    EXPECT_EQ(bytes, m_bytes.substr(1000, 100));
    for (int64_t offset : {k_size / 3, k_size - 100})
    {
        ASSERT_TRUE(ReadAt(offset, 100, 0x82, &bytes));
        EXPECT_EQ(bytes, std::string(100, '\0'));
    }
    File::Manifests::GetManifestStore().FindFileItem(CanonicalPath(path.c_str()))->m_flags = 0;
    EXPECT_FALSE(PreloadStreamedFile(path.c_str()));
}

} // namespace
} // namespace Velmoran::Testing
