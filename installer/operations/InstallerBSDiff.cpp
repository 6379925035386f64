/*
 * Rebuilds a file from a PTC container, which holds the file itself, an Ogg stream or a BSDIFF40
 * difference against a source, plain or run-length packed. PTCResultStream::Begin checks header
 * and source and walks the whole difference once without output; Produce or DecodeOgg then
 * delivers the bytes. Below it, PTCWindow serves ranges of a PTCBytes through a few buffers,
 * PTCRunLengthBytes shows a packed container as an unpacked one, and BSDiff40Applier follows the
 * control entries. These objects keep pointers to the bytes they were given, which must outlive
 * their use.
 */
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
// An entry is three sign-magnitude words: the count of diff bytes, the count of extra bytes and
// the seek in the source.
constexpr uint32_t k_controlEntrySize = 12;
// The raw length sits right after the header; the run-length stream follows it.
constexpr uint32_t k_runLengthStreamStart = k_ptcHeaderSize + 4;
// One control byte yields at most this many unpacked bytes.
constexpr uint64_t k_longestRun = 128;

// The lengths of a checked type-2 body; its blocks follow one another from k_bsdiffBodyStart.
struct BSDiffBlocks
{
    int64_t m_controlLength;
    int64_t m_diffLength;
    // Not stored in the container: it is whatever follows the control and diff blocks.
    int64_t m_extraLength;
};

// Checks the head and the lengths of the blocks, not the control entries; those are checked one by
// one in BSDiff40Applier::Produce. blocks is filled in only on success.
bool ReadBSDiffBlocks(PTCBytes& container, uint32_t targetSize, BSDiffBlocks& blocks)
{
    const uint64_t size = container.Size();
    uint8_t head[k_bsdiffBodyStart];
    if (size < k_bsdiffBodyStart || !container.Read(0, head, sizeof head) || head[3] != k_ptcBSDiff ||
        std::memcmp(head + k_ptcHeaderSize, k_bsdiffMagic, sizeof k_bsdiffMagic) != 0)
        return false;
    // The three fields lie eight bytes apart, but only the first four bytes of each are read.
    const int64_t controlLength = LoadSignMagnitude32(head + 32);
    const int64_t diffLength = LoadSignMagnitude32(head + 40);
    const int64_t newSize = LoadSignMagnitude32(head + 48);
    // Negative lengths are refused first. The sum is formed in 64 bits, so two lengths near 2 GiB
    // cannot wrap round and pass as small ones.
    if (controlLength < 0 || diffLength < 0 || k_bsdiffBodyStart + controlLength + diffLength > int64_t(size) ||
        newSize != targetSize)
        return false;
    // If 144 bytes follow the head, with a control length of 24 and a diff length of 100, then 20
    // are left as extra bytes. Each new byte comes from either the diff or the extra block, so the
    // new size must then be 120.
    const int64_t extraLength = int64_t(size) - k_bsdiffBodyStart - controlLength - diffLength;
    if (diffLength + extraLength != newSize)
        return false;
    blocks = {controlLength, diffLength, extraLength};
    return true;
}

} // namespace

// Reads the full header without a size check, so the caller must have k_ptcHeaderSize bytes at
// hand. The values are not judged here; PTCResultStream::Begin does that.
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
    // The length is tested first, so a patch too short to have a type byte counts as needing a
    // source without that byte being read. An unknown type counts as needing one too.
    return patchSize < k_ptcHeaderSize || (patch[3] != k_ptcStored && patch[3] != k_ptcOgg);
}

// The top bit is the sign and the other 31 bits are the amount, unlike two's complement:
// 0x80000005 is -5, and 0x80000000 is plain zero. The amount is widened to 64 bits before it is
// negated.
int64_t LoadSignMagnitude32(const uint8_t* bytes)
{
    const uint32_t stored = LoadLittle32(bytes);
    const int64_t magnitude = stored & 0x7FFFFFFF;
    return (stored & 0x80000000) ? -magnitude : magnitude;
}

