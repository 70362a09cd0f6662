#include "NW/NWTask.h"
#include "NW/NWThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TaskTestUtil.h"

using namespace NW;
using qvxtest::Counter;
using qvxtest::Gate;

namespace {

// Records which events ran, in order.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> runs;
    Counter count;
    void Add(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            runs.push_back(what);
        }
        count.Add();
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
};

struct Tagged {
    Trace* trace;
    std::string name;
};

// Events built by these tests carry their name in a heap object owned by the event.
class NamedEvent : public NWTaskEvent {
public:
    NamedEvent(Trace* trace, const std::string& name, uint32_t type = 0x100)
        : NWTaskEvent(nullptr, type, &NamedEvent::Run, nullptr), trace(trace), name(name) {}
    ~NamedEvent() override { ++s_destroyed; }
    static void Run(NWTask*, NWTaskEvent* event) {
        auto* self = static_cast<NamedEvent*>(event);
        self->trace->Add(self->name);
        self->Free();
    }
    Trace* trace;
    std::string name;
    static std::atomic<int> s_destroyed;
};
std::atomic<int> NamedEvent::s_destroyed{0};

void SendNamed(NWTask* task, Trace* trace, const std::string& name, uint32_t type = 0x100) {
    NWTaskEvent* event = new NamedEvent(trace, name, type);
    task->Send(&event);
    EXPECT_EQ(event, nullptr);
}

NWTask* NewTask(NWTaskMgr* manager, uint32_t quantum = 0) {
    NWTask* task = new NWTask;
    EXPECT_EQ(task->Create(manager, quantum), 0u);
    return task;
}

using NWTaskMgrTest = qvxtest::OneThreadManager;

// Records the thread each event's turn ran on, for the tests of turns kept by a thread.
struct ThreadsRan {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::thread::id> threads;
    NWTask* unkeepable = nullptr;  // each turn says its next one will be long (SetKeepable(false))

    static void Record(NWTask*, NWTaskEvent* e) {
        auto* r = static_cast<ThreadsRan*>(e->argument);
        if (r->unkeepable)
            r->unkeepable->SetKeepable(false);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->threads.push_back(std::this_thread::get_id());
        }
        r->done.notify_all();
        e->Free();
    }
    // Sends the events from inside a keep scope, so that the turns they ready may run on this thread.
    void SendKept(NWTask* task, int events) {
        NWTaskMgr::KeepScope keep(8);
        for (int i = 0; i < events; ++i) {
            NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, &ThreadsRan::Record, this);
            task->Send(&ev);
        }
    }
};

TEST_F(NWTaskMgrTest, FivePerTurnRoundRobinOnOneThread) {
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    NWTask* a = NewTask(m_manager);
    NWTask* b = NewTask(m_manager);
    EXPECT_EQ(a->GetQuantum(), 5u);  // quantum 0 on a manager started with 0: the default of 5
    Trace trace;
    for (int i = 1; i <= 12; ++i)
        SendNamed(a, &trace, "a" + std::to_string(i));
    for (int i = 1; i <= 3; ++i)
        SendNamed(b, &trace, "b" + std::to_string(i));
    gate.Open();
    ASSERT_TRUE(trace.count.WaitFor(15));
    std::vector<std::string> expected = {"a1", "a2", "a3", "a4",  "a5",  "b1",  "b2", "b3",
                                         "a6", "a7", "a8", "a9", "a10", "a11", "a12"};
    EXPECT_EQ(trace.Get(), expected);
    NWTask::Detach(&a);
    NWTask::Detach(&b);
    EXPECT_EQ(a, nullptr);
}

// What turns hold back (NWIdleWork) is handed on when their worker runs out of ready tasks: once, on that
// worker, after every turn that was ready, not between them.
Trace* g_idleTrace = nullptr;
std::atomic<std::thread::id> g_idleThread;

void RecordIdle() {
    g_idleThread = std::this_thread::get_id();
    g_idleTrace->Add("idle");
}

