// Streamed opens and their ".part" files: the format on disk (checked with xxd, stat and dd), the
// rebuilding of foreign or damaged files, the lock that keeps two processes apart, the order in
// which chunks reach the disk, and the segments a range splits into.

#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/Streaming.h"
#include "core/String.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/streaming/ManifestFixture.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

using Streaming::RecordRef;
namespace Storage = Streaming::Storage;

constexpr uint32_t k_block = 16384;

std::vector<std::string> Errors()
{
    return StreamingErrors();
}

std::string Output(const std::vector<std::string>& argv)
{
    return RunProgram(argv).output;
}

std::string FileSize(const std::string& path)
{
    return Output({"stat", "-c", "%s", path});
}

// Bytes of a file as xxd shows them, one plain hex string.
std::string Hex(const std::string& path, int64_t offset, int64_t length)
{
    std::string text = Output({"xxd", "-p", "-s", std::to_string(offset), "-l", std::to_string(length), path});
    std::erase(text, '\n');
    return text;
}

// The bytes dd copies out of the file.
std::string Extract(const std::string& path, int64_t offset, int64_t length)
{
    return Output({"dd", "if=" + path, "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(offset),
                   "count=" + std::to_string(length), "status=none"});
}

std::string Source(size_t size, int seed)
{
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return bytes;
}

// The data position of a table entry, as Python's struct reads it.
uint64_t LoadPosition(const std::string& part, uint32_t index)
{
    std::string text = Output({"python3", "-c",
                               "import struct,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "print(struct.unpack_from('<Q',d,52+20*int(sys.argv[2])+4)[0])\n",
                               part, std::to_string(index)});
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Runs Python with the script and writes what it prints (bytes) to the path.
void WriteWithPython(const std::string& path, const std::string& script, const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> argv = {"python3", "-c", "import struct,sys\n" + script + "\nopen(sys.argv[1],'wb').write(data)\n",
                                     path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(RunProgram(argv).status, 0) << script;
}

// Puts the process's ".part" name counter back where it was when it goes.
class NameCounterKept
{
public:
    NameCounterKept() : m_counter(Streaming::PartFile::NameCounter()) {}
    NameCounterKept(const NameCounterKept&) = delete;
    NameCounterKept& operator=(const NameCounterKept&) = delete;
    ~NameCounterKept() { Streaming::PartFile::SetNameCounterForTesting(m_counter); }

private:
    uint32_t m_counter;
};

class PartStorageTest : public ::testing::Test
{
protected:
    PartStorageTest()
    {
        // Below the streaming layer, so that it sees what the layer sends down.
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::Disarm();
        char saved[1024] = "";
        EXPECT_TRUE(File::GetWorkingDirectory(saved, sizeof saved));
        m_saved = saved;
        MakeFolders(m_game / "Data");
        SetErrorChain(nullptr);
    }
    ~PartStorageTest() override
    {
        FaultInjectingFileLayer::Disarm();
        Streaming::ShutdownStreamingLayer();
        EXPECT_TRUE(File::SetWorkingDirectory(m_saved.c_str()));
        SetErrorChain(nullptr);
    }

    // A manifest of the files, each "name size [flags [version]]".
    void Start(const std::vector<std::string>& files)
    {
        std::string manifest;
        for (const std::string& line : files)
        {
            std::vector<std::string> fields;
            size_t at = 0;
            for (size_t next; (next = line.find(' ', at)) != std::string::npos; at = next + 1)
                fields.push_back(line.substr(at, next - at));
            fields.push_back(line.substr(at));
            manifest += "file=Data/" + fields[0] + "\nsize=" + fields[1] + "\n";
            if (fields.size() > 2)
                manifest += "flags=" + fields[2] + "\n";
            manifest += "fileversion=" + (fields.size() > 3 ? fields[3] : std::string("v1")) + "\n";
        }
        WriteTextFile(m_game / "Orh.mfil", manifest);
        ASSERT_TRUE(Streaming::InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));
    }
    void Restart(const std::vector<std::string>& files)
    {
        Streaming::ShutdownStreamingLayer();
        Start(files);
    }

    std::string Path(const std::string& name) const { return m_game / ("Data/" + name); }
    // The ".part" name the file gets now (it carries the process's counter once that grew).
    std::string PartPath(const std::string& name) const
    {
        std::string part;
        EXPECT_TRUE(Streaming::PartFile::MakePartName(Path(name).c_str(), "part", &part));
        return part;
    }

    File::FileHandle* Open(const std::string& name, uint32_t mode = File::k_modeReadExisting)
    {
        File::FileHandle* handle = nullptr;
        EXPECT_TRUE(File::Open(Path(name).c_str(), mode, &handle)) << name;
        return handle;
    }

    static RecordRef RecordOf(File::FileHandle* handle)
    {
        auto* info = Streaming::StreamedInfoOf(handle);
        return info ? info->record : nullptr;
    }

    // Hands the chunk of the source over as downloaded bytes, as the downloader does.
    static bool Deliver(File::FileHandle* handle, const std::string& source, uint32_t index)
    {
        const int64_t offset = int64_t{index} * k_block;
        uint32_t count = static_cast<uint32_t>(std::min<int64_t>(k_block, int64_t(source.size()) - offset));
        return File::WriteAt(handle, source.data() + offset, offset, &count, 0x80);
    }

    // What a read that never waits finds: the bytes, or nullopt when a piece is not local.
    static std::optional<std::string> ReadLocal(File::FileHandle* handle, int64_t offset, uint32_t length)
    {
        std::string bytes(length, 0);
        uint32_t count = length;
        if (!File::ReadAt(handle, bytes.data(), offset, &count, 0x82))
            return std::nullopt;
        bytes.resize(count);
        return bytes;
    }

    TempDir m_game;
    std::string m_saved;
};

TEST_F(PartStorageTest, NewPartFilesHoldAHeaderAndAnEmptyTable)
{
    Start({"x.drq 40000", "empty.dat 0", "small.dat 16385"});
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(File::IsStreamed(handle));
    EXPECT_EQ(File::GetHandleFileInfoPtr(handle)->size, 40000);
    const std::string part = PartPath("x.drq");
    EXPECT_EQ(FileSize(part), "112\n");
    // version 2, "v1", flags 0, size 40000, block size 16384, then three zero entries
    EXPECT_EQ(Hex(part, 0, 52), "02000000" "7631" + std::string(60, '0') + "00000000" "409c000000000000" "00400000");
    EXPECT_EQ(Hex(part, 52, 60), std::string(120, '0'));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_FALSE(std::filesystem::exists(Path("x.drq"))) << "the real file is never made";

    File::FileHandle* empty = Open("empty.dat");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(FileSize(PartPath("empty.dat")), "52\n");
    EXPECT_TRUE(File::Close(empty));

    // The last chunk of a file fills a whole slot, however short it is.
    const std::string source = Source(16385, 3);
    File::FileHandle* small = Open("small.dat");
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(Deliver(small, source, 1));
    EXPECT_TRUE(File::Close(small));
    EXPECT_EQ(FileSize(PartPath("small.dat")), std::to_string(52 + 40 + k_block) + "\n");
    EXPECT_EQ(Extract(PartPath("small.dat"), 92, 1), source.substr(16384));
}

TEST_F(PartStorageTest, ChunksTakeSlotsInArrivalOrderAndSurviveARestart)
{
    Start({"x.drq 40000"});
    const std::string source = Source(40000, 1);
    WriteTextFile(m_game / "source", source);
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Deliver(handle, source, 2));
    EXPECT_TRUE(Deliver(handle, source, 0));
    EXPECT_TRUE(Deliver(handle, source, 0)) << "a chunk that arrives twice is stored once";
    EXPECT_TRUE(File::Close(handle));
    const std::string part = PartPath("x.drq");
    EXPECT_EQ(FileSize(part), std::to_string(112 + 2 * k_block) + "\n");
    EXPECT_EQ(Hex(part, 52, 60), "03000000" "7040000000000000" "0000000000000000"
                                 "00000000" "0000000000000000" "0000000000000000"
                                 "03000000" "7000000000000000" "0000000000000000");
    EXPECT_EQ(Output({"sh", "-c",
                      "dd if=\"$1\" iflag=skip_bytes,count_bytes skip=112 count=7232 status=none | "
                      "cmp -n 7232 -i 0:32768 - \"$2\" && echo same",
                      "sh", part, m_game / "source"}),
              "same\n");
    EXPECT_EQ(Extract(part, 16496, k_block), source.substr(0, k_block));

    Restart({"x.drq 40000"});
    handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Storage::ChunkStates(RecordOf(handle)), (std::vector<uint32_t>{3, 0, 3}));
    EXPECT_EQ(ReadLocal(handle, 0, k_block), source.substr(0, k_block));
    EXPECT_EQ(ReadLocal(handle, 32768, 7232), source.substr(32768));
    EXPECT_EQ(ReadLocal(handle, 16000, 1000), std::nullopt) << "chunk 1 is missing";
    std::string zeros(1000, 'x');
    uint32_t count = 1000;
    EXPECT_TRUE(File::ReadAt(handle, zeros.data(), 16000, &count, 0x80));
    EXPECT_EQ(zeros, source.substr(16000, 384) + std::string(616, '\0'));
    EXPECT_TRUE(File::Close(handle));
}

