// A download's parameters: the compiled defaults, the three profiles with the capacity flags and
// the settings keys that override them, the address-range table and the four peer filters.
#include "downloader/SessionParametersInternal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Gives the address in network byte order, as inet_pton stores it, and the tests hand it on
// unswapped. The check is an EXPECT because a gtest ASSERT can't be used in a function that
// returns a value; a malformed literal is therefore reported by its text and the test goes on.
uint32_t Address(const char* text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

TEST(SessionParametersTest, AFreshRecordHasTheCompiledDefaults)
{
    // Nothing has been applied yet, so the checks down to the profile call read the field defaults
    // alone.
    D::SessionParameters parameters;
    EXPECT_EQ(parameters.listenPort, 3724);
    EXPECT_EQ(parameters.portRangeFirst, 6881);
    EXPECT_EQ(parameters.portRangeLast, 6999);
    EXPECT_EQ(parameters.choosePath, -1);
    EXPECT_EQ(parameters.useResumeData, 1);
    EXPECT_EQ(parameters.upnpEnabled, 10);
    EXPECT_EQ(parameters.adaptiveThreshold, 1);
    EXPECT_EQ(parameters.capacityFlagA, 0);
    EXPECT_EQ(parameters.capacityFlagB, 0);
    EXPECT_TRUE(parameters.announceOverride.empty());
    EXPECT_FALSE(parameters.UsesCapacityMode());
    // The empty settings map leaves only the profile's own limits. With both capacity flags at 0
    // these are 20 and 55, the same as in the first row of the next test.
    parameters.ReadDownloaderProfile({});
    EXPECT_EQ(parameters.maxUploads, 20);
    EXPECT_EQ(parameters.maxAllowIn, 55);
}

// A row goes through ApplySettingsProfile on one record, then through the matching reader on a
// second one, so the two ways in are held to the same limits.
TEST(SessionParametersTest, ProfilesCapacityFlagsAndSettingsKeys)
{
    using P = D::SettingsProfile;
    // The flags, the fixed threshold and the settings are a row's input; the remaining fields
    // after them are what is expected back.
    struct Case
    {
        const char* name;
        P profile;
        int32_t flagA, flagB, fixedThreshold;
        // A key is the bracketed section name with the setting's name straight after it, and each
        // profile has a section of its own.
        D::SettingsMap settings;
        // minUploads, maxUploads, maxAllowIn, maxRequests, requestBacklog, uploadRateLimit, initiatePerTick
        int32_t limits[7];
        // When false, the threshold beside it is not compared, so its 0 is only a filler.
        bool thresholdSet;
        int32_t threshold, sendBuffer, receiveBuffer;
    };
    // In the row with every limit key, flag A alone would give 100 uploads and 1000 for
    // maxAllowIn, but the keys are applied later and leave 2 and 4. The 10000 upload limit stays
    // because no key there names it, and "5x" counts as 5. With both flags set, maxAllowIn is flag
    // B's 100, not flag A's 1000. A buffer key takes effect only when its partner is there too: a
    // lone SendBufSize of 100 still gives 8192 and 32768.
    const Case cases[] = {
        {"downloader", P::k_downloader, 0, 0, 0, {}, {4, 20, 55, 200, 5, 0, 1}, false, 0, 8192, 32768},
        {"background", P::k_background, 0, 0, 0, {}, {2, 2, 20, 8, 2, 0, 1}, false, 0, 3072, 3072},
        {"fast", P::k_fast, 0, 0, 0, {}, {4, 100, 100, 200, 10, 0, 1}, false, 0, 8192, 32768},
        {"flag A", P::k_downloader, 1, 0, 0, {}, {4, 100, 1000, 200, 5, 10000, 1}, false, 0, 8192, 32768},
        {"flag B", P::k_downloader, 0, 1, 0, {}, {4, 100, 100, 200, 5, 0, 75}, false, 0, 8192, 32768},
        {"both flags", P::k_downloader, 1, 1, 0, {}, {4, 100, 100, 200, 5, 10000, 75}, false, 0, 8192, 32768},
        {"the flags raise only the normal profile", P::k_background, 1, 1, 0, {}, {2, 2, 20, 8, 2, 0, 1}, false, 0,
         3072, 3072},
        {"every limit key, after the flags",
         P::k_downloader,
         1,
         0,
         0,
         {{"[Downloader]minUploads", "1"},
          {"[Downloader]maxUploads", "2"},
          {"[Downloader]maxRequests", "3"},
          {"[Downloader]maxAllowIn", "4"},
          {"[Downloader]requestBacklog", "5x"}},
         {1, 2, 4, 3, 5, 10000, 1},
         false,
         0,
         8192,
         32768},
        {"a value that is not a number is 0", P::k_fast, 0, 0, 0, {{"[DownloaderFast]maxUploads", "abc"}},
         {4, 0, 100, 200, 10, 0, 1}, false, 0, 8192, 32768},
        {"an empty value is 0 too", P::k_fast, 0, 0, 0, {{"[DownloaderFast]maxUploads", ""}},
         {4, 0, 100, 200, 10, 0, 1}, false, 0, 8192, 32768},
        {"another section's keys are not read",
         P::k_background,
         0,
         0,
         0,
         {{"[Downloader]maxUploads", "9"}, {"[DownloaderFast]SendBufSize", "1"}, {"[DownloaderFast]RcvBufSize", "1"}},
         {2, 2, 20, 8, 2, 0, 1},
         false,
         0,
         3072,
         3072},
        {"fixed threshold", P::k_downloader, 0, 0, 7000, {}, {4, 20, 55, 200, 5, 0, 1}, true, 7000, 8192, 32768},
        {"the threshold key wins over the fixed one", P::k_downloader, 0, 0, 7000,
         {{"[Downloader]directDownloadThreshold", "12345"}}, {4, 20, 55, 200, 5, 0, 1}, true, 12345, 8192, 32768},
        {"only the send buffer key", P::k_downloader, 0, 0, 0, {{"[Downloader]SendBufSize", "100"}},
         {4, 20, 55, 200, 5, 0, 1}, false, 0, 8192, 32768},
        {"only the receive buffer key", P::k_background, 0, 0, 0, {{"[BackgroundDownloader]RcvBufSize", "100"}},
         {2, 2, 20, 8, 2, 0, 1}, false, 0, 3072, 3072},
        {"both buffer keys",
         P::k_fast,
         0,
         0,
         0,
         {{"[DownloaderFast]SendBufSize", "100"}, {"[DownloaderFast]RcvBufSize", "200"}},
         {4, 100, 100, 200, 10, 0, 1},
         false,
         0,
         100,
         200},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        D::SessionParameters parameters{.fixedDirectDownloadThreshold = test.fixedThreshold,
                                        .capacityFlagA = test.flagA,
                                        .capacityFlagB = test.flagB};
        // The limits are written into the record passed in, while the threshold and the buffer
        // sizes come back in the returned effects, so both have to be checked.
        const D::ProfileEffects effects = D::ApplySettingsProfile(parameters, test.profile, test.settings);
        // The order must match that of the limits in the table, since the two arrays are compared
        // by index.
        const int32_t got[7] = {parameters.minUploads,     parameters.maxUploads,      parameters.maxAllowIn,
                                parameters.maxRequests,    parameters.requestBacklog,  parameters.uploadRateLimit,
                                parameters.initiatePerTick};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(got[i], test.limits[i]) << "limit " << i;
        EXPECT_EQ(effects.thresholdSet, test.thresholdSet);
        if (test.thresholdSet)
        {
            EXPECT_EQ(effects.directDownloadThreshold, test.threshold);
        }
        EXPECT_EQ(effects.sendBufferSize, test.sendBuffer);
        EXPECT_EQ(effects.receiveBufferSize, test.receiveBuffer);

        // Reading the profile alone sets the same limits.
        D::SessionParameters read{.capacityFlagA = test.flagA, .capacityFlagB = test.flagB};
        // The fixed threshold is not given to this record, because only limits are compared below.
        if (test.profile == P::k_downloader)
            read.ReadDownloaderProfile(test.settings);
        else if (test.profile == P::k_background)
            read.ReadBackgroundProfile(test.settings);
        else
            read.ReadFastProfile(test.settings);
        // These three limits differ between all three profiles (20, 2 and 100 uploads without
        // flags), so a reader that took another profile's values would show here.
        EXPECT_EQ(read.maxUploads, parameters.maxUploads);
        EXPECT_EQ(read.maxAllowIn, parameters.maxAllowIn);
        EXPECT_EQ(read.requestBacklog, parameters.requestBacklog);
    }
}

TEST(SessionParametersTest, AddressRangesAndCapacityMode)
{
    D::SessionParameters parameters;
    EXPECT_FALSE(parameters.IsInAddressRange(Address("10.0.0.1")));
    // Address 0 equals the base of an empty entry, yet must not count as a match.
    EXPECT_FALSE(parameters.IsInAddressRange(0));

    parameters.addressRanges = {{{Address("10.1.0.0"), 16}, {Address("255.255.255.0"), 8}, {0, 0},
                                 {Address("192.168.0.0"), 16}}};
    const struct
    {
        const char* address;
        bool inside;
    } cases[] = {
        {"10.1.0.0", true},       {"10.1.255.255", true},   {"10.2.0.0", false}, {"10.0.255.255", false},
        {"255.255.255.255", true}, {"255.255.254.255", false},
        {"192.168.1.1", false}, // after the entry with base 0
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(parameters.IsInAddressRange(Address(test.address)), test.inside);
    }
    // A range of 2^32 addresses reaches the last one without wrapping.
    parameters.addressRanges = {{{Address("0.0.0.1"), 32}}};
    // The end, 1 + 2^32, does not fit in 32 bits; cut short it would be 1 again and the range
    // would hold nothing.
    EXPECT_TRUE(parameters.IsInAddressRange(Address("255.255.255.255")));

    // Any one of the three fields is enough by itself; a fresh record, with none of them set, is
    // not in capacity mode.
    EXPECT_TRUE(D::SessionParameters{.capacityFlagA = 1}.UsesCapacityMode());
    EXPECT_TRUE(D::SessionParameters{.capacityFlagB = 1}.UsesCapacityMode());
    EXPECT_TRUE(D::SessionParameters{.chunkedStorage = 1}.UsesCapacityMode());
}

TEST(SessionParametersTest, PeerFilters)
{
    // One small server group; the range table holds one network.
    D::ServerTableSettings settings;
    // Host 130, used below as the server, is the sixth counting from 125, so it falls within the
    // count of 8.
    settings.groups.push_back({.region = "NA", .group = "1", .network = {198, 18, 1}, .firstHost = 125, .count = 8,
                               .further = true});
    D::ServerAddressTable servers(settings);
    const uint32_t server = Address("198.18.1.130");
    // This address is in the range but is no server, and the next is neither, so a row's three
    // results show which test refused a peer.
    const uint32_t inRange = Address("10.1.2.3");
    const uint32_t other = Address("127.0.0.1");
    const D::AddressRange range{Address("10.1.0.0"), 16};
    const struct
    {
        const char* name;
        D::SessionParameters parameters;
        bool server, inRange, other;
    } cases[] = {
        {"no filter", {}, false, false, false},
        {"refuse servers", {.refuseServerPeers = 1}, true, false, false},
        {"only servers", {.onlyServerPeers = 1}, false, true, true},
        {"refuse the range", {.refuseRangePeers = 1, .addressRanges = {{range}}}, false, true, false},
        {"only the range", {.onlyRangePeers = 1, .addressRanges = {{range}}}, true, false, true},
        {"only the empty range refuses everyone", {.onlyRangePeers = 1}, true, true, true},
        {"refuse the empty range refuses no one", {.refuseRangePeers = 1}, false, false, false},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(D::IsPeerFiltered(test.parameters, servers, server), test.server);
        EXPECT_EQ(D::IsPeerFiltered(test.parameters, servers, inRange), test.inRange);
        EXPECT_EQ(D::IsPeerFiltered(test.parameters, servers, other), test.other);
    }
}

} // namespace
} // namespace Velmoran::Testing
