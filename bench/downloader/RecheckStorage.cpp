// Checks the files of a metainfo against its piece hashes the way a session starts: the file
// storage sorts the files, then the piece storage hashes every piece (no resume data). Prints the
// pieces found and the seconds the check took.
//   recheck_storage METAINFO DATA-FOLDER
#include "core/Log.h"
#include "core/Time.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/StorageWrapperInternal.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

namespace D = Velmoran::Downloader;

// Stands in for a real session: the storage classes report to it through these calls, and all but
// the status are ignored or answered with fixed values. Status() hands out a reference to the
// member, so the session must outlive whoever holds it.
class QuietSession : public D::StorageSession
{
public:
    D::StorageStatus& Status() override { return m_status; }
    void PublishStatus() override {}
    void AddMessage(uint32_t) override {}
    void RemoveMessage(uint32_t) override {}
    void OnDownloadComplete() override {}
    void MarkCompleted() override {}
    void CheckDiskSpace() override {}
    void LogLine(const std::string&, uint32_t, const char*) override {}
    D::SHA1Hash GetInfoHash() override { return {}; }
    std::string MetaTempName() override { return "bench.meta"; }
    std::string LogFolder() override { return "bench"; }
    void RefetchPiece(uint32_t) override {}
    void Unaccount(uint64_t) override {}

private:
    D::StorageStatus m_status;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: recheck_storage METAINFO DATA-FOLDER\n");
        return 64;
    }
    D::SetDownloaderLogEnabled(false);
    D::MetaInfo info;
    // Only a result of 1 counts as loaded.
    if (D::LoadResponse(argv[1], info) != 1)
    {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    // A copy, so that the entries in info keep their own paths while these are moved below the
    // data folder.
    std::vector<D::FileEntry> files = info.files;
    for (D::FileEntry& entry : files)
    {
        entry.path = std::string(argv[2]) + "/" + entry.path;
    }
    // The piece hashes lie end to end, 20 bytes of SHA-1 each: 60 bytes give three hashes, and
    // hash 2 is taken from bytes 40 to 59.
    std::vector<D::SHA1Hash> hashes(info.pieces.size() / 20);
    for (size_t i = 0; i < hashes.size(); ++i)
    {
        std::copy_n(info.pieces.data() + i * 20, 20, hashes[i].begin());
    }
    // Started after the metainfo is parsed and the hashes are split, so the time covers only the
    // setup of the storage and the check.
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    QuietSession session;
    D::FileStorage storage;
    // Declared last because it is given the other two, and so destroyed first, while both still
    // exist.
    D::StorageWrapper wrapper(session, storage);
    storage.SetMetaCarrier(std::string(argv[2]) + "/no-resume-data");
    // The || runs the wrapper's step only once the file storage has started.
    if (!storage.Initialize(files, false, false) ||
        !wrapper.Initialize(hashes, {.pieceLength = static_cast<uint32_t>(info.pieceLength), .metaEnabled = false}))
    {
        std::fprintf(stderr, "the storage did not start\n");
        return 1;
    }
    // Taken before the counting loop, which is not part of the check.
    const double seconds = static_cast<double>(Velmoran::Time::GetTickMicroseconds() - start) / 1e6;
    uint32_t had = 0;
    for (uint32_t piece = 0; piece < hashes.size(); ++piece)
    {
        had += wrapper.DoIHave(piece) ? 1 : 0;
    }
    std::printf("%u of %zu pieces in %.3f s\n", had, hashes.size(), seconds);
    // Exit codes tell the outcomes apart: 0 when every piece was found, 2 when some are absent, 1
    // when loading or starting failed, 64 for wrong usage.
    return had == hashes.size() ? 0 : 2;
}
