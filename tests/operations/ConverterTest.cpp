/*
 * Runs the converters that turn install inputs (plain files, patches, Ogg Vorbis streams, archive
 * members) into outputs, and checks the calls they make on their target. Most tests place inputs
 * on disk or in a pushed archive, let the fixture's Run call Repack, and compare the status, the
 * list of Open, Write, Close and Abort calls and the closed bytes a RecordingTarget kept. A
 * derived fixture also watches file opens and read sizes through the fault layer, which shows that
 * large files pass in pieces. The cancel flag, archive stacks and symbols are shared state, so
 * cases that change them set them back.
 */
#include "installer/operations/ConvertersInternal.h"

#include "archive/KFile.h"
#include "core/Digest.h"
#include "core/Streaming.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/FileTargetInternal.h"
#include "installer/operations/ForkTargetInternal.h"
#include "installer/operations/InstallerBSDiffInternal.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/OperationFixtures.h"
#include "tests/operations/RecordingTarget.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/operations/TargetRun.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FakeWaitClock.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using ::testing::ElementsAre;
using Velmoran::Testing::FaultInjectingFileLayer;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::FixtureSet;
using Velmoran::Testing::RecordingTarget;

// Bytes that differ from piece to piece, so a piece written twice or out of order shows.
std::string Pattern(size_t size)
{
    // i * 7 alone repeats after 256 bytes, so i / 4096 adds one more for each 4 KiB block: byte 0
    // is 0 and byte 4096 is 1. Neighbouring pieces of 512 KiB therefore differ at every position.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4096) & 0xFF);
    return bytes;
}

std::vector<std::string> Repeated(size_t times, const std::string& call)
{
    return std::vector<std::string>(times, call);
}

// A PTC container that carries its whole result of resultSize bytes (the payload's size unless
// given), followed by the payload.
std::string StoredPatch(const std::string& payload, uint32_t resultSize = k_sizeNotGiven)
{
    // A caller that passes a size of its own makes the header disagree with the payload: a larger
    // one gives a truncated patch, a smaller one leaves bytes after the result.
    if (resultSize == k_sizeNotGiven)
        resultSize = uint32_t(payload.size());
    std::string stored(k_ptcHeaderSize, '\0');
    // The result's size lies at offset 12, low byte first: 5242880 is 0x500000 and is stored as 00
    // 00 50 00. The fields at 4 and 8, where a difference patch has its source's CRC and size,
    // stay zero because a stored result needs no source.
    const uint8_t header[] = {24,
                              0,
                              k_ptcVersion,
                              k_ptcStored,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              uint8_t(resultSize),
                              uint8_t(resultSize >> 8),
                              uint8_t(resultSize >> 16),
                              uint8_t(resultSize >> 24)};
    std::memcpy(stored.data(), header, sizeof header);
    return stored + payload;
}

// A type-2 container by hand: every source byte plus one, then four extra bytes ("tail"); its one
// control entry claims x diff bytes (the source's size for a sound patch).
std::string AddOnePatch(const std::string& source, uint32_t x)
{
    const uint32_t size = uint32_t(source.size());
    std::string patch(k_bsdiffBodyStart, '\0');
    // Writes 32 bits low byte first. The BSDIFF40 header has 8-byte lengths; their upper halves
    // keep the zeros the string was filled with.
    const auto store = [&patch](size_t at, uint32_t value)
    {
        for (int k = 0; k < 4; ++k)
            patch[at + k] = char(value >> (8 * k));
    };
    // As little-endian bytes this word reads 24, 0, version, kind, the same start that StoredPatch
    // spells out byte by byte. The CRC, the source's size and the result's size follow at 4, 8 and
    // 12.
    store(0, 24 | (k_ptcVersion << 16) | (k_ptcBSDiff << 24));
    store(4, Velmoran::ComputeCRC32(reinterpret_cast<const uint8_t*>(source.data()), size, 0));
    store(8, size);
    store(12, size + 4);
    std::memcpy(patch.data() + 24, "BSDIFF40", 8);
    // The lengths of the control block (one entry of 12 bytes) and of the diff block, then the
    // size of the new file. All blocks are written uncompressed.
    store(32, 12);
    store(40, size);
    store(48, size + 4);
    // The entry's place is made before it is filled, since store writes into existing bytes. Its
    // first field is the count of diff bytes to add to the source and its second the count of
    // extra bytes to copy; the third, the move in the source, stays 0.
    patch.resize(patch.size() + 12);
    store(56, x);
    store(60, 4);
    // bsdiff adds the diff block to the source byte by byte, so a block of ones raises each source
    // byte by one.
    return patch + std::string(size, '\1') + "tail";
}

// The result AddOnePatch must give for the same source, worked out without any patch code. The sum
// wraps as a byte does: 0xFF becomes 0x00.
std::string AddedOne(const std::string& source)
{
    std::string result = source;
    for (char& byte : result)
        byte = char(uint8_t(byte) + 1);
    return result + "tail";
}

