/*
 * Keeps two pieces of process-wide state behind free functions that take no lock: the claim on the
 * product's name and a list of native paths to delete. The claim's name is built from
 * InstallerProductData, so that table has to be loaded before the check.
 */
#include "installer/app/InstallerApplicationInternal.h"

#include "core/File.h"
#include "core/FileStack.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/SingleInstance.h"
#include "platform/ui/UserInterface.h"

#include <memory>
#include <vector>

namespace
{

std::unique_ptr<Velmoran::Platform::SingleInstance> s_instance;
std::vector<std::string> s_deleteOnExitQueue;

uint32_t KindOf(const std::string& path)
{
    bool isLink = false;
    return Velmoran::File::ExistsNoFollow(path.c_str(), &isLink);
}

} // namespace

bool InstallerCheckSingleInstance()
{
    // A repeated call keeps the claim already held instead of building a second one.
    if (s_instance)
        return false;
    const std::string name = InstallerProductData->Substitute("(Velmoran Entertainment) {ProductName} Installer");
    // The wake-up brings this instance's front window forward (a headless run has none).
    auto instance = std::make_unique<Velmoran::Platform::SingleInstance>(
        name, [] { Velmoran::UI::GetBackend().WakeUp(); });
    // The local object dies on this return and s_instance stays empty, so a later call checks
    // afresh.
    if (instance->CheckOtherInstance())
        return true;
    s_instance = std::move(instance);
    return false;
}

void ReleaseSingleInstance()
{
    s_instance.reset();
}

void InstallerDeleteOnExit(const std::string& path)
{
    s_deleteOnExitQueue.push_back(ToNativePath(path));
}

void RunDeleteOnExitQueue()
{
    for (std::string& path : s_deleteOnExitQueue)
    {
        if (!path.empty() && KindOf(path) == Velmoran::File::k_kindFile)
        {
            (void)Velmoran::File::Delete(path.c_str());
            // An emptied path makes the folder pass skip this entry.
            path.clear();
        }
    }
    // Queue a nested folder before its parent: with "a" queued ahead of "a/b", "a" still holds "b"
    // when its turn comes and stays.
    for (std::string& path : s_deleteOnExitQueue)
    {
        if (!path.empty() && KindOf(path) == Velmoran::File::k_kindFolder)
            (void)Velmoran::File::RemoveDirectory(path.c_str());
    }
    s_deleteOnExitQueue.clear();
}
