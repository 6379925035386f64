// Removes the process's private temporary folder (and the temporary data folder the unpacking
// made in it) when the test program ends, as the updater's shutdown does, so test runs leave
// nothing behind in the system's temporary folder.
#pragma once

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Velmoran::Testing
{

class PrivateTemporaryFolderRemoval : public ::testing::Environment
{
public:
    void TearDown() override
    {
        std::string folder;
        if (Velmoran::Platform::GetPrivateTemporaryFolder(folder))
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

inline ::testing::Environment* const s_privateTemporaryFolderRemoval =
    ::testing::AddGlobalTestEnvironment(new PrivateTemporaryFolderRemoval);

} // namespace Velmoran::Testing
