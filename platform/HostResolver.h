#pragma once
// Host-name look-ups on a thread of their own. A look-up blocks for as long as the name servers take
// (many seconds for one that does not answer), and no event loop or socket poller may wait that long.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

// What a look-up found: an address of the library's form (family 2 or 23, port 0), or why not.
struct HostLookupResult {
    bool found = false;
    uint8_t address[28] = {};
    uint32_t length = 0;
    std::string error;  // the system's text when not found
};

// One thread, started by the first look-up, takes the look-ups in order; at most kMaxPending wait.
// Stop never waits for a look-up in flight: its answer is dropped, and the thread ends once it returns.
class HostResolver : public std::enable_shared_from_this<HostResolver> {
public:
    static constexpr uint32_t kMaxPending = 64;
    // Called on the resolver thread unless the resolver was stopped; Stop waits for a call under way.
    typedef std::function<void(const HostLookupResult& result)> Answer;
    // The blocking look-up itself (ResolveHost by default); tests put a slow or held one in its place.
    typedef std::function<void(const std::string& host, int nwFamily, HostLookupResult& result)> LookupFunc;

    explicit HostResolver(LookupFunc lookup = nullptr);
    // nwFamily 0 takes either family. False once stopped, when kMaxPending wait, or when no thread can be
    // had; the answer is then never called.
    bool Lookup(const std::string& host, int nwFamily, Answer answer);
    void Stop();

private:
    struct Job {
        std::string host;
        int family = 0;
        Answer answer;
    };
    static void _Run(std::shared_ptr<HostResolver> self);

    LookupFunc m_lookup;
    std::mutex m_lock;
    std::mutex m_answerLock;  // held while an answer is called
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    bool m_started = false;
    std::atomic<bool> m_stopped{false};
};

}  // namespace plat
