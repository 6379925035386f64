// The main thread, the install thread and the downloader's threads all reach the store.
#include "installer/services/KRegCompat.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Velmoran::Testing::TempDir;

// Lets three threads write to the store at once, each under a key of its own and also under the
// key "Shared", and reads the values back after the joins. Apart from the shared counter, what a
// thread stores depends on its number and the loop index alone, so the second half can rebuild
// each name and work out the result expected for it.
TEST(KRegCompatThreads, CallsFromSeveralThreadsAtOnceKeepEveryValue)
{
    TempDir dir;
    // setenv may race with environment reads in other threads, so both variables are set before
    // the first thread starts.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    constexpr uint32_t k_threads = 3;
    constexpr uint32_t k_values = 300;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [t]
            {
                const std::string own = "Thread" + std::string(1, static_cast<char>('0' + t));
                for (uint32_t i = 0; i < k_values; ++i)
                {
                    std::string name = "v";
                    name += std::to_string(i);
                    KRegSaveValue(own.c_str(), name.c_str(), t == 2 ? 4 : 1, i, 0);
                    // The thread's name is part of the value's name, as in "Thread1v25", so the 3
                    // * 300 strings under the shared key never overwrite one another.
                    KRegSaveString("Shared", (own + name).c_str(), 1, name.c_str(), 0);
                    uint32_t value = 0;
                    KRegLoadValue("Shared", "Counter", 1, &value);
                    KRegSaveValue("Shared", "Counter", 1, value + 1, 0);
                    // Drops 0, 10, ... 290, so 30 of the thread's 300 values must be missing
                    // later, while the strings under "Shared" stay.
                    if (i % 10 == 0)
                        KRegDeleteValue(own.c_str(), name.c_str(), t == 2 ? 4 : 1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(KRegFlush(), 1);
    for (uint32_t t = 0; t < k_threads; ++t)
    {
        const std::string own = "Thread" + std::string(1, static_cast<char>('0' + t));
        for (uint32_t i = 0; i < k_values; ++i)
        {
            std::string name = "v";
            name += std::to_string(i);
            uint32_t value = 0;
            EXPECT_EQ(KRegLoadValue(own.c_str(), name.c_str(), t == 2 ? 4 : 1, &value), i % 10 == 0 ? 0 : 1);
            if (i % 10)
            {
                EXPECT_EQ(value, i);
            }
            char text[16];
            ASSERT_EQ(KRegLoadString("Shared", (own + name).c_str(), 1, text, sizeof text), 1);
            EXPECT_EQ(text, name);
        }
    }
    uint32_t counter = 0;
    ASSERT_EQ(KRegLoadValue("Shared", "Counter", 1, &counter), 1);
    EXPECT_GE(counter, k_values) << "every increment sees a whole value";
    KRegFlush();
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
}
