/*
 * Gives the planner's records their behaviour: the orderings of its maps, the splitting of a
 * location into channel and container, and the pool behind the archive name pointers. That pool is
 * separate from the state in s_patcher, so a reset leaves the pointers held by entries valid.
 */
#include "installer/patcher/PatcherRecordsInternal.h"

#include "core/Path.h"
#include "core/String.h"
#include "installer/services/SymbolTable.h"

#include <cstring>
#include <set>

using namespace Velmoran;

Velmoran::Bound<PatcherStatics> s_patcher;

bool TextLessNoCase::operator()(const std::string& a, const std::string& b) const
{
    return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

void ChannelTable::SetSlot(uint32_t index, const char* code)
{
    // Zeroing first leaves nothing of a longer earlier code behind a shorter one.
    std::memset(m_slots[index], 0, k_slotSize);
    String::Copy(m_slots[index], code, k_slotSize);
}

void ChannelTable::Clear()
{
    std::memset(m_slots, 0, sizeof m_slots);
}

PatchCommands::PatchCommands() : shortcutName(InstallerProductData->Substitute("{StartMenuShortcutName}")) {}

PatchFileEntry::PatchFileEntry(const std::string& patchFile, const char* sourceContainer, uint32_t isMigrated,
                               uint32_t isDeleted, uint32_t size, uint32_t isRunOnce,
                               KFileArchiveHandle* patchArchive, const std::string& location)
    : patchFile(patchFile), sourceContainer(sourceContainer), hasSource(isMigrated || isDeleted ? 1 : 0),
      isMigrated(isMigrated), isDeleted(isDeleted), isRunOnce(isRunOnce), size(size),
      patchArchive(patchArchive)
{
    // "enUS\Data" gives channel "enUS" and container "Data\"; "base" alone leaves the container
    // empty.
    String::Copy(channel, location.substr(0, 4).c_str(), sizeof channel);
    if (location.size() > 4 && String::IsPathSeparator(location[4]))
        container = location.substr(5) + '\\';
}

bool ExtensionThenNameLess::operator()(const std::string& a, const std::string& b) const
{
    const int32_t extensions =
        String::CompareNoCase(String::FindExtension(a.c_str()), String::FindExtension(b.c_str()));
    // Files of one type stay together: "b.txt" sorts before "a.wav", and the whole name decides
    // only between equal extensions.
    if (extensions != 0)
        return extensions < 0;
    return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

const char* InternArchiveName(const char* path)
{
    // Set nodes never move, so the texts stay where they were handed out.
    static std::set<std::string> s_archiveNamePool;
    // Inserting a known text returns the existing node, and null shares the entry of the empty
    // text.
    return s_archiveNamePool.insert(path ? path : "").first->c_str();
}

void ResetPatcherStatics()
{
    *s_patcher = PatcherStatics();
}
