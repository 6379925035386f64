// The installer's own symbols: one process-wide table where start-up's values, the file list's
// "replace" values and every attribute expansion meet, and start-up's local table beside it.
#include "installer/services/SymbolTable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(InstallerSymbolsTest, UnknownNamesBecomeAQuestionMark)
{
    InstallerSymbols->Clear();
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");
    InstallerSymbols->SetPermanentSymbol("InternalArchive", "/Games/Orrenhold/orh-patch.DRQ");
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "/Games/Orrenhold/orh-patch.DRQ");
    InstallerSymbols->Clear();
}

TEST(InstallerSymbolsTest, StartupsLocalTableIsASecondInstance)
{
    InstallerSymbols->Clear();
    InstallerTomeSymbolTable local;
    local.SetSymbol("BootstrapPath", "/Games/Orrenhold/");
    EXPECT_EQ(local.Substitute("{BootstrapPath}orh-final.DRQ"), "/Games/Orrenhold/orh-final.DRQ");
    // The bootstrap symbols live only in the local table: the process-wide one shows the gap, which
    // is how start-up passes over a candidate it cannot name.
    EXPECT_EQ(InstallerSymbols->Substitute("{BootstrapPath}orh-final.DRQ"), "?orh-final.DRQ");
    EXPECT_FALSE(InstallerSymbols->HasSymbol("BootstrapPath"));
}

TEST(InstallerSymbolsTest, ReplaceValuesAreDroppedAtTheNextParse)
{
    InstallerSymbols->Clear();
    InstallerSymbols->SetPermanentSymbol("SiblingArchive",
                                        "<sibling archive is deprecated -- use internal archive>");
    InstallerSymbols->SetSymbol("Patched", "yes");
    InstallerSymbols->RevertToPermanentSymbols();
    EXPECT_EQ(InstallerSymbols->Substitute("{Patched}|{SiblingArchive}"),
              "?|<sibling archive is deprecated -- use internal archive>");
    InstallerSymbols->Clear();
}

} // namespace
