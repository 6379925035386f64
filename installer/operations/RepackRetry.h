// When a failed conversion is tried again. The first attempt always runs; after the first
// failure the installer's data disc is asked for when the product describes one, else every
// pushed archive is reopened without the system's file cache (a read error from a scratched disc
// or a flaky volume often goes away then); later attempts come only when the user inserts the
// data disc again, within 60 seconds of the first failure. Archives reopened uncached are opened
// normally again once the conversion is done.
//
// Threading: the install thread; InstallerRequestCD blocks it until the main thread's sheet is
// answered.
#pragma once

#include "installer/engine/CancelState.h"
#include "installer/operations/Converter.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>

// Of ReopenAllArchives: open the archive files without the system's file cache.
inline constexpr uint32_t k_reopenUncached = 0x40;
// How long after the first failure another attempt may start.
inline constexpr uint32_t k_retryWindowMilliseconds = 60000;

class RepackRetry
{
public:
    // A pending stop of the run ends the retries.
    explicit RepackRetry(const CancelState& cancel = CancelState::Never()) : m_cancel(cancel) {}

    // Whether to make another attempt; called before every attempt, the first included. `last` is
    // the previous attempt's result; the disc-inserted flag is set when the user inserted the
    // data disc, and the caller then reopens the archives of the input's channel first.
    bool Next(const InstallerStatus& last, bool discRequestAllowed, bool& discInserted);
    // Set when every archive was reopened uncached: the converter reopens them normally at the end.
    bool ArchivesReopened() const { return m_archivesReopened; }

private:
    const CancelState& m_cancel;
    int32_t m_attemptCount = 0;
    uint32_t m_firstFailureTime = 0; // wait-clock milliseconds
    bool m_archivesReopened = false;
};

// Asks for the data disc that the product data's "MacOS_InstallerData" describes ("display
// name:volume name:file"). False when not allowed, when there is none, when that volume is
// already mounted or when the user cancels; true, with the flag set, once the disc is in.
bool RequestInstallerDataDisc(bool allowed, bool& discInserted);

// Closes every archive of the list (global-stack entries excepted) and opens its file again by
// the name it was opened with, at the same priority; with k_reopenUncached through a block cache
// over an uncached file. Only existing files are opened: an archive that has vanished stays
// closed (handle 0) rather than coming back empty. True when every reopen succeeded.
bool ReopenChannelArchives(const ArchiveList& list, uint32_t flags = 0);
// ReopenChannelArchives over the lists of channels 0 to 7.
bool ReopenAllArchives(uint32_t flags);