TEST_F(NWTaskMgrTest, WorkArmedByTurnsRunsOnceWhenTheWorkerRunsOutOfTasks) {
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    Trace trace;
    g_idleTrace = &trace;
    struct Arming : NWTaskEvent {
        Arming(Trace* trace, std::string name)
            : NWTaskEvent(nullptr, 0x100, &Arming::Run, nullptr), trace(trace), name(std::move(name)) {}
        static void Run(NWTask*, NWTaskEvent* event) {
            auto* self = static_cast<Arming*>(event);
            NWIdleWork::Arm(&RecordIdle);
            self->trace->Add(self->name);
            self->Free();
        }
        Trace* trace;
        std::string name;
    };
    NWTask* a = NewTask(m_manager);
    NWTask* b = NewTask(m_manager);
    for (const char* name : {"a1", "a2"}) {
        NWTaskEvent* event = new Arming(&trace, name);
        a->Send(&event);
    }
    NWTaskEvent* event = new Arming(&trace, "b1");
    b->Send(&event);
    gate.Open();
    ASSERT_TRUE(trace.count.WaitFor(4));
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"a1", "a2", "b1", "idle"}));
    std::thread::id worker;
    NWTaskEvent* where = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
        *static_cast<std::thread::id*>(e->argument) = std::this_thread::get_id();
        e->Free();
    }, &worker);
    a->Send(&where);
    ASSERT_TRUE(qvxtest::RunPending(a));
    EXPECT_EQ(g_idleThread.load(), worker);
    EXPECT_EQ(trace.Get().size(), 4u);
    NWTask::Detach(&a);
    NWTask::Detach(&b);
    g_idleTrace = nullptr;
}

TEST_F(NWTaskMgrTest, ShutdownActionsRunLastRegisteredFirstThenTaskIsFreed) {
    NWTask* task = NewTask(m_manager);
    static Trace* s_trace;
    Trace trace;
    s_trace = &trace;
    ASSERT_EQ(task->OnShutdown([](NWTask*, NWTaskEvent* e) { s_trace->Add("first"); e->Free(); }, nullptr), 0u);
    ASSERT_EQ(task->OnShutdown([](NWTask*, NWTaskEvent* e) { s_trace->Add("second"); e->Free(); }, nullptr), 0u);
    EXPECT_EQ(m_manager->GetTaskCount(), 1u);
    NWTask::Detach(&task);
    ASSERT_TRUE(trace.count.WaitFor(2));
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"second", "first"}));
    // The worker frees the task right after its last event; wait for that without sleeping blind.
    for (int i = 0; i < 200000 && m_manager->GetTaskCount() != 0; ++i)
        std::this_thread::yield();
    EXPECT_EQ(m_manager->GetTaskCount(), 0u);
}

TEST_F(NWTaskMgrTest, EventsSentFromTheirOwnTaskRunInOrderOnce) {
    NWTask* task = NewTask(m_manager);
    Trace trace;
    struct Ctx {
        Trace* trace;
        int left;
    } ctx{&trace, 20};
    // Each run sends the next one to the task that is running it.
    NWTaskAction chain = [](NWTask* t, NWTaskEvent* e) {
        auto* c = static_cast<Ctx*>(e->argument);
        c->trace->Add(std::to_string(c->left));
        NWTaskAction self = e->action;
        e->Free();
        if (--c->left > 0) {
            NWTaskEvent* next = new NWTaskEvent(nullptr, 0x100, self, c);
            t->Send(&next);
        }
    };
    NWTaskEvent* first = new NWTaskEvent(nullptr, 0x100, chain, &ctx);
    task->Send(&first);
    ASSERT_TRUE(trace.count.WaitFor(20));
    ASSERT_TRUE(qvxtest::RunPending(task));
    std::vector<std::string> runs = trace.Get();
    ASSERT_EQ(runs.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(runs[i], std::to_string(20 - i));
    NWTask::Detach(&task);
}

TEST_F(NWTaskMgrTest, EventsOfOneTaskNeverRunConcurrentlyOnManyWorkers) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(4, 0, 0), 0u);
    NWTask* task = NewTask(manager);
    struct Ctx {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        Counter done;
    } ctx;
    constexpr int kEvents = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEvents / 4; ++i) {
                NWTaskEvent* e = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* ev) {
                    auto* c = static_cast<Ctx*>(ev->argument);
                    if (c->inside.fetch_add(1) != 0)
                        c->overlaps.fetch_add(1);
                    c->inside.fetch_sub(1);
                    ev->Free();
                    c->done.Add();
                }, &ctx);
                (void)s;
                task->Send(&e);
            }
        });
    }
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(ctx.done.WaitFor(kEvents));
    EXPECT_EQ(ctx.overlaps.load(), 0);
    NWTask::Detach(&task);
    NWTaskMgr::Destroy(&manager);
    EXPECT_EQ(manager, nullptr);
}

