/*
 * Divides a byte budget per direction among registered objects on a task driven by a ticker, and
 * wakes objects blocked on credit or on a timed block. Owners block a direction with SetCredit or
 * SetBlockTime and spend with Consume on their own threads. On each tick, under the limiter's
 * lock, TickDirection refills every object's credit and queues the blocked ones; ResumeDirection
 * then decides under each object's lock and calls Resume. Register and Unregister adjust credit
 * through m_reserve, which every tick zeroes. Locks are taken limiter first, then object, and
 * Shutdown waits for the task's last event.
 */
#include "NW/NWRateLimiter.h"

#include <algorithm>

#include "NW/NWResult.h"

namespace NW {

// ---- object ----

NWRateLimiterObject::NWRateLimiterObject() : m_mode(0)
{
    // Credit -1 marks a direction with no budget assigned yet; the first tick replaces it with a
    // full share instead of adding to it.
    for (int d = 0; d < kDirections; ++d) {
        m_blocked[d] = 0;
        m_credit[d] = -1;
        m_needed[d] = 0;
        m_timeBlocked[d] = 0;
        m_blockTicks[d] = 0;
    }
}

NWRateLimiterObject::~NWRateLimiterObject() = default;

void NWRateLimiterObject::SetCredit(int direction, uint32_t needed, bool blocked)
{
    // Under the object's lock: the tick reads needed on the limiter's task.
    plat::ScopedLock g(m_lock);
    m_needed[direction] = needed;
    m_blocked[direction].exchange(blocked ? 1 : 0);
}

void NWRateLimiterObject::SetBlockTime(int direction, uint32_t milliseconds, bool block)
{
    plat::ScopedLock g(m_lock);
    if (block) {
        m_timeBlocked[direction] = 1;
        // Rounds up to whole ticks: 600 ms gives (600 + 249) / 250 = 3 ticks, and 0 ms gives 0,
        // which ResumeDirection releases at the first tick that sees the object.
        m_blockTicks[direction] =
            (milliseconds + NWRateLimiter::kTickMilliseconds - 1) / NWRateLimiter::kTickMilliseconds;
    } else {
        m_timeBlocked[direction] = 0;
        m_blockTicks[direction] = 0;
    }
    m_blocked[direction].exchange(block ? 1 : 0);
}

uint32_t NWRateLimiterObject::SetMode(uint32_t mode)
{
    return m_mode.exchange(mode);
}

int64_t NWRateLimiterObject::GetCredit(int direction)
{
    plat::ScopedLock g(m_lock);
    return m_credit[direction];
}

int64_t NWRateLimiterObject::Consume(int direction, int64_t bytes)
{
    plat::ScopedLock g(m_lock);
    // A credit of -1 is left as it is; otherwise spending clamps at 0, so 300 credit minus 500
    // bytes leaves 0, never a negative debt.
    if (m_credit[direction] >= 0)
        m_credit[direction] = std::max<int64_t>(m_credit[direction] - bytes, 0);
    return m_credit[direction];
}

// ---- limiter ----

NWRateLimiter::NWRateLimiter()
    : m_task(nullptr),
      m_timer(nullptr),
      m_enabled(false),
      m_burstMode(0),
      m_total{kUnlimited, kUnlimited},
      m_perObject{kUnlimited, kUnlimited},
      m_reserve{0, 0},
      m_taskDone(false)
{
}

NWRateLimiter::~NWRateLimiter() = default;

uint32_t NWRateLimiter::Start(NWTaskMgr* taskManager, NWTimerMgr* timerManager, uint32_t tickMilliseconds)
{
    NWTask* task = new (std::nothrow) NWTask;
    if (!task)
        return NW_R_NOMEMORY;
    if (uint32_t r = task->Create(taskManager, 0)) {
        delete task;
        return r;
    }
    m_task = task;
    m_taskDone = false;
    task->SetName("NWRateLimiter", this);
    // The limiter may only go once its task has run its last event (a tick may be running).
    if (task->OnShutdown(&NWRateLimiter::_ShutdownAction, this) != 0) {
        // Shutdown is not used here: with no shutdown action registered, nothing would set
        // m_taskDone and its wait would never end.
        NWTask::Detach(&m_task);
        return NW_R_UNEXPECTED;
    }
    NWTimer* timer = new (std::nothrow) NWTimer;
    NWInterval interval;
    // Splits the period into seconds and nanoseconds: 250 ms gives 0 s and 250,000,000 ns.
    nw_interval_set(&interval, tickMilliseconds / 1000, (tickMilliseconds % 1000) * 1000000u);
    if (!timer || timer->Create(timerManager, NW_TIMER_TICKER, nullptr, &interval, task,
                                &NWRateLimiter::_TickAction, this) != 0) {
        delete timer;
        // The task exists and its shutdown action is registered, so Shutdown can let it go and
        // wait for its last event.
        Shutdown();
        return NW_R_UNEXPECTED;
    }
    m_timer = timer;
    return 0;
}

void NWRateLimiter::Shutdown()
{
    if (m_timer)
        NWTimer::Detach(&m_timer);
    if (!m_task)
        return;
    NWTask::Detach(&m_task);
    NWTaskMgr::ReleaseKeptTasks();
    std::unique_lock<std::mutex> lk(m_doneLock);
    // Blocks until _ShutdownAction sets m_taskDone; the predicate also covers a notification that
    // arrived before this wait began.
    m_doneCond.wait(lk, [this] { return m_taskDone; });
}

void NWRateLimiter::Destroy(NWRateLimiter** limiter)
{
    // The caller's pointer is cleared before Shutdown waits, and a null limiter is ignored.
    NWRateLimiter* l = *limiter;
    *limiter = nullptr;
    if (!l)
        return;
    l->Shutdown();
    delete l;
}

void NWRateLimiter::_ShutdownAction(NWTask*, NWTaskEvent* event)
{
    NWRateLimiter* l = static_cast<NWRateLimiter*>(event->argument);
    event->Free();
    // The flag is set under m_doneLock so that Shutdown's predicate check and its wait cannot miss
    // the notification.
    std::lock_guard<std::mutex> g(l->m_doneLock);
    l->m_taskDone = true;
    l->m_doneCond.notify_all();
}

void NWRateLimiter::_TickAction(NWTask*, NWTaskEvent* event)
{
    NWRateLimiter* l = static_cast<NWRateLimiter*>(event->argument);
    event->Free();
    l->Tick();
}

void NWRateLimiter::Configure(bool enabled, uint32_t burstMode, const uint64_t total[2], const uint64_t perObject[2])
{
    // Takes effect at the next tick or Register; credit already handed out is not recomputed.
    plat::ScopedLock g(m_lock);
    m_enabled = enabled;
    m_burstMode = burstMode;
    for (int d = 0; d < 2; ++d) {
        m_total[d] = total[d];
        m_perObject[d] = perObject[d];
    }
}

uint32_t NWRateLimiter::BurstFactor() const
{
    // Sets how many ticks' worth of credit an object may hold: mode 1 allows 8, mode 2 allows 20,
    // and any other mode 4.
    switch (m_burstMode) {
    case 1: return 8;
    case 2: return 20;
    default: return 4;
    }
}

NWRateLimiter::Budget NWRateLimiter::BudgetOf(int direction) const
{
    Budget b;
    // Limits are in kilobytes: enabled with a total of 100 gives 102400 bytes a second, 25600 a
    // tick and, at burst factor 4, a ceiling of 102400. Disabled, the rate is kUnlimited and
    // perTick is 1073741823.
    b.perSecond = m_enabled ? m_total[direction] * 1024 : kUnlimited;
    uint64_t perObject = m_enabled ? m_perObject[direction] * 1024 : kUnlimited;
    b.perTick = b.perSecond * kTickMilliseconds / 1000;
    b.cap = perObject ? perObject / 4 : kUnlimited / 4;
    b.ceiling = BurstFactor() * b.perTick;
    return b;
}

uint32_t NWRateLimiter::GetCount()
{
    plat::ScopedLock g(m_lock);
    return static_cast<uint32_t>(m_objects.size());
}

int64_t NWRateLimiter::GetReserve(int direction)
{
    plat::ScopedLock g(m_lock);
    return m_reserve[direction];
}

void NWRateLimiter::Register(NWRateLimiterObject* object)
{
    plat::ScopedLock g(m_lock);
    m_objects.push_back(object);
    // The count includes the newcomer because it was pushed first.
    uint64_t count = m_objects.size();
    for (int d = 0; d < 2; ++d) {
        Budget b = BudgetOf(d);
        plat::ScopedLock og(object->m_lock);
        // A total of 0 while enabled means no budget: credit -1, which Consume leaves alone and
        // ResumeDirection never makes a credit wait hold for.
        if (b.perSecond == 0) {
            object->m_credit[d] = -1;
            continue;
        }
        // The opening share is a quarter of the per-second total split over all objects, capped
        // per object.
        int64_t share = static_cast<int64_t>(std::min(b.perSecond / 4 / count, b.cap));
        // Without configured limits nothing was overspent: a newcomer must not inherit the departed
        // objects' spending (it would wait a whole tick for credit with a budget of gigabytes).
        if (!m_enabled) {
            object->m_credit[d] = share;
        } else if (m_reserve[d] > 0 && m_reserve[d] > share) {
            object->m_credit[d] = 0;
        } else if (m_reserve[d] > 0) {
            object->m_credit[d] = share - m_reserve[d];
            m_reserve[d] = 0;
        } else {
            object->m_credit[d] = share;
        }
    }
}

void NWRateLimiter::Unregister(NWRateLimiterObject* object)
{
    plat::ScopedLock g(m_lock);
    auto it = std::find(m_objects.begin(), m_objects.end(), object);
    if (it == m_objects.end())
        return;
    // The count is taken before the erase, so it includes the departing object, as TickDirection's
    // division did.
    uint64_t count = m_objects.size();
    for (int d = 0; d < 2; ++d) {
        Budget b = BudgetOf(d);
        int64_t share = static_cast<int64_t>(std::min(b.perTick / count, b.cap));
        // Example: a share of 1000 with 300 left adds 700 to m_reserve, which the next Register
        // takes out of the newcomer's credit.
        int64_t credit = object->GetCredit(d);
        // -1: no budget was ever assigned, so none is left unspent.
        if (credit >= 0 && share > credit)
            m_reserve[d] += share - credit;
    }
    m_objects.erase(it);
    // Pending resumes are dropped so ResumeDirection never calls Resume on an object that has
    // left.
    for (auto& list : m_resume)
        list.erase(std::remove(list.begin(), list.end(), object), list.end());
}

void NWRateLimiter::Tick()
{
    // Both directions are refilled before any Resume runs, so a resumed owner sees this tick's
    // credit in either direction.
    plat::ScopedLock g(m_lock);
    for (int d = 0; d < 2; ++d)
        TickDirection(d);
    for (int d = 0; d < 2; ++d)
        ResumeDirection(d);
}

void NWRateLimiter::TickDirection(int d)
{
    // A reserve left by Unregister lasts only until this tick.
    m_reserve[d] = 0;
    if (m_objects.empty())
        return;
    Budget b = BudgetOf(d);
    // Every object's credit goes to -1 and each blocked one is queued, so ResumeDirection releases
    // credit waits.
    if (b.perSecond == 0) {
        for (NWRateLimiterObject* o : m_objects) {
            {
                plat::ScopedLock og(o->m_lock);
                o->m_credit[d] = -1;
            }
            if (o->m_blocked[d].load())
                m_resume[d].push_back(o);
        }
        return;
    }
    // The per-tick budget split evenly, capped per object, and at least 1 byte so every tick adds
    // something.
    const int64_t share = static_cast<int64_t>(std::max<uint64_t>(std::min(b.perTick / m_objects.size(), b.cap), 1));
    const int64_t ceiling = static_cast<int64_t>(b.ceiling);
    int64_t leftover = 0;
    m_candidates.clear();
    for (NWRateLimiterObject* o : m_objects) {
        {
            plat::ScopedLock og(o->m_lock);
            if (o->m_credit[d] == -1) {
                o->m_credit[d] = share;
                m_candidates.push_back(o);
            } else {
                o->m_credit[d] += share;
                // Objects still at or under the ceiling may take more; the rest are clamped and
                // their excess is collected in leftover.
                if (o->m_credit[d] <= ceiling) {
                    m_candidates.push_back(o);
                } else {
                    leftover += o->m_credit[d] - ceiling;
                    o->m_credit[d] = ceiling;
                }
            }
        }
        // Blocked objects are queued whatever their credit; ResumeDirection decides whether they
        // go on.
        if (o->m_blocked[d].load())
            m_resume[d].push_back(o);
    }
    // What the full objects could not take goes to the others, as long as it divides.
    while (leftover != 0 && !m_candidates.empty()) {
        // Example: ceiling 100, share 30, credits 90, 10 and 10. The first is clamped with 20 left
        // over, the others reach 40, then 20 / 2 gives each 10 more. A remainder smaller than the
        // candidate count is dropped.
        int64_t extra = leftover / static_cast<int64_t>(m_candidates.size());
        if (extra == 0)
            break;
        leftover = 0;
        m_next.clear();
        for (NWRateLimiterObject* o : m_candidates) {
            plat::ScopedLock og(o->m_lock);
            o->m_credit[d] += extra;
            if (o->m_credit[d] <= ceiling) {
                m_next.push_back(o);
            } else {
                leftover += o->m_credit[d] - ceiling;
                o->m_credit[d] = ceiling;
            }
        }
        // Objects that overflowed this round leave the candidate set; the loop ends when nothing
        // is left over or it no longer divides.
        m_candidates.swap(m_next);
    }
}

void NWRateLimiter::ResumeDirection(int d)
{
    // The queue is taken whole and left empty; objects skipped below are not kept, and the next
    // tick queues them again if they are still blocked.
    std::vector<NWRateLimiterObject*> list;
    list.swap(m_resume[d]);
    for (NWRateLimiterObject* o : list) {
        {
            // The owner may block or unblock itself on its own thread at any time: decide under its
            // lock, then resume outside it.
            plat::ScopedLock og(o->m_lock);
            if (!o->m_blocked[d].load())
                continue;
            if (o->m_timeBlocked[d]) {
                // Example: a block of 3 ticks counts down 2, 1, 0 and is released on the third
                // tick that sees it.
                if (o->m_blockTicks[d] > 0)
                    --o->m_blockTicks[d];
                if (o->m_blockTicks[d] != 0)
                    continue;
                o->m_timeBlocked[d] = 0;
            } else {
                // Credit -1: no budget applies (a limit of 0), so nothing is worth waiting for.
                if (o->m_credit[d] != -1 && o->m_credit[d] < static_cast<int64_t>(o->m_needed[d]))
                    continue;
                o->m_needed[d] = 0;
            }
            // The flag is cleared before Resume runs, so an owner that blocks again from within
            // Resume keeps that new block.
            o->m_blocked[d].exchange(0);
        }
        o->Resume(d);
    }
}

}  // namespace NW
