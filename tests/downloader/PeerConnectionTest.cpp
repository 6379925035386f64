// The peer connection against a raw scripted peer (support/script_peer.py) on loopback: every
// protocol fault of the wire format closes the connection with its log line, requests that
// could never be served are refused before anything is allocated, a connection back to
// ourselves is refused, and a replaced peer id is the one later handshakes carry. The session
// seeds a small download, so every row that keeps the connection open proves it by being
// served a block.
#include "core/Log.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/ScriptPeer.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr size_t k_fixtureBytes = 1024 * 1024; // four pieces of 256 KiB

// The bytes as escapes the script's text action takes.
std::string Escaped(const std::string& bytes)
{
    std::string text;
    char escape[5];
    for (unsigned char c : bytes)
    {
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        text += escape;
    }
    return text;
}

std::string Word(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string Message(uint8_t id, const std::string& payload)
{
    return Word(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

std::string Handshake(const D::SHA1Hash& hash, const std::string& peerId)
{
    std::string bytes = "\x13" "BitTorrent protocol";
    bytes += std::string(8, '\0');
    bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    bytes += peerId;
    return bytes;
}

class PeerConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (m_dir.Path() + "/logs/").c_str());
        D::SetDownloaderLogEnabled(true);
        m_fixture = MakePeerFixture(m_dir / "fixture", k_fixtureBytes, 117);
    }
    void TearDown() override
    {
        D::SetDownloaderLogEnabled(false);
        D::NetShutdown();
    }

    // Connects the driver to the peer and steps it until the peer printed `lines` lines.
    std::vector<std::string> Play(PeerDriver& driver, ScriptPeer& peer, size_t lines, int seconds = 60)
    {
        std::vector<std::string> output;
        std::atomic<bool> finished{false};
        std::thread reader([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (output.size() < lines && std::chrono::steady_clock::now() < end)
            {
                const std::string line = peer.ReadLine();
                if (!line.empty())
                    output.push_back(line);
            }
            finished = true;
        });
        driver.Manager().Connect("127.0.0.1", peer.Port(), "");
        driver.RunUntil([&] { return finished.load(); }, seconds + 5);
        reader.join();
        // Let the driver take the close.
        driver.RunUntil([&] { return driver.Manager().ConnectionCount() == 0; }, 5);
        return output;
    }

    // The log of our connection to the peer.
    std::string ConnectionLog(uint16_t port)
    {
        return ReadConnectionLog(m_dir / "logs", port);
    }

    TempDir m_dir;
    PeerFixture m_fixture;
};

// Our handshake, the bitfield of four pieces and the unchoke the choker gives a newcomer.
const std::vector<std::string> k_greeting = {"read:68", "read:6", "read:5"};
// A block that only an open connection serves; the script prints its 13-byte header.
const std::string k_servedHeader = "read 00004009070000000000000000";

TEST_F(PeerConnectionTest, ProtocolFaultsCloseWithTheirLineAndUnservableRequestsAreRefused)
{
    const std::string interested = Message(2, "");
    const std::string goodRequest = Message(6, Word(0) + Word(0) + Word(16384));
    struct Row
    {
        const char* name;
        std::string bytes;
        bool closes;
        const char* line; // in our connection's log; null: none of its own
        std::string served = k_servedHeader; // the first block an open connection sends
    };
    const std::vector<Row> rows = {
        {"have of 6 bytes", Word(6) + "\x04" + Word(0) + std::string(1, '\0'), true, "Invalid size for a have msg:6"},
        {"have of the piece count", Message(4, Word(4)), true, "peer sent a HAVE for a piece > numPieces!"},
        {"have of the last piece", Message(4, Word(3)), false, nullptr},
        {"bitfield a byte short", Message(5, ""), true, "bitfield received was too small!"},
        {"bitfield a byte long", Message(5, std::string(2, '\0')), false, nullptr},
        {"message of 131073 bytes", Word(131073), true, "peer trying to send too much data:131073"},
        {"length 0xFFFFFFFF", Word(0xFFFFFFFF), true, "peer trying to send too much data:4294967295"},
        {"length 0x80000000", Word(0x80000000), true, "peer trying to send too much data:2147483648"},
        {"id 9", Message(9, ""), true, "got unknown message"},
        {"choke with a payload", Message(0, "xyz"), false, "recv choke"},
        {"request of the piece count", Message(6, Word(4) + Word(0) + Word(16384)), true,
         "Request asked for piece > numPieces:4"},
        {"request of 131073 bytes", Message(6, Word(0) + Word(0) + Word(131073)), true, nullptr},
        {"request of 0x80000000 bytes", Message(6, Word(0) + Word(0) + Word(0x80000000)), true, nullptr},
        {"request at 0xFFFFFFF0 of 16 bytes", Message(6, Word(0) + Word(0xFFFFFFF0) + Word(16)), false, nullptr},
        {"request past the piece's end", Message(6, Word(3) + Word(262144 - 8) + Word(16)), false, nullptr},
        {"request of 131072 bytes", Message(6, Word(1) + Word(0) + Word(131072)), false, nullptr,
         "read 00020009070000000100000000"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<std::string> actions = {"text:" + Escaped(Handshake(m_fixture.infoHash, MakeTestPeerId(7)))};
        actions.insert(actions.end(), k_greeting.begin(), k_greeting.end());
        actions.push_back("text:" + Escaped(interested + row.bytes));
        if (row.closes)
        {
            actions.push_back("drain");
        }
        else
        {
            actions.push_back("text:" + Escaped(goodRequest));
            actions.push_back("read:13");
        }
        ScriptPeer peer(actions);
        PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true});
        const std::vector<std::string> output = Play(driver, peer, 4);
        ASSERT_EQ(output.size(), 4u);
        if (row.closes)
        {
            EXPECT_EQ(output.back(), "closed");
        }
        else
        {
            EXPECT_EQ(output.back(), row.served);
        }
        const std::string log = ConnectionLog(peer.Port());
        if (row.line != nullptr)
        {
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
        }
        if (row.closes)
        {
            EXPECT_NE(log.find("closing connection..."), std::string::npos) << log;
        }
    }
}

TEST_F(PeerConnectionTest, RefusesAWrongInfoHashAndItsOwnPeerId)
{
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true});
    D::SHA1Hash wrongHash = m_fixture.infoHash;
    wrongHash[0] ^= 1;
    struct Row
    {
        const char* name;
        std::string handshake;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"wrong info hash", Handshake(wrongHash, MakeTestPeerId(8)), "Invalid handshake"},
        {"our own peer id", Handshake(m_fixture.infoHash, driver.OwnPeerId()), "already connected to this peer"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScriptPeer peer({"text:" + Escaped(row.handshake), "read:68", "drain"});
        const std::vector<std::string> output = Play(driver, peer, 2);
        ASSERT_EQ(output.size(), 2u);
        EXPECT_EQ(output.back(), "closed");
        const std::string log = ConnectionLog(peer.Port());
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        EXPECT_NE(log.find("Invalid handshake"), std::string::npos) << log;
    }
}

TEST_F(PeerConnectionTest, HandshakesCarryAReplacedPeerId)
{
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true});
    const std::string replaced = MakeTestPeerId(99);
    ASSERT_NE(replaced, driver.OwnPeerId());
    driver.Manager().SetPeerId(replaced);
    ScriptPeer peer({"read:68", "close"});
    const std::vector<std::string> output = Play(driver, peer, 1);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].substr(output[0].size() - 40),
              Hex(reinterpret_cast<const uint8_t*>(replaced.data()), replaced.size()));
}

} // namespace
} // namespace Velmoran::Testing
