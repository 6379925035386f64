// The install engine from its start to the accepted quit, in process, with the headless backend
// answering from its script: the agreement and destination sheets, the warning question, Stop
// on the progress sheet, the repair offer, and failures and stops after the commit point. Each run
// installs a small file list from an internal archive made by drqtool into a real tree.
#include "core/Error.h"
#include "core/Streaming.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/EngineHooks.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/operations/OperationClasses.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/AliasRecord.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/UserInterface.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/operations/FileListRun.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::UI::RecordedCall;

// Stands in for the element "pad_install_size": "execute" fails its execute step with that text,
// "postflight" is "fail" (the postflight step fails) or "stop" (it presses Stop and succeeds).
class TestStep final : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override
    {
        // As a streamed read whose bytes never came: the fetch's text stays on the thread's chain.
        if (m_execute == "unreachable")
            Velmoran::SetError(0, "DownloadURL failed - File not found - http://127.0.0.1/x", 21);
        return m_execute.empty() ? InstallerStatus() : InstallerStatus(k_severityError, m_execute);
    }
    InstallerStatus Postflight() override
    {
        if (m_postflight == "fail")
            return InstallerStatus(k_severityError, "postflight broke");
        if (m_postflight == "stop")
            InstallerEngine->Cancel();
        return InstallerStatus();
    }

    static void Register()
    {
        RegisterOperationClass("PadInstallSize",
                               [](FileOperation*& operation, const char** attributes)
                               {
                                   auto* step = new TestStep;
                                   operation = step;
                                   for (const char** pair = attributes; pair && *pair; pair += 2)
                                       (std::string(pair[0]) == "execute" ? step->m_execute
                                                                          : step->m_postflight) = pair[1];
                                   return InstallerStatus();
                               });
    }

    std::string m_execute;
    std::string m_postflight;
};

using Tree = Velmoran::Testing::FileTree;
using Velmoran::Testing::ReadTree;

const char* const k_fileList = "<install><target location=\"user\"><create_folder path=\"Cache\"/>"
                               "<delete path=\"old.txt\"/>%s</target></install>";

class InstallerEngineTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        m_environment.Set("HOME", (m_dir / "home").c_str());
        MakeFolders(m_dir / "home");
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        Velmoran::UI::SetBackend(&m_screen);
        ResetStartupRecord();
        RegisterOperationClasses();
        TestStep::Register();
        MakeFolders(m_dir / "G");
        WriteTextFile(m_dir / "G/old.txt", "old");
        WriteTextFile(m_dir / "G/keep.txt", "keep");
    }
    void TearDown() override
    {
        Velmoran::UI::SetBackend(nullptr);
        ResetStartupRecord();
    }

    std::string Destination() const { return ToInternalPath(m_dir / "G") + "\\"; }

    // The internal archive with the file list (the extra elements put inside the target) and,
    // when asked, an agreement page.
    void MakeInternalArchive(const std::string& extra, bool withAgreement = false, bool withNotes = false)
    {
        char list[1024];
        std::snprintf(list, sizeof list, k_fileList, extra.c_str());
        std::vector<Velmoran::Testing::ArchivedFile> files = {
            {"InstallCD\\InstallerFileList\\InstallerFileList.xml", list}};
        if (withAgreement)
            files.push_back({"InstallCD\\EULA\\EULA.html", "<html>Agree or not.</html>"});
        if (withNotes)
            files.push_back({"patch.html", "<html>What changed.</html>"});
        const std::string archive = m_dir / "int.DRQ";
        Velmoran::Testing::MakeArchive(archive, files);
        InstallerSymbols->SetPermanentSymbol("InternalArchive", archive);
    }

    // Starts the engine and turns the loop until the application quit; the quit must come.
    void Run(const char* conditions = "")
    {
        InstallerEngine->Start(conditions);
        ASSERT_TRUE(Velmoran::Platform::MainThreadQueue::Get().RunUntil(
            [&]
            {
                for (const RecordedCall& call : m_screen.Calls())
                    if (call == RecordedCall{"Quit", {"accepted"}})
                        return true;
                return false;
            },
            60000))
            << "the run never quit";
        // What the last steps posted without waiting.
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
    }

    std::vector<RecordedCall> CallsOf(const std::string& function) const
    {
        std::vector<RecordedCall> found;
        for (const RecordedCall& call : m_screen.Calls())
            if (call.function == function)
                found.push_back(call);
        return found;
    }

    // The texts of every error sheet shown, joined.
    std::string SheetTexts() const
    {
        std::string texts;
        for (const RecordedCall& call : CallsOf("ShowErrorSheet"))
            for (const std::string& argument : call.arguments)
                texts += argument + "\n";
        return texts;
    }

    Tree G0() const { return {{"keep.txt", "keep"}, {"old.txt", "old"}}; }
    Tree G1() const { return {{"keep.txt", "keep"}, {"Cache/", ""}}; }

    TempDir m_dir;
    Velmoran::Testing::EnvironmentOverride m_environment;
    Velmoran::UI::HeadlessBackend m_screen;
};

