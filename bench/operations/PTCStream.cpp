// ptc_stream OLD PATCH OUT: applies a PTC patch as the "patch" converter does for an output written
// as it is made: the patch and the old file read in pieces through their units, the result made
// and written 512 KiB at a time. OLD may name a file inside a DRQ archive as ARCHIVE::NAME, read
// through the archive library as an archived source is. Prints the seconds the application took.
// ptc_stream --reads OLD PATCH: the floor of a difference's old-file reads: only the bytes each
// control entry takes from the old file, read where they lie through the same unit, one read per
// entry (64 KiB at most), and nothing else; prints its seconds.
#include "installer/operations/InstallerBSDiffInternal.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"
#include "core/Time.h"
#include "installer/services/DRQFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

class UnitBytes final : public PTCBytes
{
public:
    explicit UnitBytes(Velmoran::IOUnit* unit) : m_unit(unit)
    {
        int64_t size = 0;
        m_size = unit->GetSize(&size) && size > 0 ? uint64_t(size) : 0;
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override
    {
        return m_unit->Read(out, int64_t(position), count, nullptr);
    }

private:
    Velmoran::IOUnit* m_unit;
    uint64_t m_size = 0;
};

Velmoran::IOUnit* OpenFile(const char* path)
{
    return Velmoran::IOFileUnit::Create(path, Velmoran::File::k_modeRead);
}

int64_t SignMagnitude(const uint8_t* bytes)
{
    const uint32_t stored = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    const int64_t magnitude = stored & 0x7FFFFFFF;
    return (stored & 0x80000000) ? -magnitude : magnitude;
}

// The old-file reads of a type-2 container's control entries, alone.
bool ReadsOnly(PTCBytes& patch, PTCBytes& source)
{
    uint8_t head[k_bsdiffBodyStart];
    if (!patch.Read(0, head, sizeof head))
        return false;
    const int64_t controlLength = SignMagnitude(head + 32);
    std::vector<uint8_t> control(static_cast<size_t>(controlLength));
    if (!patch.Read(k_bsdiffBodyStart, control.data(), uint32_t(control.size())))
        return false;
    constexpr uint32_t k_most = 0x10000;
    const auto buffer = std::make_unique<uint8_t[]>(k_most);
    int64_t old = 0;
    for (size_t at = 0; at + 12 <= control.size(); at += 12)
    {
        const int64_t x = SignMagnitude(&control[at]);
        const int64_t first = std::clamp<int64_t>(old, 0, int64_t(source.Size()));
        const int64_t last = std::clamp<int64_t>(old + x, first, int64_t(source.Size()));
        if (last > first && !source.Read(uint64_t(first), buffer.get(), uint32_t(std::min<int64_t>(last - first, k_most))))
            return false;
        old += x + SignMagnitude(&control[at + 8]);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool readsOnly = argc == 4 && std::string(argv[1]) == "--reads";
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: ptc_stream OLD|ARCHIVE::NAME PATCH OUT\n"
                             "       ptc_stream --reads OLD|ARCHIVE::NAME PATCH\n");
        return 2;
    }
    const std::string old = argv[readsOnly ? 2 : 1];
    const char* patchPath = argv[readsOnly ? 3 : 2];
    const size_t split = old.find("::");
    DRQFile archived;
    KFileArchiveHandle archive = nullptr;
    Velmoran::IOUnit* sourceUnit = nullptr;
    if (split != std::string::npos)
    {
        if (!KFileOpenArchive(old.substr(0, split).c_str(), 0, 0, &archive) ||
            archived.Open(old.substr(split + 2).c_str(), archive).IsError())
        {
            std::fprintf(stderr, "ptc_stream: cannot open %s\n", old.c_str());
            return 1;
        }
        sourceUnit = archived.GetUnit();
    }
    else
        sourceUnit = OpenFile(old.c_str());
    Velmoran::IOUnit* patchUnit = OpenFile(patchPath);
    FILE* out = readsOnly ? nullptr : std::fopen(argv[3], "wb");
    if (sourceUnit == nullptr || patchUnit == nullptr || (!readsOnly && out == nullptr))
    {
        std::fprintf(stderr, "ptc_stream: cannot open the inputs or the output\n");
        return 1;
    }
    UnitBytes source(sourceUnit);
    UnitBytes patch(patchUnit);
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    if (readsOnly)
    {
        if (!ReadsOnly(patch, source))
        {
            std::fprintf(stderr, "ptc_stream: a read failed\n");
            return 1;
        }
    }
    else
    {
        PTCResultStream made;
        const InstallerStatus status = made.Begin(patchPath, patch, &source, 0);
        if (status.IsError())
        {
            std::fprintf(stderr, "ptc_stream: %s\n", status.m_message.c_str());
            return 1;
        }
        constexpr uint32_t k_piece = 0x80000;
        const auto piece = std::make_unique<uint8_t[]>(k_piece);
        for (uint32_t done = 0; done < made.GetSize();)
        {
            const uint32_t n = std::min(k_piece, made.GetSize() - done);
            if (!made.Produce(piece.get(), n) || std::fwrite(piece.get(), 1, n, out) != n)
            {
                std::fprintf(stderr, "ptc_stream: a read or the write failed\n");
                return 1;
            }
            done += n;
        }
    }
    std::printf("%.3f\n", double(Velmoran::Time::GetTickMicroseconds() - start) / 1e6);
    Velmoran::IOUnit::ReleaseQuietly(patchUnit);
    if (split == std::string::npos)
        Velmoran::IOUnit::ReleaseQuietly(sourceUnit);
    (void)archived.Close(); // only read
    if (archive != nullptr)
        KFileCloseArchiveQuietly(archive);
    return out == nullptr || std::fclose(out) == 0 ? 0 : 1;
}
