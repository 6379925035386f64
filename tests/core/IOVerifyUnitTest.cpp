/*
 * Tests a unit that remembers the blocks written through it and, on Flush, reads them back from
 * the unit below to confirm that they arrived intact. Most tests write through the top, alter the
 * stored bytes or make a call fail directly in the memory unit underneath, and then look at what
 * Flush returns. Blocks stay pending until a flush has confirmed them or a shrink has dropped
 * them.
 */
#include "core/IOVerifyUnit.h"

#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <numeric>

namespace Velmoran
{
namespace
{

using Testing::IOCall;
using Testing::IOMemoryUnit;

struct Verifier
{
    Verifier(uint32_t blockSize, size_t belowLength, int64_t start = 0)
    {
        std::vector<uint8_t> bytes(belowLength);
        std::iota(bytes.begin(), bytes.end(), uint8_t(3));
        below = IOMemoryUnit::Create(bytes);
        IOUnit::Acquire(below);
        unit = IOVerifyUnit::Create(start, blockSize, below);
        // Create asks for the size below, so that call is forgotten here and the tests see just
        // their own.
        below->Calls().clear();
    }
    ~Verifier()
    {
        IOUnit::ReleaseQuietly(unit);
        IOUnit::ReleaseQuietly(below);
    }
    bool Put(int64_t offset, size_t size, uint8_t value = 0x5A)
    {
        std::vector<uint8_t> bytes(size, value);
        return unit->Write(bytes.data(), offset, uint32_t(size));
    }
    IOMemoryUnit* below;
    IOUnit* unit;
};

TEST(VerifyUnit, WritesMustStartOnABlockAndCoverWholeBlocksInsideTheData)
{
    struct
    {
        int64_t offset;
        size_t size;
        bool accepted;
    } const cases[] = {
        {4096, 100, false},                                           // inside the data and not a whole block
        {10, 4096, false},                                            // not on a block boundary
        {-4096, 4096, false}, {4096, 4096, true}, {4096, 8192, true}, // runs past the end
        {8192, 100, true}, // at the end: may end in a partial block
    };
    for (const auto& c : cases)
    {
        Verifier verifier(4096, 8192);
        EXPECT_EQ(verifier.Put(c.offset, c.size), c.accepted) << c.offset << "+" << c.size;
        // A refused write must be stopped before the unit below sees it.
        EXPECT_EQ(verifier.below->Calls().empty(), !c.accepted) << c.offset << "+" << c.size;
    }
}

TEST(VerifyUnit, FlushReadsBackWhatWasWritten)
{
    Verifier verifier(4096, 8192);
    ASSERT_TRUE(verifier.Put(8192, 100));
    int64_t size = 0;
    EXPECT_TRUE(verifier.unit->GetSize(&size));
    EXPECT_EQ(size, 8292);
    verifier.below->Calls().clear();
    EXPECT_TRUE(verifier.unit->Flush());
    // The flush goes down before the read back, and the read covers the 100 bytes written, not a
    // full block of 4096.
    EXPECT_EQ(verifier.below->Calls(), (std::vector<IOCall>{{k_ioFlush, 0, 0}, {k_ioRead, 8192, 100}}));
    verifier.below->Calls().clear();
    EXPECT_TRUE(verifier.unit->Flush()); // nothing is pending any more
    EXPECT_EQ(verifier.below->Transfers(), std::vector<IOCall>{});
}

TEST(VerifyUnit, OneChangedByteBelowMakesFlushFailUntilItIsRight)
{
    Verifier verifier(16, 0);
    ASSERT_TRUE(verifier.Put(0, 16 * 100 + 5)); // four groups of pending blocks and a partial one
    // Offset 1123, in block 70. The reference stays usable because nothing resizes the bytes
    // before its last use.
    uint8_t& byte = verifier.below->Bytes()[16 * 70 + 3];
    byte ^= 1;
    EXPECT_FALSE(verifier.unit->Flush());
    EXPECT_FALSE(verifier.unit->Flush()); // the block is still pending and still wrong
    byte ^= 1;
    EXPECT_TRUE(verifier.unit->Flush());
}

TEST(VerifyUnit, AFailedReadBackFailsFlush)
{
    Verifier verifier(16, 0);
    ASSERT_TRUE(verifier.Put(0, 32));
    // Only the first read back fails; the stored data is intact, so the second Flush succeeds.
    verifier.below->FailOn(k_ioRead, 1);
    EXPECT_FALSE(verifier.unit->Flush());
    EXPECT_TRUE(verifier.unit->Flush());
}

TEST(VerifyUnit, ShrinkingDropsTheBlocksItCuts)
{
    Verifier verifier(16, 0);
    ASSERT_TRUE(verifier.Put(0, 16 * 40));
    // Offset 529 lies in block 33, which spans 528 to 543. The new end is 532, so the wrong byte
    // survives the cut and Flush can succeed only if that block is no longer checked.
    verifier.below->Bytes()[16 * 33 + 1] ^= 1; // in the block the new end cuts
    ASSERT_TRUE(verifier.unit->SetSize(16 * 33 + 4));
    EXPECT_EQ(verifier.below->Bytes().size(), 16u * 33 + 4);
    EXPECT_TRUE(verifier.unit->Flush());
}

TEST(VerifyUnit, GrowingPastAPartialBlockStillVerifiesIt)
{
    Verifier grown(4096, 0);
    ASSERT_TRUE(grown.Put(0, 100));
    // The first block was recorded with 100 bytes and is now followed by zeros up to 4096. The
    // check has to allow for that growth instead of taking it for damage.
    ASSERT_TRUE(grown.unit->SetSize(8192));
    EXPECT_TRUE(grown.unit->Flush());

    Verifier continued(4096, 0);
    ASSERT_TRUE(continued.Put(0, 100));
    ASSERT_TRUE(continued.Put(4096, 4096)); // leaves a zero gap after the first block's data
    EXPECT_TRUE(continued.unit->Flush());

    Verifier corrupted(4096, 0);
    ASSERT_TRUE(corrupted.Put(0, 100));
    ASSERT_TRUE(corrupted.unit->SetSize(8192));
    // Offset 200 was not written through the unit, yet it must be zero for the block to pass.
    corrupted.below->Bytes()[200] = 1; // in the grown part of the first block
    EXPECT_FALSE(corrupted.unit->Flush());
}

TEST(VerifyUnit, CloseDoesNotCheckAndCreateNeedsASize)
{
    Verifier verifier(16, 0);
    ASSERT_TRUE(verifier.Put(0, 16));
    verifier.below->Bytes()[0] ^= 1;
    EXPECT_TRUE(IOUnit::Release(verifier.unit));
    // The reference is gone; the destructor must not release it a second time.
    verifier.unit = nullptr;

    EXPECT_EQ(IOVerifyUnit::Create(0, 16, nullptr), nullptr);
    IOMemoryUnit* below = IOMemoryUnit::Create();
    IOUnit::Acquire(below);
    below->FailOn(k_ioGetSize);
    EXPECT_EQ(IOVerifyUnit::Create(0, 16, below), nullptr);
    EXPECT_EQ(below->UseCount(), 1);
    IOUnit::ReleaseQuietly(below);
}

} // namespace
} // namespace Velmoran