// The setting shared by the converter tests: a temporary folder serves as the install folder,
// Write and PushArchive put inputs on disk or on a channel, and Run hands them to a converter.
// Messages are built from the short texts set here, so the expected strings in the tests depend on
// them.
class ConverterTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Relative inputs such as "in.bin" are looked up below this folder, which is why Write
        // puts its files there.
        InstallerState->m_installPath = ToInternalPath(m_dir.Path() + "/");
        InstallerEngine->m_cancelled = false;
        InstallerLocalization->SetSymbol("File%sNotFound", "File %s not found.");
        InstallerLocalization->SetSymbol("File%sIsOver4GB", "File %s is 4 GB or more.");
        InstallerLocalization->SetSymbol("InstallCanceled", "Canceled.");
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
    }
    void TearDown() override
    {
        InstallerEngine->m_cancelled = false;
    }

    // Converts with input 0 (and the others given) on channel 0.
    InstallerStatus Run(Converter& converter, RecordingTarget& target, RepackPaths paths, uint32_t size,
                        bool approximate = false, const std::string& to = "out")
    {
        // The channels and digests are not parameters: a test that needs other than the default
        // sets m_channels or m_digests before the call, and they stay so for later calls in the
        // same test.
        m_paths = std::move(paths);
        return converter.Repack(target, {.m_inputPath = m_paths,
                                         .m_inputChannel = m_channels,
                                         .m_inputMD5 = m_digests,
                                         .m_to = to,
                                         .m_options = "",
                                         .m_listedSize = size,
                                         .m_listedSizeIsApproximate = approximate,
                                         .m_cancel = &InstallerEngine->GetCancelState()});
    }

    // An archive made by drqtool, opened and pushed as an archive element does.
    void PushArchive(uint32_t channel, const std::string& name,
                     const std::vector<Velmoran::Testing::ArchivedFile>& files)
    {
        const std::string path = m_dir / name;
        Velmoran::Testing::MakeArchive(path, files, {}, {"--method", "none"});
        // A higher priority for each push, so that an archive opened later ranks above those
        // before it.
        ++InstallerState->m_archivePriority;
        KFileArchiveHandle handle = nullptr;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), InstallerState->m_archivePriority, 0, &handle)) << path;
        // The handle goes to the state's stack for the channel; the test keeps no copy and does
        // not close it.
        InstallerState->PushArchive(channel, handle);
    }

    // A file below the test's folder, its folders made first.
    void Write(const std::string& relative, const std::string& contents)
    {
        const std::string path = m_dir / relative;
        // The joined path has at least the slash after the temporary folder, so rfind finds one
        // even for a bare file name.
        Velmoran::Testing::MakeFolders(path.substr(0, path.rfind('/')));
        WriteTextFile(path, contents);
    }

    TempDir m_dir;
    RepackPaths m_paths;
    // Zero throughout, so an input reads from channel 0 unless a test says otherwise.
    RepackChannels m_channels{};
    RepackDigests m_digests{};
};

TEST_F(ConverterTest, PassthroughWritesInPiecesOnlyWhereTheTargetTakesThem)
{
    struct Case
    {
        const char* name;
        uint32_t size;
        bool chunked;
        size_t writes;
        uint32_t piece;
    };
    // Pieces of 0x80000 bytes (512 KiB) start at a size of 4 MiB: 0x400000 / 0x80000 gives 8
    // writes, while one byte less goes out in a single write. A target that does not take pieces
    // gets one write at any size, and an empty file gets Open and Close with no write between.
    const Case cases[] = {
        {"5 MiB into a file", 5242880, true, 10, 0x80000},
        {"5 MiB into a target of one write", 5242880, false, 1, 5242880},
        {"4 MiB into a file", 0x400000, true, 8, 0x80000},
        {"just under 4 MiB", 0x3FFFFF, true, 1, 0x3FFFFF},
        {"empty", 0, true, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string bytes = Pattern(c.size);
        Write("in.bin", bytes);
        InstallerProgressBar->Reset();
        RecordingTarget target({.m_chunked = c.chunked});
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, {"in.bin"}, c.size), InstallerStatus());
        std::vector<std::string> expected = {"Open out input=in.bin size=" + std::to_string(c.size) +
                                             " options="};
        for (const std::string& write : Repeated(c.writes, "Write " + std::to_string(c.piece)))
            expected.push_back(write);
        expected.push_back("Close");
        EXPECT_EQ(target.m_calls, expected);
        // Compared as a truth value, so that a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(target.m_closed == bytes);
        // Progress is reported halfway into each piece before it is written, and at its end after.
        ASSERT_EQ(target.m_progressAtWrite.size(), c.writes);
        // With 10 writes the values run 0.05, 0.15 and so on up to 0.95; a single write sees 0.5.
        for (size_t k = 0; k < c.writes; ++k)
            EXPECT_NEAR(target.m_progressAtWrite[k], (k + 0.5) / double(c.writes), 1e-6) << k;
        // An empty input makes no write, so there is no last value to expect of the bar.
        if (c.writes > 0)
        {
            EXPECT_NEAR(InstallerProgressBar->GetLastSent(), 1.0, 1e-6);
        }
    }
}

TEST_F(ConverterTest, AStoredPatchIsCopiedIntoTheTargetAsItIsRead)
{
    const std::string result = Pattern(5242880);
    struct Case
    {
        const char* name;
        std::string patch;
        bool archived;
        bool chunked;
        std::vector<std::string> calls;
        std::string closed;
        const char* error; // the start of the failure's message
    };
    // The size announced is that of the result taken from the patch's header, not the size of the
    // patch file, which is 24 bytes longer.
    const std::string open = "Open out input=in.ptc size=5242880 options=";
    std::vector<std::string> pieces = {open};
    for (const std::string& write : Repeated(10, "Write 524288"))
        pieces.push_back(write);
    pieces.push_back("Close");
    // The result's size in the header rules how much is copied: four bytes beyond it are ignored,
    // and a payload of 1000 bytes plus the 24 of the header is reported as 1024 bytes. Both bad
    // patches are found out before the target is opened, hence their empty call lists.
    const Case cases[] = {
        {"from disk, in pieces", StoredPatch(result), false, true, pieces, result, nullptr},
        {"from an archive, in pieces", StoredPatch(result), true, true, pieces, result, nullptr},
        {"into a target of one write", StoredPatch(result), false, false, {open, "Write 5242880", "Close"}, result, nullptr},
        {"bytes after the result are not copied", StoredPatch(result + "tail", 5242880), true, true, pieces, result,
         nullptr},
        {"small", StoredPatch("abc"), false, true,
         {"Open out input=in.ptc size=3 options=", "Write 3", "Close"}, "abc", nullptr},
        {"shorter than its result", StoredPatch(result.substr(0, 1000), 5242880), false, true, {}, "",
         "Error applying patch in.ptc. (Truncated patch: 1024 bytes.)"},
        {"no header", "PTC", false, true, {}, "", "The source data for a patch file could not be located."},
    };
    int archives = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Archives come before the disk in the lookup, so one left on the channel by an earlier
        // case could answer for the file a disk case writes.
        InstallerState->ResetAfterPass();
        // A new name for each archive, so that making one does not overwrite another that was
        // opened before.
        if (c.archived)
            PushArchive(0, "patch" + std::to_string(++archives) + ".drq", {{"in.ptc", c.patch}});
        else
            Write("in.ptc", c.patch);
        InstallerLocalization->SetSymbol("ErrorApplyingPatch%s", "Error applying patch %s.");
        RecordingTarget target({.m_chunked = c.chunked});
        CopyPatchConverter converter;
        // The listed size of 0 matches none of the results, yet success without a warning is
        // expected: the size check of the passthrough is not made for a copied patch.
        const InstallerStatus status = Run(converter, target, {"in.ptc"}, 0);
        if (c.error)
        {
            EXPECT_EQ(status.m_severity, k_severityError) << status;
            // rfind with position 0 can match just at the start, so this is a prefix test; what
            // follows the prefix in the message is left open.
            EXPECT_EQ(status.m_message.rfind(c.error, 0), 0u) << status;
        }
        else
        {
            EXPECT_EQ(status, InstallerStatus());
        }
        EXPECT_EQ(target.m_calls, c.calls);
        EXPECT_TRUE(target.m_closed == c.closed);
        // A file left behind would let a following archive case pass by reading the disk.
        std::remove((m_dir / "in.ptc").c_str());
    }
}

