// PTC patch containers: a 24-byte header naming the source a patch applies to (size and CRC-32)
// and the size of the result, then the result stored whole, an Ogg Vorbis stream that decodes to
// it, or a BSDIFF40 difference, plain or packed with a byte run-length code. The patch
// converters hand the patch and the source to the applier in memory or as bytes read in pieces;
// nothing here opens a file. Patches come from downloads: every length is checked against the patch's
// bytes before it is used or allocated, and a bad patch only fails.
//
// Threading: no shared state; the buffers of a call belong to the calling thread.
#pragma once

#include "core/ByteBuffer.h"
#include "installer/operations/InstallerOgg.h"

#include <algorithm>
#include <cstdint>
#include <memory>

inline constexpr uint32_t k_ptcHeaderSize = 24;
inline constexpr uint8_t k_ptcVersion = 4;

// Payload kinds of the header's type byte.
inline constexpr uint8_t k_ptcStored = 1;
inline constexpr uint8_t k_ptcBSDiff = 2;
inline constexpr uint8_t k_ptcPackedBSDiff = 4;
inline constexpr uint8_t k_ptcOgg = 16;

// The BSDIFF40 body of a type-2 container: magic at 24, three 8-byte lengths, blocks from 56.
inline constexpr uint32_t k_bsdiffBodyStart = 56;

struct PTCHeader
{
    int16_t m_headerSize;
    uint8_t m_version;
    uint8_t m_type;
    uint32_t m_sourceCRC;
    uint32_t m_sourceSize;
    uint32_t m_targetSize;
    uint32_t m_reserved[2];
};

// The header from its 24 little-endian bytes.
PTCHeader DecodePTCHeader(const uint8_t* header);

// Whether the source must be read before applying: a patch too short for its header, or one
// whose payload is neither stored (1) nor Ogg Vorbis (16).
bool PTCNeedsSource(const uint8_t* patch, uint32_t patchSize);

// A 4-byte little-endian sign-magnitude value: bit 31 the sign, bits 0-30 the magnitude.
int64_t LoadSignMagnitude32(const uint8_t* bytes);

// Unpacks a type-4 container into the type-2 container it packs (header copied, type byte set to
// 2). False, with `unpacked` empty, when the raw length is outside what the stream can give
// (56 to 24 + 128 per stream byte), a literal run passes the end, or the stream gives fewer bytes.
bool UnpackPTCRunLength(const uint8_t* patch, uint32_t patchSize, Velmoran::ByteBuffer& unpacked);

// Whether a type-2 container's body is sound for a result of targetSize bytes: magic, lengths
// not negative, the control and diff blocks inside the container, the new size equal to
// targetSize and to the diff and extra blocks together (every result byte comes from one of them).
bool CheckBSDiff40(const uint8_t* container, uint32_t size, uint32_t targetSize);

// Applies a type-2 container to the source, writing exactly targetSize bytes into target. False
// when the body fails CheckBSDiff40, a control entry leaves its blocks or the result, or a block
// is not consumed exactly; the target's contents are then undefined.
bool ApplyBSDiff40(const uint8_t* container, uint32_t size, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize);

// Bytes a result is made from, read by position: a patch or a source in memory, or an input read
// in pieces through its unit, so that neither is held whole however large it is.
class PTCBytes
{
public:
    PTCBytes() = default;
    PTCBytes(const PTCBytes&) = delete;
    PTCBytes& operator=(const PTCBytes&) = delete;
    virtual ~PTCBytes() = default;

    virtual uint64_t Size() const = 0;
    // Exactly `count` bytes from `position` on (all inside Size); false when they could not be read.
    [[nodiscard]] virtual bool Read(uint64_t position, uint8_t* out, uint32_t count) = 0;
    // The bytes themselves when they lie in memory, read then without a copy; else null.
    virtual const uint8_t* InMemory() const { return nullptr; }
};

