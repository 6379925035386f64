// The server address table: the compiled networks, filling with and without a name service, the
// further groups joining on the first query (once, however many threads ask at once), and the
// host numbers of a range.
#include "downloader/ServerAddressTableInternal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <set>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// The result is in network byte order, the form in which the table holds and compares its
// addresses. Text that is no address fails the test and gives 0.
uint32_t Address(const std::string& text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address), 1) << text;
    return address.s_addr;
}

// The reverse of Address, for comparing in readable form.
std::string Text(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr value{address};
    return inet_ntop(AF_INET, &value, text, sizeof text);
}

// The network of a built-in group in the compiled settings, as "a.b.c.".
std::string Network(const std::string& region, const std::string& group)
{
    for (const D::ServerGroup& entry : D::DefaultServerTableSettings().groups)
    {
        if (entry.region == region && entry.group == group)
            return std::to_string(entry.network[0]) + "." + std::to_string(entry.network[1]) + "." +
                   std::to_string(entry.network[2]) + ".";
    }
    // Marks the test as failed but still returns a prefix that parses, so the caller's Address
    // does not fail on top of it.
    ADD_FAILURE() << "no group " << region << " " << group;
    return "0.0.0.";
}

// "region/group" of every group the table holds.
std::set<std::string> GroupNames(const D::ServerAddressTable& table)
{
    std::set<std::string> names;
    for (const auto& [region, groups] : table.GetRegions())
    {
        for (const auto& [group, addresses] : groups)
            names.insert(region + "/" + group);
    }
    return names;
}

TEST(ServerAddressTableTest, TheCompiledNetworksAreTwentyNineBenchmarkingNetworks)
{
    const D::ServerTableSettings settings = D::DefaultServerTableSettings();
    std::set<uint32_t> networks;
    int fallback = 0, further = 0;
    for (const D::ServerGroup& group : settings.groups)
    {
        SCOPED_TRACE(group.region + "/" + group.group);
        // 198.18.0.0/15
        EXPECT_EQ(group.network[0], 198);
        // A /15 leaves the last bit of the second number open, hence 18 or 19.
        EXPECT_TRUE(group.network[1] == 18 || group.network[1] == 19);
        EXPECT_EQ(group.firstHost, 125);
        EXPECT_EQ(group.count, group.region == "DR" ? 72u : 8u);
        // Packs the second and third numbers into one key, so 198.18.5 gives 18 * 256 + 5 = 4613.
        // As a set drops repeats, 29 entries show that no two groups share a network.
        networks.insert(group.network[1] << 8 | group.network[2]);
        (group.further ? further : fallback) += 1;
    }
    EXPECT_EQ(networks.size(), 29u);
    EXPECT_EQ(fallback, 11);
    EXPECT_EQ(further, 18);
    ASSERT_EQ(settings.regions.size(), 5u);
    for (const D::ResolvedRegion& region : settings.regions)
        EXPECT_EQ(region.hostName, "") << region.region;
}

TEST(ServerAddressTableTest, WithoutANameServiceEveryRegionGetsItsBuiltInGroups)
{
    // Empty names are not looked up; in the test's network namespace no name server answers.
    D::ServerTableSettings settings = D::DefaultServerTableSettings();
    // The .invalid domain is reserved and never resolves, so this region covers a lookup that
    // fails, next to those with no name to look up.
    settings.regions[1].hostName = "version.invalid";
    D::ServerAddressTable table(settings);
    EXPECT_FALSE(table.IsFilled());
    table.Fill();
    EXPECT_TRUE(table.IsFilled());
    // Just the eleven fallback groups; this has to be read before the first query, which brings in
    // the rest.
    EXPECT_EQ(GroupNames(table), (std::set<std::string>{"NA/1", "NA/2", "NA/3", "EU/1", "EU/3", "KR/1", "KR/2",
                                                        "CN/1", "CN/2", "CN/3", "TW/2"}));
    // Eight hosts from 125 end at 132, so 124 and 133 are the nearest misses. The "DR" groups have
    // 72 and end at 125 + 71 = 196.
    const std::string na1 = Network("NA", "1");
    const struct
    {
        std::string address;
        bool known;
    } cases[] = {
        {na1 + "130", true}, {na1 + "125", true},  {na1 + "132", true},
        {na1 + "124", false}, {na1 + "133", false}, {Network("TW", "2") + "127", true},
        {"127.0.0.1", false},
        // A further group: "DR" group "2", its last host.
        {Network("DR", "2") + "196", true}, {Network("DR", "2") + "197", false},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(table.IsKnownServer(Address(test.address)), test.known);
    }
    // The queries above have added the 18 further groups to the 11.
    EXPECT_EQ(GroupNames(table).size(), 29u);
    EXPECT_EQ(table.GetRegions().at("DR").at("1").size(), 72u);

    // Filled once: a second fill adds nothing.
    table.Fill();
    EXPECT_EQ(table.GetRegions().at("NA").at("1").size(), 8u);
}

