// Permission failures need an unprivileged user, and CI runs as root: as root this test prepares
// the files and runs its own binary again as "nobody" for the checks.
#include "core/Error.h"
#include "core/File.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// Set only for the second run: its presence tells the binary that it is the unprivileged child,
// and its value is the folder to check.
constexpr const char* k_dirVariable = "VELMORAN_PERMISSION_TEST_DIR";

void Prepare(const std::string& root)
{
    WriteTextFile(root + "/readonly", "fixed");
    chmod((root + "/readonly").c_str(), 0444);
    Testing::MakeFolders(root + "/sealed");
    WriteTextFile(root + "/sealed/f", "stays");
    // The file itself is writable by everyone, so only the folder's mode stands in the way:
    // deleting an entry needs write access to the folder. The folder is sealed last, because an
    // unprivileged user could not create the file in it afterwards.
    chmod((root + "/sealed/f").c_str(), 0666);
    chmod((root + "/sealed").c_str(), 0555);
    Testing::MakeFolders(root + "/closed");
    chmod((root + "/closed").c_str(), 0000);
}

// Must not run as root, which is not held back by mode bits, so the refusals expected here would
// not come. The last error code is cleared before several calls so that an earlier failure's code
// cannot pass for theirs.
void Check(const std::string& root)
{
    std::string readonly = root + "/readonly";
    FileHandle* handle = nullptr;
    SetErrorChain(nullptr);
    EXPECT_FALSE(Open(readonly.c_str(), k_modeWriteExisting, &handle));
    EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
    ASSERT_NE(GetErrorChain(), nullptr);
    EXPECT_EQ(std::string(GetErrorChain()->m_message), "Posix Open - " + readonly);
    EXPECT_TRUE(IsInUse(readonly.c_str())) << "a file that cannot be opened for writing is in use";
    // The source is readable and overwriting is allowed, so the refusal comes from the target,
    // whose bytes must survive.
    EXPECT_FALSE(Copy((root + "/sealed/f").c_str(), readonly.c_str(), true));
    EXPECT_EQ(GetLastErrorCode(), k_codeOpenRefused);
    EXPECT_EQ(ReadTextFile(readonly), "fixed");

    std::string sealed = root + "/sealed";
    EXPECT_FALSE(Delete((sealed + "/f").c_str()));
    EXPECT_FALSE(CreateDirectory((sealed + "/new").c_str(), false));
    SetLastErrorCode(0);
    EXPECT_FALSE(CreateDirectory((sealed + "/new/deeper").c_str(), true));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
    EXPECT_FALSE(RemoveDirectoryTree(sealed.c_str()));
    EXPECT_EQ(ReadTextFile(sealed + "/f"), "stays");

    SetLastErrorCode(0);
    EXPECT_FALSE(
        ProcessDir((root + "/closed").c_str(), nullptr, [](const ProcessDirRecord*) { return true; }, 0));
    EXPECT_EQ(GetLastErrorCode(), k_codeFailed);

    // A move to another volume whose source cannot be deleted must not leave two copies.
    struct stat here, shm;
    if (stat(root.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        access("/dev/shm", W_OK) == 0)
    {
        // The process id keeps runs at the same time from sharing a target.
        std::string target = "/dev/shm/velmoran-permission-" + std::to_string(getpid());
        SetLastErrorCode(0);
        EXPECT_FALSE(Move((sealed + "/f").c_str(), target.c_str()));
        EXPECT_EQ(GetLastErrorCode(), k_codeFailed);
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "the copy is removed again";
        EXPECT_EQ(ReadTextFile(sealed + "/f"), "stays");
    }
}

} // namespace

TEST(FilePermissions, FailuresAsAnUnprivilegedUser)
{
    // The child enters here, checks the folder its parent prepared and builds none of its own.
    if (const char* dir = std::getenv(k_dirVariable))
    {
        ASSERT_NE(geteuid(), 0u);
        Check(dir);
        return;
    }
    TempDir dir(true);
    std::string root = dir / "work";
    Testing::MakeFolders(root);
    chmod(root.c_str(), 0777);
    Prepare(root);
    // Without root there is no need to change user, so the checks run in this process.
    if (geteuid() != 0)
    {
        Check(root);
        return;
    }
    Testing::ProgramResult result =
        Testing::RunTestAsNobody(dir, "FilePermissions.FailuresAsAnUnprivilegedUser", k_dirVariable, root);
    // The child's failed checks reach the parent only as its exit status, so its output is shown
    // with them.
    EXPECT_EQ(result.status, 0) << result.output;
}