class PTCMemoryBytes final : public PTCBytes
{
public:
    PTCMemoryBytes() = default;
    PTCMemoryBytes(const uint8_t* bytes, uint64_t size) : m_bytes(bytes), m_size(size) {}
    void Set(const uint8_t* bytes, uint64_t size)
    {
        m_bytes = bytes;
        m_size = size;
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override;
    const uint8_t* InMemory() const override { return m_bytes; }

private:
    const uint8_t* m_bytes = nullptr;
    uint64_t m_size = 0;
};

// Bytes from `from` on, as the Ogg Vorbis decoder reads a stream: a patch's payload, or an input.
class PTCOggBytes final : public OggStreamBytes
{
public:
    PTCOggBytes(PTCBytes& bytes, uint64_t from) : m_bytes(bytes), m_from(std::min(from, bytes.Size())) {}
    uint64_t Size() const override { return m_bytes.Size() - m_from; }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override
    {
        return m_bytes.Read(m_from + position, out, count);
    }

private:
    PTCBytes& m_bytes;
    const uint64_t m_from;
};

// One region of PTCBytes read through windows of fixed size (one, or a few that each follow their
// own run of reads), so pieces read mostly in order cost one read below per window. A read that
// lands far from every window (the old position of a difference jumping about) fetches only the
// bytes it asks for: a whole window there would be read for the few bytes one control entry
// takes. Bytes in memory are handed out where they lie.
class PTCWindow
{
public:
    static constexpr uint32_t k_size = 0x10000;
    static constexpr uint32_t k_mostSlots = 4;

    // The windows' size from now on (1 or more; k_size unless set): tests and fuzzing make it tiny.
    void SetSize(uint32_t size);
    // How many windows (1 unless set, at most k_mostSlots).
    void SetSlots(uint32_t count);
    void Set(PTCBytes* bytes, uint64_t start, uint64_t length);
    // Between 1 and `count` bytes from `offset` in the region on (offset + count inside it), and in
    // `available` how many; they stay valid until the next call. Null when the read below failed.
    const uint8_t* Get(uint64_t offset, uint32_t count, uint32_t& available);
    // Exactly `count` bytes from `offset` into out.
    bool Copy(uint64_t offset, uint8_t* out, uint64_t count);

private:
    PTCBytes* m_bytes = nullptr;
    uint64_t m_start = 0;
    uint64_t m_length = 0;
    struct Slot
    {
        std::unique_ptr<uint8_t[]> m_bytes;
        uint64_t m_at = 0;
        uint32_t m_fill = 0;
        uint64_t m_used = 0;
    };

    uint32_t m_size = k_size;
    uint32_t m_slotCount = 1;
    Slot m_slots[k_mostSlots];
    uint64_t m_uses = 0;
};

// The type-2 container that a type-4 one packs, decoded from the packed bytes as it is read. A
// read behind the decoding restarts it from the stream's start; the applier reads each block in
// order through a view of its own, so the packed stream is decoded a few times over, never held.
class PTCRunLengthBytes final : public PTCBytes
{
public:
    // False when the packed bytes are too short or the raw length is outside what the stream can
    // give (56 to 24 + 128 per stream byte).
    bool Open(PTCBytes& packed);
    void SetWindowSize(uint32_t size) { m_input.SetSize(size); }
    // Decodes the whole stream once: false when a literal run passes the end, the stream gives
    // fewer bytes than the raw length, or the packed bytes could not be read.
    bool Check();
    uint64_t Size() const override { return m_rawLength; }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override;

private:
    void Restart();
    // The next `count` unpacked bytes into out (null: skipped).
    bool Decode(uint8_t* out, uint64_t count);

    PTCBytes* m_packed = nullptr;
    PTCWindow m_input;
    uint8_t m_header[24] = {};
    uint64_t m_packedSize = 0;
    uint32_t m_rawLength = 0;
    uint64_t m_read = 0;  // in the packed bytes
    uint64_t m_write = 0; // in the unpacked ones
    uint32_t m_runLeft = 0;
    bool m_literal = false;
};

// The result of a checked type-2 container, made in consecutive pieces; the container and the
// source must stay in place meanwhile. The control, diff and extra blocks are each read in order
// and the source by position, all through windows of fixed size.
class BSDiff40Applier
{
public:
    BSDiff40Applier();
    BSDiff40Applier(const BSDiff40Applier&) = delete;
    BSDiff40Applier& operator=(const BSDiff40Applier&) = delete;

    // False when the body fails CheckBSDiff40.
    bool Start(const uint8_t* container, uint32_t size, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceSize);
    // The container's control, diff and extra blocks read from blocks[0], [1] and [2] (one object,
    // or three views of one packed container); false when the body fails CheckBSDiff40 or its
    // first bytes could not be read.
    bool Start(PTCBytes* const (&blocks)[3], uint32_t targetSize, PTCBytes& source);
    // The size of the windows the blocks and the source are read through (PTCWindow::k_size).
    void SetWindowSize(uint32_t size);
    // The next `count` bytes of the result into `out` (null: only checked, nothing read but the
    // control entries). False when a control entry leaves its blocks or the result, or a read
    // failed; the bytes are then undefined.
    bool Produce(uint8_t* out, uint32_t count);
    // Once the whole result is made: whether every block was consumed exactly.
    bool Consumed() const;

private:
    bool AddDiff(uint8_t* out, int64_t count);

