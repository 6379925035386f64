// The "repack_into" element through the real parser and passes: its type words, the validation,
// the archive target's container joined under the target folder and registered in the conflict
// check, and the checks of names and lengths that every target shares.
#include "installer/operations/RepackTargetOperationsInternal.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/operations/FileTargetInternal.h"
#include "installer/operations/ForkTargetInternal.h"
#include "installer/services/DRQFile.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

namespace
{

using Velmoran::Testing::FileListRun;
using Velmoran::Testing::Probe;
using Velmoran::Testing::ProbeJournal;

// Feeds small element lists to the real parser and runs single passes over them by name. Each
// FileListRun holds its own list and results, while the state and the conflict manager belong to
// the fixture and are shared by all runs of a test.
class RepackTargetOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The trailing separator matters to the expected names: a container \Data\pack.drq has to
        // end up as \games\Orrenhold\Data\pack.drq.
        InstallerState->m_installPath = "\\games\\Orrenhold\\";
        Probe::Install(m_journal);
    }

    // Wraps the attributes in the smallest list that has a target around the block. The padding
    // element inside gives the block a child without needing an input file.
    static std::string List(const std::string& attributes)
    {
        return "<install><target location=\"user\"><repack_into " + attributes +
               "><pad_install_size/></repack_into></target></install>";
    }

    ProbeJournal m_journal;
};

