// The BSDIFF40 applier and the run-length unpacker: file pairs patched by the Debian bsdiff tool
// must come out as the new file (cmp), as bspatch makes them from the same blocks; and bodies
// built here by hand show each check of the control entries, lengths and runs.
#include "installer/operations/InstallerBSDiffInternal.h"

#include "installer/services/InstallerStatus.h"

#include "OperationFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <zlib.h>

using namespace Velmoran::Testing;

namespace
{

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void Append32(Bytes& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// A stored sign-magnitude value: bit 31 the sign.
uint32_t Negative(uint32_t magnitude)
{
    // Negative(3) is 0x80000003, not the two's complement 0xFFFFFFFD, so a reader that merely
    // casts to a signed integer gets a wildly different number.
    return 0x80000000u | magnitude;
}

// Builds the 24-byte header: its own size, the version 4 and the type in the first four bytes,
// then little-endian words with the source's CRC at 4, its size at 8 and the target size at 12.
// Tests that overwrite single bytes rely on these offsets.
Bytes Header(uint8_t type, const Bytes& source, uint32_t targetSize)
{
    Bytes header = {24, 0, 4, type};
    Append32(header, static_cast<uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size()))));
    Append32(header, static_cast<uint32_t>(source.size()));
    Append32(header, targetSize);
    // Two zero words bring the length to the 24 that the first byte announces.
    Append32(header, 0);
    Append32(header, 0);
    return header;
}

struct Entry
{
    // The first value counts bytes taken from the diff block and added to the old file, the second
    // counts bytes copied from the extra block, and the third moves the old position afterwards.
    // The entry {4, 2, 0} makes six bytes of output.
    uint32_t m_x, m_y, m_z; // as stored
};

// A type-2 container; the lengths are those of the blocks unless given.
struct Body
{
    std::vector<Entry> m_control;
    Bytes m_diff;
    Bytes m_extra;
    // -1 stands for the true length. The fields are 64 bits wide so that a stored negative such as
    // 0x8000000C remains a positive number here and is written as given.
    int64_t m_controlLength = -1;
    int64_t m_diffLength = -1;
    int64_t m_newSize = -1;
};