// The header and table of a ".part" file that does not match the manifest, or whose positions
// would serve its own header, table or another chunk's slot as data, are rebuilt empty; one with
// an empty slot between its stored ones keeps them.
TEST_F(PartStorageTest, ForeignOrDamagedPartFilesAreRebuilt)
{
    const std::string header = "header=lambda fmt=2,ver=b'v1',size=40000,block=16384: "
                               "struct.pack('<I32sIqI',fmt,ver,0,size,block)\n"
                               "entry=lambda stored,pos: struct.pack('<IQQ',stored,pos,0)\n";
    struct Case
    {
        const char* name;
        std::string script; // fills `data`
        bool kept;          // chunk 0 stays stored
        int64_t length;     // of the ".part" afterwards
    };
    const int64_t one = 112 + k_block;
    const std::vector<Case> cases = {
        {"51 bytes", "data=header()[:51]", false, 112},
        {"format 1", "data=header(fmt=1)+bytes(60)", false, 112},
        {"other size", "data=header(size=40001)+bytes(60)", false, 112},
        {"block size 0", "data=header(block=0)+bytes(60)", false, 112},
        {"other version text", "data=header(ver=b'v2')+bytes(60)", false, 112},
        {"shorter than its slots", "data=header()+entry(3,112)+bytes(40)+bytes(100)", false, 112},
        {"header as data", "data=header()+entry(3,0)+bytes(40)+bytes(16384)", false, 112},
        {"table as data", "data=header()+entry(3,52)+bytes(40)+bytes(16384)", false, 112},
        {"unaligned", "data=header()+entry(3,113)+bytes(40)+bytes(16384)", false, 112},
        {"past the end", "data=header()+entry(3,112+16384)+bytes(40)+bytes(16384)", false, 112},
        {"shared slot", "data=header()+entry(3,112)+entry(3,112)+bytes(20)+bytes(32768)", false, 112},
        {"valid", "data=header()+entry(3,112)+bytes(40)+bytes(range(256))*64", true, one},
        {"stored flag 7", "data=header()+entry(7,112)+bytes(40)+bytes(range(256))*64", true, one},
        {"longer is cut back", "data=header()+entry(3,112)+bytes(40)+bytes(range(256))*64+bytes(500)", true, one},
        // What a give-back leaves when its refetch never came: an empty slot before a stored one.
        {"a hole before its slot", "data=header()+entry(3,112+16384)+bytes(40)+bytes(16384)+bytes(range(256))*64",
         true, one + k_block},
        {"more holes than chunks", "data=header()+entry(3,112+4*16384)+bytes(40)+bytes(4*16384)+bytes(range(256))*64",
         false, 112},
    };
    std::string expected;
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 256; ++c)
            expected += static_cast<char>(c);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Streaming::ShutdownStreamingLayer();
        std::filesystem::remove_all(m_game / "Data");
        MakeFolders(m_game / "Data");
        WriteWithPython(PartPath("x.drq"), header + c.script);
        Start({"x.drq 40000"});
        File::FileHandle* handle = Open("x.drq");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(FileSize(PartPath("x.drq")), std::to_string(c.length) + "\n");
        std::optional<std::string> chunk = ReadLocal(handle, 0, k_block);
        if (c.kept)
            EXPECT_EQ(chunk, expected);
        else
        {
            EXPECT_EQ(chunk, std::nullopt);
            EXPECT_EQ(Hex(PartPath("x.drq"), 52, 60), std::string(120, '0'));
        }
        EXPECT_TRUE(File::Close(handle));
    }
}

