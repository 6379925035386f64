// Wrong bytes of a streamed archive, seen from the archive library: a stored chunk whose bytes
// fail the archived file's check is fetched again once, and when the server keeps sending wrong
// bytes, the read fails and the ".part" file no longer holds them, so the next read (or run)
// starts from a clean range. The same holds for the archive's own header and tables, which fail
// the open, the table loading or the lookup before any file is read.

#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/streaming/SchedulerFixture.h"
#include "tests/support/DrqArchives.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;

constexpr int64_t k_chunk = 16384;
constexpr const char* k_member = "Interface\\a.txt";

class StreamedArchiveRepairTest : public SchedulerFixture
{
protected:
    void SetUp() override
    {
        std::mt19937 random(66);
        m_contents.resize(300000);
        for (char& c : m_contents)
            c = static_cast<char>(random());
        WriteArchive(m_game / "www/files/game.drq");
        m_archive = ReadTextFile(m_game / "www/files/game.drq");
        WriteTextFile(m_game / "Orh.mfil", "file=Data/game.drq\nsize=" + std::to_string(m_archive.size()) + "\n");
        StartNginx();
    }

    virtual void WriteArchive(const std::string& path)
    {
        // A hash table of four chunks: its middle and the block table lie in chunks no file shares.
        MakeArchive(path, {{k_member, m_contents}}, {}, {"--hash-size", "4096"});
    }

    // The member read through the archive library over the streamed file; "!" and the archive's
    // error code when the read fails. *stored gets where its stored bytes lie in the archive.
    std::string ReadMember(std::pair<int64_t, int64_t>* stored = nullptr)
    {
        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive))
            return "!open " + std::to_string(KFileGetLastError());
        std::string result = ReadMemberOf(archive, stored);
        KFileCloseArchiveQuietly(archive);
        return result;
    }

    std::string ReadMemberOf(KFileArchiveHandle archive, std::pair<int64_t, int64_t>* stored = nullptr)
    {
        IODarqaUnit* file = nullptr;
        std::string result;
        int64_t size = 0;
        if (!KFileOpenFile(archive, k_member, 0, &file) || !file->GetSize(&size))
            result = "!member " + std::to_string(KFileGetLastError());
        else
        {
            int64_t compressed = 0;
            if (stored && file->GetFileCompressedSize(&compressed))
                *stored = {static_cast<int64_t>(file->GetFileOffset()), compressed};
            result.resize(static_cast<size_t>(size));
            uint32_t count = 0;
            if (!KFileReadFile(file, result.data(), static_cast<uint32_t>(size), &count) || count != size)
                result = "!read " + std::to_string(KFileGetLastError());
        }
        if (file)
            IOUnit::ReleaseQuietly(file);
        return result;
    }

    // The ".part" table entry of the chunk as it is on disk: its state and slot.
    std::pair<uint32_t, uint64_t> EntryOnDisk(int64_t chunk)
    {
        Storage::FlushWrites(Record());
        const std::string part = ReadTextFile(m_game / "Data/game.drq.part");
        const auto* entry = reinterpret_cast<const uint8_t*>(part.data()) + 52 + 20 * chunk;
        return {LoadLittle32(entry), LoadLittle64(entry + 4)};
    }

    // Inverts one byte of the chunk's slot in the ".part" file, behind the layer's back: by
    // default its 100th, else the stored copy of the archive's byte at (the bits of mask).
    void SpoilSlot(int64_t chunk, int64_t at = -1, uint8_t mask = 0xFF)
    {
        const uint64_t slot = EntryOnDisk(chunk).second;
        ASSERT_NE(slot, 0u);
        const uint64_t place = slot + static_cast<uint64_t>(at < 0 ? 100 : at - chunk * k_chunk);
        std::fstream part(m_game / "Data/game.drq.part", std::ios::in | std::ios::out | std::ios::binary);
        part.seekg(static_cast<std::streamoff>(place));
        const char byte = static_cast<char>(part.get() ^ mask);
        part.seekp(static_cast<std::streamoff>(place));
        part.put(byte);
    }

    // Requests whose range covers the chunk's first byte.
    size_t RequestsOfChunk(int64_t chunk)
    {
        size_t count = 0;
        for (const std::string& line : m_nginx.AccessLog())
        {
            const size_t at = line.find("\"bytes=");
            long long first = 0, last = 0;
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "\"bytes=%lld-%lld", &first, &last) == 2)
                count += first <= chunk * k_chunk && chunk * k_chunk <= last;
        }
        return count;
    }

    std::string m_contents;
    std::string m_archive;
};