// Lays out header, magic, three lengths, control, diff and extra. The control block therefore
// starts at 24 + 8 + 3 * 8 = 56, the offset used wherever a finished container is altered.
Bytes Container(const Bytes& source, uint32_t targetSize, const Body& body)
{
    Bytes out = Header(2, source, targetSize);
    out.insert(out.end(), {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'});
    const auto lengthOr = [](int64_t given, size_t actual) {
        return static_cast<uint32_t>(given >= 0 ? given : static_cast<int64_t>(actual));
    };
    // An entry takes 12 bytes, three 32-bit words. The extra block has no length of its own: it is
    // whatever follows the diff block.
    for (uint32_t length : {lengthOr(body.m_controlLength, body.m_control.size() * 12),
                            lengthOr(body.m_diffLength, body.m_diff.size()), lengthOr(body.m_newSize, targetSize)})
    {
        Append32(out, length);
        // The lengths are 8-byte fields, unlike the 4-byte values in the control entries. This is
        // the upper half.
        Append32(out, 0);
    }
    for (const Entry& entry : body.m_control)
    {
        Append32(out, entry.m_x);
        Append32(out, entry.m_y);
        Append32(out, entry.m_z);
    }
    out.insert(out.end(), body.m_diff.begin(), body.m_diff.end());
    out.insert(out.end(), body.m_extra.begin(), body.m_extra.end());
    return out;
}

Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// The result of applying, or "failed".
std::string Apply(const Bytes& container, const Bytes& source, uint32_t targetSize)
{
    // Sized to the target beforehand, since the applier writes into the caller's memory and is
    // told how much there is.
    std::string result(targetSize, '\0');
    if (!ApplyBSDiff40(container.data(), static_cast<uint32_t>(container.size()),
                       reinterpret_cast<uint8_t*>(result.data()), targetSize, source.data(),
                       static_cast<uint32_t>(source.size())))
    {
        return "failed";
    }
    return result;
}

TEST(InstallerBSDiffTest, PatchesOfTheDebianToolGiveTheNewFile)
{
    const FixtureSet& pairs = FixtureSet::Patches();
    ASSERT_TRUE(pairs.Generated()) << "bsdiff, bspatch or the converter failed";
    // Without a fixed count, a fixture set that came out short would let the loop below pass while
    // testing less.
    ASSERT_EQ(pairs.Entries().size(), 8u);
    TempDir out;
    // One buffer serves all the patches, so a result has to replace the previous one completely,
    // including when a short file follows a long one.
    auto output = std::make_unique<RepackBuffer>();
    for (const FixtureSet::Entry& pair : pairs.Entries())
    {
        // Files 0 and 1 of a pair are the old and the new file, 2 and 3 are two patches between
        // them, and 4 is what bspatch made.
        const std::string& oldFile = pair.m_files[0];
        const std::string& newFile = pair.m_files[1];
        const Bytes source = ReadBytes(pairs.Path(oldFile));
        for (const std::string& patchFile : {pair.m_files[2], pair.m_files[3]})
        {
            SCOPED_TRACE(patchFile);
            const Bytes patch = ReadBytes(pairs.Path(patchFile));
            const uint32_t targetSize = DecodePTCHeader(patch.data()).m_targetSize;
            // As an archived source comes, with its CRC, and as one from disk, without.
            const uint32_t knownCRC = static_cast<uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size())));
            // A CRC of 0 tells the applier to compute it from the source. Both ways must accept
            // the same pair.
            for (const uint32_t crc : {knownCRC, 0u})
            {
                ASSERT_EQ(InstallerApplyPTC(patchFile.c_str(), source.data(), static_cast<uint32_t>(source.size()), crc,
                                            patch.data(), static_cast<uint32_t>(patch.size()), *output),
                          InstallerStatus());
            }
            ASSERT_EQ(output->Count(), targetSize);
            const std::string ours = out / (patchFile + ".out");
            WriteBytes(ours, Bytes(output->Data(), output->Data() + output->Count()));
            EXPECT_TRUE(SameFiles(ours, pairs.Path(newFile)));
        }
        SCOPED_TRACE(pair.m_name);
        // Checks the fixture itself: if the reference tool does not reproduce the new file either,
        // the fault is not in the applier.
        EXPECT_TRUE(SameFiles(pairs.Path(pair.m_files[4]), pairs.Path(newFile))) << "bspatch disagrees";
    }
    // This pair is there for a result larger than the buffer's inline capacity. The check fails if
    // the fixture or the capacity changes so that this path is no longer taken.
    const FixtureSet::Entry* heap = pairs.Find("heap");
    ASSERT_NE(heap, nullptr);
    EXPECT_GT(ReadBytes(pairs.Path(heap->m_files[1])).size(), RepackBuffer::Capacity());
}

// Bytes that lie nowhere in place: the applier reads them in pieces, as it reads an open file.
// Reads from `failFrom` on fail, as a disk error would.
class PieceBytes final : public PTCBytes
{
public:
    // Keeps a reference, so the bytes must outlive the object. With the default limit no read
    // fails, since no end position exceeds UINT64_MAX.
    explicit PieceBytes(const Bytes& bytes, uint64_t failFrom = UINT64_MAX) : m_bytes(bytes), m_failFrom(failFrom) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override
    {
        // Counted before the failure check, so a refused read shows up in the figures too.
        m_largest = std::max(m_largest, count);
        ++m_reads;
        m_bytesRead += count;
        // A read fails when its end passes the limit. With a limit of 10, bytes 0 to 9 can still
        // be read, but a read of a 24-byte header cannot.
        if (position + count > m_failFrom)
            return false;
        std::memcpy(out, m_bytes.data() + position, count);
        return true;
    }
    uint32_t m_largest = 0;
    uint32_t m_reads = 0;
    uint64_t m_bytesRead = 0;

private:
    const Bytes& m_bytes;
    const uint64_t m_failFrom;
};