// The empty slots a ".part" file was read with take the next chunks that arrive, lowest first;
// then the file grows.
TEST_F(PartStorageTest, EmptySlotsTakeTheNextChunksBeforeTheFileGrows)
{
    const std::string source = Source(40000, 9);
    WriteTextFile(m_game / "tail", source.substr(2 * k_block));
    WriteWithPython(PartPath("x.drq"),
                    "t=open(sys.argv[2],'rb').read()\n"
                    "data=struct.pack('<I32sIqI',2,b'v1',0,40000,16384)+bytes(40)+struct.pack('<IQQ',3,112+2*16384,0)"
                    "+bytes(2*16384)+t+bytes(16384-len(t))",
                    {m_game / "tail"});
    Start({"x.drq 40000"});
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadLocal(handle, 2 * k_block, 40000 - 2 * k_block), source.substr(2 * k_block));
    for (uint32_t index : {1u, 0u})
        ASSERT_TRUE(Deliver(handle, source, index));
    ASSERT_TRUE(Storage::FlushWrites(RecordOf(handle)));
    const std::string part = PartPath("x.drq");
    EXPECT_EQ(FileSize(part), std::to_string(112 + 3 * k_block) + "\n");
    EXPECT_EQ(LoadPosition(part, 1), 112u);
    EXPECT_EQ(LoadPosition(part, 0), 112u + k_block);
    EXPECT_EQ(ReadLocal(handle, 0, 40000), source);
    EXPECT_TRUE(File::Close(handle));

    Restart({"x.drq 40000"});
    handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadLocal(handle, 0, 40000), source);
    EXPECT_TRUE(File::Close(handle));
}

// Byte-stream writes and a new end would reach the header, table and slots: they are refused and
// leave the file as it was. An open that asks to truncate does not empty the storage either.
TEST_F(PartStorageTest, WritesOtherThanDownloadedChunksChangeNothing)
{
    Start({"x.drq 40000"});
    const std::string source = Source(40000, 2);
    File::FileHandle* handle = Open("x.drq", 0x1003);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Deliver(handle, source, 0));
    ASSERT_TRUE(File::Flush(handle));
    const std::string part = PartPath("x.drq");
    const std::string before = Output({"sha256sum", part});
    const std::string bytes(100, 'w');
    struct Refused
    {
        const char* name;
        std::function<bool()> call;
    };
    const std::vector<Refused> calls = {
        {"Write", [&] { uint32_t n = 100; return File::Write(handle, bytes.data(), &n); }},
        {"WriteAt", [&] { uint32_t n = 100; return File::WriteAt(handle, bytes.data(), 0, &n, 0); }},
        {"WriteAt 0x02", [&] { uint32_t n = 100; return File::WriteAt(handle, bytes.data(), 60, &n, 2); }},
        {"SetEOF", [&] { return File::SetEOF(handle, 10, File::k_originBegin); }},
    };
    for (const Refused& call : calls)
    {
        SCOPED_TRACE(call.name);
        EXPECT_FALSE(call.call());
        EXPECT_EQ(GetLastErrorCode(), File::k_codeUnsupported);
        EXPECT_EQ(Output({"sha256sum", part}), before);
    }
    // Part of a chunk is not a chunk: nothing is stored from it.
    uint32_t count = 100;
    EXPECT_TRUE(File::WriteAt(handle, source.data() + k_block, k_block, &count, 0x80));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(Output({"sha256sum", part}), before);

    Restart({"x.drq 40000"});
    handle = Open("x.drq", File::k_modeCreateForWrite | File::k_modeRead);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Storage::ChunkStates(RecordOf(handle)), (std::vector<uint32_t>{3, 0, 0}));
    EXPECT_EQ(ReadLocal(handle, 0, k_block), source.substr(0, k_block));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(PartStorageTest, OpensShareOneHandleAndTheLastCloseForgetsWhatIsNotStored)
{
    Start({"x.drq 40000", "whole.drq 200 0"});
    WriteTextFile(Path("whole.drq"), std::string(200, 'r'));
    File::FileHandle* first = Open("x.drq", File::k_modeReadExisting);
    File::FileHandle* second = Open("x.drq", 0x1003);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    RecordRef record = RecordOf(first);
    Storage::SetRangeState(record, k_block, 1, Streaming::k_chunkRequested);
    Storage::SetRangeState(record, 2 * k_block, 1, Streaming::k_chunkDownloading);
    ASSERT_TRUE(Deliver(first, Source(40000, 4), 0));
    EXPECT_TRUE(File::Close(first));
    std::vector<uint32_t> states = Storage::ChunkStates(record);
    EXPECT_EQ(std::vector<uint32_t>(states.begin() + 1, states.end()), (std::vector<uint32_t>{1, 4}))
        << "one share is still open";
    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{3, 0, 0}));
    // Bytes that arrive after the last close are dropped; nothing is written through the old handle.
    const std::string size = FileSize(PartPath("x.drq"));
    std::string late = Source(k_block, 5);
    EXPECT_FALSE(Storage::StoreChunkData(record, reinterpret_cast<const uint8_t*>(late.data()), k_block, k_block, false));
    EXPECT_EQ(FileSize(PartPath("x.drq")), size);

    // A complete copy on disk is opened as it is.
    File::FileHandle* whole = Open("whole.drq");
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(File::IsStreamed(whole));
    EXPECT_FALSE(std::filesystem::exists(PartPath("whole.drq")));
    EXPECT_TRUE(File::Close(whole));
    EXPECT_TRUE(IsStreamedPath(Path("x.drq").c_str()));
    EXPECT_FALSE(IsStreamedPath(Path("whole.drq").c_str()));
    char name[1024];
    String::Copy(name, Path("x.drq").c_str(), sizeof name);
    ToStreamingPartPath(name, sizeof name);
    EXPECT_EQ(std::string(name), PartPath("x.drq"));
    String::Copy(name, Path("whole.drq").c_str(), sizeof name);
    ToStreamingPartPath(name, sizeof name);
    EXPECT_EQ(std::string(name), Path("whole.drq"));
}

