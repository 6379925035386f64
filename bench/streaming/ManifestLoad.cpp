// Loads a manifest the way streaming's start does and prints how many files it names and the sum
// of their sizes (bench/streaming/manifest-vs-awk.sh times it against awk on the same file).
#include "core/Error.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/StreamingLayer.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: manifest_load MANIFEST\n");
        return 2;
    }
    if (!Velmoran::Streaming::InitializeStreaming(argv[1], nullptr, nullptr, nullptr, 0))
    {
        Velmoran::ErrorEntry* error = Velmoran::GetErrorChain();
        std::fprintf(stderr, "manifest_load: %s\n", error && error->m_message ? error->m_message : "failed");
        return 1;
    }
    long long files = 0, bytes = 0;
    Velmoran::File::Manifests::GetManifestStore().ForEachFile([&](const Velmoran::File::Manifests::FileItem& file) {
        ++files;
        bytes += file.m_size;
    });
    std::printf("%lld %lld\n", files, bytes);
    return 0;
}
