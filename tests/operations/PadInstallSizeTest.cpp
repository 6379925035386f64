// "pad_install_size" in the validating and sizing passes: what it adds to the install's size,
// that it takes no share of the progress bar, which amounts validation refuses, and that the
// engine's space check of a small volume (a tmpfs the test mounts) refuses what the padding asks
// for before anything is written there.
#include "installer/operations/PadInstallSize.h"

#include "installer/engine/FileListParser.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using VelmoranTest::FileListRun;

// An operation of the list with a duration estimate and a size of its own, beside the padding.
class Weighted final : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        m_installDuration = 4096.0f;
        m_diskSpace = 100;
        return InstallerStatus();
    }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

class PadInstallSizeTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
        InstallerSymbols->SetPermanentSymbol("Padding", "16");
        RegisterOperationClasses();
    }
};

TEST_F(PadInstallSizeTest, TheAmountJoinsTheInstallSizeAndNoProgressShare)
{
    struct Case
    {
        const char* attributes;
        bool valid;
        uint64_t padding;
    };
    const Case cases[] = {
        {"megabytes=\"50\"", true, 52428800},
        {"megabytes=\"0\"", true, 0},
        {"megabytes=\"4000\"", true, 4194304000},
        {"megabytes=\"{Padding}\"", true, 16777216},
        {"megabytes=\"12 MB\"", true, 12582912},
        {"megabytes=\"abc\"", true, 0},
        {"megabytes=\"4001\"", false, 0},
        {"megabytes=\"-5\"", false, 0},
        {"", false, 0},
    };
    const InstallerStatus refused(k_severityError, "Amount of padding is unspecified or too large. Call us. "
                                                   "(PadInstallSize::Validate)");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        FileListRun run;
        ASSERT_EQ(run.Parse(std::string("<install><pad_install_size ") + c.attributes + "/></install>"),
                  InstallerStatus());
        auto* weighted = new Weighted;
        run.m_list.Add(weighted);
        ASSERT_TRUE(run.RunPass("Validate") == c.valid);
        if (!c.valid)
        {
            EXPECT_EQ(run.m_results, ResultList{refused});
            continue;
        }
        ASSERT_TRUE(run.RunPass("Size"));
        EXPECT_EQ(run.m_results, ResultList());
        EXPECT_EQ(run.m_list.GetTotalInstallSize(), c.padding + 100);
        EXPECT_EQ(weighted->m_installDuration, 1.0f) << "the padding's share is 0";
    }
}

TEST_F(PadInstallSizeTest, TheEnginesSpaceCheckRefusesThePaddingBeforeAnythingIsWritten)
{
    InstallerLocalization->SetSymbol("CertainDiskHas%sButNeeds%sToInstall%s",
                                    "%s: the disk has %s but needs %s.");
    InstallerLocalization->SetSymbol("%.1fMB", "%.1f MB");
    InstallerProductData->SetSymbol("DisplayProductName", "Orrenhold");
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    Velmoran::UI::HeadlessBackend screen;
    Velmoran::UI::SetBackend(&screen);
    TempDir tree;
    // 8 MiB (CI runs as root).
    const Velmoran::Testing::ScopedMount volume("tmpfs", tree / "volume", "size=8m");
    ASSERT_TRUE(volume.IsMounted());

    // The folder would be made under its temporary name as soon as the checks have passed.
    const std::string list = tree / "InstallerFileList.xml";
    Velmoran::Testing::WriteTextFile(list,
                                     "<install><target location=\"user\"><create_folder path=\"Cache\"/>"
                                     "<pad_install_size megabytes=\"16\"/></target></install>");
    ASSERT_EQ(ParseFileListFromFile(list, InstallerEngine->m_operationList), InstallerStatus());
    ResultList results;
    ASSERT_TRUE(InstallerEngine->m_operationList.Validate(results));
    ASSERT_TRUE(InstallerEngine->m_operationList.CalculateDiskSpaceAndInstallDuration(results));
    InstallerEngine->PathChosen((ToInternalPath(tree / "volume") + "\\").c_str(), nullptr);
    Velmoran::UI::SetBackend(nullptr);
    InstallerEngine->Reset();
    InstallerProductData->Clear();

    const std::vector<Velmoran::UI::RecordedCall> expected = {
        {"ShowErrorSheet",
         {"<InstallFailed>", "<OK>", "", "3", "Orrenhold: the disk has 8.0 MB but needs 16.0 MB."}}};
    EXPECT_EQ(screen.Calls(), expected);
    EXPECT_EQ(RunProgram({"find", tree / "volume", "-mindepth", "1"}).output, "") << "nothing is written";
}

} // namespace
