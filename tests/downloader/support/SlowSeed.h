// A download from a slow aria2c seeder (1 MB/s), found through a scripted tracker: the session
// under test learns the seeder's address from the tracker's first answer and announces there.
// The seeder and the tracker end with the object.
#pragma once

#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/TrackerDouble.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// A compact tracker answer naming one peer on 127.0.0.1, in the scripted tracker's escapes.
inline std::string OnePeerAnswer(uint16_t port)
{
    char text[160];
    std::snprintf(text, sizeof text, "200:d8:intervali600e5:peers6:\\x7f\\x00\\x00\\x01\\x%02x\\x%02xe", port >> 8,
                  port & 0xFF);
    return text;
}

struct SlowSeed
{
    SlowSeed(const TempDir& dir, size_t bytes)
        : fixture(MakePeerFixture(dir.Path(), bytes, 71, 18)), port(FreeLoopbackPort())
    {
        std::vector<std::string> argv = Aria2Seeder(fixture, port);
        argv.insert(argv.end() - 1, {"--max-upload-limit=1M", "--bt-require-crypto=false", "--bt-min-crypto-level=plain"});
        seeder = std::make_unique<BackgroundProgram>(argv);
        EXPECT_TRUE(WaitForListener(port, 60));
        MakeFolders(dir / "tracker");
        tracker = std::make_unique<ScriptTracker>(dir / "tracker", std::vector<std::string>{OnePeerAnswer(port)});
        // The fixture's metainfo again, announcing to the scripted tracker: the info, and so the
        // download, stay the same.
        metaInfo = dir / "announced.tor";
        const ProgramResult made = RunProgram({"mktorrent", "-l", "18", "-a", tracker->URL("/announce"), "-o", metaInfo,
                                               fixture.SourcePath()},
                                              {.seconds = 60});
        EXPECT_EQ(made.status, 0) << made.output;
    }
    PeerFixture fixture;
    uint16_t port;
    std::unique_ptr<BackgroundProgram> seeder;
    std::unique_ptr<ScriptTracker> tracker;
    std::string metaInfo;
};

} // namespace Velmoran::Testing
