#include "installer/operations/InstallerBSDiffInternal.h"

#include "core/Digest.h"
#include "installer/services/FormatLocalized.h"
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

bool BSDiff40Applier::Start(const uint8_t* container, uint32_t size, uint32_t targetSize, const uint8_t* source,
                            uint32_t sourceSize)
{
    *this = BSDiff40Applier();
    BSDiffBlocks blocks;
    if (!ReadBSDiffBlocks(container, size, targetSize, blocks))
        return false;
    m_control = blocks.m_control;
    m_diff = blocks.m_diff;
    m_extra = blocks.m_extra;
    m_controlLength = blocks.m_controlLength;
    m_diffLength = blocks.m_diffLength;
    m_extraLength = blocks.m_extraLength;
    m_source = source;
    m_oldSize = sourceSize;
    m_newSize = targetSize;
    return true;
}

bool BSDiff40Applier::Produce(uint8_t* out, uint32_t count)
{
    while (count > 0)
    {
        if (!m_inEntry)
        {
            if (m_newPos >= m_newSize || m_controlLength - m_controlRead < k_controlEntrySize)
                return false;
            const int64_t x = LoadSignMagnitude32(m_control + m_controlRead);
            const int64_t y = LoadSignMagnitude32(m_control + m_controlRead + 4);
            m_seek = LoadSignMagnitude32(m_control + m_controlRead + 8);
            m_controlRead += k_controlEntrySize;
            if (x < 0 || y < 0 || m_newPos + x > m_newSize || x > m_diffLength - m_diffRead ||
                m_newPos + x + y > m_newSize || y > m_extraLength - m_extraRead)
                return false;
            m_diffLeft = x;
            m_extraLeft = y;
            m_inEntry = true;
        }
        if (m_diffLeft > 0)
        {
            const int64_t n = std::min<int64_t>(count, m_diffLeft);
            if (out != nullptr)
            {
                const uint8_t* in = m_diff + m_diffRead;
                // Only the part of the window that lies inside the source is added; the diff bytes
                // around it stand as they are. One pass over each byte: this loop is the
                // applier's cost.
                const int64_t first = std::clamp<int64_t>(-m_oldPos, 0, n);
                const int64_t last = std::clamp<int64_t>(m_oldSize - m_oldPos, first, n);
                std::memcpy(out, in, static_cast<size_t>(first));
                if (first < last)
                {
                    const uint8_t* old = m_source + (m_oldPos + first);
                    for (int64_t i = first; i < last; ++i)
                        out[i] = static_cast<uint8_t>(in[i] + old[i - first]);
                }
                std::memcpy(out + last, in + last, static_cast<size_t>(n - last));
                out += n;
            }
            m_diffRead += n;
            m_diffLeft -= n;
            m_newPos += n;
            m_oldPos += n;
            count -= uint32_t(n);
        }
        else if (m_extraLeft > 0)
        {
            const int64_t n = std::min<int64_t>(count, m_extraLeft);
            if (out != nullptr)
            {
                std::memcpy(out, m_extra + m_extraRead, static_cast<size_t>(n));
                out += n;
            }
            m_extraRead += n;
            m_extraLeft -= n;
            m_newPos += n;
            count -= uint32_t(n);
        }
        if (m_diffLeft == 0 && m_extraLeft == 0)
        {
            m_oldPos += m_seek;
            m_inEntry = false;
        }
    }
    return true;
}

bool BSDiff40Applier::Consumed() const
{
    return !m_inEntry && m_newPos == m_newSize && m_controlRead == m_controlLength && m_diffRead == m_diffLength &&
           m_extraRead == m_extraLength;
}

bool ApplyBSDiff40(const uint8_t* container, uint32_t size, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize)
{
    BSDiff40Applier applier;
    return applier.Start(container, size, targetSize, source, sourceSize) && applier.Produce(target, targetSize) &&
           applier.Consumed();
}

namespace
{

// A failure of PTCApply: the localized patch-name text, then the detail.
InstallerStatus PatchError(const char* name, const std::string& detail)
{
    return InstallerStatus(k_severityError, FormatLocalized("{ErrorApplyingPatch%s} ", name) + detail);
}

} // namespace

