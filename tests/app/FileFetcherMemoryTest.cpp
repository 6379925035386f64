// The file fetcher writes each piece of a body as it arrives: a body larger than the process may
// hold in memory still arrives whole.
#include "tests/support/TestServers.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::ServerProcess;
using Velmoran::Testing::TempDir;

TEST(FileFetcherMemory, ABodyLargerThanTheAddressSpaceArrivesWhole)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "address space limits do not apply under a sanitizer";
#else
    TempDir dir;
    fs::create_directory(dir / "www");
    const std::string served = dir / "www/large.DRQ";
    constexpr std::uintmax_t k_size = 1ULL << 30;
    {
        // Mostly a hole (cheap to make and to serve), with marked bytes at both ends and in the
        // middle so a lost or repeated piece shows in the comparison.
        std::ofstream out(served, std::ios::binary);
        out << "start of the body";
        out.seekp(static_cast<std::streamoff>(k_size / 2 + 12345));
        out << "middle";
        out.seekp(static_cast<std::streamoff>(k_size - 3));
        out << "end";
    }
    ASSERT_EQ(fs::file_size(served), k_size);
    ServerProcess server;
    ASSERT_TRUE(server.StartLighttpd(dir / "www", dir.Path()));
    const std::string destination = dir / "fetched.DRQ";
    const auto result = RunProgram(
        {"prlimit", "--as=268435456", VELMORAN_FETCH_DRIVER, server.URL("/large.DRQ"), destination},
        {.seconds = 300});
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), k_size);
    EXPECT_EQ(RunProgram({"cmp", served, destination}).status, 0);
#endif
}

} // namespace
