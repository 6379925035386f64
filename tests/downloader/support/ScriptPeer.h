// The scripted loopback peer (support/script_peer.py) as a test object: started with its
// actions, it listens on 127.0.0.1 and plays them on each connection; it ends with the object.
#pragma once

#include "tests/support/TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

class ScriptPeer
{
public:
    // options: "--connections", "N" and the like, before the actions.
    explicit ScriptPeer(const std::vector<std::string>& actions, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VELMORAN_SOURCE_DIR) + "/tests/downloader/support/script_peer.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), actions.begin(), actions.end());
        m_program = std::make_unique<BackgroundProgram>(argv);
        const std::string line = m_program->ReadLine();
        if (line.rfind("port ", 0) == 0)
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }

    uint16_t Port() const { return m_port; }
    // Network byte order, for the connection layer.
    uint16_t NetworkPort() const { return htons(m_port); }
    static uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }
    std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string ReadLine() { return m_program->ReadLine(); }

private:
    std::unique_ptr<BackgroundProgram> m_program;
    uint16_t m_port = 0;
};

} // namespace Velmoran::Testing
