// Where a fresh install is offered, and the writability probe behind it, on real folders. The
// probe's answer is checked against mkdir(1) run as the same user, as nobody for the folders only
// another user's rights refuse (CI runs as root, whom no mode refuses).
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include "core/Time.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace Velmoran::Testing;

constexpr const char* k_nobodyVariable = "VELMORAN_INSTALL_LOCATION_AS_NOBODY";

// Everything below the folder, as find(1) lists it.
std::string Listing(const std::string& folder)
{
    return RunProgram({"find", folder, "-mindepth", "1"}, {.error = "/dev/null"}).output;
}

// What mkdir(1) says of a folder made inside it (removed again).
bool MkdirSays(const std::string& folder)
{
    const std::string probe = folder + "/probe";
    const bool made = RunProgram({"mkdir", probe}, {.error = "/dev/null"}).status == 0;
    if (made)
        rmdir(probe.c_str());
    return made;
}

class HomeOverride
{
public:
    explicit HomeOverride(const std::string& home)
    {
        const char* old = std::getenv("HOME");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride()
    {
        if (m_had)
            setenv("HOME", m_old.c_str(), 1);
        else
            unsetenv("HOME");
    }
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// The folders of the nobody run, named by what they are; made by root in a shared folder.
struct Folder
{
    const char* name;
    mode_t mode;
    bool ownedByNobody;
};
constexpr Folder k_folders[] = {
    {"own-0755", 0755, true},     {"root-0755", 0755, false},   {"root-0777", 0777, false},
    {"root-1777", 01777, false},  {"root-0733", 0733, false},   {"own-0644", 0644, true},
    {"own-0555", 0555, true},     {"root-0555", 0555, false},
};

void CheckFoldersAgainstMkdir(const std::string& root)
{
    for (const Folder& folder : k_folders)
    {
        const std::string path = root + "/" + folder.name;
        SCOPED_TRACE(path);
        const std::string before = Listing(path);
        EXPECT_EQ(InstallerIsFolderWritable(path), MkdirSays(path));
        EXPECT_EQ(InstallerIsFolderWritable(ToInternalPath(path) + "\\"), MkdirSays(path));
        EXPECT_EQ(Listing(path), before) << "the probe left something behind";
    }
    EXPECT_FALSE(InstallerIsFolderWritable(root + "/missing"));
    EXPECT_FALSE(InstallerIsFolderWritable(root + "/a-file"));
}

// As nobody: a home whose Games folder cannot be written, then one that cannot be written itself.
void CheckLocationsAsNobody(const std::string& root)
{
    {
        const HomeOverride home(root + "/own-0755");
        ASSERT_EQ(mkdir((root + "/own-0755/Games").c_str(), 0555), 0);
        EXPECT_EQ(FindBaseInstallLocation(), ToInternalPath(root) + "\\own-0755\\");
        rmdir((root + "/own-0755/Games").c_str());
        EXPECT_EQ(FindBaseInstallLocation(), ToInternalPath(root) + "\\own-0755\\Games\\");
    }
    const HomeOverride home(root + "/own-0555");
    EXPECT_EQ(FindBaseInstallLocation(), ToInternalPath(root) + "\\own-0555\\");
}

TEST(InstallLocationTest, TheProbeAnswersAsMkdirDoesAndLeavesNothing)
{
    if (const char* root = std::getenv(k_nobodyVariable))
    {
        ASSERT_NE(geteuid(), 0u);
        CheckFoldersAgainstMkdir(root);
        CheckLocationsAsNobody(root);
        return;
    }
    const TempDir shared(true);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const Folder& folder : k_folders)
    {
        const std::string path = shared / folder.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        if (folder.ownedByNobody && geteuid() == 0)
        {
            ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), folder.mode), 0);
    }
    WriteTextFile(shared / "a-file", "");
    if (geteuid() != 0)
    {
        CheckFoldersAgainstMkdir(shared.Path());
        return;
    }
    const ProgramResult result = RunTestAsNobody(
        shared, "InstallLocationTest.TheProbeAnswersAsMkdirDoesAndLeavesNothing", k_nobodyVariable, shared.Path());
    EXPECT_EQ(result.status, 0) << result.output;
    // Root's own answers: every folder is writable to root.
    for (const Folder& folder : k_folders)
    {
        EXPECT_EQ(InstallerIsFolderWritable(shared / folder.name), MkdirSays(shared / folder.name)) << folder.name;
    }
}

TEST(InstallLocationTest, AProbeNameLeftByAnEarlierRunIsPassedOver)
{
    const TempDir dir;
    constexpr uint32_t k_seed = 12345;
    Velmoran::Random::SetSeedForTesting(k_seed);
    char number[9];
    std::snprintf(number, sizeof(number), "%08x", Velmoran::Random::Next());
    const std::string stale = dir / (std::string("Velmoran Installer Temporary - ") + number);
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    const std::string before = Listing(dir.Path());

    Velmoran::Random::SetSeedForTesting(k_seed);
    EXPECT_TRUE(InstallerIsFolderWritable(dir.Path()));
    EXPECT_EQ(Listing(dir.Path()), before);
}

TEST(InstallLocationTest, TheOfferedFolderFollowsTheProductDataAndTheHome)
{
    const TempDir dir;
    const std::string home = dir / "home";
    MakeFolders(home);
    const HomeOverride override(home);
    const std::string internalHome = ToInternalPath(home) + "\\";

    // Games absent: its nearest existing folder, the home, decides.
    EXPECT_EQ(FindBaseInstallLocation(), internalHome + "Games\\");
    EXPECT_FALSE(fs::exists(home + "/Games"));
    EXPECT_EQ(Listing(home), "");
    // Games present.
    MakeFolders(home + "/Games");
    EXPECT_EQ(FindBaseInstallLocation(), internalHome + "Games\\");
    EXPECT_EQ(Listing(home), home + "/Games\n");
    // Games a file: the home.
    fs::remove(home + "/Games");
    WriteTextFile(home + "/Games", "");
    EXPECT_EQ(FindBaseInstallLocation(), internalHome);
    // A home that is not there yet is offered when a folder above it can be written.
    {
        const HomeOverride later(dir / "new/home");
        EXPECT_EQ(FindBaseInstallLocation(), ToInternalPath(dir / "new/home") + "\\Games\\");
    }

    // The product's folder wins while it can be written.
    MakeFolders(dir / "product");
    InstallerProductData->SetSymbol("MacOS_BaseInstallLocation", ToInternalPath(dir / "product") + "\\");
    EXPECT_EQ(FindBaseInstallLocation(), ToInternalPath(dir / "product") + "\\");
    InstallerProductData->SetSymbol("MacOS_BaseInstallLocation", ToInternalPath(dir / "absent") + "\\");
    EXPECT_EQ(FindBaseInstallLocation(), internalHome);
    InstallerProductData->Clear();

    // The first answer stays for the run.
    const std::string first = InstallerGetBaseInstallLocation();
    const HomeOverride moved(dir.Path());
    EXPECT_EQ(InstallerGetBaseInstallLocation(), first);
}

} // namespace
