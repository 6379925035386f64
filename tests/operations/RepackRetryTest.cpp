/*
 * Copies files through a PassthroughConverter while reads are made to fail, and checks what is
 * tried next and what state the archives end in. The base fixture opens two archives on channels 0
 * and 3, reads from the first before faults are armed, then records every archive open that passes
 * its hook. CopyBig runs the conversion, a RecordingTarget notes each attempt's Open, Write, Abort
 * and Close, and the log shows how often a retry was announced. The disc fixture adds a scripted
 * dialog backend and takes its input from a plain file, so the archives are bystanders there.
 */
#include "installer/operations/RepackRetry.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/DRQFile.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/UserInterface.h"
#include "tests/operations/RecordingTarget.h"
#include "tests/support/DiscImages.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FakeWaitClock.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{

namespace File = Velmoran::File;
using Velmoran::Testing::FaultInjectingFileLayer;
using Velmoran::Testing::TempDir;
using VelmoranTest::RecordingTarget;

// 64 << 20 is 67108864 bytes, which the copy writes as 128 pieces of 524288. The expected call
// list below spells out both numbers, so changing this size means changing them too.
constexpr uint32_t k_bigSize = 64 << 20;

struct Opened
{
    std::string m_path;
    uint32_t m_mode;
};

class RepackRetryTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The order matters: the archives must exist before they are pushed, and both pushes and the
    // priming read come before the fault layer is installed, so none of them is counted by FailNth
    // or recorded in m_opened.
    void SetUp() override
    {
        InstallerState->m_installPath = ToInternalPath(m_dir.Path() + "/");
        InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
        InstallerEngine->m_cancelled = false;
        SetStreaming(false);
        // The pattern steps by 13 per byte and shifts by one every 65536 bytes. Two neighbouring
        // 524288-byte pieces thus differ by 8 in each byte, so a piece that is skipped, repeated
        // or written out of order changes the result. The pattern repeats after 16 MiB.
        for (size_t i = 0; i < m_big.size(); ++i)
            m_big[i] = char((i * 13 + i / 65536) & 0xFF);
        m_bigArchive = m_dir / "big.drq";
        m_otherArchive = m_dir / "other.drq";
        VelmoranTest::MakeArchive(m_bigArchive, {{"Data\\big.bin", m_big}}, {}, {"--method", "none"});
        VelmoranTest::MakeArchive(m_otherArchive, {{"Data\\other.bin", "other"}}, {}, {"--method", "none"});
        Push(0, m_bigArchive);
        // The copies read channel 0 or, in the disc tests, channel 5. The archive on channel 3 is
        // there to show that a reopen covers archives the conversion does not use.
        Push(3, m_otherArchive);
        // The archive reads its tables with the first file opened; the faults below are meant for
        // the copy's reads.
        DRQFile primer;
        ASSERT_EQ(primer.Open("Data\\big.bin", InstallerState->GetArchiveStack(0).front()->m_handle),
                  InstallerStatus());
        FaultInjectingFileLayer::Install();
        // Returning false lets the request go ahead, so this hook just records opens. It keeps
        // recording while FailNth makes reads fail, which is what lets a test check both.
        FaultInjectingFileLayer::SetHook(
            [this](const File::FileStackRequest& request, int32_t*)
            {
                if (request.operation == File::k_opOpen && request.path)
                    m_opened.push_back({request.path, request.mode});
                return false;
            });
    }
    void TearDown() override
    {
        // The hook captures this fixture by pointer, so the layer is disarmed here, before the
        // members it writes to are destroyed.
        FaultInjectingFileLayer::Disarm();
        SetStreaming(false);
    }

    void Push(uint32_t channel, const std::string& path)
    {
        // The priority is raised before each open, so every archive pushed gets a higher number
        // than the one before it. A failed open leaves this function at the assertion and pushes
        // nothing.
        ++InstallerState->m_archivePriority;
        KFileArchiveHandle handle = nullptr;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), InstallerState->m_archivePriority, 0, &handle)) << path;
        InstallerState->PushArchive(channel, handle);
    }

    // The input comes from m_paths and m_channels, which the disc tests point at a small file, so
    // a caller that expects success there has to pass that file's size as well.
    InstallerStatus CopyBig(RecordingTarget& target, uint32_t listedSize = k_bigSize)
    {
        PassthroughConverter converter;
        return converter.Repack(target, {.m_inputPath = m_paths,
                                         .m_inputChannel = m_channels,
                                         .m_inputMD5 = m_digests,
                                         .m_to = "big.bin",
                                         .m_options = "",
                                         .m_listedSize = listedSize,
                                         .m_listedSizeIsApproximate = false,
                                         .m_cancel = &InstallerEngine->GetCancelState()});
    }

    // The opens of the archive file, "uncached" or "normal".
    std::vector<std::string> OpensOf(const std::string& path) const
    {
        // The order of the opens is kept, so a test can tell going uncached and then back to
        // normal from the reverse. The opens made in SetUp are not in the list, because the hook
        // was set after them.
        std::vector<std::string> opens;
        for (const Opened& open : m_opened)
        {
            if (open.m_path == path)
            {
                EXPECT_TRUE(open.m_mode & File::k_modeMustExist) << "an archive is never created by a reopen";
                opens.push_back(open.m_mode & File::k_modeUncached ? "uncached" : "normal");
            }
        }
        return opens;
    }

    size_t RetryLines() const
    {
        return Velmoran::Testing::CountOccurrences(InstallLog->GetLines(), "Error encountered. Retrying: ");
    }

    TempDir m_dir;
    std::string m_big = std::string(k_bigSize, '\0');
    std::string m_bigArchive;
    std::string m_otherArchive;
    RepackPaths m_paths = {"big.bin"};
    RepackChannels m_channels{};
    RepackDigests m_digests{};
    std::vector<Opened> m_opened;
};

