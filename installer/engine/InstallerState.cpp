/*
 * Tracks the archives, repack target and block paths that operations open, and undoes them when a
 * block closes or a pass ends. Each push records a priority, and PopArchive takes the highest one
 * among the channel tops, so archives pushed under a rising counter close in reverse order even
 * across channels. GetArchiveStack caches a list of pointers into two of the stacks, so a push or
 * pop that touches either must mark it dirty. Nesting mistakes come back as an error status or an
 * assertion, while the resets log failures and carry on.
 */
#include "installer/engine/InstallerState.h"

#include "core/Error.h"
#include "installer/engine/RepackTarget.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/ShowMessages.h"

Velmoran::Bound<class InstallerState> InstallerState;

namespace
{

InstallerStatus CloseStackArchive(KFileArchiveHandle handle)
{
    // An entry may hold a null handle. It counts as closed, so popping it succeeds.
    if (handle == nullptr)
    {
        return InstallerStatus();
    }
    // Named before the close: afterwards the library no longer knows the archive.
    const std::string name = GetArchiveDisplayName(handle);
    if (KFileCloseArchive(handle))
    {
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError,
                           FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                                           int(KFileGetLastError()), name.c_str()));
}

} // namespace

InstallerState::InstallerState() : ScopedUse("InstallerState")
{
    // Archives still open at exit are closed before the archive library goes.
    Velmoran::Using::AddDependency("InstallerState", "Velmoran::Darqa");
}

InstallerState::~InstallerState()
{
    Reset();
}

void InstallerState::CheckChannel(uint32_t channel) const
{
    if (channel >= k_channelCount)
    {
        char value[k_assertValueSize];
        FormatAssertValue(value, "channel = %d", int(channel));
        Velmoran::Debug::AssertionFailed("channel < k_channelCount", value, __FILE__, __LINE__);
    }
}

ArchiveStackEntry& InstallerState::PushArchive(uint32_t channel, KFileArchiveHandle handle)
{
    CheckChannel(channel);
    // Growing the vector may move its entries, so the returned reference lasts only until this
    // channel's stack next changes.
    m_archiveStack[channel].push_back({handle, m_archivePriority});
    // The merged list points into the cached channel's vector and the global one. A push to
    // another channel leaves it intact, and a later request for that channel rebuilds the list
    // because the channel differs.
    if (channel == m_mergedChannel)
    {
        m_mergedDirty = true;
    }
    return m_archiveStack[channel].back();
}

ArchiveStackEntry& InstallerState::PushGlobalArchive(KFileArchiveHandle handle)
{
    m_globalArchiveStack.push_back({handle, k_globalPriority});
    // Global entries belong to every channel's search list, so this outdates the cache whichever
    // channel it was built for.
    m_mergedDirty = true;
    return m_globalArchiveStack.back();
}

int32_t InstallerState::TopChannel() const
{
    int32_t top = -1;
    uint32_t highest = 0;
    for (uint32_t channel = 0; channel < k_channelCount; ++channel)
    {
        const auto& stack = m_archiveStack[channel];
        // Only the tops compete. With 6003 on channel 2 and 6007 on channel 5 the answer is 5; if
        // popping that uncovers 6001, the answer becomes 2.
        if (!stack.empty() && stack.back().m_priority > highest)
        {
            highest = stack.back().m_priority;
            top = int32_t(channel);
        }
    }
    return top;
}

ArchiveStackEntry* InstallerState::GetTopArchive()
{
    const int32_t channel = TopChannel();
    return channel < 0 ? nullptr : &m_archiveStack[channel].back();
}

const std::vector<ArchiveStackEntry*>& InstallerState::GetArchiveStack(uint32_t channel)
{
    CheckChannel(channel);
    // The dirty flag starts true, so the first request builds the list even for channel 0, the
    // initial value of m_mergedChannel.
    if (m_mergedDirty || m_mergedChannel != channel)
    {
        m_mergedArchiveStack.clear();
        for (ArchiveStackEntry& entry : m_archiveStack[channel])
        {
            m_mergedArchiveStack.push_back(&entry);
        }
        for (ArchiveStackEntry& entry : m_globalArchiveStack)
        {
            m_mergedArchiveStack.push_back(&entry);
        }
        m_mergedChannel = channel;
        m_mergedDirty = false;
    }
    return m_mergedArchiveStack;
}

