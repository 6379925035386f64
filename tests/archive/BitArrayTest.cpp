// Bit fields of any width at any position, as the compact tables pack them.
#include "archive/BitArrayInternal.h"

#include <gtest/gtest.h>

using namespace Velmoran::Darqa;

namespace
{

// The fields are all written before the first is read, so a write that spills over would spoil a
// neighbour. Those from bit 13 on touch each other: 13 + 64 = 77, 77 + 63 = 140, 140 + 33 = 173.
TEST(BitArrayTest, FieldsRoundTripAtAnyPositionWithoutTouchingNeighbours)
{
    struct Case
    {
        uint64_t position;
        uint32_t width;
        uint64_t value;
    };
    const Case cases[] = {
        {0, 1, 1},
        {3, 5, 0x1F},
        {8, 2, 2},
        {13, 64, 0xFEDCBA9876543210ull},
        {77, 63, 0x7FFFFFFFFFFFFFFFull},
        {140, 33, 0x1FFFFFFFFull},
        {173, 0, 0},
    };
    // The 0xFF fill shows whether a write also clears bits, as the value 2 at bit 8 needs.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)})
    {
        BitArray bits;
        bits.Create(256, fill);
        EXPECT_EQ(bits.ByteCount(), 32u);
        for (const Case& c : cases)
            ASSERT_TRUE(bits.Write(c.position, c.width, c.value));
        for (const Case& c : cases)
        {
            // The zero-width read has to replace 1234 with 0.
            uint64_t value = 1234;
            ASSERT_TRUE(bits.Read(c.position, c.width, &value));
            EXPECT_EQ(value, c.value) << "field at " << c.position;
        }
        // The bits between the fields keep the fill.
        uint64_t gap = 0;
        ASSERT_TRUE(bits.Read(1, 2, &gap));
        EXPECT_EQ(gap, fill ? 3u : 0u);
        ASSERT_TRUE(bits.Read(200, 56, &gap));
        EXPECT_EQ(gap, fill ? (uint64_t(1) << 56) - 1 : 0u);
    }
}

TEST(BitArrayTest, WritesPastTheEndAreRefused)
{
    BitArray bits;
    // The bound is 20 bits, not the whole bytes that hold them: 4 + 16 fits, 5 + 16 does not, and
    // position 21 is refused even at width 0.
    bits.Create(20, 0);
    uint64_t value = 0;
    EXPECT_TRUE(bits.Write(4, 16, 0xFFFF));
    EXPECT_FALSE(bits.Write(5, 16, 0xFFFF));
    EXPECT_FALSE(bits.Write(21, 0, 0));
    EXPECT_FALSE(bits.Write(0, 65, 0));
    EXPECT_FALSE(bits.Read(19, 2, &value));
    EXPECT_FALSE(bits.Write(~uint64_t(0), 2, 0)) << "position plus width must not wrap";
    // 0xFFFF written from bit 4 reads back as 0xFFFF0, so the refused writes have changed nothing.
    ASSERT_TRUE(bits.Read(0, 20, &value));
    EXPECT_EQ(value, 0xFFFF0u);
    EXPECT_EQ(BitLength(0), 0u);
    EXPECT_EQ(BitLength(1), 1u);
    EXPECT_EQ(BitLength(3), 2u);
    EXPECT_EQ(BitLength(~uint64_t(0)), 64u);
}

} // namespace