TEST(InstallerBSDiffTest, ResultsMadePieceByPieceAreTheNewFile)
{
    const FixtureSet& pairs = FixtureSet::Patches();
    ASSERT_TRUE(pairs.Generated()) << "bsdiff, bspatch or the converter failed";
    for (const FixtureSet::Entry& pair : pairs.Entries())
    {
        const Bytes source = ReadBytes(pairs.Path(pair.m_files[0]));
        const Bytes expected = ReadBytes(pairs.Path(pair.m_files[1]));
        for (const std::string& patchFile : {pair.m_files[2], pair.m_files[3]})
        {
            const Bytes patch = ReadBytes(pairs.Path(patchFile));
            // Pieces that end inside control entries, inside blocks and on their edges.
            for (const uint32_t piece : {1u, 7u, 4096u, 0x80000u})
            {
                for (const bool inMemory : {true, false})
                {
                    SCOPED_TRACE(patchFile + " in pieces of " + std::to_string(piece) +
                                 (inMemory ? ", in memory" : ", read in pieces"));
                    // When the patch is given in memory these two stay unread, and their largest
                    // read remains 0.
                    PieceBytes patchBytes(patch);
                    PieceBytes sourceBytes(source);
                    PTCResultStream made;
                    ASSERT_EQ(inMemory ? made.Begin(patchFile.c_str(), patch.data(), static_cast<uint32_t>(patch.size()),
                                                    source.data(), static_cast<uint32_t>(source.size()), 0)
                                       : made.Begin(patchFile.c_str(), patchBytes, &sourceBytes, 0),
                              InstallerStatus());
                    ASSERT_EQ(made.GetSize(), expected.size());
                    // The loop asks for full pieces even at the end, so the buffer has room for
                    // one piece more. For a result of 10 bytes and pieces of 7, the second call
                    // covers positions 7 to 13. The 0xEE filling shows whether anything was
                    // written there.
                    Bytes result(expected.size() + piece, 0xEE);
                    // Produce has to succeed for the last piece as well, although part of it lies
                    // past the end of the result.
                    for (uint32_t done = 0; done < made.GetSize(); done += piece)
                        ASSERT_TRUE(made.Produce(result.data() + done, piece));
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result.begin()));
                    EXPECT_EQ(result[expected.size()], 0xEE) << "nothing made past the result";
                    // Whatever the file's size, no read asks for more than a window (64 KiB, the
                    // number itself: a window grown by mistake must not pass unseen).
                    EXPECT_LE(patchBytes.m_largest, 0x10000u);
                    EXPECT_LE(sourceBytes.m_largest, 0x10000u);
                }
            }
        }
    }
}

TEST(InstallerBSDiffTest, AnOldPositionThatJumpsReadsOnlyWhatEachEntryTakes)
{
    // 64 entries of 4 KiB over a 4 MiB old file, each adding 1 to its bytes: in order, by turns
    // from four places 1 MiB apart (each read in order), or each moving the old position at least
    // 128 KiB away, out of every window.
    const uint32_t x = 4096;
    const uint32_t entries = 64;
    Bytes old(4 << 20);
    // The second term makes neighbouring 4 KiB blocks differ by one. The first term alone repeats
    // every 256 bytes, and a read from the wrong block would go unnoticed.
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = uint8_t(i * 13 + i / 4096);
    // Handed to Begin as the known CRC. With 0 the whole 4 MiB would be read to compute it, and
    // the limits on reads below would mean nothing.
    const uint32_t crc = uint32_t(crc32(0, old.data(), uInt(old.size())));
    enum class Order
    {
        k_inOrder,
        k_byTurns,
        k_jumping,
    };
    struct Case
    {
        const char* m_what;
        Order m_order;
        // Both figures are upper limits. The number of reads catches one small read per entry, and
        // the number of bytes catches a whole window fetched for a few bytes.
        uint32_t m_mostReads;
        uint64_t m_mostBytes;
    };
    const Case cases[] = {
        // One 64 KiB window per 16 entries, not a read per entry.
        {"in order", Order::k_inOrder, 4, 4 * 0x10000},
        // A window for each place (and a first read of the entry's bytes), not a read per entry.
        {"by turns from four places", Order::k_byTurns, 8, 4 * (0x10000 + x)},
        // The entries' bytes and the first window, not a window per entry (4 MiB).
        {"jumping", Order::k_jumping, entries, uint64_t(entries) * x + 0x10000},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        Body body;
        Bytes expected;
        // Follows the old position as the applier will, so that the distance to the next place can
        // be stored in the entry.
        int64_t position = 0;
        for (uint32_t i = 0; i < entries; ++i)
        {
            // Wraps as the applier's byte addition does: 255 becomes 0.
            for (uint32_t k = 0; k < x; ++k)
                expected.push_back(uint8_t(old[position + k] + 1));
            const uint32_t after = i + 1;
            // When jumping, the slot is a multiple of 128 KiB that moves on by 6 modulo 31: 11,
            // 17, 23, 29, 4 and so on. Neighbouring slots are therefore at least 6 apart, and the
            // highest, 30, still leaves room for a block within 4 MiB. By turns, entries 0 to 3
            // start at 0, 1, 2 and 3 MiB, and entry 4 at 4096.
            const int64_t next = test.m_order == Order::k_jumping ? int64_t((i * 37 + 11) % 31) * 0x20000
                                 : test.m_order == Order::k_byTurns
                                     ? int64_t(after % 4) * 0x100000 + int64_t(after / 4) * x
                                     : position + x;
            // Taken from the end of the block just read, since the old position has already
            // advanced by x. From 0 to 1 MiB the stored distance is 0x100000 - 0x1000 = 0xFF000.
            // From 3 MiB back to 4096 it is minus 0x300000, stored with the sign bit.
            const int64_t seek = next - (position + x);
            body.m_control.push_back({x, 0, seek < 0 ? Negative(uint32_t(-seek)) : uint32_t(seek)});
            position = next;
        }
        body.m_diff = Bytes(size_t(entries) * x, 1);
        const Bytes container = Container(old, uint32_t(expected.size()), body);
        PieceBytes patchBytes(container);
        PieceBytes sourceBytes(old);
        PTCResultStream made;
        ASSERT_EQ(made.Begin("p", patchBytes, &sourceBytes, crc), InstallerStatus());
        Bytes result(expected.size());
        ASSERT_TRUE(made.Produce(result.data(), uint32_t(result.size())));
        EXPECT_TRUE(result == expected);
        // 64 entries of 4 KiB are 256 KiB, which is four windows of 64 KiB when read in order.
        EXPECT_LE(sourceBytes.m_reads, test.m_mostReads);
        EXPECT_LE(sourceBytes.m_bytesRead, test.m_mostBytes);
    }
}

