/*
 * Runs the POSIX file layer against a real disk, mostly in a fresh temporary folder, and checks
 * its results from outside as well, with calls such as lstat, access and readlink or programs such
 * as find, stat, df and realpath. Failures are read back through shared state, the last error code
 * and the error chain, so many tests reset one or both before the call under test. Moves across
 * volumes need /dev/shm on another device than the temporary folder and are skipped otherwise.
 * Tests that change state shared with later ones put it back: the fault hook, the substituted
 * rename, the guarded folders and the working directory.
 */
#include "core/PosixFileLayer.h"
#include "core/ContainedPath.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/PosixFileLayerInternal.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <csignal>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// Reads only the entry at the head of the error chain. An empty chain or an entry without text
// gives "", so a comparison with the result never meets a null pointer.
std::string LastMessage()
{
    ErrorEntry* head = GetErrorChain();
    return head && head->m_message ? head->m_message : "";
}

// Removes newlines and spaces from the end only, so a program's "/a/b\n" becomes "/a/b". A path
// that itself ends in a space would lose it too.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

// Makes a different object for each row, opens it with the row's mode, then checks three things in
// turn: the answer, the handle or the recorded error, and what is left on disk.
TEST(PosixOpen, ModeTable)
{
    TempDir dir;
    enum Setup
    {
        // Nothing is made at the path, so a refused open must also leave nothing there.
        k_none,
        k_file,
        k_folder,
        k_fifo,       // nobody at the other end: a blocking open would wait for ever
        k_deviceLink, // a link to /dev/null
    };
    struct Case
    {
        Setup setup;
        uint32_t mode;
        bool opens;
        // Compared only when the open fails; the rows that open carry a 0 that nobody looks at.
        int32_t code;
        const char* message;       // prefix of the recorded text, "" when none is checked
        const char* contentsAfter; // nullptr: no file expected
    };
    // Rows that share a mode show what depends on the object. Mode 0xC02 creates a file where
    // there is none but is refused over an existing one, whose "old" survives; 0x402 opens in both
    // situations and leaves the existing file empty. Mode 0x1001 keeps "old" and is refused for a
    // folder, a FIFO, a device link and a missing name.
    const Case cases[] = {
        {k_file, 0, false, k_codeFailed, "Posix Open - Bad file mode - ", "old"},
        {k_file, 0x1000, false, k_codeFailed, "Posix Open - Bad file mode - ", "old"},
        {k_folder, 0x1001, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_none, 0x1001, false, k_codeOpenRefused, "Posix Open - ", nullptr},
        {k_none, 0x100A, false, k_codeOpenRefused, "Posix Open - ", nullptr},
        {k_file, 0xC02, false, k_codeOpenRefused, "Posix Open - ", "old"},
        {k_file, 0x402, true, 0, "", ""},
        {k_file, 0x1001, true, 0, "", "old"},
        {k_file, 0x1102, true, 0, "", ""},
        {k_none, 0x402, true, 0, "", ""},
        {k_none, 0xC02, true, 0, "", ""},
        {k_none, 0x205, true, 0, "", ""},
        {k_fifo, 0x1001, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_fifo, 0x1005, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_fifo, 0x100A, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_fifo, 0x1007, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_fifo, 0x402, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_deviceLink, 0x1001, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
        {k_deviceLink, 0x402, false, k_codeNotFound, "Posix Read - File not found - ", nullptr},
    };
    // Whether an open file may keep O_NONBLOCK depends on the file system under the temporary
    // folder, so the expectation is worked out from that file system at run time and not written
    // into the table.
    struct statfs system{};
    ASSERT_EQ(statfs(dir.Path().c_str(), &system), 0);
    const bool nonBlockingIgnored =
        PosixInternal::IgnoresNonBlocking(int64_t(system.f_type), uint64_t(system.f_flags));
    int index = 0;
    for (const Case& c : cases)
    {
        // The rows share one folder, so each gets its own name (case0, case1 and so on); otherwise
        // a file left by one row would become the setup of the next.
        std::string path = dir / ("case" + std::to_string(index++));
        if (c.setup == k_file)
            WriteTextFile(path, "old");
        if (c.setup == k_folder)
            Testing::MakeFolders(path);
        if (c.setup == k_fifo)
        {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (c.setup == k_deviceLink)
        {
            ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
        }
        // Cleared for each row, so that the code and text read after a failure cannot be left over
        // from the row before.
        SetErrorChain(nullptr);
        SetLastErrorCode(0);
        FileHandle* handle = nullptr;
        // An open that waits for the pipe's other end is let go after a few seconds, by opening
        // that end, and fails the case instead of hanging the test.
        std::mutex mutex;
        // The mutex guards both flags: this thread sets done once the open has returned, and the
        // watchdog sets waited when it runs out of patience.
        std::condition_variable returned;
        bool done = false;
        bool waited = false;
        std::thread watchdog;
        // Only the FIFO rows start the thread. Between here and the join there must be no ASSERT,
        // because it would return from the test and destroy a thread that is still joinable, which
        // ends the whole program.
        if (c.setup == k_fifo)
            watchdog = std::thread(
                [&]
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The predicate is tested before sleeping as well, so a notification sent
                    // before this thread began to wait is not lost. The call returns false only if
                    // done is still false after the five seconds.
                    if (returned.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
                        return;
                    waited = true;
                    // On Linux, opening a FIFO with O_RDWR does not wait for a peer and provides a
                    // reader and a writer at once, so it releases the blocked open whichever end
                    // that open was waiting for.
                    const int end = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    // Let go before the sleep: the released open returns in the main thread, which
                    // needs this mutex to set done.
                    lock.unlock();
                    if (end >= 0)
                    {
                        // The end stays open for a moment, so that the blocked open has time to
                        // finish before its peer goes away again.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        close(end);
                    }
                });
        bool opened = Open(path.c_str(), c.mode, &handle);
        // True only for the rows that started a watchdog. The join has to come before waited is
        // read below: it makes the watchdog's write visible and guarantees that no later one
        // follows.
        if (watchdog.joinable())
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            returned.notify_one();
            watchdog.join();
        }
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode << " setup " << c.setup);
        EXPECT_FALSE(waited) << "the open waited for the other end of a pipe";
        EXPECT_EQ(opened, c.opens);
        if (opened)
        {
            ASSERT_NE(handle, nullptr);
            EXPECT_STREQ(handle->path, path.c_str());
            EXPECT_EQ(handle->info.kind, k_kindFile);
            // Both sides are pointers, so this compares addresses and not text: the information's
            // name must be the handle's own path string, not a second copy of it.
            EXPECT_EQ(handle->info.name, handle->path);
            // With close-on-exec set, a program started while the file is open does not inherit
            // the descriptor.
            EXPECT_EQ(fcntl(handle->descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // An exclusive creation never sets O_NONBLOCK; any other open clears it unless the
            // file system never looks at it for a regular file, where it is left to save a call.
            const bool left = (c.mode & k_modeExclusive) == 0 && nonBlockingIgnored;
            // Both sides are booleans, so a flag that is set when it should be clear fails just
            // like the reverse. On a file system that honours the flag, left is false for every
            // mode in the table.
            EXPECT_EQ((fcntl(handle->descriptor, F_GETFL) & O_NONBLOCK) != 0, left) << "reads and writes block";
            EXPECT_TRUE(Close(handle));
        }
        else
        {
            // The handle was null before the call and has to be null after a refusal, so a caller
            // can test the handle as well as the answer.
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(GetLastErrorCode(), c.code);
            // The recorded text ends with the path as the caller wrote it, so the full expected
            // message is the row's prefix with the path added.
            EXPECT_EQ(LastMessage(), std::string(c.message) + path);
        }
        // Rows with a folder or a device link match none of the branches that follow, so for them
        // only the open's answer is checked. The other rows also prove what the open did or did
        // not do to the disk.
        if (c.contentsAfter)
        {
            EXPECT_EQ(ReadTextFile(path), c.contentsAfter);
        }
        else if (c.setup == k_none)
        {
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
        else if (c.setup == k_fifo)
        {
            struct stat status;
            // Checks that the FIFO is still a FIFO: a refused open, even with a creating mode such
            // as 0x402, must not have put a regular file in its place.
            EXPECT_TRUE(lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
        }
    }
}


// The file systems where an open file may keep O_NONBLOCK: the kernel's own local ones, never one
// mounted for mandatory locks, a FUSE or network one, or one the layer does not know.
TEST(PosixOpen, NonBlockingIsLeftOnlyWhereTheFileSystemIgnoresIt)
{
    // The two numbers a row hands over are what statfs reports for a mounted file system, so no
    // such file system has to be mounted to test the decision.
    struct Case
    {
        const char* name;
        int64_t type;
        uint64_t flags;
        bool ignored;
    };
    // ext4 appears twice with the same type, 0xEF53. With ST_NOATIME the answer is true and with
    // ST_MANDLOCK it is false, so the flags count as well as the type, and an unrelated flag
    // changes nothing.
    const Case cases[] = {
        {"tmpfs", 0x01021994, 0, true},          {"ext4", 0xEF53, ST_NOATIME, true},
        {"xfs", 0x58465342, 0, true},            {"btrfs", 0x9123683E, 0, true},
        {"ext4 with mandatory locks", 0xEF53, ST_MANDLOCK, false},
        {"fuse", 0x65735546, 0, false},          {"nfs", 0x6969, 0, false},
        {"cifs", 0xFF534D42, 0, false},          {"unknown", 0x12345678, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PosixInternal::IgnoresNonBlocking(c.type, c.flags), c.ignored);
    }
}
TEST(PosixOpen, AppendPositionAndUnlinkAfterOpen)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteTextFile(path, "12345");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x207, &handle));
    // Starts at a value no position can have, so a call that answers true without writing the
    // output is noticed.
    int64_t position = -1;
    EXPECT_TRUE(GetPosition(handle, &position));
    // The position is asked for before the write: it shows that the open itself moved to the end
    // of the five bytes, and not that the write did.
    EXPECT_EQ(position, 5);
    EXPECT_TRUE(WriteExactly(handle, "6", 1));
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(ReadTextFile(path), "123456");

    // The added bit 0x80 makes the open drop the file's name. POSIX keeps the contents until the
    // last descriptor is closed, so the six bytes can still be read through the handle although
    // the path no longer exists.
    ASSERT_TRUE(Open(path.c_str(), 0x1001 | 0x80, &handle));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the name goes at once";
    // Two bytes longer than what is read and filled with zeros, so the six characters end as a C
    // string for the comparison.
    char buffer[8] = {};
    EXPECT_TRUE(ReadExactly(handle, buffer, 6)) << "the open file lives on";
    EXPECT_STREQ(buffer, "123456");
    EXPECT_TRUE(Close(handle));
}

// A read that meets the end of the file still answers true. What tells the caller is the reduced
// count and the end-of-file code, so code that needs all its bytes must look at one of them.
TEST(PosixTransfer, ShortReadAtEndOfFileSucceedsWithCode7)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteTextFile(path, std::string(120, 'x'));
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), k_modeReadExisting, &handle));
    char buffer[100];
    // The count goes in as the number of bytes wanted and comes back as the number read: 100 asked
    // for at offset 50 of a 120-byte file gives 120 - 50 = 70.
    uint32_t count = 100;
    SetLastErrorCode(0);
    EXPECT_TRUE(ReadAt(handle, buffer, 50, &count));
    EXPECT_EQ(count, 70u);
    EXPECT_EQ(GetLastErrorCode(), k_codeEndOfFile);
    EXPECT_EQ(LastMessage(), "Posix Read - End of File - " + path);

    // Positioned reads leave the position alone; plain reads move it.
    count = 10;
    // This read starts at 0 because the positioned read before it did not move the position. Ten
    // bytes later the position is 10; had ReadAt moved it to the end, at 120, the check below
    // would fail.
    EXPECT_TRUE(Read(handle, buffer, &count));
    int64_t position = 0;
    EXPECT_TRUE(GetPosition(handle, &position));
    EXPECT_EQ(position, 10);
    EXPECT_TRUE(Close(handle));

    // Writing on a read-only descriptor is a system error: 100 + errno, count cleared by the layer.
    ASSERT_TRUE(Open(path.c_str(), k_modeReadExisting, &handle));
    count = 4;
    EXPECT_FALSE(WriteAt(handle, "abcd", 0, &count));
    EXPECT_EQ(count, 4u) << "a failed write leaves the caller's count as asked";
    EXPECT_EQ(GetLastErrorCode(), CodeFromErrno(EBADF));
    EXPECT_EQ(LastMessage(), "Posix Write - " + path);
    EXPECT_TRUE(Close(handle));
}

