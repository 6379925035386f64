// The archive target: a container created or rebuilt under the conflict manager's temporary
// name, outputs compressed unless their kind is compressed already, the options, the overrun
// check, the flushes every 64 MiB that measure the growth, a failed last close of the archive's
// file, copies from another archive, and a container with a given-up output left out of the
// install. What it wrote is read back with drqtool and getfattr.
#include "installer/operations/DRQTargetInternal.h"

#include "installer/services/DRQFile.h"
#include "tests/operations/TargetRun.h"
#include "core/File.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <fstream>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::k_drqtool;
using Velmoran::Testing::TargetRun;

DRQTarget* NewTarget(const TargetRun& run, const std::string& options = "")
{
    return new DRQTarget(ToInternalPath(run.Path("pack.drq")), k_conflictResolutionReplace,
                         &k_uninstallInfoNormal, options);
}

// The tool's exit status is dropped and its error text goes to /dev/null, so a missing or
// unreadable entry shows up only as text that differs from the expected contents.
std::string Cat(const std::string& archive, const std::string& name)
{
    return RunProgram({k_drqtool, "cat", archive, name}, {.error = "/dev/null", .seconds = 60}).output;
}

std::string List(const std::string& archive)
{
    return RunProgram({k_drqtool, "list", archive}, {.seconds = 60}).output;
}

// Whether any file carries an MD5 digest in "(attributes)": its 8-byte header, then per block
// entry a CRC-32, then a 64-bit time, then a 16-byte MD5 (a file without one has zeros).
bool HasDigests(const std::string& archive)
{
    // The size of each array in "(attributes)" follows from the number of block entries, which is
    // taken from the tool's printed summary.
    const std::string info = RunProgram({k_drqtool, "info", archive}, {.seconds = 60}).output;
    const size_t field = info.find("block table entries: ");
    const std::string attributes = Cat(archive, "(attributes)");
    if (field == std::string::npos || attributes.size() < 8)
        return false;
    // 21 is the length of "block table entries: ", so the substring starts at the number, and
    // stoul stops at the first character that is no digit.
    const size_t blocks = std::stoul(info.substr(field + 21));
    // With 3 block entries the digests start at 8 + 12 * 3 = 44 and take 16 * 3 = 48 bytes, ending
    // at 92.
    const size_t digests = 8 + 12 * blocks;
    // The size is tested first, so an attributes file that stops before the digests counts as
    // having none. If all the digests are zero, the search finds a later byte or npos; neither
    // lies below the end, so the answer is false.
    return attributes.size() >= digests + 16 * blocks &&
           attributes.find_first_not_of('\0', digests) < digests + 16 * blocks;
}

