// ogg_decode IN.ogg OUT.wav: decodes a whole Ogg Vorbis file to RIFF/WAVE.
#include "installer/operations/InstallerOgg.h"

#include "BenchFiles.h"

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: ogg_decode IN.ogg OUT.wav\n");
        return 2;
    }
    const VelmoranBench::MappedFile stream(argv[1]);
    if (!stream.Valid())
    {
        std::fprintf(stderr, "ogg_decode: cannot read %s\n", argv[1]);
        return 1;
    }
    auto output = std::make_unique<RepackBuffer>();
    const InstallerStatus status = InstallerDecompressOgg(stream.Data(), stream.Size(), *output);
    if (status.m_severity != k_severitySuccess)
    {
        std::fprintf(stderr, "ogg_decode: %s\n", status.m_message.c_str());
        return 1;
    }
    return VelmoranBench::WriteWholeFile(argv[2], output->Data(), output->Count()) ? 0 : 1;
}
