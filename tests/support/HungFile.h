#pragma once
// A media file whose open never returns, as one on a mount that has stopped answering: a regular file
// that a stat finds at once, while every open of it in this process (plat::FileOpen) waits. Release lets
// the waiting opens go on and takes the name away first, so that they and later looks find nothing; the
// destructor releases what the test has not. (A FIFO is no such stand-in: it is refused at once.)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/File.h"

namespace qvxtest {

class HungFile {
public:
    explicit HungFile(std::string path) : m_path(std::move(path)) {
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        close(fd);
        char* real = realpath(m_path.c_str(), nullptr);
        m_real = real ? real : m_path;
        free(real);
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        s.hung.insert(m_real);
        plat::g_fileOpenHook.store(&Hook);
        m_made = true;
    }
    ~HungFile() { Release(); }
    HungFile(const HungFile&) = delete;
    HungFile& operator=(const HungFile&) = delete;

    bool Made() const { return m_made; }
    const std::string& Path() const { return m_path; }
    void Release() {
        if (!m_made)
            return;
        m_made = false;
        unlink(m_path.c_str());
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        s.hung.erase(m_real);
        s.changed.notify_all();
    }
    // Opens of hung files waiting now, in the whole process.
    static int Waiting() {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        return s.waiting;
    }
    // Opens of hung files under the folder (a path that begins with it) waiting now.
    static int WaitingIn(const std::string& folder) {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        int n = 0;
        for (const std::string& path : s.waitingPaths)
            n += path.compare(0, folder.size(), folder) == 0 ? 1 : 0;
        return n;
    }
    // Waits (bounded) until at least n opens wait.
    static bool WaitForWaiting(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        State& s = Shared();
        std::unique_lock<std::mutex> guard(s.lock);
        return s.changed.wait_for(guard, bound, [&] { return s.waiting >= n; });
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::set<std::string> hung;
        std::multiset<std::string> waitingPaths;
        int waiting = 0;
    };
    static State& Shared() {
        static State* state = new State;  // opens may still wait on it as the process ends
        return *state;
    }
    static void Hook(const char* path) {
        State& s = Shared();
        std::unique_lock<std::mutex> guard(s.lock);
        if (!path || s.hung.count(path) == 0)
            return;
        ++s.waiting;
        auto waiting = s.waitingPaths.insert(path);
        s.changed.notify_all();
        s.changed.wait(guard, [&] { return s.hung.count(path) == 0; });
        s.waitingPaths.erase(waiting);
        --s.waiting;
        s.changed.notify_all();
    }

    std::string m_path;
    std::string m_real;
    bool m_made = false;
};

}  // namespace qvxtest
