#pragma once
// Web servers for tests that fetch over http, on loopback only: lighttpd on a listening socket of
// our own (port 0, handed over as an activated socket), nginx-light with everything it writes
// (configuration, pid file, error and access logs, temporary files) in the test's folder and every
// request's Range header in its access log, and the small Python server for unusual answers.
// Every server is stopped by its process id when its object goes.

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

    // nginx serving `root` in the foreground, its files in `work`; `locations` is added to the
    // server block as it is (a `limit_rate` location, say). The access log (AccessLog) holds one
    // line a request: method, URI, status, the Range header ("-" for none) and the query, both
    // quoted. Waits until the port answers; false when nginx does not start.
    bool StartNginx(const std::string& root, const std::string& work, const std::string& locations = "")
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            int port = FreePort();
            if (port <= 0)
                return false;
            m_work = work;
            WriteTextFile(work + "/nginx.conf",
                          // Workers run as nobody otherwise, and the test's folders are 0700.
                          std::string(geteuid() == 0 ? "user root;\n" : "") +
                              "daemon off;\nworker_processes 1;\npid " + work + "/nginx.pid;\nerror_log " + work +
                              "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                              "  log_format ranged '$request_method $uri $status \"$http_range\" \"$args\"';\n"
                              "  access_log " + work + "/access.log ranged;\n"
                              "  client_body_temp_path " + work + "/body;\n  proxy_temp_path " + work + "/proxy;\n"
                              "  fastcgi_temp_path " + work + "/fastcgi;\n  uwsgi_temp_path " + work + "/uwsgi;\n"
                              "  scgi_temp_path " + work + "/scgi;\n  default_type application/octet-stream;\n"
                              "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
                              ";\n" + locations + "\n  }\n}\n");
            std::vector<std::string> arguments = {"/usr/sbin/nginx", "-e", work + "/error.log", "-p", work + "/", "-c",
                                                  work + "/nginx.conf"};
            std::vector<char*> argv = Pointers(arguments);
            pid_t child = fork();
            if (child == 0)
            {
                execv(argv[0], argv.data());
                _exit(127);
            }
            if (child < 0)
                return false;
            m_pid = child;
            m_port = port;
            if (WaitUntilListening())
                return true;
            Stop(); // the port was taken meanwhile, or nginx refused its configuration
        }
        return false;
    }

    // The nginx access log's lines so far.
    std::vector<std::string> AccessLog() const
    {
        std::vector<std::string> lines;
        std::ifstream log(m_work + "/access.log");
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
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
    // A port nothing listens on now (the kernel's choice for port 0).
    static int FreePort()
    {
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (probe >= 0)
            close(probe);
        return port;
    }

    // Bounded only to end a hang: nginx normally listens within milliseconds.
    bool WaitUntilListening()
    {
        for (int i = 0; i < 3000; ++i)
        {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return false;
            }
            int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(m_port));
            bool connected = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (probe >= 0)
                close(probe);
            if (connected)
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string m_work;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_input = -1;
};

} // namespace Velmoran::Testing