TEST_F(NWTaskMgrTest, PurgeRemovesOnlyMatchingEvents) {
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    NWTask* task = NewTask(m_manager);
    Trace trace;
    SendNamed(task, &trace, "tick", 0x10001);
    SendNamed(task, &trace, "recv", 0x20001);
    SendNamed(task, &trace, "life", 0x10003);
    SendNamed(task, &trace, "other", 1);
    NWTaskEvent* keep = new NamedEvent(&trace, "kept", 0x10002);
    keep->attributes |= NWTaskEvent::kNotPurgeable;
    task->Send(&keep);
    EXPECT_EQ(task->GetQueuedCount(), 5u);
    EXPECT_EQ(task->Purge(nullptr, 0x10001, 0x10003, 0), 2);
    gate.Open();
    ASSERT_TRUE(qvxtest::RunPending(task));
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"recv", "other", "kept"}));
    NWTask::Detach(&task);
}

TEST_F(NWTaskMgrTest, LastDetachShutsTheTaskDownOnAWorker) {
    Gate gate(m_manager);
    ASSERT_TRUE(gate.Close());
    NWTask* task = NewTask(m_manager);
    NWTask* extra = nullptr;
    task->Attach(&extra);
    EXPECT_EQ(task->GetRefCount(), 2);
    NWTask::Detach(&extra);
    EXPECT_EQ(task->GetState(), NWTask::kIdle);
    gate.Open();
    NWTask::Detach(&task);  // last reference: it shuts down and is freed on the worker
    for (int i = 0; i < 200000 && m_manager->GetTaskCount() != 1; ++i)
        std::this_thread::yield();
    EXPECT_EQ(m_manager->GetTaskCount(), 1u);  // only the gate's task is left
}

// A task manager's destruction frees what is queued without running it, and never frees events that
// live inside other objects.
TEST(NWTaskMgrDestroy, FreesQueuedEventsUnrunAndSparesEmbeddedOnes) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    auto* gate = new Gate(manager);
    ASSERT_TRUE(gate->Close());
    NWTask* held = NewTask(manager);  // still referenced when the manager goes
    NWTask* loose = NewTask(manager);
    Trace trace;
    int destroyedBefore = NamedEvent::s_destroyed.load();
    for (int i = 0; i < 7; ++i)
        SendNamed(held, &trace, "h");
    SendNamed(loose, &trace, "l");
    ASSERT_EQ(held->OnShutdown([](NWTask*, NWTaskEvent* e) { e->Free(); }, nullptr), 0u);
    NWTaskEvent embedded(nullptr, 0x100, &NamedEvent::Run, nullptr);
    embedded.attributes |= NWTaskEvent::kEmbedded;
    NWTaskEvent* embeddedRef = &embedded;
    held->Send(&embeddedRef);
    NWTask* gone = loose;
    NWTask::Detach(&gone);  // no reference left: freed with the manager

    NWTaskMgr* destroying = manager;
    std::thread destroyer([&] { NWTaskMgr::Destroy(&destroying); });
    // Destroy has begun once the manager refuses new tasks.
    while (!manager->IsExiting())
        std::this_thread::yield();
    gate->Open();
    destroyer.join();
    EXPECT_EQ(destroying, nullptr);
    EXPECT_TRUE(trace.Get().empty());
    EXPECT_EQ(NamedEvent::s_destroyed.load() - destroyedBefore, 8);
    EXPECT_FALSE(embedded.IsLinked());
    EXPECT_EQ(embedded.GetMagic(), static_cast<uint32_t>(NW_MAGIC_TASKEVENT));  // still alive
    // The orphaned task is freed by its last reference; sending to it frees the event.
    NWTaskEvent* late = new NamedEvent(&trace, "late");
    held->Send(&late);
    EXPECT_EQ(NamedEvent::s_destroyed.load() - destroyedBefore, 9);
    EXPECT_EQ(held->OnShutdown([](NWTask*, NWTaskEvent* e) { e->Free(); }, nullptr), 22u);
    NWTask::Detach(&held);
    delete gate;
    EXPECT_TRUE(trace.Get().empty());
}

