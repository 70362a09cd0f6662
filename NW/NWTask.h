#pragma once
// Tasks and task managers. A task manager is a fixed pool of worker threads; a task is a queue of task
// events that the workers run one at a time and in order. Ready tasks take turns on the workers: each
// turn runs at most a quantum of events, and a task with no references and no events left shuts down,
// runs its on-shutdown actions (last registered first) and is freed.
//
// The threads of the server, and what may block where:
// - Task workers (NWTaskMgr) run task turns: every connection, stream, manager, acceptor and pipe
//   handler. A runtime has two managers (the first runs the rate limiter, the second everything else);
//   connectors and publish pools start managers of their own.
// - The socket poller (one per socket manager, in platform/CompletionPort) watches every socket. It
//   runs small completions itself (accepts, connects, short receives) and keeps the tasks they ready,
//   running up to NWSocketMgr::kPollerKeep of their turns before it polls again (KeepScope below).
//   So any turn, a connection's command or a stream's play included, may run on the poller.
// - Socket workers take the other completions (sends, bulk receives) and send them to their tasks;
//   file workers (NWAsyncFileMgr) do the reads and writes of asynchronous files, a bounded piece each.
// - The timer dispatcher (one per timer manager) sends timer events.
// - The blocking pool (NWBlockingPool) is the one place for blocking file work: whole-file reads
//   (index builds and loads, a file's own metadata), file lengths, and the look-ups of files to play
//   (the stat of the media folders, the open of the file). A few threads, a bounded queue.
// - The JavaScript thread (src/) and an RTSP connector's loop thread (conn/RTSPScheduler) post to tasks.
// A turn does not block, wherever it runs: no file-system call (a stat or an open on a mount that has
// stopped answering waits as long as a read does), no sleep. Such work goes to the blocking pool, which
// answers with an event. The few waits for other threads (destroying a
// manager, a socket manager or a runtime; releasing an acceptor) are never made from the threads they
// wait for, and give up what the thread kept first (ReleaseKeptTasks).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "NW/NWBuffer.h"  // NWMagic
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "platform/Sync.h"

namespace NW {

class NWTask;
class NWTaskMgr;
class NWTaskEvent;
class NWThread;

// The work an event carries; it runs on a worker of the task's manager, with no library lock held.
typedef void (*NWTaskAction)(NWTask* task, NWTaskEvent* event);

// Event types of the library (the type field of NWTaskEvent).
enum : uint32_t {
    NW_TASKEVENT_SHUTDOWN = 1,           // an on-shutdown action
    NW_TASKEVENT_FACTORY_DRAIN = 0x90000,  // the drain event of an NWEventFactory
};

// One unit of work sent to a task. The action owns the event once it runs and frees it (Free) when
// done with it, unless the event is embedded in its owner (kEmbedded), which is never freed by anyone
// but that owner: neither by Free, nor by Purge, nor by a manager's Destroy.
class NWTaskEvent : public NWNodeList::Node, public NWMagic {
    NW_FIXED_ALLOC(NWTaskEvent, "NWTaskEvent", 1000)

public:
    enum : uint32_t {
        kNotPurgeable = 0x1,  // Purge skips it
        kEmbedded = 0x2,      // lives inside another object: never deleted through the task
    };

    NWTaskEvent();
    NWTaskEvent(void* sender, uint32_t type, NWTaskAction action, void* argument);
    ~NWTaskEvent() override;

    // Deletes the event, unless it is embedded.
    virtual void Free();
    // Free for a possibly null event.
    static void Free(NWTaskEvent* event) {
        if (event)
            event->Free();
    }

    bool IsEmbedded() const { return (attributes & kEmbedded) != 0; }

    uint32_t attributes;
    uintptr_t tag;        // a value or pointer that Purge may select by
    uint32_t type;        // the event's kind
    NWTaskAction action;  // called by the worker
    void* argument;       // for the action
    void* sender;         // the object on whose behalf the event was sent
};

class NWTask : public NWNodeList::Node, public NWMagic {
    NW_FIXED_ALLOC(NWTask, "NWTask", 1000)

public:
    enum State : uint32_t { kIdle = 0, kReady = 1, kRunning = 2, kDone = 3 };
    enum : uint32_t { kFlagShuttingDown = 0x1 };
    static constexpr uint32_t kDefaultQuantum = 5;
    static constexpr std::size_t kNameSize = 16;

    NWTask();
    ~NWTask() override;
    NWTask(const NWTask&) = delete;
    NWTask& operator=(const NWTask&) = delete;

    // Joins the manager with one reference held by the caller; quantum 0 takes the manager's default.
    // 22 ("shutting down") when the manager is being destroyed; the task then is not attached and the
    // caller deletes it.
    uint32_t Create(NWTaskMgr* manager, uint32_t quantum);