bool PTCMemoryBytes::Read(uint64_t position, uint8_t* out, uint32_t count)
{
    // There is no range check: the caller has to keep position and count within the bytes.
    std::memcpy(out, m_bytes + position, count);
    return true;
}

void PTCWindow::SetSize(uint32_t size)
{
    // A window of zero bytes would never bring a read forward, so the size is at least 1.
    m_size = std::max<uint32_t>(size, 1);
    // The buffers were allocated for the former size, so they are let go together with their
    // contents; Get allocates new ones when it needs them.
    for (Slot& slot : m_slots)
        slot = Slot{};
}

void PTCWindow::SetSlots(uint32_t count)
{
    // The count is held within the fixed array m_slots. The buffers can stay, as their size does
    // not change, but their contents are dropped.
    m_slotCount = std::clamp<uint32_t>(count, 1, k_mostSlots);
    for (Slot& slot : m_slots)
        slot.m_fill = 0;
}

// Offsets given to Get and Copy count from start. The buffers are kept for the new bytes, and a
// fill of zero marks what they hold as stale.
void PTCWindow::Set(PTCBytes* bytes, uint64_t start, uint64_t length)
{
    m_bytes = bytes;
    m_start = start;
    m_length = length;
    for (Slot& slot : m_slots)
        slot.m_fill = 0;
}

// Returns where the byte at offset lies and sets available to how many bytes can be read from
// there, which may be fewer than count, so callers loop. Null means that a read failed. A buffered
// pointer holds only until the next Get on this window, which may refill the slot. The offset must
// lie below m_length, since the rest is worked out by unsigned subtraction.
const uint8_t* PTCWindow::Get(uint64_t offset, uint32_t count, uint32_t& available)
{
    if (const uint8_t* memory = m_bytes->InMemory())
    {
        available = count;
        return memory + m_start + offset;
    }
    Slot* hit = nullptr;
    for (uint32_t k = 0; k < m_slotCount && hit == nullptr; ++k)
    {
        Slot& slot = m_slots[k];
        // An empty slot never matches, because no offset is both at or after m_at and before m_at
        // plus zero.
        if (offset >= slot.m_at && offset < slot.m_at + slot.m_fill)
            hit = &slot;
    }
    if (hit == nullptr)
    {
        // Reads that go on from a window, or come back a little, are what a window is for: that
        // window moves on. A read far from all of them fetches only what it asked for, into the
        // window used longest ago (or one not used yet).
        Slot* near = nullptr;
        Slot* empty = nullptr;
        Slot* oldest = nullptr;
        for (uint32_t k = 0; k < m_slotCount; ++k)
        {
            Slot& slot = m_slots[k];
            if (slot.m_fill == 0)
            {
                empty = empty != nullptr ? empty : &slot;
                continue;
            }
            // With a window size of 1000 and a slot holding 5000 to 5999, offsets 4001 to 6999
            // count as near. The size is added on both sides rather than subtracted, because
            // unsigned offsets near zero would wrap.
            if (near == nullptr && offset + m_size > slot.m_at && offset < slot.m_at + slot.m_fill + m_size)
                near = &slot;
            if (oldest == nullptr || slot.m_used < oldest->m_used)
                oldest = &slot;
        }
        // Taken before oldest may be replaced by an empty slot below, after which it would no
        // longer tell whether anything had been read.
        const bool anyFilled = oldest != nullptr;
        if (oldest == nullptr || empty != nullptr)
            oldest = empty;
        hit = near != nullptr ? near : oldest;
        if (!hit->m_bytes)
            hit->m_bytes = std::make_unique<uint8_t[]>(m_size);
        // The very first read also fills a whole window, as it is likely to be continued. A later
        // jump for 40 bytes fetches 40, and if the next read goes on from there, it is near and
        // gets a full window.
        const bool whole = near != nullptr || !anyFilled;
        hit->m_at = offset;
        // The fill stops at the end of the range given to Set, so a window over one block does not
        // read into the next.
        hit->m_fill = uint32_t(std::min<uint64_t>(whole ? m_size : std::min(count, m_size), m_length - offset));
        if (!m_bytes->Read(m_start + offset, hit->m_bytes.get(), hit->m_fill))
        {
            // The buffer may have been partly overwritten, so the slot must not be found by a
            // later Get.
            hit->m_fill = 0;
            return nullptr;
        }
    }
    // A running count serves as the clock that tells which slot was used longest ago.
    hit->m_used = ++m_uses;
    // A request that crosses the end of the slot is cut: with 5000 to 5999 held, 300 bytes wanted
    // at 5900 yield 100.
    available = uint32_t(std::min<uint64_t>(count, hit->m_at + hit->m_fill - offset));
    return hit->m_bytes.get() + (offset - hit->m_at);
}

