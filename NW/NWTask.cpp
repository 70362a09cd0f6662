#include "NW/NWTask.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "NW/NWResult.h"
#include "NW/NWStdTime.h"
#include "NW/NWThread.h"

namespace NW {

NW_FIXED_ALLOC_REGISTER(NWTaskEvent);
NW_FIXED_ALLOC_REGISTER(NWTask);
NW_FIXED_ALLOC_REGISTER(NWTaskMgr);

thread_local NWTaskMgr::KeptList NWTaskMgr::t_kept;

namespace {
// Gives an event back once it is out of every list; embedded events belong to their owner.
void ReleaseEvent(NWTaskEvent* event) {
    NWNodeList::Remove(event);
    if (event->IsEmbedded())
        return;
    delete event;
}
}  // namespace

// ---- NWTaskEvent ----

NWTaskEvent::NWTaskEvent()
    : NWMagic(NW_MAGIC_TASKEVENT), attributes(0), tag(0), type(0), action(nullptr), argument(nullptr),
      sender(nullptr) {}

NWTaskEvent::NWTaskEvent(void* sender, uint32_t type, NWTaskAction action, void* argument)
    : NWMagic(NW_MAGIC_TASKEVENT), attributes(0), tag(0), type(type), action(action), argument(argument),
      sender(sender) {}

NWTaskEvent::~NWTaskEvent() = default;

void NWTaskEvent::Free() {
    if (IsEmbedded())
        return;
    delete this;
}

// ---- NWTask ----

NWTask::NWTask()
    : NWMagic(NW_MAGIC_TASK), m_manager(nullptr), m_state(kIdle), m_refCount(0), m_quantum(0), m_flags(0),
      m_startTime(0), m_tag(nullptr), m_nextReady(nullptr) {
    std::memset(m_name, 0, sizeof m_name);
}

NWTask::~NWTask() {
    // Whatever is still queued was never run; a task is only deleted once nothing can reach it.
    FreeEventsUnrun();
}

uint32_t NWTask::Create(NWTaskMgr* manager, uint32_t quantum) {
    m_manager = manager;
    m_state = kIdle;
    m_refCount = 1;
    m_quantum = quantum;
    m_flags = 0;
    m_startTime = 0;
    m_tag = nullptr;
    plat::ScopedLock lock(manager->m_lock);
    if (manager->m_exiting) {
        m_manager = nullptr;
        return NW_R_SHUTTINGDOWN;
    }
    if (m_quantum == 0)
        m_quantum = manager->m_defaultQuantum;
    manager->m_tasks.PushBack(this);
    return 0;
}

void NWTask::Attach(NWTask** out) {
    {
        plat::ScopedLock lock(m_lock);
        ++m_refCount;
    }
    *out = this;
}

void NWTask::Detach(NWTask** ref) {
    NWTask* task = *ref;
    *ref = nullptr;
    if (!task)
        return;
    bool becameReady = false;
    bool orphanGone = false;
    NWTaskMgr* manager;
    {
        plat::ScopedLock lock(task->m_lock);
        manager = task->m_manager;
        if (--task->m_refCount == 0) {
            if (!manager)
                orphanGone = true;
            else if (task->m_state == kIdle) {
                task->m_state = kReady;
                becameReady = true;
                manager->BeginQueueing();
            }
        }
    }
    if (orphanGone) {
        // Its manager is gone: nothing will run it again.
        delete task;
        return;
    }
    if (becameReady)
        manager->QueueReadyAndEnd(task, false);  // readied to shut down: never kept
}

void NWTask::Send(NWTaskEvent** ref) {
    NWTaskEvent* event = *ref;
    *ref = nullptr;
    if (!event)
        return;
    bool becameReady = false;
    NWTaskMgr* manager;
    {
        plat::ScopedLock lock(m_lock);
        manager = m_manager;
        if (manager) {
            if (m_state == kIdle) {
                m_state = kReady;
                becameReady = true;
                manager->BeginQueueing();
            }
            m_events.PushBack(event);
        }
    }
    if (!manager) {
        NWNodeList::Remove(event);
        ReleaseEvent(event);
        return;
    }
    if (becameReady)
        manager->QueueReadyAndEnd(this, true);
}

void NWTask::SendAndDetach(NWTaskEvent** ref) {
    NWTaskEvent* event = *ref;
    *ref = nullptr;
    bool becameReady = false;
    bool orphanGone = false;
    NWTaskMgr* manager;
    {
        plat::ScopedLock lock(m_lock);
        manager = m_manager;
        if (manager && event)
            m_events.PushBack(event);
        --m_refCount;
        if (!manager) {
            orphanGone = m_refCount == 0;
        } else if (m_state == kIdle && (event || m_refCount == 0)) {
            m_state = kReady;
            becameReady = true;
            manager->BeginQueueing();
        }
    }
    if (!manager) {
        if (event) {
            NWNodeList::Remove(event);
            ReleaseEvent(event);
        }
        if (orphanGone)
            delete this;
        return;
    }
    if (becameReady)
        manager->QueueReadyAndEnd(this, event != nullptr);
}

uint32_t NWTask::OnShutdown(NWTaskAction action, void* argument) {
    NWTaskEvent* event = new (std::nothrow) NWTaskEvent(nullptr, NW_TASKEVENT_SHUTDOWN, action, argument);
    if (!event)
        return NW_R_NOMEMORY;
    {
        plat::ScopedLock lock(m_lock);
        if (!(m_flags & kFlagShuttingDown)) {
            m_onShutdown.PushBack(event);
            return 0;
        }
    }
    delete event;
    return NW_R_SHUTTINGDOWN;
}

int NWTask::Purge(const void* sender, uint32_t firstType, uint32_t lastType, uintptr_t tag) {
    TNodeList<NWTaskEvent> removed;
    {
        plat::ScopedLock lock(m_lock);
        NWTaskEvent* event = m_events.Front();
        while (event) {
            NWTaskEvent* next = m_events.NextOf(event);
            if (event->type >= firstType && event->type <= lastType && (!sender || event->sender == sender) &&
                (tag == 0 || event->tag == tag) && !(event->attributes & NWTaskEvent::kNotPurgeable))
                removed.PushBack(event);
            event = next;
        }
    }
    int count = static_cast<int>(removed.GetCount());
    while (NWTaskEvent* event = removed.PopFront())
        ReleaseEvent(event);
    return count;
}

bool NWTask::Cancel(NWTaskEvent* event) {
    plat::ScopedLock lock(m_lock);
    if (event->List() != &m_events)
        return false;
    NWNodeList::Remove(event);
    return true;
}

void NWTask::SetName(const char* name, void* tag) {
    plat::ScopedLock lock(m_lock);
    std::memset(m_name, 0, sizeof m_name);
    if (name)
        std::strncpy(m_name, name, kNameSize - 1);
    m_tag = tag;
}

void NWTask::GetName(char* out) {
    plat::ScopedLock lock(m_lock);
    std::memcpy(out, m_name, kNameSize);
}

void NWTask::GetCurrentTime(uint32_t* out) {
    plat::ScopedLock lock(m_lock);
    *out = m_startTime;
}

NWTask::State NWTask::GetState() {
    plat::ScopedLock lock(m_lock);
    return m_state;
}

int32_t NWTask::GetRefCount() {
    plat::ScopedLock lock(m_lock);
    return m_refCount;
}

uint32_t NWTask::GetQueuedCount() {
    plat::ScopedLock lock(m_lock);
    return m_events.GetCount();
}

void NWTask::BeginShutdownLocked() {
    m_flags |= kFlagShuttingDown;
    // Taken from the back: the action registered last runs first.
    while (NWTaskEvent* event = m_onShutdown.PopBack())
        m_events.PushBack(event);
}

void NWTask::FreeEventsUnrun() {
    TNodeList<NWTaskEvent> doomed;
    {
        plat::ScopedLock lock(m_lock);
        while (NWTaskEvent* event = m_events.PopFront())
            doomed.PushBack(event);
        while (NWTaskEvent* event = m_onShutdown.PopFront())
            doomed.PushBack(event);
    }
    while (NWTaskEvent* event = doomed.PopFront())
        ReleaseEvent(event);
}

// ---- NWTaskMgr ----

NWTaskMgr::NWTaskMgr()
    : NWMagic(NW_MAGIC_TASKMGR), m_threadCount(0), m_threads(nullptr), m_defaultQuantum(NWTask::kDefaultQuantum),
      m_readyHead(nullptr), m_readyTail(nullptr), m_exiting(false), m_readyCount(0), m_spinners(0),
      m_spinCredits(kSpinCredits), m_spinSkips(0), m_waiters(nullptr), m_hasReady(false) {}

NWTaskMgr::~NWTaskMgr() { delete[] m_threads; }

uint32_t NWTaskMgr::Start(uint32_t threadCount, uint32_t quantum, int priority) {
    m_defaultQuantum = quantum ? quantum : NWTask::kDefaultQuantum;
    NWThread** threads = new (std::nothrow) NWThread*[threadCount ? threadCount : 1]();
    if (!threads)
        return NW_R_NOMEMORY;
    plat::ScopedLock lock(m_lock);
    m_threads = threads;
    m_threadCount = 0;
    for (uint32_t i = 0; i < threadCount; ++i) {
        NWThread* thread = nullptr;
        try {
            thread = new NWThread(&NWTaskMgr::_Run, this, priority);
            thread->Start();
        } catch (...) {
            // A thread that cannot be made is skipped; the others carry the load.
            delete thread;
            continue;
        }
        m_threads[m_threadCount++] = thread;
    }
    if (m_threadCount == 0) {
        delete[] m_threads;
        m_threads = nullptr;
        return NW_R_NOTHREADS;
    }
    return 0;
}

uint32_t NWTaskMgr::GetTaskCount() {
    plat::ScopedLock lock(m_lock);
    return m_tasks.GetCount();
}

bool NWTaskMgr::IsExiting() {
    plat::ScopedLock lock(m_lock);
    return m_exiting;
}

void NWTaskMgr::QueueReady(NWTask* task) {
    Waiter* wake;
    {
        plat::ScopedLock lock(m_lock);
        wake = QueueReadyLocked(task, 0);
    }
    // Released after the lock is let go, so the worker does not wake only to block on that lock. It
    // stays blocked until this release, so the waiter record is still there.
    if (wake)
        wake->sem.Release();
}

// Keeping readied tasks on the thread that readied them. A worker in a turn that makes other tasks
// ready keeps them in a list of its own instead of queueing them and waking sleeping workers: the
// wake-up (a system call here, a context switch there) costs more than the task's turn in the common
// case of a short handler readying short ones (an acceptor starting a connection's first receive, a
// live sweep waking the players it gathered for). Rules:
// - Order: a kept task is ready and held only by the list, in no ready queue, so no other worker can
//   run it; its events stay in its own queue in order. A worker's kept turns keep nothing, so no chain
//   of kept tasks can keep it from its own manager's queue. A thread outside the workers (the socket
//   poller's KeepScope) lets its kept turns keep too, and keeps a task whose turn ends with events
//   left, within one budget for the whole scope.
// - Latency: the list is given up when the event that readied its tasks returns and the turn goes on:
//   they are queued and workers woken as usual. Only when the turn ends does this worker run them, one
//   turn each in the order they were readied. The list holds at most kMaxKept tasks, so the last one
//   waits a bounded number of short turns.
// - Deadlock: a kept task waits at most for the readying event to return and for the kept turns
//   before it. Only a task readied by an event sent to it is kept, never one readied by its last
//   Detach (whose shutdown a caller may then wait for), and code that blocks a worker (Destroy,
//   Shutdown and the like) first gives the list up (ReleaseKeptTasks), in a kept turn too. An event
//   that blocks until another task has handled an event it sent would not return with one worker per
//   manager either (the runtime starts the first one so).
// - Lifetime: each kept task holds a queueing reference on its manager until its kept turn is over,
//   so Destroy waits for it; a kept turn does not start once Destroy has begun.
NWTaskMgr::KeepScope::KeepScope(uint32_t budget, bool outside)
    : m_budget(std::min(budget, kMaxKept)), m_outside(outside), m_open(t_kept.scope == nullptr) {
    if (m_open)
        t_kept.scope = this;
}

NWTaskMgr::KeepScope::~KeepScope() {
    if (!m_open)
        return;
    // Outside the workers the scope's own thread runs what it kept, the scope still open so that those
    // turns keep too; a worker runs its kept tasks after the turn, with no scope.
    if (m_outside) {
        while (t_kept.head)
            RunKeptTask();
    }
    t_kept.scope = nullptr;
}

bool NWTaskMgr::KeepScope::Take() {
    if (m_budget == 0)
        return false;
    --m_budget;
    return true;
}

void NWTaskMgr::QueueReadyAndEnd(NWTask* task, bool mayKeep) {
    if (mayKeep && task->m_keepable.load(std::memory_order_relaxed) && t_kept.scope && t_kept.scope->Take()) {
        Keep(task, this);  // the queueing reference goes with the list
        return;
    }
    QueueReady(task);
    m_queueing.fetch_sub(1, std::memory_order_release);
}

void NWTaskMgr::Keep(NWTask* task, NWTaskMgr* owner) {
    task->m_keptBy = owner;
    task->m_nextReady = nullptr;
    if (t_kept.tail)
        t_kept.tail->m_nextReady = task;
    else
        t_kept.head = task;
    t_kept.tail = task;
}

NWTaskMgr::Waiter* NWTaskMgr::QueueReadyLocked(NWTask* task, uint32_t takenByCaller) {
    task->m_nextReady = nullptr;
    if (m_readyTail)
        m_readyTail->m_nextReady = task;
    else
        m_readyHead = task;
    m_readyTail = task;
    ++m_readyCount;
    m_hasReady.store(true, std::memory_order_release);
    // A spinning worker takes the task without a wake-up; it looks at the queue again under this lock
    // before it sleeps, so a task it leaves is never stranded. Otherwise the worker that went to sleep
    // last is woken: its stack and caches are the warmest.
    if (m_readyCount <= m_spinners + takenByCaller || !m_waiters)
        return nullptr;
    Waiter* w = m_waiters;
    m_waiters = w->next;
    return w;
}

NWTask* NWTaskMgr::PopReadyLocked() {
    NWTask* task = m_readyHead;
    if (task) {
        m_readyHead = task->m_nextReady;
        if (!m_readyHead)
            m_readyTail = nullptr;
        task->m_nextReady = nullptr;
        --m_readyCount;
        m_hasReady.store(m_readyHead != nullptr, std::memory_order_relaxed);
    }
    return task;
}

void NWTaskMgr::_Run(void* argument) { static_cast<NWTaskMgr*>(argument)->Run(); }

void NWTaskMgr::Run() {
    m_lock.Enter();
    bool worked = false;
    bool idleRun = false;  // the armed idle work ran since the last turn
    for (;;) {
        while (!m_readyHead && !m_exiting) {
            bool spin = worked && m_spinners < kMaxSpinners;
            if (spin && m_spinCredits == 0) {
                spin = ++m_spinSkips >= kSpinProbe;
                if (spin)
                    m_spinSkips = 0;
            }
            if (spin) {
                // Only right after a turn: an idle manager never spins.
                worked = false;
                ++m_spinners;
                m_lock.Leave();
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
                bool found = true;
                for (unsigned i = 1; !m_hasReady.load(std::memory_order_acquire); ++i) {
                    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) {
                        found = false;
                        break;
                    }
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                m_lock.Enter();
                --m_spinners;
                if (found)
                    m_spinCredits = kSpinCredits;
                else if (m_spinCredits > 0)
                    --m_spinCredits;
                continue;
            }
            worked = false;
            if (!idleRun && NWIdleWork::IsArmed()) {
                // What the last turns held back goes before this worker sleeps, maybe for good. Once per
                // sleep: what the hooks arm again waits for the next.
                idleRun = true;
                m_lock.Leave();
                NWIdleWork::RunArmed();
                m_lock.Enter();
                continue;
            }
            // Whoever takes this waiter off the list releases it, exactly once.
            Waiter self;
            self.next = m_waiters;
            m_waiters = &self;
            m_lock.Leave();
            self.sem.Acquire();
            m_lock.Enter();
        }
        // Once the manager is being destroyed no further turn starts: what is queued is freed unrun.
        if (m_exiting)
            break;
        NWTask* task = PopReadyLocked();
        worked = true;
        idleRun = false;
        m_lock.Leave();

        Turn turn;
        {
            KeepScope keep(kMaxKept, false);
            turn = RunTurn(task, false);
        }
        m_lock.Enter();
        if (turn == kTurnDone) {
            m_tasks.Remove(task);
            m_lock.Leave();
            delete task;
            m_lock.Enter();
        } else if (turn == kTurnRequeue) {
            // Round robin: back of the ready queue; this worker takes the first ready task itself next.
            if (Waiter* w = QueueReadyLocked(task, 1))
                w->sem.Release();
        }
        if (t_kept.head) {
            m_lock.Leave();
            while (t_kept.head)
                RunKeptTask();
            m_lock.Enter();
        }
    }
    m_lock.Leave();
}

NWTaskMgr::Turn NWTaskMgr::RunTurn(NWTask* task, bool kept) {
    task->m_lock.Enter();
    task->m_state = NWTask::kRunning;
    task->m_startTime = nw_stdtime_get();
    uint32_t run = 0;
    Turn turn;
    for (;;) {
        if (NWTaskEvent* event = task->m_events.PopFront()) {
            ++run;
            if (event->action) {
                task->m_lock.Leave();
                event->action(task, event);
                // Tasks this event readied wait for the end of the turn only if the turn ends now;
                // otherwise they go to the ready queue at once, with wake-ups as usual. (In a kept
                // turn the list holds the tasks kept after this one, readied by an ended turn.)
                if (t_kept.head && !kept) {
                    task->m_lock.Enter();
                    bool goesOn = !task->m_events.IsEmpty() && run < task->m_quantum;
                    task->m_lock.Leave();
                    if (goesOn)
                        QueueKeptTasks();
                }
                task->m_lock.Enter();
            } else {
                ReleaseEvent(event);
            }
        }
        if (task->m_refCount == 0 && task->m_events.IsEmpty() && !(task->m_flags & NWTask::kFlagShuttingDown))
            task->BeginShutdownLocked();
        if (task->m_events.IsEmpty()) {
            if (task->m_refCount == 0 && (task->m_flags & NWTask::kFlagShuttingDown)) {
                task->m_state = NWTask::kDone;
                turn = kTurnDone;
            } else {
                task->m_state = NWTask::kIdle;
                turn = kTurnIdle;
            }
            break;
        }
        if (run >= task->m_quantum) {
            task->m_state = NWTask::kReady;
            turn = kTurnRequeue;
            break;
        }
    }
    task->m_lock.Leave();
    return turn;
}

void NWTaskMgr::ReleaseKeptTasks() {
    if (t_kept.head)
        QueueKeptTasks();
}

void NWTaskMgr::QueueKeptTasks() {
    NWTask* task = t_kept.head;
    t_kept.head = t_kept.tail = nullptr;
    while (task) {
        NWTask* next = task->m_nextReady;
        NWTaskMgr* owner = task->m_keptBy;
        task->m_keptBy = nullptr;
        owner->QueueReady(task);
        owner->m_queueing.fetch_sub(1, std::memory_order_release);
        task = next;
    }
}

void NWTaskMgr::RunKeptTask() {
    NWTask* task = t_kept.head;
    t_kept.head = task->m_nextReady;
    if (!t_kept.head)
        t_kept.tail = nullptr;
    task->m_nextReady = nullptr;
    NWTaskMgr* owner = task->m_keptBy;
    task->m_keptBy = nullptr;
    {
        // A manager being destroyed starts no turn: the task stays ready and Destroy frees what it holds.
        plat::ScopedLock lock(owner->m_lock);
        if (owner->m_exiting) {
            owner->m_queueing.fetch_sub(1, std::memory_order_release);
            return;
        }
    }
    Turn turn = RunTurn(task, true);
    if (turn == kTurnDone) {
        bool mine = false;
        {
            // Unless Destroy has begun (then the task is on its lists and it frees it), the task goes here.
            plat::ScopedLock lock(owner->m_lock);
            if (!owner->m_exiting) {
                owner->m_tasks.Remove(task);
                mine = true;
            }
        }
        if (mine)
            delete task;
    } else if (turn == kTurnRequeue) {
        // Outside the workers its next turn comes after the others kept here, as it would in the ready
        // queue; a worker's kept turns keep nothing (no scope is open then).
        if (t_kept.scope && t_kept.scope->m_outside && task->m_keepable.load(std::memory_order_relaxed) &&
            t_kept.scope->Take()) {
            Keep(task, owner);
            return;
        }
        owner->QueueReady(task);
    }
    owner->m_queueing.fetch_sub(1, std::memory_order_release);
}

void NWTaskMgr::Destroy(NWTaskMgr** ref) {
    NWTaskMgr* manager = *ref;
    *ref = nullptr;
    if (!manager)
        return;
    // A task kept by the calling thread would hold up the wait for queueings below.
    ReleaseKeptTasks();
    {
        plat::ScopedLock lock(manager->m_lock);
        manager->m_exiting = true;
        // Tasks begin their shutdown; their actions do not run any more, but OnShutdown now refuses.
        for (NWTask* task : manager->m_tasks) {
            plat::ScopedLock taskLock(task->m_lock);
            task->m_flags |= NWTask::kFlagShuttingDown;
        }
        while (Waiter* w = manager->m_waiters) {
            manager->m_waiters = w->next;
            w->sem.Release();
        }
    }
    for (uint32_t i = 0; i < manager->m_threadCount; ++i) {
        try {
            manager->m_threads[i]->Join();
        } catch (...) {
        }
        manager->m_threads[i] = nullptr;
    }
    manager->m_threadCount = 0;

    // Every event still queued is freed without being run. A task nobody references goes with it; one
    // that is still referenced (say by a live event factory) is left orphaned and is freed by its last
    // Detach, so its holders never touch freed memory.
    // Events are freed with no manager lock held: their destructors may take other locks (a socket's)
    // whose holders send to tasks.
    TNodeList<NWTask> tasks;
    {
        plat::ScopedLock lock(manager->m_lock);
        manager->m_readyHead = manager->m_readyTail = nullptr;
        manager->m_readyCount = 0;
        manager->m_hasReady.store(false, std::memory_order_relaxed);
        while (NWTask* task = manager->m_tasks.PopFront())
            tasks.PushBack(task);
    }
    // First every task loses its manager, so no new queueing can begin; a task nobody references
    // is ours to free, one still referenced goes with its last Detach.
    // Their queued events are taken out under the same lock: a referenced task may be freed by its
    // last Detach on another thread as soon as the lock is let go.
    TNodeList<NWTask> doomed;
    TNodeList<NWTaskEvent> unrun;
    while (NWTask* task = tasks.PopFront()) {
        plat::ScopedLock taskLock(task->m_lock);
        // Its ready link is left alone: a poster still queueing may be appending behind it under the
        // manager lock; the ready queue is dropped as a whole below.
        task->m_manager = nullptr;
        task->m_state = NWTask::kDone;
        while (NWTaskEvent* event = task->m_events.PopFront())
            unrun.PushBack(event);
        while (NWTaskEvent* event = task->m_onShutdown.PopFront())
            unrun.PushBack(event);
        if (task->m_refCount <= 0)
            doomed.PushBack(task);
    }
    // Posters that read the manager before that still finish their QueueReady on it (and on their
    // task): wait for them before anything is freed.
    while (manager->m_queueing.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    {
        plat::ScopedLock lock(manager->m_lock);
        manager->m_readyHead = manager->m_readyTail = nullptr;
        manager->m_readyCount = 0;
    }
    while (NWTaskEvent* event = unrun.PopFront())
        ReleaseEvent(event);
    while (NWTask* task = doomed.PopFront())
        delete task;
    delete manager;
}

}  // namespace NW
