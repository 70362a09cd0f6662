#include "platform/HostResolver.h"

#include <thread>

#include "platform/NetAddr.h"

namespace plat {

namespace {
void SystemLookup(const std::string& host, int nwFamily, HostLookupResult& result) {
    const char* error = nullptr;
    result.found = ResolveHost(host.c_str(), nwFamily, result.address, &result.length, &error);
    if (!result.found)
        result.error = error ? error : "";
}
}  // namespace

HostResolver::HostResolver(LookupFunc lookup) : m_lookup(lookup ? std::move(lookup) : LookupFunc(&SystemLookup)) {}

bool HostResolver::Lookup(const std::string& host, int nwFamily, Answer answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopped || m_jobs.size() >= kMaxPending)
        return false;
    if (!m_started) {
        // Detached: a look-up in flight may outlast Stop and every owner; the thread keeps the resolver.
        try {
            std::thread(&HostResolver::_Run, shared_from_this()).detach();
        } catch (...) {
            return false;
        }
        m_started = true;
    }
    m_jobs.push_back(Job{host, nwFamily, std::move(answer)});
    m_ready.notify_one();
    return true;
}

void HostResolver::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_jobs.clear();
        m_ready.notify_all();
    }
    // An answer under way finishes before this returns; none starts afterwards.
    std::lock_guard<std::mutex> answering(m_answerLock);
}

void HostResolver::_Run(std::shared_ptr<HostResolver> self) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(self->m_lock);
            self->m_ready.wait(lock, [&] { return self->m_stopped || !self->m_jobs.empty(); });
            if (self->m_stopped)
                return;
            job = std::move(self->m_jobs.front());
            self->m_jobs.pop_front();
        }
        // Nothing may escape into the thread: a look-up that throws has found nothing.
        HostLookupResult result;
        try {
            self->m_lookup(job.host, job.family, result);
        } catch (...) {
            result = HostLookupResult();
            result.error = "the look-up failed";
        }
        std::lock_guard<std::mutex> answering(self->m_answerLock);
        if (self->m_stopped)
            return;
        try {
            job.answer(result);
        } catch (...) {
            // An answer that throws (out of memory) is lost, not the process.
        }
    }
}

}  // namespace plat
