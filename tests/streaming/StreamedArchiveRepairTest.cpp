// Wrong bytes of a streamed archive, seen from the archive library: a stored chunk whose bytes
// fail the archived file's check is fetched again once, and when the server keeps sending wrong
// bytes, the read fails and the ".part" file no longer holds them, so the next read (or run)
// starts from a clean range.

#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/streaming/SchedulerFixture.h"
#include "tests/support/DrqArchives.h"

#include <cstdio>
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
        MakeArchive(m_game / "www/files/game.drq", {{k_member, m_contents}});
        m_archive = ReadTextFile(m_game / "www/files/game.drq");
        WriteTextFile(m_game / "Orh.mfil", "file=Data/game.drq\nsize=" + std::to_string(m_archive.size()) + "\n");
        StartNginx();
    }

    // The member read through the archive library over the streamed file; "!" and the archive's
    // error code when the read fails. *stored gets where its stored bytes lie in the archive.
    std::string ReadMember(std::pair<int64_t, int64_t>* stored = nullptr)
    {
        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchive((m_game / "Data/game.drq").c_str(), 0, 0, &archive))
            return "!open " + std::to_string(KFileGetLastError());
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
        KFileCloseArchiveQuietly(archive);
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

    // Inverts one byte of the chunk's slot in the ".part" file, behind the layer's back.
    void SpoilSlot(int64_t chunk)
    {
        const uint64_t slot = EntryOnDisk(chunk).second;
        ASSERT_NE(slot, 0u);
        std::fstream part(m_game / "Data/game.drq.part", std::ios::in | std::ios::out | std::ios::binary);
        part.seekg(static_cast<std::streamoff>(slot + 100));
        const char byte = static_cast<char>(part.get() ^ 0xFF);
        part.seekp(static_cast<std::streamoff>(slot + 100));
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
    EXPECT_NE(slot, oldSlot);
}

TEST_F(StreamedArchiveRepairTest, AServerThatKeepsLyingFailsTheReadAndLeavesNoBadBytes)
{
    std::pair<int64_t, int64_t> stored;
    ASSERT_TRUE(ReadMember(&stored) == m_contents);
    const int64_t chunk = (stored.first + stored.second / 2) / k_chunk;
    // From now on the server sends the byte inverted, as the stored slot has it.
    std::string lying = m_archive;
    lying[static_cast<size_t>(chunk * k_chunk + 100)] ^= static_cast<char>(0xFF);
    WriteTextFile(m_game / "www/files/game.drq", lying);
    SpoilSlot(chunk);

    EXPECT_EQ(ReadMember().substr(0, 5), "!read");
    EXPECT_EQ(EntryOnDisk(chunk).first, k_chunkMissing);
    EXPECT_EQ(States()[static_cast<size_t>(chunk)], k_chunkMissing);

    // Honest again: the chunk is fetched, never read from the bad slot.
    WriteTextFile(m_game / "www/files/game.drq", m_archive);
    EXPECT_TRUE(ReadMember() == m_contents);
    EXPECT_EQ(EntryOnDisk(chunk).first, k_chunkStored);
}

} // namespace
} // namespace Velmoran::Testing
