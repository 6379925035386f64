/*
 * Feeds command-line words to the option parser and checks the process-wide start-up record they
 * leave behind. Most tests go through Parse, which puts a program path in front of the words, and
 * then read the fields back through GetStartupOptions. The record outlives a parse, so the fixture
 * resets it around each test, and loops whose cases need untouched defaults reset it again in each
 * pass. Tables that pair an option with a pointer to its field let one loop body check many
 * options. The closing tests cover values set outside a parse and the launch-on-shutdown path.
 */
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

    // The words are taken by value because the program path is added to them here. The pointers in
    // argv lead into that copy, so they hold only until this call returns.
    static OptionParseResult Parse(std::vector<std::string> words)
    {
        // The insertion comes before any pointer is taken: it can move the strings, which would
        // leave earlier c_str() results dangling.
        words.insert(words.begin(), "/Applications/Velmoran Updater.app/Contents/MacOS/Updater");
        std::vector<const char*> argv;
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        // The closing null follows the convention of main's argv and is not counted in argc, which
        // comes from words.size().
        argv.push_back(nullptr);
        return ParseCommandLineOptions(static_cast<int>(words.size()), argv.data());
    }
};

TEST_F(InstallerStartupTest, RepeatedPatchListKeepsEveryValueInOrder)
{
    // The first value is attached with "=", the second is a word of its own; both forms must add
    // to the same list.
    OptionParseResult result = Parse({"--patchlist=a.DRQ", "--patchlist", "b.DRQ"});
    EXPECT_TRUE(result.ok) << result.argument << ": " << result.reason;
    EXPECT_EQ(GetStartupOptions().patchList, (std::vector<std::string>{"a.DRQ", "b.DRQ"}));
}

// Each text option of the table and the field it fills.
struct TextOption
{
    InstallerOption option;
    std::string StartupOptions::*field;
};
// Used by two tests: one gives each of these options a value, the other expects each to be empty
// when absent. A row added here is covered by both.
const TextOption k_textOptions[] = {
    {InstallerOption::Conditions, &StartupOptions::conditions},
    {InstallerOption::Errors, &StartupOptions::errors},
    {InstallerOption::ExternalPatchCmd, &StartupOptions::externalPatchCmd},
    {InstallerOption::ExternalLocalizationXml, &StartupOptions::externalLocalizationXml},
    {InstallerOption::ExternalProductDataXml, &StartupOptions::externalProductDataXml},
    {InstallerOption::Destination, &StartupOptions::destination},
    {InstallerOption::Path, &StartupOptions::path},
};

TEST_F(InstallerStartupTest, EveryTextOptionTakesItsValueInBothForms)
{
    for (const TextOption& text : k_textOptions)
    {
        std::string name = GetOptionName(text.option);
        SCOPED_TRACE(name);
        ResetStartupRecord();
        ASSERT_TRUE(Parse({"--" + name, "first value"}).ok);
        EXPECT_EQ(GetStartupOptions().*text.field, "first value");
        // Only the first "=" ends the name, so the value keeps its own "=". There is no reset
        // since the parse before, so this also shows that a later value replaces "first value".
        ASSERT_TRUE(Parse({"--" + name + "=second=value"}).ok);
        EXPECT_EQ(GetStartupOptions().*text.field, "second=value");
        // An empty value counts as given but reads like an absent one.
        ASSERT_TRUE(Parse({"--" + name + "="}).ok);
        EXPECT_EQ(GetStartupOptions().*text.field, "");
    }
    // The loop takes its names from GetOptionName and would pass with any spelling, so two names
    // are pinned as literals, one in mixed case and one all in lower case.
    EXPECT_STREQ(GetOptionName(InstallerOption::HiddenProcessing), "hiddenProcessing");
    EXPECT_STREQ(GetOptionName(InstallerOption::ExternalLocalizationXml), "externallocalizationxml");
}