// Gathers a range that may span several windows. The whole range must lie within the length given
// to Set; on false, the first part of out may already be written.
bool PTCWindow::Copy(uint64_t offset, uint8_t* out, uint64_t count)
{
    while (count > 0)
    {
        uint32_t available = 0;
        const uint8_t* in = Get(offset, uint32_t(std::min<uint64_t>(count, UINT32_MAX)), available);
        if (in == nullptr)
            return false;
        std::memcpy(out, in, available);
        out += available;
        offset += available;
        count -= available;
    }
    return true;
}

// Prepares an unpacked view without decoding the stream; only the header and the stated length are
// looked at. Check tells whether the stream really yields that length.
bool PTCRunLengthBytes::Open(PTCBytes& packed)
{
    m_packed = &packed;
    m_packedSize = packed.Size();
    m_rawLength = 0;
    uint8_t head[k_runLengthStreamStart];
    if (m_packedSize < k_runLengthStreamStart || !packed.Read(0, head, sizeof head))
        return false;
    const uint32_t rawLength = LoadLittle32(head + k_ptcHeaderSize);
    // The stated length includes the header. A stream of 10 bytes can yield at most 1280 bytes
    // beyond it, so a length no stream of this size could reach is refused before a caller
    // reserves memory for it. The size test above keeps the subtraction from wrapping.
    if (rawLength < k_bsdiffBodyStart ||
        rawLength > k_ptcHeaderSize + k_longestRun * (m_packedSize - k_runLengthStreamStart))
        return false;
    std::memcpy(m_header, head, k_ptcHeaderSize);
    // The view hands out unpacked bytes, so its header must name the plain type, which
    // ReadBSDiffBlocks insists on.
    m_header[3] = k_ptcBSDiff;
    m_rawLength = rawLength;
    m_input.Set(&packed, 0, m_packedSize);
    Restart();
    return true;
}

void PTCRunLengthBytes::Restart()
{
    // The header is served from m_header and is not part of the stream, so decoding starts behind
    // it on both sides: after the length word in the packed bytes, at the header's end in the
    // unpacked ones.
    m_read = k_runLengthStreamStart;
    m_write = k_ptcHeaderSize;
    m_runLeft = 0;
    m_literal = false;
}

// Moves both positions forward by count unpacked bytes. With a null out it only steps over them,
// which is how Check and Read skip. A run may be left half used, and the next call goes on with
// it.
bool PTCRunLengthBytes::Decode(uint8_t* out, uint64_t count)
{
    while (count > 0)
    {
        if (m_runLeft == 0)
        {
            if (m_read >= m_packedSize)
                return false;
            uint8_t control = 0;
            if (!m_input.Copy(m_read++, &control, 1))
                return false;
            // The low seven bits hold the run's length less one: 0x05 stands for six zero bytes,
            // 0x85 for six bytes taken as they are. A run that would pass the raw length is cut
            // there.
            m_runLeft = uint32_t(std::min<uint64_t>((control & 0x7F) + 1, m_rawLength - m_write));
            m_literal = (control & 0x80) != 0;
            // The whole literal run must be present in the packed bytes before any of it is used,
            // so the copying below needs no further check.
            if (m_literal && m_runLeft > m_packedSize - m_read)
                return false;
            // At the raw length a run is cut to nothing and the loop comes back for another
            // control byte, so a request beyond the end fails once the packed bytes run out.
            continue;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(count, m_runLeft));
        if (m_literal)
        {
            // When skipping, literal bytes are stepped over without being fetched.
            if (out != nullptr && !m_input.Copy(m_read, out, n))
                return false;
            m_read += n;
        }
        else if (out != nullptr)
        {
            std::memset(out, 0, n);
        }
        if (out != nullptr)
            out += n;
        m_write += n;
        m_runLeft -= n;
        count -= n;
    }
    return true;
}

