/*
 * Turns an Ogg Vorbis stream, held in memory or read by position, into a 16-bit PCM WAVE file that
 * a sink receives in pieces. The WAVE header comes first and states the length, so Decode must
 * settle the size before any sample is written: it takes the pages' count, and only if the samples
 * disagree or the count exceeds the limit does it count them in a pass of their own and start
 * over. A sink sees Begin, then Write for the header and each block, and Abandon when a begun pass
 * fails or is repeated. Results travel as an OggDecodeOutcome until StatusOf turns them into an
 * installer status.
 */
#include "installer/operations/InstallerOgg.h"

#include "installer/services/FormatLocalized.h"
#include "platform/ByteOrder.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

using Velmoran::StoreLittle16;
using Velmoran::StoreLittle32;

// Copies whole elements only: with 10 bytes left, a request for 5 elements of 4 bytes gives min(5,
// 2) * 4 = 8. The result counts bytes where fread counts elements; the two agree for the element
// size of 1 that vorbisfile passes.
size_t OggMemoryRead(void* destination, size_t elementSize, size_t elementCount, void* source)
{
    auto* memory = static_cast<OggMemorySource*>(source);
    if (elementSize == 0)
        return 0;
    // Cannot wrap, because OggMemorySeek refuses positions past the end and a read advances by no
    // more than what is left.
    const size_t left = memory->m_size - memory->m_cursor;
    const size_t bytes = std::min(elementCount, left / elementSize) * elementSize;
    if (bytes == 0)
        return 0;
    std::memcpy(destination, memory->m_data + memory->m_cursor, bytes);
    memory->m_cursor += static_cast<uint32_t>(bytes);
    return bytes;
}

// Works in unsigned 32-bit arithmetic, where a negative offset wraps to the right place: in 100
// bytes, -10 from the end becomes 100 + 4294967286, which is 90. A small step before the start
// wraps to a huge position instead and is refused by the comparison with the size. The position
// just past the last byte is valid, since vorbisfile seeks there to learn the length.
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

// Nothing to release: the bytes belong to the caller and must outlive the decoder. The stream read
// by position uses this callback too, so ov_clear leaves either source usable for the next open.
int OggMemoryClose(void*)
{
    return 0;
}

long OggMemoryTell(void* source)
{
    return static_cast<OggMemorySource*>(source)->m_cursor;
}

namespace
{

// ov_read hands out at most this much PCM per call.
constexpr int k_readSize = 8192;

// vorbisfile's callbacks over a stream read by position: a cursor, and whether a read failed.
struct OggStreamCursor
{
    // Null when the decoder reads from memory; OggDecoding::Open picks its callbacks by this.
    OggStreamBytes* m_bytes;
    uint64_t m_cursor;
    // Set by a failed read and not cleared by a later Open, so a second pass cannot hide a failure
    // of the first.
    bool m_failed;
};

size_t OggStreamRead(void* destination, size_t elementSize, size_t elementCount, void* source)
{
    auto* stream = static_cast<OggStreamCursor*>(source);
    if (elementSize == 0)
        return 0;
    const uint64_t left = stream->m_bytes->Size() - stream->m_cursor;
    const uint64_t bytes = std::min<uint64_t>(elementCount, left / elementSize) * elementSize;
    if (bytes == 0)
        return 0;
    // vorbisfile asks for a few KiB at a time; a failure reads as one of its own (errno set).
    if (!stream->m_bytes->Read(stream->m_cursor, static_cast<uint8_t*>(destination), uint32_t(bytes)))
    {
        stream->m_failed = true;
        // vorbisfile takes zero bytes with errno clear for the end of the stream, so without this
        // a failed read would look like a shorter file.
        errno = EIO;
        return 0;
    }
    stream->m_cursor += bytes;
    return size_t(bytes);
}

int OggStreamSeek(void* source, int64_t offset, int whence)
{
    auto* stream = static_cast<OggStreamCursor*>(source);
    const uint64_t size = stream->m_bytes->Size();
    // Stays -1 for an unknown whence, which the range check below then refuses. The sums are
    // signed, so in 100 bytes -10 from the end gives 90 and -101 gives -1, also refused.
    int64_t position = -1;
    if (whence == SEEK_SET)
        position = offset;
    else if (whence == SEEK_CUR)
        position = int64_t(stream->m_cursor) + offset;
    else if (whence == SEEK_END)
        position = int64_t(size) + offset;
    if (position < 0 || uint64_t(position) > size)
        return -1;
    stream->m_cursor = uint64_t(position);
    return 0;
}

long OggStreamTell(void* source)
{
    return long(static_cast<OggStreamCursor*>(source)->m_cursor);
}

// An open decoder over one memory source or one stream read by position, cleared on every way out.
class OggDecoding
{
public:
    OggDecoding(const uint8_t* stream, uint32_t size)
        : m_memory{.m_data = stream, .m_size = size, .m_cursor = 0}, m_stream{}
    {
    }
    explicit OggDecoding(OggStreamBytes& stream)
        : m_memory{}, m_stream{.m_bytes = &stream, .m_cursor = 0, .m_failed = false}
    {
    }
    ~OggDecoding() { Close(); }
    // vorbisfile keeps a pointer to m_memory or m_stream inside this object, so a copied
    // OggVorbis_File would read through the first object's cursor, and both destructors would
    // clear the same decoder state.
    OggDecoding(const OggDecoding&) = delete;
    OggDecoding& operator=(const OggDecoding&) = delete;

