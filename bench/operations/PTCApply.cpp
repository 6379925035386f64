// ptc_apply OLD PATCH OUT: reads the source and a PTC patch, applies it as the patch converters
// do (the source's CRC-32 computed, as for a source from disk), writes the result.
#include "installer/operations/InstallerBSDiffInternal.h"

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
    if (!source.Valid() || !patch.Valid())
    {
        std::fprintf(stderr, "ptc_apply: cannot read the inputs\n");
        return 1;
    }
    auto output = std::make_unique<RepackBuffer>();
    const InstallerStatus status =
        InstallerApplyPTC(argv[2], source.Data(), source.Size(), 0, patch.Data(), patch.Size(), *output);
    if (status.m_severity != k_severitySuccess)
    {
        std::fprintf(stderr, "ptc_apply: %s\n", status.m_message.c_str());
        return 1;
    }
    return VelmoranBench::WriteWholeFile(argv[3], output->Data(), output->Count()) ? 0 : 1;
}
