// The BSDIFF40 applier and the run-length unpacker: file pairs patched by the Debian bsdiff tool
// must come out as the new file (cmp), as bspatch makes them from the same blocks; and bodies
// built here by hand show each check of the control entries, lengths and runs.
#include "installer/operations/InstallerBSDiff.h"

#include "OperationFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <zlib.h>

using namespace VelmoranTest;

namespace
{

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
    return 0x80000000u | magnitude;
}

Bytes Header(uint8_t type, const Bytes& source, uint32_t targetSize)
{
    Bytes header = {24, 0, 4, type};
    Append32(header, static_cast<uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size()))));
    Append32(header, static_cast<uint32_t>(source.size()));
    Append32(header, targetSize);
    Append32(header, 0);
    Append32(header, 0);
    return header;
}

struct Entry
{
    uint32_t m_x, m_y, m_z; // as stored
};

// A type-2 container; the lengths are those of the blocks unless given.
struct Body
{
    std::vector<Entry> m_control;
    Bytes m_diff;
    Bytes m_extra;
    int64_t m_controlLength = -1;
    int64_t m_diffLength = -1;
    int64_t m_newSize = -1;
};

Bytes Container(const Bytes& source, uint32_t targetSize, const Body& body)
{
    Bytes out = Header(2, source, targetSize);
    out.insert(out.end(), {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'});
    const auto lengthOr = [](int64_t given, size_t actual) {
        return static_cast<uint32_t>(given >= 0 ? given : static_cast<int64_t>(actual));
    };
    for (uint32_t length : {lengthOr(body.m_controlLength, body.m_control.size() * 12),
                            lengthOr(body.m_diffLength, body.m_diff.size()), lengthOr(body.m_newSize, targetSize)})
    {
        Append32(out, length);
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
    ASSERT_EQ(pairs.Entries().size(), 8u);
    TempDir out;
    auto output = std::make_unique<RepackBuffer>();
    for (const FixtureSet::Entry& pair : pairs.Entries())
    {
        const std::string& oldFile = pair.m_files[0];
        const std::string& newFile = pair.m_files[1];
        const Bytes source = ReadBytes(pairs.Path(oldFile));
        for (const std::string& patchFile : {pair.m_files[2], pair.m_files[3]})
        {
            SCOPED_TRACE(patchFile);
            const Bytes patch = ReadBytes(pairs.Path(patchFile));
            const uint32_t targetSize = DecodePTCHeader(patch.data()).m_targetSize;
            ASSERT_TRUE(PTCApply_BSDiff(patch.data(), static_cast<uint32_t>(patch.size()), *output, targetSize,
                                        source.data(), static_cast<uint32_t>(source.size())));
            ASSERT_EQ(output->Count(), targetSize);
            const std::string ours = out / (patchFile + ".out");
            WriteBytes(ours, Bytes(output->Data(), output->Data() + output->Count()));
            EXPECT_TRUE(SameFiles(ours, pairs.Path(newFile)));
        }
        SCOPED_TRACE(pair.m_name);
        EXPECT_TRUE(SameFiles(pairs.Path(pair.m_files[4]), pairs.Path(newFile))) << "bspatch disagrees";
    }
    const FixtureSet::Entry* heap = pairs.Find("heap");
    ASSERT_NE(heap, nullptr);
    EXPECT_GT(ReadBytes(pairs.Path(heap->m_files[1])).size(), RepackBuffer::Capacity());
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
        bool m_bodyPasses; // caught by CheckBSDiff40, before the output is sized
    };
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
    wrongMagic[31] = '1';
    EXPECT_EQ(Apply(wrongMagic, old, 0), failed);
    Bytes shortBody = Container(old, 0, {});
    shortBody.resize(55);
    EXPECT_EQ(Apply(shortBody, old, 0), failed);
}

// A type-4 container: the header of `type` 4, the raw length, the stream.
Bytes Packed(uint32_t rawLength, const Bytes& stream)
{
    Bytes out = Header(4, {}, 0);
    Append32(out, rawLength);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

TEST(InstallerBSDiffTest, RunLengthStreamsUnpackIntoTheirRawLength)
{
    // 0x83 copies four literals, 0x01 writes two zeros, 0x19 twenty-six more: 24 + 32 = 56 bytes.
    const Bytes packed = Packed(56, {0x83, 'a', 'b', 'c', 'd', 0x01, 0x19});
    Velmoran::ByteBuffer unpacked;
    ASSERT_TRUE(UnpackPTCRunLength(packed.data(), static_cast<uint32_t>(packed.size()), unpacked));
    ASSERT_EQ(unpacked.Size(), 56u);
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 3, unpacked.Data()));
    EXPECT_EQ(unpacked[3], 2) << "the type becomes 2";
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
    const Bytes twoRuns = {0x7F, 0x7F}; // 256 zeros at most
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
        EXPECT_EQ(unpacked.Size(), test.m_unpacks ? test.m_rawLength : 0u);
    }
}

} // namespace
