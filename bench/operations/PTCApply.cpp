// ptc_apply OLD PATCH OUT: reads the source and a PTC patch, applies it, writes the result.
#include "installer/operations/InstallerBSDiff.h"

#include "BenchFiles.h"

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: ptc_apply OLD PATCH OUT\n");
        return 2;
    }
    std::vector<uint8_t> source;
    std::vector<uint8_t> patch;
    if (!VelmoranBench::ReadWholeFile(argv[1], source) || !VelmoranBench::ReadWholeFile(argv[2], patch) ||
        patch.size() < k_ptcHeaderSize)
    {
        std::fprintf(stderr, "ptc_apply: cannot read the inputs\n");
        return 1;
    }
    auto output = std::make_unique<RepackBuffer>();
    const PTCHeader header = DecodePTCHeader(patch.data());
    if (!PTCApply_BSDiff(patch.data(), static_cast<uint32_t>(patch.size()), *output, header.m_targetSize,
                         source.data(), static_cast<uint32_t>(source.size())))
    {
        std::fprintf(stderr, "ptc_apply: the patch does not apply\n");
        return 1;
    }
    return VelmoranBench::WriteWholeFile(argv[3], output->Data(), output->Count()) ? 0 : 1;
}
