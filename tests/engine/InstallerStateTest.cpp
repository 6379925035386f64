/*
 * Checks the state that the operations of an install run share: the archive stacks of the
 * channels, the global stack, the repack target and the path strings. Archives are real folders
 * opened through the archive library, so a test can ask the library itself whether a pop or a
 * reset closed them. The tests fill the state directly or through scripted operations in an
 * operation list, then look at what a pop, the end of a pass or a full reset leaves behind.
 */
#include "installer/engine/InstallerState.h"

#include "archive/KFile.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/RepackTarget.h"
#include "tests/engine/ScriptedOperation.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;

// A target that notes its release and deletes itself, as the real ones do.
class NotingTarget final : public RepackTarget
{
public:
    // The counter belongs to the test, since the target is gone after its release and could not be
    // asked any more.
    explicit NotingTarget(int* releases)
        : RepackTarget(ConflictResolution(), &k_uninstallInfoNormal), m_releases(releases)
    {
    }
    InstallerStatus ReleaseTarget() override
    {
        // Counted before the delete, because no member may be touched after it. The failing status
        // lets a test see whether the caller passes the release's result on or drops it.
        ++*m_releases;
        delete this;
        return InstallerStatus(3, "flush failed");
    }
    // The writing slots are never called here.
    bool SupportsChunkedWrites() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string&) override { return {}; }
    InstallerStatus ConflictCheckTarget() override { return {}; }
    InstallerStatus Preflight(const std::string&) override { return {}; }
    InstallerStatus Open(const std::string&, const std::string&, uint32_t, const std::string&) override
    {
        return {};
    }
    InstallerStatus Write(const void*, uint32_t) override { return {}; }
    InstallerStatus Close() override { return {}; }
    InstallerStatus Abort() override { return {}; }
    InstallerStatus Postflight(const std::string&) override { return {}; }
    float InstallTimeFactor() override { return 1.0f; }
    float DiskSpaceFactor() override { return 1.0f; }

private:
    int* m_releases;
};

class InstallerStateTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void TearDown() override {}

    // An archive served by a folder on disk, opened as an operation opens one: the counter
    // advances first and the archive gets the new value.
    KFileArchiveHandle OpenFolder(const std::string& name)
    {
        const std::string path = m_folder / name;
        MakeFolders(path);
        // A fresh state counts from 6000, so the first folder opened gets 6001 and the second
        // 6002.
        ++InstallerState->m_archivePriority;
        KFileArchiveHandle handle = nullptr;
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), InstallerState->m_archivePriority, 0, &handle)) << path;
        m_handles[name] = handle;
        return handle;
    }
    // Whether the library still lists the archive among the open ones.
    bool IsOpen(const std::string& name)
    {
        // Starts at the head of the library's list with a null handle and follows it to the end.
        // The stored handle is only compared, so it may belong to an archive that is already
        // closed.
        for (KFileArchiveHandle open = KFileGetNextArchive(nullptr); open; open = KFileGetNextArchive(open))
        {
            if (open == m_handles.at(name))
                return true;
        }
        return false;
    }

    TempDir m_folder;
    // Handles by folder name, kept after the close so that IsOpen can still look for them. A name
    // that was never opened makes its at() throw.
    std::map<std::string, KFileArchiveHandle> m_handles;
};

TEST_F(InstallerStateTest, TheTopChannelHoldsTheNewestArchiveAndPopsFirst)
{
    InstallerState->PushArchive(3, OpenFolder("three"));
    InstallerState->PushArchive(1, OpenFolder("one"));
    // Channel 3 holds priority 6001 and channel 1 holds 6002, so the newer archive decides.
    EXPECT_EQ(InstallerState->TopChannel(), 1);
    EXPECT_EQ(InstallerState->GetTopArchive()->m_priority, 6002u);
    EXPECT_EQ(InstallerState->PopArchive(), InstallerStatus());
    EXPECT_FALSE(IsOpen("one"));
    EXPECT_TRUE(IsOpen("three"));
    EXPECT_EQ(InstallerState->TopChannel(), 3);
    EXPECT_EQ(InstallerState->PopArchive(), InstallerStatus());
    EXPECT_FALSE(IsOpen("three"));
    // With all channels empty the top is -1 and the top archive is null, and a further pop reports
    // an error instead of closing anything.
    EXPECT_EQ(InstallerState->TopChannel(), -1);
    EXPECT_EQ(InstallerState->GetTopArchive(), nullptr);
    EXPECT_EQ(InstallerState->PopArchive(),
              InstallerStatus(3, "Archive stack is unbalanced. (InstallerState::PopArchive)"));

    // Equal priorities: the lower channel wins. A null handle pops without a close.
    InstallerState->PushArchive(5, nullptr);
    // No archive is opened between the two pushes, so the counter stands still and the priorities
    // tie.
    InstallerState->PushArchive(2, nullptr);
    EXPECT_EQ(InstallerState->TopChannel(), 2);
    EXPECT_EQ(InstallerState->PopArchive(), InstallerStatus());
    EXPECT_EQ(InstallerState->TopChannel(), 5);
}

