// The codecs on a thread that cannot have its scratch arena, as when memory runs out on a pool
// thread: this program replaces the global allocation function so that a request of an arena's
// size fails while the switch is on. A sanitizer build keeps its own allocator, so it skips.
#include "archive/CompressionInternal.h"
#include "archive/KCompScratchArenaInternal.h"
#include "tests/support/Sanitized.h"

#include "CodecTestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace Velmoran::Darqa;
using Velmoran::Testing::Bytes;

namespace
{
std::atomic<bool> s_refuseArenas{false};
} // namespace

#ifndef VELMORAN_SANITIZED
void* operator new(std::size_t size)
{
    if (s_refuseArenas.load() && size == sizeof(KCompScratchArena))
    {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1))
    {
        return block;
    }
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair a free() it can see with the new it came from.
__attribute__((noinline)) void operator delete(void* block) noexcept
{
    std::free(block);
}

__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
#endif

namespace
{

TEST(ScratchArenaShortMemory, CodecsOnAThreadWithoutItsArenaStillRoundTrip)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "the allocation function is the sanitizer's";
#endif
    Bytes input(96 * 1024);
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        input[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
    }
    const std::uint8_t masks[] = {k_compressZlib, k_compressLzma};
    std::vector<Bytes> blocks;
    for (const std::uint8_t mask : masks)
    {
        Bytes block(input.size());
        std::uint32_t size = static_cast<std::uint32_t>(block.size());
        std::uint32_t checksum = 0;
        const CompressionPair pair{mask, 0};
        ASSERT_TRUE(System_KComp::Compress(block.data(), &size, &checksum, input.data(),
                                           static_cast<std::uint32_t>(input.size()), 1, &pair));
        ASSERT_LT(size, input.size());
        block.resize(size);
        blocks.push_back(block);
    }

    s_refuseArenas = true;
    std::thread(
        [&]
        {
            EXPECT_EQ(KCompScratchArena::Get(), nullptr);
            for (std::size_t m = 0; m < blocks.size(); ++m)
            {
                SCOPED_TRACE(testing::Message() << "method " << int(masks[m]));
                Bytes out(input.size());
                std::uint32_t size = static_cast<std::uint32_t>(out.size());
                EXPECT_TRUE(System_KComp::Decompress(out.data(), &size, blocks[m].data(),
                                                     static_cast<std::uint32_t>(blocks[m].size())));
                EXPECT_EQ(size, input.size());
                EXPECT_EQ(out, input);

                Bytes again(input.size());
                size = static_cast<std::uint32_t>(again.size());
                std::uint32_t checksum = 0;
                const CompressionPair pair{masks[m], 0};
                EXPECT_TRUE(System_KComp::Compress(again.data(), &size, &checksum, input.data(),
                                                   static_cast<std::uint32_t>(input.size()), 1, &pair));
                again.resize(size);
                EXPECT_EQ(again, blocks[m]);
            }
        })
        .join();
    s_refuseArenas = false;
}

} // namespace
