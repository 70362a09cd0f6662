#pragma once
// Host-name look-ups for the RTSP objects of one event loop. The look-up blocks on a resolver thread
// (plat::HostResolver), never on the loop, where one name server that does not answer would hold up
// every other session; its answer comes back on the loop's thread through one event trigger.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/HostResolver.h"
#include "rtsp/UsageEnvironment.h"

class NameResolver {
public:
    // The address is in the library's form (plat::SockAddrToSystem makes it a system one), port 0.
    typedef std::function<void(const plat::HostLookupResult& result)> Answer;

    // Loop thread, as is everything below. lookup replaces the system's (tests).
    explicit NameResolver(TaskScheduler& scheduler, plat::HostResolver::LookupFunc lookup = nullptr);
    // Drops every answer not yet given; a look-up in flight finishes on its thread unheard.
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // Looks up a name of either family. The answer runs on the loop thread, later, never inside this
    // call, and not at all once cancelled. Returns the look-up's id, 0 when it cannot be queued (too
    // many wait, or no trigger or thread can be had).
    uint64_t Lookup(const std::string& host, Answer answer);
    // The owner of a look-up goes: its answer is dropped. Unknown or answered ids are ignored.
    void Cancel(uint64_t id) { m_answers.erase(id); }
    // Look-ups whose answer is still to be given, for tests: closed owners must leave none behind.
    size_t Waiting() const { return m_answers.size(); }

private:
    static void _OnTrigger(void* self);

    TaskScheduler& m_scheduler;
    EventTriggerId m_trigger = 0;
    std::shared_ptr<plat::HostResolver> m_resolver;
    uint64_t m_nextId = 1;
    std::map<uint64_t, Answer> m_answers;  // loop side
    // Filled on the resolver thread, emptied on the loop.
    std::mutex m_lock;
    std::deque<std::pair<uint64_t, plat::HostLookupResult>> m_found;
};