TEST_F(InstallerStateTest, TheMergedListIsTheChannelThenTheGlobalStackAndIsCached)
{
    KFileArchiveHandle a = OpenFolder("a");
    KFileArchiveHandle b = OpenFolder("b");
    KFileArchiveHandle global = OpenFolder("global");
    InstallerState->PushArchive(2, a);
    InstallerState->PushArchive(2, b);
    InstallerState->PushGlobalArchive(global);
    const std::vector<ArchiveStackEntry*>* list = &InstallerState->GetArchiveStack(2);
    ASSERT_EQ(list->size(), 3u);
    // Within the channel the entries keep the order of their pushes, and the global ones follow. A
    // global entry carries the fixed global priority, not the counter's value.
    EXPECT_EQ((*list)[0]->m_handle, a);
    EXPECT_EQ((*list)[1]->m_handle, b);
    EXPECT_EQ((*list)[2]->m_handle, global);
    EXPECT_EQ((*list)[2]->m_priority, InstallerState::k_globalPriority);

    struct Case
    {
        const char* change;
        std::function<void()> apply;
        bool rebuilt;
    };
    // The cases run in order on one state, so each starts with the entries the earlier ones left.
    // At the pop, channels 2 and 4 both hold entries of equal priority, and the lower channel, 2,
    // is the one popped.
    const Case cases[] = {
        {"nothing", [] {}, false},
        {"a push on another channel", [] { InstallerState->PushArchive(4, nullptr); }, false},
        {"a push on the channel", [] { InstallerState->PushArchive(2, nullptr); }, true},
        {"a global push", [] { InstallerState->PushGlobalArchive(nullptr); }, true},
        {"a pop on the channel", [] { InstallerState->PopArchive(); }, true},
        {"the list of another channel", [] { InstallerState->GetArchiveStack(4); }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.change);
        // Brings the cached list up to date for channel 2 first, so that a rebuild seen below
        // comes from the case's own change.
        InstallerState->GetArchiveStack(2);
        // A marker entry shows whether the next call rebuilds the cached list or hands it back.
        InstallerState->m_mergedArchiveStack.push_back(nullptr);
        c.apply();
        const std::vector<ArchiveStackEntry*>& after = InstallerState->GetArchiveStack(2);
        // The null marker is still at the end only if the cached list was handed back. There is
        // one cached list for all channels, so asking for channel 4 replaces the one of channel 2.
        EXPECT_EQ(!after.empty() && after.back() == nullptr, !c.rebuilt);
        // Forces a rebuild at the next call, which drops the marker; otherwise a null entry would
        // stay in the list that later calls hand back.
        InstallerState->m_mergedDirty = true;
    }
}

