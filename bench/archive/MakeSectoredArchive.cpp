// Builds the inputs of the archive read benchmark (bench/archive/read-vs-pigz.sh):
//   make_sectored_archive MIB DIR
// writes DIR/plain.bin (MIB mebibytes of text with stretches of noise, like game data), and
// DIR/archive.drq holding it as "plain.bin" in 4096-byte zlib sectors, and DIR/stored.bin, the
// file's stored bytes alone. The archive is laid out field by field: header at 0, the file's
// stored bytes, then the tables (tests/archive/ArchiveBuilder.h lays them out).
#include "tests/archive/ArchiveBuilder.h"
#include "tests/archive/CodecTestData.h"
#include "tests/archive/SectorStore.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using Velmoran::Testing::Bytes;

namespace
{

constexpr std::uint16_t k_sectorShift = 3; // 512 << 3 = 4096

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

Bytes MakePlain(std::size_t size)
{
    Bytes plain;
    plain.reserve(size);
    for (std::uint64_t piece = 0; plain.size() < size; ++piece)
    {
        const Bytes part = piece % 4 == 3 ? Velmoran::Testing::NoiseBlock(1 << 16, piece)
                                          : Velmoran::Testing::TextBlock(3 << 16, piece);
        plain.insert(plain.end(), part.begin(), part.end());
    }
    plain.resize(size);
    return plain;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: make_sectored_archive MIB DIR\n");
        return 2;
    }
    const std::size_t size = std::size_t(std::strtoul(argv[1], nullptr, 10)) << 20;
    const std::string folder = argv[2];
    const Bytes plain = MakePlain(size);

    Velmoran::Testing::ArchiveBuilder archive;
    archive.m_sectorShift = k_sectorShift;
    Velmoran::Testing::SectorStoreOptions options;
    options.sectorSize = 512U << k_sectorShift;
    options.method = Velmoran::Darqa::k_compressZlib;
    const Bytes stored = Velmoran::Testing::StoreSectors(plain, options);
    archive.Add("plain.bin", std::string(stored.begin(), stored.end()), 0,
                Velmoran::Darqa::k_blockExists | Velmoran::Darqa::k_blockCompressed);
    archive.m_files.back().m_fileSize = std::uint32_t(plain.size());

    if (!WriteFile(folder + "/plain.bin", plain) || !WriteFile(folder + "/archive.drq", archive.Build()) ||
        !WriteFile(folder + "/stored.bin", stored))
    {
        std::fprintf(stderr, "make_sectored_archive: cannot write into %s\n", folder.c_str());
        return 1;
    }
    std::printf("plain %zu bytes, stored %zu bytes (%.1f%%)\n", plain.size(), stored.size(),
                100.0 * double(stored.size()) / double(plain.size()));
    return 0;
}