// A flag is read by one rule wherever it is used; the integer switches by their number.
TEST_F(InstallerStartupTest, FlagsAndSwitchesAreReadOnceIntoTheirTypes)
{
    struct Flag
    {
        InstallerOption option;
        bool StartupOptions::*field;
        bool number; // an integer switch: on when its number is not 0
    };
    const Flag flags[] = {
        {InstallerOption::NonDestructive, &StartupOptions::nonDestructive, false},
        {InstallerOption::ForceIncremental, &StartupOptions::forceIncremental, false},
        {InstallerOption::WeakSignatureCheck, &StartupOptions::weakSignatureCheck, false},
        {InstallerOption::SkipPostLaunch, &StartupOptions::skipPostLaunch, false},
        {InstallerOption::NoPatchNotes, &StartupOptions::noPatchNotes, false},
        {InstallerOption::HiddenProcessing, &StartupOptions::hiddenProcessing, true},
        {InstallerOption::ToolsPatching, &StartupOptions::toolsPatching, true},
    };
    struct Value
    {
        const char* text;
        bool flagOn;
        bool numberOn;
    };
    // The two rules part at "yes" and "00". A flag is off for empty, "0", "off", "no" and "false"
    // in any case, so both turn it on; an integer switch sees the number 0 in both and stays off.
    const Value values[] = {{"1", true, true},     {"", false, false},   {"0", false, false},
                            {"OFF", false, false}, {"No", false, false}, {"false", false, false},
                            {"yes", true, false},  {"2", true, true},    {"00", true, false}};
    for (const Flag& flag : flags)
        for (const Value& value : values)
        {
            const std::string name = GetOptionName(flag.option);
            SCOPED_TRACE(name + "=" + value.text);
            ResetStartupRecord();
            ASSERT_TRUE(Parse({"--" + name + "=" + value.text}).ok);
            EXPECT_EQ(GetStartupOptions().*flag.field, flag.number ? value.numberOn : value.flagOn);
        }
}

TEST_F(InstallerStartupTest, TheLauncherPortKeepsItsLowBitsAndNamesAnUnreadableValue)
{
    // The port keeps 16 bits: 74647 - 65536 = 9111. Text that is no number, such as "12ab", leaves
    // the default port and is kept in unreadableHiddenPort, while the parse itself still succeeds.
    // A null text stands for an option not given at all.
    const struct
    {
        const char* text;
        uint16_t port;
        const char* unreadable;
    } cases[] = {
        {nullptr, 9111, ""}, {"", 9111, ""}, {"4000", 4000, ""}, {"74647", 9111, ""}, {"12ab", 9111, "12ab"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
        ResetStartupRecord();
        ASSERT_TRUE((c.text != nullptr ? Parse({std::string("--hiddenPort=") + c.text}) : Parse({})).ok);
        EXPECT_EQ(GetStartupOptions().hiddenPort, c.port);
        EXPECT_EQ(GetStartupOptions().unreadableHiddenPort, c.unreadable);
    }
}

TEST_F(InstallerStartupTest, RelativePathsAreMadeAbsoluteAgainstTheStartingFolder)
{
    std::vector<const char*> argv = {"updater",    "--errors=log.txt", "--destination=/games/",
                                     "--path=B/x", "--conditions=a b", nullptr};
    // The count leaves out the closing null. Against "/start", the relative errors and path values
    // get the folder in front, the absolute destination stays as it is, and conditions is no path
    // and is left alone.
    ASSERT_TRUE(ParseCommandLineOptions(static_cast<int>(argv.size()) - 1, argv.data(), "/start").ok);
    EXPECT_EQ(GetStartupOptions().errors, "/start/log.txt");
    EXPECT_EQ(GetStartupOptions().destination, "/games/");
    EXPECT_EQ(GetStartupOptions().path, "/start/B/x");
    EXPECT_EQ(GetStartupOptions().conditions, "a b");
}

// The document the program is opened with comes as its one word beside the options.
TEST_F(InstallerStartupTest, ALoneWordIsThePathAndMoreAreRefused)
{
    // "a" is taken as the value of --conditions, which leaves one lone word. No starting folder is
    // passed, so that word stays relative.
    ASSERT_TRUE(Parse({"--conditions", "a", "game/patch.DRQ"}).ok);
    EXPECT_EQ(GetStartupOptions().path, "game/patch.DRQ");
    EXPECT_EQ(GetStartupOptions().conditions, "a");
    struct Case
    {
        std::vector<std::string> arguments;
        const char* refused;
    };
    // The refused word is the first one too many, so "third" is not the one named. An explicit
    // --path already fills the place of the lone word, which makes even a single word too many.
    const Case cases[] = {
        {{"first", "second"}, "second"},
        {{"first", "--conditions", "a", "second", "third"}, "second"},
        {{"--path", "given.DRQ", "word"}, "word"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.refused);
        // The path of an earlier parse is still in the record here, yet "first" is accepted: only
        // a path given in the same parse counts against a lone word.
        const OptionParseResult result = Parse(c.arguments);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.argument, c.refused);
    }
}