TEST_F(ConverterTest, PassthroughWarnsOnlyWhenAnExactSizeDiffers)
{
    // The base path "Data\" is put before the input's name to find the file, but the warning names
    // the input without it.
    Write("Data/in.txt", "12345");
    InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
    const std::string mismatch =
        "File size of \"in.txt\" (5 bytes) doesn't match installer file list size (%u bytes). "
        "(PassthroughConverter::Repack)";
    struct Case
    {
        const char* name;
        uint32_t listed;
        bool approximate;
        InstallerStatus expected;
    };
    // Severity 2 is a warning. k_sizeNotGiven gets no special treatment here: it is compared like
    // another number and shows up in the text, so a caller without a size has to mark it as
    // approximate to stay quiet.
    const Case cases[] = {
        {"exact", 5, false, {}},
        {"different", 6, false, {2, FormatToString(mismatch.c_str(), 6u)}},
        {"approximate", 6, true, {}},
        {"not given", k_sizeNotGiven, false, {2, FormatToString(mismatch.c_str(), k_sizeNotGiven)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, {"in.txt"}, c.listed, c.approximate), c.expected);
        EXPECT_EQ(target.m_closed, "12345") << "the copy is kept";
    }
}

TEST_F(ConverterTest, PassthroughGivesUpTheOutputWhenStoppedOrWhenTheTargetFails)
{
    // Exactly 4 MiB, the smallest size that is written in pieces, so that a stop or an error can
    // come with seven of the eight writes still to go.
    Write("in.bin", Pattern(0x400000));
    struct Case
    {
        const char* name;
        const char* failing; // the call that answers an error
        bool cancelAtFirstWrite;
        std::vector<std::string> calls;
        InstallerStatus expected;
    };
    const std::string open = "Open out input=in.bin size=4194304 options=";
    // A stop or a failed write after the first piece ends in Abort, while a failed Open leaves
    // nothing to abort. The failed close has no call list, which means that its calls are not
    // compared and just the count below applies.
    const Case cases[] = {
        {"stop", nullptr, true, {open, "Write 524288", "Abort"}, {4, "Canceled."}},
        {"failed write", "Write", false, {open, "Write 524288", "Abort"}, {3, "disk full"}},
        {"failed open", "Open", false, {open}, {3, "disk full"}},
        {"failed close", "Close", false, {}, {3, "disk full"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        target.m_answer = [&c](const std::string& call)
        {
            // The write itself succeeds; the flag is set while it runs, so the converter has to
            // notice the stop between this piece and the next.
            if (c.cancelAtFirstWrite && call.rfind("Write", 0) == 0)
                InstallerEngine->m_cancelled = true;
            return c.failing && call.rfind(c.failing, 0) == 0 ? InstallerStatus(3, "disk full")
                                                              : InstallerStatus();
        };
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, {"in.bin"}, 0x400000), c.expected);
        if (!c.calls.empty())
        {
            EXPECT_EQ(target.m_calls, c.calls);
        }
        // An opened output is ended once, by Close or by Abort and not by both. That also holds
        // when Close itself fails: no Abort follows it.
        EXPECT_EQ(target.Count("Close") + target.Count("Abort"),
                  c.failing && std::string(c.failing) == "Open" ? 0u : 1u);
        // The flag belongs to the engine and outlives the case; left set, it would stop the next
        // conversion too.
        InstallerEngine->m_cancelled = false;
    }
}

TEST_F(ConverterTest, InputsOfFourGibibytesAreRefusedBeforeTheTargetIsCalled)
{
    const std::string big = m_dir / "big.bin";
    WriteTextFile(big, "");
    // truncate extends the empty file to 2^32 bytes without writing them, so the test needs little
    // disk space. That is one byte more than a 32-bit size can express.
    ASSERT_EQ(::truncate(big.c_str(), int64_t(1) << 32), 0);
    const std::string refusal = "File " + big + " is 4 GB or more. Call us. (%s)";
    PassthroughConverter passthrough;
    OggConverter ogg;
    struct Case
    {
        Converter* converter;
        const char* method;
    };
    // The passthrough makes this check in its own Repack and the Ogg converter in Converter::Load,
    // so the refusals differ in the method they name.
    for (const Case& c : {Case{&passthrough, "PassthroughConverter::Repack"}, Case{&ogg, "Converter::Load"}})
    {
        SCOPED_TRACE(c.method);
        RecordingTarget target({.m_chunked = false});
        EXPECT_EQ(Run(*c.converter, target, {"big.bin"}, 0),
                  InstallerStatus(3, FormatToString(refusal.c_str(), c.method)));
        EXPECT_TRUE(target.m_calls.empty());
    }
}

