// The names of one archive's files: what "(listfile)" named (listed 1) and the special files
// found in the hash table (listed 0), in byte order, case kept. The enumerators, the writer's
// "(listfile)" and the hash-table rebuild all read this one set; it also keeps how many users
// hold it and the result of the collection that filled it.
//
// Threading: none of its own; the archive's mutex guards it (see CollectArchiveNames).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace Velmoran::Darqa
{

struct ArchiveNameSet
{
    // std::string compares its bytes as unsigned char, which is the byte order listfiles use.
    using Map = std::map<std::string, std::uint8_t>;

    ArchiveNameSet() = default;
    ArchiveNameSet(const ArchiveNameSet&) = delete;
    ArchiveNameSet& operator=(const ArchiveNameSet&) = delete;

    // Adds the name, or gives an existing one the new listed flag.
    void Add(const std::string& name, std::uint8_t listed);

    // Drops every name that the hash table would take for this one (ASCII case and the two
    // separators do not count), so that a file removed under any spelling leaves no line in
    // the next "(listfile)". Returns how many were dropped.
    std::uint32_t RemoveByHashPair(const char* name);

    bool Contains(const std::string& name) const { return m_names.count(name) != 0; }
    const Map& Names() const { return m_names; }
    std::size_t Size() const { return m_names.size(); }

    // Empties the set and forgets the collection.
    void Clear();

    // Collection state, kept by CollectArchiveNames and its release.
    std::uint32_t m_users = 0;
    bool m_collected = false;
    bool m_complete = false;
    // "(listfile)" exists but could not be read: the set lacks names the archive holds.
    bool m_listfileUnreadable = false;

private:
    Map m_names;
    // Built at the first removal and kept up to date after it: a set only read (every enumeration
    // of an archive opened to read) never pays for it.
    std::unordered_multimap<std::uint64_t, Map::iterator> m_byHashPair;
    bool m_byHashPairBuilt = false;
};

// The text of a "(listfile)": every listed name in the set's order, each followed by CR LF.
std::string BuildListfileText(const ArchiveNameSet& names);

} // namespace Velmoran::Darqa