// Queued chunks are written, flushed and only then entered in the table; with the lower calls
// recorded, every entry follows its slot's write and a flush after it.
TEST_F(PartStorageTest, EntriesFollowTheirFlushedSlots)
{
    Start({"x.drq 40000"});
    const std::string source = Source(40000, 6);
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    struct Call
    {
        uint32_t operation;
        int64_t offset;
        int64_t length;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t*) {
        if (request.handle == handle &&
            (request.operation == File::k_opWriteAt || request.operation == File::k_opFlush))
        {
            std::lock_guard lock(mutex);
            calls.push_back({request.operation, request.offset, request.count ? int64_t{*request.count} : 0});
        }
        return false;
    });
    for (uint32_t index : {1u, 2u, 0u})
        ASSERT_TRUE(Deliver(handle, source, index));
    EXPECT_TRUE(File::Close(handle));
    FaultInjectingFileLayer::SetHook(nullptr);
    std::lock_guard lock(mutex);
    const std::string part = PartPath("x.drq");
    for (uint32_t index = 0; index < 3; ++index)
    {
        SCOPED_TRACE(index);
        const auto slot = static_cast<int64_t>(LoadPosition(part, index));
        const int64_t entry = 52 + 20 * index;
        // Slots that lie end to end may go down in one write.
        auto writes = [](int64_t offset) {
            return [offset](const Call& c) {
                return c.operation == File::k_opWriteAt && c.offset <= offset && offset < c.offset + c.length;
            };
        };
        auto entryAt = std::find_if(calls.begin(), calls.end(), writes(entry));
        ASSERT_NE(entryAt, calls.end());
        auto slotAt = std::find_if(calls.begin(), entryAt, writes(slot));
        ASSERT_NE(slotAt, entryAt) << "the slot was not written before its entry";
        EXPECT_NE(std::find_if(slotAt, entryAt, [](const Call& c) { return c.operation == File::k_opFlush; }), entryAt)
            << "no flush between the slot and its entry";
        EXPECT_EQ(Extract(part, slot, std::min<int64_t>(k_block, 40000 - index * k_block)),
                  source.substr(index * k_block, k_block));
    }
}

// A slot that cannot be written leaves its chunk missing with no entry; an entry that cannot be
// written gives its slot back to the next chunk.
TEST_F(PartStorageTest, FailedWritesLeaveChunksMissing)
{
    Start({"x.drq 40000"});
    const std::string source = Source(40000, 7);
    const std::string part = PartPath("x.drq");
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    RecordRef record = RecordOf(handle);
    auto failWriteAt = [&](int64_t offset) {
        FaultInjectingFileLayer::SetHook([=](const File::FileStackRequest& request, int32_t* code) {
            if (request.handle == handle && request.operation == File::k_opWriteAt && request.offset == offset)
            {
                *code = File::CodeFromErrno(ENOSPC);
                return true;
            }
            return false;
        });
    };
    failWriteAt(112); // the first slot
    ASSERT_TRUE(Deliver(handle, source, 1));
    ASSERT_TRUE(File::Flush(handle));
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(Hex(part, 72, 20), std::string(40, '0'));

    failWriteAt(52 + 20 * 1); // chunk 1's entry
    ASSERT_TRUE(Deliver(handle, source, 1));
    ASSERT_TRUE(File::Flush(handle));
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(Hex(part, 72, 20), std::string(40, '0'));

    FaultInjectingFileLayer::SetHook(nullptr);
    ASSERT_TRUE(Deliver(handle, source, 2));
    ASSERT_TRUE(File::Flush(handle));
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{0, 0, 3}));
    EXPECT_EQ(LoadPosition(part, 2), 112u) << "the slot given back is the next chunk's";
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(FileSize(part), std::to_string(112 + k_block) + "\n");
}

