#pragma once
// The library's thread record and the thin lock and semaphore wrappers every other class uses.
// Critical sections are re-entrant on the owning thread.
#include <atomic>
#include <cstdint>

#include "NW/NWFixedAlloc.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace NW {

typedef plat::CriticalSection NWCriticalSection;

// Enters a critical section when built; leaves it in Release or when it goes out of scope unreleased.
class NWLockGuard {
public:
    explicit NWLockGuard(NWCriticalSection* cs) : m_cs(cs) { m_cs->Enter(); }
    explicit NWLockGuard(NWCriticalSection& cs) : NWLockGuard(&cs) {}
    ~NWLockGuard() { Release(); }
    NWLockGuard(const NWLockGuard&) = delete;
    NWLockGuard& operator=(const NWLockGuard&) = delete;

    void Release()
    {
        if (m_cs) {
            m_cs->Leave();
            m_cs = nullptr;
        }
    }

private:
    NWCriticalSection* m_cs;
};

// A failed system call in a thread, semaphore or condition operation; carries the system error number.
class NWThreadFatal {
public:
    explicit NWThreadFatal(uint32_t code) : m_code(code) {}
    uint32_t GetCode() const { return m_code; }

private:
    uint32_t m_code;
};

// A thread operation used in the wrong state (starting twice, joining a detached or own thread).
class NWThreadInvalid {};

typedef plat::Semaphore* NWSemaphore;
// Unnamed semaphore with maximum 0x7FFFFFFF. Throws NWThreadFatal on failure.
NWSemaphore NWCreateSemaphore(uint32_t initialCount);
// Releases by 1. Throws NWThreadFatal on failure.
void NWReleaseSemaphore(NWSemaphore sem);
// Closes a semaphore (null is ignored).
void NWCloseHandle(NWSemaphore sem);

class NWCondition;

class NWThread {
    NW_FIXED_ALLOC(NWThread, "NWThread", 100)

public:
    typedef void (*Procedure)(void* arg);
    typedef uint32_t (*Function)(void* arg);

    enum State : int { kCreated = 0, kStarted = 1, kEnded = 2 };

    // A joinable record; the thread does not run until Start. With neither entry set, the thread runs
    // the virtual RunWithResult. Throws NWThreadFatal when the wait semaphore cannot be made.
    NWThread(Procedure procedure, void* arg, int priority = plat::kPriorityNormal);
    NWThread(Function function, void* arg, int priority = plat::kPriorityNormal);
    // A detached record without entry functions; its thread runs the virtual Run.
    NWThread(void* arg, int priority);
    virtual ~NWThread();
    NWThread(const NWThread&) = delete;
    NWThread& operator=(const NWThread&) = delete;

    virtual void Run(void* arg) {}
    virtual uint32_t RunWithResult(void* arg) { return 0; }

    // Starts the thread. NWThreadInvalid unless the record is new; NWThreadFatal when the OS refuses.
    void Start();
    // Waits for the thread to end, stores its exit code, and deletes the record: after a join the record
    // no longer exists. NWThreadInvalid for a detached or unstarted record or from the thread itself.
    void Join(uint32_t* exitCode = nullptr);
    // Ends the calling thread with code (a detached record deletes itself first).
    [[noreturn]] static void Exit(uint32_t code);

    // Once per process: the thread-local record slot, the sequence lock, and a record for the loading
    // thread, which it keeps until that thread ends. Later calls do nothing. Runs from a static initialiser
    // and on first need.
    static void Initialize();
    // The calling thread's record. A thread not started as an NWThread gets a lent record, which the
    // caller gives back with GiveBack when done.
    static NWThread* Current();
    static void GiveBack(NWThread* record);

    int GetState();
    int GetPriority() const { return m_priority; }
    uint32_t GetSequence() const { return m_sequence; }
    uint64_t GetThreadId() const { return m_threadId.load(); }
    bool IsDetached() const { return m_detached; }
    bool IsLent() const { return m_lent; }
    uint32_t GetExitCode() const { return m_exitCode; }

protected:
    struct LentTag {};
    NWThread(LentTag);

private:
    friend class NWCondition;
    static void Entry(void* record);
    void Finish(uint32_t code);  // the end of the thread: state 2, and for a detached record, delete

    NWCriticalSection m_lock;
    int m_state = kCreated;
    int m_priority;
    uint32_t m_sequence;
    Procedure m_procedure = nullptr;
    Function m_function = nullptr;
    void* m_arg;
    bool m_detached;
    bool m_lent = false;
    plat::Thread* m_handle = nullptr;
    std::atomic<uint64_t> m_threadId{0};
    uint32_t m_exitCode = 0;
    NWSemaphore m_waitSem = nullptr;
    NWThread* m_nextWaiter = nullptr;
    NWThread* m_prevWaiter = nullptr;
    bool m_waiting = false;
};

// Work a thread holds back for its next turns (releases it coalesces, free slots it caches) is handed
// on once the thread runs out of work, so an idle thread pins nothing: the code that holds it arms a
// hook on the calling thread, and the loops that wait for work (task workers, the socket poller after
// each batch) run what is armed before they wait. A thread that never runs such a loop keeps what it
// holds until it ends.
class NWIdleWork {
public:
    typedef void (*Hook)();
    static constexpr uint32_t kMaxHooks = 8;

    // Runs hook on the calling thread before it next waits (once, however often it is armed). Cheap
    // enough for a hot path; a hook beyond kMaxHooks runs at once.
    static void Arm(Hook hook);
    // Runs and disarms what is armed on the calling thread, in the order armed. A hook may arm again:
    // it then runs at the thread's next RunArmed (a task worker's, once it has worked again).
    static void RunArmed();
    static bool IsArmed();
};

// A record lent to a thread that was not started as an NWThread, so it can wait on an NWCondition.
class _Internal_NWThread_Dummy : public NWThread {
public:
    _Internal_NWThread_Dummy();
    _Internal_NWThread_Dummy* m_next = nullptr;
};

}  // namespace NW
