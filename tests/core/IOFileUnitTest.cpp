/*
 * Tests the unit that reads and writes an actual file, using a fresh 120-byte file for each test.
 * The cases fix when a short read succeeds, how writes and size changes move the end of the file,
 * and what remains after a failed open. A fault-injecting layer sits under the file calls so that
 * one of them can be made to fail on demand, and it is disarmed after each test.
 */
#include "core/IOFileUnit.h"

#include "core/Error.h"
#include "core/File.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace Velmoran
{
namespace
{

using Testing::FaultInjectingFileLayer;
using Testing::ReadTextFile;
using Testing::TempDir;
using Testing::WriteTextFile;

// Lengths up to 127 keep each value within a signed char; the 120 used here stays below that.
std::string Counting(size_t length)
{
    std::string bytes(length, '\0');
    std::iota(bytes.begin(), bytes.end(), char(1));
    return bytes;
}

class FileUnit : public testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the first file is touched, so that the unit's file calls pass through
        // it.
        FaultInjectingFileLayer::Install();
        WriteTextFile(m_path, Counting(120));
    }
    // Keeps a fault that was armed but never reached from striking the next test.
    void TearDown() override { FaultInjectingFileLayer::Disarm(); }

    TempDir m_folder;
    // Built from m_folder, which must therefore stay declared above it.
    std::string m_path = m_folder / "data";
};

TEST_F(FileUnit, ReadsCountOnlyWhatTheFileHolds)
{
    IOUnit* unit = IOFileUnit::Create(m_path.c_str(), File::k_modeReadExistingNoLock);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), 0x66696C65u);
    struct
    {
        int64_t offset;
        uint32_t size;
        bool withCount;
        bool result;
        uint32_t count;
    } const cases[] = {
        {50, 100, true, true, 70},  // a short read at the end succeeds
        {120, 100, true, false, 0}, // nothing at the end
        {500, 10, true, false, 0},  // nor past it
        {50, 100, false, false, 0}, // without a count only the whole request will do
        {110, 10, false, true, 10}, // which reaches exactly to the end
        {-1, 10, true, false, 0},   // never "wherever the handle stands"
        {-1, 10, false, false, 0},
    };
    for (const auto& c : cases)
    {
        // The file holds only 1 to 120, so the filler 0x7F, or 127, cannot be mistaken for data
        // that was read.
        std::vector<char> buffer(c.size, '\x7F');
        // A failed read must set the count to 0, and this start value shows if it was left alone.
        uint32_t count = 12345;
        EXPECT_EQ(unit->Read(buffer.data(), c.offset, c.size, c.withCount ? &count : nullptr), c.result)
            << c.offset << "+" << c.size;
        if (c.withCount)
        {
            EXPECT_EQ(count, c.count) << c.offset << "+" << c.size;
        }
        // Only successful rows are compared, which also keeps the negative offsets away from
        // substr.
        if (c.result)
        {
            // Without a count, success means that the whole request was filled.
            uint32_t got = c.withCount ? count : c.size;
            EXPECT_EQ(std::string(buffer.data(), got), Counting(120).substr(size_t(c.offset), got));
        }
    }
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST_F(FileUnit, WritesSizesAndFlushesTheFile)
{
    IOUnit* unit = IOFileUnit::Create(m_path.c_str(), File::k_modeReadWriteExistingNoLock);
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->GetFile(), nullptr);
    // Starts 80 bytes past the end of the file, which grows to 200 + 3 = 203 bytes.
    EXPECT_TRUE(unit->Write("abc", 200, 3));
    int64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 203);
    EXPECT_TRUE(unit->SetSize(10));
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 10);
    EXPECT_TRUE(unit->Write("xy", 2, 2));
    EXPECT_TRUE(unit->Flush());
    // A negative offset is refused, and the final comparison shows that it left the file
    // unchanged.
    EXPECT_FALSE(unit->Write("xy", -1, 2));
    EXPECT_TRUE(IOUnit::Release(unit));
    std::string expected = Counting(10);
    // The file should now hold 1, 2, x, y and then 5 to 10.
    expected.replace(2, 2, "xy");
    EXPECT_EQ(ReadTextFile(m_path), expected);
}

TEST_F(FileUnit, SizeIsMinusOneWhenTheHandleCannotTellIt)
{
    IOUnit* unit = IOFileUnit::Create(m_path.c_str(), File::k_modeReadWriteExistingNoLock);
    ASSERT_NE(unit, nullptr);
    // Makes the next file information call fail, which is how the unit learns the size.
    FaultInjectingFileLayer::FailNth(File::k_opGetFileInfo, 1, 8, true);
    int64_t size = 0;
    // The call itself still succeeds. Callers must check for -1, because the result alone does not
    // show that the size is unknown.
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, -1);
    FaultInjectingFileLayer::Disarm();
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST_F(FileUnit, AFileThatDoesNotOpenGivesNoUnitAndKeepsNoMemory)
{
    std::string missing = m_folder / "missing";
    // Clears older errors, so the code checked below must come from this open.
    SetLastErrorCode(0);
    EXPECT_EQ(IOFileUnit::Create(missing.c_str(), File::k_modeReadExistingNoLock), nullptr);
    EXPECT_NE(GetLastErrorCode(), 0); // the open's own code
    {
        // The failed unit was the container's first carve and owned the block: it is gone with
        // it, and the container must not free it again.
        IOUnitContainer container({IOFileUnit::GetUnitSize(), 0});
        EXPECT_EQ(IOFileUnit::Create(&container, missing.c_str(), File::k_modeReadExistingNoLock), nullptr);
    }
    // Room for exactly one file unit, with nothing for a second layer.
    IOUnitContainer container({IOFileUnit::GetUnitSize(), 0});
    IOUnit* unit = IOFileUnit::Create(&container, m_path.c_str(), File::k_modeReadExistingNoLock);
    ASSERT_NE(unit, nullptr);
    // The first unit carved sits at the very start of the block, which shows that it came from the
    // container and not from its own allocation.
    EXPECT_EQ(static_cast<const void*>(unit), container.Block());
    EXPECT_TRUE(IOUnit::Release(unit));
}

} // namespace
} // namespace Velmoran