// A chunk given back while the storage thread writes its bytes, and fetched again meanwhile: the
// write that was under way (held in the layer below until the refetch is queued) is the older
// arrival, and never gets the chunk's entry; the newer bytes take its slot and are what is stored,
// now and after a restart. A refetch that took a new slot instead is held until the older
// write's entry went down, as the flush thread may have it.
TEST_F(PartStorageTest, AWriteUnderWayNeverVouchesForTheChunksNextArrival)
{
    Start({"x.drq 40000"});
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    const RecordRef record = RecordOf(handle);
    const std::string given = Source(40000, 10);
    const std::string refetched = Source(40000, 11);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t*) {
        if (request.handle != handle || request.operation != File::k_opWriteAt)
            return false;
        if (request.offset == 52)
            entered = true; // chunk 0's entry
        else if (request.offset == 112 && !holding.exchange(true))
            (void)WaitFor([&] { return release.load(); }, std::chrono::seconds(30), "the refetch queued");
        else if (request.offset == 112 + k_block)
            (void)WaitFor([&] { return entered.load(); }, std::chrono::seconds(30), "chunk 0's entry");
        return false;
    });
    ASSERT_TRUE(Deliver(handle, given, 0));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }, std::chrono::seconds(30), "the slot write of chunk 0"));
    EXPECT_TRUE(Storage::DiscardRange(record, 0, k_block));
    ASSERT_TRUE(Deliver(handle, refetched, 0));
    release = true;
    // The storage and flush threads carry on alone: a flush of this thread's would take the
    // refetch's write in turn behind the older one.
    ASSERT_TRUE(WaitFor([&] { return Storage::ChunkStates(record)[0] == Streaming::k_chunkStored; },
                        std::chrono::seconds(30),
                        "chunk 0 stored"));
    ASSERT_TRUE(File::Flush(handle));
    FaultInjectingFileLayer::SetHook(nullptr);
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{3, 0, 0}));
    const std::string part = PartPath("x.drq");
    EXPECT_EQ(LoadPosition(part, 0), 112u) << "the refetch went into the slot its first arrival took";
    EXPECT_TRUE(ReadLocal(handle, 0, k_block) == refetched.substr(0, k_block));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_TRUE(Extract(part, 112, k_block) == refetched.substr(0, k_block));

    Restart({"x.drq 40000"});
    handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Storage::ChunkStates(RecordOf(handle)), (std::vector<uint32_t>{3, 0, 0}));
    EXPECT_TRUE(ReadLocal(handle, 0, k_block) == refetched.substr(0, k_block));
    EXPECT_TRUE(File::Close(handle));
}

// A flush that fails takes with it the slots written while it ran, which a later flush may call
// synced although their bytes went with the failed one: neither chunk is entered, and the data
// end goes back to the first slot.
TEST_F(PartStorageTest, AFailedFlushGivesBackTheSlotsWrittenWhileItRan)
{
    Start({"x.drq 40000"});
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    const std::string source = Source(40000, 8);
    std::atomic<bool> flushing{false};
    std::atomic<bool> secondSlot{false};
    std::atomic<bool> failedOne{false};
    FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t* code) {
        if (request.handle != handle)
            return false;
        if (request.operation == File::k_opWriteAt && request.offset == 112 + k_block)
            secondSlot = true;
        if (request.operation != File::k_opFlush || failedOne.exchange(true))
            return false;
        flushing = true;
        // Fails the flush only once chunk 1's slot is on its way down.
        (void)WaitFor([&] { return secondSlot.load(); }, std::chrono::seconds(30), "chunk 1's slot write");
        *code = File::CodeFromErrno(EIO);
        return true;
    });
    ASSERT_TRUE(Deliver(handle, source, 0));
    ASSERT_TRUE(WaitFor([&] { return flushing.load(); }, std::chrono::seconds(30), "the flush of chunk 0's slot"));
    ASSERT_TRUE(Deliver(handle, source, 1));
    // A flush of our own now would hold up the storage thread's slot write.
    ASSERT_TRUE(WaitFor([&] { return secondSlot.load(); }, std::chrono::seconds(30), "chunk 1's slot write"));
    ASSERT_TRUE(File::Flush(handle));
    FaultInjectingFileLayer::SetHook(nullptr);
    RecordRef record = RecordOf(handle);
    const std::string part = PartPath("x.drq");
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(Hex(part, 52, 60), std::string(120, '0'));
    std::string text;
    EXPECT_GT(Storage::WriteFailures(record, &text), 0u);
    EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << text;

    ASSERT_TRUE(Deliver(handle, source, 2));
    ASSERT_TRUE(File::Flush(handle));
    EXPECT_EQ(Storage::ChunkStates(record), (std::vector<uint32_t>{0, 0, 3}));
    EXPECT_EQ(LoadPosition(part, 2), 112u) << "the data end went back to the first slot";
    EXPECT_TRUE(File::Close(handle));
}

