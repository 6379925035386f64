// Fuzzes the patch applier: any patch against any source must fail with a status or produce
// exactly the header's target size, never read past either buffer nor allocate beyond what the
// patch can fill. Input: a 4-byte little-endian source length, the source, then the patch.
#include "installer/operations/InstallerBSDiffInternal.h"

#include "platform/ByteOrder.h"

#include <cstdlib>
#include <memory>
#include <vector>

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
    return 0;
}
