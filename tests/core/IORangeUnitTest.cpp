/*
 * Exercises a unit that shows a fixed byte range of the unit below it as if that range began at
 * offset 0. A test drives the range unit at the top of a two-unit stack, then compares the results
 * with the calls, bytes or size recorded by the memory unit underneath. The fixture holds its own
 * reference to the lower unit, which keeps it readable until the stack has been released.
 */
#include "core/IORangeUnit.h"

#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <numeric>

namespace Velmoran
{
namespace
{

using Testing::IOCall;
using Testing::IOMemoryUnit;

// The window [100, 200) over a 150-byte unit holding 0, 1, 2, ...
struct Window
{
    explicit Window(size_t belowLength = 150)
    {
        std::vector<uint8_t> bytes(belowLength);
        std::iota(bytes.begin(), bytes.end(), uint8_t(0));
        below = IOMemoryUnit::Create(bytes);
        // Create takes over one reference, even when it fails; this second one belongs to the
        // fixture.
        IOUnit::Acquire(below);
        unit = IORangeUnit::Create(100, 200, below);
    }
    ~Window()
    {
        IOUnit::ReleaseQuietly(unit);
        IOUnit::ReleaseQuietly(below);
    }
    IOMemoryUnit* below;
    IOUnit* unit;
};

TEST(RangeUnit, ReadsAreMovedIntoTheWindowAndCutAtItsEnd)
{
    struct
    {
        int64_t offset;
        uint32_t size;
        bool withCount;
        bool result;
        uint32_t count;
        // Calls expected below, in the lower unit's offsets; empty means the read was refused
        // before it got there.
        std::vector<IOCall> asked;
    } const cases[] = {
        {0, 80, true, true, 50, {{k_ioRead, 100, 80}}},   // the unit below has only 50 of them
        {0, 120, true, true, 50, {{k_ioRead, 100, 100}}}, // cut at the window's end
        {0, 120, false, false, 0, {}},                    // no count: a short read is refused
        {10, 20, false, true, 20, {{k_ioRead, 110, 20}}},
        {100, 1, true, false, 0, {}},
        {-1, 1, true, false, 0, {}},
        {INT64_MAX, 1, true, false, 0, {}},
    };
    for (const auto& c : cases)
    {
        Window window;
        window.below->Calls().clear();
        std::vector<uint8_t> buffer(c.size);
        uint32_t count = 0;
        EXPECT_EQ(window.unit->Read(buffer.data(), c.offset, c.size, c.withCount ? &count : nullptr),
                  c.result)
            << c.offset << "+" << c.size;
        if (c.withCount)
        {
            EXPECT_EQ(count, c.count) << c.offset << "+" << c.size;
        }
        EXPECT_EQ(window.below->Calls(), c.asked) << c.offset << "+" << c.size;
        if (c.result)
        {
            // The byte at lower offset n holds n, so window offset 10 must deliver 110.
            EXPECT_EQ(buffer[0], uint8_t(100 + c.offset));
        }
    }
}

TEST(RangeUnit, WritesStayInsideTheWindow)
{
    Window window;
    uint8_t bytes[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    // 95 + 10 passes the window's length of 100; a write is refused whole, where a read with a
    // count is cut.
    EXPECT_FALSE(window.unit->Write(bytes, 95, 10));
    EXPECT_FALSE(window.unit->Write(bytes, -1, 1));
    EXPECT_TRUE(window.unit->Write(bytes, 90, 10));
    // Window offset 90 is 190 below, so ten bytes grow the unit from 150 to 200.
    EXPECT_EQ(window.below->Bytes().size(), 200u);
    EXPECT_EQ(window.below->Bytes()[190], 7);
}

TEST(RangeUnit, SizeIsTheWindowOfWhatIsBelow)
{
    Window window;
    int64_t size = -1;
    EXPECT_TRUE(window.unit->GetSize(&size));
    EXPECT_EQ(size, 50);
    EXPECT_TRUE(window.unit->SetSize(100));
    EXPECT_FALSE(window.unit->SetSize(99));
    EXPECT_EQ(window.below->Bytes().size(), 150u); // neither changes the unit below

    // These 100 bytes end exactly where the window starts, leaving nothing visible.
    Window shortBelow(100);
    EXPECT_TRUE(shortBelow.unit->GetSize(&size));
    EXPECT_EQ(size, 0);
}

TEST(RangeUnit, CreateRefusesAnInvertedWindowAndReleasesInner)
{
    EXPECT_EQ(IORangeUnit::Create(0, 1, nullptr), nullptr);
    IOMemoryUnit* below = IOMemoryUnit::Create();
    IOUnit::Acquire(below);
    EXPECT_EQ(IORangeUnit::Create(10, 9, below), nullptr);
    EXPECT_EQ(below->UseCount(), 1);
    IOUnit::ReleaseQuietly(below);
}

} // namespace
} // namespace Velmoran
