/*
 * Exercises the File API on real temporary folders. Files, links and modes are prepared with
 * helpers and plain POSIX calls, and the results are checked the same way, so a mistake in the API
 * cannot hide itself. The fixture puts a fault-injecting layer into the file stack before each of
 * its tests. That layer counts requests per operation and can make a chosen one fail, which shows
 * both how often a call reaches the stack and what it leaves behind on failure. Directory listings
 * reach the tests through callbacks that receive a context pointer. The last test runs without the
 * fixture and uses a child process for the assertion it provokes.
 */
#include "core/File.h"
#include "core/Error.h"
#include "core/Memory.h"
#include "platform/Bundle.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::FaultInjectingFileLayer;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

struct Seen
{
    std::vector<std::pair<std::string, uint32_t>> entries;
    std::string stopAt;
};

// Stores the entry before comparing its name, so the entry that stops the walk is still the last
// one in the list.
bool Record(const ProcessDirRecord* record)
{
    auto* seen = static_cast<Seen*>(record->context);
    seen->entries.emplace_back(record->name, record->folderFlag);
    return seen->stopAt != record->name;
}

// Returns the names in the order ProcessDir reports them, which the file system decides, so
// callers either sort the result or use it as the reference for another listing. The check inside
// is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<std::string> ListingOrder(const std::string& path)
{
    std::vector<std::string> names;
    struct Order
    {
        static bool Add(const ProcessDirRecord* record)
        {
            static_cast<std::vector<std::string>*>(record->context)->push_back(record->name);
            return true;
        }
    };
    EXPECT_TRUE(ProcessDir(path.c_str(), &names, Order::Add, 1)) << path;
    return names;
}

class FileApi : public testing::Test
{
protected:
    // Tests that compare absolute call counts, such as 0 and then 3 for Exists, rely on every test
    // starting with the counts at zero.
    void SetUp() override { FaultInjectingFileLayer::Install(); }
    void TearDown() override { FaultInjectingFileLayer::Disarm(); }
};

} // namespace

TEST_F(FileApi, ExistsOfNullCallsNoLayer)
{
    TempDir dir;
    WriteTextFile(dir / "f", "");
    EXPECT_EQ(Exists(nullptr), missing);
    // Null is answered before the stack is asked. The three real paths that follow cost one
    // request each, the missing one included, which gives the 3 below.
    EXPECT_EQ(FaultInjectingFileLayer::CallCount(k_opExists), 0u);
    EXPECT_EQ(Exists((dir / "f").c_str()), k_kindFile);
    EXPECT_EQ(Exists(dir.Path().c_str()), k_kindFolder);
    EXPECT_EQ(Exists((dir / "nothing").c_str()), missing);
    EXPECT_EQ(FaultInjectingFileLayer::CallCount(k_opExists), 3u);
}