TEST_F(ConverterTest, WholeBufferOutputsCloseUnlessAStepFailed)
{
    struct Case
    {
        const char* name;
        InstallerStatus write;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"written", {}, {"Open out input=in options=o", "Write 3", "Close"}},
        // A type and creator the volume refused: the bytes are whole, so the file stays.
        {"warning", {2, "no type"}, {"Open out input=in options=o", "Write 3", "Close"}},
        {"failed", {3, "disk full"}, {"Open out input=in options=o", "Write 3", "Abort"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        target.m_answer = [&c](const std::string& call)
        { return call.rfind("Write", 0) == 0 ? c.write : InstallerStatus(); };
        RepackBuffer buffer(3);
        std::memcpy(buffer.Data(), "abc", 3);
        // The write's status comes back unchanged, a warning included. Only severity decides how
        // the output ends: a warning still closes it, an error aborts it.
        EXPECT_EQ(Converter::WriteOutput(target, buffer, "out", "in", "o"), c.write);
        std::vector<std::string> calls = c.calls;
        // The table leaves the size out of the first call, so the full text with the three bytes
        // of "abc" takes its place before the lists are compared.
        calls[0] = "Open out input=in size=3 options=o";
        EXPECT_EQ(target.m_calls, calls);
    }
}

TEST_F(ConverterTest, EmptyFilesDeleteMarkersAndArchiveCopiesNeedTheirTarget)
{
    RecordingTarget target;
    EmptyFileConverter empty;
    // No input is given at all: the output is opened with an empty input name and size 0 and
    // closed without a write.
    EXPECT_EQ(Run(empty, target, {}, 0, false, "Data\\empty"), InstallerStatus());
    EXPECT_THAT(target.m_calls, ElementsAre("Open Data\\empty input= size=0 options=", "Close"));

    target.m_calls.clear();
    DeleteMarkerConverter marker;
    // A RecordingTarget is no archive, so the marker has nowhere to go and the error comes from
    // the target's own base method.
    EXPECT_EQ(Run(marker, target, {}, 0, false, "gone"),
              InstallerStatus(3, "Current target is not an DRQ archive. (RepackTarget::GetDRQArchive)"));

    // An archive copy never falls back on a file on disk of the same name.
    Write("Data/a.txt", "on disk");
    InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
    DarqaCopyConverter copy;
    const InstallerStatus notFound(3, "File Data/a.txt not found. Call us. (Converter::OpenInput)");
    EXPECT_EQ(Run(copy, target, {"a.txt"}, 7), notFound) << "no archive on the channel";
    PushArchive(0, "other.drq", {{"Data\\b.txt", "b"}});
    EXPECT_EQ(Run(copy, target, {"a.txt"}, 7), notFound) << "no archive of the channel holds it";
    EXPECT_TRUE(target.m_calls.empty());
    PushArchive(0, "holder.drq", {{"Data\\a.txt", "archived"}});
    // Once an archive holds the file the error changes from the input's to the target's, which
    // shows that the input is looked up first.
    EXPECT_EQ(Run(copy, target, {"a.txt"}, 7),
              InstallerStatus(3, "Current target is not an DRQ archive. (RepackTarget::DoDRQCopy)"));
}

TEST_F(ConverterTest, InputsComeFromTheNewestArchiveOfTheirChannelThenFromDisk)
{
    Write("Data/a.txt", "disk");
    Write("Data/g.txt", "disk g");
    InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
    PushArchive(0, "first.drq", {{"Data\\a.txt", "first"}});
    PushArchive(0, "second.drq", {{"Data\\a.txt", "second"}});
    PushArchive(3, "three.drq", {{"Data\\other.txt", "x"}});
    {
        // Holds both names: "a.txt" is also in the channel's archives, while "g.txt" has its other
        // copy on disk. That lets the cases tell the global stack from the two other places.
        Velmoran::Testing::MakeArchive(m_dir / "global.drq",
                                  {{"Data\\a.txt", "global"}, {"Data\\g.txt", "global g"}}, {},
                                  {"--method", "none"});
        KFileArchiveHandle handle = nullptr;
        ASSERT_TRUE(KFileOpenArchive((m_dir / "global.drq").c_str(), 100, 0, &handle));
        InstallerState->PushGlobalArchive(handle);
    }
    RepackDigest globalDigest{};
    {
        // The digest comes from the md5sum program run on a file with the same contents as the
        // archive's member. Its output starts with 32 hex digits, and two of them make one of the
        // 16 bytes.
        Write("global.txt", "global");
        const std::string line = Velmoran::Testing::RunProgram({"md5sum", m_dir / "global.txt"}).output;
        for (size_t i = 0; i < 16; ++i)
            globalDigest[i] = uint8_t(std::stoi(line.substr(2 * i, 2), nullptr, 16));
    }
    struct Case
    {
        const char* name;
        const char* path;
        uint32_t channel;
        bool digest;
        const char* expected;
    };
    // The order of the lookup, read from the cases: with an MD5 the global stack can win, then the
    // channel's own archives from the newest to the oldest, then the disk. Channel 3 has an
    // archive without the file and channel 5 has none, and both end at the disk.
    const Case cases[] = {
        {"pushed last wins", "a.txt", 0, false, "second"},
        {"an MD5 lets the global stack win", "a.txt", 0, true, "global"},
        {"the global stack counts only with an MD5", "g.txt", 0, false, "disk g"},
        {"a channel whose archives lack it reads the disk", "a.txt", 3, false, "disk"},
        {"an empty channel reads the disk", "a.txt", 5, false, "disk"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_channels[0] = c.channel;
        m_digests[0] = c.digest ? globalDigest : RepackDigest{};
        RecordingTarget target;
        PassthroughConverter converter;
        // The size is marked approximate because the contents differ in length from case to case;
        // otherwise the mismatch with 0 would turn success into a warning.
        EXPECT_EQ(Run(converter, target, {c.path}, 0, true).m_severity, k_severitySuccess);
        EXPECT_EQ(target.m_closed, c.expected);
    }
}

TEST_F(ConverterTest, PreloadingLooksOnlyInTheArchivesOfAChannelThatHasSome)
{
    Write("Data/a.txt", "disk");
    InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
    PushArchive(3, "first.drq", {{"Data\\other.txt", "x"}});
    PushArchive(3, "second.drq", {{"Data\\held.txt", "y"}});
    const RepackDigest none{};
    // An input without a name asks for nothing and succeeds, even though the channel has archives
    // that could be searched.
    EXPECT_EQ(Converter::Preload("", none, InstallerState->GetArchiveStack(3)), InstallerStatus());
    EXPECT_EQ(Converter::Preload("held.txt", none, InstallerState->GetArchiveStack(3)), InstallerStatus());
    EXPECT_EQ(Converter::Preload("a.txt", none, InstallerState->GetArchiveStack(5)), InstallerStatus())
        << "from disk";
    // The file on disk plays no part: the failure is that of the last archive tried, the first pushed.
    const InstallerStatus missing = Converter::Preload("a.txt", none, InstallerState->GetArchiveStack(3));
    EXPECT_EQ(missing.m_severity, k_severityError);
    EXPECT_THAT(missing.m_message, ::testing::HasSubstr("first.drq"));
}

// A streaming layer stand-in whose archive's chunks come in after a number of polls.
struct StreamedArchive
{
    // The hooks below are lambdas without captures, so what they read and note has to be static. A
    // test sets these values anew for each case, as the poll count goes on from one conversion to
    // the next.
    static inline std::string s_archive;
    static inline int s_pendingPolls = 0;
    static inline int s_polls = 0;
    static inline int s_cancelAtPoll = 0;
    static inline std::string s_rangeName;

    static const Velmoran::StreamingHooks* Hooks()
    {
        static const Velmoran::StreamingHooks s_hooks = {
            .isInitialized = [] { return true; },
            .isStreamedPath = [](const char* path) { return s_archive == path; },
            .getStreamedRangeState = [](const char*, uint64_t, uint32_t, const char* name,
                                        uint32_t) -> int32_t
            {
                s_rangeName = name;
                // The count goes up before the comparison and is at least 1 here, so a value of 0
                // means that no poll cancels.
                if (++s_polls == s_cancelAtPoll)
                    InstallerEngine->m_cancelled = true;
                // With 2 pending polls, the first and second answer pending and the third answers
                // local.
                return s_polls > s_pendingPolls ? Velmoran::k_rangeLocal : Velmoran::k_rangePending;
            }};
        return &s_hooks;
    }
};

TEST_F(ConverterTest, AStreamedArchiveIsReadOnlyOnceItsChunksAreLocal)
{
    InstallerLocalization->SetSymbol("InstallationHalted", "Halted.");
    PushArchive(0, "streamed.drq", {{"Data\\a.txt", "streamed"}});
    InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
    // The hook compares the whole path, so this must be spelled exactly as PushArchive opened it.
    StreamedArchive::s_archive = m_dir / "streamed.drq";
    struct Case
    {
        const char* name;
        int pendingPolls;
        int cancelAtPoll;
        InstallerStatus expected;
        size_t sleeps;
    };
    // A sleep follows each pending poll: two pending polls make two sleeps. In the last case the
    // third poll sets the cancel flag, so the wait ends after two sleeps, with the text for a
    // halted installation rather than the one for a cancelled one.
    const Case cases[] = {
        {"local at once", 0, 0, {}, 0},
        {"two polls pending", 2, 0, {}, 2},
        {"stopped while waiting", 1000, 3, {4, "Halted."}, 2},
    };
    Velmoran::InstallStreamingHooks(StreamedArchive::Hooks());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StreamedArchive::s_polls = 0;
        StreamedArchive::s_pendingPolls = c.pendingPolls;
        StreamedArchive::s_cancelAtPoll = c.cancelAtPoll;
        InstallerEngine->m_cancelled = false;
        // Takes the place of the real wait and notes the length of the sleeps, so the case of 1000
        // pending polls takes no time and the intervals can be compared.
        Velmoran::Testing::FakeWaitClock clock;
        RecordingTarget target;
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, {"a.txt"}, 8), c.expected);
        EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(c.sleeps, 100));
        EXPECT_EQ(StreamedArchive::s_rangeName, "Data\\a.txt");
        EXPECT_EQ(target.m_closed, c.expected.m_severity == 0 ? "streamed" : "");
    }
    // The hooks are installed for the whole process; later tests would otherwise have their
    // archives checked against this one.
    Velmoran::InstallStreamingHooks(nullptr);
    InstallerEngine->m_cancelled = false;
}