InstallerStatus InstallerState::PopArchive()
{
    const int32_t channel = TopChannel();
    if (channel < 0)
    {
        return InstallerStatus(k_severityError, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    }
    // Copied out first, because pop_back destroys the entry that holds the handle.
    const KFileArchiveHandle handle = m_archiveStack[channel].back().m_handle;
    m_archiveStack[channel].pop_back();
    if (uint32_t(channel) == m_mergedChannel)
    {
        m_mergedDirty = true;
    }
    return CloseStackArchive(handle);
}

InstallerStatus InstallerState::PopGlobalArchives()
{
    while (!m_globalArchiveStack.empty())
    {
        const KFileArchiveHandle handle = m_globalArchiveStack.back().m_handle;
        m_globalArchiveStack.pop_back();
        // Set inside the loop, so the cache is also outdated when a failed close returns early.
        m_mergedDirty = true;
        InstallerStatus status = CloseStackArchive(handle);
        if (status.m_severity != k_severitySuccess)
        {
            return status;
        }
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::SetRepackTarget(RepackTarget* target)
{
    if (m_repackTarget != nullptr)
    {
        return InstallerStatus(k_severityError, FormatLocalized("A repack_into block is already open. "
                                                                "{ContactTechSupport} (InstallerState::SetRepackTarget)"));
    }
    m_repackTarget = target;
    return InstallerStatus();
}

InstallerStatus InstallerState::ReleaseRepackTarget()
{
    VELMORAN_ASSERT(m_repackTarget != NULL);
    // The member is cleared before the release, so the next SetRepackTarget is accepted whatever
    // status ReleaseTarget gives.
    RepackTarget* target = m_repackTarget;
    m_repackTarget = nullptr;
    return target->ReleaseTarget();
}

void InstallerState::DecrementNonfatal()
{
    // The depth is unsigned: one decrement too many would wrap 0 to 4294967295, and IsNonfatal
    // would then report true.
    VELMORAN_ASSERT(m_nonfatal > 0);
    --m_nonfatal;
}

InstallerStatus InstallerState::SetString(uint32_t index, const std::string& text)
{
    static constexpr const char* k_blockNames[] = {"source", "base", "target"};
    // A non-empty path is what marks a block as open, so storing an empty text leaves the block
    // counted as closed.
    if (!m_string[index].empty())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("A %s block is already open. {ContactTechSupport} "
                                               "(InstallerState::SetString)",
                                               k_blockNames[index]));
    }
    m_string[index] = text;
    return InstallerStatus();
}

void InstallerState::ResetAfterPass()
{
    // PopArchive removes exactly one entry even when its close fails, so this many calls empty all
    // channels without reaching the unbalanced error. Two entries on channel 0 and one on channel
    // 3 make three calls.
    size_t entries = 0;
    for (const auto& stack : m_archiveStack)
    {
        entries += stack.size();
    }
    // The pass's own operations have reported what mattered; closing what they left open only
    // tidies up, and a failure of it is logged.
    for (size_t i = 0; i < entries; ++i)
    {
        LogUnusedResult(PopArchive());
    }
    // Tested first because ReleaseRepackTarget asserts that a target is held.
    if (m_repackTarget != nullptr)
    {
        LogUnusedResult(ReleaseRepackTarget());
    }
    ClearDiscRequest();
    m_runningApplications.Clear();
    for (std::string& path : m_string)
    {
        path.clear();
    }
    m_installPass = 0;
    m_archivePriority = k_firstArchivePriority;
}

RunningApplications& InstallerState::GetRunningApplications()
{
    if (!m_runningApplications.IsRead())
        m_runningApplications.Refresh();
    return m_runningApplications;
}

void InstallerState::Reset()
{
    ResetAfterPass();
    m_installPath.clear();
    m_uninstallPath.clear();
    m_createDesktopShortcuts = 1;
    m_uninstallLines.clear();
    // Set directly rather than decremented, since a stopped pass can leave any depth behind.
    m_nonfatal = 0;
    m_consumedBytes = 0;
    LogUnusedResult(PopGlobalArchives());
}
