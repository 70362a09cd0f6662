#include "NW/NWThread.h"

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Time.h"
#include "support/Inbox.h"

namespace {

using namespace NW;

using qvxtest::WaitUntil;

TEST(NWThread, FunctionExitCodeReachesJoin)
{
    auto* t = new NWThread([](void* arg) -> uint32_t { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); },
                           reinterpret_cast<void*>(uintptr_t{42}), plat::kPriorityAboveNormal);
    EXPECT_EQ(t->GetState(), NWThread::kCreated);
    t->Start();
    uint32_t code = 0;
    t->Join(&code);  // deletes the record
    EXPECT_EQ(code, 42u);
}

TEST(NWThread, ProcedureSeesItsOwnRecord)
{
    struct Ctx {
        std::atomic<NWThread*> seen{nullptr};
    } ctx;
    auto* t = new NWThread([](void* arg) { static_cast<Ctx*>(arg)->seen = NWThread::Current(); }, &ctx);
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return ctx.seen.load() != nullptr; }));
    EXPECT_EQ(ctx.seen.load(), t);
    EXPECT_FALSE(t->IsLent());
    t->Join();
}

TEST(NWThread, SequenceNumbersGrow)
{
    auto* a = new NWThread([](void*) {}, nullptr);
    auto* b = new NWThread([](void*) {}, nullptr);
    EXPECT_GT(b->GetSequence(), a->GetSequence());
    a->Start();
    b->Start();
    a->Join();
    b->Join();
}

class Worker : public NWThread {
public:
    explicit Worker(std::atomic<int>* out) : NWThread(static_cast<Function>(nullptr), out) {}
    uint32_t RunWithResult(void* arg) override
    {
        static_cast<std::atomic<int>*>(arg)->store(7);
        return 9;
    }
};

TEST(NWThread, SubclassRunsItsRun)
{
    std::atomic<int> out{0};
    auto* w = new Worker(&out);
    w->Start();
    uint32_t code = 0;
    w->Join(&code);
    EXPECT_EQ(out.load(), 7);
    EXPECT_EQ(code, 9u);
}

TEST(NWThread, ExitEndsTheThreadWithItsCode)
{
    auto* t = new NWThread([](void*) -> uint32_t {
        NWThread::Exit(5);
    }, nullptr);
    t->Start();
    uint32_t code = 0;
    t->Join(&code);
    EXPECT_EQ(code, 5u);
}

TEST(NWThread, MisuseThrowsInvalid)
{
    std::atomic<bool> release{false};
    auto* t = new NWThread([](void* arg) {
        auto* r = static_cast<std::atomic<bool>*>(arg);
        while (!r->load())
            plat::SleepMs(1);
    }, &release);
    EXPECT_THROW(t->Join(), NWThreadInvalid);  // not started
    t->Start();
    EXPECT_THROW(t->Start(), NWThreadInvalid);
    release = true;
    t->Join();

    // Joining itself from inside.
    std::atomic<int> result{0};
    struct Ctx {
        NWThread* self;
        std::atomic<int>* result;
    };
    static Ctx ctx;
    ctx.result = &result;
    auto* s = new NWThread([](void*) {
        try {
            NWThread::Current()->Join();
            ctx.result->store(1);
        } catch (const NWThreadInvalid&) {
            ctx.result->store(2);
        }
    }, nullptr);
    s->Start();
    s->Join();
    EXPECT_EQ(result.load(), 2);
}

// A detached thread's record goes away by itself; it runs Run and cannot be joined. Under ASan this
// also shows that the record does not outlive, or get used after, its own deletion.
class Detached : public NWThread {
public:
    Detached(std::atomic<int>* done) : NWThread(done, plat::kPriorityNormal) {}
    ~Detached() override { m_done->fetch_add(10); }
    void Run(void* arg) override
    {
        m_done = static_cast<std::atomic<int>*>(arg);
        m_done->fetch_add(1);
    }

private:
    std::atomic<int>* m_done = nullptr;
};

TEST(NWThread, DetachedRecordDeletesItself)
{
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        auto* d = new Detached(&done);
        EXPECT_TRUE(d->IsDetached());
        d->Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 20 * 11; }));
}

// A detached record deletes itself as its thread ends, by Run returning or by Exit. It has to leave
// its own lock first, or the lock dies held. Another thread takes that lock while the record is being
// deleted: it must get it at once, and see the ended state.
class LockProbe : public NWThread {
public:
    LockProbe(bool viaExit, std::atomic<int>* seen)
        : NWThread(seen, plat::kPriorityNormal), m_viaExit(viaExit), m_seen(seen)
    {
    }
    ~LockProbe() override
    {
        auto* got = new std::atomic<int>(-1);
        std::thread probe([this, got] { got->store(GetState()); });
        if (WaitUntil([&] { return got->load() != -1; }, 5000)) {
            probe.join();
            m_seen->store(got->load());
            delete got;
        } else {
            probe.detach();  // stuck on the held lock: the test has failed, leave it be
            m_seen->store(-2);
        }
    }
    void Run(void*) override
    {
        if (m_viaExit)
            NWThread::Exit(0);
    }

private:
    bool m_viaExit;
    std::atomic<int>* m_seen;
};

