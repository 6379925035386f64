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
    const VelmoranBench::MappedFile source(argv[1]);
    const VelmoranBench::MappedFile patch(argv[2]);
    if (!source.Valid() || !patch.Valid() || patch.Size() < k_ptcHeaderSize)
    {
        std::fprintf(stderr, "ptc_apply: cannot read the inputs\n");
        return 1;
    }
    auto output = std::make_unique<RepackBuffer>();
    const PTCHeader header = DecodePTCHeader(patch.Data());
    if (!PTCApply_BSDiff(patch.Data(), patch.Size(), *output, header.m_targetSize, source.Data(), source.Size()))
    {
        std::fprintf(stderr, "ptc_apply: the patch does not apply\n");
        return 1;
    }
    return VelmoranBench::WriteWholeFile(argv[3], output->Data(), output->Count()) ? 0 : 1;
}
