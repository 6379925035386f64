#include "core/ContainedPath.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "tests/support/SentinelTree.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::SentinelTree;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool IsLink(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool Present(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool SetReadOnly(const std::string& path)
{
    FileStackRequest request;
    request.operation = k_opSetAttributes;
    request.path = path.c_str();
    request.info = &request.infoStorage;
    request.infoStorage.attributes = k_attributeReadOnly;
    request.attributeMask = 0x20000000;
    return Dispatch(&request);
}

bool WriteThroughApi(const std::string& path)
{
    FileHandle* handle = nullptr;
    if (!Open(path.c_str(), k_modeCreateForWrite, &handle))
        return false;
    bool written = WriteExactly(handle, "new", 3);
    return Close(handle) && written;
}

// A game folder with links of every kind below Data, and a sentinel tree outside it. Outside
// links: absolute, relative, one reaching up past the game, one to the sentinel's file itself.
// Inside links: absolute and relative to Other, and ".." back to the game folder.
struct Game
{
    TempDir dir;
    SentinelTree outside;
    std::string root = dir.Path();

    Game()
    {
        MakeFolders(dir / "Data");
        MakeFolders(dir / "Other");
        WriteTextFile(dir / "Data/real.txt", "real");
        WriteTextFile(dir / "Other/keep.txt", "keep");
        Link(outside.Path(), "Data/out");
        Link("../../" + BaseName(outside.Path()), "Data/outRel");
        Link("../..", "Data/escape");
        Link(outside / "victim.txt", "Data/outFile");
        Link(dir / "Other", "Data/in");
        Link("../Other", "Data/inRel");
        Link("..", "Data/up");
        Link("loop", "Data/loop");
        ClearGuardedFolders();
        GuardFolder(root.c_str());
    }
    ~Game() { ClearGuardedFolders(); }
    void Link(const std::string& target, const std::string& at) const
    {
        EXPECT_EQ(symlink(target.c_str(), (dir / at).c_str()), 0) << at;
    }
    std::string operator/(const std::string& relative) const { return dir / relative; }
};

} // namespace

// Every kind of change through a link that leads out of the guarded folder is refused with the
// refusal's own code, a message naming the link, and nothing outside changed.
TEST(ContainedPath, ChangesThroughALinkOutOfTheGuardedFolderAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<bool(const Game&)> change;
        const char* link; // the link the refusal names, below the game folder
    };
    const Case cases[] = {
        {"delete, absolute link", [](const Game& g) { return Delete((g / "Data/out/victim.txt").c_str()); },
         "Data/out"},
        {"delete, relative link",
         [](const Game& g) { return Delete((g / "Data/outRel/victim.txt").c_str()); }, "Data/outRel"},
        {"delete, link up past the game",
         [](const Game& g)
         { return Delete((g / ("Data/escape/" + BaseName(g.outside.Path()) + "/victim.txt")).c_str()); },
         "Data/escape"},
        {"delete, backslashes",
         [](const Game& g)
         {
             std::string path = g / "Data\\out\\victim.txt";
             return Delete(path.c_str());
         },
         "Data/out"},
        {"remove a tree", [](const Game& g) { return RemoveDirectoryTree((g / "Data/out/sub").c_str()); },
         "Data/out"},
        {"remove a folder",
         [](const Game& g) { return RemoveDirectory((g / "Data/out/sub/deeper").c_str()); }, "Data/out"},
        {"create a folder",
         [](const Game& g) { return CreateDirectory((g / "Data/out/new").c_str(), false); }, "Data/out"},
        {"create folders",
         [](const Game& g) { return CreateDirectory((g / "Data/outRel/new/deeper").c_str(), true); },
         "Data/outRel"},
        {"overwrite a file", [](const Game& g) { return WriteThroughApi(g / "Data/out/victim.txt"); },
         "Data/out"},
        {"create a file", [](const Game& g) { return WriteThroughApi(g / "Data/out/new.txt"); }, "Data/out"},
        {"move in",
         [](const Game& g) { return Move((g / "Data/real.txt").c_str(), (g / "Data/out/real.txt").c_str()); },
         "Data/out"},
        {"move out",
         [](const Game& g)
         { return Move((g / "Data/out/victim.txt").c_str(), (g / "Data/stolen.txt").c_str()); },
         "Data/out"},
        {"move within a folder reached through the link",
         [](const Game& g)
         { return Move((g / "Data/out/victim.txt").c_str(), (g / "Data/out/renamed.txt").c_str()); },
         "Data/out"},
        {"copy in",
         [](const Game& g)
         { return Copy((g / "Data/real.txt").c_str(), (g / "Data/out/copy.txt").c_str(), true); },
         "Data/out"},
        {"make read-only", [](const Game& g) { return SetReadOnly(g / "Data/out/victim.txt"); }, "Data/out"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Game game;
        SetLastErrorCode(0);
        EXPECT_FALSE(c.change(game));
        EXPECT_EQ(GetLastErrorCode(), k_codeOutsideFolder);
        ErrorEntry* head = GetErrorChain();
        const std::string message = head && head->m_message ? head->m_message : "";
        EXPECT_NE(message.find(game / c.link), std::string::npos) << message;
        EXPECT_EQ(game.outside.Listing(), game.outside.Before());
        EXPECT_EQ(ReadTextFile(game / "Data/real.txt"), "real");
        EXPECT_FALSE(Present(game / "Data/stolen.txt"));
        EXPECT_EQ(FindLinkLeadingOut((game / c.link + "/x").c_str()), game / c.link);
    }
}

