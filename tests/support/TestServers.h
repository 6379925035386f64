#pragma once
// Servers for the tests of the URL layer: lighttpd on a listening socket of our own (port 0,
// handed over as an activated socket), and the small Python server for unusual answers. Every server is stopped by its
// process id when its object goes.

#include "tests/support/TestFiles.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// argv-style pointers into the texts, ending with null; the texts must outlive them.
inline std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

class ServerProcess
{
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }

    int Port() const { return m_port; }
    bool Running() const { return m_pid > 0; }
    std::string URL(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    void Stop()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status;
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    // lighttpd serving `root`, configured and logging in `work`.
    bool StartLighttpd(const std::string& root, const std::string& work)
    {
        std::string config = work + "/lighttpd.conf";
        WriteTextFile(config, "server.document-root = \"" + root +
                              "\"\n"
                              "server.systemd-socket-activation = \"enable\"\n"
                              "server.errorlog = \"" +
                              work +
                              "/lighttpd.log\"\n"
                              "server.max-keep-alive-requests = 1000\n"
                              "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n");
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 64) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            if (listener >= 0)
                close(listener);
            return false;
        }
        m_port = ntohs(address.sin_port);

        // Everything the child needs is made before the fork: after it only async-signal-safe
        // calls may run.
        std::vector<std::string> environment = {"LISTEN_FDS=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        char listenPid[32] = "LISTEN_PID=";
        environment.push_back(std::string());
        std::vector<char*> envp = Pointers(environment);
        envp[environment.size() - 1] = listenPid;
        std::string program = "/usr/sbin/lighttpd";
        std::vector<std::string> arguments = {program, "-D", "-f", config};
        std::vector<char*> argv = Pointers(arguments);

        pid_t child = fork();
        if (child == 0)
        {
            char digits[16];
            int count = 0;
            for (pid_t self = getpid(); self > 0; self /= 10)
                digits[count++] = static_cast<char>('0' + self % 10);
            char* out = listenPid + 11;
            while (count > 0)
                *out++ = digits[--count];
            *out = '\0';
            if (listener != 3)
            {
                dup2(listener, 3);
                close(listener);
            }
            else
                fcntl(3, F_SETFD, 0);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(listener);
        m_pid = child;
        return child > 0;
    }

    // The Python server of odd answers; its port comes back on its first output line. With a
    // certificate and key it speaks HTTPS.
    bool StartOddServer(const std::string& certificate = "", const std::string& key = "")
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        std::string script = std::string(VELMORAN_SOURCE_DIR) + "/tests/core/odd_http_server.py";
        std::vector<std::string> arguments = {"/usr/bin/python3", script};
        if (!certificate.empty())
            arguments.insert(arguments.end(), {"--tls", certificate, key});
        std::vector<char*> argv = Pointers(arguments);
        pid_t child = fork();
        if (child == 0)
        {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_pid = child;
        m_input = toChild[1];
        std::string line;
        char c;
        while (read(fromChild[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(fromChild[0]);
        m_port = std::atoi(line.c_str());
        return child > 0 && m_port > 0;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_input = -1;
};

} // namespace Velmoran::Testing