TEST_F(FileApi, ExistsNoFollowAnswersForTheLinkItself)
{
    TempDir dir;
    WriteTextFile(dir / "f", "");
    Testing::MakeFolders(dir / "d");
    ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "toFolder").c_str()), 0);
    ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "toFile").c_str()), 0);
    // The target is never created, so following this link finds nothing while the link itself is
    // still there.
    ASSERT_EQ(symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
    struct Case
    {
        const char* name;
        uint32_t followed;   // Exists
        uint32_t itself;     // ExistsNoFollow
        // The value expected in the out parameter. A link counts as k_kindFile when not followed,
        // even if it points to a folder, so only this flag tells it from a plain file.
        bool link;
    };
    // The last two rows spell d and toFolder in another letter case and must get the same answers
    // as the names on disk.
    const Case cases[] = {
        {"f", k_kindFile, k_kindFile, false},          {"d", k_kindFolder, k_kindFolder, false},
        {"none", missing, missing, false},             {"toFolder", k_kindFolder, k_kindFile, true},
        {"toFile", k_kindFile, k_kindFile, true},      {"dangling", missing, k_kindFile, true},
        {"D", k_kindFolder, k_kindFolder, false},      {"TOFOLDER", k_kindFolder, k_kindFile, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        // Starts as the opposite of the expected value, so a call that leaves the out parameter
        // untouched fails the check, also for the missing name.
        bool link = !c.link;
        EXPECT_EQ(Exists(path.c_str()), c.followed);
        EXPECT_EQ(ExistsNoFollow(path.c_str(), &link), c.itself);
        EXPECT_EQ(link, c.link);
        EXPECT_EQ(ExistsNoFollow(path.c_str(), nullptr), c.itself);
    }
    uint32_t before = FaultInjectingFileLayer::CallCount(k_opExists);
    (void)ExistsNoFollow((dir / "f").c_str(), nullptr);
    EXPECT_EQ(FaultInjectingFileLayer::CallCount(k_opExists), before + 1) << "one request through the stack";
}

// A file made to replace another takes that file's mode from the start, found in the folder the
// creation walks to and never through a link; where it cannot (the owner could not write it, or
// bits a write would clear), it is made as any new file and the caller is told.
TEST_F(FileApi, ACreationModelledOnAFileTakesItsModeWhereItCan)
{
    TempDir dir;
    Testing::MakeFolders(dir / "folder");
    WriteTextFile(dir / "target", "");
    // Differs from the 0755 expected in the "link" row, so following the link to this file would
    // show up as a mode of 0600.
    chmod((dir / "target").c_str(), 0600);
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    struct Case
    {
        const char* model;
        mode_t mode; // of the model, made as a file; 0: as prepared above, or missing
        bool taken;
        // Permission bits of the new file. 0755 is what a file made without a model has under the
        // umask 022 set below.
        mode_t made;
    };
    const Case cases[] = {
        {"private", 0600, true, 0600},  {"shared", 0644, true, 0644},
        {"open", 0666, true, 0666}, // the umask would cut 022
        {"script", 0750, true, 0750},   {"readonly", 0444, false, 0755},
        {"setid", 04755, false, 0755},  {"folder", 0, false, 0755},
        {"link", 0, false, 0755},       {"missing", 0, false, 0755},
        {"folder/inside", 0, false, 0755},
    };
    // The umask belongs to the whole process. It is fixed here so the expected modes do not depend
    // on who runs the tests, and put back after the loop.
    const mode_t mask = umask(022);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.model);
        if (c.mode != 0)
        {
            WriteTextFile(dir / c.model, "old");
            // The mode is set after the file is written because creation is subject to the umask:
            // 0666 would come out as 0666 & ~022 = 0644.
            ASSERT_EQ(chmod((dir / c.model).c_str(), c.mode), 0);
        }
        // The row's index makes the name unique, as creation is exclusive. The subtraction works
        // only because c is a reference into the array; a copy would have an unrelated address.
        const std::string made = dir / (std::string("new-") + std::to_string(&c - cases));
        const uint32_t opens = FaultInjectingFileLayer::CallCount(k_opOpen);
        bool taken = !c.taken;
        FileHandle* handle = nullptr;
        // The model is given as a bare name, not a full path, and is looked up beside the new
        // file.
        ASSERT_TRUE(CreateLike(made.c_str(), c.model, k_modeCreateForWrite, &handle, &taken));
        EXPECT_EQ(FaultInjectingFileLayer::CallCount(k_opOpen), opens + 1) << "one open through the stack";
        EXPECT_EQ(taken, c.taken);
        EXPECT_TRUE(Close(handle));
        struct stat status;
        ASSERT_EQ(lstat(made.c_str(), &status), 0);
        // The mask 07777 includes the set-id bits, so the "setid" row also proves that 04000 was
        // not carried over.
        EXPECT_EQ(status.st_mode & 07777, c.made);
        // The same path again must fail, and the flag must be cleared even in rows where the first
        // call had just set it to true.
        EXPECT_FALSE(CreateLike(made.c_str(), c.model, k_modeCreateForWrite, nullptr, &taken)) << "exclusive";
        EXPECT_FALSE(taken);
    }
    umask(mask);
    struct stat target;
    ASSERT_EQ(stat((dir / "target").c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0600U) << "the link's target is left alone";
}

