/*
 * Runs host look-ups, timers, socket handlers and cross-thread wake-ups on one event-loop thread.
 * BasicTaskScheduler::SingleStep polls an eventfd together with registered sockets, calls socket
 * handlers, then runs fired event triggers, then delayed tasks that are due. Triggers are a 32-bit
 * set of atomics, which lets other threads fire one and wake the poll through the eventfd.
 * UsageEnvironment uses one such trigger for look-ups: resolver threads queue answers under a
 * mutex and fire it, and the loop thread then calls the answers whose look-ups were not cancelled.
 */
#include "rtsp/UsageEnvironment.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Time.h"

UsageEnvironment::UsageEnvironment(TaskScheduler& scheduler) : m_scheduler(scheduler) {}

// Stop comes first so no resolver thread can still queue an answer or fire the trigger once its
// slot is freed.
UsageEnvironment::~UsageEnvironment() {
    // After Stop no answer runs on the resolver's threads, so none fires the trigger deleted below.
    if (m_resolver)
        m_resolver->Stop();
    if (m_lookUpTrigger != 0)
        m_scheduler.deleteEventTrigger(m_lookUpTrigger);
}

uint64_t UsageEnvironment::lookUpHost(const std::string& host, HostAnswer answer) {
    // The trigger is created on first use; if all slots are taken, 0 is returned, and no look-up
    // is started and no answer will come.
    if (m_lookUpTrigger == 0 &&
        (m_lookUpTrigger = m_scheduler.createEventTrigger(&UsageEnvironment::_OnLookUpTrigger)) == 0)
        return 0;
    if (!m_resolver)
        m_resolver = std::make_unique<plat::HostResolver>(m_hostLookup);
    const uint64_t id = m_nextLookUp++;
    // Entered before the look-up: a busy answer comes inside it (and is handed to the loop all the same).
    LookUp& entry = m_lookUps[id];
    entry.answer = std::move(answer);
    // The callback runs on a resolver thread, so it only queues the result under m_foundLock and
    // wakes the loop. Answers are always called on the loop thread, in _OnLookUpTrigger.
    entry.resolverId = m_resolver->Lookup(host, 0, [this, id](const plat::HostLookupResult& result) {
        std::lock_guard<std::mutex> lock(m_foundLock);
        m_found.emplace_back(id, result);
        m_scheduler.triggerEvent(m_lookUpTrigger, this);
    });
    return id;
}

void UsageEnvironment::cancelLookUp(uint64_t id) {
    auto it = m_lookUps.find(id);
    if (it == m_lookUps.end())
        return;
    const uint64_t resolverId = it->second.resolverId;
    // The entry is erased before Cancel so a result already queued finds no entry and is skipped;
    // an unknown or answered id is ignored.
    m_lookUps.erase(it);
    m_resolver->Cancel(resolverId);
}

void UsageEnvironment::_OnLookUpTrigger(void* self) {
    auto* env = static_cast<UsageEnvironment*>(self);
    std::deque<std::pair<uint64_t, plat::HostLookupResult>> found;
    {
        std::lock_guard<std::mutex> lock(env->m_foundLock);
        // Swapping under the lock keeps the lock short and lets resolver threads queue new answers
        // while these run.
        found.swap(env->m_found);
    }
    // An answer may cancel or start other look-ups: each is looked up afresh.
    for (auto& [id, result] : found) {
        auto it = env->m_lookUps.find(id);
        if (it == env->m_lookUps.end())
            continue;
        HostAnswer answer = std::move(it->second.answer);
        // The entry is erased before the answer runs, so cancelling the same id from inside the
        // answer does nothing.
        env->m_lookUps.erase(it);
        answer(result);
    }
}

void UsageEnvironment::setResultErrMsg(const char* msg, int err) {
    setResultMsg(msg);
    char buf[128];
    // The returned pointer is appended, not buf, because this form of strerror_r may return a
    // static string without writing buf.
    appendToResultMsg(strerror_r(err, buf, sizeof(buf)));
}

