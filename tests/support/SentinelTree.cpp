#include "tests/support/SentinelTree.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace Velmoran::Testing
{

namespace
{

std::string SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines)
        joined += line + "\n";
    return joined;
}

} // namespace

SentinelTree::SentinelTree()
{
    MakeFolders(m_dir / "sub/deeper");
    WriteTextFile(m_dir / "victim.txt", "outside, keep me\n");
    WriteTextFile(m_dir / "sub/inner.txt", "inner\n");
    WriteBytes(m_dir / "sub/deeper/data.bin", Bytes{0, 1, 2, 3, 254, 255});
    m_before = Listing();
}

std::string SentinelTree::Listing() const
{
    const ProgramResult kinds = RunProgram({"find", Path(), "-printf", "%y %m %P -> %l\n"});
    const ProgramResult digests = RunProgram({"find", Path(), "-type", "f", "-exec", "sha256sum", "{}", "+"});
    if (kinds.status != 0 || digests.status != 0)
        return "find or sha256sum failed";
    return SortedLines(kinds.output) + SortedLines(digests.output);
}

} // namespace Velmoran::Testing
