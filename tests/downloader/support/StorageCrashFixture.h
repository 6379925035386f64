// The download the storage's crash test and its driver share: five files (one empty, one hidden)
// whose bytes follow from a fixed seed, so both sides know the sources without passing them.
#pragma once

#include "tests/downloader/support/DownloadDriver.h"

#include <string>

namespace Velmoran::Testing
{

inline const std::vector<SourceFile>& CrashFiles()
{
    static const std::vector<SourceFile> s_files = {{"one.bin", 50000},
                                                    {"sub/empty.bin", 0},
                                                    {"sub/deeper/two.bin", 70001},
                                                    {"x.hidden_file__", 9000},
                                                    {"three.bin", 25000}};
    return s_files;
}

inline DownloadSource MakeCrashSource(const std::string& tree)
{
    return MakeDownloadSource(tree + "/dl", CrashFiles(), 8192, 77);
}

} // namespace Velmoran::Testing