TEST(InstallerBSDiffTest, AReadThatFailsEndsTheResult)
{
    const FixtureSet& pairs = FixtureSet::Patches();
    ASSERT_TRUE(pairs.Generated()) << "bsdiff, bspatch or the converter failed";
    const FixtureSet::Entry* pair = pairs.Find("edits");
    ASSERT_NE(pair, nullptr);
    const Bytes source = ReadBytes(pairs.Path(pair->m_files[0]));
    const Bytes patch = ReadBytes(pairs.Path(pair->m_files[2]));
    struct Case
    {
        const char* m_what;
        uint64_t m_patchFailsFrom;
        uint64_t m_sourceFailsFrom;
        // Tells where the failure must appear: in Begin, or only in Produce, after Begin has
        // succeeded.
        bool m_begins;
    };
    // The source is read in full during Begin only because no CRC is known, so its failure
    // surfaces there. The patch's last byte is not needed until the extra block is copied, so
    // Begin succeeds.
    const Case cases[] = {
        {"the source, while its CRC is taken", UINT64_MAX, source.size() / 2, false},
        {"the patch's header", 10, UINT64_MAX, false},
        {"the patch's extra block, at its end", patch.size() - 1, UINT64_MAX, true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        PieceBytes patchBytes(patch, test.m_patchFailsFrom);
        PieceBytes sourceBytes(source, test.m_sourceFailsFrom);
        PTCResultStream made;
        const InstallerStatus begun = made.Begin("p", patchBytes, &sourceBytes, 0);
        EXPECT_EQ(begun.IsError(), !test.m_begins) << begun;
        // A stream that did not begin has no result to ask for.
        if (!test.m_begins)
            continue;
        Bytes result(made.GetSize());
        // Asks for the whole result, because the failing byte is the last one of the patch and a
        // shorter request might never reach it.
        EXPECT_FALSE(made.Produce(result.data(), made.GetSize()));
    }
}

TEST(InstallerBSDiffTest, ControlEntriesAndLengthsAreChecked)
{
    const Bytes old = Text("ABCDEFGH");
    const Bytes zeros4(4, 0);
    const std::string failed = "failed";
    struct Case
    {
        const char* m_what;
        uint32_t m_targetSize;
        Body m_body;
        std::string m_result;
        // CheckBSDiff40 compares the stored lengths with the container and the target but does not
        // follow the entries. An x of -3 therefore passes it and fails only in the applier, while
        // a wrong length is refused by both.
        bool m_bodyPasses; // caught by CheckBSDiff40, before the output is sized
    };
    // In the second case ABCD leaves the old position at 4, -3 takes it to 1, and BC follows. A
    // window at 6 covers G and H, which become H and I, then two places without old bytes, which
    // keep the diff's 1. In the case of two large lengths, their sum plus 56 would wrap in 32 bits
    // to 54 and seem to fit a 72-byte container.
    const Case cases[] = {
        {"diff added to old, then extra", 6, {{{4, 2, 0}}, {1, 1, 1, 1}, Text("xy")}, "BCDExy", true},
        {"z of -3 moves the old position back", 6, {{{4, 0, Negative(3)}, {2, 0, 0}}, Bytes(6, 0), {}}, "ABCDBC",
         true},
        {"a window past the end of old keeps the diff bytes", 4, {{{0, 0, 6}, {4, 0, 0}}, {1, 1, 1, 1}, {}},
         "HI\x01\x01", true},
        {"a window before the start of old keeps the diff bytes", 4,
         {{{0, 0, Negative(2)}, {4, 0, 0}}, {1, 1, 1, 1}, {}}, "\x01\x01"
                                                              "BC",
         true},
        {"an empty result from an empty body", 0, {}, "", true},
        {"x of -3 fails", 4, {{{Negative(3), 4, 0}}, {}, zeros4}, failed, true},
        {"y of -3 fails", 4, {{{4, Negative(3), 0}}, zeros4, {}}, failed, true},
        {"a control entry left over fails", 4, {{{4, 0, 0}, {0, 0, 0}}, zeros4, {}}, failed, true},
        {"x beyond the result fails", 4, {{{5, 0, 0}}, zeros4, {}}, failed, true},
        {"x beyond the diff block fails", 4, {{{3, 1, 0}, {1, 0, 0}}, {0, 0}, {0, 0}}, failed, true},
        {"y beyond the extra block fails", 4, {{{2, 3, 0}}, {0, 0}, {0, 0}}, failed, true},
        {"one extra byte left over fails", 4, {{{4, 0, 0}}, zeros4, {9}}, failed, false},
        {"a control entry cut short fails", 4, {{{4, 0, 0}}, zeros4, {}, 8}, failed, false},
        {"a negative control length fails", 4, {{{4, 0, 0}}, zeros4, {}, Negative(12)}, failed, false},
        {"a negative diff length fails", 4, {{{4, 0, 0}}, zeros4, {}, -1, Negative(4)}, failed, false},
        {"lengths past the container in 64 bits fail", 4, {{{4, 0, 0}}, zeros4, {}, 0x7FFFFFFF, 0x7FFFFFFF},
         failed, false},
        {"a new size other than the target fails", 4, {{{4, 0, 0}}, zeros4, {}, -1, -1, 5}, failed, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        const Bytes container = Container(old, test.m_targetSize, test.m_body);
        EXPECT_EQ(Apply(container, old, test.m_targetSize), test.m_result);
        EXPECT_EQ(CheckBSDiff40(container.data(), static_cast<uint32_t>(container.size()), test.m_targetSize),
                  test.m_bodyPasses);
    }
    Bytes wrongMagic = Container(old, 0, {});
    // Byte 31 is the last of the eight magic bytes, which start at 24.
    wrongMagic[31] = '1';
    EXPECT_EQ(Apply(wrongMagic, old, 0), failed);
    Bytes shortBody = Container(old, 0, {});
    // 56 bytes, header, magic and lengths, are the least a container can have. This one lacks the
    // final byte.
    shortBody.resize(55);
    EXPECT_EQ(Apply(shortBody, old, 0), failed);
}

// A type-4 container: the header of `type` 4, the raw length, the stream.
Bytes Packed(uint32_t rawLength, const Bytes& stream)
{
    // The raw length sits at 24, directly after the header, and the stream starts at 28.
    Bytes out = Header(4, {}, 0);
    Append32(out, rawLength);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

TEST(InstallerBSDiffTest, RunLengthStreamsUnpackIntoTheirRawLength)
{
    // 0x83 copies four literals, 0x01 writes two zeros, 0x19 twenty-six more: 24 + 32 = 56 bytes.
    const Bytes packed = Packed(56, {0x83, 'a', 'b', 'c', 'd', 0x01, 0x19});
    // The same buffer serves the cases below, so a failure has to clear what an earlier success
    // left in it.
    Velmoran::ByteBuffer unpacked;
    ASSERT_TRUE(UnpackPTCRunLength(packed.data(), static_cast<uint32_t>(packed.size()), unpacked));
    ASSERT_EQ(unpacked.Size(), 56u);
    // The first three bytes come over unchanged. The fourth is the type, which turns from 4 into 2
    // because the output is an ordinary container.
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 3, unpacked.Data()));
    EXPECT_EQ(unpacked[3], 2) << "the type becomes 2";
    // The body follows the 24-byte header directly, so the raw length field is not carried over.
    // That length does count the header.
    const Bytes body(unpacked.Data() + 24, unpacked.Data() + 56);
    Bytes expected = {'a', 'b', 'c', 'd', 0, 0};
    expected.resize(32, 0);
    EXPECT_EQ(body, expected);

    struct Case
    {
        const char* m_what;
        uint32_t m_rawLength;
        Bytes m_stream;
        bool m_unpacks;
    };
    // A control byte gives at most 128 bytes, so the stream's size limits the raw length that can
    // be honest. Anything above 24 + 2 * 128 = 280 can be refused before memory is reserved.
    const Bytes twoRuns = {0x7F, 0x7F}; // 256 zeros at most
    // 0x7F would write 128 zeros, but 56 - 24 leaves room for 32, and the rest is dropped. 0x1F
    // writes exactly 32, one too few for a raw length of 57. 0x1D writes 30, and the literal run
    // that should supply the last two has a single byte behind it.
    const Case cases[] = {
        {"a run cut to the room left", 56, {0x7F}, true},
        {"a literal run cut to the room left", 56, {0x1F, 0x81, 'x', 'y'}, true},
        {"the most two control bytes can give", 24 + 256, twoRuns, true},
        {"one more than they can give", 24 + 257, twoRuns, false},
        {"fewer bytes than the raw length", 57, {0x1F}, false},
        {"a literal run past the end", 56, {0x1D, 0x83, 'x'}, false},
        {"a raw length below a body's start", 20, {0x7F}, false},
        {"a raw length of 4 GiB", 0xFFFFFFFF, {0x7F}, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        const Bytes patch = Packed(test.m_rawLength, test.m_stream);
        EXPECT_EQ(UnpackPTCRunLength(patch.data(), static_cast<uint32_t>(patch.size()), unpacked), test.m_unpacks);
        // A refused stream leaves the buffer empty, not half filled.
        EXPECT_EQ(unpacked.Size(), test.m_unpacks ? test.m_rawLength : 0u);
    }
}


// The messages of the applier, with readable localized texts for the two keys every one uses.
class PTCApplyTest : public ::testing::Test
{
protected:
    ReadableMessages m_messages;

    struct Applied
    {
        InstallerStatus m_status;
        // Held by pointer, so that a result can be handed back without moving the buffer itself.
        std::unique_ptr<RepackBuffer> m_output = std::make_unique<RepackBuffer>();
    };

    // With knownCRC left at 0 the applier computes the source's CRC itself.
    static Applied Apply(const Bytes& patch, const Bytes& source, uint32_t knownCRC = 0)
    {
        Applied applied;
        applied.m_status = InstallerApplyPTC("game.ptc", source.data(), static_cast<uint32_t>(source.size()), knownCRC,
                                             patch.data(), static_cast<uint32_t>(patch.size()), *applied.m_output);
        return applied;
    }
};

// An applier error is this prefix, a detail in brackets and the suffix. The cases list only the
// detail.
constexpr const char* k_errorPrefix = "Error applying patch game.ptc. ";
constexpr const char* k_errorSuffix = " Please contact support. (PRUpdate::PTCApply)";

TEST_F(PTCApplyTest, HeadersSourcesAndBodiesAreCheckedBeforeAnythingIsSized)
{
    const Bytes source = Text("ABCDEFGH");
    const uint32_t sourceCRC = static_cast<uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size())));
    // 56 bytes up to the control block, then 12, 4 and 2: 74 in all. The altered patches below
    // start from this one.
    const Bytes good = Container(source, 6, {{{4, 2, 0}}, {1, 1, 1, 1}, Text("xy")});
    // Takes the patch by value, so the good one stays intact, and overwrites bytes without
    // changing the length.
    const auto with = [](Bytes patch, size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), patch.begin() + static_cast<std::ptrdiff_t>(at));
        return patch;
    };
    // Replaces the target size at offset 12 and leaves the body as it is, so header and contents
    // disagree.
    const auto targetOf = [&](Bytes patch, uint32_t target) {
        for (int i = 0; i < 4; ++i)
            patch[12 + i] = static_cast<uint8_t>(target >> (8 * i));
        return patch;
    };
    // A type 1 payload is the result itself. With five bytes of it the patch is 29 bytes long, the
    // figure in the truncation messages.
    Bytes stored = Header(1, {}, 5);
    const Bytes hello = Text("hello");
    stored.insert(stored.end(), hello.begin(), hello.end());
    Bytes hundredBytes = Header(2, source, 0xFFFFFFFF);
    hundredBytes.resize(100, 0);
    const Bytes packedGood = [&] {
        // The good container packed as literals only.
        Bytes packed = Header(4, source, 6);
        Append32(packed, static_cast<uint32_t>(good.size()));
        // Starts at 24 because the header has been written already with type 4. The 50 bytes that
        // remain fit in one run, whose control byte is 0x80 | 49 = 0xB1.
        for (size_t at = 24; at < good.size(); at += 128)
        {
            const size_t n = std::min<size_t>(128, good.size() - at);
            packed.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
            packed.insert(packed.end(), good.begin() + static_cast<std::ptrdiff_t>(at),
                          good.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        return packed;
    }();
    const auto rawLength = [&](uint32_t length) {
        Bytes patch = packedGood;
        for (int i = 0; i < 4; ++i)
            patch[24 + i] = static_cast<uint8_t>(length >> (8 * i));
        return patch;
    };
    // Offsets 32 and 40 hold the low halves of the control and diff lengths. Each fits a signed
    // 32-bit value, but together with the fixed part they exceed 4 GiB.
    const Bytes pastFourGiB = with(with(good, 32, {0xFF, 0xFF, 0xFF, 0x7F}), 40, {0xFF, 0xFF, 0xFF, 0x7F});
    // Four diff bytes and three extra ones make seven, one more than the target of six.
    const Bytes leftOver = Container(source, 6, {{{4, 2, 0}}, {1, 1, 1, 1}, Text("xyz")});
    const std::string flunked = "(PTCApply_BSDiff flunked.)";
    struct Case
    {
        const char* m_what;
        Bytes m_patch;
        Bytes m_source;
        uint32_t m_knownCRC;
        std::string m_detail; // "" for success
        std::string m_result;
    };
    // A known CRC is compared in place of a computed one: with 0xABCDEF01 the right source is
    // refused, and the message gives that value as the actual one. A source of the wrong size is
    // reported by its size, before a CRC comes into it.
    const Case cases[] = {
        {"a BSDIFF40 body", good, source, 0, "", "BCDExy"},
        {"the same packed", packedGood, source, 0, "", "BCDExy"},
        {"a known CRC is trusted", good, source, sourceCRC, "", "BCDExy"},
        {"a 23-byte patch", Bytes(good.begin(), good.begin() + 23), source, 0, "(Truncated patch: 23 bytes.)", ""},
        {"header size 20", with(good, 0, {20}), source, 0, "(Invalid header: size 20, version 4.)", ""},
        {"version 3", with(good, 2, {3}), source, 0, "(Invalid header: size 24, version 3.)", ""},
        {"stored bytes need no source", stored, Text("anything"), 0, "", "hello"},
        {"a stored payload short of its target", targetOf(stored, 6), {}, 0, "(Truncated patch: 29 bytes.)", ""},
        {"a source one byte short", good, Text("ABCDEFG"), 0, "(Invalid source file size: expected 8, actual 7.)",
         ""},
        {"another source of the same size", good, Text("ABCDEFGX"), 0,
         FormatToString("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", sourceCRC,
                        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("ABCDEFGX"), 8))),
         ""},
        {"a known CRC that differs", good, source, 0xABCDEF01,
         FormatToString("(CRC mismatch: expected 0x%08x, actual 0xabcdef01.)", sourceCRC), ""},
        {"a header alone for an empty result", Header(2, source, 0), source, 0, "", ""},
        {"a header alone for six bytes", Header(2, source, 6), source, 0, flunked, ""},
        {"type 3", with(good, 3, {3}), source, 0, "(Unknown flags: 3.)", ""},
        {"an extra byte left over", leftOver, source, 0, flunked, ""},
        {"x of -3", with(good, 56, {3, 0, 0, 0x80}), source, 0, flunked, ""},
        {"a raw length of 20", rawLength(20), source, 0, flunked, ""},
        {"a raw length of 4 GiB", rawLength(0xFFFFFFFF), source, 0, flunked, ""},
        {"lengths past 4 GiB together", pastFourGiB, source, 0, flunked, ""},
        {"a 100-byte patch for 4 GiB", hundredBytes, source, 0, flunked, ""},
        {"a stored payload for 4 GiB", targetOf(stored, 0xFFFFFFFF), {}, 0, "(Truncated patch: 29 bytes.)", ""},
        {"a packed patch for 4 GiB", targetOf(packedGood, 0xFFFFFFFF), source, 0, flunked, ""},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        const Applied applied = Apply(test.m_patch, test.m_source, test.m_knownCRC);
        if (test.m_detail.empty())
        {
            EXPECT_EQ(applied.m_status, InstallerStatus());
            EXPECT_EQ(std::string(applied.m_output->Data(), applied.m_output->Data() + applied.m_output->Count()),
                      test.m_result);
        }
        else
        {
            EXPECT_EQ(applied.m_status, InstallerStatus(k_severityError, k_errorPrefix + test.m_detail + k_errorSuffix));
            // Nothing was sized for a patch that cannot fill it.
            EXPECT_TRUE(applied.m_output->IsInline());
        }
    }
}