    PTCMemoryBytes m_containerInMemory;
    PTCMemoryBytes m_sourceInMemory;
    PTCWindow m_control;
    PTCWindow m_diff;
    PTCWindow m_extra;
    PTCWindow m_source;
    int64_t m_controlLength = 0;
    int64_t m_diffLength = 0;
    int64_t m_extraLength = 0;
    int64_t m_oldSize = 0;
    int64_t m_newSize = 0;
    int64_t m_controlRead = 0;
    int64_t m_diffRead = 0;
    int64_t m_extraRead = 0;
    int64_t m_newPos = 0;
    int64_t m_oldPos = 0;
    // What is left of the control entry being applied.
    int64_t m_diffLeft = 0;
    int64_t m_extraLeft = 0;
    int64_t m_seek = 0;
    bool m_inEntry = false;
};

// A patch's result made piece by piece, for a converter that writes it as it is made. Begin
// makes every check of PTCApply, with its messages, and walks a difference's control entries
// whole, so once it succeeded every piece can be made but for a read that fails; the patch and
// the source must stay in place until the last one. An Ogg Vorbis payload goes to its decoder
// through DecodeOgg instead (IsOgg).
class PTCResultStream
{
public:
    InstallerStatus Begin(const char* name, const uint8_t* patch, uint32_t patchSize, const uint8_t* source,
                          uint32_t sourceSize, uint32_t knownCRC);
    // As above, reading the patch and the source (null: none) in pieces. A read that fails ends
    // it with an error; whoever reads the bytes knows the cause.
    InstallerStatus Begin(const char* name, PTCBytes& patch, PTCBytes* source, uint32_t knownCRC);
    // The size of every window the patch and the source are read through, for the calls after
    // (PTCWindow::k_size unless set).
    void SetWindowSize(uint32_t size);
    bool IsOgg() const { return m_ogg; }
    // The result's size, from the header.
    uint32_t GetSize() const { return m_size; }
    // The next `count` bytes of the result (no more than are left); false when a read failed.
    [[nodiscard]] bool Produce(uint8_t* out, uint32_t count);
    // An Ogg Vorbis payload (IsOgg) decoded into the sink, read from the patch in pieces. A WAVE
    // file of another size than the header's never reaches the sink: that is PTCApply's error, as
    // is a stream that does not decode (the decoder's text); a sink's refusal is success here,
    // the sink holding the reason. A failed read of the patch is an error whose cause its reader
    // knows.
    InstallerStatus DecodeOgg(const char* name, OggWaveSink& sink);

private:
    void Clear();

    PTCMemoryBytes m_patchInMemory;
    PTCMemoryBytes m_sourceInMemory;
    PTCMemoryBytes m_noSource;
    PTCRunLengthBytes m_packedBlocks[3];
    BSDiff40Applier m_applier;
    PTCBytes* m_stored = nullptr;
    PTCBytes* m_oggPatch = nullptr;
    uint32_t m_size = 0;
    uint32_t m_produced = 0;
    uint32_t m_windowSize = PTCWindow::k_size;
    bool m_difference = false;
    bool m_ogg = false;
};

namespace PRUpdate
{
// Checks the header and, for a difference, the source (its size, and its CRC-32: knownCRC when
// not 0, else computed), then produces the result in `output`. Every failure is a severity-3
// status: the decoder's own text for an Ogg Vorbis payload that does not decode, else a text that
// begins with the localized "{ErrorApplyingPatch%s}" of the patch name; the output then holds
// nothing usable. A stored or Ogg Vorbis payload needs no source.
InstallerStatus PTCApply(const char* name, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output,
                         const uint8_t* source, uint32_t sourceSize, uint32_t knownCRC);
} // namespace PRUpdate

// The converters' entry: PRUpdate::PTCApply with the same values. The patch name is used only in
// messages.
InstallerStatus InstallerApplyPTC(const char* patchName, const uint8_t* source, uint32_t sourceSize,
                                  uint32_t knownCRC, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output);
