#include "core/IOLockUnit.h"

#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Velmoran
{
namespace
{

using Testing::IOMemoryUnit;

// A unit that is not safe for concurrent calls: it notes how many callers are inside it at once
// and keeps a read-modify-write counter that loses updates when calls overlap.
class OverlapDetector final : public IOUnitWithIdentifier<MakeUnitIdentifier("ovlp")>
{
public:
    OverlapDetector(bool ownsMemory, IOUnit** top) : IOUnitWithIdentifier(ownsMemory, nullptr), m_top(top) {}

    bool Write(const void*, int64_t, uint32_t) override
    {
        int inside = ++m_inside;
        m_mostInside = std::max(m_mostInside.load(), inside);
        int64_t value = m_counter;
        std::this_thread::yield();
        m_counter = value + 1;
        --m_inside;
        return true;
    }
    // Calls back up through the top of the stack on the same thread, as a unit's callback may.
    bool Flush() override
    {
        int64_t size = 0;
        return (*m_top)->GetSize(&size) && size == m_counter;
    }
    bool GetSize(int64_t* size) override
    {
        *size = m_counter;
        return true;
    }

    int64_t m_counter = 0;
    std::atomic<int> m_inside{0};
    std::atomic<int> m_mostInside{0};

private:
    IOUnit** m_top;
};

TEST(LockUnit, CallsFromSeveralThreadsRunOneAtATime)
{
    IOUnit* top = nullptr;
    auto* detector = IOUnitDetail::Construct<OverlapDetector>(nullptr, &top);
    IOUnit::Acquire(detector);
    top = IOLockUnit::Create(nullptr, 0, detector);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->GetIdentifier(), 0x6C6F636Bu);

    constexpr int k_threads = 8;
    constexpr int k_writes = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back(
            [top]
            {
                for (int i = 0; i < k_writes; ++i)
                {
                    top->Write("x", 0, 1);
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(detector->m_counter, k_threads * k_writes);
    EXPECT_EQ(detector->m_mostInside.load(), 1);
    EXPECT_TRUE(top->Flush()); // re-enters the lock on the same thread
    IOUnit::ReleaseQuietly(top);
    EXPECT_EQ(detector->UseCount(), 1);
    IOUnit::ReleaseQuietly(detector);
}

TEST(LockUnit, PassesEveryOperationAndNeedsAnInnerUnit)
{
    EXPECT_EQ(IOLockUnit::Create(nullptr, 0, nullptr), nullptr);
    IOMemoryUnit* below = IOMemoryUnit::Create({1, 2, 3});
    IOUnitContainer container{IOLockUnit::GetUnitSize()};
    IOUnit* unit = IOLockUnit::Create(&container, 0, below);
    uint8_t bytes[3];
    uint32_t count = 0;
    int64_t size = 0;
    EXPECT_TRUE(unit->Read(bytes, 1, 3, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(unit->Write(bytes, 3, 1));
    EXPECT_TRUE(unit->SetSize(10));
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 10);
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(unit->GetFile(), nullptr);
    EXPECT_EQ(below->Calls().size(), 6u);
    EXPECT_TRUE(IOUnit::Release(unit));
}

} // namespace
} // namespace Velmoran
