#include "installer/operations/InstallerOgg.h"

#include "installer/engine/InstallerUnpack.h"
#include "installer/engine/SymbolTable.h"
#include "platform/ByteOrder.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <optional>

using Velmoran::StoreLittle16;
using Velmoran::StoreLittle32;

size_t OggMemoryRead(void* destination, size_t elementSize, size_t elementCount, void* source)
{
    auto* memory = static_cast<OggMemorySource*>(source);
    if (elementSize == 0)
        return 0;
    const size_t left = memory->m_size - memory->m_cursor;
    const size_t bytes = std::min(elementCount, left / elementSize) * elementSize;
    if (bytes == 0)
        return 0;
    std::memcpy(destination, memory->m_data + memory->m_cursor, bytes);
    memory->m_cursor += static_cast<uint32_t>(bytes);
    return bytes;
}

int OggMemorySeek(void* source, int64_t offset, int whence)
{
    auto* memory = static_cast<OggMemorySource*>(source);
    const auto low = static_cast<uint32_t>(offset);
    uint32_t position = memory->m_cursor;
    if (whence == SEEK_SET)
        position = low;
    else if (whence == SEEK_CUR)
        position = memory->m_cursor + low;
    else if (whence == SEEK_END)
        position = memory->m_size + low;
    if (position > memory->m_size)
        return -1;
    memory->m_cursor = position;
    return 0;
}

int OggMemoryClose(void*)
{
    return 0;
}

long OggMemoryTell(void* source)
{
    return static_cast<OggMemorySource*>(source)->m_cursor;
}

void FreeDecodedChunks(std::vector<OggDecodedChunk>& chunks)
{
    for (OggDecodedChunk& chunk : chunks)
        Velmoran::Memory::Free(chunk.m_bytes);
    chunks.clear();
}

namespace
{

// ov_read hands out at most this much PCM per call.
constexpr int k_readSize = 8192;

// The decoder state and the chunks, released on every way out once the open succeeded.
class OggDecoding
{
public:
    OggDecoding() = default;
    ~OggDecoding()
    {
        if (m_opened)
            ov_clear(&m_file);
        FreeDecodedChunks(m_chunks);
    }
    OggDecoding(const OggDecoding&) = delete;
    OggDecoding& operator=(const OggDecoding&) = delete;

    OggVorbis_File m_file{};
    bool m_opened = false;
    std::vector<OggDecodedChunk> m_chunks;
};

OggDecodeOutcome Outcome(OggDecodeResult result, int32_t first = 0, int32_t second = 0)
{
    return {result, {first, second}};
}

void WriteWaveHeader(uint8_t* header, uint32_t sampleRate, uint32_t channels, uint32_t pcmBytes)
{
    std::memcpy(header, "RIFF", 4);
    StoreLittle32(header + 4, pcmBytes + 36);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    StoreLittle32(header + 16, 16);
    StoreLittle16(header + 20, 1);
    StoreLittle16(header + 22, static_cast<uint16_t>(channels));
    StoreLittle32(header + 24, sampleRate);
    StoreLittle32(header + 28, sampleRate * channels * 2);
    StoreLittle16(header + 32, static_cast<uint16_t>(channels * 2));
    StoreLittle16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    StoreLittle32(header + 40, pcmBytes);
}

} // namespace