// Posters on other threads keep queueing while the manager is destroyed: every queueing that began
// before Destroy must finish on a live manager (ThreadSanitizer and AddressSanitizer watch this).
TEST(NWTaskMgrDestroy, PostersQueueingMeanwhileNeverTouchAFreedManager) {
    auto freeIt = [](NWTask*, NWTaskEvent* e) { e->Free(); };
    for (int round = 0; round < 10; ++round) {
        NWTaskMgr* manager = new NWTaskMgr;
        ASSERT_EQ(manager->Start(2, 0, 0), 0u);
        // More posters than cores, so some are preempted between reading the manager and queueing.
        constexpr int kPosters = 12;
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            NWTask* task = NewTask(manager);
            posters.emplace_back([&, task]() mutable {
                started.fetch_add(1);
                while (!stop.load()) {
                    // Paced by the workers, so the queues stay short and tasks keep going idle.
                    if (task->GetQueuedCount() > 2) {
                        std::this_thread::yield();
                        continue;
                    }
                    NWTaskEvent* event = new NWTaskEvent(nullptr, 0x100, freeIt, nullptr);
                    task->Send(&event);
                    NWTask* extra;
                    task->Attach(&extra);
                    NWTaskEvent* last = new NWTaskEvent(nullptr, 0x100, freeIt, nullptr);
                    extra->SendAndDetach(&last);
                }
                NWTask::Detach(&task);
            });
        }
        // Idle tasks that Destroy walks after the posters' ones: they widen the window in which a
        // preempted poster comes back.
        std::vector<NWTask*> idle;
        for (int i = 0; i < 300; ++i)
            idle.push_back(NewTask(manager));
        while (started.load() < kPosters)
            std::this_thread::yield();
        // Not an event: a delay that differs by round lands the destroy at different points of the posting.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * round));
        NWTaskMgr::Destroy(&manager);
        stop = true;
        for (auto& t : posters)
            t.join();
        for (NWTask* task : idle)
            NWTask::Detach(&task);
    }
}