// Walks the stream once without output to see whether it fills the raw length, and leaves the view
// at its start again.
bool PTCRunLengthBytes::Check()
{
    // Control bytes after the last run add nothing: they are not an error.
    Restart();
    const bool whole = Decode(nullptr, m_rawLength - m_write);
    Restart();
    return whole;
}

bool PTCRunLengthBytes::Read(uint64_t position, uint8_t* out, uint32_t count)
{
    // A read may begin in the header and run on into the stream, so the header's share is served
    // first and the rest falls through.
    if (position < k_ptcHeaderSize)
    {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, k_ptcHeaderSize - position));
        std::memcpy(out, m_header + position, n);
        position += n;
        out += n;
        count -= n;
    }
    if (count == 0)
        return true;
    // The stream can only be decoded forwards. With m_write at 500, a read at 300 starts over and
    // skips to 300 again, so reading in order is cheap and going back is not.
    if (position < m_write)
        Restart();
    return Decode(nullptr, position - m_write) && Decode(out, count);
}

// Checks the stream completely before reserving memory for the result. On failure unpacked is left
// empty.
bool UnpackPTCRunLength(const uint8_t* patch, uint32_t patchSize, Velmoran::ByteBuffer& unpacked)
{
    unpacked.Resize(0);
    PTCMemoryBytes bytes(patch, patchSize);
    PTCRunLengthBytes view;
    if (!view.Open(bytes) || !view.Check())
        return false;
    unpacked.Resize(uint32_t(view.Size()));
    if (!view.Read(0, unpacked.Data(), unpacked.Size()))
    {
        unpacked.Resize(0);
        return false;
    }
    return true;
}

// Accepts or refuses by head and block lengths alone; a container that passes can still fail on a
// control entry when it is applied.
bool CheckBSDiff40(const uint8_t* container, uint32_t size, uint32_t targetSize)
{
    PTCMemoryBytes bytes(container, size);
    BSDiffBlocks blocks;
    return ReadBSDiffBlocks(bytes, targetSize, blocks);
}

// Neither container nor source is copied, so both must stay in place until the last Produce.
bool BSDiff40Applier::Start(const uint8_t* container, uint32_t size, uint32_t targetSize, const uint8_t* source,
                            uint32_t sourceSize)
{
    m_containerInMemory.Set(container, size);
    m_sourceInMemory.Set(source, sourceSize);
    PTCBytes* const blocks[3] = {&m_containerInMemory, &m_containerInMemory, &m_containerInMemory};
    return Start(blocks, targetSize, m_sourceInMemory);
}

// The three entries must show the same container. They are separate so that a view that decodes
// only forwards can follow one block without being thrown back by reads of another. The head is
// read through the first.
bool BSDiff40Applier::Start(PTCBytes* const (&blocks)[3], uint32_t targetSize, PTCBytes& source)
{
    BSDiffBlocks lengths;
    const bool sound = ReadBSDiffBlocks(*blocks[0], targetSize, lengths);
    // The lengths become zero along with m_newSize, so the applier is left in a defined state and
    // a later Produce for one byte or more fails instead of using old values.
    if (!sound)
        lengths = {0, 0, 0};
    m_controlLength = lengths.m_controlLength;
    m_diffLength = lengths.m_diffLength;
    m_extraLength = lengths.m_extraLength;
    m_control.Set(blocks[0], k_bsdiffBodyStart, uint64_t(m_controlLength));
    m_diff.Set(blocks[1], k_bsdiffBodyStart + uint64_t(m_controlLength), uint64_t(m_diffLength));
    m_extra.Set(blocks[2], k_bsdiffBodyStart + uint64_t(m_controlLength + m_diffLength),
                uint64_t(m_extraLength));
    m_source.Set(&source, 0, source.Size());
    m_oldSize = int64_t(source.Size());
    m_newSize = sound ? targetSize : 0;
    m_controlRead = m_diffRead = m_extraRead = 0;
    m_newPos = m_oldPos = 0;
    m_diffLeft = m_extraLeft = m_seek = 0;
    m_inEntry = false;
    return sound;
}

