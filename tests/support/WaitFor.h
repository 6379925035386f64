// One bounded wait for the tests: polls a condition until it holds or the bound passes. The bound
// only ends a hang (tens of seconds on a loaded machine), never measures speed. The failure names
// what was waited for and how long, so a test reads
//     ASSERT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(30), "the worker's end"));
//
// Threading: the condition runs on the calling thread, between short sleeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace Velmoran::Testing
{

template <class Condition>
::testing::AssertionResult WaitFor(Condition condition, std::chrono::milliseconds bound, const std::string& what,
                                   std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        if (condition())
            return ::testing::AssertionSuccess();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= bound)
            return ::testing::AssertionFailure()
                   << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                   << " ms for " << what << " (bound " << bound.count() << " ms)";
        std::this_thread::sleep_for(step);
    }
}

} // namespace Velmoran::Testing
