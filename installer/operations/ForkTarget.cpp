#include "installer/operations/ForkTargetInternal.h"

#include "core/Path.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "platform/ByteOrder.h"

#include <strings.h>

InstallerStatus ForkTarget::ConflictCheckFile(const std::string& name)
{
    return TargetOutputFile::Register(name, m_uninstall, m_conflictResolution);
}

InstallerStatus ForkTarget::Open(const std::string& name, const std::string& inputName, uint32_t size,
                                 const std::string& /*options*/)
{
    m_outputSize = size;
    const char* file = Velmoran::String::FindFileName(inputName.c_str());
    if (strncasecmp(file, "DF.", 3) == 0 || strncasecmp(file, "RF.", 3) == 0)
    {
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

InstallerStatus ForkTarget::Write(const void* data, uint32_t size)
{
    InstallerStatus result;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!m_resourceFork && size >= k_trailerSize)
    {
        const uint8_t* trailer = bytes + size - k_trailerSize;
        using Velmoran::LoadLittle32;
        if (LoadLittle32(trailer) == k_trailerMarker)
        {
            const uint32_t flags = LoadLittle32(trailer + 8);
            if (flags & k_trailerNotContents)
            {
                size -= k_trailerSize;
            }
            if (flags & k_trailerTypeAndCreator)
            {
                result.Merge(m_output.m_file.SetTypeAndCreator(LoadLittle32(trailer + 12),
                                                               LoadLittle32(trailer + 16)));
                if (result.IsError())
                {
                    return result;
                }
            }
            if (flags & k_trailerFinderFlags)
            {
                result.Merge(m_output.m_file.SetFinderFlags(uint16_t(flags >> 16)));
                if (result.IsError())
                {
                    return result;
                }
            }
        }
    }
    result.Merge(m_output.m_file.Overwrite(0, size, bytes));
    return result;
}

InstallerStatus ForkTarget::ReleaseTarget()
{
    delete this;
    return InstallerStatus();
}