    // Opens the stream from its start (again, after an earlier open): ov_open_callbacks' result.
    int Open()
    {
        // Decode opens the same object up to three times, so the earlier decoder is freed first.
        // The cursors go back to 0 because vorbisfile begins wherever its source stands.
        Close();
        m_memory.m_cursor = 0;
        m_stream.m_cursor = 0;
        const ov_callbacks memory{
            .read_func = OggMemoryRead,
            .seek_func = OggMemorySeek,
            .close_func = OggMemoryClose,
            .tell_func = OggMemoryTell,
        };
        const ov_callbacks stream{
            .read_func = OggStreamRead,
            .seek_func = OggStreamSeek,
            .close_func = OggMemoryClose,
            .tell_func = OggStreamTell,
        };
        const int opened = m_stream.m_bytes != nullptr ? ov_open_callbacks(&m_stream, &m_file, nullptr, 0, stream)
                                                       : ov_open_callbacks(&m_memory, &m_file, nullptr, 0, memory);
        // Only a successful open leaves decoder state for Close to free; after a failed one
        // vorbisfile has already cleared the file itself.
        m_opened = opened == 0;
        return opened;
    }
    void Close()
    {
        if (m_opened)
            ov_clear(&m_file);
        m_opened = false;
    }
    // The next PCM of the stream into the block: a byte count, 0 at the end, or ov_read's error.
    long Read(uint8_t* block)
    {
        // The link number is not asked for, because CheckLinks has already made sure that links
        // holding samples share one format. A call may return much less than k_readSize, so
        // callers loop until 0.
        return ov_read(&m_file, reinterpret_cast<char*>(block), k_readSize, 0 /* little-endian */, 2,
                       1 /* signed */, nullptr);
    }
    // Whether a read of a stream read by position failed: whatever vorbisfile made of it, the
    // decoding cannot be trusted.
    bool SourceFailed() const { return m_stream.m_failed; }

