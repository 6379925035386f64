#include "installer/operations/InstallerBSDiff.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

using Velmoran::LoadLittle16;
using Velmoran::LoadLittle32;

namespace
{

constexpr char k_bsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr uint32_t k_controlEntrySize = 12;
// The raw length sits right after the header; the run-length stream follows it.
constexpr uint32_t k_runLengthStreamStart = k_ptcHeaderSize + 4;
// One control byte yields at most this many unpacked bytes.
constexpr uint64_t k_longestRun = 128;

// The three blocks of a checked type-2 body.
struct BSDiffBlocks
{
    const uint8_t* m_control;
    const uint8_t* m_diff;
    const uint8_t* m_extra;
    int64_t m_controlLength;
    int64_t m_diffLength;
    int64_t m_extraLength;
};

bool ReadBSDiffBlocks(const uint8_t* container, uint32_t size, uint32_t targetSize, BSDiffBlocks& blocks)
{
    if (size < k_bsdiffBodyStart || container[3] != k_ptcBSDiff ||
        std::memcmp(container + k_ptcHeaderSize, k_bsdiffMagic, sizeof k_bsdiffMagic) != 0)
        return false;
    const int64_t controlLength = LoadSignMagnitude32(container + 32);
    const int64_t diffLength = LoadSignMagnitude32(container + 40);
    const int64_t newSize = LoadSignMagnitude32(container + 48);
    if (controlLength < 0 || diffLength < 0 || k_bsdiffBodyStart + controlLength + diffLength > size ||
        newSize != targetSize)
        return false;
    const int64_t extraLength = size - k_bsdiffBodyStart - controlLength - diffLength;
    if (diffLength + extraLength != newSize)
        return false;
    blocks.m_control = container + k_bsdiffBodyStart;
    blocks.m_diff = blocks.m_control + controlLength;
    blocks.m_extra = blocks.m_diff + diffLength;
    blocks.m_controlLength = controlLength;
    blocks.m_diffLength = diffLength;
    blocks.m_extraLength = extraLength;
    return true;
}

} // namespace

PTCHeader DecodePTCHeader(const uint8_t* header)
{
    return PTCHeader{
        .m_headerSize = static_cast<int16_t>(LoadLittle16(header)),
        .m_version = header[2],
        .m_type = header[3],
        .m_sourceCRC = LoadLittle32(header + 4),
        .m_sourceSize = LoadLittle32(header + 8),
        .m_targetSize = LoadLittle32(header + 12),
        .m_reserved = {LoadLittle32(header + 16), LoadLittle32(header + 20)},
    };
}

bool PTCNeedsSource(const uint8_t* patch, uint32_t patchSize)
{
    return patchSize < k_ptcHeaderSize || (patch[3] != k_ptcStored && patch[3] != k_ptcOgg);
}

int64_t LoadSignMagnitude32(const uint8_t* bytes)
{
    const uint32_t stored = LoadLittle32(bytes);
    const int64_t magnitude = stored & 0x7FFFFFFF;
    return (stored & 0x80000000) ? -magnitude : magnitude;
}

bool UnpackPTCRunLength(const uint8_t* patch, uint32_t patchSize, Velmoran::ByteBuffer& unpacked)
{
    unpacked.Resize(0);
    if (patchSize < k_runLengthStreamStart)
        return false;
    const uint32_t rawLength = LoadLittle32(patch + k_ptcHeaderSize);
    if (rawLength < k_bsdiffBodyStart ||
        rawLength > k_ptcHeaderSize + k_longestRun * (patchSize - k_runLengthStreamStart))
        return false;

    unpacked.Resize(rawLength);
    uint8_t* out = unpacked.Data();
    std::memcpy(out, patch, k_ptcHeaderSize);
    uint32_t write = k_ptcHeaderSize;
    uint32_t read = k_runLengthStreamStart;
    while (read < patchSize)
    {
        const uint8_t control = patch[read++];
        const uint32_t run = std::min<uint32_t>((control & 0x7F) + 1, rawLength - write);
        if (control & 0x80)
        {
            if (run > patchSize - read)
            {
                unpacked.Resize(0);
                return false;
            }
            std::memcpy(out + write, patch + read, run);
            read += run;
        }
        else
        {
            std::memset(out + write, 0, run);
        }
        write += run;
    }
    if (write != rawLength)
    {
        unpacked.Resize(0);
        return false;
    }
    out[3] = k_ptcBSDiff;
    return true;
}

bool CheckBSDiff40(const uint8_t* container, uint32_t size, uint32_t targetSize)
{
    BSDiffBlocks blocks;
    return ReadBSDiffBlocks(container, size, targetSize, blocks);
}

bool ApplyBSDiff40(const uint8_t* container, uint32_t size, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize)
{
    BSDiffBlocks blocks;
    if (!ReadBSDiffBlocks(container, size, targetSize, blocks))
        return false;
    int64_t control = 0;
    int64_t diff = 0;
    int64_t extra = 0;
    int64_t newPos = 0;
    int64_t oldPos = 0;
    const int64_t newSize = targetSize;
    const int64_t oldSize = sourceSize;
    while (newPos < newSize)
    {
        if (blocks.m_controlLength - control < k_controlEntrySize)
            return false;
        const int64_t x = LoadSignMagnitude32(blocks.m_control + control);
        const int64_t y = LoadSignMagnitude32(blocks.m_control + control + 4);
        const int64_t z = LoadSignMagnitude32(blocks.m_control + control + 8);
        control += k_controlEntrySize;
        if (x < 0 || y < 0)
            return false;

        if (newPos + x > newSize || x > blocks.m_diffLength - diff)
            return false;
        uint8_t* out = target + newPos;
        const uint8_t* in = blocks.m_diff + diff;
        // Only the part of the window that lies inside the source is added; the diff bytes
        // around it stand as they are. One pass over each byte: this loop is the applier's cost.
        const int64_t first = std::clamp<int64_t>(-oldPos, 0, x);
        const int64_t last = std::clamp<int64_t>(oldSize - oldPos, first, x);
        std::memcpy(out, in, static_cast<size_t>(first));
        if (first < last)
        {
            const uint8_t* old = source + (oldPos + first);
            for (int64_t i = first; i < last; ++i)
                out[i] = static_cast<uint8_t>(in[i] + old[i - first]);
        }
        std::memcpy(out + last, in + last, static_cast<size_t>(x - last));
        diff += x;
        newPos += x;

        if (newPos + y > newSize || y > blocks.m_extraLength - extra)
            return false;
        std::memcpy(target + newPos, blocks.m_extra + extra, static_cast<size_t>(y));
        extra += y;
        newPos += y;
        oldPos += x + z;
    }
    return control == blocks.m_controlLength && diff == blocks.m_diffLength && extra == blocks.m_extraLength;
}

bool PTCApply_BSDiff(const uint8_t* patch, uint32_t patchSize, RepackBuffer& output, uint32_t targetSize,
                     const uint8_t* source, uint32_t sourceSize)
{
    if (patchSize < 32)
        return false;
    Velmoran::ByteBuffer unpacked;
    const uint8_t* container = patch;
    uint32_t containerSize = patchSize;
    if (patch[3] == k_ptcPackedBSDiff)
    {
        if (!UnpackPTCRunLength(patch, patchSize, unpacked))
            return false;
        container = unpacked.Data();
        containerSize = unpacked.Size();
    }
    if (!CheckBSDiff40(container, containerSize, targetSize))
        return false;
    output.Resize(targetSize);
    return ApplyBSDiff40(container, containerSize, output.Data(), targetSize, source, sourceSize);
}
