// Fuzzes the applier that reads its patch and its source by position, through windows: whatever
// the input, it must agree with the applier over the same bytes in memory (the same status, the
// same result), never read outside either input, never ask for more than a window (or a piece
// of a stored result) in one read, and make every piece of a result it began. Each input runs
// with the windows of the converters and with windows of a few bytes, whose edges then fall
// inside every control entry and block. Input: as the patch fuzzer's (a 4-byte little-endian
// source length, the source, the patch).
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1 << 20)
        return 0;
    const uint32_t sourceSize = Velmoran::LoadLittle32(data);
    if (sourceSize > size - 4)
        return 0;
    const uint8_t* sourceBytes = data + 4;
    const uint8_t* patchBytes = data + 4 + sourceSize;
    const uint32_t patchSize = uint32_t(size - 4 - sourceSize);
    static auto s_expected = std::make_unique<RepackBuffer>();
    const std::vector<uint8_t> source(sourceBytes, sourceBytes + sourceSize);
    const std::vector<uint8_t> patch(patchBytes, patchBytes + patchSize);
    const InstallerStatus inMemory =
        PRUpdate::PTCApply("fuzz.ptc", patch.data(), patchSize, *s_expected, source.data(), sourceSize, 0);

    const uint32_t tiny = 1 + uint32_t(size % 7);
    const uint32_t piece = 1 + uint32_t((sourceSize * 31u + size) % 4099);
    for (const uint32_t window : {PTCWindow::k_size, tiny})
    {
        PositionedBytes patchRead(patchBytes, patchSize);
        PositionedBytes sourceRead(sourceBytes, sourceSize);
        PTCResultStream made;
        made.SetWindowSize(window);
        const InstallerStatus begun = made.Begin("fuzz.ptc", patchRead, &sourceRead, 0);
        if (begun.m_severity != k_severitySuccess && begun.m_severity != k_severityError)
            std::abort();
        if (made.IsOgg())
            continue; // decoded whole in memory on both roads
        if (begun.IsError())
        {
            if (inMemory != begun)
                std::abort();
            continue;
        }
        if (inMemory.IsError() || s_expected->Count() != made.GetSize())
            std::abort();
        std::vector<uint8_t> result(piece);
        for (uint32_t done = 0; done < made.GetSize(); done += piece)
        {
            const uint32_t n = std::min(piece, made.GetSize() - done);
            if (!made.Produce(result.data(), n) || std::memcmp(result.data(), s_expected->Data() + done, n) != 0)
                std::abort();
        }
        // The header and a difference's first lengths are read whole; everything else by window.
        const uint32_t largest = std::max({window, piece, k_bsdiffBodyStart});
        if (patchRead.m_largest > largest || sourceRead.m_largest > window)
            std::abort();
    }
    return 0;
}
