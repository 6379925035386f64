// Archives for the installer tests, made by drqtool from files written into a temporary
// folder, so what the wrappers and the unpacking read back is checked against the archive tool,
// not against the library they sit on.
//
// Threading: one test at a time.
#pragma once

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Testing
{

inline const std::string k_drqtool = std::string(VELMORAN_BINARY_DIR) + "/tools/drqtool/drqtool";

struct ArchivedFile
{
    std::string m_name; // as archived, '\' separators
    std::string m_contents;
};

// Creates `archive` holding the files (with drqtool's create options, such as "--method none"),
// then writes a delete marker for each of `markers`.
inline void MakeArchive(const std::string& archive, const std::vector<ArchivedFile>& files,
                        const std::vector<std::string>& markers = {},
                        const std::vector<std::string>& options = {})
{
    const std::string sources = archive + ".sources";
    Velmoran::Testing::MakeFolders(sources);
    std::vector<std::string> create = {k_drqtool, "create", archive};
    create.insert(create.end(), options.begin(), options.end());
    for (size_t i = 0; i < files.size(); ++i)
    {
        const std::string source = sources + "/" + std::to_string(i);
        Velmoran::Testing::WriteTextFile(source, files[i].m_contents);
        create.push_back(files[i].m_name + "=" + source);
    }
    ASSERT_EQ(Velmoran::Testing::RunProgram(create).status, 0) << archive;
    if (!markers.empty())
    {
        std::vector<std::string> mark = {k_drqtool, "delete-marker", archive};
        mark.insert(mark.end(), markers.begin(), markers.end());
        ASSERT_EQ(Velmoran::Testing::RunProgram(mark).status, 0) << archive;
    }
}

} // namespace Velmoran::Testing