BSDiff40Applier::BSDiff40Applier()
{
    // A difference often takes from a few places of the old file by turns (pieces moved about):
    // each keeps a window.
    m_source.SetSlots(PTCWindow::k_mostSlots);
}

void BSDiff40Applier::SetWindowSize(uint32_t size)
{
    for (PTCWindow* window : {&m_control, &m_diff, &m_extra, &m_source})
        window->SetSize(size);
}

// Makes count bytes by adding source bytes to diff bytes. It moves neither m_diffRead nor
// m_oldPos; Produce does that after success.
bool BSDiff40Applier::AddDiff(uint8_t* out, int64_t count)
{
    // Only the part of the window that lies inside the source is added; the diff bytes around it
    // stand as they are. One pass over each byte: this loop is the applier's cost.
    for (int64_t done = 0; done < count;)
    {
        uint32_t available = 0;
        const uint8_t* in = m_diff.Get(uint64_t(m_diffRead + done), uint32_t(count - done), available);
        if (in == nullptr)
            return false;
        uint8_t* piece = out + done;
        const int64_t oldAt = m_oldPos + done;
        // With ten bytes at hand and the old position at -3, first is 3 and last is 10: three diff
        // bytes are copied and seven are added to. With the position five bytes before the
        // source's end, first is 0 and last is 5. Wholly outside the source both are equal, and
        // nothing is added.
        const int64_t first = std::clamp<int64_t>(-oldAt, 0, available);
        const int64_t last = std::clamp<int64_t>(m_oldSize - oldAt, first, available);
        std::memcpy(piece, in, static_cast<size_t>(first));
        for (int64_t i = first; i < last;)
        {
            uint32_t oldAvailable = 0;
            // The source has its own window, so fetching from it leaves the diff pointer above
            // valid. It may give less than was asked for, hence the inner loop.
            const uint8_t* old = m_source.Get(uint64_t(oldAt + i), uint32_t(last - i), oldAvailable);
            if (old == nullptr)
                return false;
            // The sum wraps at 256, as the format wants: 0xFF plus 0x02 makes 0x01.
            for (uint32_t k = 0; k < oldAvailable; ++k)
                piece[i + k] = static_cast<uint8_t>(in[i + k] + old[k]);
            i += oldAvailable;
        }
        std::memcpy(piece + last, in + last, static_cast<size_t>(available - last));
        done += available;
    }
    return true;
}

// Makes the next count bytes of the new file. The place within an entry is kept in members, so
// pieces may be cut anywhere. A null out takes the same path through the control entries without
// fetching diff, extra or source bytes.
bool BSDiff40Applier::Produce(uint8_t* out, uint32_t count)
{
    while (count > 0)
    {
        if (!m_inEntry)
        {
            uint8_t entry[k_controlEntrySize];
            // Asking for more than the new size fails here, as does a control block that ends too
            // early.
            if (m_newPos >= m_newSize || m_controlLength - m_controlRead < k_controlEntrySize ||
                !m_control.Copy(uint64_t(m_controlRead), entry, sizeof entry))
                return false;
            const int64_t x = LoadSignMagnitude32(entry);
            const int64_t y = LoadSignMagnitude32(entry + 4);
            m_seek = LoadSignMagnitude32(entry + 8);
            m_controlRead += k_controlEntrySize;
            // An entry is checked as a whole before a byte of it is made: its counts must not be
            // negative, exceed what is left of their blocks or run past the new size. Below, the
            // counts can then be used without further tests.
            if (x < 0 || y < 0 || m_newPos + x > m_newSize || x > m_diffLength - m_diffRead ||
                m_newPos + x + y > m_newSize || y > m_extraLength - m_extraRead)
                return false;
            m_diffLeft = x;
            m_extraLeft = y;
            m_inEntry = true;
        }
        // An entry (100, 20, -50) gives 100 bytes from diff plus source, then 20 extra bytes, and
        // then moves back 50 in the source, which leaves the old position 50 further than it
        // began.
        if (m_diffLeft > 0)
        {
            const int64_t n = std::min<int64_t>(count, m_diffLeft);
            if (out != nullptr)
            {
                if (!AddDiff(out, n))
                    return false;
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
                if (!m_extra.Copy(uint64_t(m_extraRead), out, uint64_t(n)))
                    return false;
                out += n;
            }
            m_extraRead += n;
            m_extraLeft -= n;
            m_newPos += n;
            count -= uint32_t(n);
        }
        // The entry is closed with its last byte, not on the next call, so Consumed can hold right
        // after the final Produce. An entry with both counts zero passes straight through here and
        // only applies its seek.
        if (m_diffLeft == 0 && m_extraLeft == 0)
        {
            // The seek may lead before the start or past the end of the source; that is no error,
            // because AddDiff adds only where the two overlap.
            m_oldPos += m_seek;
            m_inEntry = false;
        }
    }
    return true;
}

