/*
 * Fills a new temporary folder with three small files at different depths, then records its digest
 * listing for a later comparison with a fresh one.
 */
#include "tests/support/SentinelTree.h"

namespace Velmoran::Testing
{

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
    return TreeDigests(Path());
}

} // namespace Velmoran::Testing
