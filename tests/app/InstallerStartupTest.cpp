#include "installer/services/InstallerStartup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class InstallerStartupTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetStartupRecord(); }
    void TearDown() override { ResetStartupRecord(); }

    static OptionParseResult Parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "/Applications/Velmoran Updater.app/Contents/MacOS/Updater");
        std::vector<const char*> argv;
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        return ParseCommandLineOptions(static_cast<int>(words.size()), argv.data());
    }
};

TEST_F(InstallerStartupTest, RepeatedPatchListKeepsEveryValueInOrder)
{
    OptionParseResult result = Parse({"--patchlist=a.DRQ", "--patchlist", "b.DRQ"});
    EXPECT_TRUE(result.ok) << result.argument << ": " << result.reason;
    EXPECT_EQ(GetPatchList(), (std::vector<std::string>{"a.DRQ", "b.DRQ"}));
    EXPECT_STREQ(GetOption(InstallerOption::PatchList), "b.DRQ");
}

TEST_F(InstallerStartupTest, EveryOptionTakesItsValueInBothForms)
{
    for (uint32_t i = 0; i < static_cast<uint32_t>(InstallerOption::Count); ++i)
    {
        InstallerOption option = static_cast<InstallerOption>(i);
        std::string name = GetOptionName(option);
        SCOPED_TRACE(name);
        ResetStartupRecord();
        ASSERT_TRUE(Parse({"--" + name, "first value"}).ok);
        EXPECT_STREQ(GetOption(option), "first value");
        ASSERT_TRUE(Parse({"--" + name + "=second=value", "loose word"}).ok);
        EXPECT_STREQ(GetOption(option), "second=value");
        // An empty value counts as given but reads like an absent one.
        ASSERT_TRUE(Parse({"--" + name + "="}).ok);
        EXPECT_STREQ(GetOption(option), "");
    }
    EXPECT_STREQ(GetOptionName(InstallerOption::HiddenProcessing), "hiddenProcessing");
    EXPECT_STREQ(GetOptionName(InstallerOption::ExternalLocalizationXml), "externallocalizationxml");
}

TEST_F(InstallerStartupTest, AbsentOptionsReadEmptyNeverNull)
{
    ASSERT_TRUE(Parse({"stray", "words"}).ok);
    for (uint32_t i = 0; i < static_cast<uint32_t>(InstallerOption::Count); ++i)
    {
        const char* value = GetOption(static_cast<InstallerOption>(i));
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "");
    }
    EXPECT_TRUE(GetPatchList().empty());
    EXPECT_EQ(GetDestination(), "");
    EXPECT_STREQ(GetBootstrapFolder(), "");
}

TEST_F(InstallerStartupTest, UnknownOptionStopsTheParseAndIsReturned)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string argument;
    };
    const Case cases[] = {
        {{"--errors", "log.txt", "--bogus=1", "--destination", "/games/"}, "--bogus=1"},
        {{"--errors", "log.txt", "--Destination", "/games/"}, "--Destination"},
        {{"--errors", "log.txt", "-d", "/games/"}, "-d"},
        // The value is missing: the option cannot be read either.
        {{"--errors", "log.txt", "--destination"}, "--destination"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        ResetStartupRecord();
        OptionParseResult result = Parse(c.words);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.argument, c.argument);
        EXPECT_FALSE(result.reason.empty());
        EXPECT_STREQ(GetOption(InstallerOption::Errors), "log.txt");
        EXPECT_STREQ(GetOption(InstallerOption::Destination), "");
    }
}

TEST_F(InstallerStartupTest, PathSetBeforeStartupSurvivesAParseWithoutIt)
{
    SetPathOption("/tmp/Other.app");
    ASSERT_TRUE(Parse({"--patchlist=a.DRQ"}).ok);
    EXPECT_STREQ(GetOption(InstallerOption::Path), "/tmp/Other.app");
    ASSERT_TRUE(Parse({"--path=/tmp/Third.app"}).ok);
    EXPECT_STREQ(GetOption(InstallerOption::Path), "/tmp/Third.app");
    // A new parse starts a new patch list.
    EXPECT_TRUE(GetPatchList().empty());
}

} // namespace

namespace
{

TEST_F(InstallerStartupTest, DatasetsAreNeverSelected)
{
    EXPECT_FALSE(IsDatasetSelected({}));
    EXPECT_FALSE(IsDatasetSelected({"Main", "Extras"}));
}

TEST_F(InstallerStartupTest, LaterLaunchOnShutdownPathWinsInNativeForm)
{
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
    SetLaunchOnShutdownPath("\\Games\\Orrenhold\\First.app");
    SetLaunchOnShutdownPath("\\Games\\Orrenhold\\Launcher.app");
    EXPECT_EQ(GetLaunchOnShutdownPath(), "/Games/Orrenhold/Launcher.app");
}

} // namespace