BasicTaskScheduler* BasicTaskScheduler::createNew(unsigned maxSchedulerGranularity) {
    BasicTaskScheduler* s = new BasicTaskScheduler(maxSchedulerGranularity);
    // Without the eventfd, triggers could not wake the poll, so construction fails and null is
    // returned.
    if (s->m_wakeFd < 0) {
        delete s;
        return nullptr;
    }
    return s;
}

BasicTaskScheduler::BasicTaskScheduler(unsigned maxSchedulerGranularity)
    : m_granularity(maxSchedulerGranularity == 0 ? 10000 : maxSchedulerGranularity) {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

BasicTaskScheduler::~BasicTaskScheduler() {
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
    if (microseconds < 0)
        microseconds = 0;
    uint64_t token = m_nextToken++;
    uint64_t due = plat::MonotonicUs() + static_cast<uint64_t>(microseconds);
    // Keys are (due time, token), so the map is ordered by due time and, at equal times, by
    // schedule order; m_dueByToken finds the key again for unscheduling.
    m_delayed[{due, token}] = Delayed{proc, clientData};
    m_dueByToken[token] = due;
    return reinterpret_cast<TaskToken>(static_cast<uintptr_t>(token));
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
    uint64_t token = reinterpret_cast<uintptr_t>(prevTask);
    // The caller's token is cleared even when the task has already run or was never known.
    prevTask = nullptr;
    auto it = m_dueByToken.find(token);
    if (it == m_dueByToken.end())
        return;
    m_delayed.erase({it->second, token});
    m_dueByToken.erase(it);
}

bool BasicTaskScheduler::isDelayedTaskScheduled(TaskToken task) const {
    return m_dueByToken.count(reinterpret_cast<uintptr_t>(task)) != 0;
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet,
                                               BackgroundHandlerProc* handlerProc, void* clientData) {
    if (socketNum < 0)
        return;
    // No conditions or no handler removes the socket; otherwise any earlier handler for it is
    // replaced.
    if (conditionSet == 0 || handlerProc == nullptr)
        m_handlers.erase(socketNum);
    else
        m_handlers[socketNum] = Handler{conditionSet, handlerProc, clientData};
}

EventTriggerId BasicTaskScheduler::createEventTrigger(TaskFunc* eventHandlerProc) {
    uint32_t used = m_triggersInUse.load();
    while (true) {
        if (used == ~0u)
            return 0;
        // The lowest free bit is picked: with slots 0 to 2 in use (0b0111), ~used gives bit 3 and
        // id 8. All 32 in use gives 0, which is never a valid id.
        unsigned i = static_cast<unsigned>(__builtin_ctz(~used));
        uint32_t bit = 1u << i;
        // Claim the slot first, then fill it; it is not fired before its id is handed out.
        if (m_triggersInUse.compare_exchange_weak(used, used | bit)) {
            m_triggers[i].proc.store(eventHandlerProc);
            m_triggers[i].clientData.store(nullptr);
            m_triggered.fetch_and(~bit);
            return bit;
        }
    }
}

void BasicTaskScheduler::deleteEventTrigger(EventTriggerId eventTriggerId) {
    // A pending fire is cleared along with the slot, and _RunTriggers also masks by
    // m_triggersInUse, so a deleted trigger does not run.
    m_triggered.fetch_and(~eventTriggerId);
    m_triggersInUse.fetch_and(~eventTriggerId);
}

void BasicTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
    // An id must be a single bit: 6 would name two triggers and is ignored, and so is 0.
    if (eventTriggerId == 0 || (eventTriggerId & (eventTriggerId - 1)) != 0)
        return;  // exactly one trigger per call
    unsigned i = static_cast<unsigned>(__builtin_ctz(eventTriggerId));
    if (i >= kMaxEventTriggers)
        return;
    // clientData is stored before the release fetch_or, so the loop's acquire read of m_triggered
    // sees it. Fires before the loop runs are merged, and the last clientData wins.
    m_triggers[i].clientData.store(clientData, std::memory_order_relaxed);
    m_triggered.fetch_or(eventTriggerId, std::memory_order_release);
    uint64_t one = 1;
    ssize_t rc = ::write(m_wakeFd, &one, sizeof(one));
    (void)rc;  // a full counter already wakes the loop
}

