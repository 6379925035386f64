/*
 * Checks the tagged heap calls, the overlapping copy and fill, and the buffers built for growing
 * and shrinking. The heap tests follow blocks through allocation, reallocation and release,
 * including zero sizes and null. Exhaustion is tested in a child process, which caps its own
 * address space and reports each failed step as a bit of its exit code. The buffer tests write a
 * pattern, resize, and read the pattern back, so that contents lost on a move between inline and
 * heap storage show up.
 */
#include "core/Memory.h"
#include "core/ByteBuffer.h"
#include "tests/support/Sanitized.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Heap exhaustion must reach our own handler, also under the sanitizers' allocator.
// NOLINTNEXTLINE(readability-identifier-naming): the name the sanitizer runtime looks up.
extern "C" const char* __asan_default_options()
{
    // By default the sanitizers' allocator ends the process on a request it cannot meet; with this
    // it returns null like the system's.
    return "allocator_may_return_null=1";
}

namespace
{

using namespace Velmoran;

// The second argument of Allocate holds the flags: 1 asks for zeros, 2 leaves bit 0 clear.
TEST(Memory, AllocateZeroFillsOnlyWithFlagBitZero)
{
    auto* zeroed = static_cast<unsigned char*>(Memory::Allocate(4096, 1, __FILE__, __LINE__, "test"));
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(zeroed[i], 0) << i;
    Memory::Free(zeroed);

    // Bit 0 clear: the block is usable (its contents are unspecified).
    auto* plain = static_cast<unsigned char*>(Memory::Allocate(16, 2, __FILE__, __LINE__, nullptr));
    std::memset(plain, 0xAB, 16);
    // Growing from 16 to 64 bytes must keep the first 16. The added 48 were not asked to be
    // zeroed, so they are not checked.
    plain = static_cast<unsigned char*>(Memory::Reallocate(plain, 64, 0, __FILE__, __LINE__, nullptr));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(plain[i], 0xAB);
    Memory::Free(plain);

    // Zero bytes is a valid request; so is reallocating null and to zero.
    Memory::Free(Memory::Allocate(0));
    void* grown = Memory::Reallocate(nullptr, 8, 0, __FILE__, __LINE__, nullptr);
    // Reallocating to zero does not release the block as a free would: the result is not null and
    // still has to be freed.
    void* shrunk = Memory::Reallocate(grown, 0, 0, __FILE__, __LINE__, nullptr);
    EXPECT_NE(shrunk, nullptr);
    Memory::Free(shrunk);

    // Count times size, 400 bytes, zeroed without any flag.
    auto* counted = static_cast<uint32_t*>(Memory::TaggedCalloc(100, 4, __FILE__, __LINE__));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(counted[i], 0u);
    // The old pointer is dead once the block is reallocated, so the result goes straight to the
    // release.
    Memory::TaggedFree(Memory::TaggedRealloc(counted, 800, __FILE__, __LINE__), __FILE__, __LINE__);
}

TEST(Memory, NullReleasesAreIgnored)
{
    Memory::Free(nullptr);
    Memory::TaggedFree(nullptr, __FILE__, __LINE__);
    EXPECT_TRUE(FreeLoadedFile(nullptr));
    // A block straight from Allocate is accepted too, and null counts as success.
    EXPECT_TRUE(FreeLoadedFile(Memory::Allocate(10)));
}

TEST(Memory, CopyHandlesOverlapInBothDirectionsLikeMove)
{
    struct Case
    {
        int destOffset;
        int sourceOffset;
        uint32_t size;
    };
    // With {4, 0, 12} the destination lies above the source: a plain ascending copy would
    // overwrite bytes 4 to 7 before reading them and repeat "0123". {0, 4, 12} is the opposite
    // direction; the others cover a shift by one, no overlap, the same place and size 0.
    const Case cases[] = {{0, 4, 12}, {4, 0, 12}, {2, 3, 10}, {0, 10, 6}, {5, 5, 8}, {3, 1, 0}};
    for (const Case& c : cases)
    {
        char expected[32] = "0123456789abcdefghijklmnopqrst";
        char actual[32] = "0123456789abcdefghijklmnopqrst";
        std::memmove(expected + c.destOffset, expected + c.sourceOffset, c.size);
        void* result = Memory::Copy(actual + c.destOffset, actual + c.sourceOffset, c.size);
        EXPECT_EQ(result, actual + c.destOffset);
        // No case writes past offset 16, so the terminator stays and the comparison also covers
        // the text around the copied range.
        EXPECT_STREQ(actual, expected) << c.destOffset << " " << c.sourceOffset << " " << c.size;
    }
}

TEST(Memory, FillUsesTheLowByteAndOnlyTheGivenSize)
{
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    // 0x141 is cut to its low byte 0x41, and the last two bytes must stay 4 and 5.
    EXPECT_EQ(Memory::Fill(bytes, 3, 0x141), bytes);
    const unsigned char expected[5] = {0x41, 0x41, 0x41, 4, 5};
    EXPECT_EQ(std::memcmp(bytes, expected, 5), 0);
}

TEST(MemoryDeathTest, ExhaustionThrowsAndTheReserveMakesRoom)
{
    // With no address space left, the system allocator fails however much memory the machine
    // has; the process goes on, and the reserve given back makes room for a block of its size.
    // In a process of its own, since the bound stays.
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "an address-space bound needs a build without sanitizers";
#endif
    auto exhaust = []
    {
        // Taken before the bound is set, as 4 MiB could not be had afterwards.
        Memory::HoldReserve(4u << 20);
        // The bound is what the process holds already, the reserve included.
        unsigned long pages = 0;
        // The first number in statm is the total size of the process in pages.
        if (FILE* statm = std::fopen("/proc/self/statm", "r"))
        {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        rlimit capped{};
        getrlimit(RLIMIT_AS, &capped);
        // With 5000 pages of 4096 bytes the soft limit becomes 20480000. The hard limit stays as
        // it was.
        rlimit held{pages * uint64_t(sysconf(_SC_PAGESIZE)), capped.rlim_max};
        // Code 16 tells a failed set-up from the bits 1, 2, 4 and 8 of the checks below.
        if (pages == 0 || setrlimit(RLIMIT_AS, &held) != 0)
            std::_Exit(16);
        int status = 0;
        try
        {
            Memory::Allocate(0xFFFFFFF0u, 0, __FILE__, __LINE__, "test");
            status |= 1;
        }
        catch (const std::bad_alloc&)
        {
        }
        try
        {
            // The product is 0x100010000, which 32 bits would cut to 0x10000. A wrapped product
            // would ask for a mere 64 KiB, so the call must throw instead.
            Memory::TaggedCalloc(0x10000, 0x10001, __FILE__, __LINE__);
            status |= 2;
        }
        catch (const std::bad_alloc&)
        {
        }
        // The first release gives the reserve back and returns true; the second finds nothing left
        // and must return false.
        if (!Memory::ReleaseReserve() || Memory::ReleaseReserve())
            status |= 4;
        // What the reserve held is free address space now, a mapping of its size fits.
        void* room = mmap(nullptr, 4u << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED)
            status |= 8;
        // Leaves without exit handlers or static destructors, which would run with the address
        // space still capped. A code of 5 would mean that steps 1 and 4 failed.
        std::_Exit(status);
    };
    EXPECT_EXIT(exhaust(), ::testing::ExitedWithCode(0), "");
}

TEST(AutoBuffer, InlineUpToItsCapacityAndHeapOneAbove)
{
    AutoBuffer<char, 4096> exact(4096);
    EXPECT_TRUE(exact.IsInline());
    EXPECT_EQ(exact.Count(), 4096u);
    exact[4095] = 'x'; // the whole inline range is usable

    // One element more than the capacity moves the whole array to the heap, not just the excess.
    AutoBuffer<char, 4096> above(4097);
    EXPECT_FALSE(above.IsInline());
    above[4096] = 'y';

    AutoBuffer<uint32_t, 10> words(3);
    EXPECT_TRUE(words.IsInline());
}

TEST(AutoBuffer, ResizeKeepsLeadingContentsAcrossTheBoundary)
{
    AutoBuffer<unsigned char, 16384> buffer(100);
    for (uint32_t i = 0; i < 100; ++i)
        buffer[i] = static_cast<unsigned char>(i);

    // Crosses from the inline storage to the heap, so the 100 elements have to be copied over.
    buffer.Resize(20000);
    ASSERT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 20000u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer[i], i);
    buffer[19999] = 7;

    const unsigned char* heap = buffer.Data();
    buffer.Resize(20000); // same count above the capacity: no reallocation
    EXPECT_EQ(buffer.Data(), heap);

    // Values unlike the first pattern: if the way back did not copy, the old inline bytes 0, 1, 2
    // would show instead of 255, 254, 253.
    for (uint32_t i = 0; i < 200; ++i)
        buffer[i] = static_cast<unsigned char>(255 - i);
    buffer.Resize(100);
    ASSERT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer[i], 255 - i);

