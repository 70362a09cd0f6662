/*
 * Creates, borrows and tears down the services a runtime holds. Start records the requested flags
 * in m_owned before it creates anything, then builds the first task manager, second task manager,
 * timers, sockets and limiter in that order. On a failure partway through, its closing Stop
 * destroys only services whose flag is set and whose pointer is non-null. Attach only stores
 * pointers and clears m_owned, so Stop drops those pointers without destroying them.
 */
#include "NW/NWRuntime.h"

#include <new>

#include "NW/NWRateLimiter.h"
#include "NW/NWResult.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"
#include "platform/Thread.h"

namespace NW {

NWRuntime::NWRuntime()
    : m_first(nullptr), m_second(nullptr), m_timers(nullptr), m_sockets(nullptr), m_limiter(nullptr), m_owned(0)
{
}

NWRuntime::~NWRuntime() = default;

uint32_t NWRuntime::Attach(NWTaskMgr* second, NWTaskMgr* first, NWTimerMgr* timers, NWSocketMgr* sockets,
                           NWRateLimiter* limiter)
{
    m_second = second;
    m_first = first;
    m_timers = timers;
    m_sockets = sockets;
    m_limiter = limiter;
    m_owned = 0;
    return 0;
}

// Allocates without throwing and starts the manager with the given thread count and priority; a
// manager whose Start fails is destroyed here, so *out is written only on success.
static uint32_t StartTaskMgr(NWTaskMgr** out, uint32_t threads, int priority)
{
    NWTaskMgr* m = new (std::nothrow) NWTaskMgr;
    if (!m)
        return NW_R_NOMEMORY;
    if (uint32_t r = m->Start(threads, 0, priority)) {
        NWTaskMgr::Destroy(&m);
        return r;
    }
    *out = m;
    return 0;
}

uint32_t NWRuntime::Start(uint32_t flags, uint32_t firstThreads, uint32_t secondThreads)
{
    // Set first so that the Stop after a failed step knows which pointers this call made.
    m_owned = flags;
    // Flags of 0 leave every field as it is, including pointers stored by Attach.
    if (flags == 0)
        return 0;
    // The limiter owns a task on the first task manager and a ticker on the timer manager.
    if ((flags & kRateLimiter) && (flags & (kFirstTaskMgr | kTimerMgr)) != (kFirstTaskMgr | kTimerMgr)) {
        // For example flags 0x10 or 0x14 land here, while 0x15 passes because 0x15 & 0x05 equals
        // 0x05; clearing m_owned keeps any later Stop from destroying anything.
        m_owned = 0;
        return NW_R_UNEXPECTED;
    }
    uint32_t r = 0;
    // Each step runs only while r is still 0, so the first failure skips the steps after it.
    if (!r && (flags & kFirstTaskMgr))
        r = StartTaskMgr(&m_first, firstThreads, plat::kPriorityHighest);
    if (!r && (flags & kSecondTaskMgr))
        r = StartTaskMgr(&m_second, secondThreads, plat::kPriorityAboveNormal);
    if (!r && (flags & kTimerMgr))
        r = NWTimerMgr::Create(&m_timers);
    if (!r && (flags & kSocketMgr)) {
        NWSocketMgr* s = new (std::nothrow) NWSocketMgr;
        if (!s) {
            r = NW_R_NOMEMORY;
        } else if ((r = s->Init(0)) != 0) {
            // A socket manager whose Init failed is deleted directly and never stored.
            delete s;
        } else {
            m_sockets = s;
        }
    }
    if (!r && (flags & kRateLimiter)) {
        NWRateLimiter* l = new (std::nothrow) NWRateLimiter;
        if (!l)
            r = NW_R_NOMEMORY;
        else if ((r = l->Start(m_first, m_timers)) != 0)
            NWRateLimiter::Destroy(&l);
        else
            m_limiter = l;
    }
    // Stop also clears m_owned and every pointer, so a later Stop does nothing.
    if (r)
        Stop();
    return r;
}

void NWRuntime::Stop()
{
    // Reverse order: the limiter uses the first task manager and the timers, and socket completions go
    // to tasks of the task managers.
    if ((m_owned & kRateLimiter) && m_limiter)
        NWRateLimiter::Destroy(&m_limiter);
    // Nulled whether or not it was owned, so a borrowed pointer is dropped without being
    // destroyed.
    m_limiter = nullptr;
    if ((m_owned & kSocketMgr) && m_sockets)
        NWSocketMgr::Destroy(&m_sockets);
    m_sockets = nullptr;
    if ((m_owned & kTimerMgr) && m_timers)
        NWTimerMgr::Destroy(&m_timers);
    m_timers = nullptr;
    if ((m_owned & kSecondTaskMgr) && m_second)
        NWTaskMgr::Destroy(&m_second);
    m_second = nullptr;
    if ((m_owned & kFirstTaskMgr) && m_first)
        NWTaskMgr::Destroy(&m_first);
    m_first = nullptr;
    m_owned = 0;
}

}  // namespace NW
