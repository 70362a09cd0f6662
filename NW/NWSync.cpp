/*
 * Provides thread primitives on top of the platform layer: a condition variable, an event wrapper,
 * a reader-writer lock, one-time initialisation, a 64-bit compare-and-swap, millisecond stamps and
 * random bytes. NWCondition keeps its waiters in a doubly linked list of NWThread objects guarded
 * by its own internal lock. Each waiter sleeps on its own thread semaphore, so a signal wakes one
 * chosen thread. NWRWLock builds shared and exclusive modes from atomics and uses two NWConditions
 * on its lock for the slow paths; each Lock must be paired with an Unlock of the same mode. The
 * random helpers derive bytes from a seed through repeated first draws of the C runtime's
 * generator.
 */
#include "NW/NWSync.h"

#include <cstdlib>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "platform/Error.h"
#include "platform/Time.h"

namespace NW {

// ---- NWCondition ----

namespace {
// Called on each timed-out TimedWait before the waiter is looked up. It is stored atomically, so
// it may be set from any thread.
std::atomic<NWCondition::TimeoutHook> g_timeoutHook{nullptr};
}

void NWCondition::SetTimeoutHook(TimeoutHook hook) { g_timeoutHook.store(hook); }

// external is the lock that callers hold around Wait and TimedWait. It is not deleted here.
NWCondition::NWCondition(NWCriticalSection* external) : m_external(external) {}

NWCondition::~NWCondition() = default;

// Removes t from the waiter list and fixes m_first or m_last when t is at an end. The caller must
// hold m_internal, and t must be on this list.
void NWCondition::Unlink(NWThread* t)
{
    if (t->m_prevWaiter)
        t->m_prevWaiter->m_nextWaiter = t->m_nextWaiter;
    else
        m_first = t->m_nextWaiter;
    if (t->m_nextWaiter)
        t->m_nextWaiter->m_prevWaiter = t->m_prevWaiter;
    else
        m_last = t->m_prevWaiter;
    t->m_nextWaiter = nullptr;
    t->m_prevWaiter = nullptr;
}

// Appends self at the tail under the internal lock and marks it waiting, so Signal wakes waiters
// in arrival order.
void NWCondition::Enqueue(NWThread* self)
{
    NWLockGuard guard(m_internal);
    self->m_prevWaiter = m_last;
    self->m_nextWaiter = nullptr;
    if (m_last)
        m_last->m_nextWaiter = self;
    else
        m_first = self;
    m_last = self;
    self->m_waiting = true;
}

// The thread is queued before the external lock is left, so a Signal issued right after Leave
// still finds it and releases its semaphore. The error code is read before Enter, which could
// overwrite it.
void NWCondition::Wait()
{
    NWThread* self = NWThread::Current();
    Enqueue(self);
    m_external->Leave();
    plat::WaitResult r = self->m_waitSem->Wait(plat::kInfinite);
    uint32_t code = plat::GetLastError();
    m_external->Enter();
    NWThread::GiveBack(self);
    // Any result other than Signaled is fatal here, a timeout included.
    if (r != plat::WaitResult::Signaled)
        throw NWThreadFatal(code);
}

uint32_t NWCondition::TimeoutMs(uint32_t seconds, uint32_t nanoseconds)
{
    // Sub-millisecond nanoseconds are dropped: 2 s and 1,500,000 ns give 2001 ms.
    uint64_t ms = static_cast<uint64_t>(seconds) * 1000u + nanoseconds / 1000000u;
    // A long finite wait must not turn into the infinite one.
    return ms >= plat::kInfinite ? plat::kInfinite - 1 : static_cast<uint32_t>(ms);
}

// Returns 0 after a timeout and 1 after a signal, with the external lock held again in both cases.
int NWCondition::TimedWait(uint32_t seconds, uint32_t nanoseconds)
{
    uint32_t ms = TimeoutMs(seconds, nanoseconds);
    NWThread* self = NWThread::Current();
    Enqueue(self);
    m_external->Leave();
    plat::WaitResult r = self->m_waitSem->Wait(ms);
    if (r == plat::WaitResult::TimedOut) {
        if (TimeoutHook hook = g_timeoutHook.load())
            hook(this);
        m_internal.Enter();
        // If m_waiting is still set, no signaller has taken this thread yet, so it removes itself
        // under the internal lock and reports the timeout.
        if (self->m_waiting) {
            Unlink(self);
            self->m_waiting = false;
            m_internal.Leave();
            m_external->Enter();
            NWThread::GiveBack(self);
            return 0;
        }
        // A signaller has already taken us off the queue and is releasing our semaphore: take that
        // release now, or it would wake a later wait of this thread by mistake.
        m_internal.Leave();
        r = self->m_waitSem->Wait(plat::kInfinite);
    }
    if (r != plat::WaitResult::Signaled) {
        uint32_t code = plat::GetLastError();
        NWThread::GiveBack(self);
        throw NWThreadFatal(code);
    }
    m_external->Enter();
    NWThread::GiveBack(self);
    return 1;
}

// Takes the oldest waiter, unlinks it and clears its flag before releasing its semaphore, all
// under the internal lock. A TimedWait that times out therefore sees the cleared flag and waits
// for this release. Returns false when nobody waits.
bool NWCondition::Signal()
{
    NWThread* t;
    bool ok = true;
    {
        NWLockGuard guard(m_internal);
        t = m_first;
        if (!t)
            return false;
        Unlink(t);
        t->m_waiting = false;
        ok = t->m_waitSem->Release(1);
    }
    // The throw happens after the guard's scope, so the internal lock is already left.
    if (!ok)
        throw NWThreadFatal(plat::GetLastError());
    return true;
}

// Releases every queued waiter. A failed release is remembered and reported only after all waiters
// are unlinked, so none is left queued.
void NWCondition::Broadcast()
{
    bool ok = true;
    {
        NWLockGuard guard(m_internal);
        while (NWThread* t = m_first) {
            Unlink(t);
            t->m_waiting = false;
            if (!t->m_waitSem->Release(1))
                ok = false;
        }
    }
    if (!ok)
        throw NWThreadFatal(plat::GetLastError());
}

uint32_t NWCondition::WaiterCount()
{
    NWLockGuard guard(m_internal);
    uint32_t n = 0;
    for (NWThread* t = m_first; t; t = t->m_nextWaiter)
        ++n;
    return n;
}

// ---- NWSysEvent ----

NWSysEvent::~NWSysEvent() { delete m_event; }

// The new event is built before the old one is deleted, so a failed allocation keeps the previous
// event.
void NWSysEvent::Create(bool manualReset, bool initialState)
{
    plat::Event* e = new (std::nothrow) plat::Event(manualReset, initialState);
    if (!e) {
        uint32_t code = plat::kErrNoMemory;
        NWLogError("NWThread", __LINE__, "NW::Create", "CreateEvent[error code:%d]", static_cast<int>(code));
        throw CWin32Exception("NWSysEvent::Create()", code);
    }
    delete m_event;
    m_event = e;
}

void NWSysEvent::Set()
{
    if (!m_event) {
        uint32_t code = 6;  // invalid handle
        NWLogError("NWThread", __LINE__, "NW::NWSysEvent::Set", "SetEvent[error code:%d]", static_cast<int>(code));
        throw CWin32Exception("NWSysEvent::Set()", code);
    }
    m_event->Set();
}

void NWSysEvent::Reset()
{
    if (m_event)
        m_event->Reset();
}

// Returns 0 when signalled. A missing event counts as a failure and, like a timeout, is logged and
// thrown.
uint32_t NWSysEvent::Wait()
{
    plat::WaitResult r = m_event ? m_event->Wait(plat::kInfinite) : plat::WaitResult::Failed;
    if (r == plat::WaitResult::Signaled)
        return 0;
    if (r == plat::WaitResult::TimedOut) {
        NWLogError("NWThread", __LINE__, "NW::NWSysEvent::Wait", "Unexpected timeout on infinite wait");
    } else {
        NWLogError("NWThread", __LINE__, "NW::NWSysEvent::Wait", "WaitForSingleObject[error code:%d]", 6);
    }
    throw NWException("NWSysEvent::Wait()", "Unexpected timeout on infinite wait");
}

// Returns false both on a timeout and when no event exists.
bool NWSysEvent::WaitFor(uint32_t ms)
{
    return m_event && m_event->Wait(ms) == plat::WaitResult::Signaled;
}

// ---- NWRWLock ----

NWRWLock::NWRWLock() : m_magic(kMagic)
{
    // Both conditions use m_lock as their external lock, so the Wait calls below run with m_lock
    // held, as the guards ensure.
    m_readable = new NWCondition(&m_lock);
    m_writeable = new NWCondition(&m_lock);
}

NWRWLock::~NWRWLock()
{
    delete m_readable;
    delete m_writeable;
    m_magic = 0;
}

uint32_t NWRWLock::GetReadersWaiting()
{
    NWLockGuard guard(m_lock);
    return m_readersWaiting;
}

// Counts only the writers asleep on m_writeable, not every pending writer.
uint32_t NWRWLock::GetWritersParked()
{
    NWLockGuard guard(m_lock);
    return m_writeable->WaiterCount();
}

int NWRWLock::Lock(int mode)
{
    // m_countAndFlag holds twice the reader count plus bit 0 for a writer: two readers and no
    // writer give 4, and a writer alone gives 1. Writers take tickets from m_writeRequests and go
    // in turn as m_writeCompletions catches up.
    if (mode == kShared) {
        // New readers yield to pending writers. The check is repeated under m_lock before
        // sleeping, so a completing writer's broadcast is not missed.
        if (m_writeRequests.load() != m_writeCompletions.load()) {
            NWLockGuard guard(m_lock);
            if (m_writeRequests.load() != m_writeCompletions.load()) {
                ++m_readersWaiting;
                m_readable->Wait();
                --m_readersWaiting;
            }
        }
        // The reader registers first and then checks bit 0. If a writer holds the lock, the reader
        // sleeps with its 2 still counted, and Unlock sees that count.
        m_countAndFlag.fetch_add(2);
        while (m_countAndFlag.load() & 1) {
            NWLockGuard guard(m_lock);
            ++m_readersWaiting;
            if (m_countAndFlag.load() & 1)
                m_readable->Wait();
            --m_readersWaiting;
        }
        // A reader getting in resets the run of consecutive writes that Unlock compares with
        // m_writeQuota.
        m_writesInRow.store(0);
        return 0;
    }
    // fetch_add returns the value before the increment. When no writer is pending, this ticket
    // equals m_writeCompletions, so the writer proceeds at once.
    uint32_t ticket = m_writeRequests.fetch_add(1);
    while (m_writeCompletions.load() != ticket) {
        NWLockGuard guard(m_lock);
        if (m_writeCompletions.load() == ticket)
            break;
        m_writeable->Wait();
    }
    // The CAS sets bit 0 only from 0, so the writer waits until every registered reader has left.
    for (;;) {
        uint32_t expected = 0;
        if (m_countAndFlag.compare_exchange_strong(expected, 1))
            break;
        NWLockGuard guard(m_lock);
        if (m_countAndFlag.load() != 0)
            m_writeable->Wait();
    }
    m_writesInRow.fetch_add(1);
    return 0;
}

int NWRWLock::Unlock(int mode)
{
    if (mode == kShared) {
        // old 2 means this was the last reader, so a pending writer is woken.
        uint32_t old = m_countAndFlag.fetch_sub(2);
        if (old == 2 && m_writeRequests.load() != m_writeCompletions.load()) {
            NWLockGuard guard(m_lock);
            m_writeable->Broadcast();
        }
        return 0;
    }
    // After bit 0 is cleared, word holds twice the number of registered readers; nonzero means
    // readers are sleeping.
    uint32_t word = m_countAndFlag.fetch_sub(1) - 1;
    // Raising completions lets the next ticket holder through.
    m_writeCompletions.fetch_add(1);
    bool readersWoken = false;
    // Readers are woken when the quota of consecutive writes is reached, when no writer is left,
    // or when readers are already counted in; otherwise the next writer is woken. Example: with
    // m_writeQuota 3 and writers still queued, the third write in a row wakes readers instead.
    if (m_writesInRow.load() >= m_writeQuota || m_writeRequests.load() == m_writeCompletions.load() || word != 0) {
        NWLockGuard guard(m_lock);
        if (m_readersWaiting > 0) {
            m_readable->Broadcast();
            readersWoken = true;
        }
    }
    if (!readersWoken && m_writeRequests.load() != m_writeCompletions.load()) {
        NWLockGuard guard(m_lock);
        m_writeable->Broadcast();
    }
    return 0;
}

// ---- once, CAS, stamps ----

int NWOnceDo(NWOnceControl* control, void (*fn)())
{
    // status 1 means done. The caller whose decrement takes counter from 1 to 0 runs fn, and later
    // decrements never match 1 again. All other callers spin, yielding, until status is 1.
    if (control->status.load() == 1)
        return 0;
    if (control->counter.fetch_sub(1) == 1) {
        fn();
        control->status.store(1);
    } else {
        while (control->status.load() != 1)
            plat::YieldThread();
    }
    return 0;
}

int64_t NWInterlockedCompareExchange64(volatile int64_t* target, int64_t newValue, int64_t comparand)
{
    // Returns the value seen before the operation; the swap happened only if that value equals
    // comparand. The builtin takes comparand before newValue.
    return __sync_val_compare_and_swap(target, comparand, newValue);
}

TimeStampGenerator::TimeStampGenerator() : m_stamp(plat::MonotonicMs()) {}

uint32_t TimeStampGenerator::Elapsed() const
{
    // Milliseconds since construction or the last Restart, truncated to 32 bits.
    return static_cast<uint32_t>(plat::MonotonicMs() - m_stamp);
}

uint64_t TimeStampGenerator::Restart()
{
    m_stamp = plat::MonotonicMs();
    return m_stamp;
}

// ---- random ids ----

namespace {

// The C runtime's generator (seed, then one draw) computed directly: its seeding fills 31 words from
// the seed and then throws away 310 draws of an additive recurrence, which is linear modulo 2^32, so the
// first draw is a fixed linear combination of the 31 words. Reseeding per two bytes then costs 31
// multiplications instead of 341 steps, with the very same output, and no state is shared.
constexpr int kRandDegree = 31;
constexpr int kRandSeparation = 3;
constexpr int kRandDiscards = 10 * kRandDegree;

struct FirstDrawCoefficients {
    uint32_t c[kRandDegree];
    FirstDrawCoefficients()
    {
        // Each state word as a vector of coefficients over the seeded words, stepped as the generator steps.
        uint32_t words[kRandDegree][kRandDegree];
        for (int i = 0; i < kRandDegree; ++i)
            for (int j = 0; j < kRandDegree; ++j)
                words[i][j] = i == j ? 1u : 0u;
        // f and r are the front and rear indices of the additive recurrence and start 3 apart.
        // Each step adds the rear word into the front word, and both indices advance cyclically.
        int f = kRandSeparation, r = 0;
        for (int step = 0; step <= kRandDiscards; ++step) {
            for (int j = 0; j < kRandDegree; ++j)
                words[f][j] += words[r][j];
            // The step after the 310 discards gives the first visible draw, so the coefficients of
            // its front word are kept.
            if (step == kRandDiscards) {
                for (int j = 0; j < kRandDegree; ++j)
                    c[j] = words[f][j];
            }
            if (++f >= kRandDegree) {
                f = 0;
                ++r;
            } else if (++r >= kRandDegree) {
                r = 0;
            }
        }
    }
};

// What rand() gives first after srand(seed).
uint32_t FirstDraw(uint32_t seed)
{
    static const FirstDrawCoefficients coefficients;
    // A zero seed is treated as 1.
    if (seed == 0)
        seed = 1;
    // The seeding's words: 16807^i * seed modulo 2^31 - 1 (Schrage's method, in the runtime's own types).
    int32_t word = static_cast<int32_t>(seed);
    uint32_t sum = coefficients.c[0] * static_cast<uint32_t>(word);
    for (int i = 1; i < kRandDegree; ++i) {
        long hi = word / 127773;
        long lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0)
            word += 2147483647;
        sum += coefficients.c[i] * static_cast<uint32_t>(word);
    }
    // The shift drops the low bit, giving a value in [0, 2^31).
    return sum >> 1;
}

}  // namespace