// A task readied by the last event of a turn runs next on the same worker, with no wake-up; one readied
// while the turn goes on is queued for another worker at once, so it never waits for the rest of the turn.
TEST(NWTaskMgrKeep, ReadiedTaskRunsNextHereOnlyWhenTheTurnEnds) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(2, 0, 0), 0u);
    NWTask* a = NewTask(manager);
    NWTask* b = NewTask(manager);
    struct Shared {
        NWTask* b;
        NWTaskAction runB;
        std::thread::id aThread, bThread;
        Counter bRan;
        bool bRanBeforeAEnded = false;
    } shared;
    shared.b = b;
    auto runB = [](NWTask*, NWTaskEvent* e) {
        auto* sh = static_cast<Shared*>(e->argument);
        sh->bThread = std::this_thread::get_id();
        sh->bRan.Add();
        e->Free();
    };
    auto readyB = [](NWTask*, NWTaskEvent* e) {
        auto* sh = static_cast<Shared*>(e->argument);
        sh->aThread = std::this_thread::get_id();
        NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, sh->runB, sh);
        sh->b->Send(&ev);
        e->Free();
    };
    shared.runB = +runB;
    // Turn ends with the readying event: b runs next on a's worker.
    {
        NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, +readyB, &shared);
        a->Send(&ev);
        ASSERT_TRUE(shared.bRan.WaitFor(1));
        ASSERT_TRUE(qvxtest::RunPending(a));
        EXPECT_EQ(shared.aThread, shared.bThread);
    }
    // The turn goes on after the readying event, and its next event waits for b: b must run elsewhere.
    {
        NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, +readyB, &shared);
        NWTaskEvent* wait = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
            auto* sh = static_cast<Shared*>(e->argument);
            sh->bRanBeforeAEnded = sh->bRan.WaitFor(2, std::chrono::seconds(5));
            e->Free();
        }, &shared);
        // Both are queued before a's turn starts (behind a gate), or a worker may finish the turn with
        // the readying event before the waiting one is queued, and then rightly run b itself.
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        NWTaskEvent* gate = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
            static_cast<std::shared_future<void>*>(e->argument)->wait();
            e->Free();
        }, &opened);
        a->Send(&gate);
        a->Send(&ev);
        a->Send(&wait);
        open.set_value();
        ASSERT_TRUE(shared.bRan.WaitFor(2));
        ASSERT_TRUE(qvxtest::RunPending(a));
        EXPECT_TRUE(shared.bRanBeforeAEnded);
        EXPECT_NE(shared.aThread, shared.bThread);
    }
    // An event that readies b and then blocks until b has run gives up what it kept first.
    {
        NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
            auto* sh = static_cast<Shared*>(e->argument);
            NWTaskEvent* forB = new NWTaskEvent(nullptr, 0x100, sh->runB, sh);
            sh->b->Send(&forB);
            NWTaskMgr::ReleaseKeptTasks();
            sh->bRanBeforeAEnded = sh->bRan.WaitFor(3, std::chrono::seconds(5));
            e->Free();
        }, &shared);
        shared.bRanBeforeAEnded = false;
        a->Send(&ev);
        ASSERT_TRUE(shared.bRan.WaitFor(3));
        ASSERT_TRUE(qvxtest::RunPending(a));
        EXPECT_TRUE(shared.bRanBeforeAEnded);
    }
    NWTask::Detach(&a);
    NWTask::Detach(&b);
    NWTaskMgr::Destroy(&manager);
}

// Every task readied by a turn's last event is kept by that turn's worker and runs there, in the
// order readied, with no other worker woken; a kept task whose own turn goes on leaves the ones after
// it in the list (they were readied by a turn that has ended).
TEST(NWTaskMgrKeep, TasksReadiedByAnEndingTurnAllRunOnItsWorkerInOrder) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(2, 0, 0), 0u);
    constexpr int kTargets = 40;
    NWTask* driver = NewTask(manager);
    struct Shared {
        std::vector<NWTask*> targets;
        std::mutex mutex;
        std::thread::id driverThread;
        std::vector<std::pair<int, std::thread::id>> runs;  // first events only
        Counter done;
    } shared;
    for (int i = 0; i < kTargets; ++i)
        shared.targets.push_back(NewTask(manager));
    struct TargetEvent : NWTaskEvent {
        TargetEvent(Shared* shared, int index, bool first)
            : NWTaskEvent(nullptr, 0x100, &TargetEvent::Run, nullptr), shared(shared), index(index), first(first) {}
        static void Run(NWTask*, NWTaskEvent* event) {
            auto* self = static_cast<TargetEvent*>(event);
            if (self->first) {
                std::lock_guard<std::mutex> lock(self->shared->mutex);
                self->shared->runs.emplace_back(self->index, std::this_thread::get_id());
            }
            self->shared->done.Add();
            self->Free();
        }
        Shared* shared;
        int index;
        bool first;
    };
    // Each target gets two events, so its kept turn goes on after the first.
    NWTaskEvent* ready = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
        auto* sh = static_cast<Shared*>(e->argument);
        sh->driverThread = std::this_thread::get_id();
        for (size_t i = 0; i < sh->targets.size(); ++i) {
            for (bool first : {true, false}) {
                NWTaskEvent* ev = new TargetEvent(sh, int(i), first);
                sh->targets[i]->Send(&ev);
            }
        }
        e->Free();
    }, &shared);
    driver->Send(&ready);
    ASSERT_TRUE(shared.done.WaitFor(2 * kTargets));
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        ASSERT_EQ(shared.runs.size(), size_t(kTargets));
        for (int i = 0; i < kTargets; ++i) {
            EXPECT_EQ(shared.runs[i].first, i);
            EXPECT_EQ(shared.runs[i].second, shared.driverThread) << "target " << i << " ran on another worker";
        }
    }
    NWTask::Detach(&driver);
    for (NWTask*& t : shared.targets)
        NWTask::Detach(&t);
    NWTaskMgr::Destroy(&manager);
}