    buffer.Resize(50); // inline to inline only changes the count
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 50u);
}

TEST(AutoBuffer, AssignHoldsTheTextWithItsTerminator)
{
    AutoBuffer<char, 300> buffer;
    buffer.Assign("short");
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_STREQ(buffer.Data(), "short");

    std::string longText(1000, 'p');
    buffer.Assign(longText.c_str());
    EXPECT_FALSE(buffer.IsInline());
    // Compares as text, so it also needs the terminator after the 1000 characters.
    EXPECT_EQ(buffer.Data(), longText);

    // Null is taken as an empty text, and the heap contents of the call before must not show
    // through.
    buffer.Assign(nullptr);
    EXPECT_STREQ(buffer.Data(), "");
}

TEST(ByteBuffer, ResizeKeepsLeadingBytesAndZeroMeansNoArray)
{
    ByteBuffer empty;
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);
    ByteBuffer none(0);
    EXPECT_EQ(none.Data(), nullptr);

    empty.Resize(5);
    EXPECT_EQ(empty.Size(), 5u);
    EXPECT_NE(empty.Data(), nullptr);
    // Going back to zero drops the array, so Data is null again as in a new buffer.
    empty.Resize(0);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);

    ByteBuffer ten(10);
    for (uint32_t i = 0; i < 10; ++i)
        ten[i] = static_cast<uint8_t>(i + 1);
    // An equal size must keep the same array, so pointers into it stay valid over such a call.
    const uint8_t* before = ten.Data();
    ten.Resize(10);
    EXPECT_EQ(ten.Data(), before);
    ten.Resize(12);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(ten[i], i + 1);
    ten.Resize(4);
    ASSERT_EQ(ten.Size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(ten[i], i + 1);

    // Sizes count elements, not bytes: words[2] sits at bytes 4 and 5, which a copy of 3 bytes
    // would lose.
    OwnedArray<uint16_t> words(3);
    words[2] = 0xBEEF;
    words.Resize(6);
    EXPECT_EQ(words[2], 0xBEEF);
}

} // namespace
