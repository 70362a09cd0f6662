#pragma once
// Synchronisation beyond plain locks: a condition whose waiters wake in arrival order, system events,
// a reader-writer lock with writer tickets and a writer quota, a once-control, a millisecond stamp, and
// the random alphanumeric strings of client ids.
#include <atomic>
#include <cstdint>

#include "NW/NWThread.h"
#include "platform/Thread.h"

namespace NW {

// Callers hold the external lock around Wait/TimedWait. Each waiter sleeps on its own thread record's
// semaphore, so Signal wakes exactly the one that began to wait first.
class NWCondition {
public:
    explicit NWCondition(NWCriticalSection* external);
    ~NWCondition();
    NWCondition(const NWCondition&) = delete;
    NWCondition& operator=(const NWCondition&) = delete;

    void Wait();
    // 1 when signalled, 0 when the time (TimeoutMs) ran out.
    int TimedWait(uint32_t seconds, uint32_t nanoseconds);
    // seconds*1000 + nanoseconds/1e6, whole milliseconds; held below the infinite wait.
    static uint32_t TimeoutMs(uint32_t seconds, uint32_t nanoseconds);
    // True when a waiter was taken off the queue and woken.
    bool Signal();
    void Broadcast();

    // Number of queued waiters (for diagnostics and tests).
    uint32_t WaiterCount();

    // Tests: called by a timed wait right after its time ran out, before it looks at the queue, so a
    // signal can be placed exactly in that gap. Null (the default) calls nothing.
    typedef void (*TimeoutHook)(NWCondition* cond);
    static void SetTimeoutHook(TimeoutHook hook);

private:
    // Puts the calling thread last in the FIFO of waiters.
    void Enqueue(NWThread* self);

    void Unlink(NWThread* t);  // internal lock held

    NWCriticalSection* m_external;
    NWCriticalSection m_internal;
    NWThread* m_first = nullptr;
    NWThread* m_last = nullptr;
};

class NWSysEvent {
public:
    NWSysEvent() = default;
    virtual ~NWSysEvent();
    NWSysEvent(const NWSysEvent&) = delete;
    NWSysEvent& operator=(const NWSysEvent&) = delete;

    // Makes the event. Logs and throws CWin32Exception on failure.
    void Create(bool manualReset, bool initialState);
    void Set();
    void Reset();
    // Waits without limit; 0 when signalled. Throws NWException if an infinite wait times out or fails.
    uint32_t Wait();
    // Waits at most ms; true when signalled.
    bool WaitFor(uint32_t ms);
    bool IsCreated() const { return m_event != nullptr; }

protected:
    plat::Event* m_event = nullptr;
};

class NWManEvent : public NWSysEvent {
public:
    explicit NWManEvent(bool initialState = false) { Create(true, initialState); }
};

// Writers are served in ticket order; after kWriteQuota writes in a row, waiting readers go first.
class NWRWLock {
public:
    static constexpr uint32_t kMagic = 0x52574C6B;  // "RWLk"
    static constexpr uint32_t kWriteQuota = 4;
    enum Mode : int { kShared = 1, kExclusive = 2 };

    NWRWLock();
    ~NWRWLock();
    NWRWLock(const NWRWLock&) = delete;
    NWRWLock& operator=(const NWRWLock&) = delete;

    // mode 1 = shared, anything else exclusive; Unlock takes the mode used to lock. Both return 0.
    int Lock(int mode);
    int Unlock(int mode);

    uint32_t GetMagic() const { return m_magic; }
    // Diagnostics: tickets handed to writers so far, and readers parked on the lock.
    uint32_t GetWriteRequests() const { return m_writeRequests.load(); }
    uint32_t GetReadersWaiting();
    uint32_t GetWritersParked();

private:
    uint32_t m_magic;
    NWCriticalSection m_lock;
    std::atomic<uint32_t> m_writeRequests{0};
    std::atomic<uint32_t> m_writeCompletions{0};
    std::atomic<uint32_t> m_countAndFlag{0};  // bit 0: a writer holds it; each reader adds 2
    NWCondition* m_readable;
    NWCondition* m_writeable;
    uint32_t m_readersWaiting = 0;
    std::atomic<uint32_t> m_writesInRow{0};
    uint32_t m_writeQuota = kWriteQuota;
};

// Scoped NWRWLock holder.
class NWRWLockGuard {
public:
    NWRWLockGuard(NWRWLock& lock, int mode) : m_lock(lock), m_mode(mode) { m_lock.Lock(mode); }
    ~NWRWLockGuard() { m_lock.Unlock(m_mode); }
    NWRWLockGuard(const NWRWLockGuard&) = delete;
    NWRWLockGuard& operator=(const NWRWLockGuard&) = delete;

private:
    NWRWLock& m_lock;
    int m_mode;
};

struct NWOnceControl {
    std::atomic<int32_t> status{0};  // 1 once the function has run
    std::atomic<int32_t> counter{1};
};

// Runs fn exactly once per control; other callers wait until it has finished. Returns 0.
int NWOnceDo(NWOnceControl* control, void (*fn)());

// Locked 64-bit compare-and-swap; returns the value the target held before.
int64_t NWInterlockedCompareExchange64(volatile int64_t* target, int64_t newValue, int64_t comparand);

// Milliseconds since a stamp, on the monotonic clock.
class TimeStampGenerator {
public:
    TimeStampGenerator();
    virtual ~TimeStampGenerator() = default;
    // Current ms minus the stamp (32-bit, wraps).
    uint32_t Elapsed() const;
    // Stores and returns the current ms.
    uint64_t Restart();
    uint64_t GetStamp() const { return m_stamp; }

private:
    uint64_t m_stamp;
};

// What rand() gives (0 to RAND_MAX), from a generator of the calling thread's own, taking no lock.
int NWThreadRand();
// Fills buf with length pseudo-random bytes.
uint32_t NWRandomBytes(void* buf, uint32_t length);
// The same fill from a given seed (NWRandomBytes seeds with the halves of the time in microseconds).
uint32_t NWRandomBytesFrom(uint32_t seed, void* buf, uint32_t length);
// Fills buf with length characters of [0-9a-zA-Z] (no terminator); returns length.
uint32_t NWRandomAlnum(char* buf, uint32_t length);

}  // namespace NW