TEST_F(FileApi, CountsOnFailingLayers)
{
    TempDir dir;
    WriteTextFile(dir / "f", "0123456789");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open((dir / "f").c_str(), k_modeReadWriteExistingNoLock, &handle));
    char buffer[8];
    // With 1 the very next read fails, and only that one: the ReadAt further down goes through.
    FaultInjectingFileLayer::FailNth(k_opReadAt, 1, CodeFromErrno(EIO));
    uint32_t count = 8;
    EXPECT_FALSE(ReadAt(handle, buffer, 0, &count));
    EXPECT_EQ(count, 0u) << "a read clears the count first";
    EXPECT_EQ(GetLastErrorCode(), CodeFromErrno(EIO));
    FaultInjectingFileLayer::FailNth(k_opWrite, 1, k_codeNothingWritten);
    count = 3;
    EXPECT_FALSE(Write(handle, "abc", &count));
    EXPECT_EQ(count, 3u) << "a failed write leaves the requested count";
    FaultInjectingFileLayer::FailNth(k_opGetFileInfo, 1);
    const FileInfo* failure = GetHandleFileInfoPtr(handle);
    EXPECT_EQ(failure->size, -1);
    EXPECT_EQ(failure->kind, missing);
    EXPECT_EQ(failure->name, nullptr);
    // Still 10 bytes, since the write that was made to fail added nothing.
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 10) << "the next call reaches the layer again";

    count = 8;
    // Eight bytes are asked for at offset 4 of a 10-byte file. Reaching the end early is a
    // success, and the count reports the 6 bytes found.
    EXPECT_TRUE(ReadAt(handle, buffer, 4, &count));
    EXPECT_EQ(count, 6u);
    // Starts at the beginning of the file, because ReadAt does not move the handle's position.
    // These 4 bytes leave 10 - 4 = 6, too few for the next call, which fails rather than deliver a
    // part.
    EXPECT_TRUE(ReadExactly(handle, buffer, 4));
    EXPECT_FALSE(ReadExactly(handle, buffer, 8)) << "only six bytes are left";
    EXPECT_TRUE(Close(handle));
}

TEST_F(FileApi, HandleInfoOfAVanishedFileStaysTheHandlesRecord)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteTextFile(path, "abc");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), k_modeReadExisting, &handle));
    // Removes the name behind the API's back. The open descriptor keeps the file's data alive, but
    // a lookup by path would now find nothing.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const FileInfo* info = GetHandleFileInfoPtr(handle);
    // The record lies inside the handle, so the pointer must not be used once the handle is
    // closed.
    EXPECT_EQ(info, &handle->info);
    EXPECT_EQ(info->size, 3);
    EXPECT_STREQ(info->name, path.c_str());
    EXPECT_FALSE(IsStreamed(handle));
    EXPECT_TRUE(Close(handle));
}

TEST_F(FileApi, EnumerateDirectoryGivesFilesFirstAndStops)
{
    TempDir dir;
    WriteTextFile(dir / "b", "");
    Testing::MakeFolders(dir / "a");
    WriteTextFile(dir / "c", "");
    // The file system may list b and c either way round, so the expected result is built from an
    // actual listing: files in that order first, then the folder a.
    std::vector<std::string> order = ListingOrder(dir.Path());
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const std::string& name : order)
    {
        if (name != "a")
            expected.emplace_back(name, 0);
    }
    expected.emplace_back("a", 1);

    Seen seen;
    EXPECT_TRUE(EnumerateDirectory(dir.Path().c_str(), &seen, Record, 0));
    EXPECT_EQ(seen.entries, expected);

    Seen stopped;
    stopped.stopAt = "b";
    // A callback that returns false makes the whole call return false. Whether c was seen before b
    // depends on the listing order, so only the absence of a and the last entry are checked.
    EXPECT_FALSE(EnumerateDirectory(dir.Path().c_str(), &stopped, Record, 0));
    for (const auto& entry : stopped.entries)
        EXPECT_NE(entry.first, "a") << "no folder after a stop";
    EXPECT_EQ(stopped.entries.back().first, "b");

    Seen missingFolder;
    EXPECT_FALSE(EnumerateDirectory((dir / "none").c_str(), &missingFolder, Record, 0));
    EXPECT_TRUE(missingFolder.entries.empty());
}

