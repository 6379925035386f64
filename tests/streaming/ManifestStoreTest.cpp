// The manifest store's answers: server choice by weight, timeslots on an injected clock, servers
// taken out of use, the download URL and the retry count.

#include "core/Time.h"
#include "streaming/ManifestsInternal.h"
#include "tests/streaming/ManifestFixture.h"

#include <map>

namespace Velmoran::Testing
{
namespace
{

using namespace File::Manifests;

// Each test feeds a short manifest text through Read, which parses it and then links its
// references, and afterwards puts questions to the store that Store() returns. Server choice is
// random, so Choices draws many times and the tests judge the counts, or just the set of locations
// that turn up. Seeds, the clock, reported failures and added parameters stay in the store for the
// rest of a test, so the order of the steps within one matters.
class ManifestStoreTest : public ManifestFixture
{
protected:
    // The ASSERT macros return from this helper alone: a test whose manifest fails to load is
    // marked failed but still runs its remaining lines.
    void Read(const std::string& document)
    {
        ReadContext context;
        ASSERT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(document.c_str(), uint32_t(document.size()), context));
        // Has to follow the parse, because a record may name one defined further down, as
        // plain.drq does with serverpath sp2 in DownloadURLs.
        ASSERT_TRUE(ResolveManifestReferences());
    }
    // How often each location is chosen in n choices.
    std::map<std::string, int> Choices(int n, const std::vector<std::string>& valid = {})
    {
        std::map<std::string, int> counts;
        for (int i = 0; i < n; ++i)
            ++counts[Store().ChooseServer(valid)];
        return counts;
    }
};

TEST_F(ManifestStoreTest, ChoiceFollowsTheWeights)
{
    // Only b refers to the timeslot, so a keeps the full weight of 100 and b gets 50. Equal start
    // and end times make the slot last all day, so the real time of day does not matter. The share
    // of a is 100 / (100 + 50) = 2/3.
    Read("server=a\nlocation=http://a/\ntimeslot=half\nstarttime=0:00\nendtime=0:00\nusage=50\n"
         "server=b\nlocation=http://b/\ntimeslotid=half\n");
    Store().SeedChoice(12345);
    std::map<std::string, int> counts = Choices(10000);
    EXPECT_NEAR(counts["http://a/"] / 10000.0, 2.0 / 3.0, 0.02);
    // Fails if any draw gave something other than these two locations, such as an empty string.
    EXPECT_EQ(counts["http://a/"] + counts["http://b/"], 10000);
}

TEST_F(ManifestStoreTest, AnyNumberOfServersCanBeChosen)
{
    std::string document;
    std::vector<std::string> valid;
    for (int i = 0; i < 7; ++i)
    {
        document += "server=s" + std::to_string(i) + "\nlocation=http://s" + std::to_string(i) + "/\n";
        valid.push_back("s" + std::to_string(i));
    }
    Read(document);
    Store().SeedChoice(7);
    // An empty list puts no limit on the choice, so it must reach the same seven servers as a list
    // naming them all.
    for (const auto& list : {std::vector<std::string>{}, valid})
    {
        std::map<std::string, int> counts = Choices(7000, list);
        EXPECT_EQ(counts.size(), 7u);
        // An even split of 7000 draws gives about 1000 each; 700 leaves ample room for chance.
        for (const auto& [location, count] : counts)
            EXPECT_GT(count, 700) << location;
    }
}

TEST_F(ManifestStoreTest, TimeslotsOnTheClock)
{
    Read("timeslot=night\nstarttime=1:00\nendtime=3:00\nusage=0\n"
         "timeslot=wrap\nstarttime=22:00\nendtime=2:00\nusage=0\n"
         "timeslot=allday\nstarttime=5:00\nendtime=5:00\nusage=0\n"
         "server=n\nlocation=http://n/\ntimeslotid=night\n"
         "server=w\nlocation=http://w/\ntimeslotid=wrap\n"
         "server=d\nlocation=http://d/\ntimeslotid=allday\n"
         "server=plain\nlocation=http://plain/\n");
    std::string dump = Dump();
    // The space that ends the searched text proves that the schedule has no further entry after
    // 3:00/100.
    EXPECT_NE(dump.find("server n location=http://n/ timeslots=night schedule=0:00/100,1:00/0,3:00/100 "), std::string::npos)
        << dump;
    // A slot that crosses midnight is cut in two: weight 0 from 0:00 to 2:00 and again from 22:00,
    // with 100 between.
    EXPECT_NE(dump.find("server w location=http://w/ timeslots=wrap schedule=0:00/0,2:00/100,22:00/0 "), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("server d location=http://d/ timeslots=allday schedule=0:00/0 "), std::string::npos) << dump;
    struct Case
    {
        const char* time;
        std::vector<std::string> chosen;
    };
    // The times sit on both sides of the slots' edges: a start belongs to its slot and an end does
    // not. At 1:00 night has begun and wrap still runs until 2:00, so only plain has any weight;
    // at 3:00 night is over and n is back. Server d has weight 0 all day and must not appear in
    // any row.
    for (const Case& c : std::vector<Case>{
             {"0:30", {"http://n/", "http://plain/"}},
             {"1:00", {"http://plain/"}},
             {"2:59", {"http://plain/", "http://w/"}},
             {"3:00", {"http://n/", "http://plain/", "http://w/"}},
             {"21:59", {"http://n/", "http://plain/", "http://w/"}},
             {"22:00", {"http://n/", "http://plain/"}},
         })
    {
        SCOPED_TRACE(c.time);
        int64_t now = Time::ParseTimeOfDay(c.time);
        // Captured by value, as the store still holds the clock after this variable is gone.
        Store().SetTimeOfDayClock([now] { return now; });
        std::vector<std::string> chosen;
        // The map hands out locations in sorted order, so the expected lists above must be sorted
        // too.
        for (const auto& [location, count] : Choices(400))
            chosen.push_back(location);
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST_F(ManifestStoreTest, FailedServersLeaveUseOnlyWhenTheyMay)
{
    Read("server=keep\nlocation=http://keep/\ncandeactivate=0\nserver=drop\nlocation=http://drop/\ncandeactivate=1\n"
         "file=a.drq\nsize=10\n");
    std::string key = Key("a.drq");
    // The key belongs to no file of the manifest, so the report is ignored and both servers stay.
    Store().ReportServerFailure("http://drop/x", "/not/a/manifest/file");
    EXPECT_EQ(Choices(300).size(), 2u);
    Store().ReportServerFailure("http://keep/a.drq", key);
    // The location is matched without regard to case, so this report takes drop out of use.
    Store().ReportServerFailure("HTTP://DROP/a.drq", key);
    EXPECT_EQ(Choices(300), (std::map<std::string, int>{{"http://keep/", 300}}));
    // A server with candeactivate=0 stays in use however often it fails, even as the last one
    // left.
    Store().ReportServerFailure("http://keep/a.drq", key);
    EXPECT_EQ(Choices(10).count("http://keep/"), 1u);
}

TEST_F(ManifestStoreTest, DownloadURLs)
{
    Read("server=s\nlocation=http://h:8080/\nserverpath=sp\npath=game data/#1/\n"
         "file=a b#1.drq\nname=a b#1.drq\nsize=10\npath=sp\n"
         "file=plain.drq\nname=plain.drq\nsize=10\npath=sp2\nserverpath=sp2\npath=Data/\n"
         "file=nowhere.drq\nname=nowhere.drq\nsize=10\nvalidserver=unknown\n");
    // The file's path=sp names the serverpath record, whose own path is the folder. Folder and
    // name are escaped; the location goes in as written, keeping its colons.
    EXPECT_EQ(Store().GetFileDownloadURL(Key("a b#1.drq")), "http://h:8080/game%20data/%231/a%20b%231.drq");
    EXPECT_EQ(Store().GetFileDownloadURL(Key("plain.drq")), "http://h:8080/Data/plain.drq");
    // No server matches validserver, so the bare name comes back, whereas an unknown key gives an
    // empty string.
    EXPECT_EQ(Store().GetFileDownloadURL(Key("nowhere.drq")), "nowhere.drq");
    EXPECT_EQ(Store().GetFileDownloadURL(Key("missing.drq")), "");
    // A percent sign is escaped as well, so encoding a path twice would change it. The last byte
    // checks that values above 0x7F count as unsigned.
    EXPECT_EQ(EncodeURLPath("AZaz09-._~/ %\x7f\xff"), "AZaz09-._~/%20%25%7F%FF");
}

TEST_F(ManifestStoreTest, FileLocationsStayBelowTheDataFolder)
{
    std::string folder = Folder().substr(1);
    Read("server=f\nlocation=file:///\nserverpath=in\npath=" + folder + "/srv/\nserverpath=out\npath=" + folder +
         "/../\nfile=in.drq\nname=in.drq\nsize=1\npath=in\nfile=out.drq\nname=out.drq\nsize=1\npath=out\n"
         "file=sneaky.drq\nname=../x\nsize=1\npath=in\n");
    EXPECT_EQ(Store().GetFileDownloadURL(Key("in.drq")), "file:///" + folder + "/srv/in.drq");
    EXPECT_EQ(Store().GetFileDownloadURL(Key("out.drq")), folder + "/../out.drq");
    EXPECT_EQ(Store().GetFileDownloadURL(Key("sneaky.drq")), folder + "/srv/../x");
}

TEST_F(ManifestStoreTest, RetriesAndParameters)
{
    Read("server=a\nlocation=http://h/a/\nmaxretry=2\nserver=b\nlocation=http://h/\nmaxretry=9\nfile=f\nsize=1\n"
         "parameter=bgpreloadsleep\nvalue=-5\n");
    std::string key = Key("f");
    // Both locations are prefixes of this URL and a's limit of 2 applies; the next URL fits only
    // b. With no matching location, or an unknown key, the answer is 5.
    EXPECT_EQ(Store().GetServerMaxRetry("http://h/a/f", key), 2);
    EXPECT_EQ(Store().GetServerMaxRetry("http://h/other/f", key), 9);
    EXPECT_EQ(Store().GetServerMaxRetry("http://elsewhere/f", key), 5);
    EXPECT_EQ(Store().GetServerMaxRetry("http://h/a/f", "/no/such/key"), 5);
    // A negative sleep becomes 0, while the empty value set next brings back the default of 100.
    EXPECT_EQ(Store().GetBackgroundPreloadSleep(), 0u);
    Store().AddParameter("bgpreloadsleep", "");
    EXPECT_EQ(Store().GetBackgroundPreloadSleep(), 100u);
    Store().AddParameter("bgpreloadsleep", "250");
    EXPECT_EQ(Store().GetBackgroundPreloadSleep(), 250u);
    Store().AddParameter("istrial", "1");
    EXPECT_EQ(Store().GetParameter("istrial"), "1");
    EXPECT_EQ(Store().GetParameter("missing"), "");
}

// A manifest may shorten a read's bounds, or set one where the program has none (0), never
// lengthen one: a hostile manifest cannot have a silent server waited on without end.
TEST_F(ManifestStoreTest, AManifestShortensAReadsBoundsButNeverLengthensThem)
{
    Read("server=a\nlocation=http://h/a/\nfile=f\nsize=1\n");
    // With neither parameter set, the caller's bounds come back unchanged, including 0 for none.
    EXPECT_EQ(Store().GetReadTries(4), 4u);
    EXPECT_EQ(Store().GetReadTimeoutMs(30000), 30000u);
    EXPECT_EQ(Store().GetReadTries(0), 0u);
    EXPECT_EQ(Store().GetReadTimeoutMs(0), 0u);
    // The timeout is given in seconds: 4294967 * 1000 still fits 32 bits, but 4294968 * 1000 does
    // not and counts as unset, though the same number is a valid count of tries. Zero, signs,
    // spaces, trailing letters and numbers too large for 32 bits also count as unset.
    const struct
    {
        const char* value;
        uint32_t tries;     // under a bound of 4, and of none
        uint32_t anyTries;
        uint32_t timeoutMs; // under a bound of 30 s, and of none
        uint32_t anyTimeoutMs;
    } rows[] = {
        {"2", 2, 2, 2000, 2000}, {"1", 1, 1, 1000, 1000}, {"60", 4, 60, 30000, 60000},
        {"4294967", 4, 4294967, 30000, 4294967000u}, {"4294968", 4, 4294968, 30000, 0},
        {"0", 4, 0, 30000, 0}, {"-5", 4, 0, 30000, 0}, {"", 4, 0, 30000, 0}, {"5s", 4, 0, 30000, 0},
        {" 5", 4, 0, 30000, 0}, {"99999999999", 4, 0, 30000, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.value);
        // Each row replaces the values of the one before, so a malformed value must also not leave
        // the earlier bound in force.
        Store().AddParameter("readtries", row.value);
        Store().AddParameter("readtimeout", row.value);
        EXPECT_EQ(Store().GetReadTries(4), row.tries);
        EXPECT_EQ(Store().GetReadTries(0), row.anyTries);
        EXPECT_EQ(Store().GetReadTimeoutMs(30000), row.timeoutMs);
        EXPECT_EQ(Store().GetReadTimeoutMs(0), row.anyTimeoutMs);
    }
}

} // namespace
} // namespace Velmoran::Testing