TEST(PosixTransfer, LargeWriteAtLandsContiguouslyAndSetEofCutsAndExtends)
{
    TempDir dir;
    std::string path = dir / "f";
    // Larger than a pipe or socket takes at once, so the loop must carry several system calls
    // when the system splits it; on a plain file it checks offsets and the cached size.
    std::string data(3 * 1024 * 1024 + 17, 0);
    // The first bytes come out as 0, 7, 14, 21 and 28, all different and, from the second on, not
    // zero. Those five are what is compared on disk at the end, so neither a shifted write nor a
    // hole can pass for them.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x407, &handle));
    // Starting at offset 5 leaves a gap of five bytes in front, which is why the size expected
    // below is the data's length plus 5.
    EXPECT_TRUE(WriteAtExactly(handle, data.data(), 5, static_cast<uint32_t>(data.size())));
    EXPECT_EQ(handle->infoCurrent, 0u) << "a write makes the cached information stale";
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, static_cast<int64_t>(data.size() + 5));
    EXPECT_TRUE(SetEOF(handle, 10, k_originBegin));
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 10);
    // Here the 20 is added to the 10 left by the call before, which gives 30. The order of the two
    // calls therefore matters.
    EXPECT_TRUE(SetEOF(handle, 20, k_originCurrent));
    EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 30);
    EXPECT_TRUE(Close(handle));
    std::string onDisk = ReadTextFile(path);
    // Of the 30 bytes, 0 to 4 were never written, 5 to 9 are the first five of the data, and 10 to
    // 29 were cut off and then added again. That last part must read as zeros; old data showing up
    // there would mean that the cut did not happen.
    ASSERT_EQ(onDisk.size(), 30u);
    EXPECT_EQ(onDisk.substr(5, 5), data.substr(0, 5));
    EXPECT_EQ(onDisk.substr(10), std::string(20, '\0'));
}

// The lock is held by a separate process because a lock of this kind is dropped as soon as its
// owner closes any descriptor of the file, and this test opens and closes the file many times.
TEST(PosixOpen, LockedFileRefusesLockingOpenAndKeepsItsBytes)
{
    TempDir dir;
    std::string path = dir / "locked";
    WriteTextFile(path, "precious");
    Testing::BackgroundProgram holder({"python3", "-c",
                                       "import fcntl,sys\n"
                                       "f=open(sys.argv[1],'r+')\n"
                                       "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                                       "print('locked',flush=True)\n"
                                       "sys.stdin.read()\n",
                                       path});
    // Waits until the holder says that it has the lock, so no open below can run ahead of it. The
    // holder then blocks on its standard input, which keeps the lock in place until it is stopped.
    ASSERT_EQ(holder.ReadLine(), "locked");
    FileHandle* handle = nullptr;
    // The mode table shows 0x402 and 0x1102 emptying an existing file. That "precious" survives
    // them here proves that the lock is asked for before anything is truncated.
    for (uint32_t mode : {0x402u, 0x100Au, 0x1102u})
    {
        SetErrorChain(nullptr);
        EXPECT_FALSE(Open(path.c_str(), mode | k_modeExclusiveLock, &handle)) << std::hex << mode;
        EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
        // Unlike the refusals in the mode table, this text carries no path.
        EXPECT_EQ(LastMessage(), "Posix Open");
        EXPECT_EQ(ReadTextFile(path), "precious") << "truncation must wait for the lock";
    }
    // Never-locking and read-only opens are not refused, and without the bit nothing locks.
    for (uint32_t mode : {0x100Eu | k_modeExclusiveLock, 0x1001u | k_modeExclusiveLock, 0x100Au})
    {
        EXPECT_TRUE(Open(path.c_str(), mode, &handle)) << std::hex << mode;
        EXPECT_TRUE(Close(handle));
    }
    holder.Stop();
    EXPECT_EQ(ReadTextFile(path), "precious");
}

// The lock belongs to the open that took it: another descriptor of the same file opened and
// closed in this process leaves it held, which a process-owned lock would not survive.
TEST(PosixOpen, ExclusiveLockOutlivesAnotherDescriptorClosing)
{
    TempDir dir;
    std::string path = dir / "held";
    WriteTextFile(path, "kept");
    FileHandle* holder = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1003 | k_modeExclusiveLock, &holder));
    // For each lock held through a descriptor, Linux adds a line to that descriptor's fdinfo.
    // OFDLCK there means that the lock belongs to the open file description, whereas a lock owned
    // by the process would show as POSIX.
    std::string fdinfo = ReadTextFile("/proc/self/fdinfo/" + std::to_string(holder->descriptor));
    EXPECT_NE(fdinfo.find("OFDLCK"), std::string::npos) << fdinfo;
    FileHandle* other = nullptr;
    ASSERT_TRUE(Open(path.c_str(), k_modeReadExisting, &other));
    EXPECT_TRUE(Close(other));
    // A second locking open in this process is refused too: the lock is not the process's.
    EXPECT_FALSE(Open(path.c_str(), 0x1003 | k_modeExclusiveLock, &other));
    // The same probe is made before and after the holder is closed, so the change from "EAGAIN" to
    // "locked" can only come from that close.
    EXPECT_EQ(Testing::ProbeLock(path), "EAGAIN");
    EXPECT_TRUE(Close(holder));
    EXPECT_EQ(Testing::ProbeLock(path), "locked");
}

// The same flag is tried on the link and then on its target. The second open succeeds, which shows
// that the refusals come from the link and not from the flag or the mode.
TEST(PosixOpen, NoFollowRefusesALinkAsTheLastComponent)
{
    TempDir dir;
    std::string target = dir / "target";
    std::string link = dir / "link";
    WriteTextFile(target, "bytes");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    FileHandle* handle = nullptr;
    for (uint32_t mode : {k_modeReadExisting, 0x1003u, 0x403u})
    {
        SetErrorChain(nullptr);
        EXPECT_FALSE(Open(link.c_str(), mode | k_modeNoFollow, &handle)) << std::hex << mode;
        EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
    }
    // A refusal that came after the link had been followed could already have changed the target,
    // so its bytes are checked as well as the answers.
    EXPECT_EQ(ReadTextFile(target), "bytes");
    ASSERT_TRUE(Open(target.c_str(), 0x1003 | k_modeNoFollow, &handle));
    EXPECT_TRUE(Close(handle));
}

TEST(PosixNames, CaseInsensitiveAndCasePreserving)
{
    TempDir dir;
    Testing::MakeFolders(dir / "Data/Interface");
    WriteTextFile(dir / "Data/Interface/A.txt", "found");
    // Differs from the disk in two ways at once, in its separators and in the case of every
    // component below the temporary folder, so both translations have to work together.
    std::string mixed = dir.Path() + "\\data\\interface\\a.TXT";
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The layer allocates the buffer and the caller owns it from here on; it is given back with
    // Memory::Free, as below.
    ASSERT_TRUE(LoadFile(mixed.c_str(), &data, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "found");
    Memory::Free(data);
    EXPECT_EQ(Exists(mixed.c_str()), k_kindFile);
    EXPECT_TRUE(IsDirectory((dir.Path() + "/DATA/interface").c_str()));

    // New names are created as given, inside the folder as it is spelled on disk.
    EXPECT_TRUE(Touch((dir.Path() + "/data/New.Bin").c_str(), 0x402));
    // Only the last component is new. The folder asked for as "data" is found as "Data", while
    // "New.Bin" keeps the caller's letters.
    EXPECT_EQ(access((dir / "Data/New.Bin").c_str(), F_OK), 0);
    EXPECT_TRUE(CreateDirectory((dir.Path() + "/data/interface/Sub/Deeper").c_str(), true));
    EXPECT_TRUE(IsDirectory((dir / "Data/Interface/Sub/Deeper").c_str()));

    // An exact match wins; two case variants of a missing spelling are an error.
    WriteTextFile(dir / "Data/b.txt", "lower");
    WriteTextFile(dir / "Data/B.txt", "upper");
    // Two files now differ only in case. The folder still needs a case-insensitive match, but
    // "B.txt" is matched exactly, so the twin "b.txt" does not get in the way.
    ASSERT_TRUE(LoadFile((dir / "data/B.txt").c_str(), &data, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "upper");
    Memory::Free(data);
    FileHandle* handle = nullptr;
    SetLastErrorCode(0);
    // "b.TXT" equals neither "b.txt" nor "B.txt" and matches both when case is ignored. The layer
    // fails instead of choosing one, and with k_codeFailed, not the code for a missing file.
    EXPECT_FALSE(Open((dir / "Data/b.TXT").c_str(), 0x1001, &handle));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);

    // Deleting through another spelling removes the file on disk.
    EXPECT_TRUE(Delete((dir.Path() + "/DATA/interface/a.txt").c_str()));
    EXPECT_NE(access((dir / "Data/Interface/A.txt").c_str(), F_OK), 0);
}

// Opens of objects that must exist, and moves, try the name as written before any lookup; a
// spelling that differs from the disk's must still reach the object, and nothing else.
TEST(PosixNames, AnObjectThatMustExistIsReachedUnderAnySpelling)
{
    struct Case
    {
        const char* spelled;
        bool found;
    };
    // The first four spellings reach the one file there is. The last three must fail: a file that
    // is not there, a folder that is not there, and a file used as if it were a folder.
    const Case cases[] = {
        {"Data/Sub/Item.dat", true},  {"data/sub/item.DAT", true}, {"Data/Sub/ITEM.dat", true},
        {"DATA/Sub/Item.dat", true},  {"Data/Sub/Other.dat", false}, {"Data/Gone/Item.dat", false},
        {"Data/Sub/Item.dat/x", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.spelled);
        // The moves change the tree, so each spelling starts with a new one.
        TempDir dir;
        Testing::MakeFolders(dir / "Data/Sub");
        WriteTextFile(dir / "Data/Sub/Item.dat", "item");
        const std::string spelled = dir / c.spelled;
        for (uint32_t mode : {k_modeReadExisting, k_modeWriteExisting})
        {
            SCOPED_TRACE(mode);
            FileHandle* handle = nullptr;
            EXPECT_EQ(Open(spelled.c_str(), mode, &handle), c.found);
            // Tests the handle and not the expectation, so a handle that comes back from a row
            // which should have failed is still closed.
            if (handle)
            {
                EXPECT_STREQ(handle->path, (dir / "Data/Sub/Item.dat").c_str()) << "the disk's spelling";
                EXPECT_EQ(GetHandleFileInfoPtr(handle)->size, 4);
                EXPECT_TRUE(Close(handle));
            }
        }
        // Into another folder, and within its own (where the walk of the folder is shared).
        for (const char* to : {"Data/moved", "Data/Sub/moved"})
        {
            SCOPED_TRACE(to);
            EXPECT_EQ(Move(spelled.c_str(), (dir / to).c_str()), c.found);
            // After a refused move the bytes must still be under the old name, and the check after
            // this one requires the other of the two names to be free. Together they rule out a
            // copy as well as a loss.
            EXPECT_EQ(ReadTextFile(dir / (c.found ? to : "Data/Sub/Item.dat")), "item");
            EXPECT_NE(access((dir / (c.found ? "Data/Sub/Item.dat" : to)).c_str(), F_OK), 0);
            if (c.found)
            {
                // Puts the file back, so the second destination starts from the same tree as the
                // first.
                ASSERT_TRUE(Move((dir / to).c_str(), (dir / "Data/Sub/Item.dat").c_str()));
            }
        }
    }
}

// Reads the folder with the system's own calls and not through the layer, so that a stale listing
// kept by the layer cannot agree with itself. A folder that cannot be opened gives an empty set.
std::set<std::string> NamesOnDisk(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* directory = opendir(folder.c_str()))
    {
        // readdir promises no order; the set makes two listings of the same folder equal whatever
        // order they came in.
        while (dirent* entry = readdir(directory))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        }
        closedir(directory);
    }
    return names;
}

