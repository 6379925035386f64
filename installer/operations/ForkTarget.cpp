/*
 * Writes one fork of a file while keeping a possible trailer apart from the contents. Open chooses
 * the fork and resets the counters, Write passes resource-fork bytes straight on but delays the
 * end of a data fork, and Close decides whether the delayed bytes were a trailer. m_written is the
 * offset of the next byte in the fork, and m_heldCount stays within k_trailerSize between calls.
 */
#include "installer/operations/ForkTargetInternal.h"

#include "core/Path.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

InstallerStatus ForkTarget::ConflictCheckFile(const std::string& name)
{
    return TargetOutputFile::Register(name, m_uninstall, m_conflictResolution);
}

InstallerStatus ForkTarget::Open(const std::string& name, const std::string& inputName, uint32_t size,
                                 const std::string& /*options*/)
{
    m_outputSize = size;
    m_written = 0;
    m_heldCount = 0;
    const char* file = Velmoran::String::FindFileName(inputName.c_str());
    if (strncasecmp(file, "DF.", 3) == 0 || strncasecmp(file, "RF.", 3) == 0)
    {
        // The prefix has already matched, so the first letter alone tells the two forks apart.
        m_resourceFork = (file[0] == 'R' || file[0] == 'r');
        return m_output.Open(name, m_resourceFork);
    }
    return InstallerStatus(
        k_severityError,
        FormatLocalized("Couldn't identify destination fork of \"%s\"; the destination filename "
                        "wasn't prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} "
                        "(ForkTarget::Open)",
                        ToNativePath(inputName).c_str()));
}

InstallerStatus ForkTarget::WriteAt(const uint8_t* bytes, uint32_t size)
{
    // Write and Close ask for zero bytes when a part is empty, and the file is not called for
    // those.
    if (size == 0)
        return InstallerStatus();
    InstallerStatus result = m_output.m_file.Overwrite(m_written, size, bytes);
    m_written += size;
    return result;
}

InstallerStatus ForkTarget::Write(const void* data, uint32_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_resourceFork)
        return WriteAt(bytes, size);
    // Everything but the last k_trailerSize bytes seen so far goes out: first what was held, then
    // the piece's start; the rest is held in turn.
    const uint64_t total = uint64_t(m_heldCount) + size;
    // With 20 bytes held and 30 arriving, total is 50 and out is 18: all 18 come from the held
    // bytes, and the other 2 plus the 30 new ones are held. With 32 held and 100 arriving, out is
    // 100: the 32 held, then 68 of the piece.
    const uint32_t out = total > k_trailerSize ? uint32_t(total - k_trailerSize) : 0;
    const uint32_t fromHeld = std::min(out, m_heldCount);
    const uint32_t fromPiece = out - fromHeld;
    InstallerStatus result = WriteAt(m_held, fromHeld);
    if (result.IsError())
        return result;
    result.Merge(WriteAt(bytes, fromPiece));
    // The held bytes are moved up only after their start was written, and by memmove because the
    // ranges can overlap. At most k_trailerSize bytes remain in total, so the copy below fits
    // m_held.
    std::memmove(m_held, m_held + fromHeld, m_heldCount - fromHeld);
    m_heldCount -= fromHeld;
    std::memcpy(m_held + m_heldCount, bytes + fromPiece, size - fromPiece);
    m_heldCount += size - fromPiece;
    return result;
}

InstallerStatus ForkTarget::Close()
{
    InstallerStatus result;
    uint32_t tail = m_heldCount;
    using Velmoran::LoadLittle32;
    // A data fork shorter than 32 bytes in total cannot hold a trailer and is written out as
    // contents.
    if (!m_resourceFork && m_heldCount == k_trailerSize && LoadLittle32(m_held) == k_trailerMarker)
    {
        const uint32_t flags = LoadLittle32(m_held + 8);
        if (flags & k_trailerNotContents)
            tail = 0;
        if (flags & k_trailerTypeAndCreator)
            result.Merge(m_output.m_file.SetTypeAndCreator(LoadLittle32(m_held + 12), LoadLittle32(m_held + 16)));
        // The upper half of the flags word holds the Finder flags themselves: 0x40000008 asks for
        // them to be set, to 0x4000.
        if (!result.IsError() && (flags & k_trailerFinderFlags))
            result.Merge(m_output.m_file.SetFinderFlags(uint16_t(flags >> 16)));
    }
    // Unless the trailer was marked as not belonging to the contents, the held bytes are the
    // fork's last ones and must still go out.
    if (!result.IsError())
        result.Merge(WriteAt(m_held, tail));
    m_heldCount = 0;
    if (result.IsError())
    {
        result.Merge(m_output.Abort());
        return result;
    }
    result.Merge(m_output.Close(m_outputSize));
    return result;
}

InstallerStatus ForkTarget::ReleaseTarget()
{
    delete this;
    return InstallerStatus();
}
