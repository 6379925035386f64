// The "disc" element with real discs: ISO images made by genisoimage and mounted by the test with
// fuseiso. A mounted volume of the title (case ignored) holding the check file becomes the
// source of the archives inside the element; a check file beside the installer makes its folder
// the disc; otherwise the headless disc dialog is asked once, answered by mounting the disc or
// cancelled.
#include "installer/operations/DiscOperations.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/operations/ChannelProbe.h"
#include "tests/operations/FileListRun.h"
#include "tests/support/DiscImages.h"
#include "tests/support/DrqArchives.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeDiscImage;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::MountedDisc;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;

class DiscOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        Reset();
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        Velmoran::UI::SetBackend(&m_screen);
        RegisterOperationClasses();
        RegisterOperationClass(VelmoranTest::k_probeClass,
                               [this](FileOperation*& operation, const char**)
                               {
                                   operation = new VelmoranTest::ChannelProbe(&m_seen);
                                   return InstallerStatus();
                               });
        // The disc: its check file and an archive; a second image of the same title without them.
        MakeFolders(m_dir / "disc/Data");
        WriteTextFile(m_dir / "disc/Data/Check.txt", "disc one");
        VelmoranTest::MakeArchive(m_dir / "disc/Data/payload.drq", {{"readme.txt", "from the disc"}});
        MakeFolders(m_dir / "other");
        WriteTextFile(m_dir / "other/else.txt", "no check file");
        ASSERT_TRUE(MakeDiscImage(m_dir / "disc", "ORH1", m_dir / "disc.iso"));
        ASSERT_TRUE(MakeDiscImage(m_dir / "other", "ORH1", m_dir / "other.iso"));
        for (const char* folder : {"a", "b", "installer"})
            MakeFolders(m_dir / folder);
        SetBootstrapPaths(m_dir / "installer/Updater", ToInternalPath(m_dir / "installer/"));
    }
    void TearDown() override
    {
        m_discs.clear();
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        Velmoran::UI::SetBackend(nullptr);
        SetBootstrapPaths("", "");
        Reset();
    }
    static void Reset()
    {
        InstallerState->Reset();
        ConflictManager->Reset();
        InstallerEngine->m_cancelled = false;
    }

    MountedDisc& Mount(const std::string& image, const std::string& mountPoint)
    {
        m_discs.push_back(std::make_unique<MountedDisc>(m_dir / image, m_dir / mountPoint));
        EXPECT_TRUE(m_discs.back()->IsMounted()) << "mounting with fuseiso needs root and /dev/fuse";
        return *m_discs.back();
    }

    // Runs the validating and executing passes of a disc element around an archive of origin
    // "disc" and a probe; the probes' lines.
    std::vector<std::string> Run(const std::string& attributes, ResultList* results = nullptr,
                                 bool* completed = nullptr)
    {
        m_seen.clear();
        FileListRun run;
        EXPECT_EQ(InstallerStatus(),
                  run.Parse("<install><disc " + attributes +
                            "><archive origin=\"disc\" path=\"Data\\payload.drq\" optional=\"1\">"
                            "<pad_install_size/></archive></disc></install>"));
        bool done = run.RunPass("Validate") && run.RunPass("Execute");
        if (completed)
            *completed = done;
        else
            EXPECT_TRUE(done) << ::testing::PrintToString(run.m_results);
        if (results)
            *results = run.m_results;
        return m_seen;
    }

    std::vector<Velmoran::UI::RecordedCall> DiscDialogs()
    {
        std::vector<Velmoran::UI::RecordedCall> dialogs;
        for (const Velmoran::UI::RecordedCall& call : m_screen.Calls())
            if (call.function == "RequestDisc")
                dialogs.push_back(call);
        return dialogs;
    }

    static std::string Lower(std::string text)
    {
        for (char& c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    TempDir m_dir;
    // Other test programs mount discs at the same time; this one's volumes have a name of their own.
    const std::string m_title = Velmoran::Testing::UniqueVolumeName("Orrenhold Disc");
    Velmoran::UI::HeadlessBackend m_screen;
    std::vector<std::string> m_seen;
    std::vector<std::unique_ptr<MountedDisc>> m_discs;
};

TEST_F(DiscOperationsTest, AttributesAreValidated)
{
    struct Case
    {
        const char* attributes;
        std::string error;
    } cases[] = {
        {"with_title=\"ORH1\" with_file=\"Data\\Check.txt\"",
         "CD name left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {"name=\"Disc 1\"",
         "CD title and check file left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {"name=\"Disc 1\" with_file=\"..\\Check.txt\"", "\"..\\Check.txt\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        FileListRun run;
        ASSERT_EQ(InstallerStatus(),
                  run.Parse(std::string("<install><disc ") + c.attributes + "/></install>"));
        EXPECT_FALSE(run.RunPass("Validate"));
        ASSERT_EQ(1u, run.m_results.size());
        EXPECT_EQ(k_severityError, run.m_results[0].m_severity);
        EXPECT_NE(std::string::npos, run.m_results[0].m_message.find(c.error)) << run.m_results[0];
    }
}

TEST_F(DiscOperationsTest, AMountedDiscOfTheTitleWithTheCheckFileIsTheSource)
{
    // The same title without the check file is mounted first and passed over.
    Mount("other.iso", "a/" + m_title);
    Mount("disc.iso", "b/" + m_title);
    EXPECT_EQ(std::vector<std::string>{"0:payload.drq+"},
              Run("name=\"Disc 1\" with_title=\"" + Lower(m_title) + "\" with_file=\"Data\\Check.txt\""));
    // A title alone takes the first volume of that name.
    EXPECT_EQ(std::vector<std::string>{"0:-"}, Run("name=\"Disc 1\" with_title=\"" + m_title + "\""));
    EXPECT_TRUE(DiscDialogs().empty());
}

TEST_F(DiscOperationsTest, ACheckFileBesideTheInstallerMakesItsFolderTheDisc)
{
    // Without a title any volume holding the file would do, so the file's name is this test's own.
    MakeFolders(m_dir / "installer/Data");
    WriteTextFile(m_dir / ("installer/Data/" + m_title + ".txt"), "beside");
    VelmoranTest::MakeArchive(m_dir / "installer/Data/payload.drq", {{"readme.txt", "beside"}});
    EXPECT_EQ(std::vector<std::string>{"0:payload.drq+"},
              Run("name=\"Disc 1\" with_file=\"Data\\" + m_title + ".txt\""));
    EXPECT_TRUE(DiscDialogs().empty());

    // In the preloading pass the installer's folder stands in, and nobody is asked.
    FileListRun run;
    ASSERT_EQ(InstallerStatus(), run.Parse("<install><disc name=\"Disc 1\" with_title=\"Absent\"><archive "
                                           "origin=\"disc\" path=\"Data\\payload.drq\"><pad_install_size/>"
                                           "</archive></disc></install>"));
    m_seen.clear();
    EXPECT_TRUE(run.RunPass("Validate") && run.RunPass("Preload")) << ::testing::PrintToString(run.m_results);
    EXPECT_EQ(std::vector<std::string>{"preload 0:payload.drq+"}, m_seen);
    EXPECT_TRUE(DiscDialogs().empty());
}

TEST_F(DiscOperationsTest, TheDialogIsAnsweredByMountingTheDisc)
{
    m_screen.QueueDiscScript(
        [this](const Velmoran::UI::DiscDialogRequest&)
        {
            MountedDisc& disc = Mount("disc.iso", "b/" + m_title);
            return disc.IsMounted() ? ToInternalPath(m_dir / ("b/" + m_title + "/")) : std::string();
        });
    EXPECT_EQ(std::vector<std::string>{"0:payload.drq+"},
              Run("name=\"Disc 1\" with_title=\"" + m_title + "\" with_file=\"Data\\Check.txt\""));
    std::vector<Velmoran::UI::RecordedCall> dialogs = DiscDialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ((std::vector<std::string>{m_title, "Data\\Check.txt", "Disc 1", "<PleaseInsertCDDisc 1>"}),
              dialogs[0].arguments);
    EXPECT_FALSE(InstallerEngine->IsCancelled());
}

TEST_F(DiscOperationsTest, TheDialogLooksForTheInsertedDiscItself)
{
    // Without a script the headless dialog looks once, as the real one does twice a second.
    EXPECT_EQ("", InstallerRequestCD(m_title, "Data\\Check.txt", "Disc 1"));
    Mount("disc.iso", "b/" + m_title);
    EXPECT_EQ(ToInternalPath(m_dir / ("b/" + m_title + "/")),
              InstallerRequestCD(ToUpper(m_title), "Data\\Check.txt", "Disc 1"));
    EXPECT_EQ("", InstallerRequestCD(m_title, "Data\\Missing.txt", "Disc 1"));
}

TEST_F(DiscOperationsTest, CancellingTheDialogCancelsTheInstall)
{
    m_screen.QueueDiscScript([](const Velmoran::UI::DiscDialogRequest&) { return std::string(); });
    ResultList results;
    bool completed = true;
    std::vector<std::string> seen =
        Run("name=\"Disc 1\" with_title=\"" + m_title + "\"", &results, &completed);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ((ResultList{{k_severityCancelled, "<InstallCanceled>"}}), results);
    EXPECT_TRUE(InstallerEngine->IsCancelled());
    EXPECT_EQ(1u, DiscDialogs().size());
}

} // namespace
