// The Ogg Vorbis decoder against oggdec on streams that sox and oggenc make at test time, its
// refusals, its output limit, and the memory source's callbacks.
#include "installer/operations/InstallerOgg.h"

#include "OperationFixtures.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Velmoran::Testing;

namespace
{

// The outcome and the bytes of one decode. The buffer sits behind a pointer, so a Decoded is
// returned by value without RepackBuffer itself being copied or moved.
struct Decoded
{
    OggDecodeOutcome m_outcome;
    std::unique_ptr<RepackBuffer> m_output = std::make_unique<RepackBuffer>();
};

// Decodes the first file of the named sound fixture. The default limit is the largest uint32_t, so
// a test that is not about limits need not pass one. An unknown name records a failure and yields
// k_openFailed with zero values and an untouched buffer, which still differs from the -132 that
// the "junk" case expects.
Decoded Decode(const std::string& name, uint32_t limit = 0xFFFFFFFF)
{
    const FixtureSet& sounds = FixtureSet::Sounds();
    const FixtureSet::Entry* entry = sounds.Find(name);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
    // stand in a function that returns one; the null case is handled below instead.
    EXPECT_NE(entry, nullptr) << name;
    Decoded decoded;
    if (!entry)
    {
        decoded.m_outcome = {OggDecodeResult::k_openFailed, {0, 0}};
        return decoded;
    }
    const Bytes stream = ReadBytes(sounds.Path(entry->m_files[0]));
    decoded.m_outcome = DecodeOggToWave(stream.data(), static_cast<uint32_t>(stream.size()), *decoded.m_output, limit);
    return decoded;
}

class InstallerOggTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on sounds that were
    // not made.
    void SetUp() override { ASSERT_TRUE(FixtureSet::Sounds().Generated()) << "sox, oggenc or oggdec failed"; }
};

// Each fixture entry holds the stream in m_files[0] and the expected wave file in m_files[1]. The
// files are compared whole, header included, and the empty and truncated streams must also decode
// with success.
TEST_F(InstallerOggTest, DecodesEveryStreamAsOggdecDoes)
{
    TempDir out;
    for (const char* name : {"mono", "stereo", "chain", "empty", "long", "truncated"})
    {
        SCOPED_TRACE(name);
        Decoded decoded = Decode(name);
        // Must stay fatal: for a name the fixture lacks, Decode reports k_openFailed and the test
        // ends here, before the lookup below dereferences Find's result.
        ASSERT_EQ(decoded.m_outcome.m_result, OggDecodeResult::k_success);
        const std::string ours = out / (std::string(name) + ".wav");
        WriteBytes(ours, Bytes(decoded.m_output->Data(), decoded.m_output->Data() + decoded.m_output->Count()));
        EXPECT_TRUE(SameFiles(ours, FixtureSet::Sounds().Path(FixtureSet::Sounds().Find(name)->m_files[1])));
    }
}

TEST_F(InstallerOggTest, RefusesWhatItCannotWriteAsOneWaveFile)
{
    struct Case
    {
        const char* m_name;
        OggDecodeResult m_result;
        // What the values mean depends on the result: the channel count, the earlier and the later
        // sample rate, or the code from opening the stream. A value without a use is 0.
        int32_t m_values[2];
    };
    const Case cases[] = {
        {"three-channels", OggDecodeResult::k_badChannels, {3, 0}},
        {"rate-change", OggDecodeResult::k_sampleRateNotConstant, {22050, 44100}},
        // Its few samples arrive in the read that crosses into it.
        {"short-rate-change", OggDecodeResult::k_sampleRateNotConstant, {22050, 44100}},
        {"junk", OggDecodeResult::k_openFailed, {-132, 0}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_name);
        const Decoded decoded = Decode(test.m_name);
        EXPECT_EQ(decoded.m_outcome.m_result, test.m_result);
        EXPECT_EQ(decoded.m_outcome.m_values[0], test.m_values[0]);
        EXPECT_EQ(decoded.m_outcome.m_values[1], test.m_values[1]);
    }
}

// The limit is inclusive and covers the wave header as well as the samples: "empty" fits in
// exactly k_waveHeaderSize bytes and is too large for one byte less.
TEST_F(InstallerOggTest, StopsAtTheCallersLimit)
{
    // Measured by a decode without a limit, so the boundary cases follow whatever size the
    // generated stream has.
    const uint32_t full = Decode("stereo").m_output->Count();
    struct Case
    {
        const char* m_name;
        uint32_t m_limit;
        OggDecodeResult m_result;
    };
    const Case cases[] = {
        {"stereo", full, OggDecodeResult::k_success},
        {"stereo", full - 1, OggDecodeResult::k_tooLarge},
        {"stereo", 0, OggDecodeResult::k_tooLarge},
        {"empty", k_waveHeaderSize, OggDecodeResult::k_success},
        {"empty", k_waveHeaderSize - 1, OggDecodeResult::k_tooLarge},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.m_name) + " limit " + std::to_string(test.m_limit));
        const Decoded decoded = Decode(test.m_name, test.m_limit);
        EXPECT_EQ(decoded.m_outcome.m_result, test.m_result);
        // The output size is checked on success only; what the buffer holds after k_tooLarge is
        // left open.
        if (test.m_result == OggDecodeResult::k_success)
        {
            EXPECT_LE(decoded.m_output->Count(), test.m_limit);
        }
    }
}

