// Buffer-to-buffer glue around the LZMA library: the encoder's in-memory streams, the
// process-wide memory hooks the library allocates through, and one-call encode and decode
// of the archive's LZMA payload (a 0 filter byte, the five property bytes, the 64-bit size
// and the raw stream without an end marker). The library's own types stay in the .cpp.
// Encode and decode keep no shared state beyond the hooks, which are only ever set to the
// same functions, so any number of threads may call at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Velmoran::Darqa
{

using LzmaAllocateFunction = void* (*)(std::size_t size);
using LzmaFreeFunction = void (*)(void* pointer);
using LzmaMoveFunction = void (*)(void* destination, const void* source, std::size_t size);

// Set once, by the first encode of the process; an unset allocate hook fails every request.
// The library moves its own match-finder blocks, so the move hook is kept for callers only.
struct LzmaMemoryHooks
{
    std::atomic<LzmaAllocateFunction> allocate{nullptr};
    std::atomic<LzmaFreeFunction> free{nullptr};
    std::atomic<LzmaMoveFunction> move{nullptr};

    static LzmaMemoryHooks& Get();
};

inline constexpr std::int32_t k_lzmaOk = 0;
inline constexpr std::int32_t k_lzmaFail = static_cast<std::int32_t>(0x80004005U);

// Reference count shared by the encoder's streams: Release deletes the object when the
// count reaches 0, so a stream made with new is handed over with a count of 1.
class CMyUnknownImp
{
public:
    CMyUnknownImp() = default;
    CMyUnknownImp(const CMyUnknownImp&) = delete;
    CMyUnknownImp& operator=(const CMyUnknownImp&) = delete;
    virtual ~CMyUnknownImp() = default;

    std::uint32_t AddRef() { return ++m_refCount; }
    std::uint32_t Release();

private:
    std::uint32_t m_refCount = 1;
};

// Source of the encoder: hands out the bytes of one buffer. One thread at a time.
class CInStreamMemory : public CMyUnknownImp
{
public:
    CInStreamMemory(const void* data, std::uint64_t size)
        : m_data(static_cast<const std::uint8_t*>(data)), m_size(size)
    {
    }

    // Copies the smaller of `size` and what remains; always succeeds.
    std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* processed);

private:
    const std::uint8_t* m_data;
    std::uint64_t m_size;
    std::uint64_t m_position = 0;
};

// Sink of the encoder: fills one buffer. Bytes that do not fit fail the write with
// k_lzmaFail and set the overflow flag. One thread at a time.
class COutStreamMemory : public CMyUnknownImp
{
public:
    COutStreamMemory(void* data, std::uint64_t capacity)
        : m_data(static_cast<std::uint8_t*>(data)), m_capacity(capacity)
    {
    }

    std::int32_t Write(const void* buffer, std::uint32_t size, std::uint32_t* processed);
    std::int32_t Fill(std::uint8_t value, std::uint64_t count);

    std::uint64_t Position() const { return m_position; }
    bool Overflowed() const { return m_overflow; }

private:
    bool Fits(std::uint64_t count);

    std::uint8_t* m_data;
    std::uint64_t m_capacity;
    std::uint64_t m_position = 0;
    bool m_overflow = false;
};

// 0 success; 1 the payload did not fit in `capacity`; -1 the coder could not be set up or failed.
int LzmaBufferEncode(const void* source, std::uint64_t sourceSize, void* destination, std::uint64_t capacity,
                     std::uint64_t* produced, LzmaAllocateFunction allocate, LzmaFreeFunction free,
                     LzmaMoveFunction move);

// Decodes up to `capacity` bytes (the expected size bounds the output; the stored sizes are
// not trusted). False for a short header, a filter byte other than 0, bad properties, no
// memory or a corrupt or truncated stream.
bool LzmaBufferDecode(const void* source, std::uint64_t sourceSize, void* destination, std::uint64_t capacity,
                      std::uint64_t* produced, LzmaAllocateFunction allocate, LzmaFreeFunction free);

} // namespace Velmoran::Darqa
