// The private half of the build's archive key (cmake/ArchiveKey.cmake), for tests whose archives
// the build must accept as authentic: archives are signed with it by drqtool. The path comes from
// the environment variable VELMORAN_ARCHIVE_PRIVATE_KEY, which CTest sets when the build was
// configured with a key (scripts/test.sh makes one per build tree); without it the build keeps
// its placeholder key, whose private half does not exist, and such tests skip.
//
// Threading: one test at a time.
#pragma once

#include "tests/support/DrqArchives.h"

#include <cstdlib>
#include <string>

namespace Velmoran::Testing
{

// "" when the build has no key of its own.
inline std::string BuildKeyPrivatePath()
{
    const char* path = std::getenv("VELMORAN_ARCHIVE_PRIVATE_KEY");
    return path ? path : "";
}

#define VELMORAN_SKIP_WITHOUT_BUILD_KEY()                                                                    \
    do                                                                                                       \
    {                                                                                                        \
        if (Velmoran::Testing::BuildKeyPrivatePath().empty())                                                     \
            GTEST_SKIP() << "the build has no archive key of its own (configure with "                       \
                            "VELMORAN_ARCHIVE_KEY_PEM, as scripts/test.sh does)";                            \
    } while (0)

// The signature name the installer checks patch archives with.
inline constexpr const char* k_archiveSignatureName = "ARCHIVE";

// Signs the archive with the build's key, over its bytes and the signature name.
inline void SignWithBuildKey(const std::string& archive, const std::string& name = k_archiveSignatureName)
{
    ASSERT_EQ(Velmoran::Testing::RunProgram(
                  {k_drqtool, "sign", archive, "--private-key", BuildKeyPrivatePath(), "--text", name})
                  .status,
              0)
        << archive;
}

} // namespace Velmoran::Testing
