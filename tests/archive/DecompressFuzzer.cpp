// Fuzzes the dispatcher: arbitrary blocks under every method mask must fail cleanly or
// decode within the capacity, and every block Compress writes must decode to its input.
#include "archive/CompressionInternal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Velmoran::Darqa;

namespace
{
constexpr std::uint8_t k_masks[] = {k_compressZlib,       k_compressPkware, k_compressBzip2,
                                    k_compressLzma,       k_compressSparse, k_compressSparseZlib,
                                    k_compressSparseBzip2};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3 || size > 65536)
    {
        return 0;
    }
    // Byte 0 picks the mask, byte 1 how much room beyond the block there is.
    const std::uint8_t mask = k_masks[data[0] % sizeof k_masks];
    const std::uint32_t extra = 1 + data[1] * 64U;
    std::vector<std::uint8_t> block(data + 1, data + size);
    block[0] = mask;
    const auto blockSize = static_cast<std::uint32_t>(block.size());
    std::vector<std::uint8_t> out(blockSize + extra);
    std::uint32_t outSize = static_cast<std::uint32_t>(out.size());
    if (System_KComp::Decompress(out.data(), &outSize, block.data(), blockSize) && outSize > out.size())
    {
        std::abort();
    }

    // The rest of the input, compressed with the chosen method, must come back unchanged.
    const std::uint8_t* plain = data + 2;
    const auto plainSize = static_cast<std::uint32_t>(size - 2);
    std::vector<std::uint8_t> packed(plainSize);
    std::uint32_t packedSize = plainSize;
    std::uint32_t wanted = 0;
    const CompressionPair pairs[] = {{mask, static_cast<std::uint8_t>(data[1] % 3)}, {k_compressSparse, 0}};
    if (!System_KComp::Compress(packed.data(), &packedSize, &wanted, plain, plainSize, 1 + data[1] % 2,
                                pairs))
    {
        std::abort();
    }
    std::vector<std::uint8_t> back(plainSize);
    std::uint32_t backSize = plainSize;
    if (!System_KComp::Decompress(back.data(), &backSize, packed.data(), packedSize) ||
        backSize != plainSize || std::memcmp(back.data(), plain, plainSize) != 0)
    {
        std::abort();
    }
    return 0;
}