TEST_F(RepackTargetOperationsTest, TypesAreCheckedWhenParsedAndWhenValidated)
{
    // An unknown type word is refused while parsing, whereas a missing type or a bad option is
    // found in validation. Type words are case-sensitive, so "DRQ" and "File" are refused. The
    // ratio 1e39 is past the largest float, about 3.4e38, and is refused just as inf is.
    struct Case
    {
        const char* attributes;
        InstallerStatus parsed;
        // A message of "x" means that just the severity is compared. For rows that fail to parse
        // this field is not looked at.
        InstallerStatus validated;
    } cases[] = {
        {"type=\"drq\" container=\"a.drq\"", {}, {}},
        {"type=\"file\"", {}, {}},
        {"type=\"fork\"", {}, {}},
        {"type=\"DRQ\"",
         {3, "Unrecognized repack type \"DRQ\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)"},
         {}},
        {"type=\"File\"",
         {3, "Unrecognized repack type \"File\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)"},
         {}},
        {"container=\"a.drq\"",
         {},
         {3, "Repack type left unspecified. <ContactTechSupport> (OpenRepackTarget::Validate)"}},
        {"type=\"file\" uninstall=\"recursive\"", {}, {3, "x"}},
        // The disk-space sum multiplies by the ratio: only a finite number of 0 or more is taken.
        {"type=\"drq\" container=\"a.drq\" options=\"compression_ratio/0\"", {}, {}},
        {"type=\"drq\" container=\"a.drq\" options=\"compression_ratio/nan\"", {},
         {3, "Invalid compression ratio in \"compression_ratio/nan\": it must be a finite number of 0 or more. "
             "<ContactTechSupport> (OpenRepackTarget::Validate)"}},
        {"type=\"drq\" container=\"a.drq\" options=\"type_and_creator/Q!rxOrh!/compression_ratio/-0.5\"", {},
         {3, "Invalid compression ratio in \"type_and_creator/Q!rxOrh!/compression_ratio/-0.5\": it must be a "
             "finite number of 0 or more. <ContactTechSupport> (OpenRepackTarget::Validate)"}},
        {"type=\"drq\" container=\"a.drq\" options=\"compression_ratio/inf\"", {}, {3, "x"}},
        {"type=\"drq\" container=\"a.drq\" options=\"compression_ratio/1e39\"", {}, {3, "x"}},
        // Only the archive target reads the option.
        {"type=\"file\" options=\"compression_ratio/nan\"", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        FileListRun run;
        InstallerStatus parsed = run.Parse(List(c.attributes));
        EXPECT_EQ(c.parsed, parsed);
        // A list that was refused while parsing is not validated, so each row tests one of the two
        // stages at a time.
        if (parsed.m_severity >= k_severityError)
            continue;
        const bool valid = run.RunPass("Validate");
        EXPECT_EQ(c.validated.m_severity == 0, valid);
        if (c.validated.m_severity == 0)
            continue;
        // A refused block reports one result, not one for each of its operations.
        ASSERT_EQ(1u, run.m_results.size());
        EXPECT_EQ(c.validated.m_severity, run.m_results[0].m_severity);
        if (c.validated.m_message != "x")
        {
            EXPECT_EQ(c.validated.m_message, run.m_results[0].m_message);
        }
    }
}

TEST_F(RepackTargetOperationsTest, TheContainerIsJoinedUnderTheTargetAndRegistered)
{
    FileListRun run;
    // The leading separator does not make the container absolute: it is still placed under the
    // install folder, with one separator at the seam.
    ASSERT_EQ(InstallerStatus(), run.Parse(List("type=\"drq\" container=\"\\Data\\pack.drq\"")));
    // The passes run in this order because each is expected to succeed on what the one before it
    // left.
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    ASSERT_TRUE(run.RunPass("ConflictCheck")) << ::testing::PrintToString(run.m_results);
    EXPECT_EQ(1u, ConflictManager->Objects().count("\\games\\Orrenhold\\Data\\pack.drq"));
    // The block is over: no target is left in the state.
    EXPECT_EQ(nullptr, InstallerState->GetRepackTarget());

    // A second run in the same fixture, with a container that climbs out of the target folder.
    // Parsing and validation accept it, since neither compares the name with a folder.
    FileListRun outside;
    ASSERT_EQ(InstallerStatus(), outside.Parse(List("type=\"drq\" container=\"..\\pack.drq\"")));
    ASSERT_TRUE(outside.RunPass("Validate"));
    // The sizing pass has no target path and touches nothing; the conflict check refuses the name.
    ASSERT_TRUE(outside.RunPass("Size"));
    EXPECT_FALSE(outside.RunPass("ConflictCheck"));
    ASSERT_FALSE(outside.m_results.empty());
    EXPECT_EQ(k_severityError, outside.m_results[0].m_severity);
    // The message quotes the container as it was written in the list, not a joined path.
    EXPECT_NE(std::string::npos, outside.m_results[0].m_message.find("\"..\\pack.drq\""));
}

TEST_F(RepackTargetOperationsTest, FileAndForkTargetsAreNoArchives)
{
    RepackTarget* targets[] = {new FileTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal),
                               new ForkTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal)};
    for (RepackTarget* target : targets)
    {
        // The address of the journal serves as a marker that is compared but not used as an
        // archive. Finding it unchanged afterwards shows that a refused call leaves the caller's
        // handle alone.
        KFileArchiveHandle archive = reinterpret_cast<KFileArchiveHandle>(&m_journal);
        EXPECT_EQ(ErrorResult("Current target is not an DRQ archive. (RepackTarget::GetDRQArchive)"),
                  target->GetDRQArchive(archive));
        EXPECT_EQ(reinterpret_cast<KFileArchiveHandle>(&m_journal), archive);
        DRQFile file;
        EXPECT_EQ(ErrorResult("Current target is not an DRQ archive. (RepackTarget::DoDRQCopy)"),
                  target->DoDRQCopy(file, "x"));
        // A factor of 1 leaves the sums for space and time as the converter made them, so plain
        // files and forks add no scaling of their own.
        EXPECT_EQ(1.0f, target->InstallTimeFactor());
        EXPECT_EQ(1.0f, target->DiskSpaceFactor());
        (void)target->ReleaseTarget();
    }
}