// An exclusive creation and a move's destination take the new name's spelling from the listing
// of the folder they opened, not from a lookup of the path: a name that differs only in case from
// one on disk, whoever made it and whenever, must still be refused, and a folder spelled in
// another case must still be reached, guarded or not.
TEST(PosixNames, ANewNameIsMatchedInTheFolderAsItIsNow)
{
    struct Case
    {
        const char* spelled;
        const char* landsAt; // nullptr: refused, nothing changes
    };
    // The refused rows fail for different reasons. "late.dat" collides with LATE.dat, which
    // arrives after the listing was read, "b.DAT" matches two files, "Gone" does not exist and
    // "Item.dat" is no folder. For the accepted ones the folder takes the disk's case and the new
    // name the caller's: "data/new.DAT" lands at "Data/new.DAT".
    const Case cases[] = {
        {"Data/New.dat", "Data/New.dat"}, {"DATA/New.dat", "Data/New.dat"}, {"data/new.DAT", "Data/new.DAT"},
        {"Data/Item.dat", nullptr},       {"Data/ITEM.dat", nullptr},       {"DATA/item.DAT", nullptr},
        {"Data/late.dat", nullptr},       {"Data/b.dat", nullptr},          {"Data/b.DAT", nullptr},
        {"Data/Gone/New.dat", nullptr},   {"Data/Item.dat/x", nullptr},
    };
    // Each of the eleven spellings runs four times, guarded or not and as a creation or a move,
    // since those are different ways to the same decision about a name.
    for (const bool guarded : {false, true})
    {
        for (const bool moving : {false, true})
        {
            for (const Case& c : cases)
            {
                SCOPED_TRACE(std::string(c.spelled) + (guarded ? ", guarded" : "") + (moving ? ", move" : ", create"));
                TempDir dir;
                if (guarded)
                    GuardFolder(dir.Path().c_str());
                Testing::MakeFolders(dir / "Data");
                WriteTextFile(dir / "Data/Item.dat", "item");
                WriteTextFile(dir / "Data/b.dat", "lower");
                WriteTextFile(dir / "Data/B.dat", "upper");
                WriteTextFile(dir / "source", "moved");
                // The folder's listing is taken, then another process adds a name to it.
                ASSERT_EQ(Exists((dir / "data/not-there").c_str()), missing);
                // The name has to come from another process, because the layer in this one could
                // take note of its own changes. The path is handed to the shell as $0, so it needs
                // no quoting inside the script.
                ASSERT_EQ(RunProgram({"sh", "-c", "printf late > \"$0\"", dir / "Data/LATE.dat"}).status, 0);
                // Taken after LATE.dat has been added, so a refused row must leave exactly this
                // set of names.
                const std::set<std::string> before = NamesOnDisk(dir / "Data");
                const std::string spelled = dir / c.spelled;
                bool done = false;
                if (moving)
                {
                    done = Move((dir / "source").c_str(), spelled.c_str());
                }
                else
                {
                    FileHandle* handle = nullptr;
                    done = Open(spelled.c_str(), k_modeCreateNewForWrite, &handle);
                    if (handle)
                    {
                        // "(refused)" can never equal a path, so a handle that should not exist
                        // fails here and is then closed like any other.
                        EXPECT_EQ(handle->path, c.landsAt ? dir / c.landsAt : "(refused)") << "the disk's spelling";
                        uint32_t count = 5;
                        // Writes the same text that the source file holds, so one check of the
                        // contents below serves both the creation and the move.
                        EXPECT_TRUE(WriteAt(handle, "moved", 0, &count, 0));
                        EXPECT_TRUE(Close(handle));
                    }
                }
                EXPECT_EQ(done, c.landsAt != nullptr);
                if (c.landsAt)
                {
                    EXPECT_EQ(ReadTextFile(dir / c.landsAt), "moved");
                    std::set<std::string> expected = before;
                    // Cuts off the five characters of "Data/", with which every accepted place
                    // begins: "Data/new.DAT" becomes "new.DAT".
                    expected.insert(std::string(c.landsAt).substr(5));
                    EXPECT_EQ(NamesOnDisk(dir / "Data"), expected);
                }
                else
                {
                    EXPECT_EQ(NamesOnDisk(dir / "Data"), before);
                    EXPECT_EQ(ReadTextFile(dir / "Data/Item.dat"), "item");
                    EXPECT_EQ(ReadTextFile(dir / "Data/LATE.dat"), "late");
                    EXPECT_EQ(ReadTextFile(dir / "Data/b.dat"), "lower");
                }
                // The source may disappear only through a move that succeeded. Creations never
                // touch it, and a refused move must leave it in place.
                EXPECT_EQ(access((dir / "source").c_str(), F_OK) == 0, !(moving && c.landsAt));
                // Guarded folders outlive the call that registers them, so they are cleared before
                // the next run begins with another temporary folder.
                ClearGuardedFolders();
            }
        }
    }
}

// A free name's check asks the folder's listing before the name itself; what it answers must be
// what the disk holds now, whoever changed the folder since the listing was read.
TEST(PosixNames, AMostlyMissingNameIsAnsweredAsTheDiskHasItNow)
{
    struct Case
    {
        const char* spelled;
        uint32_t kind;
        bool link;
    };
    // A link is reported as a file with the link flag set, whether its target is missing
    // (dangling) or a folder (toSub). "b.DAT" matches both b.dat and B.dat and counts as missing,
    // and so does "gone.dat", whose only match is deleted after the listing was read.
    const Case cases[] = {
        {"Data/none", missing, false},        {"Data/Item.dat", k_kindFile, false},
        {"data/ITEM.DAT", k_kindFile, false}, {"Data/Sub", k_kindFolder, false},
        {"Data/SUB/", k_kindFolder, false},   {"Data/dangling", k_kindFile, true},
        {"Data/toSub", k_kindFile, true},     {"Data/b.dat", k_kindFile, false},
        {"Data/b.DAT", missing, false},       {"Data/late.dat", k_kindFile, false},
        {"Data/gone.dat", missing, false},    {"Data/Missing/x", missing, false},
        {"Data/Item.dat/x", missing, false},  {"DATA/Sub/../none", missing, false},
    };
    TempDir dir;
    Testing::MakeFolders(dir / "Data/Sub");
    WriteTextFile(dir / "Data/Item.dat", "item");
    WriteTextFile(dir / "Data/b.dat", "lower");
    WriteTextFile(dir / "Data/B.dat", "upper");
    WriteTextFile(dir / "Data/Gone.dat", "gone");
    ASSERT_EQ(symlink("nowhere", (dir / "Data/dangling").c_str()), 0);
    ASSERT_EQ(symlink("Sub", (dir / "Data/toSub").c_str()), 0);
    // The listing is taken, then another process adds one name and removes another.
    ASSERT_EQ(ExistsNoFollowMostlyMissing((dir / "Data/not-there").c_str(), nullptr), missing);
    // The && passes on a failure of either step, so the status checked here covers the new file
    // and the removed one.
    ASSERT_EQ(RunProgram({"sh", "-c", "printf late > \"$0/LATE.dat\" && rm \"$0/Gone.dat\"", dir / "Data"}).status, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.spelled);
        // Starts as the opposite of what is expected, so the call has to write the flag in every
        // case, also for a name that is missing.
        bool link = !c.link;
        EXPECT_EQ(ExistsNoFollowMostlyMissing((dir / c.spelled).c_str(), &link), c.kind);
        EXPECT_EQ(link, c.link);
    }
}

