// The crash test's driver: one run of a download into <tree>/dl, started from whatever an earlier
// run left. It checks or resumes, then feeds the missing pieces in a shuffled order, and every
// few pieces saves its resume data and starts over in-process, as a stopped and restarted session
// would. The test kills it at random changes to the tree.
#include "core/Log.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "tests/downloader/support/DownloadDriver.h"
#include "tests/downloader/support/StorageSessionDouble.h"
#include "tests/downloader/support/StorageCrashFixture.h"
#include "tests/support/CrashHarness.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace
{

namespace D = Velmoran::Downloader;
namespace T = Velmoran::Testing;

int DownloadScenario(const std::string& tree)
{
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (tree + "/logs/").c_str());
    const T::DownloadSource source = T::MakeCrashSource(tree);
    std::mt19937 random(std::random_device{}());
    bool first = true;
    for (;;)
    {
        T::StorageSessionDouble session;
        auto storage = std::make_unique<D::FileStorage>();
        auto wrapper = std::make_unique<D::StorageWrapper>(session, *storage);
        if (!storage->Initialize(source.files, false, false) ||
            !wrapper->Initialize(source.hashes, {.requestSize = 4096, .pieceLength = source.pieceLength}))
        {
            return 2;
        }
        if (first)
        {
            T::WritePhaseMarker(session.Logged("Loading meta data file...") ? "resumed" : "checked");
            first = false;
        }
        session.status.state = D::k_stateRunning;
        std::vector<uint32_t> missing;
        for (uint32_t piece = 0; piece < source.Pieces(); ++piece)
        {
            if (!wrapper->DoIHave(piece))
            {
                missing.push_back(piece);
            }
        }
        if (missing.empty())
        {
            session.status.state = D::k_stateComplete;
            wrapper->SaveMetaData();
            return session.completions == 1 ? 0 : 3;
        }
        std::shuffle(missing.begin(), missing.end(), random);
        size_t batch = std::min<size_t>(missing.size(), 7);
        for (size_t n = 0; n < batch; ++n)
        {
            if (!T::FeedPiece(*wrapper, source, missing[n]) || wrapper->HasIOError())
            {
                std::fprintf(stderr, "piece %u refused: I/O error %d, code %d, holes %zu, placed %d\n", missing[n],
                             wrapper->HasIOError() ? 1 : 0, storage->GetLastError(), wrapper->GetHoles().size(),
                             wrapper->GetPlaces().count(missing[n]) ? 1 : 0);
                return 4;
            }
        }
        if (wrapper->GetAmountLeft() == 0)
        {
            session.status.state = D::k_stateComplete;
            wrapper->SaveMetaData();
            return session.completions == 1 ? 0 : 5;
        }
        wrapper->SaveMetaData();
        // The wrapper goes first, then the storage appends the block to its carrier.
    }
}

} // namespace

int main(int argc, char** argv)
{
    return T::CrashDriverMain(argc, argv, {{"download", DownloadScenario}});
}
