// ptc_stream OLD PATCH OUT: applies a PTC patch as the "patch" converter does for an output written
// as it is made: the patch and the old file read in pieces through their units, the result made
// and written 512 KiB at a time. OLD may name a file inside a DRQ archive as ARCHIVE::NAME, read
// through the archive library as an archived source is. Prints the seconds the application took.
#include "installer/operations/InstallerBSDiffInternal.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"
#include "core/Time.h"
#include "installer/services/DRQFile.h"

#include <cstdio>
#include <memory>
#include <string>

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: ptc_stream OLD|ARCHIVE::NAME PATCH OUT\n");
        return 2;
    }
    const std::string old = argv[1];
    const size_t split = old.find("::");
    DRQFile archived;
    KFileArchiveHandle archive = nullptr;
    Velmoran::IOUnit* sourceUnit = nullptr;
    if (split != std::string::npos)
    {
        if (!KFileOpenArchive(old.substr(0, split).c_str(), 0, 0, &archive) ||
            archived.Open(old.substr(split + 2).c_str(), archive).IsError())
        {
            std::fprintf(stderr, "ptc_stream: cannot open %s\n", argv[1]);
            return 1;
        }
        sourceUnit = archived.GetUnit();
    }
    else
        sourceUnit = OpenFile(argv[1]);
    Velmoran::IOUnit* patchUnit = OpenFile(argv[2]);
    FILE* out = std::fopen(argv[3], "wb");
    if (sourceUnit == nullptr || patchUnit == nullptr || out == nullptr)
    {
        std::fprintf(stderr, "ptc_stream: cannot open the inputs or the output\n");
        return 1;
    }
    UnitBytes source(sourceUnit);
    UnitBytes patch(patchUnit);
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    PTCResultStream made;
    const InstallerStatus status = made.Begin(argv[2], patch, &source, 0);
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
    std::printf("%.3f\n", double(Velmoran::Time::GetTickMicroseconds() - start) / 1e6);
    Velmoran::IOUnit::ReleaseQuietly(patchUnit);
    if (split == std::string::npos)
        Velmoran::IOUnit::ReleaseQuietly(sourceUnit);
    (void)archived.Close(); // only read
    if (archive != nullptr)
        KFileCloseArchiveQuietly(archive);
    return std::fclose(out) == 0 ? 0 : 1;
}