    // Takes one more reference and stores the task in *out.
    void Attach(NWTask** out);
    // Drops the reference held in *task and nulls it. The last reference of an idle task makes it ready,
    // so that it shuts down on a worker.
    static void Detach(NWTask** task);

    // Appends *event to the queue (the task owns it now) and nulls the caller's pointer.
    void Send(NWTaskEvent** event);
    // Send and drop one reference in one step; the task is queued as ready at most once.
    void SendAndDetach(NWTaskEvent** event);

    // Registers an action to run as the task's last events, last registered first. 1 when no event can
    // be had, 22 when shutdown has already begun (the action will not run), else 0.
    uint32_t OnShutdown(NWTaskAction action, void* argument);

    // Removes and frees queued events with first <= type <= last, of this sender (when not null) and this
    // tag (when not 0), skipping events marked not purgeable. Returns how many were removed.
    int Purge(const void* sender, uint32_t firstType, uint32_t lastType, uintptr_t tag);
    // Takes one event back out of the queue (it is not freed); false when it is not queued here, for
    // example because a worker has already taken it.
    bool Cancel(NWTaskEvent* event);

    // Whether a thread whose turn readies this task may keep it to run next itself (the default, see
    // NWTaskMgr::KeepScope). Off for tasks meant to run beside the one that readies them, on other workers,
    // and for a task whose next turn will be long: it then never runs on a thread outside the workers (the
    // socket poller). May change from the task's own turns while other threads ready it.
    void SetKeepable(bool keepable) { m_keepable.store(keepable, std::memory_order_relaxed); }

    void SetName(const char* name, void* tag);
    // The name (copied, at most 15 characters) into a caller buffer of at least kNameSize bytes.
    void GetName(char* out);
    // Start of the current turn in seconds since 1970.
    void GetCurrentTime(uint32_t* out);

    NWTaskMgr* GetManager() const { return m_manager; }
    uint32_t GetQuantum() const { return m_quantum; }
    // For tests and diagnostics; read under the task lock.
    State GetState();
    int32_t GetRefCount();
    uint32_t GetQueuedCount();

private:
    friend class NWTaskMgr;

    // Under the task lock: move the on-shutdown events to the queue, last registered first.
    void BeginShutdownLocked();
    // Frees every queued and on-shutdown event without running it (manager destruction).
    void FreeEventsUnrun();

    NWTaskMgr* m_manager;
    plat::CriticalSection m_lock;
    State m_state;
    int32_t m_refCount;
    TNodeList<NWTaskEvent> m_events;
    TNodeList<NWTaskEvent> m_onShutdown;
    uint32_t m_quantum;
    uint32_t m_flags;
    uint32_t m_startTime;
    char m_name[kNameSize];
    void* m_tag;
    NWTask* m_nextReady;  // link of the manager's ready queue or of a thread's kept tasks
    NWTaskMgr* m_keptBy = nullptr;  // the manager whose queueing reference a kept task holds
    std::atomic<bool> m_keepable{true};
};

class NWTaskMgr : public NWMagic {
    NW_FIXED_ALLOC(NWTaskMgr, "NWTaskMgr", 10)

public:
    NWTaskMgr();
    ~NWTaskMgr() override;
    NWTaskMgr(const NWTaskMgr&) = delete;
    NWTaskMgr& operator=(const NWTaskMgr&) = delete;

    // Starts the workers. quantum 0 means 5 events per turn; priority: 0 normal, 1 above normal,
    // 2 highest. 0 when at least one thread started, 3 when none could, 1 when out of memory.
    uint32_t Start(uint32_t threadCount, uint32_t quantum, int priority);

    // Lets the workers finish the turns they are in and joins them; then every event still queued, the
    // on-shutdown actions included, is freed without running (embedded events are only unlinked). Tasks
    // nobody references are freed; a task still referenced is left without a manager and goes with its
    // last Detach (what is sent to it meanwhile is freed unrun). Deletes the manager and nulls *manager.
    // Must not be called from one of its own workers.
    static void Destroy(NWTaskMgr** manager);

    // Keeping: while a KeepScope is open on a thread, a task that an event sent from that thread makes
    // ready is kept in the thread's own list, up to the scope's budget, instead of being queued and a
    // worker woken for it (a wake-up costs more than the short turn that usually follows). The thread
    // runs the kept tasks itself, a turn each in the order readied, once the readying turn ends (on a
    // worker) or when the scope closes (outside the workers). Kept turns run on a thread the caller does
    // not choose, the socket poller included: they must not block. Tasks readied by their last Detach
    // are never kept.
    class KeepScope {
    public:
        // Outside the workers (the socket poller around a batch of its completions): the turns kept
        // here keep the tasks they ready too, within the one budget, and the destructor runs them all.
        explicit KeepScope(uint32_t budget) : KeepScope(budget, true) {}
        ~KeepScope();
        KeepScope(const KeepScope&) = delete;
        KeepScope& operator=(const KeepScope&) = delete;

