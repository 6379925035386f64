// The downloader's plain functions: options, pause and resume as the words they leave, the
// handles refused, the start rules, a session that ends by itself staying not idle, and a
// session destroyed while its manager still runs (stopped and waited for first).
#include "downloader/DownloaderApi.h"
#include "downloader/DownloaderApiInternal.h"

#include "core/Event.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Counts the entries of /proc/self/task, which holds one folder for each thread of this process.
// Names starting with a dot ("." and "..") add 0. If the folder cannot be opened the count is 0,
// so a result is only useful compared with another one.
size_t ThreadCount()
{
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.';
        closedir(folder);
    }
    return count;
}

// A 64 KiB single-file download whose metainfo names no tracker, so a started session ends its
// run by itself with error 3.
struct TrackerlessDownload
{
    // A failing mktorrent is reported by an EXPECT, which does not end the test: the caller goes
    // on and then fails where it needs a session from the metainfo.
    explicit TrackerlessDownload(const TempDir& dir)
        : metaInfo(dir / "payload.tor"), folder(dir / "save")
    {
        // The payload is built apart from the save folder, so a session saving there does not find
        // the finished file already in place.
        MakeFolders(dir / "source");
        MakeFolders(folder);
        WriteTextFile(dir / "source/payload.bin", std::string(65536, 'v'));
        // "-l 15" asks for pieces of 2^15 = 32768 bytes, so the 65536-byte payload makes exactly
        // two. Without "-a" no announce address is written.
        const ProgramResult made =
            RunProgram({"mktorrent", "-l", "15", "-o", metaInfo, dir / "source/payload.bin"}, {.seconds = 60});
        EXPECT_EQ(made.status, 0) << made.output;
    }
    std::string metaInfo;
    std::string folder;
};

class DownloaderApiTest : public ::testing::Test
{
protected:
    // Each test starts initialised and TearDown always shuts down, so a test that shuts down
    // itself must initialise again before it returns.
    void SetUp() override { ASSERT_EQ(D::DownloaderInit(), 1); }
    void TearDown() override { D::DownloaderShutdown(); }

    TempDir m_dir;
};

// The values expected after a row's steps: the first is compared with the session's atomic active
// word, the other two with its parameters.
struct Words
{
    int32_t active;
    int32_t downloadPaused;
    int32_t peerDownloadDisabled;
};

TEST_F(DownloaderApiTest, OptionsPauseAndResumeLeaveTheirWords)
{
    TrackerlessDownload download(m_dir);
    // Number and value are captured by copy, so the address handed over points into the stored
    // step and stays valid for the call, after option() itself has returned.
    auto option = [](int32_t number, int32_t value) {
        return [=](D::DownloaderHandle* handle) { EXPECT_EQ(D::DownloaderSetOption(handle, number, &value), 1); };
    };
    auto pause = [](int32_t keep) { return [=](D::DownloaderHandle* handle) { D::DownloaderPause(handle, keep); }; };
    auto resume = [](D::DownloaderHandle* handle) { D::DownloaderResume(handle); };
    using Step = std::function<void(D::DownloaderHandle*)>;
    // Steps run from left to right on a fresh session. For option 2 the rows fit a word that is
    // the value with its lowest bit flipped: 0 gives 1, 1 gives 0, 5 gives 4. Resume changes
    // something only when the session is inactive, which is why {option(2, 0), resume} still ends
    // with downloadPaused 1.
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        Words words;
    } rows[] = {
        {"fresh", {}, {1, 0, 0}},
        {"option 2 with 0 pauses", {option(2, 0)}, {1, 1, 0}},
        {"option 2 with 1 downloads", {option(2, 0), option(2, 1)}, {1, 0, 0}},
        {"option 2 with 5 leaves 4, still pausing", {option(2, 5)}, {1, 4, 0}},
        {"option 6 is accepted and changes nothing", {option(6, 1)}, {1, 0, 0}},
        {"option 3 is accepted and changes nothing", {option(3, 0)}, {1, 0, 0}},
        {"a pause that keeps active is not resumed", {pause(1), resume}, {1, 1, 1}},
        {"a pause that goes inactive is resumed", {pause(0), resume}, {1, 0, 0}},
        {"an inactive session does not pause", {option(1, 0), pause(1)}, {0, 0, 0}},
        {"an active session does not resume", {option(2, 0), resume}, {1, 1, 0}},
        {"option 1 with 1 enables peer requests again", {pause(1), option(1, 1)}, {1, 1, 0}},
        {"option 1 with 0 only goes inactive", {pause(1), option(1, 0)}, {0, 1, 1}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new session for each row keeps one row's words out of the next. It is never added or
        // started, so the steps alone account for what is read below.
        D::DownloaderHandle* handle = D::DownloaderCreateSession(download.metaInfo.c_str(), download.folder.c_str());
        ASSERT_NE(handle, nullptr);
        for (const Step& step : row.steps)
            step(handle);
        // This reference is good only until DownloaderDestroySession, so the words are compared
        // first.
        D::CVLDownloadSession& session = *handle->session;
        EXPECT_EQ(session.ActiveWord().load(), row.words.active);
        EXPECT_EQ(session.m_parameters.downloadPaused, row.words.downloadPaused);
        EXPECT_EQ(session.m_parameters.peerDownloadDisabled, row.words.peerDownloadDisabled);
        D::DownloaderDestroySession(handle);
    }
}

