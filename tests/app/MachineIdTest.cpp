// The machine identifier: the volume date against stat(1) and the digest of its record against
// sha1sum.
#include "installer/app/MachineIdInternal.h"

#include "core/System.h"
#include "platform/ByteOrder.h"
#include "platform/MachineAddress.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace Velmoran::Testing;
using namespace Velmoran::Platform;
using namespace std::string_literals;

// Strips only newlines and blanks at the end, enough for the one-line output of stat. The empty
// check comes first because back() on an empty string is undefined.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Both overrides outlast a test's body. TearDown clears them even after a failed ASSERT, so a
// later test does not inherit the made-up host name, address or memory size.
class MachineIdTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetMachineIdSources({});
        Velmoran::System::SetPhysicalMemoryForTesting(std::nullopt);
    }

    TempDir m_dir;
};

TEST_F(MachineIdTest, TheVolumeDateIsTheBirthTimeOfTheWorkingFoldersMountRoot)
{
    const ProgramResult mount = RunProgram({"stat", "-c", "%m", "."});
    ASSERT_EQ(mount.status, 0);
    const ProgramResult birth = RunProgram({"stat", "-c", "%W", Trim(mount.output)});
    ASSERT_EQ(birth.status, 0);
    // stat may print "-" for a birth time it does not know; the volume date is expected to be 0
    // then.
    const std::string expected = Trim(birth.output) == "-" ? "0" : Trim(birth.output);
    EXPECT_EQ(std::to_string(GetVolumeCreationDate()), expected);
}

// Has the shape of gethostname: 0 means success, and snprintf cuts the name to the buffer and ends
// it with a zero byte.
int TestHostName(char* name, size_t size)
{
    std::snprintf(name, size, "%s", "testhost.example");
    return 0;
}

TEST_F(MachineIdTest, TheIdentifierIsTheDigestOfTheRecord)
{
    // No routing table: the one interface gives the address.
    MakeFolders(m_dir / "net/eth9");
    WriteTextFile(m_dir / "net/eth9/address", "02:fc:00:00:00:09\n");
    SetMachineIdSources({.m_routeTable = m_dir / "none",
                         .m_interfaceFolder = m_dir / "net",
                         .m_getHostName = TestHostName});
    // More than 32 bits wide, so a memory size cut to its low half would change the digest.
    Velmoran::System::SetPhysicalMemoryForTesting(0x123456789ull);
    Velmoran::System::ProcessorInfo processor{};
    ASSERT_TRUE(Velmoran::System::GetProcessorInfo(&processor));

    // The s suffix keeps the zero bytes inside the address; a plain C string would end after \xfc.
    // The record is 16 characters of host name, a zero byte, 6 address bytes and 32 bytes of
    // numbers: 55 in all.
    std::string record = std::string("testhost.example") + '\0' + "\x02\xfc\x00\x00\x00\x09"s;
    uint8_t numbers[32];
    Velmoran::StoreLittle32(numbers, processor.m_kind);
    Velmoran::StoreLittle32(numbers + 4, processor.m_features);
    Velmoran::StoreLittle32(numbers + 8, processor.m_physicalCount);
    Velmoran::StoreLittle32(numbers + 12, processor.m_logicalCount);
    Velmoran::StoreLittle64(numbers + 16, 0x123456789ull);
    Velmoran::StoreLittle64(numbers + 24, GetVolumeCreationDate());
    record.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    WriteTextFile(m_dir / "record", record);
    const ProgramResult sum = RunProgram({"sha1sum", m_dir / "record"});
    ASSERT_EQ(sum.status, 0);

    uint8_t id[16];
    ASSERT_TRUE(ComputeMachineId(id));
    // sha1sum prints 40 hex digits for 20 bytes. The identifier is the first 16 bytes, hence 32
    // digits.
    EXPECT_EQ(Hex(id, 16), sum.output.substr(0, 32));
    uint8_t again[16];
    ASSERT_TRUE(ComputeMachineId(again));
    EXPECT_EQ(Hex(again, 16), Hex(id, 16));
}

TEST_F(MachineIdTest, TwoProcessesInOneWorkingFolderAgree)
{
    std::string ids[2];
    for (std::string& id : ids)
    {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            uint8_t bytes[16] = {};
            const bool computed = ComputeMachineId(bytes);
            // _exit ends the child without running the test program's own exit work a second time.
            // Status 0 needs both a computed identifier and all 16 bytes written.
            _exit(computed && write(pipe[1], bytes, 16) == 16 ? 0 : 1);
        }
        // While the parent holds the write end open, a child that dies without writing would leave
        // the read below waiting forever.
        close(pipe[1]);
        uint8_t bytes[16] = {};
        EXPECT_EQ(read(pipe[0], bytes, 16), 16);
        close(pipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        id = Hex(bytes, 16);
    }
    EXPECT_EQ(ids[0], ids[1]);
    // The children were forks of this process, so its own identifier must match theirs too.
    uint8_t own[16];
    ASSERT_TRUE(ComputeMachineId(own));
    EXPECT_EQ(Hex(own, 16), ids[0]);
}

} // namespace
