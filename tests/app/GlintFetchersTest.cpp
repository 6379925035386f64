/*
 * Fetches text and files over HTTP from a local Python server that is started anew for each test,
 * and compares results with the files it serves. The fixture fills the site folder, starts the
 * server and builds the base address from the port it prints. Both fetchers report the HTTP status
 * through a pointer, separately from the text or the success flag they return.
 */
#include "installer/app/GlintFetchersInternal.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::BackgroundProgram;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

constexpr uint32_t k_timeout = 20000;

class GlintFetchers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "site");
        WriteTextFile(m_dir / "site/lookup.txt", "http://example.invalid/a.DRQ\r\nsecond line\r\n");
        // The closing "end" makes a body that lost its tail differ from the source, which is
        // 300003 bytes long.
        WriteTextFile(m_dir / "site/archive.bin", std::string(300000, 'a') + "end");
        WriteTextFile(m_dir / "site/empty.txt", "");
        m_server = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "python3", std::string(VELMORAN_TEST_DIR) + "/fixtures/replacement_server.py", m_dir / "site",
            m_dir / "requests.log"});
        const std::string port = m_server->ReadLine();
        // A fatal failure here keeps the test body from running without a server address.
        ASSERT_FALSE(port.empty());
        m_base = "http://127.0.0.1:" + port;
    }

    // Members are destroyed in reverse order, so the server object goes before the folder it
    // serves from.
    TempDir m_dir;
    std::unique_ptr<BackgroundProgram> m_server;
    std::string m_base;
};

TEST_F(GlintFetchers, TextAnswersKeepTheirBodyAndStatus)
{
    struct Case
    {
        const char* path;
        int32_t status;
        std::string text;
    };
    const Case cases[] = {
        {"/lookup.txt", 200, "http://example.invalid/a.DRQ\r\nsecond line\r\n"},
        {"/empty.txt", 200, ""},
        {"/nocontent", 204, ""},
        {"/missing.txt", 404, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        int32_t status = 0;
        const std::string text = Glint::TextFetcher::Fetch(m_base + c.path, k_timeout, &status);
        EXPECT_EQ(status, c.status);
        // For the 404 row only the status is compared; the body of an error answer is left open.
        if (c.status == 200 || c.status == 204)
        {
            EXPECT_EQ(text, c.text);
        }
    }
    int32_t status = 0;
    // With no server answering on this port there is no HTTP status, and 0 stands for that.
    Glint::TextFetcher::Fetch("http://127.0.0.1:1/nothing", k_timeout, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(GlintFetchers, AFileArrivesWholeOrNotAtAll)
{
    struct Case
    {
        const char* path;
        bool succeeded;
        int32_t status;
    };
    // The "/cut" row shows that status 200 alone does not mean success: the fetch fails and no
    // partial file may remain.
    const Case cases[] = {
        {"/archive.bin", true, 200},
        {"/empty.txt", true, 200},
        {"/missing.bin", false, 404},
        {"/error", false, 500},
        {"/cut", false, 200},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const std::string destination = m_dir / "download.bin";
        // The rows share one destination, so a file left by an earlier success would spoil the
        // existence check of a failing row.
        fs::remove(destination);
        int32_t status = 0;
        EXPECT_EQ(Glint::FileFetcher::Fetch(m_base + c.path, destination, k_timeout, &status), c.succeeded);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fs::exists(destination), c.succeeded);
        if (c.succeeded)
        {
            // The request path doubles as the name below the site folder, so "/archive.bin" is
            // compared with "site/archive.bin".
            EXPECT_EQ(ReadTextFile(destination), ReadTextFile(m_dir / ("site" + std::string(c.path))));
        }
    }
    const std::string unwritable = m_dir / "no/such/folder/download.bin";
    // The server has this file, so the failure comes from the destination, whose parent folders do
    // not exist and must not be created. A null status pointer is accepted.
    EXPECT_FALSE(Glint::FileFetcher::Fetch(m_base + "/archive.bin", unwritable, k_timeout, nullptr));
    EXPECT_FALSE(fs::exists(unwritable));
}

} // namespace