// A file that cannot be examined gives -1, which keeps it apart from an empty one. Cast to
// uint64_t it becomes the largest value, so a comparison with the consumed bytes fails instead of
// matching zero.
int64_t FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(DRQTarget, AnEmptyContainerBecomesAnArchiveOfTheOutputs)
{
    TargetRun run;
    DRQTarget* target = NewTarget(run, "type_and_creator/Q!rxOrh!");
    // No compression_ratio is among the options, so this is the default ratio.
    EXPECT_EQ(0.5f, target->DiskSpaceFactor());
    EXPECT_EQ(6.0f, target->InstallTimeFactor());
    // Wherever these tests write outputs the order is the same: ConflictCheckTarget,
    // CreateObjects, the outputs, ReleaseTarget, and Resolve before the result is read under its
    // final name.
    EXPECT_EQ(InstallerStatus(), target->ConflictCheckTarget());
    ASSERT_TRUE(run.CreateObjects());
    const std::string text(1 << 20, 'x');
    // The two pieces, 1000 and 1047576 bytes, have to read back as one unbroken output of 1048576.
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Data\\a.txt", "in",
                                                        {text.substr(0, 1000), text.substr(1000)}));
    // Sound of this kind is compressed already: stored as it is.
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Music\\b.MP3", "in", {text}));
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Data\\empty.txt", "in", {}));
    // A size not known in advance is the first write's.
    EXPECT_EQ(InstallerStatus(), target->Open("Data\\sized.txt", "in", 0xFFFFFFFF, ""));
    EXPECT_EQ(InstallerStatus(), target->Write("sized", 5));
    EXPECT_EQ(InstallerStatus(), target->Close());
    // About 2 MiB have been written, far below the 64 MiB step, so no growth has been counted yet.
    // The release does the counting, and for a new container it comes to the whole file size.
    EXPECT_EQ(0u, InstallerState->m_consumedBytes);
    EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
    ASSERT_TRUE(run.Resolve());

    const std::string archive = run.Path("pack.drq");
    EXPECT_EQ(uint64_t(FileSize(archive)), InstallerState->m_consumedBytes);
    EXPECT_TRUE(text == Cat(archive, "Data\\a.txt"));
    EXPECT_TRUE(text == Cat(archive, "Music\\b.MP3"));
    EXPECT_EQ("sized", Cat(archive, "Data\\sized.txt"));
    // An output never written makes no entry.
    EXPECT_EQ(std::string::npos, List(archive).find("empty.txt"));
    // One MiB stored and one compressed.
    EXPECT_GT(FileSize(archive), 1 << 20);
    // The stored megabyte alone accounts for the lower bound of 1048576. The upper bound leaves
    // 131072 bytes for the compressed megabyte and the tables, so storing both would break it and
    // compressing both would break the lower one.
    EXPECT_LT(FileSize(archive), (1 << 20) + (1 << 17));
    EXPECT_TRUE(HasDigests(archive));
    EXPECT_EQ("Q!rxOrh!", TargetRun::FinderInfo(archive).substr(0, 8));
}

TEST(DRQTarget, AFailedLastCloseOfTheArchivesFileFailsTheRelease)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    TargetRun run;
    DRQTarget* target = NewTarget(run);
    EXPECT_EQ(InstallerStatus(), target->ConflictCheckTarget());
    ASSERT_TRUE(run.CreateObjects());
    // The output is complete before the hook goes in, so its own writing and closing meet no
    // failure.
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "a.txt", "in", {std::string(4096, 'x')}));
    // The release closes one handle, the archive's file, after the archive: its close is the
    // written bytes' last chance to fail. The refused close leaves the handle to the test.
    Velmoran::File::FileHandle* unclosed = nullptr;
    uint32_t closes = 0;
    FaultInjectingFileLayer::Install();
    FaultInjectingFileLayer::SetHook(
        [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            // Returning false lets a request go on to the real file layer; returning true ends it
            // with the code set here. That code, 5, comes back in the message checked below.
            if (request.operation != Velmoran::File::k_opClose)
                return false;
            ++closes;
            unclosed = request.handle;
            *code = 5;
            return true;
        });
    const InstallerStatus released = target->ReleaseTarget();
    // The hook has to be gone before the handle is closed for real at the end, or that close would
    // be refused as well.
    FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(released,
              InstallerStatus(k_severityError, "<Error5Closing" + run.Path("pack.drq") + "> <ContactTechSupport>"));
    EXPECT_EQ(closes, 1u);
    // Stops the test here if no close was seen, since the next line needs a real handle.
    ASSERT_NE(unclosed, nullptr);
    EXPECT_TRUE(Velmoran::File::Close(unclosed));
}