TEST_F(StreamedArchiveRepairTest, WrongStoredBytesAreFetchedAgainOnce)
{
    std::pair<int64_t, int64_t> stored;
    ASSERT_TRUE(ReadMember(&stored) == m_contents);
    const int64_t chunk = (stored.first + stored.second / 2) / k_chunk;
    const uint64_t oldSlot = EntryOnDisk(chunk).second;
    SpoilSlot(chunk);
    const size_t before = RequestsOfChunk(chunk);

    EXPECT_TRUE(ReadMember() == m_contents);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
    EXPECT_EQ(RequestsOfChunk(chunk), before + 1);
    const auto [state, slot] = EntryOnDisk(chunk);
    EXPECT_EQ(state, k_chunkStored);
    EXPECT_EQ(slot, oldSlot) << "the refetch goes back into the chunk's own slot";
}

// A heal leaves the ".part" file whole: the next start keeps every chunk stored, the healed one
// too, and reads the member's bytes from it without a request. The heal gave the header and
// tables back as well, and no lookup came after it to read them again: the run fetched them
// before its end, so the next start's open and lookup ask the server nothing either.
TEST_F(StreamedArchiveRepairTest, AfterAHealTheNextStartKeepsEveryStoredChunk)
{
    std::pair<int64_t, int64_t> stored;
    ASSERT_TRUE(ReadMember(&stored) == m_contents);
    SpoilSlot((stored.first + stored.second / 2) / k_chunk);
    ASSERT_TRUE(ReadMember() == m_contents);
    ASSERT_TRUE(Storage::FlushWrites(Record()));
    const std::vector<uint32_t> states = States();

    File::CloseQuietly(m_handle);
    m_handle = nullptr;
    Streaming::ShutdownStreamingLayer();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
    const size_t requests = m_nginx.AccessLog().size();
    const size_t logged = LogText("Profiling_Storage_Initialization.log").size();
    Start(m_nginx.URL("/"));
    EXPECT_EQ(States(), states);
    EXPECT_TRUE(Stored(stored.first, static_cast<uint32_t>(stored.second)) ==
                m_archive.substr(static_cast<size_t>(stored.first), static_cast<size_t>(stored.second)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_nginx.AccessLog().size(), requests) << "no request";
    EXPECT_EQ(LogText("Profiling_Storage_Initialization.log").substr(logged), "") << "nothing reinitialized";
    EXPECT_TRUE(ReadMember() == m_contents);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> log = m_nginx.AccessLog();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(std::min(requests, log.size())), log.end()),
              std::vector<std::string>{})
        << "the open and the lookup fetch nothing";
}

// Bytes of the header and tables, at offsets taken from the header (at 0 in drqtool's archives,
// which write the given files' block entries first) and from the member's hash slot (the Python
// model's name hash). A wrong byte of an enciphered table garbles the few entries after it.
struct TableSpot
{
    const char* what;
    int64_t offset;
    bool memberReads; // through the wrong byte
};

std::vector<TableSpot> TableSpots(const std::string& archive)
{
    const auto* header = reinterpret_cast<const uint8_t*>(archive.data());
    const int64_t hash = LoadLittle32(header + 16);
    const int64_t hashCount = LoadLittle32(header + 24);
    const int64_t block = LoadLittle32(header + 20);
    const ProgramResult slot = RunProgram(
        {"python3", "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import drqfixture; "
         "print(drqfixture.hash_name(sys.argv[2], 0) & (int(sys.argv[3]) - 1))",
         std::string(VELMORAN_SOURCE_DIR) + "/tests/archive/fixtures", k_member, std::to_string(hashCount)});
    EXPECT_EQ(slot.status, 0);
    return {
        {"the header's signature", 1, false},
        {"the header's hash table offset", 17, false},
        {"the header's block count", 28, false},
        {"the member's hash entry", hash + 16 * std::atoll(slot.output.c_str()) + 4, false},
        {"the hash table's last block index", hash + 16 * hashCount - 2, true},
        {"the member's stored size", block + 4, false},
        {"the member's flags", block + 15, false},
    };
}

TEST_F(StreamedArchiveRepairTest, AWrongStoredByteOfTheHeaderOrTablesIsFetchedAgainOnce)
{
    for (const TableSpot& spot : TableSpots(m_archive))
    {
        SCOPED_TRACE(spot.what);
        ASSERT_TRUE(ReadMember() == m_contents);
        const int64_t chunk = spot.offset / k_chunk;
        SpoilSlot(chunk, spot.offset);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
        const size_t before = RequestsOfChunk(chunk);

        EXPECT_TRUE(ReadMember() == m_contents);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(RequestsOfChunk(chunk), before + 1);
        EXPECT_EQ(EntryOnDisk(chunk).first, k_chunkStored);
    }
}

