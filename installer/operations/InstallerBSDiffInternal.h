// PTC patch containers: a 24-byte header naming the source a patch applies to (size and CRC-32)
// and the size of the result, then the result stored whole, an Ogg Vorbis stream that decodes to
// it, or a BSDIFF40 difference, plain or packed with a byte run-length code. The patch
// converters hand a patch in memory, the source bytes and an output buffer to the applier; nothing
// here touches files. Patches come from downloads: every length is checked against the patch's
// bytes before it is used or allocated, and a bad patch only fails.
//
// Threading: no shared state; the buffers of a call belong to the calling thread.
#pragma once

#include "core/ByteBuffer.h"
#include "installer/operations/InstallerOgg.h"

#include <cstdint>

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

// The result of a checked type-2 container, made in consecutive pieces; the container and the
// source must stay in place meanwhile.
class BSDiff40Applier
{
public:
    // False when the body fails CheckBSDiff40.
    bool Start(const uint8_t* container, uint32_t size, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceSize);
    // The next `count` bytes of the result into `out` (null: only checked). False when a control
    // entry leaves its blocks or the result; the bytes are then undefined.
    bool Produce(uint8_t* out, uint32_t count);
    // Once the whole result is made: whether every block was consumed exactly.
    bool Consumed() const;

private:
    const uint8_t* m_control = nullptr;
    const uint8_t* m_diff = nullptr;
    const uint8_t* m_extra = nullptr;
    const uint8_t* m_source = nullptr;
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
// whole, so once it succeeded every piece can be made; the patch and the source must stay in
// place until the last one. An Ogg Vorbis payload is left to its decoder (IsOgg).
class PTCResultStream
{
public:
    InstallerStatus Begin(const char* name, const uint8_t* patch, uint32_t patchSize, const uint8_t* source,
                          uint32_t sourceSize, uint32_t knownCRC);
    bool IsOgg() const { return m_ogg; }
    // The result's size, from the header.
    uint32_t GetSize() const { return m_size; }
    // The next `count` bytes of the result (no more than are left).
    void Produce(uint8_t* out, uint32_t count);

private:
    void Clear();

    Velmoran::ByteBuffer m_unpacked;
    BSDiff40Applier m_applier;
    const uint8_t* m_stored = nullptr;
    uint32_t m_size = 0;
    uint32_t m_produced = 0;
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
