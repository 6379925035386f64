// ByteBuffer: a plain owned heap array of bytes (OwnedArray of other element types where a
// caller needs one, e.g. 16-bit words). The data pointer is null exactly when the count is
// 0; new storage is not cleared. Not copyable (one owner frees the array). One thread at a
// time.
#pragma once

#include <algorithm>
#include <cstdint>

namespace Velmoran
{

template <typename T>
class OwnedArray
{
public:
    OwnedArray() = default;
    explicit OwnedArray(uint32_t count) : m_count(count), m_data(count ? new T[count] : nullptr) {}
    ~OwnedArray() { delete[] m_data; }

    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;

    // Keeps the first min(old, new) elements; the same count costs nothing; 0 frees the array.
    void Resize(uint32_t count)
    {
        if (count == m_count)
            return;
        T* resized = count ? new T[count] : nullptr;
        if (resized && m_data)
            std::copy_n(m_data, std::min(m_count, count), resized);
        delete[] m_data;
        m_data = resized;
        m_count = count;
    }

    uint32_t Size() const { return m_count; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](uint32_t index) { return m_data[index]; }
    const T& operator[](uint32_t index) const { return m_data[index]; }

private:
    uint32_t m_count = 0;
    T* m_data = nullptr;
};

using ByteBuffer = OwnedArray<uint8_t>;

} // namespace Velmoran
