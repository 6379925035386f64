#include "archive/ArchiveNameSetInternal.h"

#include "archive/NameHashInternal.h"

namespace Velmoran::Darqa
{

void ArchiveNameSet::Add(const std::string& name, std::uint8_t listed)
{
    // A listfile comes in the set's order, so the place is nearly always the end: found there
    // without a search (any other place is searched for as without the hint).
    const std::size_t before = m_names.size();
    const auto position = m_names.insert_or_assign(m_names.end(), name, listed);
    if (m_names.size() != before && m_byHashPairBuilt)
        m_byHashPair.emplace(HashArchiveNamePair(name.c_str()), position);
}

std::uint32_t ArchiveNameSet::RemoveByHashPair(const char* name)
{
    if (!m_byHashPairBuilt)
    {
        m_byHashPair.reserve(m_names.size());
        for (auto position = m_names.begin(); position != m_names.end(); ++position)
            m_byHashPair.emplace(HashArchiveNamePair(position->first.c_str()), position);
        m_byHashPairBuilt = true;
    }
    auto [first, last] = m_byHashPair.equal_range(HashArchiveNamePair(name));
    std::uint32_t removed = 0;
    for (auto entry = first; entry != last; ++entry, ++removed)
        m_names.erase(entry->second);
    m_byHashPair.erase(first, last);
    return removed;
}

void ArchiveNameSet::Clear()
{
    m_names.clear();
    m_byHashPair.clear();
    m_byHashPairBuilt = false;
    m_collected = false;
    m_complete = false;
    m_listfileUnreadable = false;
}

std::string BuildListfileText(const ArchiveNameSet& names)
{
    std::string text;
    for (const auto& [name, listed] : names.Names())
    {
        if (!listed)
            continue;
        text += name;
        text += "\r\n";
    }
    return text;
}

} // namespace Velmoran::Darqa