    // Public because CheckLinks and Decode query the open file directly; it is meaningful only
    // between a successful Open and Close.
    OggVorbis_File m_file{};

private:
    OggMemorySource m_memory;
    OggStreamCursor m_stream;
    bool m_opened = false;
};

OggDecodeOutcome Outcome(OggDecodeResult result, int32_t first = 0, int32_t second = 0)
{
    return {result, {first, second}};
}

// Fills the 44 bytes of a plain PCM header. The RIFF length leaves out its own first 8 bytes,
// hence 36 more than the samples. For 1000 bytes of stereo at 44100 Hz it stores 1036, a byte rate
// of 44100 * 2 * 2 = 176400, a frame size of 4 and a data length of 1000.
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

// The format every link must share: the largest rate and channel count among the links. A link
// that holds samples and differs is refused, as is a link of other than one or two channels.
std::optional<OggDecodeOutcome> CheckLinks(OggDecoding& decoding, uint32_t& sampleRate, uint32_t& channels)
{
    const long links = ov_streams(&decoding.m_file);
    for (long link = 0; link < links; ++link)
    {
        const vorbis_info* info = ov_info(&decoding.m_file, static_cast<int>(link));
        if (!info)
            return Outcome(OggDecodeResult::k_noInfo);
        if (info->channels != 1 && info->channels != 2)
            return Outcome(OggDecodeResult::k_badChannels, info->channels);
        sampleRate = std::max(sampleRate, static_cast<uint32_t>(info->rate));
        channels = std::max(channels, static_cast<uint32_t>(info->channels));
    }
    if (links == 0)
        return Outcome(OggDecodeResult::k_noInfo);
    // A second loop, because the largest rate and channel count are known only once every link has
    // been seen.
    for (long link = 0; link < links; ++link)
    {
        // A link without samples adds nothing to the output, so its own format may differ. It
        // still took part in the maximum: an empty 22050 Hz link beside a 44100 Hz one passes,
        // while an empty 48000 Hz link makes the 44100 Hz one fail.
        if (ov_pcm_total(&decoding.m_file, static_cast<int>(link)) == 0)
            continue;
        const vorbis_info* info = ov_info(&decoding.m_file, static_cast<int>(link));
        if (static_cast<uint32_t>(info->rate) != sampleRate)
            return Outcome(OggDecodeResult::k_sampleRateNotConstant, static_cast<int32_t>(info->rate),
                           static_cast<int32_t>(sampleRate));
        if (static_cast<uint32_t>(info->channels) != channels)
            return Outcome(OggDecodeResult::k_channelsNotConstant, info->channels, static_cast<int32_t>(channels));
    }
    return std::nullopt;
}

// A decoding pass that only counts the PCM bytes, stopping once they pass `room`.
std::optional<OggDecodeOutcome> CountPCM(OggDecoding& decoding, uint8_t* block, uint64_t room, uint64_t& pcmBytes)
{
    const int opened = decoding.Open();
    if (opened != 0)
        return Outcome(OggDecodeResult::k_openFailed, opened);
    pcmBytes = 0;
    for (;;)
    {
        const long read = decoding.Read(block);
        if (read < 0)
            return Outcome(OggDecodeResult::k_readFailed, static_cast<int32_t>(read));
        if (read == 0)
            return std::nullopt;
        pcmBytes += static_cast<uint64_t>(read);
        // Checked after every block, so a small stream that expands enormously is given up at most
        // one block past the limit.
        if (pcmBytes > room)
            return Outcome(OggDecodeResult::k_tooLarge);
    }
}

// The samples into the sink behind their header. A stream that decodes to another length than
// `pcmBytes` stops as soon as that shows, with `mismatch` set.
OggDecodeOutcome EmitWave(OggDecoding& decoding, uint8_t* block, OggWaveSink& sink, uint32_t sampleRate,
                          uint32_t channels, uint32_t pcmBytes, bool& mismatch)
{
    mismatch = false;
    uint8_t header[k_waveHeaderSize];
    WriteWaveHeader(header, sampleRate, channels, pcmBytes);
    if (!sink.Write(header, k_waveHeaderSize))
        return Outcome(OggDecodeResult::k_sinkFailed);
    // The bytes still promised by the header; it must reach exactly 0 when the decoder reports the
    // end.
    uint32_t left = pcmBytes;
    for (;;)
    {
        const long read = decoding.Read(block);
        // Any negative result ends the pass, including the one vorbisfile gives for a gap in the
        // data, so a damaged stream is not written with samples missing.
        if (read < 0)
            return Outcome(OggDecodeResult::k_readFailed, static_cast<int32_t>(read));
        if (read == 0)
        {
            // A short stream is a mismatch, not a failure: the outcome stays k_success and the
            // caller must look at the flag as well.
            mismatch = left != 0;
            return Outcome(OggDecodeResult::k_success);
        }
        // Tested before the write and the subtraction, so the sink never gets more than Begin
        // announced and `left` cannot wrap. With 10000 bytes promised, a first block of 8192
        // leaves 1808, and a second of 4096 stops here.
        if (static_cast<uint64_t>(read) > left)
        {
            mismatch = true;
            return Outcome(OggDecodeResult::k_success);
        }
        if (!sink.Write(block, static_cast<uint32_t>(read)))
            return Outcome(OggDecodeResult::k_sinkFailed);
        left -= static_cast<uint32_t>(read);
    }
}

// Runs its loop at most twice: once with the size the pages give, if that fits, and once with the
// counted size. Formats are checked before the sink hears of anything, so a refused stream causes
// no Begin.
OggDecodeOutcome Decode(OggDecoding& decoding, OggWaveSink& sink, uint32_t limit)
{
    const int opened = decoding.Open();
    if (opened != 0)
        return Outcome(OggDecodeResult::k_openFailed, opened);
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    if (auto failed = CheckLinks(decoding, sampleRate, channels))
        return *failed;
    // Must precede the subtraction below, which would wrap for a limit smaller than the header.
    if (limit < k_waveHeaderSize)
        return Outcome(OggDecodeResult::k_tooLarge);
    // Counted in 64 bits: a stream of a few megabytes can decode to more than 4 GiB.
    const uint64_t room = limit - k_waveHeaderSize;
    auto block = std::make_unique<uint8_t[]>(k_readSize);

    // The pages' own count first; the stream is decoded twice only when they are wrong.
    const ogg_int64_t samples = ov_pcm_total(&decoding.m_file, -1);
    // room + 1 marks a count that cannot be used and sends the loop straight to CountPCM; it
    // stands for an error from ov_pcm_total as well as for too many samples. Comparing samples
    // with room first keeps the product far inside 64 bits. With a room of 100000, 200000 samples
    // give 100001, and 30000 stereo samples give 120000, which is also too large.
    uint64_t pcmBytes =
        samples >= 0 && static_cast<uint64_t>(samples) <= room ? static_cast<uint64_t>(samples) * channels * 2 : room + 1;
    bool counted = false;
    for (;;)
    {
        if (pcmBytes <= room)
        {
            // The sum is at most `limit`, so it fits in 32 bits. A sink that refuses here is not
            // abandoned, since it never began.
            if (!sink.Begin(static_cast<uint32_t>(k_waveHeaderSize + pcmBytes)))
                return Outcome(OggDecodeResult::k_sinkFailed);
            bool mismatch = false;
            const OggDecodeOutcome outcome = EmitWave(decoding, block.get(), sink, sampleRate, channels,
                                                      static_cast<uint32_t>(pcmBytes), mismatch);
            // Covers a refused Write too: once Begin succeeded, the sink is told of every pass
            // that does not complete.
            if (outcome.m_result != OggDecodeResult::k_success || mismatch)
                sink.Abandon();
            // Only a mismatch goes on to the counting below; failures and a complete file both
            // return here.
            if (outcome.m_result != OggDecodeResult::k_success || !mismatch)
                return outcome;
        }
        // Pages that announce more than the limit may still hold little, and pages that disagree
        // with their packets (a cut stream, a lying granule position) measure nothing: only the
        // samples decide, counted once, and then the decoding begins again.
        if (counted)
            return Outcome(OggDecodeResult::k_readFailed, 0);
        // Success leaves pcmBytes no larger than room, so the next round does reach the sink.
        if (auto failed = CountPCM(decoding, block.get(), room, pcmBytes))
            return *failed;
        // If even the counted size does not match the next pass, the stream does not decode the
        // same way twice, and the check above ends with k_readFailed instead of looping again.
        counted = true;
        // Counting ran the decoder to its end, so the samples have to be decoded again from the
        // start.
        const int again = decoding.Open();
        if (again != 0)
            return Outcome(OggDecodeResult::k_openFailed, again);
    }
}

} // namespace

