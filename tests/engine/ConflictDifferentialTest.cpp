// Random registration lists over many passes, through the conflict manager and the dense
// reference of ConflictDifferential.h: every query, the last pass, and the tree left by resolving
// or by taking everything back must agree.
#include "tests/engine/ConflictDifferential.h"
#include "tests/support/HexText.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

namespace Differential = VelmoranTest::ConflictDifferential;

TEST(ConflictDifferentialTest, RandomListsOverManyPassesAgreeWithTheDenseReference)
{
    std::mt19937 random(113);
    int executed = 0;
    for (int list = 0; list < 600; ++list)
    {
        std::vector<uint8_t> input(Differential::k_paths);
        for (uint8_t& byte : input)
            byte = uint8_t(random());
        // Short lists mostly: a long one seldom gets through every registration.
        const size_t registrations = 1 + random() % (list % 4 == 0 ? Differential::k_maxRegistrations : 10);
        for (size_t at = 0; at < registrations; ++at)
        {
            // Mostly "replace" and often optional, so that many lists get as far as the execution.
            const uint32_t strategy = random() % 3 != 0 ? uint32_t(k_conflictReplace) : uint32_t(random() % 4);
            const bool optional = random() % 4 != 0;
            input.push_back(uint8_t(random()));
            input.push_back(uint8_t(strategy | (optional ? 4 : 0) | ((random() & 7) << 3)));
        }
        bool reached = false;
        const std::string disagreement = Differential::Run(input.data(), input.size(), &reached);
        ASSERT_EQ(disagreement, "") << "input " << Velmoran::Testing::Hex(input.data(), input.size());
        executed += reached ? 1 : 0;
    }
    // The lists must reach the creation and the resolution, not only the registrations.
    EXPECT_GT(executed, 100) << executed;
}

} // namespace
