// Fuzzes the Ogg Vorbis decoder over arbitrary bytes: a failure is a status, a success a WAVE
// file whose header describes exactly the bytes that follow it.
#include "installer/operations/InstallerOgg.h"

#include "platform/ByteOrder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 18)
        return 0;
    const std::vector<uint8_t> stream(data, data + size);
    static auto s_output = std::make_unique<RepackBuffer>();
    // A bound well above what the seeds decode to, so a stream that claims hours of silence ends.
    const InstallerStatus status =
        InstallerDecompressOgg(stream.data(), static_cast<uint32_t>(stream.size()), *s_output, 256u << 20);
    if (status.m_severity != k_severitySuccess)
        return 0;
    const uint8_t* wave = s_output->Data();
    if (s_output->Count() < k_waveHeaderSize || std::memcmp(wave, "RIFF", 4) != 0 ||
        Velmoran::LoadLittle32(wave + 40) != s_output->Count() - k_waveHeaderSize ||
        Velmoran::LoadLittle32(wave + 4) != s_output->Count() - 8)
        std::abort();
    return 0;
}