// Links whose target stays inside the guarded folder are followed; a link as the last component is
// changed as itself (removed, or refused as a place to write through), never followed.
TEST(ContainedPath, LinksInsideAreFollowedAndALastLinkIsNeverFollowed)
{
    struct Case
    {
        const char* what;
        std::function<bool(const Game&)> change;
        bool succeeds;
        std::function<bool(const Game&)> shows;
    };
    const Case cases[] = {
        {"delete through an absolute inside link",
         [](const Game& g) { return Delete((g / "Data/in/keep.txt").c_str()); }, true,
         [](const Game& g) { return !Present(g / "Other/keep.txt"); }},
        {"delete through a relative inside link",
         [](const Game& g) { return Delete((g / "Data/inRel/keep.txt").c_str()); }, true,
         [](const Game& g) { return !Present(g / "Other/keep.txt"); }},
        {"write through '..' back into the game",
         [](const Game& g) { return WriteThroughApi(g / "Data/up/Other/new.txt"); }, true,
         [](const Game& g) { return ReadTextFile(g / "Other/new.txt") == "new"; }},
        {"create folders through an inside link",
         [](const Game& g) { return CreateDirectory((g / "Data/in/made/deeper").c_str(), true); }, true,
         [](const Game& g) { return Present(g / "Other/made/deeper"); }},
        {"move through inside links",
         [](const Game& g)
         { return Move((g / "Data/inRel/keep.txt").c_str(), (g / "Data/up/Data/moved.txt").c_str()); },
         true, [](const Game& g) { return ReadTextFile(g / "Data/moved.txt") == "keep"; }},
        {"delete a link to the outside removes the link",
         [](const Game& g) { return Delete((g / "Data/out").c_str()); }, true,
         [](const Game& g) { return !Present(g / "Data/out"); }},
        {"write at a link to an outside file does not follow it",
         [](const Game& g) { return WriteThroughApi(g / "Data/outFile"); }, false,
         [](const Game& g) { return IsLink(g / "Data/outFile"); }},
        {"move a link to the outside moves the link",
         [](const Game& g) { return Move((g / "Data/outFile").c_str(), (g / "Other/moved").c_str()); }, true,
         [](const Game& g) { return IsLink(g / "Other/moved"); }},
        {"read-only on a link to the outside leaves its target",
         [](const Game& g) { return SetReadOnly(g / "Data/outFile"); }, false,
         [](const Game& g) { return IsLink(g / "Data/outFile"); }},
        {"a link loop fails without hanging",
         [](const Game& g) { return WriteThroughApi(g / "Data/loop/x.txt"); }, false,
         [](const Game& g) { return IsLink(g / "Data/loop"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Game game;
        SetLastErrorCode(0);
        EXPECT_EQ(c.change(game), c.succeeds);
        EXPECT_NE(GetLastErrorCode(), k_codeOutsideFolder);
        EXPECT_TRUE(c.shows(game));
        EXPECT_EQ(game.outside.Listing(), game.outside.Before());
    }
}

// The check alone changes nothing: outside links are named, inside ones and missing folders pass,
// and only a path below a guarded folder is checked at all.
TEST(ContainedPath, FindLinkLeadingOutNamesTheLink)
{
    Game game;
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/out/sub/inner.txt").c_str()), game / "Data/out");
    EXPECT_EQ(FindLinkLeadingOut((game / "Data\\outRel\\victim.txt").c_str()), game / "Data/outRel");
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/in/x").c_str()), "");
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/out").c_str()), "")
        << "the last component is changed as itself";
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/missing/deeper/x").c_str()), "");
    EXPECT_EQ(FindLinkLeadingOut((game / "DATA/OUT/victim.txt").c_str()), game / "Data/out")
        << "names are matched without regard to case";
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/out/../x").c_str()), game / "Data/out")
        << "a '..' after a link is taken in the link's target";
    EXPECT_EQ(FindLinkLeadingOut((game / "Other/../Data/out/x").c_str()), game / "Data/out");
    EXPECT_EQ(FindLinkLeadingOut((game / "../x").c_str()), "") << "a path that names a place beside the game";
    ClearGuardedFolders();
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/out/victim.txt").c_str()), "");
    // A folder guarded within a guarded one is the one its paths are held to.
    GuardFolder(game.root.c_str());
    GuardFolder((game / "Data").c_str());
    EXPECT_EQ(FindLinkLeadingOut((game / "Data/up/Other/x").c_str()), game / "Data/up");
    EXPECT_EQ(game.outside.Listing(), game.outside.Before());

    // A guarded folder that does not exist yet is made with the folders below it.
    ClearGuardedFolders();
    GuardFolder((game / "New/Game").c_str());
    EXPECT_TRUE(CreateDirectory((game / "New/Game/Cache/KDB").c_str(), true));
    EXPECT_TRUE(Present(game / "New/Game/Cache/KDB"));
}

TEST(KeptWalks, ARunOfNamesInOneFolderTakesTheFolderAsFirstWalked)
{
    Game game;
    MakeFolders(game / "Data/A");
    {
        KeptWalks kept;
        ASSERT_TRUE(Touch((game / "Data/A/one").c_str(), k_modeCreateNewForWrite));
        // The folder goes away and a link out takes its place while the walk is kept: the next
        // name is still made in the folder first walked, never through the link.
        ASSERT_EQ(rename((game / "Data/A").c_str(), (game / "Data/A-moved").c_str()), 0);
        game.Link(game.outside.Path(), "Data/A");
        EXPECT_TRUE(Touch((game / "Data/A/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_EQ(ReadTextFile(game / "Data/A-moved/two"), "");
        // A folder first walked in the stretch is checked as always, and a refusal is not kept.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_FALSE(Touch((game / "Data/out/three").c_str(), k_modeCreateNewForWrite));
        // A walk that makes folders walks as always.
        EXPECT_TRUE(CreateDirectory((game / "Data/New/deeper").c_str(), true));
    }
    // Out of the stretch every walk is made afresh: the link is refused.
    EXPECT_FALSE(Touch((game / "Data/A/four").c_str(), k_modeCreateNewForWrite));
    EXPECT_EQ(game.outside.Listing(), game.outside.Before());
}

// A kept folder stays the one first walked only while the program itself leaves it in place:
// one it moves or removes through the file layer (on this thread or another) is walked afresh,
// and one removed behind the layer's back is walked again once a name made in it finds nothing.
TEST(KeptWalks, AFolderTheProgramMovesOrRemovesIsWalkedAfresh)
{
    Game game;
    MakeFolders(game / "Data/A");
    MakeFolders(game / "Data/C/Deep");
    MakeFolders(game / "Data/E");
    MakeFolders(game / "Data/G");
    {
        KeptWalks kept;
        ASSERT_TRUE(Touch((game / "Data/A/one").c_str(), k_modeCreateNewForWrite));
        ASSERT_TRUE(Move((game / "Data/A").c_str(), (game / "Data/B").c_str()));
        ASSERT_TRUE(CreateDirectory((game / "Data/A").c_str(), false, 1));
        EXPECT_TRUE(Touch((game / "Data/A/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Data/A/two"));
        EXPECT_FALSE(Present(game / "Data/B/two"));

        // A folder below the one moved, in another spelling, is forgotten too.
        ASSERT_TRUE(Touch((game / "Data/C/Deep/one").c_str(), k_modeCreateNewForWrite));
        ASSERT_TRUE(Move((game / "Data/c").c_str(), (game / "Data/D").c_str()));
        MakeFolders(game / "Data/C/Deep");
        EXPECT_TRUE(Touch((game / "Data/C/Deep/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Data/C/Deep/two"));
        EXPECT_FALSE(Present(game / "Data/D/Deep/two"));

        // Removed and made again by another thread through the layer.
        ASSERT_TRUE(Touch((game / "Data/E/one").c_str(), k_modeCreateNewForWrite));
        std::thread other(
            [&]
            {
                EXPECT_TRUE(Delete((game / "Data/E/one").c_str()));
                EXPECT_TRUE(RemoveDirectory((game / "Data/E").c_str()));
                EXPECT_TRUE(CreateDirectory((game / "Data/E").c_str(), false, 1));
            });
        other.join();
        EXPECT_TRUE(Touch((game / "Data/E/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Data/E/two"));

        // Removed and made again behind the layer's back: the name finds nothing in the folder
        // kept, which is gone, so the folder is walked again; a name missing from a folder that
        // stands is simply missing.
        ASSERT_TRUE(Touch((game / "Data/G/one").c_str(), k_modeCreateNewForWrite));
        ASSERT_EQ(unlink((game / "Data/G/one").c_str()), 0);
        ASSERT_EQ(rmdir((game / "Data/G").c_str()), 0);
        MakeFolders(game / "Data/G");
        EXPECT_TRUE(Touch((game / "Data/G/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Data/G/two"));
        EXPECT_FALSE(Touch((game / "Data/G/missing").c_str(), k_modeWriteExisting));
        WriteTextFile(game / "Data/G/three", "three");
        ASSERT_TRUE(Move((game / "Data/G/three").c_str(), (game / "Data/G/four").c_str()));
        ASSERT_EQ(rename((game / "Data/G").c_str(), (game / "Data/H").c_str()), 0);
        MakeFolders(game / "Data/G");
        // Moved by another process: the folder kept still stands, so the name goes where it went.
        EXPECT_TRUE(Touch((game / "Data/G/five").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Data/H/five"));
    }
    EXPECT_EQ(game.outside.Listing(), game.outside.Before());
}

// What another process does to a kept folder is never a way out: one it removes and replaces with
// a link that leads out is walked again when a name made in it finds nothing, and the link is
// refused. A folder the program moves by a text that passes a link is not known by its kept text,
// so every kept walk is forgotten.
TEST(KeptWalks, AFolderSwappedForALinkOrMovedThroughOneIsNotTakenAsKept)
{
    Game game;
    MakeFolders(game / "Data/S");
    MakeFolders(game / "Other/Sub");
    {
        KeptWalks kept;
        ASSERT_TRUE(Touch((game / "Data/S/one").c_str(), k_modeCreateNewForWrite));
        ASSERT_EQ(unlink((game / "Data/S/one").c_str()), 0);
        ASSERT_EQ(rmdir((game / "Data/S").c_str()), 0);
        game.Link(game.outside.Path(), "Data/S");
        for (uint32_t mode : {k_modeCreateNewForWrite, k_modeCreateForWrite})
        {
            SCOPED_TRACE(mode);
            EXPECT_FALSE(Touch((game / "Data/S/two").c_str(), mode));
            EXPECT_EQ(GetLastErrorCode(), k_codeOutsideFolder);
        }

        ASSERT_TRUE(Touch((game / "Other/Sub/one").c_str(), k_modeCreateNewForWrite));
        ASSERT_TRUE(Move((game / "Data/in/Sub").c_str(), (game / "Other/Moved").c_str()));
        MakeFolders(game / "Other/Sub");
        EXPECT_TRUE(Touch((game / "Other/Sub/two").c_str(), k_modeCreateNewForWrite));
        EXPECT_TRUE(Present(game / "Other/Sub/two"));
        EXPECT_FALSE(Present(game / "Other/Moved/two"));
    }
    EXPECT_EQ(game.outside.Listing(), game.outside.Before());
}