TEST_F(InstallerStartupTest, AbsentOptionsReadAsTheDefaults)
{
    ASSERT_TRUE(Parse({}).ok);
    const StartupOptions& options = GetStartupOptions();
    for (const TextOption& text : k_textOptions)
        EXPECT_EQ(options.*text.field, "") << GetOptionName(text.option);
    EXPECT_FALSE(options.nonDestructive || options.forceIncremental || options.weakSignatureCheck ||
                 options.skipPostLaunch || options.noPatchNotes || options.hiddenProcessing ||
                 options.toolsPatching);
    // Ties the named constant to the 9111 that the port test expects for an absent option.
    EXPECT_EQ(options.hiddenPort, k_defaultLauncherPort);
    EXPECT_TRUE(options.patchList.empty());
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
    // Names are matched with their case, and a single dash makes no known option. The argument
    // comes back whole, as in "--bogus=1".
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
        // Options are stored as they are read: the one before the failing word is kept, and those
        // after it are not reached.
        EXPECT_EQ(GetStartupOptions().errors, "log.txt");
        EXPECT_EQ(GetStartupOptions().destination, "");
    }
}

// A parse overwrites only the text fields it is given, so a value set earlier stays until an
// option names it. The patch list differs: it is emptied by each parse.
TEST_F(InstallerStartupTest, WhatWasSetBeforeStartupSurvivesAParseWithoutIt)
{
    SetPathOption("/tmp/Other.app");
    ASSERT_TRUE(Parse({"--patchlist=a.DRQ"}).ok);
    EXPECT_EQ(GetStartupOptions().path, "/tmp/Other.app");
    ASSERT_TRUE(Parse({"--path=/tmp/Third.app"}).ok);
    EXPECT_EQ(GetStartupOptions().path, "/tmp/Third.app");
    // A new parse starts a new patch list.
    EXPECT_TRUE(GetStartupOptions().patchList.empty());

    // The updater's default message log gives way to one named on the command line.
    SetStartupOptions({.errors = "/dev/stderr"});
    ASSERT_TRUE(Parse({"--nondestructive=1"}).ok);
    EXPECT_EQ(GetStartupOptions().errors, "/dev/stderr");
    ASSERT_TRUE(Parse({"--errors=/tmp/log.txt"}).ok);
    EXPECT_EQ(GetStartupOptions().errors, "/tmp/log.txt");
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
    // The paths go in with backslashes and the last one comes back with slashes; the second call
    // replaces the first instead of adding to it.
    SetLaunchOnShutdownPath("\\Games\\Orrenhold\\First.app");
    SetLaunchOnShutdownPath("\\Games\\Orrenhold\\Launcher.app");
    EXPECT_EQ(GetLaunchOnShutdownPath(), "/Games/Orrenhold/Launcher.app");
}

} // namespace