OggDecodeOutcome StreamOggToWave(const uint8_t* stream, uint32_t size, OggWaveSink& sink, uint32_t limit)
{
    OggDecoding decoding(stream, size);
    return Decode(decoding, sink, limit);
}

// vorbisfile may absorb a failed read and carry on or report an ordinary end, so its result alone
// proves nothing. The wrapped sink refuses further output once a read has failed, and the final
// check replaces whatever Decode returned, even success, with k_sourceFailed.
OggDecodeOutcome StreamOggToWave(OggStreamBytes& stream, OggWaveSink& sink, uint32_t limit)
{
    // A decoding begun over a failed read is given up, whatever its outcome.
    class Checked final : public OggWaveSink
    {
    public:
        Checked(OggWaveSink& sink, const OggDecoding& decoding) : m_sink(sink), m_decoding(decoding) {}
        // m_begun becomes true only if the caller's sink accepted, so a refused Begin is not
        // followed by Abandon.
        bool Begin(uint32_t waveSize) override { return !m_decoding.SourceFailed() && (m_begun = m_sink.Begin(waveSize)); }
        bool Write(const uint8_t* bytes, uint32_t count) override
        {
            return !m_decoding.SourceFailed() && m_sink.Write(bytes, count);
        }
        void Abandon() override
        {
            // Decode may already have abandoned the pass before the call at the end of
            // StreamOggToWave; the flag passes on only one Abandon for each Begin.
            if (m_begun)
                m_sink.Abandon();
            m_begun = false;
        }
        bool m_begun = false;

    private:
        OggWaveSink& m_sink;
        const OggDecoding& m_decoding;
    };
    OggDecoding decoding(stream);
    Checked checked(sink, decoding);
    const OggDecodeOutcome outcome = Decode(decoding, checked, limit);
    if (!decoding.SourceFailed())
        return outcome;
    checked.Abandon();
    return Outcome(OggDecodeResult::k_sourceFailed);
}

