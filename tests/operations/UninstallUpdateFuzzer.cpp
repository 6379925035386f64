// Fuzzes the uninstall updater over arbitrary old files with an install that changed nothing:
// whatever an XML reader accepts, the rewrite must read back with the same elements, attributes
// and text (the root's attributes holding the product name), so an update never turns a
// readable uninstall file into an unreadable or different one.
#include "installer/engine/ConflictManager.h"
#include "installer/operations/UninstallDataInternal.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/XMLEvents.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Removed with everything in it at exit.
Velmoran::Testing::TempDir s_folder;

constexpr const char* k_product = "Orrenhold & \"<Friends>\"\r\n\t";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
    {
        return 0;
    }
    ConflictManager->Reset();
    InstallerProductData->SetSymbol("ProductName", k_product);
    const std::string old(reinterpret_cast<const char*>(data), size);
    InstallerStatus oldStatus;
    const std::string before = Velmoran::Testing::XMLEvents::Of(old, oldStatus, "uninstall", k_product);
    if (oldStatus.m_severity >= k_severityError)
    {
        return 0;
    }
    const std::string path = s_folder / "Uninstall.xml";
    {
        UninstallXMLUpdater updater;
        auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(old.begin(), old.end()));
        unit->SetLogging(false);
        const InstallerStatus status = updater.InternalLoad(unit, "Uninstall.xml");
        Velmoran::IOUnit::ReleaseQuietly(unit);
        if (status.m_severity >= k_severityError ||
            updater.InstallerFile::Create(path).m_severity >= k_severityError ||
            updater.Close().m_severity >= k_severityError)
        {
            std::abort();
        }
    }
    InstallerStatus newStatus;
    const std::string after =
        Velmoran::Testing::XMLEvents::Of(Velmoran::Testing::ReadTextFile(path), newStatus, "uninstall", k_product);
    if (newStatus.m_severity >= k_severityError || after != before)
    {
        std::abort();
    }
    return 0;
}