TEST_F(InstallerEngineTest, AGivenDestinationInstallsWithoutSheetsAndTheTraceIsWellFormed)
{
    MakeInternalArchive("", true);
    SetDestination(Destination());
    Run("Alpha,Beta,,Gamma");
    EXPECT_EQ(ReadTree(m_dir / "G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Succeeded);
    // The conditions up to the first empty field, and the run's own.
    EXPECT_TRUE(Conditions->IsSet("Alpha"));
    EXPECT_TRUE(Conditions->IsSet("Beta"));
    EXPECT_FALSE(Conditions->IsSet("Gamma"));
    EXPECT_TRUE(Conditions->IsSet("InstallComplete"));
    EXPECT_TRUE(CallsOf("ShowAgreementSheet").empty());
    EXPECT_TRUE(CallsOf("ShowDestinationSheet").empty());

    // The missing agreement is no question either: the old.txt deletion had nothing to warn of.
    EXPECT_TRUE(CallsOf("ShowErrorSheet").empty()) << SheetTexts();
    std::vector<RecordedCall> calls = m_screen.Calls();
    std::vector<std::string> progress;
    float last = 0.0f;
    for (const RecordedCall& call : calls)
    {
        if (call.function.rfind("ProgressSheet", 0) == 0)
            progress.push_back(call.function);
        if (call.function == "ProgressSheetUpdateBar")
        {
            const float value = std::strtof(call.arguments.at(0).c_str(), nullptr);
            EXPECT_GE(value, last) << "the bar went back";
            last = value;
        }
    }
    EXPECT_EQ(last, 1.0f);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "ProgressSheetShow");
    EXPECT_EQ(progress.back(), "ProgressSheetHide");
    EXPECT_EQ(Velmoran::UI::GetOpenSheetCount(), 0);
    EXPECT_EQ(CallsOf("Quit"), (std::vector<RecordedCall>{{"Quit", {"accepted"}}}));
    EXPECT_FALSE(InstallerEngine->IsInstallThreadBusy());
}

TEST_F(InstallerEngineTest, ReleaseNotesShowOnTheProgressSheetUntilOKUnlessTheyAreTurnedOff)
{
    MakeInternalArchive("", false, true);
    SetDestination(Destination());
    Run();
    ASSERT_EQ(CallsOf("ProgressSheetShow").size(), 1u);
    const std::string page = CallsOf("ProgressSheetShow")[0].arguments.at(0);
    ASSERT_NE(page.find("patch.html"), std::string::npos) << page;
    EXPECT_EQ(ReadTextFile(page), "<html>What changed.</html>");
    std::vector<std::string> order;
    for (const RecordedCall& call : m_screen.Calls())
        if (call.function == "ProgressSheetWaitForOK" || call.function == "ProgressSheetHide")
            order.push_back(call.function);
    EXPECT_EQ(order, (std::vector<std::string>{"ProgressSheetWaitForOK", "ProgressSheetHide"}));

    m_screen.Reset();
    WriteTextFile(m_dir / "G/old.txt", "old");
    fs::remove(m_dir / "G/Cache");
    const char* argv[] = {"updater", "--nopatchnotes=1", nullptr};
    ASSERT_TRUE(ParseCommandLineOptions(2, argv).ok);
    SetDestination(Destination());
    Run();
    EXPECT_EQ(CallsOf("ProgressSheetShow"), (std::vector<RecordedCall>{{"ProgressSheetShow", {""}}}));
    EXPECT_TRUE(CallsOf("ProgressSheetWaitForOK").empty());
}

TEST_F(InstallerEngineTest, TheAgreementShowsOnlyWithoutADestinationAndRefusingItEndsTheRun)
{
    MakeInternalArchive("", true);
    SetAutostartInstall(true);
    m_screen.QueueAgreementAnswer(2);
    Run();
    ASSERT_EQ(CallsOf("ShowAgreementSheet").size(), 1u);
    EXPECT_NE(CallsOf("ShowAgreementSheet")[0].arguments.at(0).find("EULA.html"), std::string::npos);
    EXPECT_TRUE(CallsOf("ShowDestinationSheet").empty());
    EXPECT_EQ(ReadTree(m_dir / "G"), G0());
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Cancelled);
    EXPECT_EQ(Velmoran::UI::GetOpenSheetCount(), 0);

    // Agreed, the destination sheet asks where; its answer is installed into.
    m_screen.Reset();
    m_screen.QueueAgreementAnswer(1);
    m_screen.QueueDestinationAnswer(Destination());
    Run();
    EXPECT_EQ(CallsOf("ShowDestinationSheet").size(), 1u);
    EXPECT_EQ(ReadTree(m_dir / "G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));

    // A cancelled destination sheet ends the run.
    m_screen.Reset();
    m_screen.QueueDestinationAnswer(std::nullopt);
    WriteTextFile(m_dir / "G/old.txt", "old");
    fs::remove(m_dir / "G/Cache");
    Run();
    EXPECT_EQ(ReadTree(m_dir / "G"), G0());
}

TEST_F(InstallerEngineTest, AWarningAnsweredCancelRemovesWhatWasCreated)
{
    // The missing file is a warning: the question comes after the new folder was made.
    MakeInternalArchive("<delete path=\"missing.txt\"/>");
    SetDestination(Destination());
    m_screen.QueueAnswer(2);
    Run();
    ASSERT_EQ(CallsOf("ShowErrorSheet").size(), 1u);
    EXPECT_EQ(CallsOf("ShowErrorSheet")[0].arguments.at(0), "<ConflictWarning>");
    EXPECT_TRUE(CallsOf("ProgressSheetShow").empty());
    EXPECT_EQ(ReadTree(m_dir / "G"), G0()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Cancelled);
}

TEST_F(InstallerEngineTest, StopWhileTheProgressSheetOpensCancelsWithoutARepairOffer)
{
    MakeInternalArchive("");
    WriteTextFile(m_dir / "G/Repair.exe", "#!/bin/sh\n");
    SetDestination(Destination());
    m_screen.SetProgressShowHook([] { InstallerEngine->Cancel(); });
    Run();
    Tree expected = G0();
    expected["Repair.exe"] = "#!/bin/sh\n";
    EXPECT_EQ(ReadTree(m_dir / "G"), expected) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Cancelled);
    ASSERT_EQ(CallsOf("ShowErrorSheet").size(), 1u);
    const RecordedCall sheet = CallsOf("ShowErrorSheet")[0];
    EXPECT_EQ(sheet.arguments.at(0), "<InstallFailed>");
    EXPECT_EQ(sheet.arguments.at(2), "") << "no second button";
    EXPECT_NE(SheetTexts().find("<InstallCanceled>"), std::string::npos) << SheetTexts();
}

// The Stop button is disabled at the commit point: a press that reaches the sheet once the
// resolution has begun finds it disabled, and the run completes.
TEST_F(InstallerEngineTest, StopPressedOnceTheResolutionBeginsFindsItDisabled)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    MakeInternalArchive("");
    SetDestination(Destination());
    // The sheet's button as the screen has it: enabled from the sheet's showing until a disable
    // reaches the main thread; a press while enabled stops the install.
    std::atomic<bool> pressed{false};
    std::atomic<bool> enabledAtPress{false};
    const auto pressStop = [&]
    {
        bool enabled = false;
        for (const RecordedCall& call : m_screen.Calls())
        {
            if (call.function == "ProgressSheetShow")
                enabled = true;
            else if (call.function == "ProgressSheetDisableStop")
                enabled = false;
        }
        enabledAtPress = enabled;
        if (enabled)
            InstallerEngine->Cancel();
    };
    FaultInjectingFileLayer::Install();
    FaultInjectingFileLayer::SetHook(
        [&](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            // The first move is the resolution's first; the press goes through the main thread as
            // a click would, after whatever the install thread posted to it before.
            if (request.operation == Velmoran::File::k_opMove && !pressed.exchange(true))
                Velmoran::Platform::MainThreadQueue::Get().Perform(pressStop, true);
            return false;
        });
    Run();
    FaultInjectingFileLayer::Disarm();
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(enabledAtPress) << "Stop could still be pressed while the new files were moved into place";
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Succeeded) << SheetTexts();
    EXPECT_EQ(ReadTree(m_dir / "G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
}

TEST_F(InstallerEngineTest, AQuitWhileTheInstallRunsIsRefusedAndStopsIt)
{
    MakeInternalArchive("");
    SetDestination(Destination());
    m_screen.SetProgressShowHook([] { InstallerQuit(nullptr); });
    Run();
    EXPECT_EQ(CallsOf("Quit"), (std::vector<RecordedCall>{{"Quit", {"refused"}}, {"Quit", {"accepted"}}}));
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Cancelled);
    EXPECT_EQ(ReadTree(m_dir / "G"), G0()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
}

TEST_F(InstallerEngineTest, ProductDataAskingForAnExistingAndANewFolderIsRefused)
{
    MakeInternalArchive("");
    SetAutostartInstall(true);
    InstallerProductData->SetSymbol("MustInstallInExistingFolder", "1");
    InstallerProductData->SetSymbol("MustInstallInNewFolder", "1");
    Run();
    EXPECT_TRUE(CallsOf("ShowDestinationSheet").empty());
    ASSERT_EQ(CallsOf("ShowErrorSheet").size(), 1u);
    EXPECT_EQ(CallsOf("ShowErrorSheet")[0].arguments.at(0), "<InstallerCouldntInitialize>");
    EXPECT_NE(SheetTexts().find("MustInstallInExistingFolder and MustInstallInNewFolder cannot both be set."),
              std::string::npos);
    EXPECT_EQ(ReadTree(m_dir / "G"), G0());
}

TEST_F(InstallerEngineTest, AFailedExecuteOffersTheRepairProgramAndItsButtonRunsIt)
{
    MakeInternalArchive("<pad_install_size execute=\"the copy broke\"/>");
    const std::string repair = m_dir / "G/Repair.exe";
    WriteTextFile(repair, "#!/bin/sh\necho repaired > \"" + (m_dir / "repaired") + "\"\n");
    chmod(repair.c_str(), 0755);
    SetDestination(Destination());
    m_screen.QueueAnswer(2);
    Run();
    EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::RolledBack);
    ASSERT_EQ(CallsOf("ShowErrorSheet").size(), 1u);
    const RecordedCall sheet = CallsOf("ShowErrorSheet")[0];
    EXPECT_EQ(sheet.arguments.at(2), "<RepairButton>");
    EXPECT_NE(SheetTexts().find("the copy broke"), std::string::npos);
    EXPECT_NE(SheetTexts().find("<ClickRepairButton>"), std::string::npos);
    // The shell makes the file before it writes the line, so wait for the line itself.
    for (int waited = 0; waited < 3000 && ReadTextFile(m_dir / "repaired") != "repaired\n"; ++waited)
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(10);
    EXPECT_EQ(ReadTextFile(m_dir / "repaired"), "repaired\n");
    Tree expected = G0();
    expected["Repair.exe"] = ReadTextFile(repair);
    EXPECT_EQ(ReadTree(m_dir / "G"), expected) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
}

