/*
 * An owning handle keeps its count and its characters in one allocation, with m_text pointing just
 * past the count. A null m_block marks a borrowing handle, which the count updates and the frees
 * skip. Copying an owning handle adds a share, and the handle that brings the count to 0 frees the
 * block.
 */
#include "core/SharedString.h"

#include "core/Memory.h"

#include <cstring>

namespace Velmoran
{

SharedString::SharedString(const char* text) : SharedString(std::string_view(text ? text : "", String::Length(text)))
{
}

SharedString::SharedString(std::string_view text)
{
    const auto length = static_cast<uint32_t>(text.size());
    // The count takes the first 4 of the 8 extra bytes; the characters follow it.
    m_block = static_cast<uint32_t*>(Memory::Allocate(length + 8, 0, __FILE__, __LINE__, "SharedString"));
    *m_block = 1;
    // For "abc" 11 bytes are allocated: 4 for the count, 3 characters, the null and 3 spare.
    char* characters = reinterpret_cast<char*>(m_block + 1);
    if (length)
        std::memcpy(characters, text.data(), length);
    characters[length] = '\0';
    m_text = characters;
}

SharedString SharedString::Borrow(const char* text)
{
    return SharedString(text, BorrowTag{});
}

SharedString SharedString::Borrow(const std::string& text)
{
    return SharedString(text.c_str(), BorrowTag{});
}

// A copy of a borrowing handle borrows too, so the characters must outlive the copy as well.
SharedString::SharedString(const SharedString& other) : m_text(other.m_text), m_block(other.m_block)
{
    if (m_block)
        ++*m_block;
}

SharedString& SharedString::operator=(const SharedString& other)
{
    // Take the new share before dropping the old one, so self-assignment keeps the count.
    uint32_t* previous = m_block;
    m_text = other.m_text;
    m_block = other.m_block;
    if (m_block)
        ++*m_block;
    if (previous && --*previous == 0)
        Memory::Free(previous);
    return *this;
}

SharedString::~SharedString()
{
    Release();
}

void SharedString::Release()
{
    if (m_block && --*m_block == 0)
        Memory::Free(m_block);
    m_block = nullptr;
}

uint32_t SharedString::UseCount() const
{
    return m_block ? *m_block : 0;
}

} // namespace Velmoran
