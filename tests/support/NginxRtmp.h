#pragma once
// nginx with its RTMP module as a real server for tests of the client side: started on a free loopback
// port as the test's own process, with its prefix, configuration, pid file and log in a temporary folder
// of its own, and stopped by its pid. The configuration follows the shared one (a live application
// "live" and a VOD application "vod" playing from the folder given).
//
//     NginxRtmp nginx;
//     if (!NginxRtmp::Available()) GTEST_SKIP() << ...;
//     ASSERT_TRUE(nginx.Start()) << nginx.Log();
//     ... connect to 127.0.0.1:nginx.Port() ...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

class NginxRtmp {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";
    static constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

    NginxRtmp() = default;
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;
    ~NginxRtmp() { Stop(); }  // then the folder goes

    // Both Debian packages (nginx, libnginx-mod-rtmp) are there.
    static bool Available() { return access(kBinary, X_OK) == 0 && access(kModule, R_OK) == 0; }

    // Starts nginx and waits until its port takes connections. vodFolder is what application "vod" plays
    // from (the temporary folder itself when empty).
    bool Start(const std::string& vodFolder = "", uint32_t chunkSize = 4096) {
        m_temp.emplace("qvx-nginx");
        m_dir = m_temp->Path();
        m_port = FreePort();
        if (m_port == 0)
            return false;
        {
            std::ofstream conf(m_dir + "/nginx.conf");
            conf << "load_module " << kModule << ";\n"
                 << "worker_processes 1;\n"
                 << "daemon off;\n"
                 // As root the workers would otherwise drop to a user that may not read the folders here.
                 << (geteuid() == 0 ? "user root;\n" : "")
                 << "pid " << m_dir << "/nginx.pid;\n"
                 << "error_log " << m_dir << "/error.log info;\n"
                 << "events { worker_connections 256; }\n"
                 << "rtmp {\n  server {\n"
                 << "    listen 127.0.0.1:" << m_port << ";\n"
                 << "    chunk_size " << chunkSize << ";\n"
                 << "    application live { live on; }\n"
                 << "    application vod { play " << (vodFolder.empty() ? m_dir : vodFolder) << "; }\n"
                 << "  }\n}\n";
            if (!conf)
                return false;
        }
        const std::string log = m_dir + "/stderr.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string conf = m_dir + "/nginx.conf";
        // -e: the log nginx opens before it has read the configuration.
        std::vector<std::string> args = {kBinary, "-p", m_dir + "/", "-c", conf, "-e", m_dir + "/error.log"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, kBinary, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        // Ready once the port accepts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (CanConnect())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Freezes (SIGSTOP) or thaws (SIGCONT) the master and its worker: a server that holds its
    // connections open but answers nothing.
    void Suspend() { Signal(SIGSTOP); }
    void Resume() { Signal(SIGCONT); }

    // The master finishes its worker on SIGTERM; whatever is still there after a few seconds is killed.
    void Stop() {
        if (m_pid <= 0)
            return;
        Resume();  // a frozen server would not act on SIGTERM
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

    // Waits until nginx has logged `count` publishes of the name (a refused one too: the line comes
    // before the live application's answer); false when they did not come within the time.
    bool WaitForPublish(const std::string& name, int count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const std::string line = "publish: name='" + name + "'";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string log = Read(m_dir + "/error.log");
            int seen = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++seen;
            if (seen >= count)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    uint16_t Port() const { return m_port; }
    const std::string& Folder() const { return m_dir; }
    // What nginx wrote to its error log and its standard streams.
    std::string Log() const { return Read(m_dir + "/error.log") + Read(m_dir + "/stderr.log"); }

private:
    // Our master and the workers it started (its children), by their ids.
    void Signal(int signal) {
        if (m_pid <= 0)
            return;
        const std::string pid = std::to_string(m_pid);
        std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
        for (pid_t child = 0; children >> child;)
            kill(child, signal);
        kill(m_pid, signal);
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static uint16_t FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

    bool CanConnect() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return ok;
    }

    std::optional<qvxtest::TempDir> m_temp;
    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};
