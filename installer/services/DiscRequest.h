// The disc that a "disc" block asks for: the volume's title, a file that must exist on it and the
// name shown to the user. The install state keeps a copy while the block is open.
//
// Threading: a plain value.
#pragma once

#include <string>

struct DiscRequest
{
    std::string m_volumeTitle;
    std::string m_requiredFile;
    std::string m_displayName;

    void Clear()
    {
        m_volumeTitle.clear();
        m_requiredFile.clear();
        m_displayName.clear();
    }
};
