// The launching process of the launcher-channel tests: fixtures/launcher_peer.py, written from the
// message table alone, started listening on 127.0.0.1 and read back frame by frame; and headers as
// the table lays them out, to compare with what it received.
#pragma once

#include "installer/app/CommChannelMessagesInternal.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

struct PeerFrame
{
    std::string header;
    std::string data;
};

class Peer
{
public:
    // `runAs` goes before the program ("setpriv", "--reuid=nobody", ...); the script then runs from
    // a copy in a folder that user can read, under the system's interpreter.
    explicit Peer(const std::vector<std::string>& options, const std::vector<std::string>& runAs = {})
    {
        std::string script = std::string(VELMORAN_TEST_DIR) + "/fixtures/launcher_peer.py";
        if (!runAs.empty())
        {
            m_shared = std::make_unique<TempDir>(true);
            WriteTextFile(*m_shared / "launcher_peer.py", ReadTextFile(script));
            script = *m_shared / "launcher_peer.py";
        }
        std::vector<std::string> argv = runAs;
        argv.insert(argv.end(), {runAs.empty() ? "python3" : "/usr/bin/python3", script});
        argv.insert(argv.end(), options.begin(), options.end());
        m_program = std::make_unique<BackgroundProgram>(argv);
        const std::string line = m_program->ReadLine();
        EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
        m_port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }

    uint16_t Port() const { return m_port; }

    // Every frame until the peer reports its connection closed.
    std::vector<PeerFrame> Frames()
    {
        std::vector<PeerFrame> frames;
        for (std::string line = m_program->ReadLine(); !line.empty() && line != "closed";
             line = m_program->ReadLine())
        {
            std::istringstream fields(line);
            std::string word;
            PeerFrame frame;
            fields >> word >> frame.header >> frame.data;
            EXPECT_EQ(word, "frame");
            frames.push_back(frame);
        }
        return frames;
    }

private:
    std::unique_ptr<TempDir> m_shared;
    std::unique_ptr<BackgroundProgram> m_program;
    uint16_t m_port = 0;
};

// A header as the table lays it out, each field in this machine's byte order.
inline std::string TableHeader(uint16_t type, uint8_t flags, int32_t param1, int32_t param2, int32_t id,
                        uint32_t size = 0)
{
    uint8_t bytes[52] = {};
    bytes[0] = CommChannel::IsBigEndian() ? 1 : 0;
    bytes[1] = flags;
    std::memcpy(bytes + 4, &type, 2);
    std::memcpy(bytes + 8, &param1, 4);
    std::memcpy(bytes + 12, &param2, 4);
    std::memcpy(bytes + 36, &id, 4);
    std::memcpy(bytes + 44, &size, 4);
    return Hex(bytes, sizeof bytes);
}

} // namespace Velmoran::Testing