TEST_F(PTCApplyTest, OggPayloadsMustDecodeToTheTargetSize)
{
    const FixtureSet& sounds = FixtureSet::Sounds();
    ASSERT_TRUE(sounds.Generated()) << "sox, oggenc or oggdec failed";
    // File 1 of a sound is the WAV file that the reference decoder made, and file 0 is the Ogg
    // stream.
    const auto reference = [&](const char* name) { return sounds.Path(sounds.Find(name)->m_files[1]); };
    const auto patch = [&](const char* name, size_t targetSize) {
        Bytes bytes = Header(16, {}, static_cast<uint32_t>(targetSize));
        const Bytes stream = ReadBytes(sounds.Path(sounds.Find(name)->m_files[0]));
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        return bytes;
    };
    const size_t stereo = ReadBytes(reference("stereo")).size();
    const size_t whole = ReadBytes(reference("long")).size();
    const size_t prefix = ReadBytes(reference("truncated")).size();
    // The cut stream has to decode to less than the whole one, or the truncation case would prove
    // nothing.
    ASSERT_LT(prefix, whole);
    struct Case
    {
        const char* m_what;
        Bytes m_patch;
        std::string m_message; // "" for success
    };
    // A short stream is noticed after decoding, when the sizes are compared. One that is too long
    // stops the decoder when the output is full, even by a single byte, so its message comes from
    // the decompressor and lacks the patch name.
    const Case cases[] = {
        {"a stream of the target size", patch("stereo", stereo), ""},
        {"a truncated stream", patch("truncated", whole),
         FormatToString("Error applying patch game.ptc. (Invalid target file size: expected %zu, actual %zu.) "
                        "Please contact support. (PRUpdate::PTCApply)",
                        whole, prefix)},
        {"a stream larger than its target", patch("stereo", stereo - 1),
         "Couldn't decompress Ogg data: output too large. Please contact support. (InstallerDecompressOgg)"},
    };
    TempDir out;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        auto output = std::make_unique<RepackBuffer>();
        // No source: an Ogg Vorbis payload needs none.
        const InstallerStatus status =
            InstallerApplyPTC("game.ptc", nullptr, 0, 0, test.m_patch.data(),
                              static_cast<uint32_t>(test.m_patch.size()), *output);
        if (test.m_message.empty())
        {
            EXPECT_EQ(status, InstallerStatus());
            // The stereo stream is the only case that succeeds, which is why its reference can be
            // named here directly.
            WriteBytes(out / "ours.wav", Bytes(output->Data(), output->Data() + output->Count()));
            EXPECT_TRUE(SameFiles(out / "ours.wav", reference("stereo")));
        }
        else
        {
            EXPECT_EQ(status, InstallerStatus(k_severityError, test.m_message));
        }
    }
}

} // namespace
