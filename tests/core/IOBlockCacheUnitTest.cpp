/*
 * Drives the block cache over an in-memory unit and checks both the bytes it returns and the calls
 * it makes on the unit below. A table of small examples fixes the exact transfers for each
 * setting, and separate tests cover range errors, failures below, closing, alignment and
 * ownership. A randomized test then compares the cache with a plain model over many combinations
 * of settings. The tests hold a reference of their own to the unit below, because the cache takes
 * over the one it is given and the bytes and call log must outlive it.
 */
#include "core/IOBlockCacheUnit.h"

#include "core/Error.h"
#include "tests/core/BlockCacheModel.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <tuple>

namespace Velmoran
{
namespace
{

using Testing::BlockCacheModel;
using Testing::IOCall;
using Testing::IOMemoryUnit;

// The byte at index i is i + 1 cut to eight bits, so index 255 holds 0 and the pattern starts
// again at index 256.
std::vector<uint8_t> Counting(size_t length)
{
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    return bytes;
}

// A cache over a 40-byte unit whose bytes are 1, 2, 3, ...; the unit below stays inspectable.
struct Stack
{
    explicit Stack(IOAlignUnitSettings settings, size_t belowLength = 40)
    {
        below = IOMemoryUnit::Create(Counting(belowLength));
        // Create takes over one reference. This second one keeps the unit below alive for
        // inspection after the cache is closed.
        IOUnit::Acquire(below);
        unit = IOAlignUnit::Create(nullptr, settings, below);
        // Create asks the unit below for its size. Clearing the log leaves only the calls that the
        // test itself causes.
        below->Calls().clear();
    }
    ~Stack()
    {
        // The cache goes first, because closing it can still write dirty lines to the unit below.
        IOUnit::ReleaseQuietly(unit);
        IOUnit::ReleaseQuietly(below);
    }
    // Returns just the bytes the read counted, so a short read shows up as a shorter vector and
    // not as stale padding.
    std::vector<uint8_t> Get(int64_t offset, uint32_t size)
    {
        std::vector<uint8_t> bytes(size);
        uint32_t count = 0;
        EXPECT_TRUE(unit->Read(bytes.data(), offset, size, &count));
        bytes.resize(count);
        return bytes;
    }
    void Put(int64_t offset, std::vector<uint8_t> bytes)
    {
        EXPECT_TRUE(unit->Write(bytes.data(), offset, uint32_t(bytes.size())));
    }
    IOMemoryUnit* below;
    IOUnit* unit;
};

IOCall Rd(int64_t offset, int64_t size)
{
    return {k_ioRead, offset, size};
}
IOCall Wr(int64_t offset, int64_t size)
{
    return {k_ioWrite, offset, size};
}

// The bytes that a fresh unit holds at this range: Slice(10, 30) is 11 to 40.
std::vector<uint8_t> Slice(size_t from, size_t length)
{
    std::vector<uint8_t> all = Counting(from + length);
    return {all.begin() + from, all.end()};
}

struct ExampleCase
{
    const char* name;
    IOAlignUnitSettings settings;
    std::function<void(Stack&)> action;
    std::vector<IOCall> transfers; // what the action makes the cache ask of the unit below
};

constexpr IOAlignUnitSettings k_exact16{.m_blockSize = 16, .m_exact = true};
// With m_runs, neighbouring blocks are fetched in one call: the 24 bytes from 16 to 39 are one
// read here, but two under k_exact16.
constexpr IOAlignUnitSettings k_exactRuns16{.m_blockSize = 16, .m_runs = true, .m_exact = true};
// Without m_exact the cache reports a size rounded up to whole blocks, so 40 bytes below appear as
// 48.
constexpr IOAlignUnitSettings k_rounded16{.m_blockSize = 16};
constexpr IOAlignUnitSettings k_twoLines16{.m_blockSize = 16, .m_lines = 2, .m_exact = true};

// With 40 bytes below and blocks of 16, the blocks start at 0, 16 and 32, and the last holds only
// 8 bytes. This is why a load at 32 asks for 8 bytes until a write makes the data longer.
const ExampleCase k_examples[] = {
    {"HeadThroughLineThenBlocksAndTailDirect",
     k_exact16,
     [](Stack& s) { EXPECT_EQ(s.Get(10, 30), Slice(10, 30)); },
     {Rd(0, 16), Rd(16, 16), Rd(32, 8)}},
    {"RunsReadTheRestInOneCall",
     k_exactRuns16,
     [](Stack& s) { EXPECT_EQ(s.Get(10, 30), Slice(10, 30)); },
     {Rd(0, 16), Rd(16, 24)}},
    {"RoundedSizeReadsZerosPastTheData",
     k_rounded16,
     [](Stack& s)
     {
         int64_t size = 0;
         EXPECT_TRUE(s.unit->GetSize(&size));
         EXPECT_EQ(size, 48);
         // These bytes exist only through rounding. The load fetches the 8 real bytes at 32, and
         // the rest of the line must read as zeros.
         EXPECT_EQ(s.Get(40, 8), std::vector<uint8_t>(8, 0));
     },
     {Rd(32, 8)}},
    {"RoundedSizeWholeReadStopsAtTheDataBelow",
     k_rounded16,
     [](Stack& s)
     {
         std::vector<uint8_t> expected = Slice(0, 40);
         expected.resize(48);
         EXPECT_EQ(s.Get(0, 48), expected);
     },
     {Rd(0, 16), Rd(16, 16), Rd(32, 8)}},
    {"WriteIsReadBackFromTheDirtyLineAndFlushedWhole",
     k_exact16,
     [](Stack& s)
     {
         // The write covers only part of block 0, so the block is loaded first to keep its other
         // bytes. That is the read ahead of the single write in the expected transfers.
         s.Put(3, {9, 9, 9, 9, 9});
         EXPECT_EQ(s.Get(3, 5), std::vector<uint8_t>(5, 9));
         EXPECT_EQ(s.below->Bytes()[3], 4); // nothing written yet
         EXPECT_TRUE(s.unit->Flush());
         EXPECT_EQ(s.below->Bytes()[3], 9);
     },
     {Rd(0, 16), Wr(0, 16)}},
    {"WholeBlockWriteDropsCachedCopies",
     k_exact16,
     [](Stack& s)
     {
         // Caches block 32 while it has 8 bytes. The next write covers blocks 16, 32 and 48 whole
         // and goes straight below, so this copy must be dropped or the last read would return the
         // old 41. The reload asks for 16 bytes because the data now reaches 64.
         s.Get(33, 1);
         s.Put(16, std::vector<uint8_t>(48, 7));
         EXPECT_EQ(s.Get(40, 1), std::vector<uint8_t>{7});
     },
     {Rd(32, 8), Wr(16, 16), Wr(32, 16), Wr(48, 16), Rd(32, 16)}},
    {"ShrinkZeroesTheTailOfTheLastCachedBlock",
     k_twoLines16,
     [](Stack& s)
     {
         s.Get(1, 1);
         s.Get(17, 1);
         // Cutting to 20 keeps bytes 16 to 19 of the second line and must zero the rest. Otherwise
         // growing back to 40 would bring the old 21 and 22 into view. Both lines stay cached, so
         // no further transfer is expected.
         EXPECT_TRUE(s.unit->SetSize(20));
         EXPECT_TRUE(s.unit->SetSize(40));
         EXPECT_EQ(s.Get(18, 4), (std::vector<uint8_t>{19, 20, 0, 0}));
         EXPECT_EQ(s.Get(1, 1), std::vector<uint8_t>{2});
     },
     {Rd(0, 16), Rd(16, 16)}},
    {"ShrinkAlsoLowersWhatTheCacheExpectsBelow",
     k_exact16,
     [](Stack& s)
     {
         // Block 16 now has 30 - 16 = 14 bytes, so the load asks for 14. The read of 12 from 20 is
         // cut to the 10 bytes before the new end.
         EXPECT_TRUE(s.unit->SetSize(30));
         EXPECT_EQ(s.Get(20, 12), Slice(20, 10));
     },
     {Rd(16, 14)}},
    {"LeastRecentlyUsedLineIsEvicted",
     k_twoLines16,
     [](Stack& s)
     {
         s.Get(0, 1);  // A
         s.Get(16, 1); // B
         s.Get(1, 1);  // A again: a hit
         s.Get(32, 1); // C evicts B
         s.Get(2, 1);  // A is still cached
         s.Get(17, 1); // B comes back from below
     },
     {Rd(0, 16), Rd(16, 16), Rd(32, 8), Rd(16, 16)}},
};

class BlockCacheExample : public testing::TestWithParam<ExampleCase>
{
};

TEST_P(BlockCacheExample, MakesTheExpectedTransfersBelow)
{
    Stack stack(GetParam().settings);
    GetParam().action(stack);
    // Compared while the stack is alive, so anything written when the cache closes is not part of
    // the expected list.
    EXPECT_EQ(stack.below->Transfers(), GetParam().transfers);
}

INSTANTIATE_TEST_SUITE_P(Block16, BlockCacheExample, testing::ValuesIn(k_examples),
                         [](const testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

TEST(BlockCacheUnit, ReadsOutsideTheDataAreRangeErrors)
{
    Stack stack(k_exact16);
    uint8_t buffer[16];
    // A value no read here would produce, so a count left untouched is noticed.
    uint32_t count = 99;
    // Starting exactly at the end is a success with nothing read, provided the caller can be told
    // the count. Starting one byte later is an error.
    EXPECT_TRUE(stack.unit->Read(buffer, 40, 4, &count));
    EXPECT_EQ(count, 0u);

    struct
    {
        int64_t offset;
        uint32_t size;
        bool withCount;
        // The last row starts inside the data, but 35 + 10 passes the end at 40. Without a count
        // the shortfall cannot be reported, so the read fails and the error code stays as it was.
        int32_t code; // 0: fails without a code of its own
    } const failures[] = {{41, 4, true, k_ioRangeError}, {-1, 4, true, k_ioRangeError}, {35, 10, false, 0}};
    for (const auto& failure : failures)
    {
        // Clears the code left by the previous row, which could otherwise satisfy the check below.
        SetLastErrorCode(0);
        EXPECT_FALSE(
            stack.unit->Read(buffer, failure.offset, failure.size, failure.withCount ? &count : nullptr))
            << failure.offset;
        EXPECT_EQ(GetLastErrorCode(), failure.code) << failure.offset;
    }
    // Each of these requests is settled from the known size, before the unit below is asked for
    // data.
    EXPECT_TRUE(stack.below->Transfers().empty());
}

TEST(BlockCacheUnit, FailuresBelowLeaveTheCacheConsistent)
{
    Stack stack(k_exact16);
    uint8_t byte = 0;
    // A failed load leaves the line empty: the next read asks again and succeeds.
    stack.below->FailOn(k_ioRead);
    EXPECT_FALSE(stack.unit->Read(&byte, 5, 1, nullptr));
    EXPECT_TRUE(stack.unit->Read(&byte, 5, 1, nullptr));
    EXPECT_EQ(byte, 6);

    // A failed write-back keeps the line dirty, so the next Flush writes it.
    stack.Put(5, {42});
    stack.below->FailOn(k_ioWrite);
    EXPECT_FALSE(stack.unit->Flush());
    EXPECT_EQ(stack.below->Bytes()[5], 6);
    EXPECT_TRUE(stack.unit->Flush());
    EXPECT_EQ(stack.below->Bytes()[5], 42);
}

TEST(BlockCacheUnit, CloseWritesBackWithoutFlushingBelow)
{
    Stack stack(k_exact16);
    // Bytes 38 to 41 run past the old end at 40. With exact sizes the data must grow to 42, not to
    // the block end at 48.
    stack.Put(38, {5, 6, 7, 8});
    IOUnit::ReleaseQuietly(stack.unit);
    // Keeps the destructor of the stack from releasing the cache a second time.
    stack.unit = nullptr;
    EXPECT_EQ(stack.below->Bytes().size(), 42u);
    EXPECT_EQ(stack.below->Bytes()[41], 8);
    for (const IOCall& call : stack.below->Calls())
    {
        EXPECT_NE(call.m_operation, k_ioFlush);
    }
}

TEST(BlockCacheUnit, LinesAreAlignedForUncachedFiles)
{
    // The alignment is larger than the block, so a buffer aligned only to its own block size would
    // not pass.
    Stack stack({.m_blockSize = 4096, .m_runs = true, .m_exact = true, .m_alignment = 65536}, 0);
    stack.Put(10, {1, 2, 3});
    // Offset 5000 lies in block 1 and offset 10 in block 0, so two separate buffers are written.
    stack.Put(5000, {4});
    EXPECT_TRUE(stack.unit->Flush());
    ASSERT_EQ(stack.below->WriteBuffers().size(), 2u);
    for (const void* buffer : stack.below->WriteBuffers())
    {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 65536, 0u);
    }
}

// The repack target's call: four 1 MiB lines aligned to 64 KiB over the file below.
TEST(BlockCacheUnit, RepackSettingsCacheWholeAlignedMegabyteBlocks)
{
    constexpr uint32_t k_line = 0x100000;
    IOMemoryUnit* below = IOMemoryUnit::Create(Counting(3 * k_line));
    IOUnit::Acquire(below);
    IOUnit* unit = IOAlignUnit::Create(
        nullptr,
        {.m_blockSize = k_line, .m_lines = 4, .m_runs = true, .m_exact = true, .m_alignment = 0x10000},
        below);
    ASSERT_NE(unit, nullptr);
    below->Calls().clear();

    uint8_t byte = 0;
    ASSERT_TRUE(unit->Read(&byte, 5, 1, nullptr));
    EXPECT_EQ(byte, 6);
    // Reading one byte loads its whole line, and only that line.
    EXPECT_EQ(below->Transfers(), (std::vector<IOCall>{Rd(0, k_line)}));

    below->Calls().clear();
    std::vector<uint8_t> text(100, 0xAB);
    ASSERT_TRUE(unit->Write(text.data(), k_line + 3, uint32_t(text.size())));
    ASSERT_TRUE(unit->Flush());
    EXPECT_EQ(below->Transfers(), (std::vector<IOCall>{Rd(k_line, k_line), Wr(k_line, k_line)}));
    ASSERT_EQ(below->WriteBuffers().size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(below->WriteBuffers()[0]) % 0x10000, 0u);
    EXPECT_EQ(below->Bytes()[k_line + 3], 0xAB);
    // The first byte after the patch, at index k_line + 103, must keep its value. As k_line is a
    // multiple of 256, that value is 104.
    EXPECT_EQ(below->Bytes()[k_line + 103], uint8_t(k_line + 104));
    IOUnit::ReleaseQuietly(unit);
    IOUnit::ReleaseQuietly(below);
}

TEST(BlockCacheUnit, CreateReleasesAnInnerUnitThatCannotReportItsSize)
{
    EXPECT_EQ(IOAlignUnit::Create(nullptr, k_exact16, nullptr), nullptr);
    IOMemoryUnit* below = IOMemoryUnit::Create(Counting(10));
    // Brings the count to two. The failed Create must give up exactly the reference it was handed,
    // which leaves one and no close.
    IOUnit::Acquire(below);
    below->FailOn(k_ioGetSize);
    EXPECT_EQ(IOAlignUnit::Create(nullptr, k_exact16, below), nullptr);
    EXPECT_EQ(below->UseCount(), 1);
    EXPECT_EQ(below->Closes(), 0);
    IOUnit::ReleaseQuietly(below);
}

// Differential test: random reads, writes, size changes and flushes through the cache and on a
// plain byte vector must agree at every step.
using DifferentialRow =
    std::tuple<uint32_t, uint32_t, bool, bool, bool>; // block, lines, exact, runs, ordered

class BlockCacheDifferential : public testing::TestWithParam<DifferentialRow>
{
};

TEST_P(BlockCacheDifferential, AgreesWithAPlainModel)
{
    // Plain variables, not a structured binding: the lambdas below capture them.
    uint32_t blockSize = 0;
    uint32_t lines = 0;
    bool exact = false;
    bool runs = false;
    bool ordered = false;
    std::tie(blockSize, lines, exact, runs, ordered) = GetParam();
    // The seed comes from the row's own settings, so each row starts from a fixed state. Blocks of
    // 16 with 4 lines and only exact set give 2096 + 68 + 4 = 2168.
    std::mt19937_64 random(blockSize * 131 + lines * 17 + exact * 4 + runs * 2 + ordered);
    // The bound is included: below(3) gives 0, 1, 2 or 3, and a bound of 0 is allowed.
    auto below = [&](uint64_t bound) { return int64_t(random() % (bound + 1)); };
    // Four blocks more than there are lines, so that lines get evicted. The floor of 96 leaves
    // room when a block is a single byte.
    const int64_t span = std::max<int64_t>(96, int64_t(blockSize) * (lines + 4));

    std::vector<uint8_t> initial(size_t(below(span / 2)));
    for (uint8_t& byte : initial)
    {
        byte = uint8_t(random());
    }
    // The row lists exact before runs, while designated initializers must follow the order of the
    // fields, so runs comes first here.
    BlockCacheModel model({.m_blockSize = blockSize,
                           .m_lines = lines,
                           .m_runs = runs,
                           .m_exact = exact,
                           .m_ordered = ordered,
                           .m_alignment = blockSize >= 4096 ? 4096u : 8u},
                          initial);

    // Offsets can pass the end by up to a block and three bytes, to reach range errors and gaps.
    // About a third are rounded down to a block start: with blocks of 16, 37 becomes 32.
    auto pickOffset = [&]
    {
        int64_t offset = below(uint64_t(model.ModelSize()) + blockSize + 3);
        return random() % 3 == 0 ? offset / blockSize * blockSize : offset;
    };
    // Mixes sizes that take different paths. For blocks of 16 they are 0 to 18, then 0, 16, 32 or
    // 48, then 0 to 53, and lastly up to half the span.
    auto pickSize = [&]
    {
        switch (random() % 4)
        {
        case 0:
            return uint32_t(below(blockSize + 2));
        case 1:
            return uint32_t(below(3) * blockSize);
        case 2:
            return uint32_t(below(3 * uint64_t(blockSize) + 5));
        default:
            return uint32_t(below(uint64_t(span) / 2));
        }
    };
    for (int step = 0; step < 3000; ++step)
    {
        // About 45 in 100 steps read, 43 write, 6 change the size and 6 flush. Flushes are rare so
        // that dirty lines build up between them.
        uint64_t choice = random() % 100;
        bool ok = true;
        if (choice < 45)
        {
            int64_t offset = pickOffset();
            ok = model.Read(offset, pickSize(), random() % 4 != 0);
        }
        else if (choice < 88)
        {
            // Writes may start past the end and so make the data grow. Capping the start at the
            // span keeps repeated growth bounded.
            int64_t offset = std::min<int64_t>(pickOffset(), span);
            ok = model.Write(offset, pickSize(), uint8_t(random()));
        }
        else if (choice < 94)
        {
            ok = model.SetSize(below(uint64_t(span)));
        }
        else
        {
            ok = model.Flush();
        }
        // Stops at the first difference, since later steps would only repeat its effects.
        ASSERT_TRUE(ok) << "step " << step << ": " << model.Failure();
    }
    ASSERT_TRUE(model.Flush()) << model.Failure();
}

std::string DifferentialRowName(const testing::TestParamInfo<DifferentialRow>& info)
{
    // The order must match DifferentialRow and the lists given to Combine. Every field enters the
    // name because test names must be unique, as in Block16Lines4ExactRunsOrdered.
    auto [blockSize, lines, exact, runs, ordered] = info.param;
    return "Block" + std::to_string(blockSize) + "Lines" + std::to_string(lines) +
           (exact ? "Exact" : "Rounded") + (runs ? "Runs" : "Single") + (ordered ? "Ordered" : "Unordered");
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockCacheDifferential,
                         testing::Combine(testing::Values(1u, 16u, 4096u), testing::Values(1u, 4u),
                                          testing::Bool(), testing::Bool(), testing::Bool()),
                         DifferentialRowName);

} // namespace
} // namespace Velmoran
