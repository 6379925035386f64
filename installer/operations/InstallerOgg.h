// Ogg Vorbis streams held in memory or read by position, decoded into RIFF/WAVE files of 16-bit little-endian PCM:
// the ogg converter, the PTC applier's type-16 payloads and the unpacking of the installer's own
// sounds all come here. The PCM length is known before the first sample is written (from the
// stream's last granule position, or from a decoding pass that only counts when the stream's
// pages disagree with its packets), so the header goes out first and the samples stream behind
// it: memory stays at a few buffers whatever a small stream decodes to. Decoding goes through
// vorbisfile's callback interface over an OggMemorySource or an OggStreamBytes, so nothing here
// opens a file, and a stream read by position is never held whole.
//
// Threading: no shared state; a source, its decoder and the output buffer belong to the calling
// thread for the length of the call.
#pragma once

#include "core/Memory.h"
#include "installer/services/InstallerStatus.h"

#include <cstddef>
#include <cstdint>

// The repack converters' buffers: the output of every decoder and patch applier. Results up to
// 4 MiB stay in the inline storage, larger ones reach the heap.
inline constexpr uint32_t k_repackBufferInline = 0x400000;
using RepackBuffer = Velmoran::AutoBuffer<uint8_t, k_repackBufferInline>;

// The canonical PCM header in front of the samples.
inline constexpr uint32_t k_waveHeaderSize = 44;

// A stream in memory as vorbisfile reads it. The cursor never passes m_size.
struct OggMemorySource
{
    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_cursor;
};

// vorbisfile's callbacks over an OggMemorySource, in the order of its callback table.
// Read copies whole elements up to the bytes left and returns the number of bytes copied.
size_t OggMemoryRead(void* destination, size_t elementSize, size_t elementCount, void* source);
// Uses the offset's low 32 bits in unsigned arithmetic (so a negative offset steps back):
// whence 0 from the start, 1 from the cursor, 2 from m_size, else the cursor itself. A position
// past m_size gives -1 and leaves the cursor; otherwise the cursor moves there and gives 0.
int OggMemorySeek(void* source, int64_t offset, int whence);
int OggMemoryClose(void* source);
long OggMemoryTell(void* source);

// A stream read by position: an input file or a patch's payload, read in pieces through its unit.
class OggStreamBytes
{
public:
    OggStreamBytes() = default;
    OggStreamBytes(const OggStreamBytes&) = delete;
    OggStreamBytes& operator=(const OggStreamBytes&) = delete;
    virtual ~OggStreamBytes() = default;

    virtual uint64_t Size() const = 0;
    // Exactly `count` bytes from `position` on (all inside Size); false when they could not be read.
    [[nodiscard]] virtual bool Read(uint64_t position, uint8_t* out, uint32_t count) = 0;
};

// Outcomes of StreamOggToWave and DecodeOggToWave, with the numbers each failure reports.
enum class OggDecodeResult
{
    k_success,
    k_openFailed,           // m_values[0]: ov_open_callbacks' result
    k_noInfo,               // ov_info gave no stream information
    k_badChannels,          // m_values[0]: a channel count other than 1 or 2
    k_readFailed,           // m_values[0]: ov_read's negative result
    k_tooLarge,             // the WAVE file would pass the limit (or 4 GiB)
    k_sampleRateNotConstant, // m_values: a link's rate, the largest rate
    k_channelsNotConstant,  // m_values: a link's channel count, the largest count
    k_sinkFailed,           // the sink refused to begin or to take bytes; it holds the reason
    k_sourceFailed,         // a read of the stream failed: its reader knows the cause
};

struct OggDecodeOutcome
{
    OggDecodeResult m_result;
    int32_t m_values[2];
};

// Where a streamed decoding goes: Begin with the whole WAVE file's size, then the bytes in order
// (the 44-byte header first), each call at most a few KiB. Abandon drops an output begun: after a
// failure, and before the decoding begins again when the stream decoded to another length than
// its pages announced. A false return ends the decoding with k_sinkFailed (Abandon follows when
// Begin had succeeded).
class OggWaveSink
{
public:
    virtual ~OggWaveSink() = default;
    virtual bool Begin(uint32_t waveSize) = 0;
    virtual bool Write(const uint8_t* bytes, uint32_t count) = 0;
    virtual void Abandon() = 0;
};

// A sink that sizes a buffer once to the WAVE file and fills it.
class OggBufferSink final : public OggWaveSink
{
public:
    explicit OggBufferSink(RepackBuffer& output) : m_output(output) {}
    bool Begin(uint32_t waveSize) override;
    bool Write(const uint8_t* bytes, uint32_t count) override;
    void Abandon() override;

private:
    RepackBuffer& m_output;
    uint32_t m_written = 0;
};

// Decodes the whole stream into the sink as a WAVE file of 44 + PCM bytes, refusing one larger
// than `limit` bytes before anything is begun. Every link that holds samples must have the rate
// and channel count of the others, checked before anything is begun too.
OggDecodeOutcome StreamOggToWave(const uint8_t* stream, uint32_t size, OggWaveSink& sink,
                                 uint32_t limit = 0xFFFFFFFF);

// As above, the stream read in pieces; a read that fails ends the decoding with k_sourceFailed
// (Abandon follows when Begin had succeeded).
OggDecodeOutcome StreamOggToWave(OggStreamBytes& stream, OggWaveSink& sink, uint32_t limit = 0xFFFFFFFF);

// StreamOggToWave into `output`, sized once to the WAVE file. After a failure the output holds
// nothing usable.
OggDecodeOutcome DecodeOggToWave(const uint8_t* stream, uint32_t size, RepackBuffer& output,
                                 uint32_t limit = 0xFFFFFFFF);

// The installer's entries: DecodeOggToWave and StreamOggToWave, with a severity-3 status carrying
// the localized text of the failure ("Couldn't decompress Ogg data: ..."). A sink's refusal gives
// success here: the sink holds the reason. A failed read of a stream read in pieces is an error
// of its own, which a caller that knows the reader's cause replaces.
InstallerStatus InstallerDecompressOgg(const uint8_t* stream, uint32_t size, RepackBuffer& output,
                                       uint32_t limit = 0xFFFFFFFF);
InstallerStatus InstallerStreamOgg(const uint8_t* stream, uint32_t size, OggWaveSink& sink,
                                   uint32_t limit = 0xFFFFFFFF);
InstallerStatus InstallerStreamOgg(OggStreamBytes& stream, OggWaveSink& sink, uint32_t limit = 0xFFFFFFFF);
