/*
 * Packs and unpacks archive blocks, where a packed block is one mask byte followed by codec data.
 * Compress tries the caller's pairs in turn and keeps the smallest result, or the plain bytes when
 * nothing shrinks enough. Decompress recognises a plain block by its size alone and otherwise
 * looks the mask up in the same method table, undoing the stages in reverse order. Codecs share an
 * in-out size that holds the room on entry and the length on return. Each thread has a scratch
 * arena, emptied before zlib inflation and LZMA work, and deflate streams that survive between
 * calls.
 */
#include "archive/CompressionInternal.h"

#include "archive/DclExplodeInternal.h"
#include "archive/KCompScratchArenaInternal.h"
#include "archive/LzmaBufferInternal.h"
#include "core/Debug.h"
#include "core/Error.h"
#include "core/Memory.h"
#include "core/ThreadLocalStorage.h"

#include <algorithm>
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace Velmoran::Darqa
{

namespace
{

// Also the limit in Decompress above which the temporary buffer comes from a heap allocation that
// is allowed to fail.
constexpr std::uint32_t k_inlineScratch = 16384;

using Compressor = void (*)(void*, std::uint32_t*, const void*, std::uint32_t, std::uint8_t);
using Decompressor = bool (*)(void*, std::uint32_t*, const void*, std::uint32_t);

// The stages of one method mask; a mask with a second stage runs sparse first when
// compressing and last when decompressing.
struct Method
{
    // Has no return value: a compressor declines by leaving the size at the room it was given or
    // raising it above that, which the acceptance tests in Compress rely on.
    Compressor compress;
    Decompressor decompress;
    bool sparseFirst;
};

// The mask is matched as a whole value, not bit by bit, so a combination without its own case is
// refused even if each of its bits is known. On false the output is left untouched.
bool FindMethod(std::uint8_t mask, Method* method)
{
    switch (mask)
    {
    case k_compressZlib:
        *method = {System_KComp::CompressZlib, System_KComp::DecompressZlib, false};
        return true;
    case k_compressPkware:
        *method = {System_KComp::CompressPkware, System_KComp::DecompressPkware, false};
        return true;
    case k_compressBzip2:
        *method = {System_KComp::CompressBzip2, System_KComp::DecompressBzip2, false};
        return true;
    case k_compressLzma:
        *method = {System_KComp::CompressLzma, System_KComp::DecompressLzma, false};
        return true;
    case k_compressSparse:
        *method = {System_KComp::CompressSparse, System_KComp::DecompressSparse, false};
        return true;
    case k_compressSparseZlib:
        *method = {System_KComp::CompressZlib, System_KComp::DecompressZlib, true};
        return true;
    case k_compressSparseBzip2:
        *method = {System_KComp::CompressBzip2, System_KComp::DecompressBzip2, true};
        return true;
    default:
        return false;
    }
}

// Both ranges are half open, so ranges that only touch do not overlap: 10 bytes at 100 and a range
// starting at 110 fail the second test, since 110 < 110 is false.
bool Overlaps(const void* a, std::size_t aSize, const void* b, std::size_t bSize)
{
    const auto first = reinterpret_cast<std::uintptr_t>(a);
    const auto second = reinterpret_cast<std::uintptr_t>(b);
    return first < second + bSize && second < first + aSize;
}

// Scratch slots of one Compress call, each large enough for one candidate block.
class ScratchSlots
{
public:
    ScratchSlots(std::size_t count, std::size_t slotSize)
        : m_buffer(TotalSize(count, slotSize)), m_count(count), m_slotSize(slotSize)
    {
    }

    // Hands out the lowest free slot and marks it in the bit mask. The contents are whatever the
    // previous user left there.
    std::uint8_t* Acquire()
    {
        for (std::size_t i = 0; i < m_count; ++i)
        {
            if ((m_used & (1U << i)) == 0)
            {
                m_used |= 1U << i;
                return m_buffer.Data() + i * m_slotSize;
            }
        }
        return nullptr; // the slot count covers every step, so this is not reached
    }

    // Finds the slot by comparing start addresses, so it needs the exact pointer Acquire returned;
    // a pointer into the middle of a slot would free nothing.
    void Release(const std::uint8_t* slot)
    {
        for (std::size_t i = 0; i < m_count; ++i)
        {
            if (slot == m_buffer.Data() + i * m_slotSize)
            {
                m_used &= ~(1U << i);
            }
        }
    }

private:
    static std::uint32_t TotalSize(std::size_t count, std::size_t slotSize)
    {
        // Multiplied in 64 bits so that the limit test sees the true product: two slots of
        // 0x80000000 bytes give 0x100000000, which would become 0 in 32 bits.
        const std::uint64_t total = static_cast<std::uint64_t>(count) * slotSize;
        if (total > UINT32_MAX)
        {
            Debug::FatalError("Out of memory");
        }
        return static_cast<std::uint32_t>(total);
    }

    AutoBuffer<std::uint8_t, k_inlineScratch> m_buffer;
    std::size_t m_count;
    std::size_t m_slotSize;
    // One bit per slot. Compress asks for at most three, far below the width of the mask.
    unsigned m_used = 0;
};

voidpf ZlibArenaAllocate(voidpf opaque, uInt items, uInt size)
{
    return KCompScratchArena::Allocate(static_cast<KCompScratchArena*>(opaque), items, size);
}

void ZlibArenaFree(voidpf opaque, voidpf address)
{
    KCompScratchArena::Free(static_cast<KCompScratchArena*>(opaque), address);
}

// Must run before inflateInit, which reads the allocator fields. Resetting the arena drops
// whatever an earlier codec call on this thread left in it, so no two arena users may be active at
// once.
void PrepareZlibStream(z_stream* stream)
{
    KCompScratchArena* arena = KCompScratchArena::Get();
    std::memset(stream, 0, sizeof *stream);
    if (arena == nullptr)
    {
        // zlib's own allocation, which answers a shortage with Z_MEM_ERROR.
        return;
    }
    arena->Reset();
    stream->zalloc = ZlibArenaAllocate;
    stream->zfree = ZlibArenaFree;
    stream->opaque = arena;
}

// Deflate streams kept by each thread between calls: setting one up costs more than deflating
// a small sector. They come from the system allocator, not the thread's scratch arena, which the
// next codec call resets and hands out again. A stream is reused (reset) only for the level and
// window bits it was made with, so each block deflates exactly as a fresh stream would; two are
// kept because a file's sectors alternate between the full size and a shorter last one.
class KeptDeflaters
{
public:
    KeptDeflaters() = default;
    // A copied z_stream would share its zlib state with the original, and both destructors would
    // end it.
    KeptDeflaters(const KeptDeflaters&) = delete;
    KeptDeflaters& operator=(const KeptDeflaters&) = delete;

    ~KeptDeflaters()
    {
        for (Slot& slot : m_slots)
        {
            Drop(&slot);
        }
    }

    // A stream ready for a new block, or null when zlib cannot make one.
    z_stream* Ready(int level, int windowBits)
    {
        for (Slot& slot : m_slots)
        {
            if (slot.live && slot.level == level && slot.windowBits == windowBits)
            {
                // A reset keeps the allocated memory and parameters but clears the totals and any
                // unfinished output, so a stream whose last block did not fit can be used again.
                if (deflateReset(&slot.stream) == Z_OK)
                {
                    slot.lastUse = ++m_clock;
                    return &slot.stream;
                }
                // A stream that cannot be reset is ended here, and the code below then makes a new
                // one in a free slot.
                Drop(&slot);
            }
        }
        // Prefers a slot without a stream and otherwise takes the least recently used one: with
        // both live and last uses of 5 and 3, the second is replaced.
        Slot* victim = &m_slots[0];
        for (Slot& slot : m_slots)
        {
            if (!slot.live || (victim->live && slot.lastUse < victim->lastUse))
            {
                victim = &slot;
            }
        }
        // Has to come before the memset, which would erase the pointer to the zlib state that
        // deflateEnd frees.
        Drop(victim);
        std::memset(&victim->stream, 0, sizeof victim->stream);
        if (deflateInit2(&victim->stream, level, Z_DEFLATED, windowBits, System_KComp::ZlibMemoryLevel(windowBits),
                         Z_DEFAULT_STRATEGY) != Z_OK)
        {
            // The slot is still marked as not live, so neither the destructor nor a later call
            // touches the failed stream.
            return nullptr;
        }
        victim->level = level;
        victim->windowBits = windowBits;
        victim->lastUse = ++m_clock;
        victim->live = true;
        return &victim->stream;
    }

private:
    struct Slot
    {
        z_stream stream;
        int level;
        int windowBits;
        std::uint64_t lastUse;
        // True only between a successful deflateInit2 and the matching deflateEnd; the other
        // fields mean something only while it is set.
        bool live;
    };

    static void Drop(Slot* slot)
    {
        if (slot->live)
        {
            deflateEnd(&slot->stream);
            slot->live = false;
        }
    }

    // The empty braces clear the live flags, which Ready and the destructor read before any stream
    // exists.
    Slot m_slots[2]{};
    std::uint64_t m_clock = 0;
};

// As the scratch arena, held in a thread slot rather than a C++ thread_local, whose destructor
// registration ends the process when memory is short.
ThreadLocalStorage::Key s_deflatersSlot;

// Yields null when memory is short, which CompressZlib treats as declining the block.
void* MakeDeflaters(void*)
{
    return new (std::nothrow) KeptDeflaters;
}

void DeleteDeflaters(void* deflaters)
{
    delete static_cast<KeptDeflaters*>(deflaters);
}

void ResetArena()
{
    if (KCompScratchArena* arena = KCompScratchArena::Get())
    {
        arena->Reset();
    }
}

void* LzmaArenaAllocate(std::size_t size)
{
    return KCompScratchArena::Allocate(KCompScratchArena::Get(), 1, size);
}

void LzmaArenaFree(void* pointer)
{
    KCompScratchArena::Free(KCompScratchArena::Get(), pointer);
}

void LzmaMove(void* destination, const void* source, std::size_t size)
{
    Memory::Copy(destination, source, static_cast<std::uint32_t>(size));
}

struct DclSource
{
    const std::uint8_t* data;
    std::uint32_t size;
};

// Hands over the whole block on the first call and zero bytes on each later one, because the size
// is cleared once it has been read.
std::uint32_t DclTakeInput(void* context, const std::uint8_t** pointer)
{
    auto* source = static_cast<DclSource*>(context);
    const std::uint32_t size = source->size;
    *pointer = source->data;
    source->size = 0;
    return size;
}

struct DclSink
{
    std::uint8_t* data;
    std::uint32_t capacity;
    std::uint32_t size;
};

int DclPutOutput(void* context, const std::uint8_t* data, std::uint32_t count)
{
    auto* sink = static_cast<DclSink*>(context);
    // Compared by subtraction because size never exceeds capacity, while size + count could wrap.
    // With capacity 100 and 96 bytes stored, a chunk of 5 is refused whole and nothing is copied.
    if (count > sink->capacity - sink->size)
    {
        return 1;
    }
    std::memcpy(sink->data + sink->size, data, count);
    sink->size += count;
    return 0;
}

} // namespace

// Picks the smallest window that covers the block, from 8 bits up to zlib's maximum of 15. For
// 4096 bytes the limit doubles from 256 to 4096 in four steps, giving 12; 4097 bytes give 13, and
// anything above 16384 gives 15.
int System_KComp::ZlibWindowBits(std::uint32_t sourceSize)
{
    int bits = 8;
    for (std::uint32_t limit = 256; bits < 15 && sourceSize > limit; limit <<= 1)
    {
        ++bits;
    }
    return bits;
}

// A 4096-byte block has 12 window bits and so level 7, whose 1 << 13 = 8192 entries are twice the
// block.
int System_KComp::ZlibMemoryLevel(int windowBits)
{
    // For a block under 8 KiB the symbol buffer (1 << (level + 6) entries) still holds twice the
    // block, so it is never cut short for room, and the hash table, which every reset clears,
    // shrinks with the window; from there on zlib's default level of 8.
    return std::clamp(windowBits - 5, 1, 8);
}

// On entry outSize holds the expected plain size, on success the bytes actually produced, which
// can be fewer, so a caller that needs the exact size must compare. On failure outSize is
// unchanged, but out may already hold partial data.
bool System_KComp::Decompress(void* out, std::uint32_t* outSize, const void* in, std::uint32_t inSize)
{
    const std::uint32_t capacity = *outSize;
    // Compress never makes a block longer than its plain data, so a larger input cannot be valid.
    if (capacity < inSize || inSize == 0)
    {
        return false;
    }
    // Equal sizes mean the block was stored plain and has no mask byte. This is unambiguous
    // because Compress accepts only results at least one byte shorter than the source, mask
    // included.
    if (capacity == inSize)
    {
        Memory::Copy(out, in, inSize);
        return true;
    }
    const auto* block = static_cast<const std::uint8_t*>(in);
    const std::uint8_t mask = block[0];
    Method method{};
    if (!FindMethod(mask, &method))
    {
        SetError(mask, "System_KComp::Decompress - Unrecognized Compression Type", k_errorDomainArchive);
        return false;
    }
    const std::uint8_t* data = block + 1;
    const std::uint32_t dataSize = inSize - 1;
    auto* target = static_cast<std::uint8_t*>(out);
    const bool overlapping = Overlaps(target, capacity, data, dataSize);
    // The first pass lands in the temporary buffer whenever a second pass follows or the
    // output would overwrite its own input; the last pass always reads from elsewhere. Its size
    // is the caller's plain size (from an archive's records), so a large one that cannot be had
    // fails the call instead of ending the process.
    const bool viaTemporary = method.sparseFirst || overlapping;
    // Only one of the two buffers is ever really used: this one for sizes up to the inline limit,
    // the heap one above it.
    AutoBuffer<std::uint8_t, k_inlineScratch> temporary(viaTemporary && capacity <= k_inlineScratch ? capacity
                                                                                                    : 0);
    std::unique_ptr<std::uint8_t[]> large(
        viaTemporary && capacity > k_inlineScratch ? new (std::nothrow) std::uint8_t[capacity] : nullptr);
    if (viaTemporary && capacity > k_inlineScratch && !large)
    {
        SetError(0, "System_KComp::Decompress - Out of memory", k_errorDomainArchive);
        return false;
    }
    std::uint8_t* firstTarget = !viaTemporary ? target : large ? large.get() : temporary.Data();
    std::uint32_t produced = capacity;
    if (!method.decompress(firstTarget, &produced, data, dataSize))
    {
        return false;
    }
    if (method.sparseFirst)
    {
        const std::uint32_t intermediate = produced;
        // The size is in-out, so it must go back to the full capacity; otherwise the sparse stage
        // would be limited to the length of its own input.
        produced = capacity;
        if (!DecompressSparse(target, &produced, firstTarget, intermediate))
        {
            return false;
        }
    }
    else if (firstTarget != target)
    {
        Memory::Copy(target, firstTarget, produced);
    }
    *outSize = produced;
    return true;
}

// The out buffer must hold at least inSize bytes, since the plain fallback copies that many; the
// incoming outSize serves only the overlap test and is not checked as a limit. checksumWanted ends
// as 0 only when plain zlib, bzip2 or LZMA wins, and as 1 for stored, sparse and two-stage
// results.
bool System_KComp::Compress(void* out, std::uint32_t* outSize, std::uint32_t* checksumWanted, const void* in,
                            std::uint32_t inSize, std::uint32_t pairCount, const CompressionPair* pairs)
{
    *checksumWanted = 0;
    auto* target = static_cast<std::uint8_t*>(out);
    const auto* source = static_cast<const std::uint8_t*>(in);
    if (pairCount == 0 || inSize == 0)
    {
        Memory::Copy(target, source, inSize);
        *outSize = inSize;
        *checksumWanted = 1;
        return true;
    }
    const bool outOverlapsIn = Overlaps(target, *outSize, source, inSize);
    bool twoStage = false;
    for (std::uint32_t i = 0; i < pairCount; ++i)
    {
        const std::uint8_t mask = pairs[i].mask;
        // Any mask that is not a single method counts as two-stage here, including unknown ones,
        // which the loop below rejects anyway.
        twoStage |= mask != k_compressZlib && mask != k_compressPkware && mask != k_compressBzip2 &&
                    mask != k_compressLzma && mask != k_compressSparse;
    }
    // One slot stands in for the target while it overlaps the source, one holds a challenger
    // beside the current best, and one holds the sparse intermediate. A slot of inSize bytes fits
    // the mask byte plus the inSize - 1 bytes of room.
    ScratchSlots slots((outOverlapsIn ? 1 : 0) + (pairCount > 1 ? 1 : 0) + (twoStage ? 1 : 0), inSize);

    const std::uint8_t* best = source;
    std::uint32_t bestSize = inSize;
    std::uint8_t bestMask = 0;
    for (std::uint32_t i = 0; i < pairCount; ++i)
    {
        const std::uint8_t mask = pairs[i].mask;
        Method method{};
        if (!FindMethod(mask, &method))
        {
            SetError(mask, "System_KComp::Compress - Unrecognized Compression Type", k_errorDomainArchive);
            return false;
        }
        // A candidate never overwrites the current best or a source that later pairs still need.
        // Without overlap the candidates alternate: once the best sits in the target the next one
        // goes to a slot, and if that wins, the target is free again.
        std::uint8_t* destination = outOverlapsIn || best == target ? slots.Acquire() : target;
        const std::uint32_t room = inSize - 1;
        std::uint32_t size = room;
        bool accepted = false;
        if (!method.sparseFirst)
        {
            method.compress(destination + 1, &size, source, inSize, pairs[i].level);
            // For 100 source bytes the room is 99, so at most 98 bytes are accepted, or 99 with
            // the mask. A one-byte source has no room and always stays plain.
            accepted = size < room;
        }
        else
        {
            std::uint8_t* sparse = slots.Acquire();
            std::uint32_t sparseSize = room;
            CompressSparse(sparse, &sparseSize, source, inSize, 0);
            // Each stage must shrink its input by two bytes or more to pay for the mask byte.
            if (sparseSize < room && sparseSize > 1)
            {
                // Continuing the 100-byte example, a sparse result of 98 leaves room for 97, so
                // the second codec must reach 96 or less, and the block takes at most 97 bytes
                // with its mask.
                const std::uint32_t secondRoom = sparseSize - 1;
                size = secondRoom;
                method.compress(destination + 1, &size, sparse, sparseSize, pairs[i].level);
                accepted = size < secondRoom;
            }
            slots.Release(sparse);
        }
        // On a tie the later pair wins: a best of 60 bytes gives way to a candidate of 59 plus the
        // mask byte.
        if (accepted && size + 1 <= bestSize)
        {
            destination[0] = mask;
            // Only a slot can be released; the source and the target do not belong to the slot
            // pool.
            if (best != source && best != target)
            {
                slots.Release(best);
            }
            best = destination;
            bestSize = size + 1;
            bestMask = mask;
        }
        else if (destination != target)
        {
            slots.Release(destination);
        }
    }
    // Covers both the plain fallback and a winner left in a slot. With overlapping buffers this is
    // the first write to the target, after the last read of the source.
    if (best != target)
    {
        Memory::Copy(target, best, bestSize);
    }
    *outSize = bestSize;
    *checksumWanted =
        bestMask == k_compressZlib || bestMask == k_compressBzip2 || bestMask == k_compressLzma ? 0 : 1;
    return true;
}

void System_KComp::CompressZlib(void* destination, std::uint32_t* size, const void* source,
                                std::uint32_t sourceSize, std::uint8_t level)
{
    // Level 1 selects zlib's best compression and level 2 its fastest; any other value takes the
    // default.
    const int zlibLevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    auto* deflaters = static_cast<KeptDeflaters*>(
        ThreadLocalStorage::GetOrCreate(s_deflatersSlot, MakeDeflaters, nullptr, DeleteDeflaters));
    z_stream* stream = deflaters != nullptr ? deflaters->Ready(zlibLevel, ZlibWindowBits(sourceSize)) : nullptr;
    if (stream == nullptr)
    {
        // Size still equals the room, so Compress sees the block as declined.
        return;
    }
    stream->next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
    stream->avail_in = sourceSize;
    stream->next_out = static_cast<Bytef*>(destination);
    stream->avail_out = *size;
    // All input and output space is supplied at once, so anything but Z_STREAM_END means the
    // result did not fit, and size is left at the room.
    const bool finished = deflate(stream, Z_FINISH) == Z_STREAM_END;
    // The stream keeps no pointer into the caller's buffers past this call: the next one sets
    // them again after the reset.
    stream->next_in = nullptr;
    stream->next_out = nullptr;
    if (finished)
    {
        *size = static_cast<std::uint32_t>(stream->total_out);
    }
}

bool System_KComp::DecompressZlib(void* destination, std::uint32_t* size, const void* source,
                                  std::uint32_t sourceSize)
{
    z_stream stream;
    PrepareZlibStream(&stream);
    // Plain inflateInit allows the largest window, so it reads streams made with any of the sizes
    // ZlibWindowBits returns.
    if (inflateInit(&stream) != Z_OK)
    {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
    stream.avail_in = sourceSize;
    stream.next_out = static_cast<Bytef*>(destination);
    stream.avail_out = *size;
    const bool finished = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    const uLong total = stream.total_out;
    // inflateEnd stands first so that it runs even when inflation failed; with the operands
    // swapped, a bad block would skip the cleanup.
    if (inflateEnd(&stream) != Z_OK || !finished)
    {
        return false;
    }
    *size = static_cast<std::uint32_t>(total);
    return true;
}

void System_KComp::CompressPkware(void*, std::uint32_t* size, const void*, std::uint32_t sourceSize,
                                  std::uint8_t)
{
    // Imploding is never written: declining leaves the block to the other methods.
    *size = sourceSize;
}

bool System_KComp::DecompressPkware(void* destination, std::uint32_t* size, const void* source,
                                    std::uint32_t sourceSize)
{
    DclSource input{static_cast<const std::uint8_t*>(source), sourceSize};
    DclSink output{static_cast<std::uint8_t*>(destination), *size, 0};
    if (DclExplode(DclTakeInput, &input, DclPutOutput, &output) != k_dclOk)
    {
        return false;
    }
    *size = output.size;
    return true;
}

void System_KComp::CompressBzip2(void* destination, std::uint32_t* size, const void* source,
                                 std::uint32_t sourceSize, std::uint8_t)
{
    // The bzip2 call takes its room from this variable and replaces it with the length. An error,
    // including output that does not fit, reports the source size instead, which is always above
    // the room.
    unsigned int produced = *size;
    const int result =
        BZ2_bzBuffToBuffCompress(static_cast<char*>(destination), &produced,
                                 const_cast<char*>(static_cast<const char*>(source)), sourceSize, 9, 0, 0);
    *size = result == BZ_OK ? produced : sourceSize;
}

bool System_KComp::DecompressBzip2(void* destination, std::uint32_t* size, const void* source,
                                   std::uint32_t sourceSize)
{
    unsigned int produced = *size;
    if (BZ2_bzBuffToBuffDecompress(static_cast<char*>(destination), &produced,
                                   const_cast<char*>(static_cast<const char*>(source)), sourceSize, 0,
                                   0) != BZ_OK)
    {
        return false;
    }
    *size = produced;
    return true;
}

void System_KComp::CompressLzma(void* destination, std::uint32_t* size, const void* source,
                                std::uint32_t sourceSize, std::uint8_t)
{
    // Empties the arena before the encoder allocates from it, so leftovers from earlier calls do
    // not pile up.
    ResetArena();
    std::uint64_t produced = 0;
    // Success is zero here, whereas LzmaBufferDecode returns true for success.
    if (LzmaBufferEncode(source, sourceSize, destination, *size, &produced, LzmaArenaAllocate, LzmaArenaFree,
                         LzmaMove) != 0)
    {
        *size = sourceSize;
        return;
    }
    *size = static_cast<std::uint32_t>(produced);
}

bool System_KComp::DecompressLzma(void* destination, std::uint32_t* size, const void* source,
                                  std::uint32_t sourceSize)
{
    ResetArena();
    std::uint64_t produced = 0;
    if (!LzmaBufferDecode(source, sourceSize, destination, *size, &produced, LzmaArenaAllocate,
                          LzmaArenaFree))
    {
        return false;
    }
    *size = static_cast<std::uint32_t>(produced);
    return true;
}

} // namespace Velmoran::Darqa
