// Whether the engine may install into a destination: system folders are refused whether or not
// the folder exists yet, a destination that does not exist is judged by its nearest existing
// folder's volume.
#include "installer/engine/FolderChecks.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(FolderChecksTest, SystemFoldersAreRefusedAndOtherDestinationsAccepted)
{
    InstallerLocalization->Clear();
    Velmoran::Testing::TempDir dir;
    struct Case
    {
        std::string path; // internal form
        int32_t severity;
        const char* text;
    };
    const Case cases[] = {
        {"", k_severitySuccess, ""},
        {"\\usr\\local\\games\\Velmoran\\", k_severityError, "<CannotInstallInSystemDirectory>"},
        {"\\USR\\share\\", k_severityError, "<CannotInstallInSystemDirectory>"},
        {"\\lib64\\x\\", k_severityError, "<CannotInstallInSystemDirectory>"},
        {"\\etc\\", k_severityError, "<CannotInstallInSystemDirectory>"},
        {ToInternalPath(dir / "not\\yet\\there\\"), k_severitySuccess, ""},
        {ToInternalPath(dir.Path()) + "\\", k_severitySuccess, ""},
        {"\\usrlocal-is-not-usr\\", k_severitySuccess, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const InstallerStatus status = InstallerCanInstallToPath(c.path);
        EXPECT_EQ(status.m_severity, c.severity) << status;
        EXPECT_EQ(status.m_message, c.text);
    }
}

} // namespace