TEST_F(ConverterTest, DiskInputsStayBelowTheInstallFolderUnlessAbsolute)
{
    Write("outside.txt", "outside");
    const std::string absolute = ToInternalPath(m_dir / "outside.txt");
    Velmoran::Testing::MakeFolders(m_dir / "G");
    // The install folder moves one level down, which puts outside.txt beside it rather than in it.
    InstallerState->m_installPath = ToInternalPath(m_dir / "G/");
    struct Case
    {
        const char* name;
        std::string base;
        std::string path;
        int32_t severity;
    };
    // An absolute path may name a file outside the install folder. A relative one may not climb
    // out, whether the ".." stands in the input or in the base path, since the two are joined
    // before the lookup.
    const Case cases[] = {
        {"absolute, as the planner writes it", "", absolute, k_severitySuccess},
        {"out through the path", "", "..\\outside.txt", k_severityError},
        {"out through the base", "..\\", "outside.txt", k_severityError},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstallerState->m_string[InstallerState::k_basePath] = c.base;
        RecordingTarget target;
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, {c.path}, 7).m_severity, c.severity);
        EXPECT_EQ(target.m_closed, c.severity == k_severitySuccess ? "outside" : "");
    }
}

// The whole-file converters read their inputs from disk here, by absolute paths.
class WholeFileConverterTest : public ConverterTest
{
protected:
    void SetUp() override
    {
        ConverterTest::SetUp();
        // The fixtures are made by external programs; an assertion in SetUp keeps the test body
        // from running without them.
        ASSERT_TRUE(FixtureSet::Patches().Generated()) << "bsdiff, bspatch or the converter failed";
        ASSERT_TRUE(FixtureSet::Sounds().Generated()) << "sox, oggenc or oggdec failed";
        InstallerLocalization->SetSymbol("ErrorApplyingPatch%s", "Error applying patch %s.");
        FaultInjectingFileLayer::Install();
        // The hook just takes notes and returns false for every request. It keeps the size a read
        // asked for, not what it got, so a large request counts even on a short file.
        FaultInjectingFileLayer::SetHook(
            [this](const Velmoran::File::FileStackRequest& request, int32_t*)
            {
                if (request.operation == Velmoran::File::k_opOpen && request.path)
                    m_opened.push_back(request.path);
                if ((request.operation == Velmoran::File::k_opRead ||
                     request.operation == Velmoran::File::k_opReadAt) &&
                    request.count != nullptr)
                    m_largestRead = std::max(m_largestRead, *request.count);
                return false;
            });
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture, so it has to go before the fixture does.
        FaultInjectingFileLayer::Disarm();
        ConverterTest::TearDown();
    }