// Run as a child by ALockKeepsOtherProcessesOff: opens the streamed file of the folder it is
// given under the ".part" name the parent would take next, opens and closes that file once
// more, reports its process and descriptor, and holds the file until its input ends.
TEST(PartLockChild, Hold)
{
    const char* game = std::getenv("VELMORAN_PART_HOLDER");
    if (!game)
        GTEST_SKIP() << "only run as a child";
    const char* counter = std::getenv("VELMORAN_PART_HOLDER_COUNTER");
    for (long i = counter ? std::strtol(counter, nullptr, 10) : 0; i > 0; --i)
        Streaming::PartFile::AdvanceNameCounter();
    const std::string folder = game;
    std::string held;
    ASSERT_TRUE(Streaming::PartFile::MakePartName((folder + "/Data/x.drq").c_str(), "part", &held));
    ASSERT_TRUE(Streaming::InitializeStreaming((folder + "/Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open((folder + "/Data/x.drq").c_str(), File::k_modeReadExisting, &handle));
    ASSERT_TRUE(File::IsStreamed(handle));
    File::FileHandle* again = nullptr;
    ASSERT_TRUE(File::Open(held.c_str(), File::k_modeReadExisting, &again));
    ASSERT_TRUE(File::Close(again));
    std::printf("held %d %d\n", int(getpid()), handle->descriptor);
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0)
    {
    }
    EXPECT_TRUE(File::Close(handle));
    Streaming::ShutdownStreamingLayer();
}

TEST_F(PartStorageTest, ALockKeepsOtherProcessesOff)
{
    const NameCounterKept counter;
    Start({"x.drq 40000", "y.drq 100"});
    // An earlier test of this program may have moved its names on already: the holder takes the
    // names this process takes now.
    const std::string held = PartPath("x.drq");
    const std::string heldOther = PartPath("y.drq");
    setenv("VELMORAN_PART_HOLDER", m_game.Path().c_str(), 1);
    setenv("VELMORAN_PART_HOLDER_COUNTER", std::to_string(Streaming::PartFile::NameCounter()).c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    BackgroundProgram holder({self, "--gtest_filter=PartLockChild.Hold"});
    unsetenv("VELMORAN_PART_HOLDER");
    unsetenv("VELMORAN_PART_HOLDER_COUNTER");
    std::string line;
    for (int i = 0; i < 200 && line.rfind("held ", 0) != 0; ++i)
        if ((line = holder.ReadLine()).empty())
            break;
    ASSERT_EQ(line.rfind("held ", 0), 0u) << "the holder did not open the file";
    int pid = 0;
    int descriptor = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "held %d %d", &pid, &descriptor), 2);
    const std::string fdinfo = ReadTextFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(descriptor));
    EXPECT_NE(fdinfo.find("OFDLCK"), std::string::npos) << fdinfo;
    EXPECT_EQ(ProbeLock(held), "EAGAIN");

    // This process moves on to the next name, and keeps the number for every later file.
    const uint32_t before = Streaming::PartFile::NameCounter();
    File::FileHandle* handle = Open("x.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(File::IsStreamed(handle));
    EXPECT_EQ(Streaming::PartFile::NameCounter(), before + 1);
    EXPECT_EQ(FileSize(PartPath("x.drq")), "112\n");
    File::FileHandle* other = Open("y.drq");
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(std::filesystem::exists(PartPath("y.drq")));
    EXPECT_FALSE(std::filesystem::exists(heldOther));
    EXPECT_TRUE(File::Close(other));
    EXPECT_TRUE(File::Close(handle));
    // No later start reads a numbered ".part" file: each goes with its file's last close.
    EXPECT_FALSE(std::filesystem::exists(PartPath("x.drq")));
    EXPECT_FALSE(std::filesystem::exists(PartPath("y.drq")));
    EXPECT_TRUE(std::filesystem::exists(held)) << "the holder's own stays";
    holder.Stop();
    EXPECT_TRUE(std::filesystem::exists(held));
}

TEST_F(PartStorageTest, WhenEveryNameIsHeldTheOpenPassesDown)
{
    const NameCounterKept counter;
    Start({"z.drq 40000"});
    WriteTextFile(Path("z.drq"), "short copy");
    const uint32_t first = Streaming::PartFile::NameCounter();
    BackgroundProgram holder({"python3", "-c",
                              "import fcntl,sys\n"
                              "held=[]\n"
                              "first=int(sys.argv[2])\n"
                              "for i in range(first,first+25):\n"
                              "    f=open(sys.argv[1]+('.%d' % i if i else '')+'.part','w')\n"
                              "    fcntl.lockf(f,fcntl.LOCK_EX)\n"
                              "    held.append(f)\n"
                              "print('locked',flush=True)\n"
                              "sys.stdin.read()\n",
                              Path("z.drq"), std::to_string(first)});
    ASSERT_EQ(holder.ReadLine(), "locked");
    File::FileHandle* handle = Open("z.drq");
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(File::IsStreamed(handle));
    EXPECT_EQ(File::GetHandleFileInfoPtr(handle)->size, 10);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file"});
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(Streaming::PartFile::NameCounter(), first + 25);
    holder.Stop();
}

// Downloaded bytes still queued when the file closes are written first; what the storage holds
// at its shutdown is written too.
TEST_F(PartStorageTest, QueuedChunksAreWrittenAtCloseAndShutdown)
{
    Start({"x.drq 40000", "w.drq 40000"});
    const std::string source = Source(40000, 8);
    File::FileHandle* closed = Open("x.drq");
    File::FileHandle* open = Open("w.drq");
    ASSERT_NE(closed, nullptr);
    ASSERT_NE(open, nullptr);
    for (uint32_t index = 0; index < 3; ++index)
    {
        ASSERT_TRUE(Deliver(closed, source, index));
        ASSERT_TRUE(Deliver(open, source, index));
    }
    EXPECT_TRUE(File::Close(closed));
    EXPECT_EQ(FileSize(PartPath("x.drq")), std::to_string(112 + 3 * k_block) + "\n");
    Streaming::ShutdownStreamingLayer();
    EXPECT_EQ(FileSize(PartPath("w.drq")), std::to_string(112 + 3 * k_block) + "\n");
    EXPECT_TRUE(File::Close(open));
    Start({"x.drq 40000", "w.drq 40000"});
    open = Open("w.drq");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(ReadLocal(open, 0, 40000), source);
    EXPECT_TRUE(File::Close(open));
}

// The driver is killed before each change it sends below the streaming layer in turn (the
// ".part" file's creation, header, table and end, each slot and each entry); every next start
// finds only chunks whose slots hold the source's bytes. The next start is a process of its own,
// as this one may have moved on to another ".part" name.
TEST_F(PartStorageTest, AKillAtAnyWriteLeavesOnlyWholeChunksStored)
{
    const std::string source = Source(40000, 9);
    auto reopen = [&](const std::string& tree) {
        const CrashRun run = RunCrashDriver(VELMORAN_PART_DRIVER, "read-back", tree, 0);
        EXPECT_EQ(run.status, 0);
        uint32_t stored = 0;
        uint32_t chunks = 0;
        for (const std::string& marker : run.markers)
        {
            if (marker.rfind("chunk ", 0) != 0)
                continue;
            ++chunks;
            EXPECT_EQ(marker.find(" wrong"), std::string::npos) << marker;
            stored += marker.find(" exact") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(chunks, 3u);
        return stored;
    };
    KillLoop loop;
    loop.driver = VELMORAN_PART_DRIVER;
    loop.scenario = "deliver";
    loop.prepare = [&](const std::string& tree) {
        MakeFolders(tree + "/Data");
        WriteTextFile(tree + "/Orh.mfil", "file=Data/x.drq\nsize=40000\nfileversion=v1\n");
        WriteTextFile(tree + "/source", source);
    };
    loop.checkKilled = [&](const std::string& tree, uint32_t, const std::string& phase) {
        const uint32_t stored = reopen(tree);
        if (phase.empty())
        {
            EXPECT_EQ(stored, 0u);
        }
    };
    loop.checkCompleted = [&](const std::string& tree) { EXPECT_EQ(reopen(tree), 3u); };
    EXPECT_GE(RunKillLoop(loop), 7u); // create, header, table, end, then a slot and an entry per chunk
}

// Python's struct writes the storage files: a header (version, count) and per record a 324-byte
// block and 24-byte entries, big-endian.
const std::string k_storageHelpers =
    "def record(path, size=40000, block=16384, count=None, states=None, version=b'v1', end=0, short=0):\n"
    "    n = (size + block - 1) // block if count is None else count\n"
    "    states = states or [0] * n\n"
    "    info = struct.pack('>260s32sIIqqII', path.encode(), version, 0, 0, size, end, block, n)\n"
    "    entries = b''.join(struct.pack('>IqqI', s, i * 16384, i * 16384, 16384) for i, s in enumerate(states))\n"
    "    return info + entries[:len(entries) - short]\n"
    "header = lambda count: struct.pack('>II', 2, count)\n";

TEST_F(PartStorageTest, StorageFilesParseOnlyWhenWhole)
{
    Start({"x.drq 40000"});
    struct Case
    {
        const char* name;
        std::string script;
        bool parses;
        std::vector<std::string> records;
    };
    const std::string a = Path("a.drq");
    const std::string b = Path("b.drq");
    const std::vector<Case> cases = {
        {"7 bytes", "data=header(0)[:7]", false, {}},
        {"no records", "data=header(0)", true, {}},
        {"two of three announced", "data=header(3)+record(A)+record(B)", true, {a, b}},
        {"chunk count against size", "data=header(2)+record(A)+record(B,count=2)", false, {}},
        {"block size 0", "data=header(1)+record(A,block=0,count=3)", false, {}},
        {"entries cut short", "data=header(2)+record(A)+record(B,short=1)", false, {}},
        {"block cut short", "data=header(2)+record(A)+record(B)[:300]", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = m_game / "store.dat";
        WriteWithPython(file, k_storageHelpers + "A=sys.argv[2]\nB=sys.argv[3]\n" + c.script, {a, b});
        std::string bytes = ReadTextFile(file);
        bool parsed = Storage::Locked([&] {
            return Storage::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        });
        EXPECT_EQ(parsed, c.parses);
        for (const std::string& path : {a, b})
        {
            const bool expected = std::find(c.records.begin(), c.records.end(), path) != c.records.end();
            EXPECT_EQ(Storage::GetRecord(nullptr, Streaming::CanonicalPath(path.c_str()), nullptr, 0, {}, 0) != nullptr,
                      expected)
                << path;
            Storage::RemoveRecord(path.c_str());
        }
    }
}

TEST_F(PartStorageTest, AStorageFileThatCannotBeUsedFallsBackOrFails)
{
    // The name given, and the one the storage opens (it carries the process's counter once that grew).
    const std::string given = m_game / "store.dat";
    std::string file;
    ASSERT_TRUE(Streaming::PartFile::MakePartName(given.c_str(), "", &file));
    WriteTextFile(m_game / "Orh.mfil", "file=Data/x.drq\nsize=40000\n");
    const std::string manifest = m_game / "Orh.mfil";
    // Missing: ".part" files keep the tables, unless the caller forbade that.
    EXPECT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 0));
    EXPECT_TRUE(Storage::IsPartFileMode());
    Streaming::ShutdownStreamingLayer();
    SetErrorChain(nullptr);
    EXPECT_FALSE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 1));
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Storage::Initialize - Bad existing storage file",
                                                  "InitializeStreaming - Could not initialize storage"}));
    Streaming::ShutdownStreamingLayer();
    // Damaged: deleted with flags 0, kept (and refused) with flags 1.
    WriteTextFile(file, "7 bytes");
    EXPECT_FALSE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 1));
    EXPECT_TRUE(std::filesystem::exists(file));
    Streaming::ShutdownStreamingLayer();
    EXPECT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 0));
    EXPECT_TRUE(Storage::IsPartFileMode());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The tables in one storage file: records written where the rewrite put them, stored chunks and
