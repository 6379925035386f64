// A test operation that stands in for the probe element of FileListRun and notes, in the
// preloading and executing passes, every archive channel's entries bottom to top as
// "<channel>:<file name of the archive, or - for handle 0>", with "+" when the archive holds
// readme.txt; a line of the preloading pass starts with "preload ".
//
// Threading: the test's main thread.
#pragma once

#include "archive/KFile.h"
#include "core/Path.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerState.h"

#include <string>
#include <vector>

namespace Velmoran::Testing
{

class ChannelProbe final : public FileOperation
{
public:
    explicit ChannelProbe(std::vector<std::string>* seen) : m_seen(seen) {}
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return Note("preload "); }
    InstallerStatus Execute() override { return Note(""); }

private:
    InstallerStatus Note(const std::string& prefix)
    {
        std::string line;
        for (uint32_t channel = 0; channel < InstallerState::k_channelCount; ++channel)
        {
            for (const ArchiveStackEntry& entry : InstallerState->m_archiveStack[channel])
            {
                std::string name = "-";
                if (entry.m_handle)
                {
                    char buffer[1024] = "";
                    (void)KFileGetArchiveName(entry.m_handle, buffer, sizeof buffer);
                    name = Velmoran::String::FindFileName(buffer);
                    if (KFileHasFile(entry.m_handle, "readme.txt", 0, nullptr) == k_lookupInArchive)
                        name += "+";
                }
                if (!line.empty())
                    line += ' ';
                line.append(std::to_string(channel)).append(1, ':').append(name);
            }
        }
        m_seen->push_back(prefix + line);
        return InstallerStatus();
    }

    std::vector<std::string>* m_seen;
};

} // namespace Velmoran::Testing