OggDecodeOutcome DecodeOggToWave(const uint8_t* stream, uint32_t size, RepackBuffer& output, uint32_t limit)
{
    OggMemorySource source{.m_data = stream, .m_size = size, .m_cursor = 0};
    const ov_callbacks callbacks{
        .read_func = OggMemoryRead,
        .seek_func = OggMemorySeek,
        .close_func = OggMemoryClose,
        .tell_func = OggMemoryTell,
    };
    OggDecoding decoding;
    const int opened = ov_open_callbacks(&source, &decoding.m_file, nullptr, 0, callbacks);
    if (opened != 0)
        return Outcome(OggDecodeResult::k_openFailed, opened);
    decoding.m_opened = true;

    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint64_t total = 0;
    if (limit < k_waveHeaderSize)
        return Outcome(OggDecodeResult::k_tooLarge);
    // Counted in 64 bits: a stream of a few megabytes can decode to more than 4 GiB.
    const uint64_t room = limit - k_waveHeaderSize;
    // Checks a link's format and folds it into the largest rate and channel count.
    auto examine = [&](const vorbis_info* info) -> std::optional<OggDecodeOutcome> {
        if (!info)
            return Outcome(OggDecodeResult::k_noInfo);
        if (info->channels != 1 && info->channels != 2)
            return Outcome(OggDecodeResult::k_badChannels, info->channels);
        sampleRate = std::max(sampleRate, static_cast<uint32_t>(info->rate));
        channels = std::max(channels, static_cast<uint32_t>(info->channels));
        return std::nullopt;
    };
    for (;;)
    {
        if (auto failed = examine(ov_info(&decoding.m_file, -1)))
            return *failed;
        // Decoded straight into the chunk's block, which then shrinks to what the read gave
        // (one packet's samples, often half the room).
        auto* block = static_cast<uint8_t*>(Velmoran::Memory::Allocate(k_readSize));
        const long read = ov_read(&decoding.m_file, reinterpret_cast<char*>(block), k_readSize,
                                  0 /* little-endian */, 2, 1 /* signed */, nullptr);
        if (read <= 0)
        {
            Velmoran::Memory::Free(block);
            if (read < 0)
                return Outcome(OggDecodeResult::k_readFailed, static_cast<int32_t>(read));
            break;
        }
        const auto count = static_cast<uint32_t>(read);
        block = static_cast<uint8_t*>(
            Velmoran::Memory::Reallocate(block, count, 0, __FILE__, __LINE__, "OggDecodedChunk"));
        decoding.m_chunks.push_back({.m_sampleRate = 0, .m_channels = 0, .m_bytes = block, .m_byteCount = count});
        // A read may begin the next link of a chain, and a short link may end within that one
        // read: the samples carry the format of the link they came from, not of the one before.
        const vorbis_info* info = ov_info(&decoding.m_file, -1);
        if (auto failed = examine(info))
            return *failed;
        decoding.m_chunks.back().m_sampleRate = static_cast<uint32_t>(info->rate);
        decoding.m_chunks.back().m_channels = static_cast<uint32_t>(info->channels);
        total += count;
        if (total > room)
            return Outcome(OggDecodeResult::k_tooLarge);
    }

    for (const OggDecodedChunk& chunk : decoding.m_chunks)
    {
        if (chunk.m_sampleRate != sampleRate)
            return Outcome(OggDecodeResult::k_sampleRateNotConstant, static_cast<int32_t>(chunk.m_sampleRate),
                           static_cast<int32_t>(sampleRate));
        if (chunk.m_channels != channels)
            return Outcome(OggDecodeResult::k_channelsNotConstant, static_cast<int32_t>(chunk.m_channels),
                           static_cast<int32_t>(channels));
    }

    const auto pcmBytes = static_cast<uint32_t>(total);
    output.Resize(k_waveHeaderSize + pcmBytes);
    WriteWaveHeader(output.Data(), sampleRate, channels, pcmBytes);
    uint8_t* write = output.Data() + k_waveHeaderSize;
    for (const OggDecodedChunk& chunk : decoding.m_chunks)
    {
        std::memcpy(write, chunk.m_bytes, chunk.m_byteCount);
        write += chunk.m_byteCount;
    }
    return Outcome(OggDecodeResult::k_success);
}

InstallerStatus InstallerDecompressOgg(const uint8_t* stream, uint32_t size, RepackBuffer& output, uint32_t limit)
{
    const OggDecodeOutcome outcome = DecodeOggToWave(stream, size, output, limit);
    const int32_t first = outcome.m_values[0];
    const int32_t second = outcome.m_values[1];
    std::string message;
    switch (outcome.m_result)
    {
    case OggDecodeResult::k_success:
        return InstallerStatus();
    case OggDecodeResult::k_openFailed:
        message = FormatLocalized("Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} "
                                  "(InstallerDecompressOgg)",
                                  first);
        break;
    case OggDecodeResult::k_noInfo:
        message = FormatLocalized(
            "Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)");
        break;
    case OggDecodeResult::k_badChannels:
        message = FormatLocalized(
            "Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)", first);
        break;
    case OggDecodeResult::k_readFailed:
        message = FormatLocalized(
            "Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)", first);
        break;
    case OggDecodeResult::k_tooLarge:
        message = FormatLocalized(
            "Couldn't decompress Ogg data: output too large. {ContactTechSupport} (InstallerDecompressOgg)");
        break;
    case OggDecodeResult::k_sampleRateNotConstant:
        message = FormatLocalized("Couldn't decompress Ogg data: sample rate not constant, %d:%d. "
                                  "{ContactTechSupport} (InstallerDecompressOgg)",
                                  first, second);
        break;
    case OggDecodeResult::k_channelsNotConstant:
        message = FormatLocalized("Couldn't decompress Ogg data: channel count not constant, %d:%d. "
                                  "{ContactTechSupport} (InstallerDecompressOgg)",
                                  first, second);
        break;
    }
    return InstallerStatus(k_severityError, message);
}

void InstallOggUnpacking()
{
    SetOggWaveDecoder(&InstallerDecompressOgg);
}