TEST_F(FileApi, IsDirectoryEmpty)
{
    TempDir dir;
    Testing::MakeFolders(dir / "empty");
    Testing::MakeFolders(dir / "linkonly");
    ASSERT_EQ(symlink("/nowhere", (dir / "linkonly/l").c_str()), 0);
    EXPECT_TRUE(IsDirectoryEmpty((dir / "empty").c_str()));
    // A link counts as an entry even though its target does not exist.
    EXPECT_FALSE(IsDirectoryEmpty((dir / "linkonly").c_str()));
    // A missing folder also gives false, so false alone does not mean that the folder has entries.
    EXPECT_FALSE(IsDirectoryEmpty((dir / "none").c_str()));
}

TEST_F(FileApi, RemoveDirectoryTreeRemovesLinksAndNeverFollowsThem)
{
    TempDir dir;
    std::string outside = dir / "outside";
    Testing::MakeFolders(outside + "/keep");
    WriteTextFile(outside + "/keep/file", "safe");
    std::string tree = dir / "tree";
    Testing::MakeFolders(tree + "/a/b");
    WriteTextFile(tree + "/a/b/f", "x");
    // A sidecar beside its file g is left out of listings, yet it must be deleted too, or the
    // folder a would not be empty and could not be removed.
    WriteTextFile(tree + "/a/._g", "orphan-free fork");
    WriteTextFile(tree + "/a/g", "y");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/toOutside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep/file").c_str(), (tree + "/fileLink").c_str()), 0);

    // Each refused call is followed by a read, since a false result alone would not show that
    // nothing was deleted.
    EXPECT_FALSE(RemoveDirectoryTree((tree + "/a/g").c_str())) << "a file is not a tree";
    EXPECT_EQ(ReadTextFile(tree + "/a/g"), "y");
    ASSERT_EQ(symlink(outside.c_str(), (dir / "rootLink").c_str()), 0);
    EXPECT_FALSE(RemoveDirectoryTree((dir / "rootLink").c_str())) << "never through a link";
    EXPECT_EQ(ReadTextFile(outside + "/keep/file"), "safe");

    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str()));
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(ReadTextFile(outside + "/keep/file"), "safe");

    // A failed delete inside the tree makes the whole call fail.
    Testing::MakeFolders(tree + "/x");
    WriteTextFile(tree + "/x/f", "");
    FaultInjectingFileLayer::FailNth(k_opDelete, 1);
    EXPECT_FALSE(RemoveDirectoryTree(tree.c_str()));
    EXPECT_EQ(access(tree.c_str(), F_OK), 0);
}

TEST_F(FileApi, SidecarsAreHiddenOnlyWhileTheirFileExists)
{
    TempDir dir;
    // Left behind when its file went by another road: an ordinary entry.
    std::string orphan = dir / "orphan";
    Testing::MakeFolders(orphan);
    WriteTextFile(orphan + "/._gone", "fork");
    // With no file named "gone" beside it, the sidecar is listed, counted and deleted like any
    // other file.
    EXPECT_FALSE(IsDirectoryEmpty(orphan.c_str()));
    EXPECT_EQ(ListingOrder(orphan), std::vector<std::string>{"._gone"});
    EXPECT_TRUE(RemoveDirectoryTree(orphan.c_str()));
    EXPECT_NE(access(orphan.c_str(), F_OK), 0);

    // Beside its file it stays hidden, and a tree holding both kinds goes completely.
    std::string tree = dir / "tree";
    Testing::MakeFolders(tree + "/sub");
    WriteTextFile(tree + "/f", "data");
    WriteTextFile(tree + "/._f", "fork of f");
    WriteTextFile(tree + "/._lost", "orphan");
    WriteTextFile(tree + "/sub/._lost", "orphan");
    std::vector<std::string> listed = ListingOrder(tree);
    std::sort(listed.begin(), listed.end());
    // "._f" is missing because f exists, while "._lost" shows because there is no file "lost".
    // Sorting removes the dependence on the file system's order.
    EXPECT_EQ(listed, (std::vector<std::string>{"._lost", "f", "sub"}));
    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str()));
    EXPECT_NE(access(tree.c_str(), F_OK), 0);

    // An open that takes the file's name away takes its fork along.
    std::string unlinked = dir / "unlinked";
    Testing::MakeFolders(unlinked);
    WriteTextFile(unlinked + "/f", "data");
    WriteTextFile(unlinked + "/._f", "fork of f");
    FileHandle* handle = nullptr;
    // The name disappears during the open, not at Close, so the folder is already empty while the
    // handle is still in use.
    ASSERT_TRUE(Open((unlinked + "/f").c_str(), k_modeReadExisting | k_modeUnlinkAfterOpen, &handle));
    EXPECT_NE(access((unlinked + "/._f").c_str(), F_OK), 0);
    EXPECT_TRUE(IsDirectoryEmpty(unlinked.c_str()));
    char byte = 0;
    EXPECT_TRUE(ReadExactly(handle, &byte, 1)) << "the open file lives on";
    EXPECT_TRUE(Close(handle));
    EXPECT_TRUE(RemoveDirectory(unlinked.c_str()));
}

