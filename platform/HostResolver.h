#pragma once
// Host-name look-ups on a few threads of their own. A look-up blocks for as long as the name servers
// take (many seconds for one that does not answer): no event loop or socket poller may wait that long,
// and no slow name may hold up the others, so up to kMaxWorkers look-ups run side by side.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

// What a look-up found: an address of the library's form (family 2 or 23, port 0), or why not.
struct HostLookupResult {
    bool found = false;
    // Not looked up: kMaxPending requests were waiting already. Worth asking again later.
    bool busy = false;
    uint8_t address[28] = {};
    uint32_t length = 0;
    std::string error;  // the system's text when not found
};

// Requests for the same name and family share one look-up, so an owner that keeps retrying a name whose
// server never answers holds one thread, not one per attempt. A request that is cancelled before its
// look-up starts leaves the queue. A look-up that has started cannot be interrupted: once no request
// wants it, its answer is dropped and another worker takes its place, up to kMaxThreads threads in all.
// When that many hang in the name servers, the queue waits until one of them gives up (the system's
// resolver does within its time-outs); meanwhile requesters time out as usual, and requests beyond
// kMaxPending are answered busy at once.
class HostResolver {
public:
    static constexpr uint32_t kMaxPending = 64;  // requests not answered yet
    static constexpr uint32_t kMaxWorkers = 4;   // look-ups made side by side for requesters
    static constexpr uint32_t kMaxThreads = 8;   // with those held by look-ups no request wants any more
    static constexpr uint32_t kIdleMs = 10000;   // a worker with nothing to do for that long ends

    // Called once per request unless it is cancelled first: on a worker thread, or inside Lookup for a
    // busy answer. It may call Lookup and Cancel.
    typedef std::function<void(const HostLookupResult& result)> Answer;
    // The blocking look-up itself (ResolveHost by default); tests put a slow or held one in its place.
    typedef std::function<void(const std::string& host, int nwFamily, HostLookupResult& result)> LookupFunc;

    explicit HostResolver(LookupFunc lookup = nullptr);
    // Stops. Threads still in a look-up end once it returns.
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // nwFamily 0 takes either family. Returns the request's id, 0 once stopped (the answer is then never
    // called).
    uint64_t Lookup(const std::string& host, int nwFamily, Answer answer);
    // The requester does not want the answer any more: once Cancel returns, it has not been called and
    // will not be (an answer under way on another thread is waited for). Unknown or answered ids are
    // ignored. Never call it holding a lock that an answer takes.
    void Cancel(uint64_t id);
    // Cancels every request, and any made later.
    void Stop();

    struct Counts {
        uint32_t pending = 0;    // requests not answered yet
        uint32_t queued = 0;     // look-ups not started
        uint32_t running = 0;    // look-ups under way, wanted or not
        uint32_t abandoned = 0;  // of those, the ones no request wants any more
        uint32_t threads = 0;
    };
    Counts GetCounts() const;

private:
    struct State;
    std::shared_ptr<State> m_state;  // shared with the threads, which may outlive the resolver
};

}  // namespace plat