// Meaningful after the full size was produced: bytes left over in a block, or a further control
// entry, mean that the container does not match its stated size.
bool BSDiff40Applier::Consumed() const
{
    return !m_inEntry && m_newPos == m_newSize && m_controlRead == m_controlLength && m_diffRead == m_diffLength &&
           m_extraRead == m_extraLength;
}

// The target must have room for targetSize bytes. A bad control entry is found only when it is
// reached, so the target may be partly written when this returns false.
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

// The CRC-32 of the whole source, read in pieces where it is not in memory; false when a read failed.
bool SourceCRC(PTCBytes& source, uint32_t windowSize, uint32_t& crc)
{
    crc = 0;
    if (const uint8_t* memory = source.InMemory())
    {
        crc = Velmoran::ComputeCRC32(memory, size_t(source.Size()), 0);
        return true;
    }
    PTCWindow window;
    window.SetSize(windowSize);
    window.Set(&source, 0, source.Size());
    for (uint64_t done = 0; done < source.Size();)
    {
        uint32_t available = 0;
        const uint8_t* piece = window.Get(done, uint32_t(std::min<uint64_t>(source.Size() - done, windowSize)),
                                          available);
        if (piece == nullptr)
            return false;
        // The CRC so far is passed in again, which makes the result the same as for one pass over
        // the whole source.
        crc = Velmoran::ComputeCRC32(piece, available, crc);
        done += available;
    }
    return true;
}

} // namespace

// Leaves a result of size zero, from which Produce makes nothing. Begin starts with it, so a
// refused patch does not leave the previous one in effect. The window size is kept.
void PTCResultStream::Clear()
{
    m_stored = nullptr;
    m_oggPatch = nullptr;
    m_size = 0;
    m_produced = 0;
    m_difference = false;
    m_ogg = false;
}

// Passes the size on to the windows below, whose contents are dropped; it belongs before Begin.
void PTCResultStream::SetWindowSize(uint32_t size)
{
    m_windowSize = std::max<uint32_t>(size, 1);
    m_applier.SetWindowSize(m_windowSize);
    for (PTCRunLengthBytes& blocks : m_packedBlocks)
        blocks.SetWindowSize(m_windowSize);
}

InstallerStatus PTCResultStream::Begin(const char* name, const uint8_t* patch, uint32_t patchSize,
                                       const uint8_t* source, uint32_t sourceSize, uint32_t knownCRC)
{
    m_patchInMemory.Set(patch, patchSize);
    m_sourceInMemory.Set(source, sourceSize);
    return Begin(name, m_patchInMemory, &m_sourceInMemory, knownCRC);
}

