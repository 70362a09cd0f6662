#pragma once
// Threads, semaphores and events. Threads are created behind a start gate so the creator can finish
// setting up (priority, bookkeeping) before the entry runs, as a suspended start would allow.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace plat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Win32-style thread priorities, applied best effort (a raise we may not make is ignored).
constexpr int kPriorityIdle = -15;
constexpr int kPriorityLowest = -2;
constexpr int kPriorityBelowNormal = -1;
constexpr int kPriorityNormal = 0;
constexpr int kPriorityAboveNormal = 1;
constexpr int kPriorityHighest = 2;
constexpr int kPriorityTimeCritical = 15;

enum class WaitResult { Signaled, TimedOut, Failed };

// Kernel id of the calling thread.
uint64_t CurrentThreadId();
// Applies a priority to the calling thread. Permission errors are ignored; returns false on others.
bool SetCurrentThreadPriority(int priority);
// Ends the calling thread at once (destructors of its frames run as the stack unwinds).
[[noreturn]] void ExitCurrentThread();

class Thread {
public:
    using Entry = void (*)(void* arg);

    Thread() = default;
    // A created thread that was never resumed is released and the entry never runs; a running one
    // that was neither joined nor detached is detached.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the OS thread held at its start gate. False (last error set) when it cannot be made.
    bool Create(Entry entry, void* arg, int priority = kPriorityNormal);
    // Opens the start gate: the thread applies its priority and runs the entry.
    void Resume();
    // Waits for the thread to end. False when there is nothing to join or the wait fails.
    bool Join();
    // The thread's resources go back by themselves when it ends.
    void Detach();

    bool IsCreated() const { return m_created; }
    // Kernel id of the thread, known once it has started running (0 before).
    uint64_t Id() const;

    struct Start;

private:
    static void* Trampoline(void* p);

    pthread_t m_thread{};
    std::shared_ptr<Start> m_start;
    bool m_created = false;
    bool m_joinable = false;
};

// Counting semaphore with millisecond waits.
class Semaphore {
public:
    explicit Semaphore(uint32_t initial = 0, uint32_t maximum = 0x7FFFFFFF);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // False when the count would pass the maximum (the count is then unchanged).
    bool Release(uint32_t n = 1);
    WaitResult Wait(uint32_t ms = kInfinite);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_count;
    uint32_t m_max;
};

// Manual-reset (stays set until Reset) or auto-reset (one waiter passes, then it clears) event.
class Event {
public:
    Event(bool manualReset, bool initialState);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    WaitResult Wait(uint32_t ms = kInfinite);
    bool IsSet();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manual;
    bool m_set;
};

}  // namespace plat