TEST(ServerAddressTableTest, AResolvedRegionKeepsOnlyItsResolvedAddresses)
{
    D::ServerTableSettings settings = D::DefaultServerTableSettings();
    settings.regions[0].hostName = "localhost"; // NA, from the hosts file
    D::ServerAddressTable table(settings);
    table.Fill();
    const auto& na = table.GetRegions().at("NA");
    // Looked at before any query, while the resolved group is still the region's only one.
    ASSERT_EQ(na.size(), 1u);
    ASSERT_TRUE(na.count("123"));
    EXPECT_TRUE(table.IsKnownServer(Address("127.0.0.1")));
    // The resolved address takes the place of this region's fallback groups; "EU", which has no
    // name set, keeps its own.
    EXPECT_FALSE(table.IsKnownServer(Address(Network("NA", "1") + "130")));
    EXPECT_TRUE(table.IsKnownServer(Address(Network("EU", "1") + "130")));
    // The further groups of the resolved region still join.
    EXPECT_TRUE(table.IsKnownServer(Address(Network("NA", "4") + "130")));
}

TEST(ServerAddressTableTest, ARangeWrapsItsHostNumber)
{
    // Empty settings, so the table holds nothing but the range added here.
    D::ServerAddressTable table(D::ServerTableSettings{});
    const uint8_t network[3] = {10, 0, 7};
    // Four hosts from 254 run past 255 and go on at 0; the third number stays 7 and does not
    // carry.
    table.AddRange("XX", "9", network, 254, 4);
    std::vector<std::string> got;
    for (const uint32_t address : table.GetRegions().at("XX").at("9"))
        got.push_back(Text(address));
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.7.254", "10.0.7.255", "10.0.7.0", "10.0.7.1"}));
}

TEST(ServerAddressTableTest, FirstQueriesFromManyThreadsAddTheFurtherGroupsOnce)
{
    D::ServerAddressTable table;
    table.Fill();
    // Belongs to a further group, so a thread gets true only once the joining has happened,
    // whichever thread does it.
    const uint32_t further = Address(Network("CN", "A") + "125");
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it.
    std::atomic<int> known{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { known += table.IsKnownServer(further) ? 1 : 0; });
    // Every thread must be done before the count and the groups are read.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(known, 8);
    // The exact sizes show that the groups joined whole and were not added again by the other
    // threads.
    EXPECT_EQ(table.GetRegions().at("CN").at("A").size(), 8u);
    EXPECT_EQ(table.GetRegions().at("DR").at("2").size(), 72u);
}

TEST(ServerAddressTableTest, TheTestSettingsReachNewTables)
{
    D::ServerTableSettings settings;
    settings.groups.push_back({.region = "NA", .group = "1", .network = {10, 9, 8}, .firstHost = 1, .count = 1});
    // With no host name the region falls back on the group above, whose one address is 10.9.8.1.
    settings.regions.push_back({.region = "NA", .group = "123", .hostName = ""});
    D::SetServerTableSettingsForTesting(settings);
    D::ServerAddressTable table;
    // The override is withdrawn before the fill, yet the table still uses it: settings are taken
    // when a table is constructed. It also keeps the override from reaching later tests.
    D::SetServerTableSettingsForTesting(std::nullopt);
    table.Fill();
    EXPECT_TRUE(table.IsKnownServer(Address("10.9.8.1")));
    EXPECT_FALSE(table.IsKnownServer(Address(Network("NA", "1") + "130")));
}

} // namespace
} // namespace Velmoran::Testing
