/*
 * Hands out consecutive pieces of large blocks and starts a new block when the current one cannot
 * hold the next piece.
 */
#include "installer/services/TextStore.h"

#include <algorithm>
#include <cstdint>

namespace
{

// Blocks of the store; a longer text gets a block of its own.
constexpr size_t k_textBlock = 64 * 1024;

} // namespace

char* TextStore::Reserve(size_t size, size_t alignment)
{
    // The outer remainder turns a full step into 0 for an address already aligned. At address 13
    // with alignment 8, the skip is 3, which leads to 16.
    const size_t skip = (alignment - reinterpret_cast<uintptr_t>(m_next) % alignment) % alignment;
    if (skip + size <= m_left)
    {
        m_next += skip;
        m_left -= skip;
    }
    else
    {
        const size_t block = std::max(size, k_textBlock);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(block));
        m_next = m_blocks.back().get();
        m_left = block;
    }
    char* kept = m_next;
    m_next += size;
    m_left -= size;
    return kept;
}

std::string_view TextStore::Keep(std::string_view text)
{
    char* kept = Reserve(text.size() + 1);
    std::copy(text.begin(), text.end(), kept);
    kept[text.size()] = '\0';
    return {kept, text.size()};
}

void TextStore::Clear()
{
    m_blocks.clear();
    m_next = nullptr;
    m_left = 0;
}