    // Gives the path of one file of a fixture pair. For "edits", file 0 is the old file, 1 the new
    // one, and 2 and 3 are patches between them. An unknown pair fails the test and returns an
    // empty path instead of following a null pointer.
    static std::string Patch(const std::string& pair, size_t file)
    {
        const FixtureSet::Entry* entry = FixtureSet::Patches().Find(pair);
        EXPECT_NE(entry, nullptr) << pair;
        return entry ? FixtureSet::Patches().Path(entry->m_files[file]) : "";
    }
    static std::string Sound(const std::string& name, size_t file)
    {
        const FixtureSet::Entry* entry = FixtureSet::Sounds().Find(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry ? FixtureSet::Sounds().Path(entry->m_files[file]) : "";
    }
    // Compares whole path strings, so the caller has to pass the native form in which the file is
    // opened, not the internal one.
    size_t Opens(const std::string& path) const { return std::count(m_opened.begin(), m_opened.end(), path); }
    // The closed output written to a file, for cmp.
    std::string Saved(const RecordingTarget& target)
    {
        // One name for all calls: a second call overwrites the first one's file, so compare before
        // saving again.
        const std::string path = m_dir / "closed.out";
        WriteTextFile(path, target.m_closed);
        return path;
    }
    size_t RetryLines() const
    {
        return Velmoran::Testing::CountOccurrences(InstallLog->GetLines(), "Error encountered. Retrying: ");
    }

    std::vector<std::string> m_opened;
    // The most bytes one read of a file asked for.
    uint32_t m_largestRead = 0;
};

TEST_F(WholeFileConverterTest, APatchChainReadsTheSourceOnlyForItsFirstPatch)
{
    // identical: old to old; edits: old to new. The second patch applies to the first one's result.
    const std::string old = Patch("edits", 0);
    for (const bool archived : {false, true})
    {
        SCOPED_TRACE(archived ? "source archived, with its CRC" : "source on disk");
        m_opened.clear();
        std::string input0 = ToInternalPath(old);
        if (archived)
        {
            PushArchive(0, "source.drq", {{"Data\\old.bin", ReadTextFile(old)}});
            InstallerState->m_string[InstallerState::k_basePath] = "Data\\";
            // The archived run names the source relative to the base path, while the patches keep
            // their absolute paths and move to channel 1, where nothing was pushed.
            input0 = "old.bin";
            m_channels[1] = m_channels[2] = 1;
        }
        RecordingTarget target;
        PatchConverter converter;
        EXPECT_EQ(Run(converter, target,
                      {input0, ToInternalPath(Patch("identical", 2)), ToInternalPath(Patch("edits", 3))}, 0),
                  InstallerStatus());
        EXPECT_TRUE(Velmoran::Testing::SameFiles(Saved(target), Patch("edits", 1)));
        // One open for two patches: the second patch takes the first one's result from memory or a
        // temporary file, not from the source again. With the source archived, the file on disk is
        // not opened at all.
        EXPECT_EQ(Opens(old), archived ? 0u : 1u);
        // The target is told input 0 as the origin of the output, although the last bytes came
        // through the patches.
        EXPECT_EQ(target.Count("Open out input=" + input0), 1u);
    }
}

TEST_F(WholeFileConverterTest, PatchesThatCarryTheirResultNeedNoSource)
{
    const std::string payload = "the whole new file";
    Write("stored.ptc", StoredPatch(payload));
    const std::string missing = m_dir / "no-such-source";

    RecordingTarget target;
    PatchConverter patch;
    // The missing source causes neither an error nor a warning, because the stored patch replaces
    // whatever stood before it in the chain.
    EXPECT_EQ(Run(patch, target, {ToInternalPath(missing), "stored.ptc"}, 0), InstallerStatus());
    EXPECT_EQ(target.m_closed, payload);
    EXPECT_EQ(Opens(missing), 0u) << "input 0 is not read at all";

    CopyPatchConverter copy;
    target.m_calls.clear();
    EXPECT_EQ(Run(copy, target, {"stored.ptc"}, 0), InstallerStatus());
    EXPECT_EQ(target.m_closed, payload);

    target.m_calls.clear();
    const std::string difference = Patch("edits", 2);
    // The same converter that copies a stored result refuses a difference patch, since it has no
    // input to apply it to. The message names the patch and the output in native form, so
    // "Data\new.bin" appears as "Data/new.bin".
    EXPECT_EQ(Run(copy, target, {ToInternalPath(difference)}, 0, false, "Data\\new.bin"),
              InstallerStatus(3, "The source data for a patch file could not be located. (Patch: \"" +
                                     difference +
                                     "\". Output: \"Data/new.bin\".) (CopyPatchConverter::Repack)"));
    EXPECT_TRUE(target.m_calls.empty());
    EXPECT_EQ(RetryLines(), 0u) << "a patch that needs its source is not retried";
}

TEST_F(WholeFileConverterTest, ALargeResultIsWrittenInPiecesAsItIsMadeAndABadPatchWritesNothing)
{
    const uint32_t size = 5242880;
    // The source is 5242880 bytes and the result four more for "tail", which makes ten pieces of
    // 524288 bytes and a last write of 4.
    const std::string source = Pattern(size);
    const std::string expected = AddedOne(source);
    const auto container = [&](uint32_t x) { return AddOnePatch(source, x); };
    Write("old.bin", source);
    Write("good.ptc", container(size));
    // The first entry claims more of the diff block than there is: found before anything is made.
    Write("bad.ptc", container(size + 1));
    std::vector<std::string> pieces = {"Open out input=old.bin size=5242884 options="};
    for (const std::string& write : Repeated(10, "Write 524288"))
        pieces.push_back(write);
    pieces.push_back("Write 4");
    pieces.push_back("Close");
    struct Case
    {
        const char* name;
        const char* patch;
        bool chunked;
        std::vector<std::string> calls;
        // Whether the patch and the source are read whole or in pieces of at most a window.
        bool readWhole;
    };
    // How the target takes its output does not change how the inputs are read: even the single
    // write of 5242884 bytes is made from reads of at most 64 KiB. The bad patch has an empty call
    // list because it fails before Open.
    const Case cases[] = {
        {"into a file", "good.ptc", true, pieces, false},
        {"into a target of one write", "good.ptc", false, {pieces.front(), "Write 5242884", "Close"}, false},
        {"a bad patch", "bad.ptc", true, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target({.m_chunked = c.chunked});
        PatchConverter converter;
        // A maximum only grows, so it starts from zero for each case; otherwise one case's large
        // read would count against the next.
        m_largestRead = 0;
        const InstallerStatus status = Run(converter, target, {"old.bin", c.patch}, 0);
        EXPECT_EQ(target.m_calls, c.calls);
        if (c.readWhole)
            EXPECT_GE(m_largestRead, size);
        else
            EXPECT_LE(m_largestRead, 0x10000u) << "a 64 KiB window";
        if (c.calls.empty())
        {
            EXPECT_EQ(status.m_severity, k_severityError) << status;
            EXPECT_NE(status.m_message.find("(PTCApply_BSDiff flunked.)"), std::string::npos) << status;
        }
        else
        {
            EXPECT_EQ(status, InstallerStatus());
            EXPECT_TRUE(target.m_closed == expected);
        }
    }
}

// Every road of a large file through the converters holds pieces of it, never the whole: a chain's
// middle result goes to a file of the temporary data folder, an Ogg Vorbis stream (alone or as a
// patch's payload) is read by position as it decodes, and each result reaches the target 512 KiB
// at a time. The fault layer sees every read of the inputs and of the middle result.
TEST_F(WholeFileConverterTest, EveryRoadReadsAndWritesALargeFileInPieces)
{
    const uint32_t size = 5242880;
    const std::string source = Pattern(size);
    const std::string once = AddedOne(source);
    Write("old.bin", source);
    Write("first.ptc", AddOnePatch(source, size));
    // Made against the first patch's result, which is four bytes longer than the source. The chain
    // works only if the middle result is complete, since the header holds its CRC and its size.
    Write("second.ptc", AddOnePatch(once, size + 4));
    const std::string stream = ReadTextFile(Sound("long", 0));
    ASSERT_GT(stream.size(), 0x10000u) << "the stream must span more than a window";
    const std::string wave = ReadTextFile(Sound("long", 1));
    std::string header(k_ptcHeaderSize, '\0');
    // Four bytes are enough to mark the kind; the loop below puts the decoded size at offset 12.
    // The payload is the Ogg stream, but the size stated is that of the wave file it becomes.
    const uint8_t fields[] = {24, 0, k_ptcVersion, k_ptcOgg};
    std::memcpy(header.data(), fields, sizeof fields);
    for (int k = 0; k < 4; ++k)
        header[12 + k] = char(uint32_t(wave.size()) >> (8 * k));
    Write("sound.ptc", header + stream);
    PatchConverter patch;
    OggConverter ogg;
    CopyPatchConverter copy;
    struct Case
    {
        const char* name;
        Converter& converter;
        RepackPaths inputs;
        std::string result;
    };
    // The final result of the chain is eight bytes longer than the source, four from each patch.
    // The second case names a source that does not exist, as an Ogg payload carries its whole
    // result just as a stored one does.
    const Case cases[] = {
        {"a chain of two patches", patch, {"old.bin", "first.ptc", "second.ptc"}, AddedOne(once)},
        {"an Ogg Vorbis payload in a patch", patch, {"no-such-source", "sound.ptc"}, wave},
        {"an Ogg Vorbis payload in a copied patch", copy, {"sound.ptc"}, wave},
        {"an Ogg Vorbis stream", ogg, {ToInternalPath(Sound("long", 0))}, wave},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        m_largestRead = 0;
        EXPECT_EQ(Run(c.converter, target, c.inputs, 0), InstallerStatus());
        EXPECT_TRUE(target.m_closed == c.result) << target.m_closed.size() << " bytes";
        // 64 KiB, the number itself: a window grown by mistake must not pass unseen.
        EXPECT_LE(m_largestRead, 0x10000u);
        for (const std::string& call : target.m_calls)
        {
            if (call.rfind("Write ", 0) == 0)
            {
                // The number starts after the six characters of "Write ".
                EXPECT_LE(std::stoul(call.substr(6)), 0x80000u) << call;
            }
        }
        EXPECT_EQ(target.Count("Open "), 1u);
        EXPECT_EQ(target.Count("Close"), 1u);
    }
}

// A fork target takes its output in pieces too: the data fork's trailer is known at its end.
TEST_F(WholeFileConverterTest, ALargeFileReachesAForkInPieces)
{
    const std::string contents = Pattern(5242880);
    Write("DF.big", contents);
    Velmoran::Testing::TargetRun run;
    // Created with new and not deleted here: ReleaseTarget ends the test's use of it. The steps
    // depend on each other in this order: conflict check, creation of the objects, Repack,
    // release, and Resolve before the result is read at its final place.
    ForkTarget* target = new ForkTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal);
    ASSERT_EQ(target->ConflictCheckFile("big"), InstallerStatus());
    ASSERT_TRUE(run.CreateObjects());
    m_paths = {ToInternalPath(m_dir / "DF.big")};
    PassthroughConverter converter;
    m_largestRead = 0;
    EXPECT_EQ(converter.Repack(*target, {.m_inputPath = m_paths,
                                         .m_inputChannel = m_channels,
                                         .m_inputMD5 = m_digests,
                                         .m_to = "big",
                                         .m_options = "",
                                         .m_listedSize = uint32_t(contents.size()),
                                         .m_listedSizeIsApproximate = false}),
              InstallerStatus());
    // 512 KiB, the number itself (the whole file in one read before).
    EXPECT_LE(m_largestRead, 0x80000u);
    EXPECT_EQ(target->ReleaseTarget(), InstallerStatus());
    ASSERT_TRUE(run.Resolve());
    // Shows that pieces written to the fork come together in order, since neighbouring pieces of
    // the pattern differ.
    EXPECT_TRUE(ReadTextFile(run.Path("big")) == contents);
}

TEST_F(WholeFileConverterTest, AFailedPatchInAChainIsSkippedWithAWarningThatNamesIt)
{
    const std::string payload = "the whole new file";
    Write("stored.ptc", StoredPatch(payload));
    // The difference applies to "edits" old file; its new file has another size and CRC.
    const std::string wrongSource = ToInternalPath(Patch("edits", 1));
    const std::string difference = ToInternalPath(Patch("edits", 3));

    RecordingTarget target;
    PatchConverter converter;
    // The chain can go on because the stored patch after the failed one needs no source. The
    // result is therefore whole, and the failure is lowered to a warning.
    const InstallerStatus result = Run(converter, target, {wrongSource, difference, "stored.ptc"}, 0);
    EXPECT_EQ(result.m_severity, k_severityWarning) << result;
    EXPECT_EQ(result.m_message.rfind("Patch \"" + Patch("edits", 3) + "\" of \"out\" failed and the patches after "
                                     "it went on: ", 0), 0u) << result;
    EXPECT_NE(result.m_message.find("(PatchConverter::Repack)"), std::string::npos) << result;
    EXPECT_EQ(target.m_closed, payload) << "the chain went on to the stored patch";

    // The last patch failing fails the output, and nothing is written.
    target.m_calls.clear();
    // The same patches the other way round: with the difference last, no later patch can make up
    // for it, so the good result of the stored one is dropped as well.
    const InstallerStatus last = Run(converter, target, {wrongSource, "stored.ptc", difference}, 0);
    EXPECT_EQ(last.m_severity, k_severityError) << last;
    EXPECT_TRUE(target.m_calls.empty());
}

TEST_F(WholeFileConverterTest, OggStreamsBecomeWaveFilesAndAFailedDecodeWritesNothing)
{
    RecordingTarget target;
    OggConverter converter;
    EXPECT_EQ(Run(converter, target, {ToInternalPath(Sound("stereo", 0))}, 0), InstallerStatus());
    EXPECT_TRUE(Velmoran::Testing::SameFiles(Saved(target), Sound("stereo", 1)));

    target.m_calls.clear();
    const std::string junk = ToInternalPath(Sound("junk", 0));
    const InstallerStatus result = Run(converter, target, {junk}, 0);
    EXPECT_EQ(result.m_severity, k_severityError);
    RepackBuffer decoded;
    const std::string stream = ReadTextFile(Sound("junk", 0));
    // The expected status comes from decoding the same bytes directly, so the test holds whatever
    // the decoder's wording is, and shows that the converter passes it on unchanged.
    EXPECT_EQ(result, InstallerDecompressOgg(reinterpret_cast<const uint8_t*>(stream.data()),
                                             uint32_t(stream.size()), decoded))
        << "the decoder's own message";
    EXPECT_TRUE(target.m_calls.empty());
    // A failed decode is tried once more with the input opened again, which leaves one retry line
    // in the log. A patch that lacks its source, by contrast, is given up at once.
    EXPECT_EQ(Opens(Sound("junk", 0)), 2u) << "tried twice";
    EXPECT_EQ(RetryLines(), 1u);
}

TEST_F(ConverterTest, ATypeTheVolumeCannotKeepLeavesTheWholeOutputWithoutAWarning)
{
    const std::string payload = "typed bytes";
    Write("stored.ptc", StoredPatch(payload));

    Velmoran::Testing::TargetRun run;
    // A volume without user attributes cannot keep the type and creator.
    const Velmoran::Testing::ScopedMount ram("ramfs", run.Path("ram"));
    ASSERT_TRUE(ram.IsMounted()) << "mounting ramfs needs root";
    FileTarget* target = new FileTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal);
    ASSERT_EQ(target->ConflictCheckFile("ram\\typed.bin"), InstallerStatus());
    ASSERT_TRUE(run.CreateObjects());
    // A stored patch keeps the conversion itself simple, so a warning could only come from the
    // type and creator in the options, four characters each after the slash.
    m_paths = {ToInternalPath(m_dir / "stored.ptc")};
    CopyPatchConverter converter;
    const InstallerStatus result = converter.Repack(*target, {.m_inputPath = m_paths,
                                                              .m_inputChannel = m_channels,
                                                              .m_inputMD5 = m_digests,
                                                              .m_to = "ram\\typed.bin",
                                                              .m_options = "type_and_creator/APPLOrh!",
                                                              .m_listedSize = 0,
                                                              .m_listedSizeIsApproximate = false});
    // Plain success, not severity 2: the type that could not be kept is passed over in silence,
    // and the bytes read back at the end are complete.
    EXPECT_EQ(result, InstallerStatus());
    EXPECT_EQ(target->ReleaseTarget(), InstallerStatus());
    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ(ReadTextFile(run.Path("ram/typed.bin")), payload);
}

} // namespace