// A game folder linked to another disk is listed through the link; nothing below it is followed.
TEST_F(FileApi, FolderNamedThroughALinkIsFollowedButNothingBelowIt)
{
    TempDir dir;
    Testing::MakeFolders(dir / "disk/empty");
    Testing::MakeFolders(dir / "disk/game/sub");
    Testing::MakeFolders(dir / "outside");
    WriteTextFile(dir / "disk/game/file", "x");
    WriteTextFile(dir / "outside/keep", "safe");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "disk/game/toOutside").c_str()), 0);
    ASSERT_EQ(symlink((dir / "disk/empty").c_str(), (dir / "emptyLink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "disk/game").c_str(), (dir / "gameLink").c_str()), 0);

    // Both spellings matter: POSIX path resolution follows a link written with a trailing slash by
    // itself, but a call that inspects the last component without one can stop at the link.
    for (const std::string& empty : {dir / "emptyLink", dir / "emptyLink/"})
    {
        SCOPED_TRACE(empty);
        EXPECT_TRUE(IsDirectoryEmpty(empty.c_str()));
    }
    Seen seen;
    // The flag has toOutside reported with 0, as a file, although it points to a folder.
    EXPECT_TRUE(EnumerateDirectory((dir / "gameLink").c_str(), &seen, Record, k_processDirLinksAsFiles));
    std::sort(seen.entries.begin(), seen.entries.end());
    EXPECT_EQ(seen.entries,
              (std::vector<std::pair<std::string, uint32_t>>{{"file", 0}, {"sub", 1}, {"toOutside", 0}}));

    // Listing goes through a link, but deleting does not. Under its real path the same folder can
    // be removed, and toOutside goes as a link without touching its target.
    EXPECT_FALSE(RemoveDirectoryTree((dir / "gameLink").c_str()));
    EXPECT_EQ(ReadTextFile(dir / "disk/game/file"), "x");
    EXPECT_TRUE(RemoveDirectoryTree((dir / "disk/game").c_str()));
    EXPECT_EQ(ReadTextFile(dir / "outside/keep"), "safe");
}

// A path cut to the 1024-byte buffer names another object, which must survive.
TEST_F(FileApi, RemoveDirectoryTreeRefusesPathsBeyondItsBuffer)
{
    TempDir dir;
    std::string deep = dir.Path();
    // Each round adds 151 characters, so the loop ends between 800 and 950. Adding a slash and 255
    // more gives at least 1056, beyond the 1023 that fit. Several components are needed because
    // one name can hold at most 255 bytes on common file systems.
    while (deep.size() < 800)
        deep += "/" + std::string(150, 'd');
    const std::string longName(255, 'n');

    // The tree named is too long: the folder named by its first 1023 characters keeps its file.
    std::string named = deep + "/" + longName;
    ASSERT_GT(named.size(), 1023u);
    // The cut falls inside the run of n's, so it names a sibling folder with a shorter name. Code
    // that truncated the path would delete that one.
    std::string cut = named.substr(0, 1023);
    Testing::MakeFolders(named);
    Testing::MakeFolders(cut);
    WriteTextFile(cut + "/keep", "safe");
    EXPECT_FALSE(RemoveDirectoryTree(named.c_str()));
    EXPECT_EQ(ReadTextFile(cut + "/keep"), "safe");
    EXPECT_EQ(access(named.c_str(), F_OK), 0);

    // An entry too long to name: it stays, and the call fails.
    std::string tree = dir / "t";
    // Repeats the same deep folders below a short root. The root fits the buffer, so the problem
    // appears only inside the tree.
    std::string entryFolder = tree + deep.substr(dir.Path().size());
    Testing::MakeFolders(entryFolder);
    std::string entry = entryFolder + "/" + longName;
    ASSERT_GT(entry.size(), 1023u);
    WriteTextFile(entry, "long");
    EXPECT_FALSE(RemoveDirectoryTree(tree.c_str()));
    EXPECT_EQ(ReadTextFile(entry), "long");
}

TEST_F(FileApi, LoadFile)
{
    TempDir dir;
    WriteTextFile(dir / "empty", "");
    WriteTextFile(dir / "ten", "0123456789");
    // A marker that is never dereferenced. Finding it unchanged shows that a failed load does not
    // write the pointer.
    uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
    uint32_t size = 99;
    EXPECT_FALSE(LoadFile((dir / "empty").c_str(), &data, &size));
    EXPECT_EQ(data, reinterpret_cast<uint8_t*>(0x1));
    EXPECT_FALSE(LoadFile((dir / "missing").c_str(), &data, &size));
    ASSERT_TRUE(LoadFile((dir / "ten").c_str(), &data, &size));
    EXPECT_EQ(size, 10u);
    // A zero byte follows the contents and is not counted in size, so text can be used as a C
    // string. The caller owns the buffer and releases it with Memory::Free.
    EXPECT_EQ(data[10], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "0123456789");
    Memory::Free(data);

    FaultInjectingFileLayer::FailNth(k_opReadAt, 1);
    data = nullptr;
    EXPECT_FALSE(LoadFile((dir / "ten").c_str(), &data, &size));
    EXPECT_EQ(data, nullptr) << "nothing is handed out after a failed read";
}

TEST_F(FileApi, LoadFileRefusesSizesBeyondThirtyTwoBits)
{
    TempDir dir;
    std::string path = dir / "huge";
    {
        FileHandle* handle = nullptr;
        ASSERT_TRUE(Open(path.c_str(), 0x402, &handle));
        // Sparse: a size that taken modulo 2^32 would be 10 bytes.
        ASSERT_TRUE(SetEOF(handle, (int64_t{1} << 32) + 10, k_originBegin));
        ASSERT_TRUE(Close(handle));
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The size is 4294967306. Cut to 32 bits it would be 10, and the load would seem to succeed
    // with a fraction of the file.
    EXPECT_FALSE(LoadFile(path.c_str(), &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(FaultInjectingFileLayer::CallCount(k_opReadAt), 0u) << "refused before reading";
}

TEST(FileApplicationFolder, FolderOfTheBundleAndTheAssertLog)
{
    TempDir dir;
    // The application folder is the one that contains the bundle, returned with a trailing slash.
    // The assert log checked below is expected under it too.
    Platform::SetApplicationBundlePath(dir / "Updater.app");
    char folder[1024];
    ASSERT_TRUE(GetApplicationFolder(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), dir.Path() + "/");
    char tiny[8];
    // A buffer that is too small makes the call fail instead of returning a shortened path.
    EXPECT_FALSE(GetApplicationFolder(tiny, sizeof tiny));

    // EXPECT_DEATH runs the block in a child process and matches the text against its error
    // output. The log is written by that child, and the parent reads it from disk afterwards.
    EXPECT_DEATH(
        {
            (void)IsFile(folder); // the file stack exists from here on
            VELMORAN_ASSERT_MSG(1 + 1 == 3, "arithmetic");
        },
        "Assertion failed");
    std::string log = ReadTextFile(dir / "Errors/Assert.log");
    EXPECT_NE(log.find("Assertion failed: 1 + 1 == 3  \"arithmetic\"\n"), std::string::npos) << log;
    Platform::SetApplicationBundlePath("");
}