TEST_F(DownloaderApiTest, BadHandlesAndMetaInfoFilesAreRefused)
{
    TrackerlessDownload download(m_dir);
    const int32_t one = 1;
    // The option value is a valid pointer, so the null handle is what gets refused.
    EXPECT_EQ(D::DownloaderSetOption(nullptr, 0, &one), 0);
    EXPECT_EQ(D::DownloaderAddSession(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(D::DownloaderSetParameterForTesting(nullptr, "requireDiskSpace", 1), 0);
    const std::string broken = m_dir / "broken.tor";
    // A bencoded dictionary cut off after its first key: the 8 letters of "announce" are there,
    // but no value and no closing "e".
    WriteTextFile(broken, "d8:announce");
    const struct
    {
        const char* name;
        const char* path;
    } rows[] = {
        {"a folder", download.folder.c_str()},
        {"a missing file", "/nonexistent/payload.tor"},
        {"a file that is no metainfo", broken.c_str()},
        {"no path", nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(D::DownloaderCreateSession(row.path, download.folder.c_str()), nullptr);
    }
    D::DownloaderHandle* handle = D::DownloaderCreateSession(download.metaInfo.c_str(), download.folder.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->session->m_parameters.choosePath, 0) << "a given folder is not asked for";
    EXPECT_EQ(D::DownloaderSetParameterForTesting(handle, "no such field", 1), 0);
    // The same name and value were refused with a null handle above; here they succeed, and the
    // next line reads the field back.
    EXPECT_EQ(D::DownloaderSetParameterForTesting(handle, "requireDiskSpace", 1), 1);
    EXPECT_EQ(handle->session->m_parameters.requireDiskSpace, 1);
    D::DownloaderDestroySession(handle);

    // Both paths made a session a moment ago, so the null below can only come from the shutdown.
    D::DownloaderShutdown();
    EXPECT_EQ(D::DownloaderCreateSession(download.metaInfo.c_str(), download.folder.c_str()), nullptr)
        << "not initialised";
    EXPECT_EQ(D::DownloaderStart(), 0);
    ASSERT_EQ(D::DownloaderInit(), 1);
}

// Filled by OnFinished while the test thread polls, hence the atomics. It must outlive the session
// that was given its address.
struct Notifications
{
    std::atomic<int> finished{0};
    std::atomic<int32_t> result{0};
    std::atomic<D::DownloaderHandle*> handle{nullptr};
};

void OnFinished(D::DownloaderHandle* handle, int32_t result, void* userData)
{
    auto* notes = static_cast<Notifications*>(userData);
    notes->handle = handle;
    notes->result = result;
    // Raised last: whoever sees finished above 0 also sees the handle and result stored before it.
    ++notes->finished;
}

TEST_F(DownloaderApiTest, ASessionThatEndedByItselfStaysNotIdleAndIsStoppedWhenDestroyed)
{
    TrackerlessDownload download(m_dir);
    // Taken before the refused start, so that an equal count afterwards shows it left no thread
    // running.
    const size_t threads = ThreadCount();
    EXPECT_EQ(D::DownloaderStart(), 0) << "no session added";
    EXPECT_EQ(ThreadCount(), threads);

    D::DownloaderHandle* handle = D::DownloaderCreateSession(download.metaInfo.c_str(), download.folder.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(D::DownloaderIsIdle(handle), 1);
    Notifications notes;
    REvent stopped{};
    ASSERT_NE(Velmoran::Event::Create(&stopped), nullptr);
    ASSERT_EQ(D::DownloaderAddSession(handle, nullptr, nullptr, nullptr, &OnFinished, &notes), 1);
    // Adding the same handle again also returns 1, but must not bring a second notification; the
    // count of 1 below checks that.
    ASSERT_EQ(D::DownloaderAddSession(handle, nullptr, nullptr, nullptr, &OnFinished, &notes), 1);
    ASSERT_EQ(D::DownloaderConfigure(nullptr, nullptr, 0, nullptr, &stopped, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(D::DownloaderStart(), 1);
    EXPECT_EQ(D::DownloaderStart(), 0) << "already started";

    ASSERT_TRUE(PollUntil([&] { return notes.finished.load() > 0; }));
    EXPECT_EQ(notes.finished.load(), 1) << "the session was added once";
    EXPECT_EQ(notes.handle.load(), handle);
    EXPECT_EQ(notes.result.load(), D::k_runFailed);
    int32_t result = 0;
    int32_t code = 0;
    ASSERT_EQ(D::DownloaderGetResult(handle, &result, &code, nullptr), 1);
    EXPECT_EQ(code, D::k_sessionErrorNoTracker);
    D::DownloadStatus status;
    ASSERT_EQ(D::DownloaderGetStatus(handle, &status), 1);
    EXPECT_EQ(status.state, 5) << "the final status was pushed";
    const int32_t zero = 0;
    // The same call returns 1 on a session that has not started, as the option table in the first
    // test shows.
    EXPECT_EQ(D::DownloaderSetOption(handle, 2, &zero), 0) << "the session has reported";
    EXPECT_EQ(D::DownloaderSetOption(handle, 6, &zero), 0);
    EXPECT_EQ(D::DownloaderSetParameterForTesting(handle, "requireDiskSpace", 1), 0) << "already started";
    // Leaves the manager time to settle, so the 0 below is a lasting state and not a moment just
    // after the callback.
    Velmoran::Thread::Sleep(100);
    EXPECT_EQ(D::DownloaderIsIdle(handle), 0);

    // No DownloaderStop: destroying stops the manager and waits for it.
    EXPECT_EQ(Velmoran::Event::TimedWait(0, &stopped), nullptr);
    D::DownloaderDestroySession(handle);
    // A timeout of 0 only looks at the event, so it must already be set when the destroying call
    // returns.
    EXPECT_EQ(Velmoran::Event::TimedWait(0, &stopped), &stopped) << "the manager stopped before the destruction";
    // The manager was given this event's address, so it is destroyed only after the manager has
    // stopped.
    Velmoran::Event::Destroy(&stopped);
}

} // namespace
} // namespace Velmoran::Testing