// A target from 0 up to and including the size is accepted, so 16 of 16 is valid. A refused seek
// returns -1 and keeps the cursor: from 2, an offset of -3 would give -1, and the cursor stays at
// 2.
TEST(OggMemorySourceTest, SeeksWithinTheStreamOnly)
{
    const uint8_t bytes[16] = {};
    struct Case
    {
        const char* m_what;
        uint32_t m_cursor;
        int64_t m_offset;
        int m_whence;
        int m_result;
        uint32_t m_cursorAfter;
    };
    const Case cases[] = {
        {"to the end exactly", 3, 16, SEEK_SET, 0, 16},
        {"one beyond", 3, 17, SEEK_SET, -1, 3},
        {"back from the cursor", 10, -3, SEEK_CUR, 0, 7},
        {"back before the start", 2, -3, SEEK_CUR, -1, 2},
        {"forward from the cursor", 10, 6, SEEK_CUR, 0, 16},
        {"back from the end", 0, -1, SEEK_END, 0, 15},
        {"past the end from the end", 0, 1, SEEK_END, -1, 0},
        {"low 32 bits only", 0, (int64_t{1} << 32) + 5, SEEK_SET, 0, 5},
        {"unknown whence keeps the cursor", 9, 2, 7, 0, 9},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_what);
        // A new source for each case, so no cursor carries over from the case before.
        OggMemorySource source{.m_data = bytes, .m_size = sizeof bytes, .m_cursor = test.m_cursor};
        EXPECT_EQ(OggMemorySeek(&source, test.m_offset, test.m_whence), test.m_result);
        EXPECT_EQ(source.m_cursor, test.m_cursorAfter);
        EXPECT_EQ(OggMemoryTell(&source), static_cast<long>(test.m_cursorAfter));
    }
}

// The return value counts bytes, not elements as fread does, and a partial element is never
// delivered. Each read continues where the last one stopped: 3 bytes, then 6, then the last one.
TEST(OggMemorySourceTest, ReadsWholeElementsUpToTheEnd)
{
    const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    OggMemorySource source{.m_data = bytes, .m_size = sizeof bytes, .m_cursor = 0};
    uint8_t into[16] = {};
    EXPECT_EQ(OggMemoryRead(into, 1, 3, &source), 3u);
    EXPECT_EQ(source.m_cursor, 3u);
    // Seven bytes left: two whole elements of three.
    EXPECT_EQ(OggMemoryRead(into, 3, 5, &source), 6u);
    EXPECT_EQ(into[0], 3);
    EXPECT_EQ(into[5], 8);
    // One byte is left and an element needs four, so nothing is read. The cursor stays at 9, as
    // the next read shows by delivering that byte.
    EXPECT_EQ(OggMemoryRead(into, 4, 1, &source), 0u);
    EXPECT_EQ(OggMemoryRead(into, 1, 16, &source), 1u);
    EXPECT_EQ(into[0], 9);
    EXPECT_EQ(OggMemoryRead(into, 1, 16, &source), 0u);
    EXPECT_EQ(OggMemoryRead(into, 0, 16, &source), 0u);
    EXPECT_EQ(OggMemoryClose(&source), 0);
}


// The decoder's texts, with readable localized ones for its keys.
class InstallerDecompressOggTest : public InstallerOggTest
{
protected:
    ReadableMessages m_messages;
};

// Only the middle of the message varies with the failure; the expected text is put together from a
// fixed start, the detail and a fixed end. Each name must exist in the sound fixture, since Find's
// result is dereferenced at once.
TEST_F(InstallerDecompressOggTest, FailuresCarryTheDecodersText)
{
    const std::pair<const char*, const char*> cases[] = {
        {"three-channels", "channels=3."},
        {"rate-change", "sample rate not constant, 22050:44100."},
        {"junk", "ov_open_callbacks=-132."},
    };
    for (const auto& [name, detail] : cases)
    {
        SCOPED_TRACE(name);
        const Bytes stream = ReadBytes(FixtureSet::Sounds().Path(FixtureSet::Sounds().Find(name)->m_files[0]));
        auto output = std::make_unique<RepackBuffer>();
        EXPECT_EQ(InstallerDecompressOgg(stream.data(), static_cast<uint32_t>(stream.size()), *output),
                  InstallerStatus(k_severityError, std::string("Couldn't decompress Ogg data: ") + detail +
                                                       " Please contact support. (InstallerDecompressOgg)"));
    }
}

} // namespace
