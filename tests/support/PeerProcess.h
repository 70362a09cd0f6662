#pragma once
// A peer program (ffmpeg, rtmpdump, ...) run for a test and stopped by its pid. Its output is dropped
// unless QVX_PEER_LOG is set, which lets its complaints through on stderr.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qvxtest {

struct PeerProcess {
    pid_t pid = -1;
    // Sent first by Stop, with up to 5 s to exit, before SIGKILL (SIGKILL: killed at once).
    int stopSignal = SIGKILL;

    ~PeerProcess() { Stop(); }
    bool Start(const std::vector<std::string>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!std::getenv("QVX_PEER_LOG"))
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid = -1;
        return rc == 0;
    }
    // The exit status once Exited has seen the program end (as waitpid gives it); -1 before.
    int status = -1;
    bool Exited() {
        if (pid <= 0)
            return true;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }
    void Stop() {
        if (pid <= 0)
            return;
        if (stopSignal != SIGKILL) {
            kill(pid, stopSignal);
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace qvxtest
