#pragma once
// Locks the base library builds on. Critical sections are re-entrant: several paths take the same lock
// again from inside a callback that already holds it, so this is a recursive mutex, not std::mutex.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace plat {

class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }

    // BasicLockable, so std::lock_guard and std::condition_variable_any work on it.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex m_mutex;
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~ScopedLock() { m_cs.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_cs;
};

// A binary semaphore that goes to sleep in the kernel at once. Its users wait awake on their own terms
// before they sleep; the standard one would then spin and yield again, which under a load of short
// sleeps cost its threads more than their work. Release before Acquire is kept (at most one).
class WakeSemaphore {
public:
    WakeSemaphore() = default;
    WakeSemaphore(const WakeSemaphore&) = delete;
    WakeSemaphore& operator=(const WakeSemaphore&) = delete;

    void Release();
    void Acquire();

private:
    std::atomic<uint32_t> m_posted{0};
};

}  // namespace plat