TEST_F(RepackRetryTest, AFailedReadIsTriedOnceMoreOverArchivesReopenedUncached)
{
    RecordingTarget target;
    // The third read fails and the later ones work. The first attempt is therefore already under
    // way when it is given up, and the second can succeed.
    FaultInjectingFileLayer::FailNth(File::k_opReadAt, 3);
    EXPECT_EQ(CopyBig(target), InstallerStatus());

    ASSERT_EQ(target.Count("Abort"), 1u);
    // Everything recorded after the single Abort belongs to the second attempt. The whole tail is
    // compared, so a copy that resumed in the middle would show fewer than 128 writes.
    const auto abort = std::find(target.m_calls.begin(), target.m_calls.end(), "Abort");
    const std::vector<std::string> second(abort + 1, target.m_calls.end());
    std::vector<std::string> expected = {"Open big.bin input=big.bin size=67108864 options="};
    expected.insert(expected.end(), 128, "Write 524288");
    expected.push_back("Close");
    EXPECT_EQ(second, expected) << "the second attempt opens the output again and copies from the start";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 64 MiB.
    EXPECT_TRUE(target.m_closed == m_big);
    EXPECT_EQ(RetryLines(), 1u);
    EXPECT_THAT(InstallLog->GetLines(), ::testing::HasSubstr("Data/big.bin"));
    // Every channel's archive went uncached for the retry and back to normal after the conversion.
    EXPECT_THAT(OpensOf(m_bigArchive), ::testing::ElementsAre("uncached", "normal"));
    EXPECT_THAT(OpensOf(m_otherArchive), ::testing::ElementsAre("uncached", "normal"));
    for (uint32_t channel : {0u, 3u})
    {
        for (ArchiveStackEntry* entry : InstallerState->GetArchiveStack(channel))
            EXPECT_NE(entry->m_handle, nullptr) << channel;
    }
}

