/*
 * Covers the reference-counted stack of I/O units: how a release travels down it, how units share
 * one memory block, and what the base operations do with and without a unit below. Tracing units
 * append to a shared log as they close and are destroyed, so the order of events can be compared
 * as a list of strings. The log has to outlive the units, because their destructors still write to
 * it.
 */
#include "core/IOUnit.h"

#include "core/Error.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Velmoran
{
namespace
{

using Testing::IOMemoryUnit;

// A pass-through unit that notes when it is closed and destroyed.
class TracingUnit final : public IOUnitWithIdentifier<MakeUnitIdentifier("trac")>
{
public:
    TracingUnit(bool ownsMemory, IOUnit* below, std::vector<std::string>* log, std::string name,
                bool closeResult)
        : IOUnitWithIdentifier(ownsMemory, below), m_log(log), m_name(std::move(name)),
          m_closeResult(closeResult)
    {
    }
    ~TracingUnit() override { m_log->push_back("destroy " + m_name); }
    bool Close() override
    {
        m_log->push_back("close " + m_name);
        // The result is chosen per unit so that a test can let one close in the middle of a stack
        // fail.
        return m_closeResult;
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    bool m_closeResult;
};

struct ThreeUnits
{
    explicit ThreeUnits(IOUnitContainer* container = nullptr, bool middleCloses = true)
    {
        // Built from the bottom up, since each unit needs the one below it. With a container this
        // also makes bottom the first allocation and therefore the owner of the shared block.
        bottom = IOUnitDetail::Construct<TracingUnit>(container, nullptr, &log, "bottom", true);
        middle = IOUnitDetail::Construct<TracingUnit>(container, bottom, &log, "middle", middleCloses);
        top = IOUnitDetail::Construct<TracingUnit>(container, middle, &log, "top", true);
    }
    std::vector<std::string> log;
    IOUnit* bottom;
    IOUnit* middle;
    IOUnit* top;
};

TEST(IOUnit, ReleaseClosesTopDownThenDestroysTopDown)
{
    ThreeUnits stack;
    EXPECT_TRUE(IOUnit::Release(stack.top));
    EXPECT_EQ(stack.log, (std::vector<std::string>{"close top", "close middle", "close bottom", "destroy top",
                                                   "destroy middle", "destroy bottom"}));
}

TEST(IOUnit, ReleaseStopsAtAUnitHeldElsewhere)
{
    ThreeUnits stack;
    // Middle now has two references: one from top and one from the test. Releasing top drops it to
    // one, so neither middle nor bottom may be closed yet.
    IOUnit::Acquire(stack.middle);
    EXPECT_TRUE(IOUnit::Release(stack.top));
    EXPECT_EQ(stack.log, (std::vector<std::string>{"close top", "destroy top"}));
    EXPECT_EQ(stack.middle->UseCount(), 1);
    EXPECT_EQ(stack.bottom->UseCount(), 1);

    stack.log.clear();
    EXPECT_TRUE(IOUnit::Release(stack.middle));
    EXPECT_EQ(stack.log,
              (std::vector<std::string>{"close middle", "close bottom", "destroy middle", "destroy bottom"}));
}

TEST(IOUnit, AFailingCloseIsReportedButEveryUnitStillGoes)
{
    // Room for three units in one block. Bottom owns that block, so destroying it before the other
    // two would free the memory they still occupy.
    IOUnitContainer container{sizeof(TracingUnit), sizeof(TracingUnit), sizeof(TracingUnit), 0};
    ThreeUnits stack(&container, false);
    EXPECT_FALSE(IOUnit::Release(stack.top));
    // Three closes and three destroys: the failure in the middle changes the result but does not
    // cut the teardown short.
    EXPECT_EQ(stack.log.size(), 6u);
    EXPECT_EQ(stack.log.back(), "destroy bottom"); // the block's owner goes last
}

TEST(IOUnit, ConcurrentReleasesOfTheLastReferencesDestroyOnce)
{
    // The outcome depends on thread timing, so the race is repeated with a fresh stack each round.
    for (int round = 0; round < 200; ++round)
    {
        ThreeUnits stack;
        // Two references for two threads, each giving up one. Whichever drops the last must do the
        // whole teardown alone: six log entries, where a double teardown would leave more.
        IOUnit::Acquire(stack.top);
        std::thread other([&] { IOUnit::ReleaseQuietly(stack.top); });
        IOUnit::ReleaseQuietly(stack.top);
        // The log has no lock of its own; joining first makes the other thread's entries visible
        // before they are counted.
        other.join();
        ASSERT_EQ(stack.log.size(), 6u);
    }
}

TEST(IOUnitContainer, CarvesAlignedUnitsFromOneZeroedBlock)
{
    constexpr size_t k_align = alignof(std::max_align_t);
    // The 0 ends the list of sizes, so the 1000 after it adds nothing to the total.
    IOUnitContainer container{20, 92, 48, 0, 1000};
    EXPECT_EQ(container.TotalSize(), IOUnitContainer::RoundSize(20) + IOUnitContainer::RoundSize(92) + 48);
    const uint8_t* block = static_cast<const uint8_t*>(container.Block());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % k_align, 0u);
    for (size_t i = 0; i < container.TotalSize(); ++i)
    {
        ASSERT_EQ(block[i], 0) << i;
    }

    bool owns[3];
    uint8_t* first = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 20, &owns[0]));
    uint8_t* second = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 92, &owns[1]));
    uint8_t* third = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 48, &owns[2]));
    EXPECT_EQ(first, block);
    EXPECT_EQ(second - first, ptrdiff_t(IOUnitContainer::RoundSize(20)));
    EXPECT_EQ(third - first, ptrdiff_t(IOUnitContainer::RoundSize(20) + IOUnitContainer::RoundSize(92)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % k_align, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(third) % k_align, 0u);
    EXPECT_TRUE(owns[0]);
    EXPECT_FALSE(owns[1]);
    EXPECT_FALSE(owns[2]);
    // Second and third point into the middle of the block and cannot be freed by themselves.
    IOUnitContainer::FreeUnused(first, owns[0]); // the block goes with its owner
}

