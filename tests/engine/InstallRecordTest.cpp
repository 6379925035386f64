// The record's text is what a later start reads to undo or finish a run, possibly a start of
// another build: its exact form, escapes included, and the record read back from it.
#include "installer/engine/InstallRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

TEST(InstallRecordText, HoldsItsExactFormAndReadsBackWhole)
{
    const InstallRecord::Record record{
        .game = "/g/Game%1",
        .folder = "/g/Game%1/",
        .roots = {"/g/Game%1"},
        .stage = InstallRecord::Stage::Committed,
        .moves = {{.from = "/g/Game%1/a\tb.temp",
                   .to = "/g/Game%1/a\tb",
                   .object = {.device = 1, .inode = 2, .size = 3}},
                  {.from = "/g/Game%1/x",
                   .to = "/g/Game%1/x.Trash",
                   .object = {.device = UINT64_MAX, .inode = 5, .size = -1}}},
        .temporaries =
            {{.path = "/g/Game%1/a\tb.temp", .folder = false, .trash = false, .identity = {1, 2, 3}},
             {.path = "/g/Game%1/d.temp", .folder = true, .trash = false, .identity = {}}},
        .deletions = {{.path = "/g/Game%1/x.Trash", .folder = false, .trash = true, .identity = {}},
                      {.path = "/g/Game%1/old\r\n", .folder = true, .trash = true, .identity = {}},
                      {.path = "/g/Game%1/f", .folder = true, .trash = false, .identity = {}},
                      {.path = "/g/Game%1/e", .folder = false, .trash = false, .identity = {}}},
        .cleanup = {"/g/Game%1/c"},
        .finish = "/g/Game%1/%",
        .entryMark = "0f1e2d3c",
    };
    const std::string text = InstallRecord::Format(record);
    EXPECT_EQ(text, "Velmoran update record 2\n"
                    "game\t/g/Game%251\n"
                    "folder\t/g/Game%251/\n"
                    "stage\tcommitted\n"
                    "root\t/g/Game%251\n"
                    "move\t/g/Game%251/a%09b.temp\t/g/Game%251/a%09b\t1:2:3\n"
                    "move\t/g/Game%251/x\t/g/Game%251/x.Trash\t18446744073709551615:5:-1\n"
                    "temporary\tfile\t/g/Game%251/a%09b.temp\t1:2:3\n"
                    "temporary\tfolder\t/g/Game%251/d.temp\t0:0:-1\n"
                    "delete\ttrash-file\t/g/Game%251/x.Trash\n"
                    "delete\ttrash-folder\t/g/Game%251/old%0D%0A\n"
                    "delete\tfolder\t/g/Game%251/f\n"
                    "delete\tfile\t/g/Game%251/e\n"
                    "cleanup\t/g/Game%251/c\n"
                    "finish\t/g/Game%251/%25\n"
                    "entry\t0f1e2d3c\n"
                    "end\n");

    InstallRecord::Record read;
    bool otherVersion = true;
    ASSERT_TRUE(InstallRecord::Parse(text, read, otherVersion));
    EXPECT_FALSE(otherVersion);
    EXPECT_EQ(InstallRecord::Format(read), text);
    ASSERT_EQ(read.moves.size(), 2u);
    EXPECT_EQ(read.moves[0].from, record.moves[0].from);
    EXPECT_TRUE(read.moves[1].object == record.moves[1].object);
    ASSERT_EQ(read.deletions.size(), 4u);
    EXPECT_EQ(read.deletions[1].path, "/g/Game%1/old\r\n");
    EXPECT_EQ(read.entryMark, record.entryMark);
    EXPECT_TRUE(read.deletions[1].folder && read.deletions[1].trash);
}

