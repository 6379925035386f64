// The undo of a record's moves, as a run that stopped takes them back: which moves it finds made
// once the later ones are undone, what it leaves, and an undo of a real game's size that ends.
#include "installer/engine/InstallRecord.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmoran::Testing::FileTree;
using Velmoran::Testing::ReadTree;
using Velmoran::Testing::ShowTree;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

InstallRecord::Identity IdentityOfFile(const std::string& path)
{
    InstallRecord::Identity identity;
    EXPECT_TRUE(InstallRecord::IdentityOf(path.c_str(), identity)) << path;
    return identity;
}

// Moves, each made on disk as it is recorded, of a game's names.
class MadeMoves
{
public:
    explicit MadeMoves(std::string game) : m_game(std::move(game)) {}

    void Move(const std::string& from, const std::string& to)
    {
        const std::string source = m_game + "/" + from, destination = m_game + "/" + to;
        const InstallRecord::Identity object = IdentityOfFile(source);
        ASSERT_EQ(rename(source.c_str(), destination.c_str()), 0) << from << " -> " << to;
        m_moves.push_back({.from = source, .to = destination, .object = object});
    }
    // Recorded, but the run stopped before making it.
    void NotMade(const std::string& from, const std::string& to)
    {
        const std::string source = m_game + "/" + from;
        m_moves.push_back({.from = source, .to = m_game + "/" + to, .object = IdentityOfFile(source)});
    }
    // Recorded with an object of its own, without touching the disk (the names are made so).
    void Recorded(const std::string& from, const std::string& to, const InstallRecord::Identity& object)
    {
        m_moves.push_back({.from = m_game + "/" + from, .to = m_game + "/" + to, .object = object});
    }

    InstallRecord::Record Record() const
    {
        InstallRecord::Record record;
        record.game = m_game;
        record.folder = m_game + "/";
        record.roots = {m_game};
        record.moves = m_moves;
        return record;
    }

private:
    std::string m_game;
    std::vector<InstallRecord::Move> m_moves;
};

// What the undo finds made is read with the later moves undone first: a file moved inside a new
// folder before the folder was moved into place, a replaced file's two moves, a folder whose new
// name a later move empties, a move the run never made.
TEST(InstallRecordUndo, TakesBackTheMadeMovesWithTheLaterOnesUndoneFirst)
{
    struct Case
    {
        const char* name;
        FileTree before;
        void (*moves)(MadeMoves&);
    };
    const Case cases[] = {
        {"a replaced file: the original aside, the new one in",
         {{"f", "old"}, {"f.temp", "new"}},
         [](MadeMoves& made)
         {
             made.Move("f", "f.Trash");
             made.Move("f.temp", "f");
         }},
        {"a file moved inside a new folder, then the folder into place",
         {{"D.temp/", ""}, {"D.temp/x.temp", "x"}},
         [](MadeMoves& made)
         {
             made.Move("D.temp/x.temp", "D.temp/x");
             made.Move("D.temp", "D");
         }},
        {"a folder replaced, with a file replaced inside it first",
         {{"D/", ""}, {"D/x", "old"}, {"D/x.temp", "new"}, {"E.temp/", ""}},
         [](MadeMoves& made)
         {
             made.Move("D/x", "D/x.Trash");
             made.Move("D/x.temp", "D/x");
             made.Move("D", "D.Trash");
             made.Move("E.temp", "D");
         }},
        {"the last move never made",
         {{"f", "old"}, {"f.temp", "new"}, {"g.temp", "g"}},
         [](MadeMoves& made)
         {
             made.Move("f", "f.Trash");
             made.Move("f.temp", "f");
             made.NotMade("g.temp", "g");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir game;
        for (const auto& [name, bytes] : c.before)
        {
            if (name.back() == '/')
            {
                ASSERT_EQ(mkdir((game / name).c_str(), 0755), 0);
            }
            else
                WriteTextFile(game / name, bytes);
        }
        MadeMoves made(game.Path());
        c.moves(made);
        std::vector<InstallerStatus> problems;
        EXPECT_EQ(InstallRecord::UndoMoves(made.Record(), problems), InstallRecord::UndoResult::Done);
        EXPECT_TRUE(problems.empty()) << problems.front().m_message;
        const FileTree after = ReadTree(game.Path());
        EXPECT_EQ(after, c.before) << ShowTree(after);
    }
}

// A run that ran out of memory among its moves undoes them all: 100,000 replaced files, each
// moved aside and its new file moved in, are put back. Each of the 200,000 moves' names was
// compared with every later move: that undo had not put the first file back after 15 minutes.
// The files are hard links of a few, so that the game costs little to make.
TEST(InstallRecordUndo, AnUndoOfAHundredThousandReplacedFilesEnds)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "200,000 moves and their undo take minutes under a sanitizer";
#endif
    constexpr int k_files = 100000, k_folders = 1000, k_linksPerFile = 25000;
    TempDir game;
    MadeMoves made(game.Path());
    std::vector<std::pair<InstallRecord::Identity, InstallRecord::Identity>> objects;
    // d<i mod 1,000>/f<i>, and the few files every name links to.
    const auto fileName = [](int i)
    {
        char text[32];
        std::snprintf(text, sizeof text, "d%d/f%d", i % k_folders, i);
        return std::string(text);
    };
    const auto linked = [&game](const char* kind, int i)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%s%d", kind, i / k_linksPerFile);
        return game / text;
    };
    for (int i = 0; i < k_folders; ++i)
        ASSERT_EQ(mkdir((game / fileName(i)).substr(0, (game / fileName(i)).rfind('/')).c_str(), 0755), 0);
    for (int i = 0; i < k_files; ++i)
    {
        const std::string name = fileName(i);
        if (i % k_linksPerFile == 0)
        {
            WriteTextFile(linked("old", i), "old");
            WriteTextFile(linked("new", i), "new file");
            objects.emplace_back(IdentityOfFile(linked("old", i)), IdentityOfFile(linked("new", i)));
        }
        // As the run leaves them: the original aside, the new file in its place.
        ASSERT_EQ(link(linked("old", i).c_str(), (game / (name + ".Trash")).c_str()), 0);
        ASSERT_EQ(link(linked("new", i).c_str(), (game / name).c_str()), 0);
        made.Recorded(name, name + ".Trash", objects.back().first);
        made.Recorded(name + ".temp", name, objects.back().second);
    }
    // On a thread of its own, left behind if it hangs, so that the test ends.
    auto record = std::make_shared<const InstallRecord::Record>(made.Record());
    auto result = std::make_shared<std::promise<InstallRecord::UndoResult>>();
    std::future<InstallRecord::UndoResult> undone = result->get_future();
    std::thread(
        [record, result]
        {
            std::vector<InstallerStatus> problems;
            result->set_value(InstallRecord::UndoMoves(*record, problems));
        })
        .detach();
    // Only to end a hang: the undo's renames take half a minute here.
    ASSERT_EQ(undone.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the undo of 200,000 moves did not end within two minutes";
    EXPECT_EQ(undone.get(), InstallRecord::UndoResult::Done);
    for (int i = 0; i < k_files; i += 997)
    {
        const std::string name = game / fileName(i);
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(name), "old") << name;
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(name + ".temp"), "new file") << name;
        EXPECT_NE(access((name + ".Trash").c_str(), F_OK), 0) << name;
    }
}

} // namespace