TEST(IOUnitContainer, WithoutAContainerEveryUnitOwnsAFreshZeroedBlock)
{
    bool owns = false;
    uint8_t* memory = static_cast<uint8_t*>(IOUnitContainer::Allocate(nullptr, 64, &owns));
    EXPECT_TRUE(owns);
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ(memory[i], 0);
    }
    IOUnitContainer::FreeUnused(memory, owns);
}

TEST(IOUnit, BaseOperationsWithNothingBelowAreUnsupported)
{
    std::vector<std::string> log;
    // TracingUnit overrides only Close among the operations, so the calls below run the base
    // versions with no unit to forward to.
    IOUnit* lone = IOUnitDetail::Construct<TracingUnit>(nullptr, nullptr, &log, "lone", true);
    uint8_t byte = 0;
    int64_t size = 0;
    struct
    {
        const char* name;
        bool result;
    } const calls[] = {
        {"Read", lone->Read(&byte, 0, 1, nullptr)},
        {"Write", lone->Write(&byte, 0, 1)},
        {"Flush", lone->Flush()},
        {"GetSize", lone->GetSize(&size)},
        {"SetSize", lone->SetSize(1)},
        {"GetFile", lone->GetFile() != nullptr},
    };
    for (const auto& call : calls)
    {
        EXPECT_FALSE(call.result) << call.name;
    }
    // Cleared first, so that the code read afterwards must come from this Flush.
    SetLastErrorCode(0);
    lone->Flush();
    EXPECT_EQ(GetLastErrorCode(), k_ioUnsupported);
    IOUnit::ReleaseQuietly(lone);
}

TEST(IOUnit, PassThroughForwardsToTheUnitBelow)
{
    std::vector<std::string> log;
    IOMemoryUnit* below = IOMemoryUnit::Create({1, 2, 3});
    IOUnit* unit = IOUnitDetail::Construct<TracingUnit>(nullptr, below, &log, "pass", true);
    uint8_t bytes[3] = {};
    uint32_t count = 0;
    int64_t size = 0;
    // Offset 3 is the end of the three bytes, so this appends: the data becomes 1, 2, 3, 9 and the
    // read from offset 1 yields 2, 3, 9.
    EXPECT_TRUE(unit->Write("\x09", 3, 1));
    EXPECT_TRUE(unit->Read(bytes, 1, 3, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(bytes[2], 9);
    EXPECT_TRUE(unit->SetSize(2));
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 2);
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(unit->GetIdentifier(), 0x74726163u); // 'trac'
    // Write, Read, SetSize, GetSize and Flush went down; GetIdentifier was answered by the unit
    // itself.
    EXPECT_EQ(below->Calls().size(), 5u);
    IOUnit::ReleaseQuietly(unit);
}

} // namespace
} // namespace Velmoran
