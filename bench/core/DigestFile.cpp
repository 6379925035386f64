// Prints the SHA-1 or MD5 of a file the way the coreutils tools do ("<hex>  <name>"), so the
// timing script can compare both on the same data and check that they agree.
#include "core/Digest.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "sha1") != 0 && std::strcmp(argv[1], "md5") != 0))
    {
        std::fprintf(stderr, "usage: %s sha1|md5 FILE\n", argv[0]);
        return 2;
    }
    const bool sha1 = std::strcmp(argv[1], "sha1") == 0;
    const int descriptor = open(argv[2], O_RDONLY);
    if (descriptor < 0)
    {
        std::perror(argv[2]);
        return 1;
    }
    Velmoran::SHA1Context shaContext;
    Velmoran::MD5Context md5Context;
    Velmoran::SHA1Init(&shaContext);
    Velmoran::MD5Init(&md5Context);
    std::vector<unsigned char> buffer(1 << 20);
    ssize_t count;
    while ((count = read(descriptor, buffer.data(), buffer.size())) > 0)
    {
        if (sha1)
        {
            Velmoran::SHA1Update(&shaContext, buffer.data(), size_t(count));
        }
        else
        {
            Velmoran::MD5Update(&md5Context, buffer.data(), size_t(count));
        }
    }
    close(descriptor);
    if (count < 0)
    {
        std::perror(argv[2]);
        return 1;
    }
    uint8_t digest[20];
    size_t size = sha1 ? 20 : 16;
    if (sha1)
    {
        Velmoran::SHA1Final(&shaContext, digest);
    }
    else
    {
        Velmoran::MD5Final(&md5Context, digest);
    }
    for (size_t i = 0; i < size; ++i)
    {
        std::printf("%02x", digest[i]);
    }
    std::printf("  %s\n", argv[2]);
    return 0;
}