TEST_F(RepackTargetOperationsTest, HelpersReadCodesOptionsAndPaths)
{
    // The first character goes into the highest byte: A, P, P, L are 0x41, 0x50, 0x50, 0x4C, which
    // gives 0x4150504C. The second four characters fill the creator the same way.
    FourCharCodes codes = TypeAndCreator("APPLOrh!");
    EXPECT_EQ(0x4150504Cu, codes.m_type);
    EXPECT_EQ(0x4F726821u, codes.m_creator);

    std::vector<std::string> pairs;
    // The parts are taken two at a time as key and value. After a=1 and b=2 the next key is empty,
    // and that ends the walk, so neither 3 nor c/4 is reported.
    ForEachOption("a/1/b/2//3/c/4", [&](const std::string& key, const std::string& value)
                  { pairs.push_back(key + "=" + value); });
    EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), pairs);

    std::string joined;
    // The separators on both sides of the seam, one from the folder and two from the name, shrink
    // to one.
    EXPECT_EQ(InstallerStatus(), JoinPaths("\\games\\", "\\\\Data\\a.drq", joined));
    EXPECT_EQ("\\games\\Data\\a.drq", joined);
    // The folder is 1002 characters long, so a name of 22 reaches exactly 1024 and is accepted,
    // while one of 23 makes 1025 and is refused. The limit counts the whole joined path.
    const std::string folder = "\\" + std::string(1000, 'f') + "\\";
    EXPECT_EQ(InstallerStatus(), JoinPaths(folder, std::string(1024 - folder.size(), 'n'), joined));
    EXPECT_EQ(1024u, joined.size());
    EXPECT_EQ(InstallerStatus(k_severityError, "<PathTooLong>"),
              JoinPaths(folder, std::string(1025 - folder.size(), 'n'), joined));
    // The output still held the 1024-character path from the call before, so an empty string shows
    // that a failure clears it.
    EXPECT_EQ("", joined);

    std::string path;
    // With an empty folder there is nothing to join to, and the path comes back as given, even an
    // absolute one.
    EXPECT_EQ(InstallerStatus(), PathUnderFolder("", "/abs/file", "Test", path));
    EXPECT_EQ("/abs/file", path);
    // A single-dot component is refused although it would not leave the folder.
    EXPECT_EQ(k_severityError, PathUnderFolder("\\games\\", "a\\.\\b", "Test", path).m_severity);
}

} // namespace

// Once Execute has run, a target's block goes whole when none of its repacks writes an Info.plist
// (the file target's only Postflight work), and a block holding any other element stays.
TEST_F(RepackTargetOperationsTest, BlocksWithNothingLeftForPostflightAreDropped)
{
    // Only the last component of the output name counts, and without regard to case: INFO.plist
    // deep inside a bundle keeps its block just as a bare Info.plist does. One such repack keeps
    // its neighbours too, hence the 0 for the second row.
    struct Case
    {
        const char* body;
        // A block counts as its opening, its repacks and its closing: two repacks make 2 + 2 = 4,
        // and one makes 3.
        size_t dropped;
    } cases[] = {
        {"<repack_into type=\"file\"><repack input0=\"a\" to=\"Loose\\f.txt\"/>"
         "<repack input0=\"b\" to=\"Loose\\g.txt\"/></repack_into>",
         4},
        {"<repack_into type=\"file\"><repack input0=\"a\" to=\"Loose\\f.txt\"/>"
         "<repack input0=\"b\" to=\"Game.app\\Contents\\INFO.plist\"/></repack_into>",
         0},
        {"<repack_into type=\"drq\" container=\"a.drq\"><repack input0=\"a\" to=\"A\\f.txt\"/>"
         "<repack input0=\"b\" to=\"A\\g.txt\"/></repack_into>",
         4},
        {"<repack_into type=\"fork\"><repack input0=\"a\" to=\"f.txt\"/></repack_into>", 3},
        {"<repack_into type=\"file\"><nonfatal><repack input0=\"a\" to=\"f.txt\"/></nonfatal></repack_into>", 0},
        {"<repack_into type=\"file\"><repack input0=\"a\" to=\"f.txt\"/><pad_install_size/></repack_into>", 0},
        // Two blocks: the one with work left keeps only itself.
        {"<repack_into type=\"file\"><repack input0=\"a\" to=\"f.txt\"/></repack_into>"
         "<repack_into type=\"file\"><repack input0=\"a\" to=\"Info.plist\"/></repack_into>",
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        FileListRun run;
        ASSERT_EQ(InstallerStatus(),
                  run.Parse(std::string("<install><target location=\"user\">") + c.body + "</target></install>"));
        // The difference is checked and not the total, so the operations made for the surrounding
        // install and target elements do not matter.
        const size_t before = run.m_list.GetCount();
        // No pass has been run on this list. The decision rests on the parsed elements alone, so
        // the input files a and b need not exist.
        run.m_list.DropOperationsWithoutPostflight();
        EXPECT_EQ(before - c.dropped, run.m_list.GetCount());
    }
}