TEST_F(RepackRetryTest, TheRetryReadsThroughTheReopenedArchiveNotTheDescriptorThatFailed)
{
    // A volume whose first descriptor keeps failing: every read through it fails until it is
    // closed, while a descriptor opened later reads well.
    File::FileHandle* failing = nullptr;
    bool closed = false;
    uint32_t failedReads = 0;
    FaultInjectingFileLayer::SetHook(
        [&](const File::FileStackRequest& request, int32_t*)
        {
            // Watching for the close shows that the failing handle is really released and not
            // merely left aside while a second one is opened.
            if (request.operation == File::k_opClose && failing && request.handle == failing)
                closed = true;
            // Once the handle is closed, every read goes through without comparing pointers. A
            // later open may get the same address again, and a comparison alone would then fail a
            // good descriptor.
            if (request.operation != File::k_opReadAt || closed)
                return false;
            // The first handle that is read from becomes the bad one. No read reached the hook
            // earlier, since the priming read was done in SetUp.
            if (!failing)
                failing = request.handle;
            failedReads += request.handle == failing ? 1 : 0;
            return request.handle == failing;
        });
    RecordingTarget target;
    EXPECT_EQ(CopyBig(target), InstallerStatus());
    EXPECT_TRUE(closed) << "the failed descriptor is let go before the retry";
    // One failed read is enough to end the attempt: nothing more is read through that handle
    // before it is closed.
    EXPECT_EQ(failedReads, 1u);
    EXPECT_EQ(target.Count("Abort"), 1u);
    EXPECT_TRUE(target.m_closed == m_big);
    EXPECT_EQ(RetryLines(), 1u);
}

TEST_F(RepackRetryTest, TheFirstFailureIsFinalWhenStreaming)
{
    SetStreaming(true);
    RecordingTarget target;
    // This fault does not wear off after one read, so a second attempt would fail as well and show
    // up as another Open.
    FaultInjectingFileLayer::FailNth(File::k_opReadAt, 1, 8, true);
    const InstallerStatus result = CopyBig(target);
    FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(result.m_severity, k_severityError);
    EXPECT_THAT(result.m_message, ::testing::HasSubstr("(Converter::Load)"));
    EXPECT_EQ(target.Count("Open"), 1u);
    EXPECT_EQ(target.Count("Abort"), 1u);
    EXPECT_EQ(RetryLines(), 0u);
    // A streaming run neither announces a retry nor reopens an archive; the error of the first
    // attempt is the result.
    EXPECT_TRUE(OpensOf(m_bigArchive).empty());
}

TEST_F(RepackRetryTest, AnArchiveThatVanishedStaysClosedAndIsNotRecreated)
{
    // The file loses its name while the archive still holds it open. On a POSIX system the open
    // descriptor keeps working, so the first attempt can start, and it is the reopen by path that
    // fails.
    ASSERT_EQ(::unlink(m_bigArchive.c_str()), 0);
    RecordingTarget target;
    FaultInjectingFileLayer::FailNth(File::k_opReadAt, 1, 8, true);
    const InstallerStatus result = CopyBig(target);
    FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(result.m_severity, k_severityError);
    EXPECT_EQ(target.Count("Open"), 1u) << "no second attempt after a failed reopen";
    struct stat status;
    EXPECT_NE(::stat(m_bigArchive.c_str(), &status), 0);
    // The entry stays on the stack with a null handle after a failed reopen, so code that walks
    // the stack has to expect null.
    EXPECT_EQ(InstallerState->GetArchiveStack(0).front()->m_handle, nullptr);
}

