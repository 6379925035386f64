/*
 * Packs one memory block into LZMA data behind a 14-byte header and unpacks it again. The encoder
 * works through callbacks: bridges turn its stream calls into Read and Write on two memory
 * streams, and its allocations go through process-wide hooks, which an encode call fills where
 * they are unset. The decoder goes straight from buffer to buffer with the allocator of its own
 * call, so it uses none of the hooks.
 */
#include "archive/LzmaBufferInternal.h"

extern "C"
{
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

#include <cstring>

namespace Velmoran::Darqa
{

namespace
{

// One zero byte, five property bytes and the source size in eight bytes, low byte first: 1 + 5 + 8
// = 14.
constexpr std::size_t k_headerSize = 14;
constexpr std::uint32_t k_largestDictionary = 1U << 26;
// LZMA packs three settings as (pb * 5 + lp) * 9 + lc, so their largest values 4, 4 and 8 give 24
// * 9 + 8 = 224.
constexpr unsigned k_largestPropertyByte = 224;

void* HookAllocate(void*, size_t size)
{
    const LzmaAllocateFunction allocate = LzmaMemoryHooks::Get().allocate.load();
    return allocate != nullptr ? allocate(size) : nullptr;
}

void HookFree(void*, void* address)
{
    const LzmaFreeFunction free = LzmaMemoryHooks::Get().free.load();
    if (free != nullptr && address != nullptr)
    {
        free(address);
    }
}

ISzAlloc s_hookAllocator = {HookAllocate, HookFree};

// The exchange succeeds only while the hook is null, so the first function set stays and those of
// later callers are ignored, even when encodes start on several threads.
template <typename Function>
void SetIfUnset(std::atomic<Function>& hook, Function function)
{
    Function expected = nullptr;
    hook.compare_exchange_strong(expected, function);
}

// The library's stream interfaces are structs of one function pointer; these put our
// memory streams behind them.
struct InStreamBridge
{
    // Must stay the first member: the library passes back this struct's address, and BridgeRead
    // casts it to the whole bridge.
    ISeqInStream stream;
    CInStreamMemory* target;
};

struct OutStreamBridge
{
    ISeqOutStream stream;
    COutStreamMemory* target;
};

SRes BridgeRead(void* p, void* buffer, size_t* size)
{
    auto* bridge = static_cast<InStreamBridge*>(p);
    const auto wanted = static_cast<std::uint32_t>(*size > 0xFFFFFFFFU ? 0xFFFFFFFFU : *size);
    std::uint32_t processed = 0;
    // At the end of the source, Read gives zero bytes and success, which the encoder takes as the
    // end of input.
    const std::int32_t result = bridge->target->Read(buffer, wanted, &processed);
    *size = processed;
    return result == k_lzmaOk ? SZ_OK : SZ_ERROR_READ;
}

// The encoder takes a count below size as a write error, so returning 0 ends the encoding.
size_t BridgeWrite(void* p, const void* buffer, size_t size)
{
    auto* bridge = static_cast<OutStreamBridge*>(p);
    std::uint32_t processed = 0;
    if (size > 0xFFFFFFFFU ||
        bridge->target->Write(buffer, static_cast<std::uint32_t>(size), &processed) != k_lzmaOk)
    {
        return 0;
    }
    return processed;
}

// Allocator handed to the decoder for its probability array.
struct DecodeAllocator
{
    // First for the same reason as in the bridges: DecodeAllocate and DecodeFree cast its address
    // to the whole struct.
    ISzAlloc alloc;
    LzmaAllocateFunction allocate;
    LzmaFreeFunction free;
};

void* DecodeAllocate(void* p, size_t size)
{
    return static_cast<DecodeAllocator*>(p)->allocate(size);
}

void DecodeFree(void* p, void* address)
{
    if (address != nullptr)
    {
        static_cast<DecodeAllocator*>(p)->free(address);
    }
}

// Gives the smallest power of two above the source size, capped at 2^26: 1000 gives 1024, and 1024
// gives 2048.
std::uint32_t DictionarySize(std::uint64_t sourceSize)
{
    if (sourceSize == 0)
    {
        return 1;
    }
    std::uint32_t size = 1;
    while (size <= sourceSize && size < k_largestDictionary)
    {
        size <<= 1;
    }
    return size;
}

} // namespace

LzmaMemoryHooks& LzmaMemoryHooks::Get()
{
    static LzmaMemoryHooks s_hooks;
    return s_hooks;
}

std::uint32_t CMyUnknownImp::Release()
{
    const std::uint32_t count = --m_refCount;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

std::int32_t CInStreamMemory::Read(void* buffer, std::uint32_t size, std::uint32_t* processed)
{
    const std::uint64_t remaining = m_size - m_position;
    const auto count = static_cast<std::uint32_t>(size < remaining ? size : remaining);
    if (count != 0)
    {
        std::memcpy(buffer, m_data + m_position, count);
    }
    m_position += count;
    if (processed != nullptr)
    {
        *processed = count;
    }
    return k_lzmaOk;
}

bool COutStreamMemory::Fits(std::uint64_t count)
{
    // Comparing with the room left avoids the wrap that position + count could have. It relies on
    // the position not passing the capacity, which holds because Write and Fill move it only after
    // this check.
    if (count > m_capacity - m_position)
    {
        m_overflow = true;
        return false;
    }
    return true;
}

std::int32_t COutStreamMemory::Write(const void* buffer, std::uint32_t size, std::uint32_t* processed)
{
    if (processed != nullptr)
    {
        *processed = 0;
    }
    // A chunk is written whole or not at all: with 6 bytes left, a chunk of 7 copies nothing and
    // sets the overflow mark.
    if (!Fits(size))
    {
        return k_lzmaFail;
    }
    if (size != 0)
    {
        std::memcpy(m_data + m_position, buffer, size);
    }
    m_position += size;
    if (processed != nullptr)
    {
        *processed = size;
    }
    return k_lzmaOk;
}

std::int32_t COutStreamMemory::Fill(std::uint8_t value, std::uint64_t count)
{
    if (!Fits(count))
    {
        return k_lzmaFail;
    }
    std::memset(m_data + m_position, value, count);
    m_position += count;
    return k_lzmaOk;
}

int LzmaBufferEncode(const void* source, std::uint64_t sourceSize, void* destination, std::uint64_t capacity,
                     std::uint64_t* produced, LzmaAllocateFunction allocate, LzmaFreeFunction free,
                     LzmaMoveFunction move)
{
    LzmaMemoryHooks& hooks = LzmaMemoryHooks::Get();
    SetIfUnset(hooks.allocate, allocate);
    SetIfUnset(hooks.free, free);
    SetIfUnset(hooks.move, move);
    *produced = 0;

    CLzmaEncHandle encoder = LzmaEnc_Create(&s_hookAllocator);
    if (encoder == nullptr)
    {
        return -1;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = 2;
    props.dictSize = DictionarySize(sourceSize);
    props.fb = 64;
    props.numThreads = 1;
    Byte properties[LZMA_PROPS_SIZE];
    SizeT propertiesSize = sizeof properties;
    if (LzmaEnc_SetProps(encoder, &props) != SZ_OK ||
        LzmaEnc_WriteProperties(encoder, properties, &propertiesSize) != SZ_OK)
    {
        LzmaEnc_Destroy(encoder, &s_hookAllocator, &s_hookAllocator);
        return -1;
    }

    auto* input = new CInStreamMemory(source, sourceSize);
    auto* output = new COutStreamMemory(destination, capacity);
    std::uint8_t header[k_headerSize] = {0};
    std::memcpy(header + 1, properties, LZMA_PROPS_SIZE);
    for (int i = 0; i < 8; ++i)
    {
        header[6 + i] = static_cast<std::uint8_t>(sourceSize >> (8 * i));
    }
    SRes status = SZ_ERROR_WRITE;
    if (output->Write(header, sizeof header, nullptr) == k_lzmaOk)
    {
        InStreamBridge inBridge{{BridgeRead}, input};
        OutStreamBridge outBridge{{BridgeWrite}, output};
        status = LzmaEnc_Encode(encoder, &outBridge.stream, &inBridge.stream, nullptr, &s_hookAllocator,
                                &s_hookAllocator);
    }
    LzmaEnc_Destroy(encoder, &s_hookAllocator, &s_hookAllocator);

    // Position and the overflow mark are read before the streams are released, since Release may
    // delete them.
    const std::uint64_t position = output->Position();
    *produced = position > 0xFFFFFFFFU ? 0xFFFFFFFFU : position;
    const bool overflowed = output->Overflowed();
    input->Release();
    output->Release();
    // Tested before the status, because an overflow makes the encoder fail too: 1 means the
    // destination was too small, -1 another failure.
    if (overflowed)
    {
        return 1;
    }
    return status == SZ_OK ? 0 : -1;
}

bool LzmaBufferDecode(const void* source, std::uint64_t sourceSize, void* destination, std::uint64_t capacity,
                      std::uint64_t* produced, LzmaAllocateFunction allocate, LzmaFreeFunction free)
{
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    *produced = 0;
    // The length is tested first, so that bytes 0 and 1 exist when read and the subtraction below
    // cannot wrap.
    if (sourceSize < k_headerSize || bytes[0] != 0 || bytes[1] > k_largestPropertyByte)
    {
        return false;
    }
    DecodeAllocator allocator{{DecodeAllocate, DecodeFree}, allocate, free};
    // The size stored in the header is not read: capacity limits the output, and LZMA_FINISH_ANY
    // accepts a stream still unfinished when that limit is reached.
    SizeT outLength = static_cast<SizeT>(capacity);
    SizeT inLength = static_cast<SizeT>(sourceSize - k_headerSize);
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // The decoder allocates the probability array through the allocator and frees it again.
    const SRes result =
        LzmaDecode(static_cast<Byte*>(destination), &outLength, bytes + k_headerSize, &inLength, bytes + 1,
                   LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &allocator.alloc);
    // The destination may already hold part of the output here, though the produced count stays 0.
    if (result != SZ_OK)
    {
        return false;
    }
    *produced = outLength;
    return true;
}

} // namespace Velmoran::Darqa
