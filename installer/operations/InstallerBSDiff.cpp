#include "installer/operations/InstallerBSDiff.h"

#include "core/Digest.h"
#include "installer/services/SymbolTable.h"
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

namespace
{

// A failure of PTCApply: the localized patch-name text, then the detail.
InstallerStatus PatchError(const char* name, const std::string& detail)
{
    return InstallerStatus(k_severityError, FormatLocalized("{ErrorApplyingPatch%s} ", name) + detail);
}

} // namespace

InstallerStatus PRUpdate::PTCApply(const char* name, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output,
                                   const uint8_t* source, uint32_t sourceSize, uint32_t knownCRC)
{
    const auto truncated = [&] {
        return PatchError(name, FormatLocalized("(Truncated patch: %u bytes.) {ContactTechSupport} "
                                                "(PRUpdate::PTCApply)",
                                                patchSize));
    };
    if (patchSize < k_ptcHeaderSize)
        return truncated();
    const PTCHeader header = DecodePTCHeader(patch);
    if (header.m_headerSize != static_cast<int16_t>(k_ptcHeaderSize) || header.m_version != k_ptcVersion)
        return PatchError(name, FormatLocalized("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                "(PRUpdate::PTCApply)",
                                                header.m_headerSize, header.m_version));
    // The output is sized only once the payload has shown it can fill it: the sizes come from a
    // download, and a hostile one must not allocate 4 GiB.
    output.Resize(0);
    const uint8_t* payload = patch + k_ptcHeaderSize;
    const uint32_t payloadSize = patchSize - k_ptcHeaderSize;

    if (header.m_type == k_ptcStored)
    {
        if (payloadSize < header.m_targetSize)
            return truncated();
        output.Resize(header.m_targetSize);
        std::memcpy(output.Data(), payload, header.m_targetSize);
        return InstallerStatus();
    }
    if (header.m_type == k_ptcOgg)
    {
        InstallerStatus decoded = InstallerDecompressOgg(payload, payloadSize, output, header.m_targetSize);
        if (decoded.m_severity == k_severitySuccess && output.Count() != header.m_targetSize)
            return PatchError(name, FormatLocalized("(Invalid target file size: expected %u, actual %u.) "
                                                    "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                    header.m_targetSize, output.Count()));
        return decoded;
    }

    if (header.m_sourceSize != sourceSize)
        return PatchError(name, FormatLocalized("(Invalid source file size: expected %d, actual %d.) "
                                                "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_sourceSize, sourceSize));
    const uint32_t crc = knownCRC != 0 ? knownCRC : Velmoran::ComputeCRC32(source, sourceSize, 0);
    if (crc != header.m_sourceCRC)
        return PatchError(name, FormatLocalized("(CRC mismatch: expected 0x%08x, actual 0x%08x.) "
                                                "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_sourceCRC, crc));
    const auto flunked = [&] {
        return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (PRUpdate::PTCApply)"));
    };
    if (patchSize == k_ptcHeaderSize)
        // Nothing to apply: sound only for an empty result, which the output already is.
        return header.m_targetSize == 0 ? InstallerStatus() : flunked();
    if (header.m_type != k_ptcBSDiff && header.m_type != k_ptcPackedBSDiff)
        return PatchError(name, FormatLocalized("(Unknown flags: %d.) {ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_type));
    if (!PTCApply_BSDiff(patch, patchSize, output, header.m_targetSize, source, sourceSize))
        return flunked();
    return InstallerStatus();
}

InstallerStatus InstallerApplyPTC(const char* patchName, const uint8_t* source, uint32_t sourceSize,
                                  uint32_t knownCRC, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output)
{
    return PRUpdate::PTCApply(patchName, patch, patchSize, output, source, sourceSize, knownCRC);
}