// the data end found again after a restart, and a write the disk refuses reported.
TEST_F(PartStorageTest, StorageFileRecordsComeBackAtTheirOffsets)
{
    // The name given, and the one the storage opens (it carries the process's counter once that grew).
    const std::string given = m_game / "store.dat";
    std::string file;
    ASSERT_TRUE(Streaming::PartFile::MakePartName(given.c_str(), "", &file));
    WriteWithPython(file, k_storageHelpers + "data=header(0)");
    WriteTextFile(m_game / "Orh.mfil", "file=Data/a.drq\nsize=40000\nfile=Data/b.drq\nsize=40000\n");
    const std::string manifest = m_game / "Orh.mfil";
    ASSERT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 1))
        << ::testing::PrintToString(Errors());
    ASSERT_FALSE(Storage::IsPartFileMode());
    const std::string source = Source(40000, 10);
    File::FileHandle* b = Open("b.drq"); // created first: its block follows the header at first
    File::FileHandle* a = Open("a.drq");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(Deliver(b, source, 1));
    ASSERT_TRUE(Deliver(a, source, 0));
    ASSERT_TRUE(File::Flush(a));
    ASSERT_TRUE(File::Flush(b));
    // The rewrite puts a before b; b's next entry must go where b now lies.
    ASSERT_TRUE(Deliver(b, source, 2));
    Streaming::ShutdownStreamingLayer(); // writes b's entry without another rewrite
    EXPECT_TRUE(File::Close(a));
    EXPECT_TRUE(File::Close(b));
    const std::string layout = Output(
        {"python3", "-c",
         "import struct,sys\n"
         "d=open(sys.argv[1],'rb').read()\n"
         "v,n=struct.unpack_from('>II',d,0)\n"
         "o=8\n"
         "print(v,n)\n"
         "for r in range(n):\n"
         "    p,ver,f,c,size,end,block,count=struct.unpack_from('>260s32sIIqqII',d,o)\n"
         "    states=[struct.unpack_from('>I',d,o+324+24*i)[0] for i in range(count)]\n"
         "    print(o,p.rstrip(b'\\0').decode().rsplit('/',1)[1],end,states)\n"
         "    o+=324+24*count\n",
         file});
    EXPECT_EQ(layout, "2 2\n8 a.drq 16384 [3, 0, 0]\n404 b.drq 32768 [0, 3, 3]\n");
    EXPECT_EQ(Extract(PartPath("b.drq"), 0, k_block), source.substr(k_block, k_block));

    ASSERT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), given.c_str(), nullptr, nullptr, 1));
    b = Open("b.drq");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Storage::ChunkStates(RecordOf(b)), (std::vector<uint32_t>{0, 3, 3}));
    EXPECT_EQ(ReadLocal(b, k_block, 40000 - k_block), source.substr(k_block));
    FaultInjectingFileLayer::SetHook([&](const File::FileStackRequest& request, int32_t* code) {
        if (request.operation == File::k_opWriteAt && request.handle && request.handle->path &&
            std::string(request.handle->path) == file)
        {
            *code = File::CodeFromErrno(ENOSPC);
            return true;
        }
        return false;
    });
    ASSERT_TRUE(Deliver(b, source, 0));
    EXPECT_FALSE(File::Flush(b)) << "the table could not be written";
    EXPECT_EQ(Storage::ChunkStates(RecordOf(b)), (std::vector<uint32_t>{0, 3, 3})) << "its entry was not written";
    FaultInjectingFileLayer::SetHook(nullptr);
    EXPECT_TRUE(File::Close(b));
}