// The archive's file refused by the system (short of descriptors) is named with the system's words.
TEST(DRQTarget, AnArchiveFileTheSystemRefusesSaysWhy)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    TargetRun run;
    DRQTarget* target = NewTarget(run);
    EXPECT_EQ(InstallerStatus(), target->ConflictCheckTarget());
    ASSERT_TRUE(run.CreateObjects());
    uint32_t refused = 0;
    FaultInjectingFileLayer::Install();
    FaultInjectingFileLayer::SetHook(
        [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            // A request without a path has to be let through before the string is built, because
            // std::string cannot be made from a null pointer.
            if (request.operation != Velmoran::File::k_opOpen || !request.path ||
                std::string(request.path).find("pack.drq") == std::string::npos)
                return false;
            ++refused;
            *code = Velmoran::File::CodeFromErrno(EMFILE);
            return true;
        });
    const InstallerStatus opened = target->Open("a.txt", "in", 4, "");
    FaultInjectingFileLayer::Disarm();
    // One refusal means that the target gives up at once and does not try the open again.
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(opened.m_severity, k_severityError);
    // The message is pinned at its start and its end only, so whatever stands between the path and
    // the closing bracket is left open.
    EXPECT_EQ(opened.m_message.rfind("<CouldntOpenFile" + run.Path("pack.drq"), 0), 0u) << opened;
    EXPECT_TRUE(
        opened.m_message.ends_with("> (Too many open files) <ContactTechSupport> (DRQTarget::Open/IOUnit)"))
        << opened;
    (void)target->ReleaseTarget();
}

TEST(DRQTarget, OptionsSetTheRatioAndSwitchCompressionOff)
{
    struct Case
    {
        const char* options;
        float ratio;
        bool typed;
    } cases[] = {
        {"compression_ratio/0.25/disable_compression/1", 0.25f, false},
        // A key without a value ends the list; four characters are no type and creator.
        {"type_and_creator//compression_ratio/0.25", 0.5f, false},
        {"type_and_creator/Q!rx/disable_compression/0", 0.5f, false},
        {"unknown/1/type_and_creator/Q!rxOrh!", 0.5f, true},
    };
    // The last case shows that an unknown key is skipped together with its value, so the pair
    // after it still counts. The ratios 0.25 and 0.5 are exact in binary, which makes the equality
    // test on floats sound.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        TargetRun run;
        DRQTarget* target = NewTarget(run, c.options);
        EXPECT_EQ(c.ratio, target->DiskSpaceFactor());
        // The type is the first four characters packed with the first one highest: Q is 0x51, ! is
        // 0x21, r is 0x72 and x is 0x78. Without a usable value it stays 0.
        EXPECT_EQ(c.typed ? 0x51217278u : 0u, target->m_type);
        (void)target->ReleaseTarget();
    }

    TargetRun run;
    DRQTarget* target = NewTarget(run, "compression_ratio/0.25/disable_compression/1");
    (void)target->ConflictCheckTarget();
    ASSERT_TRUE(run.CreateObjects());
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "a.txt", "in", {std::string(1 << 20, 'x')}));
    EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
    ASSERT_TRUE(run.Resolve());
    // The same run of x shrinks to a fraction when compression is on, so a file above 1 MiB shows
    // that it was stored as it is.
    EXPECT_GT(FileSize(run.Path("pack.drq")), 1 << 20);
    EXPECT_FALSE(HasDigests(run.Path("pack.drq")));
}

TEST(DRQTarget, WritingPastTheOpenedSizeIsRefused)
{
    TargetRun run;
    DRQTarget* target = NewTarget(run);
    (void)target->ConflictCheckTarget();
    ASSERT_TRUE(run.CreateObjects());
    EXPECT_EQ(InstallerStatus(), target->Open("a.txt", "in", 4, ""));
    EXPECT_EQ(InstallerStatus(), target->Write("abc", 3));
    // 3 bytes are in and 2 more would make 5, one past the 4 given to Open.
    InstallerStatus overrun = target->Write("de", 2);
    EXPECT_EQ(k_severityError, overrun.m_severity);
    EXPECT_NE(std::string::npos, overrun.m_message.find("(DRQTarget::Write/overrun)"));
    EXPECT_NE(std::string::npos, overrun.m_message.find(run.Path("pack.drq") + " : a.txt"));
    (void)target->Abort();
    (void)target->ReleaseTarget();
}

