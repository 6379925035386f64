/*
 * Feeds small XML lists to ConditionalListParser and checks which op ids it creates, which names
 * the isDatasetSelected hook is asked about, and what status Load returns. The fixture installs a
 * hook that records each question in s_asked and answers with s_answer, so a test sets the answer
 * before Load and reads the questions after it. The last test does without the fixture and its
 * hook.
 */
#include "installer/engine/DatasetParser.h"

#include "installer/engine/EngineHooks.h"
#include "tests/engine/ConditionalListParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::vector<std::string>> s_asked;
bool s_answer = false;

bool RecordingSelector(const std::vector<std::string>& datasets)
{
    s_asked.push_back(datasets);
    return s_answer;
}

const EngineHooks k_recording = {
    .makeLauncherLink = nullptr, .uninstallFolder = nullptr, .isDatasetSelected = RecordingSelector};

class DatasetTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both variables outlive a test, so without this reset one test would read another's
        // questions, or keep the true answer that SelectedDatasetsAreCreated sets.
        s_asked.clear();
        s_answer = false;
        InstallEngineHooks(&k_recording);
    }
    void TearDown() override { InstallEngineHooks(nullptr); }
};

TEST_F(DatasetTest, NestedDatasetsAskWithEveryOpenName)
{
    ConditionalListParser parser;
    EXPECT_EQ(parser.Load("<l><op id='before'/><dataset name='outer'><op id='o'/>"
                          "<dataset name='inner'><op id='i'/></dataset><op id='o2'/></dataset><op id='after'/></l>"),
              InstallerStatus());
    EXPECT_EQ(parser.m_created, (std::vector<std::string>{"before", "after"}));
    // The entries line up with the ops o, i and o2: closing inner drops its name again, and the
    // ops outside a dataset raise no question.
    EXPECT_EQ(s_asked, (std::vector<std::vector<std::string>>{{"outer"}, {"outer", "inner"}, {"outer"}}));
}

TEST_F(DatasetTest, SelectedDatasetsAreCreated)
{
    s_answer = true;
    ConditionalListParser parser;
    EXPECT_EQ(parser.Load("<l><dataset name='d'><op id='in'/></dataset></l>"), InstallerStatus());
    EXPECT_EQ(parser.m_created, (std::vector<std::string>{"in"}));
}

TEST_F(DatasetTest, NamelessAndUnknownAttributesAreRefusedButStayBalanced)
{
    struct Case
    {
        const char* name;
        const char* list;
        std::vector<std::string> created;
        const char* message;
    };
    // The answer stays false here, so an op is created just when no dataset is open around it. In
    // the first case the refused tag opens nothing and "in" is created; in the second its end must
    // not close 'd', so "in" stays held back.
    const Case cases[] = {
        {"no name", "<l><dataset><op id='in'/></dataset><op id='after'/></l>", {"in", "after"},
         "A dataset tag is missing its name. (DatasetParser::StartDataset)"},
        {"no name inside a named one",
         "<l><dataset name='d'><dataset/><op id='in'/></dataset><op id='after'/></l>",
         {"after"},
         "A dataset tag is missing its name. (DatasetParser::StartDataset)"},
        {"unknown attribute and no name",
         "<l><dataset kind='x'></dataset><op id='after'/></l>",
         {"after"},
         "A dataset tag is missing its name. (DatasetParser::StartDataset)"},
        {"unknown attribute after a name",
         "<l><dataset name='d' kind='x'><op id='in'/></dataset><op id='after'/></l>",
         {"in", "after"},
         "Unrecognized attribute \"kind\". (AttributeParser::Parse)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConditionalListParser parser;
        EXPECT_EQ(parser.Load(c.list), InstallerStatus(3, c.message));
        EXPECT_TRUE(parser.m_ended);
        EXPECT_EQ(parser.m_created, c.created);
        EXPECT_TRUE(parser.GetDatasets().empty());
    }
}

TEST_F(DatasetTest, DatasetsInsideSkippedConditionsStayBalanced)
{
    ConditionalListParser parser;
    EXPECT_EQ(parser.Load("<l><if><dataset name='d'><op id='x'/></dataset></if><op id='after'/></l>"),
              InstallerStatus());
    EXPECT_EQ(parser.m_created, (std::vector<std::string>{"after"}));
    // The question is put even though the surrounding condition already drops the op.
    EXPECT_EQ(s_asked, (std::vector<std::vector<std::string>>{{"d"}}));
}

TEST(Dataset, PlatformSelectsNothing)
{
    ConditionalListParser parser;
    EXPECT_EQ(parser.Load("<l><dataset name='Main'><op id='in'/></dataset><op id='after'/></l>"), InstallerStatus());
    EXPECT_EQ(parser.m_created, (std::vector<std::string>{"after"}));
}

} // namespace
