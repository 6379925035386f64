// The direct-download threshold's adaptation over series of status periods on the injected
// clock, each pass checked against a Python model written from the description alone
// (support/threshold_ring.py): when a sample is taken, when the threshold is handed over, when
// the direct download is deferred, and when the measurement starts again.
#include "downloader/ThresholdAdaptationInternal.h"

#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// One status period of a series: how long the clock runs before it, and the values handed to the
// adaptation in it.
struct Pass
{
    // The clock moves by this before the pass is judged, so the first pass of a series falls at
    // startMs plus its own gap, not at startMs.
    uint32_t gapMs;
    uint32_t peak;
    bool http;
    bool connected;
};

// A row of the table. The model checks each pass in detail; the two totals are written by hand, so
// a mistake shared by the model and the code would still have to match them.
struct Series
{
    const char* name;
    uint64_t startMs;
    uint32_t threshold;
    std::vector<Pass> passes;
    int handOvers;
    int deferrals;
};

std::vector<Pass> Repeat(uint32_t count, Pass pass)
{
    return std::vector<Pass>(count, pass);
}

std::vector<Pass> Join(std::initializer_list<std::vector<Pass>> parts)
{
    std::vector<Pass> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Even passes get the first peak and odd ones the second, each 1000 ms after the one before and
// with direct data flowing.
std::vector<Pass> Alternate(uint32_t count, uint32_t first, uint32_t second, bool connected = false)
{
    std::vector<Pass> passes;
    for (uint32_t i = 0; i < count; ++i)
        passes.push_back({1000, i % 2 == 0 ? first : second, true, connected});
    return passes;
}

// Runs the model on one series and gives back its output, one line for each pass. A script that
// fails is only recorded here; the caller's check of the line count is what ends the test.
std::vector<std::string> ModelLines(const Series& series, const TempDir& dir)
{
    std::ostringstream input;
    for (const Pass& pass : series.passes)
        input << pass.gapMs << ' ' << pass.peak << ' ' << pass.http << ' ' << pass.connected << '\n';
    const std::string inputPath = dir.Path() + "/series.txt";
    WriteTextFile(inputPath, input.str());
    const ProgramResult result =
        RunProgram({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/downloader/support/threshold_ring.py",
                    std::to_string(series.startMs), std::to_string(series.threshold)},
                   {.input = inputPath, .seconds = 30});
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines;
    std::istringstream output(result.output);
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    return lines;
}

TEST(ThresholdAdaptationTest, EachPassFollowsTheModel)
{
    const Pass start{1000, 4000, true, false};
    // The wrap row starts 4500 ms before 2^32: its fourth pass falls 500 ms before the wrap and
    // its fifth 500 ms after it, while the ring is still filling.
    const std::vector<Series> table = {
        {"a steady peak under the threshold is taken once the ring is full", 1000000, 5000, Repeat(14, start), 1, 0},
        {"a spread of 100 keeps the threshold", 1000000, 5000, Join({{start}, Alternate(14, 3000, 3100)}), 0, 0},
        // Taken at two judged samples; the third, above the lowered threshold, is taken at once.
        {"a spread of 18 gives a deviation of 8 and is taken", 1000000, 6000,
         Join({{start}, Alternate(12, 4982, 5000)}), 3, 0},
        {"a spread of 20 gives a deviation of 10 and is not", 1000000, 6000, Join({{start}, Alternate(12, 4980, 5000)}),
         0, 0},
        {"a connected peer defers the direct download at every judged sample", 1000000, 5000,
         Join({{start}, Alternate(13, 4000, 4200, true)}), 0, 4},
        {"a gap of 2000 ms starts the measurement again", 1000000, 5000,
         Join({Repeat(6, start), {{2000, 4000, true, false}}, Repeat(10, start)}), 0, 0},
        {"after a gap of 2000 ms ten new samples are judged", 1000000, 5000,
         Join({Repeat(6, start), {{2000, 4000, true, false}}, Repeat(11, start)}), 1, 0},
        {"a pass 499 ms after the sample waits, the next one takes it", 1000000, 5000,
         Join({{start}, Repeat(4, {499, 4000, true, false}), Repeat(12, {500, 4000, true, false})}), 1, 0},
        {"no direct data stops the measurement", 1000000, 5000,
         Join({Repeat(8, start), {{1000, 4000, false, false}}, Repeat(12, start)}), 1, 0},
        // That pass takes no sample, so the next one finds 2000 ms since the last and starts again.
        {"a peak above the threshold is handed over at once", 1000000, 5000,
         Join({Repeat(5, start), {{1000, 9000, true, false}}, Repeat(8, start)}), 1, 0},
        {"the millisecond count wraps inside the ring", (uint64_t{1} << 32) - 4500, 5000, Repeat(13, start), 1, 0},
    };
    TempDir dir;
    for (const Series& series : table)
    {
        SCOPED_TRACE(series.name);
        const std::vector<std::string> expected = ModelLines(series, dir);
        // The loop below indexes the expected lines by pass, so a short answer from the model must
        // end the test here.
        ASSERT_EQ(expected.size(), series.passes.size());
        // The clock takes nanoseconds, hence the factor of 1000000. It and the adaptation are made
        // anew for each series, so no samples carry over.
        FakeDownloaderClock clock(series.startMs * 1000000);
        D::ThresholdAdaptation adaptation;
        uint32_t threshold = series.threshold;
        int applied = 0;
        int deferred = 0;
        for (size_t i = 0; i < series.passes.size(); ++i)
        {
            const Pass& pass = series.passes[i];
            clock.AdvanceMilliseconds(pass.gapMs);
            // The adaptation keeps no threshold of its own here: it is given the current one and
            // answers whether the peak should replace it.
            const D::ThresholdDecision decision = adaptation.Pass(pass.peak, threshold, pass.http, pass.connected);
            if (decision.applyPeak)
            {
                // Applied before the line is built, so the last column compared is the threshold
                // after the hand-over, and the next pass is judged against it.
                threshold = pass.peak;
                ++applied;
            }
            deferred += decision.startDeferral ? 1 : 0;
            std::ostringstream line;
            // The columns stand in the model's order; flags print as 0 or 1.
            line << decision.applyPeak << ' ' << decision.startDeferral << ' ' << adaptation.IsRunning() << ' '
                 << adaptation.NextIndex() << ' ' << adaptation.LastMean() << ' ' << adaptation.LastDeviation() << ' '
                 << threshold;
            EXPECT_EQ(line.str(), expected[i]) << "pass " << i;
        }
        EXPECT_EQ(applied, series.handOvers);
        EXPECT_EQ(deferred, series.deferrals);
    }
}

} // namespace
} // namespace Velmoran::Testing
