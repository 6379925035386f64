// Peer programs as test objects: the raw peer of support/hostile_peer.py, started with one of
// its rows for a PeerFixture, and a libtorrent peer (support/libtorrent_peer.py). Each listens
// on 127.0.0.1 and prints its port first; its later lines are collected as they come. It ends
// with the object.
// Threading: a reader thread of its own collects the lines; every call is safe from any thread.
#pragma once

#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{

// A peer program that prints "port N" first, its later lines read on a thread of their own.
class PeerProgram
{
public:
    explicit PeerProgram(const std::vector<std::string>& argv) : m_program(argv)
    {
        m_port = static_cast<uint16_t>(std::atoi(m_program.ReadLine().c_str() + 5));
        m_reader = std::thread([this] {
            // An empty line is a quiet spell or the end; only the destructor ends the reading.
            while (!m_stop)
            {
                const std::string line = m_program.ReadLine();
                if (line.empty())
                    continue;
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            }
        });
    }
    ~PeerProgram()
    {
        m_stop = true;
        m_program.Stop();
        m_reader.join();
    }
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    uint16_t Port() const { return m_port; }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // True once lines starting with each prefix came, in that order.
    bool Saw(const std::vector<std::string>& prefixes)
    {
        size_t next = 0;
        for (const std::string& line : Lines())
        {
            if (next < prefixes.size() && line.rfind(prefixes[next], 0) == 0)
                ++next;
        }
        return next == prefixes.size();
    }

private:
    BackgroundProgram m_program;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_reader;
};

// The raw peer of support/hostile_peer.py playing one row.
class HostilePeer : public PeerProgram
{
public:
    HostilePeer(const std::string& row, const PeerFixture& fixture, const std::vector<std::string>& options = {})
        : PeerProgram(Arguments(row, fixture, options))
    {
    }

private:
    static std::vector<std::string> Arguments(const std::string& row, const PeerFixture& fixture,
                                              const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/downloader/support/hostile_peer.py", row,
            "--info-hash", Hex(fixture.infoHash.data(), fixture.infoHash.size()), "--pieces",
            std::to_string(fixture.info.pieceCount), "--source", fixture.SourcePath(), "--piece-length",
            std::to_string(fixture.info.pieceLength)};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
};

// A libtorrent seeder or leecher of the fixture (support/libtorrent_peer.py) in `folder`.
class LibtorrentPeer : public PeerProgram
{
public:
    LibtorrentPeer(const std::string& mode, const PeerFixture& fixture, const std::string& folder,
                   uint16_t connectPort = 0)
        : PeerProgram({"/usr/bin/python3",
                       std::string(VELMORAN_SOURCE_DIR) + "/tests/downloader/support/libtorrent_peer.py", mode,
                       fixture.metaInfoPath, folder, "--connect", std::to_string(connectPort)})
    {
    }
};

} // namespace Velmoran::Testing
