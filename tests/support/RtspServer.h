#pragma once
// The GStreamer RTSP test server (tests/peers/rtsp_server.py) on a free loopback port it takes itself,
// stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Time.h"

extern char** environ;

namespace qvxtest {

inline uint16_t FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool CanConnectTcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class GstRtspServer {
public:
    ~GstRtspServer() { Stop(); }
    // The server script kept beside the tests (QVX_RTSP_SERVER may name another copy).
    static std::string Script() {
        const char* env = getenv("QVX_RTSP_SERVER");
        return env ? env : QVX_SOURCE_DIR "/tests/peers/rtsp_server.py";
    }
    // args: [BFRAMES] [--auth USER:PASS] [--basic] [--no-sprop] [--frames N]
    // The script takes a free port itself and prints it: a port picked here and handed over could be
    // taken by another test's server in between, and this test would talk to that one.
    bool Start(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"/usr/bin/python3", Script(), "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            m_pid = -1;
            close(out[0]);
            return false;
        }
        std::string line;
        const uint64_t end = plat::MonotonicMs() + 10000;
        for (uint64_t now = plat::MonotonicMs(); now < end && line.find('\n') == std::string::npos;
             now = plat::MonotonicMs()) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, int(end - now)) <= 0)
                break;
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;  // the script ended: it could not listen
            line.append(buf, size_t(n));
        }
        close(out[0]);
        m_port = uint16_t(std::atoi(line.c_str()));
        return m_port != 0;
    }
    // A stalled camera: the connections stay open and nothing more is sent or answered.
    void Pause() {
        if (m_pid > 0)
            kill(m_pid, SIGSTOP);
    }
    void Resume() {
        if (m_pid > 0)
            kill(m_pid, SIGCONT);
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& login = "") const {
        return "rtsp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(m_port) + "/test";
    }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

}  // namespace qvxtest