TEST_F(InstallerStateTest, AStoppedPassClosesEveryChannelAndReleasesTheTarget)
{
    int releases = 0;
    std::vector<std::string> journal;
    OperationList list;
    auto* open = new ScriptedOperation("open", &journal);
    // The archives and the target are set up inside the pass, so that the reset at its end has to
    // clean up what an operation left open. The channels are filled out of order and with gaps
    // between them.
    open->Do("Execute",
             [&]
             {
                 InstallerState->PushArchive(0, OpenFolder("zero"));
                 InstallerState->PushArchive(6, OpenFolder("six"));
                 InstallerState->PushArchive(3, OpenFolder("three"));
                 EXPECT_EQ(InstallerState->SetRepackTarget(new NotingTarget(&releases)), InstallerStatus());
             });
    list.Add(open);
    list.Add((new ScriptedOperation("fail", &journal))->Answer("Execute", InstallerStatus(3, "E")));
    ResultList results;
    // The second operation's error stops the pass, and the state is reset before Execute returns.
    EXPECT_FALSE(list.Execute(results));
    for (const char* name : {"zero", "six", "three"})
    {
        EXPECT_FALSE(IsOpen(name)) << name;
    }
    EXPECT_EQ(InstallerState->TopChannel(), -1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(InstallerState->GetRepackTarget(), nullptr);
    // The three opened folders had raised the counter to 6003.
    EXPECT_EQ(InstallerState->m_archivePriority, 6000u);
    // The target's release answered "flush failed", yet only the operation's own error is
    // collected.
    EXPECT_EQ(results, (ResultList{InstallerStatus(3, "E")})) << "the reset's own results are dropped";
}

TEST_F(InstallerStateTest, ASecondBlockOfTheSameKindIsRefused)
{
    // The source and base paths are separate slots, so setting one does not block the other. Only
    // the second source path is refused, and the first value stays.
    EXPECT_EQ(InstallerState->SetSourcePath("A\\"), InstallerStatus());
    EXPECT_EQ(InstallerState->SetBasePath("B\\"), InstallerStatus());
    const InstallerStatus again = InstallerState->SetSourcePath("C\\");
    EXPECT_EQ(again.m_severity, 3);
    EXPECT_NE(again.m_message.find("(InstallerState::SetString)"), std::string::npos) << again;
    EXPECT_EQ(InstallerState->m_string[InstallerState::k_sourcePath], "A\\");

    int releases = 0;
    auto* first = new NotingTarget(&releases);
    EXPECT_EQ(InstallerState->SetRepackTarget(first), InstallerStatus());
    // On the stack, which works only because the refused target is never taken over: a release
    // would delete it.
    NotingTarget second(&releases);
    EXPECT_EQ(InstallerState->SetRepackTarget(&second).m_severity, 3);
    EXPECT_EQ(InstallerState->GetRepackTarget(), first);
    // The release hands the target's own status to the caller and forgets the target even though
    // the flush failed.
    EXPECT_EQ(InstallerState->ReleaseRepackTarget(), InstallerStatus(3, "flush failed"));
    EXPECT_EQ(InstallerState->GetRepackTarget(), nullptr);
}

TEST_F(InstallerStateTest, ResetClosesTheGlobalStackAndKeepsTheShortcutFlagAndGuid)
{
    InstallerState->PushGlobalArchive(OpenFolder("g1"));
    InstallerState->PushGlobalArchive(OpenFolder("g2"));
    InstallerState->PushArchive(1, OpenFolder("c1"));
    InstallerState->m_gamesExplorerGuid = "{guid}";
    InstallerState->m_installPath = "D\\";
    InstallerState->m_uninstallLines.push_back("line");
    InstallerState->m_consumedBytes = 4096;
    InstallerState->IncrementNonfatal();

    // The reset after a pass closes the channels only. The global archives, the nonfatal count and
    // the consumed bytes live on into the next pass.
    InstallerState->ResetAfterPass();
    EXPECT_FALSE(IsOpen("c1"));
    EXPECT_TRUE(IsOpen("g1"));
    EXPECT_TRUE(InstallerState->IsNonfatal());
    EXPECT_EQ(InstallerState->m_consumedBytes, 4096u);

    // The full reset also closes the global stack and clears the nonfatal count, the consumed
    // bytes, the install path and the uninstall lines.
    InstallerState->Reset();
    EXPECT_FALSE(IsOpen("g1"));
    EXPECT_FALSE(IsOpen("g2"));
    EXPECT_TRUE(InstallerState->m_globalArchiveStack.empty());
    EXPECT_FALSE(InstallerState->IsNonfatal());
    EXPECT_EQ(InstallerState->m_consumedBytes, 0u);
    EXPECT_EQ(InstallerState->m_installPath, "");
    EXPECT_TRUE(InstallerState->m_uninstallLines.empty());
    // The test never sets this flag, so 1 is also the value it started with.
    EXPECT_EQ(InstallerState->m_createDesktopShortcuts, 1u);
    EXPECT_EQ(InstallerState->m_gamesExplorerGuid, "{guid}");
}

TEST_F(InstallerStateTest, TheEngineResetEmptiesTheListAndTheState)
{
    // The operation is never run here, so it gets no journal.
    InstallerEngine->m_operationList.Add(new ScriptedOperation("op", nullptr));
    InstallerState->PushArchive(0, OpenFolder("open"));
    // One call has to clear both the engine's own list and the shared state, including the archive
    // still open on a channel.
    InstallerEngine->Reset();
    EXPECT_EQ(InstallerEngine->m_operationList.GetCount(), 0u);
    EXPECT_FALSE(IsOpen("open"));
}

} // namespace