    private:
        friend class NWTaskMgr;
        // A worker's own turn: the worker runs what it kept after the turn, and those turns keep nothing.
        KeepScope(uint32_t budget, bool outside);
        // Takes room for one more kept task.
        bool Take();

        uint32_t m_budget;
        bool m_outside;
        bool m_open;  // false for a scope opened inside another, which changes nothing
    };
    // Code about to block the calling thread until other tasks have run calls this first: the tasks kept
    // for this thread are queued for any worker instead.
    static void ReleaseKeptTasks();

    uint32_t GetDefaultQuantum() const { return m_defaultQuantum; }
    uint32_t GetThreadCount() const { return m_threadCount; }
    // Tasks attached and not yet freed.
    uint32_t GetTaskCount();
    // True once Destroy has begun.
    bool IsExiting();

private:
    friend class NWTask;

    static void _Run(void* argument);
    void Run();
    // A sleeping worker, woken through its own semaphore.
    struct Waiter {
        plat::WakeSemaphore sem;
        Waiter* next = nullptr;
    };
    // Queues a ready task and wakes one worker unless a spinning one will take it. Takes the manager lock.
    void QueueReady(NWTask* task);
    // Under the manager lock: queues the task; answers the sleeping worker to wake (taken off the list;
    // the caller releases it), or null. takenByCaller: ready tasks the calling worker takes itself.
    Waiter* QueueReadyLocked(NWTask* task, uint32_t takenByCaller);
    NWTask* PopReadyLocked();

    plat::CriticalSection m_lock;
    uint32_t m_threadCount;
    NWThread** m_threads;
    uint32_t m_defaultQuantum;
    TNodeList<NWTask> m_tasks;
    // Ready queue, first in first out, linked through NWTask::m_nextReady.
    NWTask* m_readyHead;
    NWTask* m_readyTail;
    bool m_exiting;
    // A worker that has just finished a turn waits awake for a few microseconds before it sleeps (at
    // most kMaxSpinners at a time): under load the next ready task is usually that close, and a sleep
    // and wake-up through the kernel costs both sides far more. Only while waits pay, though: each wait
    // that ends with nothing to run costs a credit, one that finds work restores them all, and with none
    // left workers sleep at once but for one wait in kSpinProbe to see whether waiting pays again (a
    // connect-per-request load kept two workers awake for nothing most of the time). Counts are kept
    // under the manager lock.
    static constexpr int kSpinMicros = 50;
    static constexpr uint32_t kMaxSpinners = 2;
    static constexpr uint32_t kSpinCredits = 4;
    static constexpr uint32_t kSpinProbe = 16;
    uint32_t m_readyCount;
    uint32_t m_spinners;
    uint32_t m_spinCredits;
    uint32_t m_spinSkips;
    Waiter* m_waiters;  // sleeping workers, the last to sleep first
    std::atomic<bool> m_hasReady;  // a hint for the spinner; the queue itself is under the lock
    // Posters that read the manager from a task (under the task lock) and have not yet finished
    // QueueReady. Destroy clears every task's manager first, then waits for this to drop to 0, so
    // a queueing that began before Destroy never touches a freed manager or task.
    std::atomic<uint32_t> m_queueing{0};
    // Takes a queueing reference; called under the task lock with the task's manager.
    void BeginQueueing() { m_queueing.fetch_add(1, std::memory_order_relaxed); }
    // QueueReady and drop the reference; the manager is not touched after the decrement. Called on a
    // thread with a KeepScope open, the task may be kept there instead (see the source).
    void QueueReadyAndEnd(NWTask* task, bool mayKeep);

    enum Turn { kTurnIdle, kTurnDone, kTurnRequeue };
    // One turn of a task: at most a quantum of events. kept: a turn the thread kept, not a worker's own.
    static Turn RunTurn(NWTask* task, bool kept);
    // The calling thread's kept tasks: all queued as usual / the first one run now.
    static void QueueKeptTasks();
    static void RunKeptTask();
    // Appends a ready task to the calling thread's kept list; it holds a queueing reference on owner.
    static void Keep(NWTask* task, NWTaskMgr* owner);
    // How many tasks one worker turn may keep; more are queued as usual.
    static constexpr uint32_t kMaxKept = 512;
    struct KeptList {
        KeepScope* scope = nullptr;  // open: readied tasks may be kept
        NWTask* head = nullptr;      // kept tasks in the order they were readied, through m_nextReady
        NWTask* tail = nullptr;
    };
    static thread_local KeptList t_kept;
};

}  // namespace NW
