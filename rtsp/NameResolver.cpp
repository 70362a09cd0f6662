/*
 * Runs host look-ups on a resolver thread and hands each answer back on the loop thread. The
 * thread's callback stores the id and result under m_lock and fires the one shared trigger.
 * _OnTrigger then empties that queue and runs whatever answer is still registered for each id.
 */
#include "rtsp/NameResolver.h"

NameResolver::NameResolver(TaskScheduler& scheduler, plat::HostResolver::LookupFunc lookup)
    : m_scheduler(scheduler), m_resolver(std::make_shared<plat::HostResolver>(std::move(lookup))) {}

NameResolver::~NameResolver() {
    // After Stop no answer runs on the resolver thread, so none fires the trigger deleted below.
    m_resolver->Stop();
    if (m_trigger != 0)
        m_scheduler.deleteEventTrigger(m_trigger);
}

uint64_t NameResolver::Lookup(const std::string& host, Answer answer) {
    // The trigger is made on the first look-up and kept for all later ones; when the scheduler
    // cannot make one, nothing is queued.
    if (m_trigger == 0 && (m_trigger = m_scheduler.createEventTrigger(&NameResolver::_OnTrigger)) == 0)
        return 0;
    const uint64_t id = m_nextId++;
    bool queued = m_resolver->Lookup(host, 0, [this, id](const plat::HostLookupResult& result) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_found.emplace_back(id, result);
        m_scheduler.triggerEvent(m_trigger, this);
    });
    if (!queued)
        return 0;
    // Stored after queuing: the result is acted on only by _OnTrigger on this same loop thread, so
    // the id is in the map before it is looked for.
    m_answers[id] = std::move(answer);
    return id;
}

void NameResolver::_OnTrigger(void* self) {
    auto* resolver = static_cast<NameResolver*>(self);
    std::deque<std::pair<uint64_t, plat::HostLookupResult>> found;
    {
        std::lock_guard<std::mutex> lock(resolver->m_lock);
        // Swapped out under the lock, so answers run without holding it while the resolver thread
        // keeps appending.
        found.swap(resolver->m_found);
    }
    // An answer may cancel or start other look-ups: each is looked up afresh.
    for (auto& [id, result] : found) {
        auto it = resolver->m_answers.find(id);
        // Ids removed by Cancel find nothing, and their result is dropped here.
        if (it == resolver->m_answers.end())
            continue;
        // Moved out and erased before the call, so an answer that calls Cancel or Lookup does not
        // touch this entry.
        Answer answer = std::move(it->second);
        resolver->m_answers.erase(it);
        answer(result);
    }
}
