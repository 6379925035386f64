// The machine's hardware address against the system's own tools, the fallback chain on injected
// sources, and the host name.
#include "platform/MachineAddress.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <netinet/ether.h>
#include <sstream>
#include <unistd.h>

namespace
{

using namespace Velmoran::Testing;
using namespace Velmoran::Platform;

// Gives the bytes the form of the system's own address files, lower-case hex with colons, so that
// a result can be compared as text.
std::string AddressText(const uint8_t address[6])
{
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return text;
}

// The installed sources outlive the test that sets them, so the fixture puts the system's own back
// after each test.
class MachineAddressTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a failing case cannot leave its sources to the next
        // test.
        SetMachineIdSources({});
    }

    // A routing table and interface folders of our own, in the folder.
    static MachineIdSources MakeMachine(const TempDir& dir, const std::string& routes,
                                        const std::vector<std::pair<std::string, std::string>>& interfaces)
    {
        // The columns are those of /proc/net/route. Each row in routes has to bring its own
        // newline.
        WriteTextFile(
            dir / "route",
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + routes);
        // Made even without interfaces, so that such a case has an empty folder and not a missing
        // one.
        MakeFolders(dir / "net");
        for (const auto& [name, address] : interfaces)
        {
            MakeFolders(dir / ("net/" + name));
            WriteTextFile(dir / ("net/" + name + "/address"), address + "\n");
        }
        // The members not named keep their defaults; the caller sets the lookup and the random
        // source. The paths lie in dir, which must live as long as they are read.
        return {.m_routeTable = dir / "route", .m_interfaceFolder = dir / "net"};
    }
};

TEST_F(MachineAddressTest, TheAddressIsTheDefaultRouteInterfaces)
{
    const ProgramResult route = RunProgram({"ip", "-o", "route", "show", "default"});
    ASSERT_EQ(route.status, 0);
    std::istringstream words(route.output);
    std::string word, device;
    while (words >> word)
    {
        if (word == "dev" && words >> device)
            break;
    }
    if (device.empty())
        GTEST_SKIP() << "this machine has no default route";
    const ProgramResult address = RunProgram({"cat", "/sys/class/net/" + device + "/address"});
    ASSERT_EQ(address.status, 0);
    uint8_t mac[6];
    GetPrimaryMACAddress(mac);
    // The system's file ends its line with a newline, which the formatted text lacks.
    EXPECT_EQ(AddressText(mac) + "\n", address.output);
}

int s_randomCalls = 0;
int CountingRandom()
{
    // Successive calls give 0x1230, 0x1231 and so on; the low bytes of six calls make the expected
    // 30:31:32:33:34:35.
    return 0x1230 + s_randomCalls++;
}
int LocalhostEntry(const char* name, ether_addr* address)
{
    const uint8_t entry[6] = {0x02, 0, 0, 0, 0, 0x7f};
    std::copy(entry, entry + 6, address->ether_addr_octet);
    // Follows ether_hostton, where 0 means found. Any name but "localhost" fails, so the expected
    // address also proves which name was asked for.
    return std::string(name) == "localhost" ? 0 : -1;
}
int NoEntry(const char*, ether_addr*)
{
    return -1;
}

TEST_F(MachineAddressTest, EachSourceIsUsedOnlyWhenTheOnesBeforeItGiveNothing)
{
    // Destination and mask 0 make a default route; flags 3 are up (1) and gateway (2). The row
    // below has flags 2, a default route that is not up.
    const std::string up = "\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    const std::string down = "\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
    const std::string local = "\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    // Without a usable default route b1 is expected: lo is the loopback, a0 has an all-zero
    // address and c2 has text that does not parse. The usable eth9 shows whether the route or the
    // fallback decided.
    const std::vector<std::pair<std::string, std::string>> interfaces = {{"lo", "00:00:00:00:00:01"},
                                                                         {"b1", "0a:0b:0c:0d:0e:0f"},
                                                                         {"a0", "00:00:00:00:00:00"},
                                                                         {"eth9", "02:fc:00:00:00:09"},
                                                                         {"c2", "not an address"}};
    // Each case takes away one more source: the default route's interface, another interface, the
    // localhost entry and at last random bytes. In the first case b1 stands first in the table
    // with a local route, so taking the first row would give the wrong address.
    const struct
    {
        const char* name;
        std::string routes;
        std::vector<std::pair<std::string, std::string>> interfaces;
        int (*ether)(const char*, ether_addr*);
        std::string expected;
    } cases[] = {
        {"default route", "b1" + local + "eth9" + up, interfaces, LocalhostEntry, "02:fc:00:00:00:09"},
        {"default route without an address", "a0" + up, interfaces, LocalhostEntry, "0a:0b:0c:0d:0e:0f"},
        {"default route down", "eth9" + down, interfaces, LocalhostEntry, "0a:0b:0c:0d:0e:0f"},
        {"no default route", "eth9" + local, interfaces, LocalhostEntry, "0a:0b:0c:0d:0e:0f"},
        {"only the loopback", "", {{"lo", "00:00:00:00:00:01"}}, LocalhostEntry, "02:00:00:00:00:7f"},
        {"no localhost entry", "", {}, NoEntry, "30:31:32:33:34:35"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        TempDir dir;
        MachineIdSources sources = MakeMachine(dir, test.routes, test.interfaces);
        sources.m_etherHostToAddress = test.ether;
        sources.m_random = CountingRandom;
        // The expected random bytes start at 0x30, so the count must not carry over from an
        // earlier case.
        s_randomCalls = 0;
        SetMachineIdSources(sources);
        uint8_t mac[6];
        GetPrimaryMACAddress(mac);
        EXPECT_EQ(AddressText(mac), test.expected);
    }
}

int FailingHostName(char*, size_t)
{
    return -1;
}
int TestHostName(char* name, size_t size)
{
    std::snprintf(name, size, "%s", "testhost.example");
    return 0;
}

TEST_F(MachineAddressTest, AHostNameThatCannotBeReadIsUnknown)
{
    // The other members keep their defaults, as only the host name matters here.
    SetMachineIdSources({.m_getHostName = FailingHostName});
    EXPECT_EQ(GetMachineHostName(), "<unknown>");
    SetMachineIdSources({.m_getHostName = TestHostName});
    EXPECT_EQ(GetMachineHostName(), "testhost.example");
    SetMachineIdSources({});
    // The zero fill and the byte held back keep the name terminated, since gethostname may leave
    // out the terminator when it cuts a name.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(GetMachineHostName(), name);
}

} // namespace