TEST(DRQTarget, EverySixtyFourMebibytesTheArchiveIsFlushedAndMeasured)
{
    TargetRun run;
    // With compression on, the repeating pattern would shrink and the archive would not grow by
    // the number of bytes written, which the bounds below rely on.
    DRQTarget* target = NewTarget(run, "disable_compression/1");
    (void)target->ConflictCheckTarget();
    ASSERT_TRUE(run.CreateObjects());
    std::string piece(1 << 20, '\0');
    // 251 is odd, so the pattern never lines up with a power of two: blocks swapped or shifted
    // within a piece would read back differently.
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = char(i % 251);
    std::vector<uint64_t> consumed;
    // The running totals are 65, 130 and 131 MiB. Each of the first two files brings more than 64
    // MiB since the last measurement, while the third adds only 1 MiB and must leave the count
    // alone.
    for (uint32_t mebibytes : {65u, 65u, 1u})
    {
        EXPECT_EQ(InstallerStatus(),
                  TargetRun::WriteOutput(*target, "file" + std::to_string(consumed.size()), "in",
                                         std::vector<std::string>(mebibytes, piece)));
        consumed.push_back(InstallerState->m_consumedBytes);
    }
    EXPECT_GE(consumed[0], uint64_t(65) << 20);
    EXPECT_GE(consumed[1], consumed[0] + (uint64_t(65) << 20));
    EXPECT_EQ(consumed[1], consumed[2]);
    EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
    // The release measures what the last flush left out: the third file and whatever closing the
    // archive adds.
    EXPECT_GT(InstallerState->m_consumedBytes, consumed[2]);
    ASSERT_TRUE(run.Resolve());
    const std::string archive = run.Path("pack.drq");
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const std::string name = "file" + std::to_string(i);
        ASSERT_EQ(
            0,
            RunProgram({k_drqtool, "cat", archive, name}, {.output = run.Path(name), .seconds = 120}).status);
        // What was written: the piece repeated.
        const std::string expected = run.Path(name + ".expected");
        {
            // The inner scope closes the stream, so its buffered bytes are on disk before cmp
            // reads the file.
            std::ofstream out(expected, std::ios::binary);
            for (int k = 0; k < (i == 2 ? 1 : 65); ++k)
                out.write(piece.data(), std::streamsize(piece.size()));
        }
        EXPECT_EQ(0, RunProgram({"cmp", "-s", expected, run.Path(name)}).status);
    }
}

TEST(DRQTarget, ArchivedFilesAreCopiedStraightIn)
{
    TargetRun run;
    const std::string source = run.Path("source.drq");
    Velmoran::Testing::MakeArchive(source, {{"Sound\\a.wav", std::string(300000, 'w')}, {"b.txt", "bee"}});
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(source.c_str(), 100, 0, &archive));

    DRQTarget* target = NewTarget(run);
    (void)target->ConflictCheckTarget();
    ASSERT_TRUE(run.CreateObjects());
    for (const char* name : {"Sound\\a.wav", "b.txt"})
    {
        // Declared inside the loop, so each source file object is gone before the source archive
        // is closed.
        DRQFile file;
        ASSERT_EQ(InstallerStatus(), file.Open(name, archive));
        EXPECT_EQ(InstallerStatus(), target->DoDRQCopy(file, std::string("Copied\\") + name));
    }
    EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
    KFileCloseArchiveQuietly(archive);
    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ(std::string(300000, 'w'), Cat(run.Path("pack.drq"), "Copied\\Sound\\a.wav"));
    EXPECT_EQ("bee", Cat(run.Path("pack.drq"), "Copied\\b.txt"));
}