InstallerStatus PTCResultStream::Begin(const char* name, PTCBytes& patch, PTCBytes* source, uint32_t knownCRC)
{
    Clear();
    // The converters refuse inputs of 4 GiB or more before they get here.
    const uint32_t patchSize = uint32_t(std::min<uint64_t>(patch.Size(), UINT32_MAX));
    const auto truncated = [&] {
        return PatchError(name, FormatLocalized("(Truncated patch: %u bytes.) {ContactTechSupport} "
                                                "(PRUpdate::PTCApply)",
                                                patchSize));
    };
    const auto flunked = [&] {
        Clear();
        return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (PRUpdate::PTCApply)"));
    };
    if (patchSize < k_ptcHeaderSize)
        return truncated();
    uint8_t headerBytes[k_ptcHeaderSize];
    if (!patch.Read(0, headerBytes, sizeof headerBytes))
        return flunked();
    const PTCHeader header = DecodePTCHeader(headerBytes);
    // The rest of the header has meaning only in this layout, so size and version are tested
    // before type and lengths are used.
    if (header.m_headerSize != static_cast<int16_t>(k_ptcHeaderSize) || header.m_version != k_ptcVersion)
        return PatchError(name, FormatLocalized("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                "(PRUpdate::PTCApply)",
                                                header.m_headerSize, header.m_version));
    const uint32_t payloadSize = patchSize - k_ptcHeaderSize;

    if (header.m_type == k_ptcStored)
    {
        // A payload longer than the target is accepted and its surplus ignored; ten bytes for a
        // target of twelve are refused.
        if (payloadSize < header.m_targetSize)
            return truncated();
        m_stored = &patch;
        m_size = header.m_targetSize;
        return InstallerStatus();
    }
    if (header.m_type == k_ptcOgg)
    {
        // The payload is not examined until DecodeOgg. Like a stored file it returns before the
        // source checks, in keeping with PTCNeedsSource.
        m_ogg = true;
        m_oggPatch = &patch;
        m_size = header.m_targetSize;
        return InstallerStatus();
    }

    // A missing source is replaced by m_noSource, so the size and CRC checks apply to it like to
    // another source.
    if (source == nullptr)
        source = &m_noSource;
    const uint64_t sourceSize = source->Size();
    if (header.m_sourceSize != sourceSize)
        return PatchError(name, FormatLocalized("(Invalid source file size: expected %d, actual %d.) "
                                                "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_sourceSize, uint32_t(sourceSize)));
    uint32_t crc = knownCRC;
    // Zero stands for a CRC that is not known. A source whose CRC really is zero is merely read
    // once more. A known value is taken as given and spares reading the source here.
    if (knownCRC == 0 && !SourceCRC(*source, m_windowSize, crc))
        return flunked();
    if (crc != header.m_sourceCRC)
        return PatchError(name, FormatLocalized("(CRC mismatch: expected 0x%08x, actual 0x%08x.) "
                                                "{ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_sourceCRC, crc));
    if (patchSize == k_ptcHeaderSize)
        // Nothing to apply: sound only for an empty result.
        return header.m_targetSize == 0 ? InstallerStatus() : flunked();
    if (header.m_type != k_ptcBSDiff && header.m_type != k_ptcPackedBSDiff)
        return PatchError(name, FormatLocalized("(Unknown flags: %d.) {ContactTechSupport} (PRUpdate::PTCApply)",
                                                header.m_type));
    if (patchSize < 32)
        return flunked();
    PTCBytes* blocks[3] = {&patch, &patch, &patch};
    if (header.m_type == k_ptcPackedBSDiff)
    {
        // One view per block, each decoding in order.
        for (int k = 0; k < 3; ++k)
        {
            // A single shared view would start over whenever the applier changed from one block to
            // an earlier one; with three, each keeps its own place.
            if (!m_packedBlocks[k].Open(patch))
                return flunked();
            blocks[k] = &m_packedBlocks[k];
        }
        // The three views decode the same bytes, so checking one of them is enough.
        if (!m_packedBlocks[0].Check())
            return flunked();
    }
    // Every control entry is checked before the first byte is made, so a result that is written
    // as it is made never stops half-way for a bad patch.
    if (!m_applier.Start(blocks, header.m_targetSize, *source) || !m_applier.Produce(nullptr, header.m_targetSize) ||
        !m_applier.Consumed())
        return flunked();
    (void)m_applier.Start(blocks, header.m_targetSize, *source); // sound: it just was
    // The walk without output left the applier at its end, and the second Start has taken it back
    // to the first entry, so Produce begins with byte zero.
    m_difference = true;
    m_size = header.m_targetSize;
    return InstallerStatus();
}

bool PTCResultStream::Produce(uint8_t* out, uint32_t count)
{
    // A request past the end is shortened without an error: with 80 of 100 bytes produced, asking
    // for 50 makes 20. The caller has to count by GetSize.
    count = std::min(count, m_size - m_produced);
    bool made = true;
    if (m_stored != nullptr)
        made = m_stored->Read(k_ptcHeaderSize + uint64_t(m_produced), out, count);
    else if (m_difference)
        made = m_applier.Produce(out, count);
    m_produced += count;
    return made;
}

namespace
{

// A decoding whose WAVE file must have the header's size: one of another size goes nowhere (the
// stream may still decode again to the right size when its pages lied), and is told at the end.
class SizedWaveSink final : public OggWaveSink
{
public:
    SizedWaveSink(OggWaveSink& sink, uint32_t size) : m_sink(sink), m_size(size) {}
    bool Begin(uint32_t waveSize) override
    {
        // The size is noted even when it is wrong, because the message in DecodeOgg names it.
        m_actual = waveSize;
        m_begun = waveSize == m_size && m_sink.Begin(waveSize);
        // A wrong size is answered with true so that decoding goes on; false is returned only when
        // the inner sink itself refused.
        return waveSize != m_size || m_begun;
    }
    bool Write(const uint8_t* bytes, uint32_t count) override { return !m_begun || m_sink.Write(bytes, count); }
    void Abandon() override
    {
        // The inner sink is told only of a decoding it had begun. Clearing the flag makes the
        // wrapper ready for another Begin.
        if (m_begun)
            m_sink.Abandon();
        m_begun = false;
    }
    bool Begun() const { return m_begun; }
    uint32_t Actual() const { return m_actual; }

private:
    OggWaveSink& m_sink;
    const uint32_t m_size;
    uint32_t m_actual = 0;
    bool m_begun = false;
};

} // namespace

InstallerStatus PTCResultStream::DecodeOgg(const char* name, OggWaveSink& sink)
{
    // There is an Ogg payload only after a successful Begin on a patch of that type.
    if (m_oggPatch == nullptr)
        return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (PRUpdate::PTCApply)"));
    PTCOggBytes payload(*m_oggPatch, k_ptcHeaderSize);
    SizedWaveSink sized(sink, m_size);
    InstallerStatus decoded = InstallerStreamOgg(payload, sized, m_size);
    if (decoded.IsError() || sized.Begun())
        return decoded;
    if (sized.Actual() == 0)
        return decoded; // the sink refused: it holds the reason
    // Decoded whole, to another size than the header's.
    sized.Abandon();
    return PatchError(name, FormatLocalized("(Invalid target file size: expected %u, actual %u.) "
                                            "{ContactTechSupport} (PRUpdate::PTCApply)",
                                            m_size, sized.Actual()));
}

// Runs the whole sequence for data in memory, with output filled in one go. Patch and source need
// to stay in place only for the call, as the stream that points to them is local.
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
        // The decoder delivers through a sink, so the Ogg case does not pass through Produce.
        OggBufferSink sink(output);
        return result.DecodeOgg(name, sink);
    }
    output.Resize(result.GetSize());
    if (!result.Produce(output.Data(), result.GetSize()))
    {
        // Bytes in memory are always read; checked whole by Begin.
        output.Resize(0);
        return PatchError(name, FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (PRUpdate::PTCApply)"));
    }
    return status;
}

// Does the same as PTCApply with the arguments in another order. Source and patch are both a
// pointer and a size, so the compiler would not notice if they were exchanged.
InstallerStatus InstallerApplyPTC(const char* patchName, const uint8_t* source, uint32_t sourceSize,
                                  uint32_t knownCRC, const uint8_t* patch, uint32_t patchSize, RepackBuffer& output)
{
    return PRUpdate::PTCApply(patchName, patch, patchSize, output, source, sourceSize, knownCRC);
}
