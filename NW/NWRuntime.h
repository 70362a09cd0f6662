#pragma once
// A runtime bundles what active objects need: two task managers, a timer manager, a socket manager and
// a rate limiter. A front object either starts its own set (Start) or borrows another runtime's
// (Attach); Stop destroys exactly what Start created.
#include <cstdint>

namespace NW {

class NWTaskMgr;
class NWTimerMgr;
class NWSocketMgr;
class NWRateLimiter;

class NWRuntime {
public:
    enum : uint32_t {
        kFirstTaskMgr = 0x01,   // highest thread priority
        kSecondTaskMgr = 0x02,  // above-normal thread priority
        kTimerMgr = 0x04,
        kSocketMgr = 0x08,
        kRateLimiter = 0x10,    // needs the first task manager and the timer manager
        kAll = 0x1F,
    };

    NWRuntime();
    // Frees nothing: Stop does.
    virtual ~NWRuntime();
    NWRuntime(const NWRuntime&) = delete;
    NWRuntime& operator=(const NWRuntime&) = delete;

    // Borrows the services of another runtime; owns none of them. 0.
    virtual uint32_t Attach(NWTaskMgr* second, NWTaskMgr* first, NWTimerMgr* timers, NWSocketMgr* sockets,
                            NWRateLimiter* limiter);
    // Creates the services of the flags, in the order of the flag bits; on failure destroys what it made
    // and returns the error (34 for a rate limiter without its task and timer managers).
    virtual uint32_t Start(uint32_t flags, uint32_t firstThreads, uint32_t secondThreads);
    // Destroys the owned services, rate limiter first, and nulls every field.
    void Stop();

    NWTaskMgr* GetFirstTaskMgr() const { return m_first; }
    NWTaskMgr* GetSecondTaskMgr() const { return m_second; }
    NWTimerMgr* GetTimerMgr() const { return m_timers; }
    NWSocketMgr* GetSocketMgr() const { return m_sockets; }
    NWRateLimiter* GetRateLimiter() const { return m_limiter; }
    uint32_t GetOwnedFlags() const { return m_owned; }

private:
    NWTaskMgr* m_first;
    NWTaskMgr* m_second;
    NWTimerMgr* m_timers;
    NWSocketMgr* m_sockets;
    NWRateLimiter* m_limiter;
    uint32_t m_owned;
};

}  // namespace NW