void BasicTaskScheduler::doEventLoop(std::atomic<char>* watchVariable) {
    // A null watch variable loops forever; otherwise the loop stops at the first step that begins
    // with a non-zero value.
    while (watchVariable == nullptr || watchVariable->load(std::memory_order_acquire) == 0)
        SingleStep();
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTime) {
    uint64_t wait = m_granularity;
    if (maxDelayTime > 0 && maxDelayTime < wait)
        wait = maxDelayTime;
    if (!m_delayed.empty()) {
        uint64_t now = plat::MonotonicUs();
        uint64_t due = m_delayed.begin()->first.first;
        // The wait is the granularity, shortened by maxDelayTime and by the earliest due task; an
        // overdue task or a pending trigger makes it zero.
        wait = due <= now ? 0 : std::min<uint64_t>(wait, due - now);
    }
    if (m_triggered.load(std::memory_order_acquire) != 0)
        wait = 0;

    std::vector<pollfd> fds;
    fds.reserve(m_handlers.size() + 1);
    fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    for (const auto& [fd, h] : m_handlers) {
        short ev = 0;
        if (h.conditions & SOCKET_READABLE)
            ev |= POLLIN;
        if (h.conditions & SOCKET_WRITABLE)
            ev |= POLLOUT;
        fds.push_back(pollfd{fd, ev, 0});
    }
    // Microseconds are rounded up to milliseconds so a task is not polled for too early: 1500 µs
    // waits 2 ms.
    int timeoutMs = static_cast<int>((wait + 999) / 1000);
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR)
        plat::SleepMs(1);  // nothing sensible to do but not spin
    if (n > 0) {
        // The eventfd counter is read to reset it, or the next poll would return at once.
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t rc = ::read(m_wakeFd, &count, sizeof(count));
            (void)rc;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // A handler may have removed or replaced this socket's handler (or another's) meanwhile.
            auto it = m_handlers.find(fds[i].fd);
            if (it == m_handlers.end())
                continue;
            int mask = 0;
            if (fds[i].revents & (POLLIN | POLLHUP))
                mask |= SOCKET_READABLE;
            if (fds[i].revents & POLLOUT)
                mask |= SOCKET_WRITABLE;
            if (fds[i].revents & (POLLERR | POLLNVAL))
                mask |= SOCKET_EXCEPTION;
            // The exception and readable bits pass even when not asked for, so a hang-up or error
            // reaches a handler registered only for writing.
            mask &= it->second.conditions | SOCKET_EXCEPTION | SOCKET_READABLE;
            if (mask == 0)
                continue;
            // The handler is copied before the call because the call may erase or replace this map
            // entry.
            Handler h = it->second;
            h.proc(h.clientData, mask);
        }
    }
    _RunTriggers();
    _RunDueTasks();
}

void BasicTaskScheduler::_RunTriggers() {
    // exchange takes and clears the fired set in one step, so a trigger fired during the calls
    // below is kept for the next step; triggers run lowest bit first.
    uint32_t fired = m_triggered.exchange(0, std::memory_order_acq_rel);
    fired &= m_triggersInUse.load();
    while (fired) {
        unsigned i = static_cast<unsigned>(__builtin_ctz(fired));
        fired &= fired - 1;
        if (TaskFunc* proc = m_triggers[i].proc.load())
            proc(m_triggers[i].clientData.load(std::memory_order_relaxed));
    }
}

void BasicTaskScheduler::_RunDueTasks() {
    // Only tasks due now run in this pass; tasks they schedule with no delay wait for the next one, so
    // a task that reschedules itself cannot starve the sockets.
    uint64_t now = plat::MonotonicUs();
    // Tokens increase, so tasks scheduled during this pass have tokens at or above lastToken and
    // wait for the next pass.
    uint64_t lastToken = m_nextToken;
    while (!m_delayed.empty()) {
        auto it = m_delayed.begin();
        if (it->first.first > now || it->first.second >= lastToken)
            break;
        Delayed d = it->second;
        // The task leaves both maps before it runs, so it may schedule itself again or unschedule
        // its own old token without effect.
        m_dueByToken.erase(it->first.second);
        m_delayed.erase(it);
        d.proc(d.clientData);
    }
}