int NWThreadRand()
{
    // The runtime generator with one state per thread: rand() itself serialises every caller on one
    // lock, which threads creating shared pointers at once kept contending for.
    struct State {
        random_data data{};
        char words[128];
        State()
        {
            const uint64_t us = plat::WallUs();
            const uint64_t self = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
            // Seeds from wall-clock microseconds mixed with this thread's state address, so
            // threads starting in the same microsecond still get different sequences.
            initstate_r(static_cast<uint32_t>(us ^ (us >> 32) ^ self ^ (self >> 32)), words, sizeof words, &data);
        }
    };
    // Built on first use in each thread.
    thread_local State state;
    int32_t v = 0;
    random_r(&state.data, &v);
    return v;
}

// The same seed always gives the same bytes. Each pair of output bytes comes from reseeding with
// the previous value, low byte first. Example: length 3 uses two draws, and the high byte of the
// second draw is unused.
uint32_t NWRandomBytesFrom(uint32_t seed, void* buf, uint32_t length)
{
    unsigned char* out = static_cast<unsigned char*>(buf);
    // The seed is first reduced to a 16-bit starting value.
    uint32_t v = FirstDraw(seed) & 0xFFFF;
    uint32_t i = 0;
    while (i < length) {
        v = FirstDraw(v);
        out[i++] = static_cast<unsigned char>(v & 0xFF);
        if (i < length)
            out[i++] = static_cast<unsigned char>((v >> 8) & 0xFF);
    }
    return length;
}

uint32_t NWRandomBytes(void* buf, uint32_t length)
{
    // Seeds from the wall clock by folding its high and low halves, so calls made in the same
    // microsecond produce identical bytes.
    uint64_t us = plat::WallUs();
    return NWRandomBytesFrom(static_cast<uint32_t>(us) ^ static_cast<uint32_t>(us >> 32), buf, length);
}

// Fills buf with random bytes, then replaces each one with the alphabet character at its value
// modulo 62; for example, byte 200 gives index 14, which is 'e'. No terminator is added.
uint32_t NWRandomAlnum(char* buf, uint32_t length)
{
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    NWRandomBytes(buf, length);
    for (uint32_t i = 0; i < length; ++i)
        buf[i] = kAlphabet[static_cast<unsigned char>(buf[i]) % 62];
    return length;
}

}  // namespace NW