// The product describes a data disc: a failed read asks for it before anything is reopened.
class DiscRetryTest : public RepackRetryTest
{
protected:
    void SetUp() override
    {
        // The base SetUp comes first because it sets the install path and folder that the rest
        // builds on, and the inputs changed below replace its defaults.
        RepackRetryTest::SetUp();
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        Velmoran::UI::SetBackend(&m_backend);
        // The value has three parts split by colons: a label, the volume name and a file on that
        // volume. The test that mounts a disc creates exactly this volume and file.
        InstallerProductData->SetSymbol("MacOS_InstallerData", "Game Disc:" + m_volume + ":Data/check.txt");
        // From disk: channel 5 has no archive.
        Velmoran::Testing::MakeFolders(m_dir / "Data");
        Velmoran::Testing::WriteTextFile(m_dir / "Data/small.bin", "small");
        m_paths = {"small.bin"};
        m_channels[0] = 5;
    }
    void TearDown() override
    {
        // The backend is a member of this fixture, so the global pointer to it is cleared before
        // the member goes away.
        Velmoran::UI::SetBackend(nullptr);
        RepackRetryTest::TearDown();
    }

    size_t DiscRequests() const
    {
        size_t count = 0;
        for (const Velmoran::UI::RecordedCall& call : m_backend.Calls())
            count += call.function == "RequestDisc";
        return count;
    }

    Velmoran::UI::HeadlessBackend m_backend;
    // Every process sees the mounts: a volume name of this process's own keeps a disc that a test
    // running beside it mounted out of the way.
    std::string m_volume = "ORH" + std::to_string(::getpid());
};

TEST_F(DiscRetryTest, AnInsertedDiscEarnsAttemptsForSixtySecondsAfterTheFirstFailure)
{
    Velmoran::Testing::FakeWaitClock clock;
    // Every request is answered by inserting the disc, which takes the user 25 seconds.
    for (int i = 0; i < 10; ++i)
    {
        // Ten answers are queued, more than the requests counted below, so the retries do not end
        // because the script ran out.
        m_backend.QueueDiscScript(
            [&clock](const Velmoran::UI::DiscDialogRequest&)
            {
                // Time passes just through this fake clock, inside the dialog, so the test does
                // not wait for real.
                clock.Advance(25000);
                return std::string("\\Volumes\\DISC\\");
            });
    }
    RecordingTarget target;
    FaultInjectingFileLayer::FailNth(File::k_opReadAt, 1, 8, true);
    const InstallerStatus result = CopyBig(target);
    FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(result.m_severity, k_severityError);
    // The window opens when the first request is answered; the requests that follow are answered
    // 25, 50 and 75 seconds into it, and no attempt starts after the last of them.
    EXPECT_EQ(DiscRequests(), 4u);
    EXPECT_EQ(target.Count("Open"), 5u);
    EXPECT_EQ(target.Count("Abort"), 5u);
    // The retry is announced once, however many attempts follow it.
    EXPECT_EQ(RetryLines(), 1u);
    EXPECT_TRUE(OpensOf(m_bigArchive).empty()) << "with the disc in, nothing is reopened uncached";
}

TEST_F(DiscRetryTest, AMountedDataDiscIsNotAskedForAndTheArchivesAreReopenedInstead)
{
    Velmoran::Testing::MakeFolders(m_dir / "disc/Data");
    Velmoran::Testing::WriteTextFile(m_dir / "disc/Data/check.txt", "check");
    ASSERT_TRUE(Velmoran::Testing::MakeDiscImage(m_dir / "disc", m_volume, m_dir / "disc.iso"));
    Velmoran::Testing::MakeFolders(m_dir / "volumes");
    Velmoran::Testing::MountedDisc disc(m_dir / "disc.iso", m_dir / "volumes/" + m_volume);
    ASSERT_TRUE(disc.IsMounted());
    RecordingTarget target;
    // Just the first read fails here, so the one retry after the reopen succeeds.
    FaultInjectingFileLayer::FailNth(File::k_opReadAt, 1);
    // The listed size is 5, the length of "small", in place of the 64 MiB default.
    EXPECT_EQ(CopyBig(target, 5), InstallerStatus());
    EXPECT_EQ(DiscRequests(), 0u);
    EXPECT_EQ(target.Count("Abort"), 1u);
    EXPECT_EQ(target.m_closed, "small");
    EXPECT_THAT(OpensOf(m_bigArchive), ::testing::ElementsAre("uncached", "normal"));
}

} // namespace