TEST(NWThread, DetachedRecordLeavesItsLockBeforeDeletingItself)
{
    for (bool viaExit : {false, true}) {
        SCOPED_TRACE(viaExit ? "Exit" : "Run returns");
        static std::atomic<int> seen;  // written by the record's destructor on its own thread
        seen = -1;
        auto* p = new LockProbe(viaExit, &seen);
        p->Start();
        ASSERT_TRUE(WaitUntil([&] { return seen.load() != -1; }));
        EXPECT_EQ(seen.load(), NWThread::kEnded);
    }
}

TEST(NWThread, DetachedCannotBeJoined)
{
    static std::atomic<bool> release{false};  // the thread may outlive this test
    class Blocked : public NWThread {
    public:
        explicit Blocked(std::atomic<bool>* r) : NWThread(r, plat::kPriorityNormal) {}
        void Run(void* arg) override
        {
            while (!static_cast<std::atomic<bool>*>(arg)->load())
                plat::SleepMs(1);
        }
    };
    auto* b = new Blocked(&release);
    b->Start();
    EXPECT_THROW(b->Join(), NWThreadInvalid);
    release = true;
}

TEST(NWThread, ForeignThreadsBorrowARecord)
{
    // The test's main thread was adopted at load.
    NWThread* mine = NWThread::Current();
    EXPECT_FALSE(mine->IsLent());
    EXPECT_EQ(mine->GetState(), NWThread::kStarted);
    EXPECT_TRUE(mine->IsDetached());

    NWThread* first = nullptr;
    std::thread([&] {
        first = NWThread::Current();
        EXPECT_TRUE(first->IsLent());
        NWThread::GiveBack(first);
    }).join();
    NWThread* second = nullptr;
    std::thread([&] {
        second = NWThread::Current();
        NWThread::GiveBack(second);
    }).join();
    EXPECT_EQ(first, second);  // given back and lent again
}

TEST(NWLockGuard, ReleaseEarlyAndReentry)
{
    NWCriticalSection cs;
    {
        NWLockGuard a(cs);
        NWLockGuard b(&cs);  // re-entrant on the owning thread
        b.Release();
        b.Release();
    }
    std::atomic<bool> got{false};
    std::thread([&] {
        got = cs.TryEnter();
        if (got)
            cs.Leave();
    }).join();
    EXPECT_TRUE(got.load());
}

TEST(NWSemaphoreFunctions, ReleaseAndClose)
{
    NWSemaphore sem = NWCreateSemaphore(0);
    NWReleaseSemaphore(sem);
    EXPECT_EQ(sem->Wait(0), plat::WaitResult::Signaled);
    NWCloseHandle(sem);
    EXPECT_THROW(NWReleaseSemaphore(nullptr), NWThreadFatal);
}

}  // namespace

namespace {

std::vector<int>* g_idleRuns = nullptr;

template <int N>
void IdleHook() {
    g_idleRuns->push_back(N);
}

void IdleHookThatArmsAgain() {
    g_idleRuns->push_back(-1);
    NWIdleWork::Arm(&IdleHook<7>);
}

}  // namespace

// What a thread arms runs once, in the order armed, at the next RunArmed on that thread only; a hook may
// arm again for the next one; one past the table's room runs at once.
TEST(NWIdleWork, ArmedHooksRunOnceInOrderOnTheirThread) {
    std::vector<int> runs;
    g_idleRuns = &runs;
    EXPECT_FALSE(NWIdleWork::IsArmed());
    NWIdleWork::RunArmed();
    NWIdleWork::Arm(&IdleHook<1>);
    NWIdleWork::Arm(&IdleHook<2>);
    NWIdleWork::Arm(&IdleHook<1>);
    EXPECT_TRUE(NWIdleWork::IsArmed());
    std::thread other([] {
        EXPECT_FALSE(NWIdleWork::IsArmed());
        NWIdleWork::RunArmed();
    });
    other.join();
    EXPECT_TRUE(runs.empty());
    NWIdleWork::RunArmed();
    EXPECT_EQ(runs, (std::vector<int>{1, 2}));
    EXPECT_FALSE(NWIdleWork::IsArmed());

    runs.clear();
    NWIdleWork::Arm(&IdleHookThatArmsAgain);
    NWIdleWork::RunArmed();
    EXPECT_EQ(runs, (std::vector<int>{-1}));
    EXPECT_TRUE(NWIdleWork::IsArmed());
    NWIdleWork::RunArmed();
    EXPECT_EQ(runs, (std::vector<int>{-1, 7}));

    runs.clear();
    const NWIdleWork::Hook hooks[] = {&IdleHook<10>, &IdleHook<11>, &IdleHook<12>, &IdleHook<13>, &IdleHook<14>,
                                      &IdleHook<15>, &IdleHook<16>, &IdleHook<17>, &IdleHook<18>};
    static_assert(std::size(hooks) == NWIdleWork::kMaxHooks + 1);
    for (NWIdleWork::Hook hook : hooks)
        NWIdleWork::Arm(hook);
    EXPECT_EQ(runs, (std::vector<int>{18}));
    NWIdleWork::RunArmed();
    EXPECT_EQ(runs, (std::vector<int>{18, 10, 11, 12, 13, 14, 15, 16, 17}));
    g_idleRuns = nullptr;
}
