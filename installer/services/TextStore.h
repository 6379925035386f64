// Texts kept for the store's life in blocks that never move: a kept copy's address stays valid
// until Clear or the store's end, so many small texts cost their characters and a terminating
// null each, not an allocation each.
//
// Threading: none; a store belongs to its owner's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class TextStore
{
public:
    // A copy of the text, null-terminated.
    std::string_view Keep(std::string_view text);
    // Room for `size` bytes that stay where they are, uninitialised, at an address that is a
    // multiple of `alignment` (a power of two no larger than 16).
    char* Reserve(size_t size, size_t alignment = 1);
    void Clear();

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    size_t m_left = 0;
};