TEST_F(PartStorageTest, RangesSplitAlongChunks)
{
    Start({"x.drq 40000"});
    using Streaming::RangeSegment;
    struct Case
    {
        const char* name;
        uint32_t flags;
        int64_t size;
        std::vector<uint32_t> states;
        int64_t offset;
        int64_t length;
        std::vector<RangeSegment> segments; // offset, length, chunk start, chunk length, kind
    };
    const std::vector<Case> cases = {
        {"head and tail", 0, 40000, {0, 0, 0}, 100, 16384,
         {{100, 16284, 0, 16384, 2}, {16384, 100, 16384, 16384, 2}}},
        {"kinds by state", 0, 65536, {3, 4, 1, 2}, 0, 65536,
         {{0, 16384, 0, 0, 0}, {16384, 16384, 0, 0, 1}, {32768, 16384, 32768, 16384, 3}, {49152, 16384, 0, 0, 0}}},
        {"last chunk short", 0, 40000, {0, 0, 0}, 39000, 5000, {{39000, 1000, 32768, 7232, 2}}},
        {"beyond the end", 0, 40000, {0, 0, 0}, 40000, 100, {}},
        {"empty", 0, 40000, {0, 0, 0}, 10, 0, {}},
        {"whole file, chunk 0 missing", 2, 40000, {0, 0, 0}, 20000, 1,
         {{0, 0, 0, 16384, 4}, {20000, 1, 16384, 16384, 2}, {0, 0, 32768, 7232, 4}}},
        {"whole file, chunk 0 stored", 2, 40000, {3, 0, 0}, 20000, 1, {{20000, 1, 16384, 16384, 2}}},
        {"sequential: missing chunks before the range first", 1, 81920, {3, 0, 1, 0, 0}, 65536, 10,
         {{0, 0, 16384, 16384, 4}, {0, 0, 49152, 16384, 4}, {65536, 10, 65536, 16384, 2}}},
        {"sequential: nothing missing before", 1, 81920, {3, 3, 4, 1, 0}, 65536, 10,
         {{65536, 10, 65536, 16384, 2}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordRef record = Storage::CreateRecord(c.name, "/nowhere", c.size, "v1", c.flags);
        for (uint32_t i = 0; i < c.states.size(); ++i)
            Storage::SetRangeState(record, int64_t{i} * k_block, 1, c.states[i]);
        std::vector<RangeSegment> got = Storage::GetRangeSegments(record, c.offset, c.length, true);
        ASSERT_EQ(got.size(), c.segments.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].offset, c.segments[i].offset);
            EXPECT_EQ(got[i].length, c.segments[i].length);
            EXPECT_EQ(got[i].chunkStart, c.segments[i].chunkStart);
            EXPECT_EQ(got[i].chunkLength, c.segments[i].chunkLength);
            EXPECT_EQ(got[i].kind, c.segments[i].kind);
        }
    }
}

} // namespace
} // namespace Velmoran::Testing
