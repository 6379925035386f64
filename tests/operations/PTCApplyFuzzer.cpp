// Fuzzes the patch applier: any patch against any source must fail with a status or produce
// exactly the header's target size, never read past either buffer nor allocate beyond what the
// patch can fill. The applier that reads its patch and its source by position, through windows,
// must agree with it (the same status, the same result), never read outside either input, never
// ask for more than a window (or a piece of a stored result) in one read, and make every piece
// of a result it began; it runs with the windows of the converters and with windows of a few
// bytes, whose edges then fall inside every control entry and block. Input: a 4-byte
// little-endian source length, the source, then the patch.
#include "installer/operations/InstallerBSDiffInternal.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Bytes read by position from a copy of their own, so the sanitizers see its exact end.
class PositionedBytes final : public PTCBytes
{
public:
    PositionedBytes(const uint8_t* bytes, size_t size) : m_bytes(bytes, bytes + size) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override
    {
        if (position > m_bytes.size() || count > m_bytes.size() - position)
            std::abort();
        m_largest = std::max(m_largest, count);
        std::memcpy(out, m_bytes.data() + position, count);
        return true;
    }
    uint32_t m_largest = 0;

private:
    std::vector<uint8_t> m_bytes;
};

// The same patch applied by position must give what the applier in memory gave.
void ApplyByPosition(const std::vector<uint8_t>& source, const std::vector<uint8_t>& patch,
                     const InstallerStatus& inMemory, const RepackBuffer& expected, size_t size)
{
    const uint32_t tiny = 1 + uint32_t(size % 7);
    const uint32_t piece = 1 + uint32_t((source.size() * 31u + size) % 4099);
    for (const uint32_t window : {PTCWindow::k_size, tiny})
    {
        PositionedBytes patchRead(patch.data(), patch.size());
        PositionedBytes sourceRead(source.data(), source.size());
        PTCResultStream made;
        made.SetWindowSize(window);
        const InstallerStatus begun = made.Begin("fuzz.ptc", patchRead, &sourceRead, 0);
        if (begun.m_severity != k_severitySuccess && begun.m_severity != k_severityError)
            std::abort();
        if (made.IsOgg())
            continue; // decoded by the same code on both roads
        if (begun.IsError())
        {
            if (inMemory != begun)
                std::abort();
            continue;
        }
        if (inMemory.IsError() || expected.Count() != made.GetSize())
            std::abort();
        std::vector<uint8_t> result(piece);
        for (uint32_t done = 0; done < made.GetSize(); done += piece)
        {
            const uint32_t n = std::min(piece, made.GetSize() - done);
            if (!made.Produce(result.data(), n) || std::memcmp(result.data(), expected.Data() + done, n) != 0)
                std::abort();
        }
        // The header and a difference's first lengths are read whole; everything else by window.
        const uint32_t largest = std::max({window, piece, k_bsdiffBodyStart});
        if (patchRead.m_largest > largest || sourceRead.m_largest > window)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1 << 20)
        return 0;
    const uint32_t sourceSize = Velmoran::LoadLittle32(data);
    if (sourceSize > size - 4)
        return 0;
    // Copies of their own, so the sanitizers see the exact ends of both buffers.
    const std::vector<uint8_t> source(data + 4, data + 4 + sourceSize);
    const std::vector<uint8_t> patch(data + 4 + sourceSize, data + size);
    static auto s_output = std::make_unique<RepackBuffer>();
    const InstallerStatus status = PRUpdate::PTCApply("fuzz.ptc", patch.data(), static_cast<uint32_t>(patch.size()),
                                                      *s_output, source.data(), sourceSize, 0);
    if (status.m_severity == k_severitySuccess && patch.size() >= k_ptcHeaderSize &&
        s_output->Count() != DecodePTCHeader(patch.data()).m_targetSize)
        std::abort();
    if (status.m_severity != k_severitySuccess && status.m_severity != k_severityError)
        std::abort();
    ApplyByPosition(source, patch, status, *s_output, size);
    return 0;
}