// A thread that is no worker (the socket poller) keeps the tasks its handlers ready, and those their
// turns ready, up to its limit, and runs them itself when its scope closes, in the order readied; the
// rest go to the workers at once.
TEST(NWTaskMgrKeep, AScopeOutsideTheWorkersKeepsUpToItsLimit) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    struct Shared {
        std::vector<NWTask*> tasks;
        std::mutex mutex;
        std::vector<std::pair<int, std::thread::id>> runs;
        Counter count;
        NWTaskAction record;
    } shared;
    for (int i = 0; i < 5; ++i)
        shared.tasks.push_back(NewTask(manager));
    struct Step {
        Shared* shared;
        int index;
        int next;  // a task this turn readies; -1: none
    };
    shared.record = [](NWTask*, NWTaskEvent* e) {
        auto* step = static_cast<Step*>(e->argument);
        Shared* sh = step->shared;
        {
            std::lock_guard<std::mutex> lock(sh->mutex);
            sh->runs.emplace_back(step->index, std::this_thread::get_id());
        }
        if (step->next >= 0) {
            NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, sh->record, new Step{sh, step->next, -1});
            sh->tasks[step->next]->Send(&ev);
        }
        delete step;
        e->Free();
        sh->count.Add();
    };
    {
        NWTaskMgr::KeepScope keep(3);
        // 0 and 1 are kept; 0's turn readies 3 (kept: the third), 1's readies 4 (over the limit: a worker's).
        for (auto [index, next] : {std::pair{0, 3}, std::pair{1, 4}}) {
            NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, shared.record, new Step{&shared, index, next});
            shared.tasks[index]->Send(&ev);
        }
        std::lock_guard<std::mutex> lock(shared.mutex);
        EXPECT_TRUE(shared.runs.empty());
    }
    ASSERT_TRUE(shared.count.WaitFor(4));
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        ASSERT_EQ(shared.runs.size(), 4u);
        const std::thread::id self = std::this_thread::get_id();
        std::vector<int> here;
        for (auto& [index, thread] : shared.runs)
            if (thread == self)
                here.push_back(index);
            else
                EXPECT_EQ(index, 4);
        EXPECT_EQ(here, (std::vector<int>{0, 1, 3}));
    }
    for (NWTask*& t : shared.tasks)
        NWTask::Detach(&t);
    NWTaskMgr::Destroy(&manager);
}

// A kept task whose turn ends with events left (its quantum spent) takes its next turn on the keeping
// thread too, after the others, while the limit allows: not on a worker woken for it.
TEST(NWTaskMgrKeep, AKeptTaskWithEventsLeftTakesItsNextTurnThereToo) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    NWTask* task = NewTask(manager, 1);
    ThreadsRan ran;
    ran.SendKept(task, 3);
    {
        std::lock_guard<std::mutex> lock(ran.mutex);
        ASSERT_EQ(ran.threads.size(), 3u);
        for (const std::thread::id& id : ran.threads)
            EXPECT_EQ(id, std::this_thread::get_id());
    }
    NWTask::Detach(&task);
    NWTaskMgr::Destroy(&manager);
}

