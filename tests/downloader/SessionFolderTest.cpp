// A session given no folder asks the installer's folder callbacks: the multi-file one for a
// download of several files, the single-file one otherwise, each handed the download's name. A
// refusal, or no callback, ends the run with error 9; an accepted folder is used, and a plain
// file at a single-file download's chosen path goes. The downloads name no tracker, so a run
// that got past its folder ends with error 3.
#include "downloader/DownloaderApi.h"

#include "core/File.h"

#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

struct FolderAnswer
{
    int32_t result = 0;
    std::string path;
};

// The callbacks carry no context: what they answer and what they were asked is kept here.
FolderAnswer s_answer;
std::vector<std::string> s_asked; // "multi NAME" or "single NAME"

int32_t Answer(const char* kind, char* path, uint32_t size)
{
    s_asked.push_back(std::string(kind) + " " + path);
    if (s_answer.result != 0)
    {
        EXPECT_LT(s_answer.path.size(), size);
        std::strncpy(path, s_answer.path.c_str(), size - 1);
    }
    return s_answer.result;
}

int32_t MultiFileFolder(char* path, uint32_t size)
{
    return Answer("multi", path, size);
}

int32_t SingleFileFolder(char* path, uint32_t size)
{
    return Answer("single", path, size);
}

struct Finished
{
    std::atomic<int> count{0};
};

void OnFinished(D::DownloaderHandle*, int32_t, void* userData)
{
    ++static_cast<Finished*>(userData)->count;
}

class SessionFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::DownloaderInit(), 1);
        MakeFolders(m_dir / "source/pack/sub");
        WriteTextFile(m_dir / "source/single.bin", std::string(40000, 's'));
        WriteTextFile(m_dir / "source/pack/a.bin", std::string(30000, 'a'));
        WriteTextFile(m_dir / "source/pack/sub/b.bin", std::string(20000, 'b'));
        for (const auto& [out, in] : {std::pair{"single.tor", "single.bin"}, std::pair{"pack.tor", "pack"}})
        {
            const ProgramResult made =
                RunProgram({"mktorrent", "-l", "15", "-o", m_dir / out, m_dir / (std::string("source/") + in)}, {.seconds = 60});
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    void TearDown() override { D::DownloaderShutdown(); }

    TempDir m_dir;
};

TEST_F(SessionFolderTest, TheCallbacksChooseTheFolderOrEndTheRun)
{
    MakeFolders(m_dir / "chosen");
    const std::string occupied = m_dir / "chosen/occupied";
    struct Row
    {
        const char* name;
        const char* metaInfo;
        bool callbacks;
        int32_t accept;
        std::string path;
        std::vector<std::string> asked;
        int32_t error;
        std::string folderText;
    };
    const std::vector<Row> rows = {
        {"no callbacks", "pack.tor", false, 0, "", {}, D::k_sessionErrorFolder, ""},
        {"the multi-file callback refuses", "pack.tor", true, 0, "", {"multi pack"}, D::k_sessionErrorFolder, ""},
        {"the single-file callback refuses", "single.tor", true, 0, "", {"single single.bin"}, D::k_sessionErrorFolder,
         ""},
        {"a chosen folder is used", "pack.tor", true, 1, m_dir / "chosen", {"multi pack"}, D::k_sessionErrorNoTracker,
         m_dir / "chosen/pack"},
        {"a plain file at the chosen path goes", "single.tor", true, 1, occupied, {"single single.bin"},
         D::k_sessionErrorNoTracker, occupied},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        WriteTextFile(occupied, "in the way");
        s_answer = {row.accept, row.path};
        s_asked.clear();
        D::DownloaderHandle* handle = D::DownloaderCreateSession((m_dir / row.metaInfo).c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
        Finished finished;
        ASSERT_EQ(D::DownloaderAddSession(handle, nullptr, nullptr, nullptr, &OnFinished, &finished), 1);
        ASSERT_EQ(D::DownloaderConfigure(row.callbacks ? &MultiFileFolder : nullptr,
                                         row.callbacks ? &SingleFileFolder : nullptr, 0, nullptr, nullptr, nullptr,
                                         nullptr, nullptr),
                  1);
        ASSERT_EQ(D::DownloaderStart(), 1);
        ASSERT_TRUE(PollUntil([&] { return finished.count.load() > 0; }));
        int32_t result = 0;
        int32_t code = 0;
        ASSERT_EQ(D::DownloaderGetResult(handle, &result, &code, nullptr), 1);
        EXPECT_EQ(result, D::k_runFailed);
        EXPECT_EQ(code, row.error);
        EXPECT_EQ(s_asked, row.asked);
        if (!row.folderText.empty())
        {
            D::DownloadStatus status;
            ASSERT_EQ(D::DownloaderGetStatus(handle, &status), 1);
            EXPECT_EQ(status.folderText, row.folderText);
        }
        EXPECT_EQ(File::Exists(occupied.c_str()) == 1, row.path != occupied) << "a plain file at the path";
        D::DownloaderDestroySession(handle);
        // A manager starts once.
        D::DownloaderShutdown();
        ASSERT_EQ(D::DownloaderInit(), 1);
    }
}

} // namespace
} // namespace Velmoran::Testing