TEST_F(StreamedArchiveRepairTest, AServerThatKeepsLyingInTheTablesLeavesThemToBeFetchedAgain)
{
    for (const TableSpot& spot : TableSpots(m_archive))
    {
        SCOPED_TRACE(spot.what);
        const int64_t chunk = spot.offset / k_chunk;
        std::string lying = m_archive;
        lying[static_cast<size_t>(spot.offset)] ^= static_cast<char>(0xFF);
        WriteTextFile(m_game / "www/files/game.drq", lying);
        ASSERT_TRUE(Storage::DiscardRange(Record(), 0, static_cast<int64_t>(m_archive.size())) ||
                    EntryOnDisk(chunk).first == k_chunkMissing);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t before = RequestsOfChunk(chunk);

        if (spot.memberReads)
            EXPECT_TRUE(ReadMember() == m_contents);
        else
            EXPECT_EQ(ReadMember().substr(0, 1), "!");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Fetched, fetched again once, and not kept.
        EXPECT_EQ(RequestsOfChunk(chunk), before + 2);
        EXPECT_EQ(EntryOnDisk(chunk).first, k_chunkMissing);

        WriteTextFile(m_game / "www/files/game.drq", m_archive);
        EXPECT_TRUE(ReadMember() == m_contents);
    }
}

// The member alone, with no listfile, written by the Python model: its block entry is the table's
// last, so a wrong byte in its flags garbles nothing the loading of the tables could see.
class StreamedLoneMemberRepairTest : public StreamedArchiveRepairTest
{
protected:
    void WriteArchive(const std::string& path) override { WriteLoneArchive(path, FileArguments()); }

    // The archive of the member alone, with more of the Python model's File and Archive arguments
    // (each after a comma). The Archive arguments may change the raw hash table's entry of the
    // member (block 0) with entry(table, change), change taking and giving its 16 bytes.
    void WriteLoneArchive(const std::string& path, const std::string& fileArguments,
                          const std::string& archiveArguments = "")
    {
        WriteTextFile(path + ".member", m_contents);
        ASSERT_EQ(RunProgram({"python3", "-c",
                              "import struct, sys; sys.path.insert(0, sys.argv[1]); import drqfixture as d\n"
                              "def entry(t, change):\n"
                              "    return b''.join(change(t[i:i + 16]) if struct.unpack_from('<I', t, i + 12)[0] == 0 "
                              "else t[i:i + 16] for i in range(0, len(t), 16))\n"
                              "data = open(sys.argv[3], 'rb').read()\n"
                              "open(sys.argv[4], 'wb').write(d.Archive([d.File(sys.argv[2], data" +
                                  fileArguments + ")], listfile=False" + archiveArguments + ").build())",
                              std::string(VELMORAN_SOURCE_DIR) + "/tests/archive/fixtures", k_member,
                              path + ".member", path})
                      .status,
                  0);
    }