// A kept task that says its next turn will be long (SetKeepable(false) in its turn, as a connection
// with a large message to decode does) takes that turn on a worker, not on the thread outside the workers, whose
// other tasks would wait for it.
TEST(NWTaskMgrKeep, AKeptTaskThatTurnsUnkeepableTakesItsNextTurnOnAWorker) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(1, 0, 0), 0u);
    NWTask* task = NewTask(manager, 1);
    ThreadsRan ran;
    ran.unkeepable = task;
    ran.SendKept(task, 2);
    {
        std::unique_lock<std::mutex> lock(ran.mutex);
        ASSERT_TRUE(ran.done.wait_for(lock, std::chrono::seconds(10), [&] { return ran.threads.size() == 2; }));
        EXPECT_EQ(ran.threads[0], std::this_thread::get_id());
        EXPECT_NE(ran.threads[1], std::this_thread::get_id());
    }
    // Readied again by an event from here, it is not kept either.
    ran.SendKept(task, 1);
    {
        std::unique_lock<std::mutex> lock(ran.mutex);
        ASSERT_TRUE(ran.done.wait_for(lock, std::chrono::seconds(10), [&] { return ran.threads.size() == 3; }));
        EXPECT_NE(ran.threads[2], std::this_thread::get_id());
    }
    NWTask::Detach(&task);
    NWTaskMgr::Destroy(&manager);
}

// Kept across managers while the task's own manager is destroyed: the kept turn and Destroy never
// meet on freed memory (run under the sanitizers).
TEST(NWTaskMgrKeep, KeptTurnsOfADestroyedManagerEndCleanly) {
    auto freeIt = [](NWTask*, NWTaskEvent* e) { e->Free(); };
    for (int round = 0; round < 20; ++round) {
        NWTaskMgr* first = new NWTaskMgr;
        NWTaskMgr* second = new NWTaskMgr;
        ASSERT_EQ(first->Start(2, 0, 0), 0u);
        ASSERT_EQ(second->Start(2, 0, 0), 0u);
        NWTask* driver = NewTask(first);
        std::vector<NWTask*> targets;
        for (int i = 0; i < 8; ++i)
            targets.push_back(NewTask(second));
        struct Ctx {
            std::vector<NWTask*>* targets;
            std::atomic<bool> stop{false};
            NWTaskAction freeIt;
        } ctx{&targets, {false}, +freeIt};
        // Each driver event readies the targets and ends its turn, so the last one is kept by the
        // driver's worker; Destroy of the targets' manager comes in the middle.
        std::atomic<bool> stopSending{false};
        std::thread sender([&] {
            while (!stopSending.load()) {
                if (driver->GetQueuedCount() > 2) {
                    std::this_thread::yield();
                    continue;
                }
                NWTaskEvent* ev = new NWTaskEvent(nullptr, 0x100, [](NWTask*, NWTaskEvent* e) {
                    auto* c = static_cast<Ctx*>(e->argument);
                    for (NWTask* t : *c->targets) {
                        NWTaskEvent* w = new NWTaskEvent(nullptr, 0x100, c->freeIt, nullptr);
                        t->Send(&w);
                    }
                    e->Free();
                }, &ctx);
                driver->Send(&ev);
            }
        });
        // Not an event: a delay that differs by round lands the destroy at different points of the sending.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * round));
        NWTaskMgr::Destroy(&second);
        stopSending = true;
        sender.join();
        NWTaskMgr::Destroy(&first);
        NWTask::Detach(&driver);
        for (NWTask* t : targets)
            NWTask::Detach(&t);
    }
}

TEST(NWTaskMgrStart, DefaultQuantumAndNameAreKept) {
    NWTaskMgr* manager = new NWTaskMgr;
    ASSERT_EQ(manager->Start(2, 7, 1), 0u);
    EXPECT_EQ(manager->GetThreadCount(), 2u);
    EXPECT_EQ(manager->GetDefaultQuantum(), 7u);
    NWTask* task = NewTask(manager, 0);
    EXPECT_EQ(task->GetQuantum(), 7u);
    task->SetName("a-rather-long-task-name", nullptr);
    char name[NWTask::kNameSize];
    task->GetName(name);
    EXPECT_STREQ(name, "a-rather-long-t");
    NWTask::Detach(&task);
    NWTaskMgr::Destroy(&manager);
}

}  // namespace
