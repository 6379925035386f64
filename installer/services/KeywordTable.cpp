/*
 * Keyword lookup over a hash map in which a repeated name changes nothing, because emplace leaves
 * an existing entry alone.
 */
#include "installer/services/KeywordTable.h"

KeywordTable::KeywordTable(std::initializer_list<std::pair<const char*, uint32_t>> pairs) : m_map(8)
{
    for (const auto& [name, value] : pairs)
    {
        Add(name, value);
    }
}

void KeywordTable::Add(const char* name, uint32_t value)
{
    m_map.emplace(Velmoran::SharedString(name), value);
}

bool KeywordTable::Lookup(const char* name, uint32_t& value) const
{
    // A null name counts as a miss, caught before a key is made from it.
    if (!name)
    {
        return false;
    }
    auto found = m_map.find(Velmoran::SharedString::Borrow(name));
    if (found == m_map.end())
    {
        return false;
    }
    value = found->second;
    return true;
}
