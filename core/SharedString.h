// SharedString: a reference-counted C string that keys the name-keyed hash maps. Copies
// share one block; a borrowing handle points at characters it does not own, so lookups
// allocate nothing. The count is a plain integer: a shared block is used by one thread at a
// time (the maps that hold these keys are built and read under their owners' rules).
#pragma once

#include "core/String.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Velmoran
{

class SharedString
{
public:
    // Owning: a new block with count 1 holding a copy (the empty text for null).
    explicit SharedString(const char* text = nullptr);
    // Owning, of the characters of the view (which need not end in a null).
    explicit SharedString(std::string_view text);
    // Borrowing handles for lookups; the characters must outlive the handle.
    static SharedString Borrow(const char* text);
    static SharedString Borrow(const std::string& text);
    static SharedString Borrow(std::string&&) = delete;

    SharedString(const SharedString& other);
    SharedString& operator=(const SharedString& other);
    ~SharedString();

    const char* GetString() const { return m_text; }
    // Handles sharing this one's block (0 for a borrowing handle).
    uint32_t UseCount() const;

private:
    struct BorrowTag
    {
    };
    SharedString(const char* text, BorrowTag) : m_text(text), m_block(nullptr) {}
    void Release();

    const char* m_text;
    uint32_t* m_block; // reference count, followed by the characters
};

// Hash and equality functors of the maps keyed by SharedString (a null text equals nothing).
struct SharedStringHash
{
    size_t operator()(const SharedString& key) const { return String::Hash(key.GetString()); }
};

struct SharedStringEqual
{
    bool operator()(const SharedString& a, const SharedString& b) const
    {
        return String::Equal(a.GetString(), b.GetString());
    }
};

} // namespace Velmoran