// What a streamed install asks of the streaming layer and reports, in order, from the install
// thread; recorded by the stand-ins below.
std::mutex s_streamedMutex;
std::vector<std::string> s_streamedCalls;
void Note(const std::string& call)
{
    std::lock_guard lock(s_streamedMutex);
    s_streamedCalls.push_back(call);
}

// While streaming runs, the install throttles and then switches on background downloads around
// its preload pass, reports its start and end with the statistics text, and clears the layer's
// per-file states; a failure takes the streaming road: "{StoppingInstallation}", the title
// "{InstallStopped}", and the fetch texts of the thread's reads among the results.
TEST_F(InstallerEngineTest, AStreamedInstallReportsItsStagesAndFailsOnTheStreamingRoad)
{
    static const Velmoran::StreamingHooks s_streaming = {
        .isInitialized = [] { return true; },
        .setBackgroundDownload = [](bool on, bool reset)
        { Note("background " + std::to_string(on) + " " + std::to_string(reset)); },
        .setBackgroundDownloadThrottle = [](uint32_t base, uint32_t divisor)
        { Note("throttle " + std::to_string(base) + " " + std::to_string(divisor)); },
        .clearFileStates = [] { Note("clear"); },
        .statistics = [] { return "b,3000,s1,2,0"; },
    };
    static const EngineHooks s_engine = {
        .prepareStatistics = [](const char* application, const char* version, const char* language)
        { Note(std::string("names ") + application + " " + version + " " + language); },
        .reportStatus = [](int32_t stage, int32_t status, int32_t error)
        { Note("status " + std::to_string(stage) + " " + std::to_string(status) + " " + std::to_string(error)); },
        .reportMessage = [](const char* message) { Note(std::string("message ") + message); },
    };
    struct Case
    {
        const char* step;
        InstallOutcome outcome;
        int status; // of the last report
    };
    for (const Case& c : {Case{"", InstallOutcome::Succeeded, 0}, Case{"unreachable", InstallOutcome::RolledBack, 2}})
    {
        SCOPED_TRACE(c.step);
        InstallerObjects objects;
        m_screen.Reset();
        s_streamedCalls.clear();
        InstallerProductDefs->SetPermanentSymbol("LocCode", "enGB");
        MakeInternalArchive(std::string("<pad_install_size execute=\"") + c.step + "\"/>");
        SetDestination(Destination());
        fs::remove_all(m_dir / "G/Cache");
        WriteTextFile(m_dir / "G/old.txt", "old");
        Velmoran::InstallStreamingHooks(&s_streaming);
        InstallEngineHooks(&s_engine);
        this->Run();
        InstallEngineHooks(nullptr);
        Velmoran::InstallStreamingHooks(nullptr);
        EXPECT_EQ(InstallerEngine->GetOutcome(), c.outcome);
        // The test program's bundle has no version: its fourth part reads 0.
        EXPECT_EQ(s_streamedCalls, (std::vector<std::string>{"names SINS 0 enGB", "status 0 0 0", "throttle 5000 1000",
                                                              "background 1 1", "message b,3000,s1,2,0",
                                                              "status 2 " + std::to_string(c.status) + " 0",
                                                              "background 0 1", "clear"}));
        std::vector<std::string> messages;
        std::string sheets;
        for (const RecordedCall& call : m_screen.Calls())
        {
            if (call.function == "ProgressSheetSetMessage")
                messages.push_back(call.arguments.at(0));
            if (call.function == "ShowErrorSheet")
                for (const std::string& argument : call.arguments)
                    sheets += argument + "\n";
        }
        if (c.outcome == InstallOutcome::Succeeded)
            continue;
        EXPECT_NE(std::find(messages.begin(), messages.end(), "<StoppingInstallation>"), messages.end());
        EXPECT_EQ(sheets.substr(0, sheets.find('\n')), "<InstallStopped>") << sheets;
        EXPECT_NE(sheets.find("DownloadURL failed - File not found - http://127.0.0.1/x"), std::string::npos) << sheets;
        EXPECT_EQ(ReadTree(m_dir / "G"), G0()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
    }
}

TEST_F(InstallerEngineTest, AfterTheCommitPointAFailureKeepsTheFilesAndAStopChangesNothing)
{
    struct Case
    {
        const char* postflight;
        InstallOutcome outcome;
        bool leftBehind; // "{FilesMayBeLeftBehind}" shown
    };
    const Case cases[] = {
        {"fail", InstallOutcome::FailedAfterCommit, true},
        {"stop", InstallOutcome::Succeeded, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.postflight);
        m_screen.Reset();
        fs::remove_all(m_dir / "G");
        MakeFolders(m_dir / "G");
        WriteTextFile(m_dir / "G/old.txt", "old");
        WriteTextFile(m_dir / "G/keep.txt", "keep");
        MakeInternalArchive(std::string("<pad_install_size postflight=\"") + c.postflight + "\"/>");
        SetDestination(Destination());
        Run();
        EXPECT_EQ(ReadTree(m_dir / "G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
        EXPECT_EQ(InstallerEngine->GetOutcome(), c.outcome);
        EXPECT_EQ(SheetTexts().find("<FilesMayBeLeftBehind> (InstallerEngine::Install)") != std::string::npos,
                  c.leftBehind)
            << SheetTexts();
        EXPECT_EQ(SheetTexts().find("<InstallCanceled>"), std::string::npos) << SheetTexts();
    }
}

// After the commit point the old install folder's files move into the new one. A file that stays
// behind is said; a tree that cannot be moved at all (folders 15 levels deep) fails the run there.
TEST_F(InstallerEngineTest, TheOldFolderMovesInAndWhatStaysBehindIsReported)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    struct Case
    {
        const char* name;
        bool failItsMove;
        bool tooDeep;
        InstallOutcome outcome;
        const char* said; // in an error sheet; empty: no sheet
    };
    const Case cases[] = {
        {"moved", false, false, InstallOutcome::Succeeded, ""},
        {"a file stays", true, false, InstallOutcome::Succeeded, "CouldntCreateFile"},
        {"too deep to move", false, true, InstallOutcome::FailedAfterCommit, "CouldntCreateFolder"},
    };
    const std::string old = m_dir / "Old";
    FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_screen.Reset();
        fs::remove_all(m_dir / "G");
        fs::remove_all(old);
        MakeFolders(m_dir / "G");
        WriteTextFile(m_dir / "G/old.txt", "old");
        WriteTextFile(m_dir / "G/keep.txt", "keep");
        MakeFolders(old);
        WriteTextFile(old + "/saved.txt", "saved");
        if (c.tooDeep)
        {
            std::string deep = old;
            for (int level = 0; level < 15; ++level)
                deep += "/d";
            MakeFolders(deep);
        }
        MakeInternalArchive("");
        InstallerSymbols->SetPermanentSymbol("OriginalInstallPath", ToInternalPath(old) + "\\");
        SetDestination(Destination());
        if (c.failItsMove)
            FaultInjectingFileLayer::SetHook(
                [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
                {
                    *code = 5; // input/output error
                    if (request.operation != Velmoran::File::k_opMove || request.path == nullptr)
                        return false;
                    std::string path = request.path;
                    std::replace(path.begin(), path.end(), '\\', '/');
                    return path == old + "/saved.txt";
                });
        Run("VistaFolderMove");
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(InstallerEngine->GetOutcome(), c.outcome) << SheetTexts();
        const bool moved = !c.failItsMove && !c.tooDeep;
        Tree expected = G1();
        if (moved)
            expected["saved.txt"] = "saved";
        EXPECT_EQ(ReadTree(m_dir / "G"), expected) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
        EXPECT_EQ(fs::exists(old), !moved);
        if (c.said[0] == '\0')
            EXPECT_TRUE(CallsOf("ShowErrorSheet").empty()) << SheetTexts();
        else
            EXPECT_NE(SheetTexts().find(c.said), std::string::npos) << SheetTexts();
    }
    InstallerSymbols->Clear();
}

// The install log is written once the run is over: one that cannot be written is a warning of
// the run, which stays installed.
TEST_F(InstallerEngineTest, AnInstallLogThatCannotBeWrittenIsAWarningOfTheInstalledRun)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    InstallerProductData->SetSymbol("ProductName", "Orrenhold");
    InstallerProductData->SetSymbol("LogFileName", "Updates");
    FaultInjectingFileLayer::Install();
    for (const bool failIt : {false, true})
    {
        SCOPED_TRACE(failIt ? "not written" : "written");
        m_screen.Reset();
        fs::remove_all(m_dir / "G");
        MakeFolders(m_dir / "G");
        WriteTextFile(m_dir / "G/old.txt", "old");
        WriteTextFile(m_dir / "G/keep.txt", "keep");
        const std::string log = InstallLog->GetPath();
        ASSERT_FALSE(log.empty());
        fs::remove(log);
        if (failIt)
            FaultInjectingFileLayer::SetHook(
                [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
                {
                    *code = 28; // no space left
                    // The install's own objects take the same temporary name before the commit.
                    return ConflictManager->IsCommitted() && request.operation == Velmoran::File::k_opOpen &&
                           request.path != nullptr && std::string(request.path) == log + ".temp";
                });
        MakeInternalArchive("");
        SetDestination(Destination());
        Run();
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Succeeded) << SheetTexts();
        EXPECT_EQ(ReadTree(m_dir / "G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
        // Only the log's writer makes the log.
        EXPECT_EQ(fs::exists(log) && fs::file_size(log) > 0, !failIt);
        if (failIt)
        {
            ASSERT_EQ(CallsOf("ShowErrorSheet").size(), 1u) << SheetTexts();
            EXPECT_EQ(CallsOf("ShowErrorSheet")[0].arguments.at(0), "<InstalledWithWarnings>");
            EXPECT_NE(SheetTexts().find("(InstallerFile::Create)"), std::string::npos) << SheetTexts();
        }
        else
        {
            EXPECT_TRUE(CallsOf("ShowErrorSheet").empty()) << SheetTexts();
        }
    }
}

TEST_F(InstallerEngineTest, ValuesShortcutsAndTheUninstallFileFollowTheInstallAndVanishWithAFailedOne)
{
    m_environment.Set("XDG_CONFIG_HOME", (m_dir / "config").c_str());
    m_environment.Set("XDG_DATA_HOME", (m_dir / "data").c_str());
    const std::string extra =
        "<registry_key key_name=\"Velmoran\\Engine\" value_name=\"Count\" where=\"user\" "
        "dword=\"5\"/><create_shortcut origin=\"user\" path=\"keep.txt\" shortcut_name=\"Keep\"/>"
        "<create_uninstall_data path=\"Uninstall.xml\"/>";
    for (const char* failure : {"disk gone", ""})
    {
        SCOPED_TRACE(failure);
        m_screen.Reset();
        MakeInternalArchive(extra + "<pad_install_size execute=\"" + failure + "\"/>");
        SetDestination(Destination());
        Run();
        uint32_t value = 0;
        std::string resolved;
        if (*failure)
        {
            EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::RolledBack);
            EXPECT_EQ(ReadTree(m_dir / "G"), G0()) << Velmoran::Testing::ShowTree(ReadTree(m_dir / "G"));
            EXPECT_EQ(KRegLoadValue("Velmoran\\Engine", "Count", 1, &value), 0);
            continue;
        }
        EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Succeeded);
        EXPECT_EQ(KRegLoadValue("Velmoran\\Engine", "Count", 1, &value), 1);
        EXPECT_EQ(value, 5u);
        ASSERT_TRUE(Velmoran::Platform::ResolveAliasFile((m_dir / "G/Keep").c_str(), resolved));
        char real[PATH_MAX];
        ASSERT_NE(realpath((m_dir / "G/keep.txt").c_str(), real), nullptr);
        EXPECT_EQ(resolved, real);
        const std::string uninstall = ReadTextFile(m_dir / "G/Uninstall.xml");
        EXPECT_EQ(Velmoran::Testing::RunProgram({"xmllint", "--noout", m_dir / "G/Uninstall.xml"}).status, 0)
            << uninstall;
        for (const std::string& entry :
             {"<uninstall_folder path=\"" + m_dir / "G/Cache\"  />",
              "<uninstall_file path=\"" + m_dir / "G/Keep\"  />",
              std::string("<remove_registry_key key=\"Velmoran\\Engine\" value=\"Count\" flags=\"1\" />")})
        {
            EXPECT_NE(uninstall.find(entry), std::string::npos) << entry << "\n" << uninstall;
        }
        EXPECT_EQ(uninstall.find("old.txt"), std::string::npos) << "deleted objects are not listed";
    }
    KRegFlush();
}

// Two engines in one process, each with its own set of the run's objects bound while it runs:
// the second sees nothing of the first (conditions, log, conflicts, install state), and nothing
// is reset by hand between them.
TEST_F(InstallerEngineTest, TwoEnginesEachWithTheirOwnObjectsRunOneAfterTheOther)
{
    struct Run
    {
        const char* conditions;
        const char* folder;
    };
    const Run runs[] = {{"Alpha", "First"}, {"Beta", "Second"}};
    for (size_t n = 0; n < 2; ++n)
    {
        SCOPED_TRACE(runs[n].folder);
        InstallerObjects objects;
        EXPECT_EQ(&*InstallerEngine, &objects.Engine());
        EXPECT_EQ(&*ConflictManager, &objects.Conflicts());
        // Fresh: neither the first run's conditions nor its log nor its commit are seen.
        EXPECT_FALSE(Conditions->IsSet("Alpha"));
        EXPECT_FALSE(Conditions->IsSet("InstallComplete"));
        EXPECT_EQ(InstallLog->GetLines(), "");
        EXPECT_FALSE(ConflictManager->IsCommitted());
        EXPECT_EQ(InstallerState->m_installPath, "");
        EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::None);

        m_screen.Reset();
        WriteTextFile(m_dir / "G/old.txt", "old");
        MakeInternalArchive(std::string("<create_folder path=\"") + runs[n].folder + "\"/>");
        SetDestination(Destination());
        this->Run(runs[n].conditions);
        EXPECT_EQ(InstallerEngine->GetOutcome(), InstallOutcome::Succeeded);
        EXPECT_TRUE(Conditions->IsSet(runs[n].conditions));
        EXPECT_TRUE(Conditions->IsSet("InstallComplete"));
        EXPECT_TRUE(ConflictManager->IsCommitted());
        EXPECT_FALSE(fs::exists(m_dir / "G/old.txt"));
        EXPECT_TRUE(fs::is_directory(m_dir / (std::string("G/") + runs[n].folder)));
    }
    // With the sets gone the names stand for what they stood for before: nothing of either run.
    EXPECT_FALSE(Conditions->IsSet("Beta"));
    EXPECT_FALSE(ConflictManager->IsCommitted());
}

} // namespace
