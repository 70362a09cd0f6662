/*
 * Runs threads behind a start gate and provides a counting semaphore and an event built on
 * std::mutex and std::condition_variable. Create hands the new thread a heap-held shared pointer
 * to a Start record; the thread records its kernel id, then waits until Resume sets go or the
 * destructor sets cancel. Start is shared so it outlives whichever of the Thread object and the
 * running thread ends first. Each wait re-checks its condition under the mutex, so spurious wakes
 * and a Set or Release made before the wait are both handled.
 */
#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Error.h"

namespace plat {

struct Thread::Start {
    Entry entry;
    void* arg;
    int priority;
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    bool cancel = false;
    std::atomic<uint64_t> tid{0};
};

namespace {

// Win32 priorities onto nice values; the scale is coarse on purpose, only the order matters.
int NiceFor(int priority)
{
    if (priority <= kPriorityIdle)
        return 19;
    if (priority >= kPriorityTimeCritical)
        return -20;
    switch (priority) {
    case kPriorityLowest: return 10;
    case kPriorityBelowNormal: return 5;
    case kPriorityAboveNormal: return -5;
    case kPriorityHighest: return -10;
    // Priorities between the named ones fall to nice 0, e.g. 5 and -3 both run as normal.
    default: return 0;
    }
}

}  // namespace

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

bool SetCurrentThreadPriority(int priority)
{
    // On Linux the nice value belongs to each thread, so passing the kernel thread id changes only
    // the caller.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), NiceFor(priority)) == 0)
        return true;
    // Raising priority needs a capability an ordinary process lacks: run at the level we have.
    if (errno == EPERM || errno == EACCES)
        return true;
    SetLastErrorFromErrno();
    return false;
}

void ExitCurrentThread() { pthread_exit(nullptr); }

void* Thread::Trampoline(void* p)
{
    // The holder exists only to pass a shared pointer through pthread_create's void pointer; its
    // content is moved out and the holder freed.
    auto* holder = static_cast<std::shared_ptr<Start>*>(p);
    std::shared_ptr<Start> start = std::move(*holder);
    delete holder;
    // The id is stored before the gate, so Id answers as soon as the thread runs, even before
    // Resume.
    start->tid.store(CurrentThreadId());
    Entry entry;
    void* arg;
    {
        std::unique_lock<std::mutex> lock(start->mutex);
        start->cv.wait(lock, [&] { return start->go || start->cancel; });
        // A cancelled thread ends without running the entry; the destructor is waiting to join it.
        if (start->cancel)
            return nullptr;
        entry = start->entry;
        arg = start->arg;
    }
    SetCurrentThreadPriority(start->priority);
    // The thread drops its share before the entry, which may run long after the Thread object is
    // gone.
    start.reset();
    entry(arg);
    return nullptr;
}

Thread::~Thread()
{
    if (!m_created)
        return;
    bool started;
    {
        std::lock_guard<std::mutex> lock(m_start->mutex);
        started = m_start->go;
        // Setting cancel only while go is still false decides, under the mutex, whether the entry
        // will ever run.
        if (!started)
            m_start->cancel = true;
    }
    m_start->cv.notify_all();
    if (m_joinable) {
        // A started thread is detached rather than waited for; an unstarted one was just told to
        // cancel, so joining it returns promptly.
        if (started)
            pthread_detach(m_thread);
        else
            pthread_join(m_thread, nullptr);
    }
}

bool Thread::Create(Entry entry, void* arg, int priority)
{
    if (m_created) {
        SetLastError(kErrInvalid);
        return false;
    }
    auto start = std::make_shared<Start>();
    start->entry = entry;
    start->arg = arg;
    start->priority = priority;
    auto* holder = new std::shared_ptr<Start>(start);
    int rc = pthread_create(&m_thread, nullptr, &Trampoline, holder);
    if (rc != 0) {
        // The new thread never received the holder, so it is freed here.
        delete holder;
        SetLastErrorFromErrno(rc);
        return false;
    }
    m_start = std::move(start);
    m_created = true;
    m_joinable = true;
    return true;
}

void Thread::Resume()
{
    if (!m_created)
        return;
    {
        std::lock_guard<std::mutex> lock(m_start->mutex);
        m_start->go = true;
    }
    m_start->cv.notify_all();
}

bool Thread::Join()
{
    if (!m_created || !m_joinable) {
        SetLastError(kErrInvalid);
        return false;
    }
    int rc = pthread_join(m_thread, nullptr);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return false;
    }
    m_joinable = false;
    return true;
}

void Thread::Detach()
{
    if (m_created && m_joinable) {
        pthread_detach(m_thread);
        m_joinable = false;
    }
}

uint64_t Thread::Id() const { return m_start ? m_start->tid.load() : 0; }

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : m_count(initial), m_max(maximum) {}

bool Semaphore::Release(uint32_t n)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comparing with the headroom avoids overflowing m_count; e.g. with maximum 10 and count
        // 8, releasing 3 fails because 3 > 2.
        if (n > m_max - m_count) {
            SetLastError(298);  // too many posts
            return false;
        }
        m_count += n;
    }
    // One unit can satisfy one waiter; several units may let several waiters through.
    if (n == 1)
        m_cv.notify_one();
    else
        m_cv.notify_all();
    return true;
}

WaitResult Semaphore::Wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms == kInfinite) {
        m_cv.wait(lock, [&] { return m_count > 0; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_count > 0; })) {
        return WaitResult::TimedOut;
    }
    --m_count;
    return WaitResult::Signaled;
}

Event::Event(bool manualReset, bool initialState) : m_manual(manualReset), m_set(initialState) {}

void Event::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    if (m_manual)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool Event::IsSet()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

WaitResult Event::Wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms == kInfinite) {
        m_cv.wait(lock, [&] { return m_set; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_set; })) {
        return WaitResult::TimedOut;
    }
    // An auto-reset event clears itself under the mutex, so only the one waiter that takes it
    // passes.
    if (!m_manual)
        m_set = false;
    return WaitResult::Signaled;
}

}  // namespace plat