// Asks the same questions with and without a FolderProbes object while the disk stands still, and
// requires equal answers. Then it changes the disk to show how long the answers of the probes
// remain in force.
TEST(PosixNames, FolderProbesAnswerAsTheUsualWayDidWhenTheListingWasRead)
{
    TempDir dir;
    Testing::MakeFolders(dir / "Data/Sub");
    Testing::MakeFolders(dir / "Outside");
    WriteTextFile(dir / "Data/Item.dat", "item");
    WriteTextFile(dir / "Data/b.dat", "lower");
    WriteTextFile(dir / "Data/B.dat", "upper");
    WriteTextFile(dir / "Data/Gone.dat", "gone");
    WriteTextFile(dir / "Data/._Item.dat", "sidecar");
    WriteTextFile(dir / "Outside/o.dat", "outside");
    ASSERT_EQ(symlink("nowhere", (dir / "Data/dangling").c_str()), 0);
    ASSERT_EQ(symlink("Sub", (dir / "Data/toSub").c_str()), 0);
    ASSERT_EQ(symlink("Item.dat", (dir / "Data/toItem").c_str()), 0);
    // Leads out of Data, so "Data/out/o.dat" is a name whose folder is itself reached through a
    // link.
    ASSERT_EQ(symlink("../Outside", (dir / "Data/out").c_str()), 0);
    // An ordinary open of a FIFO for writing waits for a reader, so the question whether it is in
    // use has to be answered without getting stuck.
    ASSERT_EQ(mkfifo((dir / "Data/fifo").c_str(), 0666), 0);
    // A running program's file cannot be opened for writing (ETXTBSY): a file in use.
    ASSERT_EQ(RunProgram({"cp", "/bin/sleep", dir / "Data/busy"}).status, 0);
    Testing::BackgroundProgram busy({dir / "Data/busy", "60"});
    // /proc/<pid>/exe points to the program that the process is running. Until the child has
    // replaced itself with the copied one, the link names another file and the copy is not busy
    // yet, hence the wait.
    const std::string image = "/proc/" + std::to_string(busy.Pid()) + "/exe";
    // With an error code passed in, read_symlink returns an empty path on failure instead of
    // throwing, so the wait simply tries again.
    std::error_code error;
    ASSERT_TRUE(Testing::WaitFor([&] { return std::filesystem::read_symlink(image, error).string() == dir / "Data/busy"; },
                                 std::chrono::seconds(30), "the program to run from its file"));
    ASSERT_TRUE(IsInUse((dir / "Data/busy").c_str())) << "the program runs from its file";
    const char* names[] = {"Data/Item.dat", "Data/ITEM.DAT", "Data/b.dat", "Data/B.DAT", "Data/none",
                           "Data/Sub",      "Data/sub",      "Data/dangling", "Data/toSub", "Data/toItem",
                           "Data/fifo",     "Data/busy",     "Data/._Item.dat", "Data/Gone.dat", "data/item.dat",
                           "Data/out/o.dat", "Data/out/none"};
    for (bool guarded : {false, true})
    {
        SCOPED_TRACE(guarded ? "guarded" : "unguarded");
        if (guarded)
            GuardFolder(dir.Path().c_str());
        // A new object for each pass, so that the guarded pass cannot answer from a listing read
        // in the unguarded one.
        FolderProbes probes;
        // Each round asks every name twice in a row, so the second answer comes from the listing.
        for (const char* name : names)
        {
            SCOPED_TRACE(name);
            const std::string path = dir / name;
            bool usualLink = false;
            // The reference answers come from the disk without the probes and are taken just
            // before the probes are asked, so both describe the same state.
            const uint32_t usual = ExistsNoFollow(path.c_str(), &usualLink);
            const bool usualInUse = IsInUse(path.c_str());
            for (int round = 0; round < 2; ++round)
            {
                bool link = !usualLink;
                EXPECT_EQ(ExistsNoFollow(path.c_str(), &link, &probes), usual);
                EXPECT_EQ(link, usualLink);
                EXPECT_EQ(IsInUse(path.c_str(), &probes), usualInUse);
            }
        }
        // The probes answer from the listing as first read: a change since is not seen until they
        // are forgotten. The trial open never wrote anything.
        for (int ask = 0; ask < 2; ++ask)
            EXPECT_EQ(ExistsNoFollow((dir / "Data/Item.dat").c_str(), nullptr, &probes), k_kindFile);
        ASSERT_EQ(RunProgram({"sh", "-c", "rm \"$0/Gone.dat\" && printf late > \"$0/late.dat\"", dir / "Data"}).status, 0);
        EXPECT_EQ(ExistsNoFollow((dir / "Data/Item.dat").c_str(), nullptr, &probes), k_kindFile);
        // A deleted file is still reported as there, and in the next check a new one as missing.
        // Whoever holds probes while the disk changes must expect this and call Forget.
        EXPECT_EQ(ExistsNoFollow((dir / "Data/Gone.dat").c_str(), nullptr, &probes), k_kindFile);
        EXPECT_EQ(ExistsNoFollow((dir / "Data/late.dat").c_str(), nullptr, &probes), missing);
        probes.Forget();
        EXPECT_EQ(ExistsNoFollow((dir / "Data/Gone.dat").c_str(), nullptr, &probes), missing);
        EXPECT_EQ(ExistsNoFollow((dir / "Data/late.dat").c_str(), nullptr, &probes), k_kindFile);
        // The repeated question is what brings the listing into use, so the listing read after
        // Forget has to agree with the first answer.
        EXPECT_EQ(ExistsNoFollow((dir / "Data/Gone.dat").c_str(), nullptr, &probes), missing);
        // Finding out whether a file is in use involves a trial open for writing, so these checks
        // show that the trial neither empties nor changes the file.
        EXPECT_EQ(ReadTextFile(dir / "Data/Item.dat"), "item");
        EXPECT_EQ(ReadTextFile(dir / "Data/b.dat"), "lower");
        // Undoes the change, so that the guarded pass finds the same tree as the first.
        ASSERT_EQ(RunProgram({"sh", "-c", "rm \"$0/late.dat\" && printf gone > \"$0/Gone.dat\"", dir / "Data"}).status, 0);
        ClearGuardedFolders();
    }
    kill(busy.Pid(), SIGKILL); // by its id; Stop then reaps it at once
}

TEST(PosixNames, OverlongPathsAreRefusedBeforeTouchingTheDisk)
{
    TempDir dir;
    // A path whose first 1023 characters name an existing file: cutting it would overwrite it.
    std::string victim = dir.Path() + "/";
    // Each round adds 201 characters and stops at 773 or more, so the length is at most 772 + 201
    // = 973 afterwards. The final name then fills up to 1023 with 50 to 250 letters, which stays
    // under the usual limit of 255 for one component.
    while (victim.size() < 1023 - 250)
        victim += std::string(200, 'd') + "/";
    Testing::MakeFolders(victim);
    victim += std::string(1023 - victim.size(), 'v');
    ASSERT_EQ(victim.size(), 1023u);
    WriteTextFile(victim, "keep");
    WriteTextFile(dir / "src", "new bytes");
    // 1023 + 7 = 1030 characters. Cut at 1023, this would be exactly the path of the victim.
    std::string overlong = victim + "-longer";
    SetLastErrorCode(0);
    // Overwriting is allowed here, so the length of the path is the only thing that can protect
    // the victim.
    EXPECT_FALSE(Copy((dir / "src").c_str(), overlong.c_str(), true));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_FALSE(Move((dir / "src").c_str(), overlong.c_str()));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_FALSE(CreateDirectory(overlong.c_str(), true));
    EXPECT_EQ(ReadTextFile(victim), "keep");
    EXPECT_EQ(ReadTextFile(dir / "src"), "new bytes");

    char buffer[16];
    // The path has 19 characters and needs one more for the terminator, so it does not fit into
    // 16. The call must fail and must not hand back a shortened path that names something else.
    EXPECT_FALSE(MakeAbsolutePath("/a/rather/long/path", buffer, sizeof buffer, false));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    // A size of 2 leaves room for one character and the terminator, so any working folder except
    // the root is too long.
    EXPECT_FALSE(GetWorkingDirectory(buffer, 2));
}

// A sidecar is a second file named "._" plus the name of its file. The layer moves and deletes it
// along with that file although the caller never mentions it.
TEST(PosixMove, RefusesExistingDestinationAndCarriesTheSidecar)
{
    TempDir dir;
    WriteTextFile(dir / "a", "A");
    WriteTextFile(dir / "._a", "fork of a");
    WriteTextFile(dir / "b", "B");
    SetLastErrorCode(0);
    // The source has a sidecar too, and the move below still finds it as "._a", so a refused move
    // leaves the pair together.
    EXPECT_FALSE(Move((dir / "a").c_str(), (dir / "b").c_str()));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_EQ(ReadTextFile(dir / "a"), "A");
    EXPECT_EQ(ReadTextFile(dir / "b"), "B");

    EXPECT_TRUE(Move((dir / "a").c_str(), (dir / "c").c_str()));
    EXPECT_EQ(ReadTextFile(dir / "c"), "A");
    EXPECT_EQ(ReadTextFile(dir / "._c"), "fork of a");
    EXPECT_NE(access((dir / "._a").c_str(), F_OK), 0);

    EXPECT_TRUE(Delete((dir / "c").c_str()));
    EXPECT_NE(access((dir / "._c").c_str(), F_OK), 0) << "the fork goes with its file";
    EXPECT_FALSE(Delete((dir / "c").c_str()));
}