// A NUL in a name, written or escaped, makes the record unreadable: the paths it holds end at a
// NUL, so reading one would name another file than the text does.
TEST(InstallRecordText, ANameHoldingANulIsRefused)
{
    using namespace std::string_literals;
    const std::string head = "Velmoran update record 2\ngame\t/g\nfolder\t/g\nstage\tcommitted\nroot\t/g\n";
    const struct
    {
        const char* name;
        std::string line;
    } cases[] = {
        {"a move from a name with a NUL", "move\t/g/a\0b\t/g/a\t1:2:3\n"s},
        {"a move to a name that starts with one", "move\t/g/a\t\0/g/b\t1:2:3\n"s},
        {"an escaped NUL in a deletion", "delete\tfile\t/g/a%00b\n"s},
        {"an escaped NUL in a temporary", "temporary\tfile\t/g/%00.temp\t1:2:3\n"s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstallRecord::Record read;
        bool otherVersion = false;
        EXPECT_FALSE(InstallRecord::Parse(head + c.line + "end\n", read, otherVersion));
    }
    // The same lines without the NUL read.
    InstallRecord::Record read;
    bool otherVersion = false;
    EXPECT_TRUE(InstallRecord::Parse(head + "move\t/g/ab\t/g/a\t1:2:3\ndelete\tfile\t/g/a%01b\nend\n", read,
                                     otherVersion));
}

// A record far larger than one piece of its writing reads back line for line.
TEST(InstallRecordText, ARecordOfManyPiecesReadsBackWhole)
{
    InstallRecord::Record record;
    record.game = record.folder = "/g/Game";
    for (uint64_t i = 0; i < 5000; ++i)
    {
        const std::string name = "/g/Game/Data/folder " + std::to_string(i % 97) + "/file\t" + std::to_string(i);
        record.moves.push_back({.from = name + ".temp", .to = name, .object = {.device = 7, .inode = i + 1, .size = int64_t(i)}});
        record.temporaries.push_back({.path = name + ".temp", .folder = false, .trash = false, .identity = {7, i + 1, int64_t(i)}});
    }
    const std::string text = InstallRecord::Format(record);
    ASSERT_GT(text.size(), 4u * 64 * 1024);
    InstallRecord::Record read;
    bool otherVersion = false;
    ASSERT_TRUE(InstallRecord::Parse(text, read, otherVersion));
    ASSERT_EQ(read.moves.size(), record.moves.size());
    ASSERT_EQ(read.temporaries.size(), record.temporaries.size());
    for (size_t i = 0; i < record.moves.size(); i += 499)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(read.moves[i].to, record.moves[i].to);
        EXPECT_TRUE(read.moves[i].object == record.moves[i].object);
        EXPECT_EQ(read.temporaries[i].path, record.temporaries[i].path);
    }
    EXPECT_EQ(InstallRecord::Format(read), text);
}

// The record's paths are shared handles of one pointer: every copy reads the one text, which lives
// as long as its last handle (the sanitizer builds see a text freed early or twice).
TEST(InstallRecordText, APathTextIsSharedByItsCopiesUntilTheLastGoes)
{
    static_assert(sizeof(InstallRecord::PathText) == sizeof(void*));
    InstallRecord::PathText kept;
    {
        InstallRecord::PathText first(std::string("/g/Game/Data/a file of some length.txt"));
        InstallRecord::PathText second = first;
        EXPECT_EQ(second.c_str(), first.c_str());
        kept = second;
        const InstallRecord::PathText& same = kept;
        kept = same; // itself
        InstallRecord::PathText moved = std::move(first);
        EXPECT_EQ(moved.c_str(), kept.c_str());
        EXPECT_TRUE(first.empty()); // NOLINT(bugprone-use-after-move): a moved handle names nothing
        kept = moved;
        moved = InstallRecord::PathText("/g/other");
        EXPECT_EQ(moved, "/g/other");
    }
    EXPECT_EQ(kept, "/g/Game/Data/a file of some length.txt");
    EXPECT_EQ(kept.size(), 38u);
    const InstallRecord::PathText none("");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(std::string_view(none), "");
    EXPECT_EQ(std::string_view(InstallRecord::PathText()), "");
}

} // namespace