TEST(DRQTarget, ACopyThatCannotReadItsSourceIsAMediaError)
{
    TargetRun run;
    const std::string source = run.Path("source.drq");
    Velmoran::Testing::MakeArchive(source, {{"Sound\\a.wav", std::string(400000, 'w')}});
    // The source archive read from memory, whose reads fail once the file is open.
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(Velmoran::Testing::ReadBytes(source));
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(unit, "source.drq", 100, 0, &archive));
    // The test gives up its own reference but still uses the unit below, which works because the
    // open archive holds it.
    Velmoran::IOUnit::ReleaseQuietly(unit);

    DRQTarget* target = NewTarget(run);
    (void)target->ConflictCheckTarget();
    ASSERT_TRUE(run.CreateObjects());
    DRQFile file;
    ASSERT_EQ(InstallerStatus(), file.Open("Sound\\a.wav", archive));
    // Armed only after the archive and the file are open, so the first read to fail belongs to the
    // copy.
    unit->FailOn(Velmoran::k_ioRead);
    InstallerStatus copied = target->DoDRQCopy(file, "a.wav");
    EXPECT_EQ(k_severityError, copied.m_severity);
    EXPECT_NE(std::string::npos, copied.m_message.find("<MediaError2002ReadingSound/a.wavin")) << copied;
    EXPECT_NE(std::string::npos, copied.m_message.find("(DRQTarget::DoDRQCopy)")) << copied;
    (void)file.Close();
    (void)target->ReleaseTarget();
    KFileCloseArchiveQuietly(archive);
}

TEST(DRQTarget, AContainerWithAGivenUpOutputLeavesTheOldArchive)
{
    {
        SCOPED_TRACE("announced, never opened");
        TargetRun run;
        Velmoran::Testing::MakeArchive(run.Path("pack.drq"), {{"old.txt", "old"}});
        DRQTarget* target = NewTarget(run);
        (void)target->ConflictCheckTarget();
        ASSERT_TRUE(run.CreateObjects());
        EXPECT_EQ(InstallerStatus(), target->Preflight("new.txt"));
        // The release reports success although the container is left out of the install, so only
        // the archive's contents tell the two outcomes apart.
        EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
        ASSERT_TRUE(run.Resolve());
        EXPECT_EQ("old", Cat(run.Path("pack.drq"), "old.txt"));
    }
    for (bool rewritten : {false, true})
    {
        SCOPED_TRACE(rewritten ? "given up, then written again" : "given up");
        TargetRun run;
        const std::string archive = run.Path("pack.drq");
        Velmoran::Testing::MakeArchive(archive, {{"old.txt", "old"}});
        DRQTarget* target = NewTarget(run);
        (void)target->ConflictCheckTarget();
        ASSERT_TRUE(run.CreateObjects());
        EXPECT_EQ(InstallerStatus(), target->Preflight("new.txt"));
        EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "new.txt", "in", {"new"}));
        EXPECT_EQ(InstallerStatus(), target->Open("Broken.txt", "in", 6, ""));
        // 3 of the 6 announced bytes are written, so the output is incomplete when it is given up.
        EXPECT_EQ(InstallerStatus(), target->Write("bro", 3));
        EXPECT_EQ(InstallerStatus(), target->Abort());
        if (rewritten)
        {
            // The name differs from "Broken.txt" in case only, and writing it in full still makes
            // up for the given-up output: names are matched without regard to case.
            EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "broken.TXT", "in", {"whole"}));
        }
        EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());
        ASSERT_TRUE(run.Resolve());
        const std::string listed = List(archive);
        // The old and the new archive are never mixed. After a given-up output even new.txt, which
        // was written in full, is missing and old.txt remains; once the output is made good,
        // new.txt is there and old.txt is gone.
        EXPECT_EQ(!rewritten, listed.find("old.txt") != std::string::npos) << listed;
        EXPECT_EQ(rewritten, listed.find("new.txt") != std::string::npos) << listed;
        if (rewritten)
        {
            EXPECT_EQ("whole", Cat(archive, "broken.TXT"));
        }
    }
}

} // namespace
