// The raw peer of support/hostile_peer.py as a test object: started with one of its rows for a
// PeerFixture, it listens on 127.0.0.1 and plays the row on each connection the session opens;
// its printed lines are collected as they come. It ends with the object.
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

// The hostile peer, its lines read on a thread of their own.
class HostilePeer
{
public:
    HostilePeer(const std::string& row, const PeerFixture& fixture, const std::vector<std::string>& options = {})
        : m_program(Arguments(row, fixture, options))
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
    ~HostilePeer()
    {
        m_stop = true;
        m_program.Stop();
        m_reader.join();
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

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

    BackgroundProgram m_program;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_reader;
};

} // namespace Velmoran::Testing