// A move asks the folder's cached listing whether a sidecar is there instead of trying to rename
// one; the listing must then know of every sidecar, whoever made it and whenever, as the rename
// would have found it.
TEST(PosixMove, CarriesTheSidecarWhateverTheListingSawBefore)
{
    struct Case
    {
        const char* what;
        bool listedFirst;    // the folder was searched (and cached) before the sidecar came
        const char* maker;   // "" none, "here" this process, "shell" another process
        const char* to;      // relative to the test folder
    };
    // The rows vary when the sidecar came into being in relation to the listing and who made it.
    // In the rows without one, a listing or the lack of one must not make a sidecar appear.
    const Case cases[] = {
        {"no sidecar, folder listed", true, "", "c"},
        {"no sidecar, folder never listed", false, "", "c"},
        {"sidecar made by this process after the listing", true, "here", "c"},
        {"sidecar made by another process after the listing", true, "shell", "c"},
        {"sidecar made by another process, folder never listed", false, "shell", "c"},
        {"sidecar, move into another listed folder", true, "shell", "other/c"},
        {"no sidecar, move into another listed folder", true, "", "other/c"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Testing::MakeFolders(dir / "other");
        WriteTextFile(dir / "a", "A");
        if (c.listedFirst)
        {
            // Asking for a name that does not exist makes the layer read the folder's listing,
            // here for both the source folder and the other destination folder, before any sidecar
            // is made.
            ASSERT_EQ(Exists((dir / "not-there").c_str()), missing);
            ASSERT_EQ(Exists((dir / "other/not-there").c_str()), missing);
        }
        const std::string maker = c.maker;
        if (maker == "here")
        {
            WriteTextFile(dir / "._a", "fork of a");
        }
        else if (maker == "shell")
        {
            ASSERT_EQ(RunProgram({"sh", "-c", "printf 'fork of a' > \"$0\"", dir / "._a"}).status, 0);
        }
        ASSERT_TRUE(Move((dir / "a").c_str(), (dir / c.to).c_str()));
        EXPECT_EQ(ReadTextFile(dir / c.to), "A");
        const std::string to = c.to;
        const size_t slash = to.rfind('/');
        // Puts "._" in front of the last component: "c" becomes "._c", and "other/c", whose slash
        // is at 5, becomes "other/" + "._" + "c".
        const std::string sidecar =
            dir / (slash == std::string::npos ? "._" + to : to.substr(0, slash + 1) + "._" + to.substr(slash + 1));
        EXPECT_NE(access((dir / "._a").c_str(), F_OK), 0);
        if (maker.empty())
        {
            EXPECT_NE(access(sidecar.c_str(), F_OK), 0);
        }
        else
        {
            EXPECT_EQ(ReadTextFile(sidecar), "fork of a");
        }
    }
}

// In a batch, the sidecars of moves within a listed folder are sought when the batch ends, with
// one look at the folder's changes: every sidecar there by then goes with its file, wherever the
// file's moves took it, and nothing else is made.
TEST(PosixMove, ABatchCarriesEverySidecarWhenItEnds)
{
    struct Case
    {
        const char* what;
        const char* maker;                  // "" none, "here" before the moves, "shell" after them
        std::vector<std::string> moves;     // from, to, from, to, ...
        const char* sidecarAt;              // where the sidecar of "a" ends; "" nowhere
    };
    // In the last row "a" moves to "b" and then "c" moves to "a". The sidecar belongs to the file
    // that was called "a" first, so it has to end as "._b"; pairing it by the final names would
    // leave it wrongly beside the new "a".
    const Case cases[] = {
        {"no sidecar", "", {"a", "c"}, ""},
        {"a sidecar before the move", "here", {"a", "c"}, "._c"},
        {"a sidecar another process made after the move", "shell", {"a", "c"}, "._c"},
        {"one name moved twice", "here", {"a", "b", "b", "c"}, "._c"},
        {"a name moved away and another into its place", "here", {"a", "b", "c", "a"}, "._b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteTextFile(dir / "a", "A");
        WriteTextFile(dir / "c", "C");
        ASSERT_EQ(Exists((dir / "not-there").c_str()), missing); // the folder is listed and watched
        const std::string maker = c.maker;
        if (maker == "here")
        {
            WriteTextFile(dir / "._a", "fork of a");
        }
        {
            // The braces around the batch matter: its end of scope is what triggers the search for
            // sidecars, so the checks have to stand after them.
            SidecarBatch batch;
            for (size_t i = 0; i + 1 < c.moves.size(); i += 2)
            {
                // Every case starts with a file "c", and a move never replaces what is there, so
                // that file has to go before something can be moved to its name.
                if (c.moves[i + 1] == "c")
                {
                    ASSERT_TRUE(Delete((dir / "c").c_str()));
                }
                ASSERT_TRUE(MoveExactNames((dir / c.moves[i]).c_str(), (dir / c.moves[i + 1]).c_str()));
            }
            if (maker == "shell")
            {
                // Made inside the batch but after the moves, when the name "a" is already gone.
                // The sidecar must still be matched with the file that left that name.
                ASSERT_EQ(RunProgram({"sh", "-c", "printf 'fork of a' > \"$0\"", dir / "._a"}).status, 0);
            }
        }
        std::set<std::string> sidecars;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        {
            // rfind with position 0 only matches at the start, so this picks the names that begin
            // with "._".
            if (entry.path().filename().string().rfind("._", 0) == 0)
                sidecars.insert(entry.path().filename().string());
        }
        const std::string at = c.sidecarAt;
        // Compares the whole set, so a sidecar left behind or made in addition fails as well as a
        // missing one.
        EXPECT_EQ(sidecars, at.empty() ? std::set<std::string>{} : std::set<std::string>{at});
        if (!at.empty())
        {
            EXPECT_EQ(ReadTextFile(dir / at), "fork of a");
        }
    }

    // More moves than one look at the changes answers for, every other file with a sidecar.
    const auto numbered = [](const char* prefix, int i)
    {
        std::string name = prefix;
        name += std::to_string(i);
        return name;
    };
    TempDir dir;
    for (int i = 0; i < 600; ++i)
    {
        WriteTextFile(dir / numbered("f", i), "F");
        // Even numbers get a sidecar, which makes 300 of the 600 files. The files without one lie
        // in between, so a mix-up between neighbours shows.
        if (i % 2 == 0)
        {
            WriteTextFile(dir / numbered("._f", i), "fork");
        }
    }
    ASSERT_EQ(Exists((dir / "not-there").c_str()), missing);
    {
        SidecarBatch batch;
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(MoveExactNames((dir / numbered("f", i)).c_str(), (dir / numbered("g", i)).c_str()));
    }
    for (int i = 0; i < 600; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NE(access((dir / numbered("._f", i)).c_str(), F_OK), 0);
        // The old sidecar name must be gone for every number, while the new one must exist for the
        // even numbers only.
        EXPECT_EQ(access((dir / numbered("._g", i)).c_str(), F_OK) == 0, i % 2 == 0);
    }
}

// Takes the place of the no-replace rename and answers as Linux does where a file system does not
// support the flag: -1 with EINVAL. It touches nothing, so whatever moves in those runs is moved
// by the other method.
int RenameFlagRefused(int, const char*, int, const char*)
{
    errno = EINVAL;
    return -1;
}

// A move never takes the place of what is at the destination, whether the kernel's no-replace
// rename does the work or, where a file system refuses the flag, a second name and an unlink (a
// plain rename would silently replace a file, or an empty folder).
TEST(PosixMove, NeverReplacesWithOrWithoutTheNoReplaceFlag)
{
    struct Case
    {
        const char* what;
        const char* from;
        const char* to;
        bool moves;
    };
    // Objects are moved onto things that a plain rename would replace, such as an empty folder by
    // a folder. The dangling link is there because a check that follows links would take its name
    // for free.
    const Case cases[] = {
        {"file onto a file", "f", "g", false},
        {"file onto a folder", "f", "empty", false},
        {"folder onto an empty folder", "d", "empty", false},
        {"folder onto a file", "d", "g", false},
        {"link onto a file", "link", "g", false},
        {"file onto a dangling link", "f", "dangling", false},
        {"file to a free name", "f", "new", true},
        {"folder to a free name", "d", "newd", true},
        {"link to a free name", "link", "newlink", true},
    };
    for (bool refused : {false, true})
    {
        // A null pointer leaves the layer with its own rename call, so the first pass uses the
        // real one and the second the refusing substitute.
        PosixInternal::SetRenameNoReplaceForTesting(refused ? RenameFlagRefused : nullptr);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (refused ? ", flag refused" : ""));
            TempDir dir;
            WriteTextFile(dir / "f", "F");
            WriteTextFile(dir / "g", "G");
            Testing::MakeFolders(dir / "empty");
            Testing::MakeFolders(dir / "d");
            WriteTextFile(dir / "d/inside", "I");
            ASSERT_EQ(symlink("g", (dir / "link").c_str()), 0);
            ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
            struct stat before;
            // lstat describes a link itself and not its target, so the inode comparison below
            // holds for the moved link too.
            ASSERT_EQ(lstat((dir / c.from).c_str(), &before), 0);
            SetLastErrorCode(0);
            EXPECT_EQ(Move((dir / c.from).c_str(), (dir / c.to).c_str()), c.moves);
            struct stat after;
            if (c.moves)
            {
                EXPECT_NE(lstat((dir / c.from).c_str(), &after), 0) << "the old name is gone";
                ASSERT_EQ(lstat((dir / c.to).c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino) << "the same object, not a copy";
                continue;
            }
            EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
            ASSERT_EQ(lstat((dir / c.from).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(ReadTextFile(dir / "g"), "G");
            EXPECT_EQ(ReadTextFile(dir / "d/inside"), "I");
            EXPECT_TRUE(IsDirectory((dir / "empty").c_str()));
            char target[64] = {};
            // 7 is the length of "nowhere": the dangling link still stands at the destination and
            // has not been replaced by the file.
            EXPECT_EQ(readlink((dir / "dangling").c_str(), target, sizeof target - 1), 7);
        }
    }
    // The substitute applies to the whole process, so leaving it in place would change the moves
    // in the tests that follow.
    PosixInternal::SetRenameNoReplaceForTesting(nullptr);
}

// Usually a memory file system with a device number of its own. A rename cannot cross devices, so
// a move to it has to copy and then delete.
constexpr const char* k_shm = "/dev/shm";

// Answers false when either path cannot be examined, so the tests that depend on it are skipped on
// a system without the second folder.
bool OnAnotherVolume(const std::string& here, const char* there)
{
    struct stat a, b;
    return stat(here.c_str(), &a) == 0 && stat(there, &b) == 0 && a.st_dev != b.st_dev;
}

struct DeepTree
{
    const char* folderName;
    int levels;
    bool readOnlyNowAndThen; // a read-only folder every 50 levels, as a game's tree has
    bool fileAtBottom;
};

// Made one level at a time through descriptors, since the tree is deeper than a path can name;
// files stand in the top three folders only.
void MakeDeepTree(const std::string& top, const DeepTree& shape)
{
    // A failed ASSERT in a helper returns from the helper only. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with half a tree.
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    int level = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int at = 0; at < shape.levels && level >= 0; ++at)
    {
        if (at < 3)
        {
            const int file = openat(level, "file", O_WRONLY | O_CREAT | O_EXCL, 0644);
            EXPECT_EQ(write(file, "x", 1), 1);
            close(file);
        }
        // The remainder 7 selects the levels 7, 57, 107 and so on; the last one in a tree of 420
        // levels is 407.
        ASSERT_EQ(mkdirat(level, shape.folderName, shape.readOnlyNowAndThen && at % 50 == 7 ? 0555 : 0755), 0);
        const int next = openat(level, shape.folderName, O_RDONLY | O_DIRECTORY);
        // The parent is closed as soon as its child is open, so the depth of the tree does not add
        // to the number of open descriptors. If the child could not be opened, level becomes -1,
        // the loop ends and the check after it reports the failure.
        close(level);
        level = next;
    }
    ASSERT_GE(level, 0);
    if (shape.fileAtBottom)
    {
        const int bottom = openat(level, "file", O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(bottom, 0);
        close(bottom);
    }
    close(level);
}

TEST(PosixMove, AcrossVolumesCopiesThenDeletesTheSource)
{
    TempDir here;
    if (!OnAnotherVolume(here.Path(), k_shm))
        GTEST_SKIP() << "no second volume";
    // /dev/shm is shared by the whole machine, so the process id in the name keeps two runs at the
    // same time apart.
    std::string target = std::string(k_shm) + "/velmoran-move-" + std::to_string(getpid());
    WriteTextFile(here / "f", "travels");
    WriteTextFile(here / "._f", "fork");
    ASSERT_TRUE(Move((here / "f").c_str(), target.c_str()));
    EXPECT_EQ(ReadTextFile(target), "travels");
    EXPECT_NE(access((here / "f").c_str(), F_OK), 0);
    char sidecar[256];
    std::snprintf(sidecar, sizeof sidecar, "%s/._velmoran-move-%d", k_shm, getpid());
    EXPECT_EQ(ReadTextFile(sidecar), "fork");
    EXPECT_NE(access((here / "._f").c_str(), F_OK), 0);
    // The temporary folder removes only what lies on its own volume; what was moved to the other
    // one has to be deleted here.
    unlink(target.c_str());
    unlink(sidecar);
}

// Two objects must never be left: the copy goes again when the source cannot be deleted.
TEST(PosixMove, AcrossVolumesKeepsOnlyTheSourceWhenItCannotBeDeleted)
{
    TempDir here;
    if (!OnAnotherVolume(here.Path(), k_shm))
        GTEST_SKIP() << "no second volume";
    std::string target = std::string(k_shm) + "/velmoran-stuck-" + std::to_string(getpid());
    WriteTextFile(here / "f", "stays");
    Testing::FaultInjectingFileLayer::Install();
    // Returning true refuses the request with the code stored in *code; false lets it through.
    // Only the deletion of the source is refused, so the layer can still delete the copy it has
    // made.
    Testing::FaultInjectingFileLayer::SetHook(
        [&](const FileStackRequest& request, int32_t* code)
        {
            *code = k_codeFailed;
            return request.operation == k_opDelete && request.path == here / "f";
        });
    SetLastErrorCode(0);
    EXPECT_FALSE(Move((here / "f").c_str(), target.c_str()));
    // The hook refers to local variables of this test, so it is taken out as soon as the move is
    // over.
    Testing::FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_EQ(ReadTextFile(here / "f"), "stays");
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "no copy is left";
}

// A folder goes across volumes as a whole tree, or not at all: what the listing shows of the
// source (kinds, permission bits, link targets, bytes) is what the destination shows afterwards.
TEST(PosixMove, AFolderAcrossVolumesCarriesItsWholeTree)
{
    TempDir here;
    if (!OnAnotherVolume(here.Path(), k_shm))
        GTEST_SKIP() << "no second volume";
    const std::string from = here / "tree";
    const std::string to = std::string(k_shm) + "/velmoran-tree-" + std::to_string(getpid());
    struct Case
    {
        const char* label;
        bool moves;
        uint32_t operation = 0; // refused once, for a path with this end
        const char* pathEnd = "";
        bool destinationThere = false;
        bool pipe = false; // a FIFO in the tree, which has no bytes to copy
    };
    // The rows that fail end in different ways. When the copy is refused or meets a FIFO, nothing
    // may remain at the destination. When only the deletion of a source file is refused, the
    // finished copy stays, because by then parts of the source may already be gone.
    const Case cases[] = {
        {"the whole tree", true},
        {"a destination already there is kept", false, 0, "", true},
        {"a file's copy is refused part-way", false, k_opCopy, "/sub/deep/x"},
        {"a FIFO in the tree refuses the move", false, 0, "", false, true},
        // The copy is whole; what could not be removed stays at the source with it.
        {"the source cannot be removed whole", false, k_opDelete, "tree/sub/deep/x"},
    };
    // Another user's set-id program, moved by root: the copy is root's and grants nothing.
    const bool root = geteuid() == 0;
    constexpr off_t k_sparseSize = 8 << 20;
    Testing::FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The row before may have left a tree on either side, depending on how its move ended, so
        // both are removed first.
        std::filesystem::remove_all(from);
        std::filesystem::remove_all(to);
        for (const char* folder : {"/sub/deep", "/bin", "/empty", "/locked"})
            Testing::MakeFolders(from + folder);
        const std::pair<const char*, const char*> files[] = {
            {"/a", "A"},           {"/._a", "fork of a"},       {"/bin/run", "#!/bin/sh\n"},
            {"/ro", "read only"}, {"/sub/deep/x", "deep"}, {"/locked/inside", "in a read-only folder"},
        };
        for (const auto& [path, text] : files)
            WriteTextFile(from + path, text);
        ASSERT_EQ(symlink("a", (from + "/link").c_str()), 0);
        ASSERT_EQ(symlink("/nonexistent/velmoran", (from + "/dangling").c_str()), 0);
        const std::pair<const char*, mode_t> modes[] = {
            {"", 0750},         {"/a", 0640},      {"/bin/run", 0755}, {"/ro", 0444},         {"/sub", 0700},
            {"/sub/deep", 0711}, {"/sub/deep/x", 0600}, {"/empty", 0701}, {"/locked/inside", 0604}, {"/locked", 0555},
        };
        // The modes come after the files: without root's rights, nothing can be created in /locked
        // once it is 0555, and the text of /ro cannot be written once it is 0444.
        for (const auto& [path, mode] : modes)
            ASSERT_EQ(chmod((from + path).c_str(), mode), 0) << path;
        // One file of two names, and a file mostly of hole.
        ASSERT_EQ(link((from + "/bin/run").c_str(), (from + "/bin/also").c_str()), 0);
        {
            const int sparse = open((from + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(sparse, 0);
            EXPECT_EQ(pwrite(sparse, "head", 4, 0), 4);
            // Together with the four bytes at the start this gives a file of 8 MiB of which only
            // the two ends were written. Everything in between is a hole.
            EXPECT_EQ(pwrite(sparse, "tail", 4, k_sparseSize - 4), 4);
            close(sparse);
        }
        WriteTextFile(from + "/setid-mine", "#!/bin/sh\n");
        ASSERT_EQ(chmod((from + "/setid-mine").c_str(), 04755), 0);
        if (root)
        {
            WriteTextFile(from + "/setid-theirs", "#!/bin/sh\n");
            // The owner is changed before the mode, because on Linux chown clears the set-id bits.
            ASSERT_EQ(chown((from + "/setid-theirs").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod((from + "/setid-theirs").c_str(), 06755), 0);
        }
        if (c.pipe)
        {
            ASSERT_EQ(mkfifo((from + "/sub/pipe").c_str(), 0600), 0);
        }
        if (c.destinationThere)
            WriteTextFile(to, "someone else's");
        std::string expected = Testing::TreeDigests(from);
        // Turns the description of the source into the one expected of the destination by
        // replacing each path prefix. The search goes on behind the inserted text, so that a
        // replacement is not searched again.
        for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
        if (root)
        {
            const size_t theirs = expected.find("setid-theirs f 6755");
            ASSERT_NE(theirs, std::string::npos) << expected;
            // 19 is the length of "setid-theirs f 6755". The copy must show 755, without the
            // set-id bits, while setid-mine, which keeps its owner, is expected to keep its own.
            expected.replace(theirs, 19, "setid-theirs f 755");
        }
        bool refused = false;
        Testing::FaultInjectingFileLayer::SetHook(
            [&](const FileStackRequest& request, int32_t* code)
            {
                // A path may be null and must be tested before a string_view is made of it, which
                // would be undefined behaviour. For rows without a fault the operation is 0, and
                // the check after the move makes sure that nothing was refused in them.
                if (refused || request.operation != c.operation || request.path == nullptr ||
                    !std::string_view(request.path).ends_with(c.pathEnd))
                    return false;
                *code = k_codeFailed;
                // Assigns and returns true, so the fault happens once. The operations with which
                // the layer cleans up afterwards get through, even if they concern the same path.
                return refused = true;
            });
        const std::string sourceBefore = Testing::TreeDigests(from);
        EXPECT_EQ(Move(from.c_str(), to.c_str()), c.moves);
        Testing::FaultInjectingFileLayer::Disarm();
        // Makes sure that the planned fault was really reached; a row whose hook never fired would
        // otherwise prove nothing.
        EXPECT_EQ(refused, c.operation != 0);
        if (c.moves)
        {
            EXPECT_EQ(Testing::TreeDigests(to), expected);
            EXPECT_NE(access(from.c_str(), F_OK), 0) << "the source is gone";
            struct stat run, also, sparse;
            ASSERT_EQ(lstat((to + "/bin/run").c_str(), &run), 0);
            ASSERT_EQ(lstat((to + "/bin/also").c_str(), &also), 0);
            EXPECT_EQ(run.st_ino, also.st_ino) << "one file of two names stays one";
            EXPECT_EQ(run.st_nlink, 2u);
            ASSERT_EQ(lstat((to + "/sparse").c_str(), &sparse), 0);
            EXPECT_EQ(sparse.st_size, k_sparseSize);
            // st_blocks counts units of 512 bytes, so this demands less than 1 MiB of storage for
            // a file of 8 MiB.
            EXPECT_LT(sparse.st_blocks * 512, 1 << 20) << "the hole takes no room";
        }
        else if (c.destinationThere)
        {
            EXPECT_EQ(ReadTextFile(to), "someone else's");
            EXPECT_EQ(Testing::TreeDigests(from), sourceBefore);
        }
        else if (c.operation == k_opCopy || c.pipe)
        {
            EXPECT_NE(access(to.c_str(), F_OK), 0) << "no part of a copy is left";
            EXPECT_EQ(Testing::TreeDigests(from), sourceBefore);
        }
        else
        {
            // The destination is complete, and the file that could not be deleted is still at the
            // source. A single file is treated differently: there the copy is removed again and
            // the source stays.
            EXPECT_EQ(Testing::TreeDigests(to), expected);
            EXPECT_EQ(ReadTextFile(from + "/sub/deep/x"), "deep");
        }
    }
    // Without root's rights, nothing inside a 0555 folder can be deleted, so both are made
    // writable before the trees are removed. The results are ignored because either tree may be
    // gone already.
    chmod((from + "/locked").c_str(), 0755);
    chmod((to + "/locked").c_str(), 0755);
    std::filesystem::remove_all(to);
}

// A tree deeper than the copy's paths reach fails part-way down; all the copy made goes again,
// however deep it went. Its folders are made by paths longer than a file's copy takes, so the
// copy is refused only at the file at its bottom, far below where a removal by path can reach.
TEST(PosixMove, AFailedCopyOfADeepTreeLeavesNothingOfIt)
{
    TempDir here;
    if (!OnAnotherVolume(here.Path(), k_shm))
        GTEST_SKIP() << "no second volume";
    const std::string from = here / "deep";
    const std::string to = std::string(k_shm) + "/velmoran-deep-" + std::to_string(getpid());
    // "/level" has six characters, so the bottom lies 420 * 6 = 2520 characters below the top.
    // That is far beyond the 1030 that the test of overlong paths shows a copy refusing.
    constexpr int k_levels = 420;
    ASSERT_NO_FATAL_FAILURE(MakeDeepTree(
        from, {.folderName = "level", .levels = k_levels, .readOnlyNowAndThen = true, .fileAtBottom = true}));
    EXPECT_FALSE(Move(from.c_str(), to.c_str()));
    EXPECT_NE(access(to.c_str(), F_OK), 0) << "no part of the copy is left";
    // Counts the folders named "level", which leaves out the top folder and the files, so a whole
    // source gives exactly 420.
    const auto count = RunProgram({"sh", "-c", "find '" + from + "' -name level | wc -l"});
    EXPECT_EQ(count.output, std::to_string(k_levels) + "\n") << "the source is whole";
    (void)RunProgram({"rm", "-rf", from, to}); // deeper than std::filesystem can name
}

// A folder moved across volumes by a program short of descriptors: the copy holds one per level
// and fails part-way down a deep tree, and its removal, whose need does not grow with the depth,
// leaves nothing of it; with enough the tree moves whole.
TEST(PosixMove, AFailedCopyShortOfDescriptorsLeavesNothingOfIt)
{
#ifdef VELMORAN_SANITIZED
    // The sanitizers' own checks open descriptors and end the run when none is left.
    GTEST_SKIP() << "a sanitizer's runtime cannot run short of descriptors";
#endif
    TempDir here;
    if (!OnAnotherVolume(here.Path(), k_shm))
        GTEST_SKIP() << "no second volume";
    const std::string from = here / "from";
    const std::string to = std::string(k_shm) + "/velmoran-short-" + std::to_string(getpid());
    // The command line below names only this folder, so the destination on the other volume is
    // left in a file inside it.
    WriteTextFile(here / "to", to + "\n");
    constexpr int k_levels = 200;
    // The result keeps the newline that wc prints, which is why the comparisons below add one to
    // the expected number.
    const auto levelsBelow = [](const std::string& top)
    { return RunProgram({"sh", "-c", "find '" + top + "' -name d -type d | wc -l"}).output; };
    // Short names, so the paths stay within what a copy takes, and files near the top only: below,
    // the copy meets the limit at a folder of its own.
    ASSERT_NO_FATAL_FAILURE(MakeDeepTree(
        from, {.folderName = "d", .levels = k_levels, .readOnlyNowAndThen = false, .fileAtBottom = false}));
    // The tree has 200 levels, and a limit of 206 is still too low: besides one descriptor a
    // level, the process needs some for its standard streams and its other work. 600 leaves
    // plenty.
    const struct
    {
        int limit;
        bool moves;
    } rows[] = {{32, false}, {100, false}, {206, false}, {600, true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE("--nofile=" + std::to_string(row.limit));
        // Runs as a program of its own, so that the limit set by prlimit does not affect the test
        // itself or the tools it uses to check the outcome.
        const Testing::ProgramResult run =
            RunProgram({"prlimit", "--nofile=" + std::to_string(row.limit), VELMORAN_CRASH_DRIVER, "--scenario",
                        "move-folder", "--tree", here.Path(), "--kill-at", "0"},
                       {.seconds = 120});
        // The driver is expected to end with 0 when the tree moved and with 4 when the move
        // failed. A crash gives neither, so it cannot be mistaken for a refused move.
        EXPECT_EQ(run.status, row.moves ? 0 : 4) << run.output;
        if (row.moves)
        {
            EXPECT_EQ(levelsBelow(to), std::to_string(k_levels) + "\n") << "the copy is whole";
            EXPECT_NE(access(from.c_str(), F_OK), 0) << "the source is gone";
            continue;
        }
        EXPECT_NE(access(to.c_str(), F_OK), 0)
            << "left of the copy: " << levelsBelow(to) << RunProgram({"sh", "-c", "find '" + to + "' | wc -l"}).output;
        EXPECT_EQ(levelsBelow(from), std::to_string(k_levels) + "\n") << "the source is whole";
        (void)RunProgram({"rm", "-rf", to}); // the next row starts without it
    }
    (void)RunProgram({"rm", "-rf", from, to});
}

TEST(PosixCopy, CopiesBytesRefusesSelfAndDeletesPartialOnFault)
{
    TempDir dir;
    WriteTextFile(dir / "empty", "");
    EXPECT_TRUE(Copy((dir / "empty").c_str(), (dir / "empty2").c_str(), false));
    EXPECT_EQ(ReadTextFile(dir / "empty2"), "");
    // The destination exists now and the last argument forbids replacing it, so the open of the
    // destination is what fails.
    EXPECT_FALSE(Copy((dir / "empty").c_str(), (dir / "empty2").c_str(), false)) << "no overwrite";
    EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
    SetLastErrorCode(0);
    EXPECT_FALSE(Copy((dir / "missing").c_str(), (dir / "x").c_str(), true));
    EXPECT_EQ(GetLastErrorCode(), k_codeNotFound);

    WriteTextFile(dir / "self", "mine");
    // The two paths differ as text but name the same file, so comparing the strings is not enough.
    // Overwriting is allowed, and without the refusal the file could be emptied before it had been
    // read.
    EXPECT_FALSE(Copy((dir / "self").c_str(), (dir.Path() + "/./self").c_str(), true));
    EXPECT_EQ(ReadTextFile(dir / "self"), "mine") << "copying a file onto itself must not empty it";

    // Two chunks of data, so the second write fails after the first one landed (a hole would
    // take no write).
    std::string big = dir / "big";
    // Taking four bytes off and adding "tail" makes the file exactly 11 MiB and gives it an end
    // that can be told from the rest.
    WriteTextFile(big, std::string(11 * 1024 * 1024 - 4, 'b') + "tail");
    EXPECT_TRUE(Copy(big.c_str(), (dir / "copy").c_str(), false));
    EXPECT_EQ(ReadTextFile(dir / "copy"), ReadTextFile(big));

    Testing::FaultInjectingFileLayer::Install();
    Testing::FaultInjectingFileLayer::FailNth(k_opWriteAt, 2, 128);
    SetLastErrorCode(0);
    EXPECT_FALSE(Copy(big.c_str(), (dir / "partial").c_str(), true));
    // Two calls, the second of which failed: the copy neither repeats the write nor goes on with
    // the next chunk.
    EXPECT_EQ(Testing::FaultInjectingFileLayer::CallCount(k_opWriteAt), 2u);
    EXPECT_EQ(GetLastErrorCode(), 128) << "the failing write's code is the answer";
    EXPECT_NE(access((dir / "partial").c_str(), F_OK), 0) << "the partial destination is deleted";
    Testing::FaultInjectingFileLayer::Disarm();

    // The destination's close is the copy's last write: when it fails, so does the copy.
    FileHandle* unclosed = nullptr;
    Testing::FaultInjectingFileLayer::SetHook(
        [&](const FileStackRequest& request, int32_t* code)
        {
            if (request.operation != k_opClose || request.handle == nullptr || request.handle->path == nullptr ||
                !std::string_view(request.handle->path).ends_with("/unclosed"))
                return false;
            // The refused close never reaches the real layer, so the descriptor stays open. The
            // test keeps the handle to close it itself, which works only after the hook has been
            // removed.
            unclosed = request.handle;
            *code = 130;
            return true;
        });
    SetLastErrorCode(0);
    EXPECT_FALSE(Copy((dir / "self").c_str(), (dir / "unclosed").c_str(), true));
    Testing::FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(GetLastErrorCode(), 130) << "the close's code is the answer";
    EXPECT_NE(access((dir / "unclosed").c_str(), F_OK), 0) << "a copy whose close failed is deleted";
    ASSERT_NE(unclosed, nullptr);
    EXPECT_TRUE(Close(unclosed)) << "the refused close left the handle open";
}

TEST(PosixCopy, AFileSizeLimitMidwayFailsWithTheWritesCodeAndDeletesThePart)
{
    TempDir dir;
    std::string source = dir / "source";
    std::string contents(3 * 1024 * 1024, 'x');
    contents.replace(contents.size() - 4, 4, "tail");
    WriteTextFile(source, contents);
    // The same copy succeeds first without a limit, so the failure in the child can only come from
    // the limit.
    EXPECT_TRUE(Copy(source.c_str(), (dir / "whole").c_str(), false));
    EXPECT_EQ(ReadTextFile(dir / "whole"), contents);

    // The limit applies to the child alone; each exit status names one broken promise.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // By default, writing beyond the limit kills the process with SIGXFSZ. With the signal
        // ignored, the write fails with EFBIG and the layer gets the chance to clean up.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 1024 * 1024;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(10);
        SetLastErrorCode(0);
        if (Copy(source.c_str(), (dir / "part").c_str(), true))
            _exit(11);
        if (GetLastErrorCode() != CodeFromErrno(EFBIG))
            _exit(12);
        // The child leaves through _exit on every path, so no destructors run in it. Otherwise its
        // copy of the temporary folder object would delete the folder that the parent still needs.
        _exit(access((dir / "part").c_str(), F_OK) == 0 ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means that every promise was kept. 10 stands for a limit that could not be set, 11 for a
    // copy that succeeded in spite of it, 12 for another error code and 13 for a partial file left
    // behind.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadTextFile(source), contents);
}

TEST(PosixDirectories, CreateRecursiveAndRemove)
{
    TempDir dir;
    Testing::MakeFolders(dir / "a");
    EXPECT_TRUE(CreateDirectory((dir / "a/b/c").c_str(), true));
    EXPECT_TRUE(IsDirectory((dir / "a/b/c").c_str()));
    EXPECT_TRUE(CreateDirectory((dir / "a/b/c/").c_str(), true)) << "an existing folder is fine";
    EXPECT_TRUE(CreateDirectory((dir / "a/b/c").c_str(), false));
    WriteTextFile(dir / "a/file", "");
    SetLastErrorCode(0);
    // A file stands where the path needs a folder. Creating parents must not replace it, and the
    // read further down shows that it is still there.
    EXPECT_FALSE(CreateDirectory((dir / "a/file/c").c_str(), true));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_FALSE(CreateDirectory((dir / "x/y").c_str(), false)) << "no parents without recursion";
    // Asked for a new folder (the third argument), an existing one is never taken as ours.
    EXPECT_FALSE(CreateDirectory((dir / "a/b/c").c_str(), false, 1));
    EXPECT_FALSE(CreateDirectory((dir / "a/b/c/").c_str(), true, 1));
    EXPECT_FALSE(CreateDirectory((dir / "a/file").c_str(), false, 1));
    EXPECT_EQ(ReadTextFile(dir / "a/file"), "");
    EXPECT_TRUE(CreateDirectory((dir / "a/b/new").c_str(), false, 1));
    // "a" exists while "n1" and "n2" do not. The demand for a new folder concerns the last
    // component only, with or without a slash at the end.
    EXPECT_TRUE(CreateDirectory((dir / "a/n1/n2/").c_str(), true, 1)) << "existing parents are fine";
    EXPECT_TRUE(IsDirectory((dir / "a/n1/n2").c_str()));
    EXPECT_FALSE(RemoveDirectory((dir / "a/b").c_str())) << "not empty";
    // The folder "c" is empty and goes, whereas its parent "b" was refused just before because it
    // still has entries: removal is not recursive.
    EXPECT_TRUE(RemoveDirectory((dir / "a/b/c").c_str()));
    EXPECT_FALSE(IsDirectory((dir / "a/b/c").c_str()));
}

TEST(PosixPaths, RootCharsAndAbsolutePathTable)
{
    struct RootCase
    {
        const char* path;
        uint32_t chars;
    };
    // Everything up to and including the separator after the disk's name counts, so
    // "/Volumes/Disk/" gives 14. "/Volumes/Disk" has only 13 characters and gives 14 as well, so
    // the result can be one more than the length of the path. The folder's name is matched without
    // regard to case, but only as a whole: "/Volumesx" is an ordinary root path.
    for (const RootCase& c : std::initializer_list<RootCase>{{"x/y", 0},
                                                             {"/x", 1},
                                                             {"\\x", 1},
                                                             {"/volumes/Disk/a", 14},
                                                             {"/Volumes/Disk", 14},
                                                             {"/Volumesx/Disk", 1},
                                                             {"", 0}})
        EXPECT_EQ(GetRootChars(c.path), c.chars) << c.path;
    EXPECT_TRUE(IsAbsolutePath("\\x"));
    EXPECT_FALSE(IsAbsolutePath("x/"));

    // The working folder belongs to the whole process. It is remembered here and restored at the
    // end, while the temporary folder still exists.
    char saved[1024];
    ASSERT_TRUE(GetWorkingDirectory(saved, sizeof saved));
    TempDir dir;
    Testing::MakeFolders(dir / "w");
    ASSERT_TRUE(SetWorkingDirectory((dir / "w").c_str()));
    char cwd[1024];
    // Asked for and not put together from the temporary folder's path, because the system reports
    // the working folder with its links resolved.
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    struct AbsoluteCase
    {
        const char* path;
        std::string expected;
    };
    // "." and doubled separators disappear, and a ".." followed by another component removes the
    // one before it: "/x/y/../z" becomes "/x/z". A ".." at the very start or the very end stays as
    // it is, and a "." at the end leaves its separator behind, so "/x//y/." gives "/x/y/".
    const AbsoluteCase cases[] = {
        {"a/./b/../c", std::string(cwd) + "/a/c"},
        {"/x//y/.", "/x/y/"},
        {"/../x", "/../x"},
        {"\\x\\y\\..\\z", "/x/z"},
        {"/a/b/..", "/a/b/.."},
        {"/a/./b/", "/a/b/"},
    };
    for (const AbsoluteCase& c : cases)
    {
        char buffer[1024];
        EXPECT_TRUE(MakeAbsolutePath(c.path, buffer, sizeof buffer, false)) << c.path;
        EXPECT_EQ(buffer, c.expected) << c.path;
    }
    ASSERT_TRUE(SetWorkingDirectory(saved));
}

// The last argument decides whether links are resolved. Without it the result must equal that of
// realpath -s, which works on the text alone, and with it that of plain realpath. -m allows
// components that do not exist in both.
TEST(PosixPaths, MakeAbsolutePathAgreesWithRealpath)
{
    TempDir dir;
    Testing::MakeFolders(dir / "real/sub");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    // A link with an absolute target inside a linked tree: resolving it has to start again from
    // the root and then still add the missing rest of the path.
    ASSERT_EQ(symlink((dir / "real/sub").c_str(), (dir / "real/abs").c_str()), 0);
    const std::vector<std::string> paths = {
        dir / "link/sub/file", dir / "link/./sub//x", dir / "real/abs/missing/deeper",
        dir / "link",          dir / "a/../link/sub", dir / "link/missing",
    };
    for (const std::string& path : paths)
    {
        char buffer[1024];
        ASSERT_TRUE(MakeAbsolutePath(path.c_str(), buffer, sizeof buffer, false));
        EXPECT_EQ(buffer, Trim(RunProgram({"realpath", "-s", "-m", path}).output)) << path;
        ASSERT_TRUE(MakeAbsolutePath(path.c_str(), buffer, sizeof buffer, true));
        EXPECT_EQ(buffer, Trim(RunProgram({"realpath", "-m", path}).output)) << path;
    }
}

TEST(PosixInfo, FileInformationAgreesWithStat)
{
    TempDir dir;
    WriteTextFile(dir / "file", std::string(1234, 'z'));
    Testing::MakeFolders(dir / "folder");
    for (const char* name : {"file", "folder"})
    {
        std::string path = dir / name;
        FileInfo info{};
        ASSERT_TRUE(GetFileInfo(path.c_str(), &info));
        std::istringstream expected(RunProgram({"stat", "-c", "%s %Y %F", path}).output);
        int64_t size = 0;
        int64_t seconds = 0;
        std::string type;
        expected >> size >> seconds;
        // The type can contain a space, as in "regular file", so the rest of the line is taken as
        // a whole once the blank before it has been skipped.
        std::getline(expected >> std::ws, type);
        bool folder = type == "directory";
        // The size is compared for the file only; what a folder reports as its size depends on the
        // file system.
        if (!folder)
        {
            EXPECT_EQ(info.size, size);
        }
        // The layer counts nanoseconds from the start of 2000, UTC, which is 946684800 seconds
        // after the Unix epoch. A stat time of 946685800 becomes 1000 seconds, or 1000000000000.
        // The expected value has whole seconds only, so the layer must drop the fraction.
        EXPECT_EQ(info.modificationTime, (seconds - 946684800) * 1000000000LL);
        EXPECT_EQ(info.firstTime, info.modificationTime);
        EXPECT_EQ(info.kind, folder ? k_kindFolder : k_kindFile);
        EXPECT_EQ(info.attributes, folder ? k_attributeFolder : k_attributeFile);
        EXPECT_EQ(info.regular, folder ? 0u : 1u);
        // Information asked for by path carries no name, whereas the information of an open handle
        // points to the handle's path.
        EXPECT_EQ(info.name, nullptr);
    }
    FileInfo info{};
    SetLastErrorCode(0);
    EXPECT_FALSE(GetFileInfo((dir / "missing").c_str(), &info));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
}

// A file an exclusive open has just made is not asked about at once; what its handle reports when
// asked must still be what the system says.
TEST(PosixInfo, ANewExclusiveFileReportsWhatStatSays)
{
    TempDir dir;
    const std::string path = dir / "new";
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), k_modeCreateNewForWrite, &handle));
    // The kind is known from the creation and is there before anything is asked. Size and time are
    // compared only after GetHandleFileInfoPtr, the call that has to supply them.
    EXPECT_EQ(handle->info.kind, k_kindFile);
    const FileInfo* info = GetHandleFileInfoPtr(handle);
    ASSERT_NE(info, nullptr);
    std::istringstream expected(RunProgram({"stat", "-c", "%s %Y", path}).output);
    int64_t size = -1;
    int64_t seconds = 0;
    expected >> size >> seconds;
    EXPECT_EQ(info->size, size);
    EXPECT_EQ(info->modificationTime, (seconds - 946684800) * 1000000000LL);
    EXPECT_TRUE(Close(handle));
    EXPECT_FALSE(Open(path.c_str(), k_modeCreateNewForWrite, &handle)) << "the name is taken now";
}

TEST(PosixInfo, FreeSpaceAgreesWithDfAndClimbsToAnExistingFolder)
{
    TempDir dir;
    auto df = [](const std::string& path)
    {
        // -B1 makes df print bytes. Its output is a heading followed by the number, so the first
        // word is read and ignored.
        std::istringstream lines(RunProgram({"df", "-B1", "--output=avail", path}).output);
        std::string header;
        uint64_t available = 0;
        lines >> header >> available;
        return available;
    };
    uint64_t ours = GetFreeSpace(dir.Path().c_str());
    uint64_t theirs = df(dir.Path());
    // Other engineers write to this disk at the same time: allow 256 MiB of drift.
    EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(theirs), 256.0 * 1024 * 1024);
    // None of the three last components exists, so the answer has to come from the nearest folder
    // above that does, which is the temporary folder itself.
    uint64_t deeper = GetFreeSpace((dir / "missing/deeper/file").c_str());
    EXPECT_NEAR(static_cast<double>(deeper), static_cast<double>(ours), 256.0 * 1024 * 1024);
    EXPECT_GT(GetFreeSpace("/missing-top-level-folder"), 0u) << "answered for the root";
    SetLastErrorCode(0);
    // A relative name without a separator has no folder above it to climb to, so the answer is 0
    // together with an error code.
    EXPECT_EQ(GetFreeSpace("no-separator-missing"), 0u);
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_EQ(GetFreeSpace(""), 0u);
}

namespace
{

struct Listing
{
    std::set<std::string> files;
    std::set<std::string> folders;
};

// Sorts the entry by its folder flag into the Listing that the caller passed as context. Sets are
// used because the order of a folder's entries is not fixed.
bool Collect(const ProcessDirRecord* record)
{
    auto* listing = static_cast<Listing*>(record->context);
    (record->folderFlag ? listing->folders : listing->files).insert(record->name);
    return true;
}

} // namespace

TEST(PosixProcessDir, ListingAgreesWithFindAndClassifiesLinks)
{
    TempDir dir;
    std::string root = dir / "root";
    Testing::MakeFolders(root + "/folder");
    WriteTextFile(root + "/file", "");
    WriteTextFile(root + "/._file", "fork");
    ASSERT_EQ(symlink("folder", (root + "/folderlink").c_str()), 0);
    ASSERT_EQ(symlink("file", (root + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);

    std::set<std::string> found;
    // find reports the names independently of the layer. The two depth options limit it to the
    // direct entries of the folder, and %f prints them without their path.
    std::istringstream lines(
        RunProgram({"find", root, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\n"}).output);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("._", 0) != 0) // sidecars are hidden with their files
            found.insert(line);
    }

    Listing links;
    // With flag 1 links are not followed. The link to a folder and the dangling one therefore
    // count as files, and the union of both sets must contain everything that find saw.
    EXPECT_TRUE(ProcessDir(root.c_str(), &links, Collect, 1));
    std::set<std::string> all = links.files;
    all.insert(links.folders.begin(), links.folders.end());
    EXPECT_EQ(all, found);
    EXPECT_EQ(links.folders, (std::set<std::string>{"folder"}));

    Listing followed;
    // With flag 0 the target decides: "folderlink" becomes a folder and "filelink" a file, while a
    // link without a target has no kind and is left out.
    EXPECT_TRUE(ProcessDir(root.c_str(), &followed, Collect, 0));
    EXPECT_EQ(followed.folders, (std::set<std::string>{"folder", "folderlink"}));
    EXPECT_EQ(followed.files, (std::set<std::string>{"file", "filelink"})) << "a dangling link is skipped";

    Listing none;
    EXPECT_FALSE(ProcessDir((dir / "missing").c_str(), &none, Collect, 0));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    WriteTextFile(root + "/folder/inside", "");
    Listing throughLink;
    EXPECT_TRUE(ProcessDir((root + "/folderlink").c_str(), &throughLink, Collect, 1)) << "as opendir does";
    EXPECT_EQ(throughLink.files, (std::set<std::string>{"inside"}));
    // The trailing slash is deliberate: it makes the system resolve the link, so a check of the
    // last component alone would see a real folder and walk into it.
    EXPECT_FALSE(ProcessDir((root + "/folderlink/").c_str(), &none, Collect,
                            k_processDirLinksAsFiles | k_processDirFolderNotLink))
        << "a walk that deletes never goes through a link";
    // The same listing was passed to both refused walks, so an entry reported before either
    // refusal would show here.
    EXPECT_TRUE(none.files.empty());
}

TEST(PosixProcessDir, EntriesOfUnreportedTypeAreClassifiedFromTheirStatus)
{
    // Some file systems list every entry as DT_UNKNOWN; those entries must not vanish from
    // listings (a tree removal would then leave them behind and fail).
    TempDir dir;
    std::string root = dir / "root";
    Testing::MakeFolders(root + "/folder");
    WriteTextFile(root + "/file", "");
    ASSERT_EQ(symlink("folder", (root + "/folderlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct Case
    {
        const char* name;
        int followingLinks; // flags 0
        int linksAsFiles;   // flags 1
    };
    // 1 stands for a folder, 0 for a file and -1 for an entry to leave out. "folderlink" is 1 when
    // links are followed and 0 when they count as files, and "dangling" goes from -1 to 0. "gone"
    // was never made and plays an entry that vanished after it was listed.
    for (const Case& entry : {Case{"file", 0, 0}, Case{"folder", 1, 1}, Case{"folderlink", 1, 0},
                              Case{"dangling", -1, 0}, Case{"pipe", -1, -1}, Case{"gone", -1, -1}})
    {
        EXPECT_EQ(PosixInternal::ClassifyEntry(folder, root.c_str(), entry.name, DT_UNKNOWN, 0),
                  entry.followingLinks)
            << entry.name;
        EXPECT_EQ(PosixInternal::ClassifyEntry(folder, root.c_str(), entry.name, DT_UNKNOWN, 1),
                  entry.linksAsFiles)
            << entry.name;
    }
    close(folder);
}

TEST(PosixAttributes, ReadOnlyAndModificationTime)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteTextFile(path, "x");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1001, &handle));
    FileStackRequest request;
    request.operation = k_opSetAttributes;
    request.handle = handle;
    request.path = path.c_str();
    // Points into the request itself, so a plain copy of this request would still refer to the
    // storage of the first one.
    request.info = &request.infoStorage;
    request.infoStorage.attributes = k_attributeReadOnly;
    request.infoStorage.modificationTime = 1000 * 1000000000LL; // 2000-01-01 00:16:40 UTC
    // The two bits select what is applied: 0x20000000 the permission from attributes, 0x08000000
    // the modification time. A bit is cleared once its change is made, so the mask comes back as 0
    // when everything was done.
    request.attributeMask = 0x08000000 | 0x20000000;
    EXPECT_TRUE(Dispatch(&request));
    EXPECT_EQ(request.attributeMask, 0u);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    EXPECT_EQ(status.st_mtime, 946684800 + 1000);

    request.infoStorage.attributes = 0;
    // The mask has to be filled again because the call before cleared it. Without the read-only
    // attribute the same permission bit now makes the file writable again.
    request.attributeMask = 0x20000000 | 0x1;
    EXPECT_FALSE(Dispatch(&request)) << "an unknown bit makes the answer false";
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & 0200, 0u) << "the known bit is still done";
    EXPECT_TRUE(Close(handle));

    // A permission change never reaches through a symbolic link to its target.
    std::string link = dir / "link";
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    // Without a handle the request works on the path, and this path is the link.
    request.handle = nullptr;
    request.path = link.c_str();
    request.infoStorage.attributes = k_attributeReadOnly;
    request.attributeMask = 0x20000000;
    EXPECT_FALSE(Dispatch(&request));
    // The bit stays set because its change was not made, so the caller can read from the mask what
    // is still undone.
    EXPECT_EQ(request.attributeMask, 0x20000000u);
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & 0200, 0u) << "the target stays writable";
}

TEST(PosixInUse, RunningExecutableCountsAsInUse)
{
    TempDir dir;
    WriteTextFile(dir / "plain", "x");
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    // readlink does not terminate what it writes. One byte of the buffer was held back for the
    // zero that is set here.
    self[length] = 0;
    EXPECT_TRUE(IsInUse(self)) << "writing a running program fails with ETXTBSY";
    SetLastErrorCode(0);
    EXPECT_FALSE(IsInUse((dir / "plain").c_str()));
    // A plain "no" also sets an error code, so the code by itself does not show that the question
    // could not be answered.
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_FALSE(IsInUse(dir.Path().c_str())) << "a folder is not a file in use";
    EXPECT_FALSE(IsInUse(nullptr));
    // The question must leave the file as it was, though it is decided by whether the file could
    // be opened for writing.
    EXPECT_EQ(ReadTextFile(dir / "plain"), "x");
}