    // Puts the bytes of another archive of the same size into the slots of the chunks where it
    // differs, as one answer from a server holding that version would have.
    void StoreAnswerOf(const std::string& other)
    {
        ASSERT_EQ(other.size(), m_archive.size());
        for (int64_t chunk = 0; chunk * k_chunk < static_cast<int64_t>(other.size()); ++chunk)
        {
            const size_t at = static_cast<size_t>(chunk * k_chunk);
            const std::string bytes = other.substr(at, static_cast<size_t>(k_chunk));
            if (bytes == m_archive.substr(at, static_cast<size_t>(k_chunk)))
                continue;
            const uint64_t slot = EntryOnDisk(chunk).second;
            ASSERT_NE(slot, 0u);
            std::fstream part(m_game / "Data/game.drq.part", std::ios::in | std::ios::out | std::ios::binary);
            part.seekp(static_cast<std::streamoff>(slot));
            part.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }

    // More of the Python model's File arguments, each after a comma.
    virtual std::string FileArguments() const { return ""; }

    int64_t FlagsOffset() const
    {
        return LoadLittle32(reinterpret_cast<const uint8_t*>(m_archive.data()) + 20) + 12;
    }
};

TEST_F(StreamedLoneMemberRepairTest, ARecordThatFailsTheLookupIsReadAgainAtOnce)
{
    ASSERT_TRUE(ReadMember() == m_contents);
    SpoilSlot(FlagsOffset() / k_chunk, FlagsOffset() + 3, 0x80); // "exists" cleared
    EXPECT_TRUE(ReadMember() == m_contents);
}

// One answer whose tables are well formed but say the member is absent, as a cache holding another
// version of the archive may give: the run that fails for want of it gives the header and tables
// back before it ends (once per open archive), and the next open reads them from the honest server.
TEST_F(StreamedLoneMemberRepairTest, TablesThatSayTheMemberIsAbsentAreGivenBackByTheFailedRun)
{
    const struct
    {
        const char* what;
        const char* file;
        const char* archive;
    } answers[] = {
        {"its hash entry deleted", "", ", table_hooks={'hash': lambda t: entry(t, lambda e: e[:12] + b'\\xfe\\xff\\xff\\xff')}"},
        {"its hash entry emptied", "", ", table_hooks={'hash': lambda t: entry(t, lambda e: b'\\xff' * 16)}"},
        {"its name hash changed", "", ", table_hooks={'hash': lambda t: entry(t, lambda e: bytes([e[0] ^ 1]) + e[1:])}"},
        {"its delete-marker bit set", ", delete_marker=True", ""},
    };
    for (const auto& answer : answers)
    {
        SCOPED_TRACE(answer.what);
        ASSERT_TRUE(ReadMember() == m_contents);
        WriteLoneArchive(m_game / "other.drq", answer.file, answer.archive);
        StoreAnswerOf(ReadTextFile(m_game / "other.drq"));
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive));
        EXPECT_EQ(ReadMemberOf(archive), "!member " + std::to_string(KFILE_ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(KFileGiveBackTablesAfterMisses(), 1u);
        EXPECT_EQ(KFileGiveBackTablesAfterMisses(), 0u) << "once per open archive";
        KFileCloseArchiveQuietly(archive);
        EXPECT_TRUE(ReadMember() == m_contents);
    }
    // A name that is truly absent: one more fetch of the tables, and absent again.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive));
        IODarqaUnit* file = nullptr;
        EXPECT_FALSE(KFileOpenFile(archive, "Interface\\none.txt", 0, &file));
        EXPECT_EQ(KFileGiveBackTablesAfterMisses(), 1u);
        EXPECT_TRUE(ReadMemberOf(archive) == m_contents);
        KFileCloseArchiveQuietly(archive);
    }
}

TEST_F(StreamedLoneMemberRepairTest, ARecordThatFailsTheReadIsReadAgainByTheNextLookup)
{
    ASSERT_TRUE(ReadMember() == m_contents);
    SpoilSlot(FlagsOffset() / k_chunk, FlagsOffset() + 2, 0x01); // "encrypted" set
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive));
    EXPECT_EQ(ReadMemberOf(archive).substr(0, 5), "!read");
    // The archive stays open, as the updater keeps it: its next lookup reads the tables again.
    EXPECT_TRUE(ReadMemberOf(archive) == m_contents);
    KFileCloseArchiveQuietly(archive);
}

// The member stored in sectors behind an offset table, with a checksum per sector stored
// compressed after the last: a wrong byte of either table fails the first try of the read, and
// the try that follows reads both again.
class StreamedSectorMemberRepairTest : public StreamedLoneMemberRepairTest
{
protected:
    std::string FileArguments() const override { return ", layout='sectors', method='zlib', checksums='adler'"; }
};

TEST_F(StreamedSectorMemberRepairTest, AWrongByteOfTheSectorTablesIsHealedInTheSameRead)
{
    std::pair<int64_t, int64_t> stored;
    ASSERT_TRUE(ReadMember(&stored) == m_contents);
    // The offset table's first entry is its own size: the sector count and the extra entry.
    const auto* member = reinterpret_cast<const uint8_t*>(m_archive.data()) + stored.first;
    const uint32_t sectors = LoadLittle32(member) / 4 - 2;
    ASSERT_GT(sectors, 1u);
    const int64_t checksums = stored.first + LoadLittle32(member + 4 * sectors);
    const struct
    {
        const char* what;
        int64_t at;
    } spots[] = {
        {"the second sector's offset", stored.first + 4 + 3},
        {"the compressed checksums", checksums + 2},
    };
    for (const auto& spot : spots)
    {
        SCOPED_TRACE(spot.what);
        ASSERT_TRUE(ReadMember() == m_contents);
        SpoilSlot(spot.at / k_chunk, spot.at);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
        const size_t before = RequestsOfChunk(spot.at / k_chunk);
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive));
        EXPECT_TRUE(ReadMemberOf(archive) == m_contents);
        KFileCloseArchiveQuietly(archive);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(RequestsOfChunk(spot.at / k_chunk), before + 1);
        EXPECT_EQ(EntryOnDisk(spot.at / k_chunk).first, k_chunkStored);
    }
}

} // namespace
} // namespace Velmoran::Testing