bool OggBufferSink::Begin(uint32_t waveSize)
{
    m_output.Resize(0);
    m_output.Resize(waveSize);
    // Begin can come a second time for the counted pass, which must overwrite from the start.
    m_written = 0;
    return true;
}

bool OggBufferSink::Write(const uint8_t* bytes, uint32_t count)
{
    // No bounds check of its own: it relies on EmitWave writing the header and then no more than
    // the bytes announced to Begin.
    std::memcpy(m_output.Data() + m_written, bytes, count);
    m_written += count;
    return true;
}

void OggBufferSink::Abandon()
{
    m_output.Resize(0);
}

// A failure before Begin, such as an unsupported channel count, leaves the output as it was; a
// later one leaves it empty.
OggDecodeOutcome DecodeOggToWave(const uint8_t* stream, uint32_t size, RepackBuffer& output, uint32_t limit)
{
    OggBufferSink sink(output);
    return StreamOggToWave(stream, size, sink, limit);
}

namespace
{

// The two values depend on the result: an error code or channel count in the first, or, for links
// that differ, the link's own value and then the largest. A 22050 Hz link beside a 44100 Hz one
// reads 22050:44100.
InstallerStatus StatusOf(const OggDecodeOutcome& outcome)
{
    const int32_t first = outcome.m_values[0];
    const int32_t second = outcome.m_values[1];
    std::string message;
    switch (outcome.m_result)
    {
    case OggDecodeResult::k_success:
    // A sink's refusal gives the same empty status as success, so a caller with its own sink must
    // ask that sink whether it failed.
    case OggDecodeResult::k_sinkFailed:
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
    case OggDecodeResult::k_sourceFailed:
        message = FormatLocalized(
            "Couldn't decompress Ogg data: the stream could not be read. {ContactTechSupport} (InstallerDecompressOgg)");
        break;
    case OggDecodeResult::k_channelsNotConstant:
        message = FormatLocalized("Couldn't decompress Ogg data: channel count not constant, %d:%d. "
                                  "{ContactTechSupport} (InstallerDecompressOgg)",
                                  first, second);
        break;
    }
    return InstallerStatus(k_severityError, message);
}

} // namespace

// OggBufferSink does not refuse anything, so here an empty status does mean that the output holds
// the whole WAVE file.
InstallerStatus InstallerDecompressOgg(const uint8_t* stream, uint32_t size, RepackBuffer& output, uint32_t limit)
{
    return StatusOf(DecodeOggToWave(stream, size, output, limit));
}

InstallerStatus InstallerStreamOgg(const uint8_t* stream, uint32_t size, OggWaveSink& sink, uint32_t limit)
{
    return StatusOf(StreamOggToWave(stream, size, sink, limit));
}

InstallerStatus InstallerStreamOgg(OggStreamBytes& stream, OggWaveSink& sink, uint32_t limit)
{
    return StatusOf(StreamOggToWave(stream, sink, limit));
}