void PTCResultStream::Clear()
{
    m_unpacked.Resize(0);
    m_stored = nullptr;
    m_size = 0;
    m_produced = 0;
    m_difference = false;
    m_ogg = false;
}

InstallerStatus PTCResultStream::Begin(const char* name, const uint8_t* patch, uint32_t patchSize,
                                       const uint8_t* source, uint32_t sourceSize, uint32_t knownCRC)
{
    Clear();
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
    const uint8_t* payload = patch + k_ptcHeaderSize;
    const uint32_t payloadSize = patchSize - k_ptcHeaderSize;

    if (header.m_type == k_ptcStored)
    {
        if (payloadSize < header.m_targetSize)
            return truncated();
        m_stored = payload;
        m_size = header.m_targetSize;
        return InstallerStatus();
    }
    if (header.m_type == k_ptcOgg)
    {
        m_ogg = true;
        m_size = header.m_targetSize;
        return InstallerStatus();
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
        Clear();
        return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (PRUpdate::PTCApply)"));
    };
    if (patchSize == k_ptcHeaderSize)
        // Nothing to apply: sound only for an empty result.
        return header.m_targetSize == 0 ? InstallerStatus() : flunked();
    if (header.m_type != k_ptcBSDiff && header.m_type != k_ptcPackedBSDiff)
        return PatchError(name, FormatLocalized("(Unknown flags: %d.) {ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_type));
    if (patchSize < 32)
        return flunked();
    const uint8_t* container = patch;
    uint32_t containerSize = patchSize;
    if (header.m_type == k_ptcPackedBSDiff)
    {
        if (!UnpackPTCRunLength(patch, patchSize, m_unpacked))
            return flunked();
        container = m_unpacked.Data();
        containerSize = m_unpacked.Size();
    }
    // Every control entry is checked before the first byte is made, so a result that is written
    // as it is made never stops half-way for a bad patch.
    if (!m_applier.Start(container, containerSize, header.m_targetSize, source, sourceSize) ||
        !m_applier.Produce(nullptr, header.m_targetSize) || !m_applier.Consumed())
        return flunked();
    m_applier.Start(container, containerSize, header.m_targetSize, source, sourceSize);
    m_difference = true;
    m_size = header.m_targetSize;
    return InstallerStatus();
}

void PTCResultStream::Produce(uint8_t* out, uint32_t count)
{
    count = std::min(count, m_size - m_produced);
    if (m_stored != nullptr)
        std::memcpy(out, m_stored + m_produced, count);
    else if (m_difference)
        (void)m_applier.Produce(out, count); // checked whole by Begin
    m_produced += count;
}

InstallerStatus PRUpdate::PTCApply(const char* name, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output,
                                   const uint8_t* source, uint32_t sourceSize, uint32_t knownCRC)
{
    // The output is sized only once the payload has shown it can fill it: the sizes come from a
    // download, and a hostile one must not allocate 4 GiB.
    output.Resize(0);
    PTCResultStream result;
    const InstallerStatus status = result.Begin(name, patch, patchSize, source, sourceSize, knownCRC);
    if (status.IsError())
        return status;
    if (result.IsOgg())
    {
        const uint32_t targetSize = result.GetSize();
        InstallerStatus decoded =
            InstallerDecompressOgg(patch + k_ptcHeaderSize, patchSize - k_ptcHeaderSize, output, targetSize);
        if (decoded.m_severity == k_severitySuccess && output.Count() != targetSize)
            return PatchError(name, FormatLocalized("(Invalid target file size: expected %u, actual %u.) "
                                                    "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                    targetSize, output.Count()));
        return decoded;
    }
    output.Resize(result.GetSize());
    result.Produce(output.Data(), result.GetSize());
    return status;
}

InstallerStatus InstallerApplyPTC(const char* patchName, const uint8_t* source, uint32_t sourceSize,
                                  uint32_t knownCRC, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output)
{
    return PRUpdate::PTCApply(patchName, patch, patchSize, output, source, sourceSize, knownCRC);
}
