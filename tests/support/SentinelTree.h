// A small tree outside the folder a test changes, to show that nothing reached it: its listing
// (TreeDigests: find's kinds, modes and link targets, sha256sum's digests) is taken when it is
// made and compared by the test afterwards.
//
// Threading: each object belongs to one test.
#pragma once

#include "tests/support/TestFiles.h"

#include <string>

namespace Velmoran::Testing
{

class SentinelTree
{
public:
    // victim.txt, sub/inner.txt and sub/deeper/data.bin in a new temporary folder.
    SentinelTree();
    SentinelTree(const SentinelTree&) = delete;
    SentinelTree& operator=(const SentinelTree&) = delete;

    const std::string& Path() const { return m_dir.Path(); }
    std::string operator/(const std::string& relative) const { return m_dir / relative; }

    // The listing now, and as it was when the tree was made.
    std::string Listing() const;
    const std::string& Before() const { return m_before; }

private:
    TempDir m_dir;
    std::string m_before;
};

} // namespace Velmoran::Testing
