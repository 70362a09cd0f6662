/*
 * Keeps the pools that map stream names to reference-counted publish pipes, and a process-wide
 * registry of pools keyed by id. Pipes are found, created and released under the pool's lock, and
 * the handler, when one is set, is told when a pipe is created, falls to one reference and is
 * removed. Subscribers asking for a name with no pipe sit on a waiting list. AttachWaiting unlinks
 * matching ones under the lock and attaches them outside it, and CancelWait blocks on m_attached
 * until such an attach ends. The registry lock guards ids, the default pool and each pool's user
 * count.
 */
#include "media/PublisherMgr.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "NW/NWFVar.h"
#include "NW/NWResult.h"
#include "NW/NWTask.h"
#include "NW/TPoolMap.h"

namespace RTMP {

namespace {

struct Registry {
    NW::NWCriticalSection lock;
    NW::TPoolMap<PublisherMgr> managers;
    // Starts at 1 because id 0 is the default pool and also the value CreatePublisherMgr returns
    // on failure.
    int32_t nextId = 1;
    PublisherMgr* defaultManager = nullptr;
};

Registry& TheRegistry() {
    // Leaked: managers may be released by worker threads while static destructors run.
    static Registry* s_registry = new Registry;
    return *s_registry;
}

// Under the registry lock.
PublisherMgr* FindLocked(Registry& registry, int32_t id) {
    // Nonzero ids come only from the map. The default pool is built lazily under the registry
    // lock, so concurrent first calls make just one.
    if (id != 0)
        return registry.managers.Get(id);
    if (!registry.defaultManager) {
        PublisherMgr* manager = new (std::nothrow) PublisherMgr;
        if (!manager)
            return nullptr;
        // A pool that fails to start is deleted and null returned, so the next call for id 0 tries
        // again.
        if (manager->Start(0) != 0) {
            delete manager;
            return nullptr;
        }
        registry.defaultManager = manager;
        // Registered under key 0 as well, so walks of the registry such as IsNamePublishedAnywhere
        // include the default pool.
        registry.managers.Insert(0, manager);
    }
    return registry.defaultManager;
}

}  // namespace

PublisherMgr::PublisherMgr() : m_taskMgr(nullptr), m_id(0), m_handler(nullptr), m_users(0), m_removed(false) {}

PublisherMgr::~PublisherMgr() {
    {
        NW::NWLockGuard guard(m_lock);
        // No publisher or subscriber uses the manager any more; what is left is held by the application.
        std::vector<PublishPipe*> pipes;
        // Pipes are copied out and the map cleared before any is deleted, so no pipe is freed
        // while the map is still being walked.
        m_pipes.ForEach([&](const char*, uint32_t, PublishPipe*& pipe) { pipes.push_back(pipe); });
        m_pipes.Clear();
        for (PublishPipe* pipe : pipes)
            delete pipe;
        // Waiting subscribers are only unlinked and flagged; none is attached to anything.
        while (Subscriber* subscriber = m_waiting.PopFront())
            subscriber->m_waiting = false;
    }
    // Deleted after the pipes and outside m_lock.
    delete m_executor;
    m_executor = nullptr;
    if (m_taskMgr)
        NW::NWTaskMgr::Destroy(&m_taskMgr);
}

void PublisherMgr::SetLiveExecutor(LiveExecutor* executor) {
    std::lock_guard<std::mutex> lock(m_executorLock);
    m_givenExecutor = executor;
}

LiveExecutor* PublisherMgr::GetLiveExecutor() {
    std::lock_guard<std::mutex> lock(m_executorLock);
    // An executor set by SetLiveExecutor always wins over the pool's own.
    if (m_givenExecutor)
        return m_givenExecutor;
    if (!m_executor) {
        auto* executor = new (std::nothrow) TaskLiveExecutor;
        // A failed start leaves m_executor null, so a later call builds and starts a new one.
        if (!executor || executor->Start(0) != 0) {
            delete executor;
            return nullptr;
        }
        m_executor = executor;
    }
    return m_executor;
}

uint32_t PublisherMgr::Start(int32_t id) {
    m_id = id;
    m_taskMgr = new (std::nothrow) NW::NWTaskMgr;
    if (!m_taskMgr)
        return NW::NW_R_NOMEMORY;
    uint32_t result = m_taskMgr->Start(2, 0, 1);
    // On failure the task manager is destroyed and the error returned; callers then delete the
    // whole pool.
    if (result != 0)
        NW::NWTaskMgr::Destroy(&m_taskMgr);
    return result;
}

void PublisherMgr::OnOptionChanged(const NW::NWPString&, NW::NWFVar* value) {
    // The pool takes ownership of the option value and only frees it; no option changes its
    // behaviour.
    delete value;
}

void PublisherMgr::SetHandler(PublishHandler* handler) {
    {
        NW::NWLockGuard guard(m_lock);
        m_handler.store(handler);
    }
    // OnReady runs after m_lock is released, so the handler may call back into the pool.
    if (handler)
        handler->OnReady();
}

void PublisherMgr::ClearHandler(PublishHandler* handler) {
    NW::NWLockGuard guard(m_lock);
    PublishHandler* expected = handler;
    // Clears only when the stored handler is still this one, so clearing an outdated handler
    // leaves a newer one in place.
    m_handler.compare_exchange_strong(expected, nullptr);
    // A pipe that loaded the old handler under its lock is done with it once its lock has been passed;
    // later reports load the new value. Manager then pipe is the hub's lock order.
    m_pipes.ForEach([](const char*, uint32_t, PublishPipe*& pipe) { NW::NWLockGuard pass(pipe->m_lock); });
}

uint32_t PublisherMgr::MapName(const char* name, NW::NWPString* out) {
    if (!name || !out)
        return NW::NW_R_INVALIDARGS;
    // Bounded at kMaxNameLength + 1: a 1025-character name yields 1025, which the next check
    // rejects without reading further.
    std::size_t length = strnlen(name, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength)
        return NW::NW_R_INVALIDARGS;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Rejects every byte below 0x20 and DEL; bytes from 0x80 up pass.
        if (c < 0x20 || c == 0x7F)
            return NW::NW_R_INVALIDARGS;
    }
    *out = NW::NWPString(name, uint32_t(length));
    return 0;
}

uint32_t PublisherMgr::CreatePipe(const char* name, PublishPipe** out, uint32_t create) {
    // *out must be null on entry, so a reference the caller still holds is never overwritten.
    if (!name || !out || *out)
        return NW::NW_R_INVALIDARGS;
    NW::NWPString mapped;
    uint32_t result = MapName(name, &mapped);
    if (result != 0)
        return result;
    bool activated = false;
    PublishPipe* pipe;
    {
        NW::NWLockGuard guard(m_lock);
        PublishPipe** found = m_pipes.Find(mapped.c_str(), int(mapped.length()));
        if (found) {
            pipe = *found;
        } else {
            if (create == CREATE_FIND) {
                *out = nullptr;
                return NW::NW_R_NOTFOUND;
            }
            pipe = new (std::nothrow) PublishPipe;
            if (!pipe)
                return NW::NW_R_NOMEMORY;
            result = pipe->Init(m_taskMgr, m_id, mapped.c_str(), create, this);
            if (result != 0) {
                delete pipe;
                return result;
            }
            // A map insert that fails frees the initialised pipe and reports no memory.
            if (!m_pipes.Set(mapped.c_str(), pipe, int(mapped.length()))) {
                delete pipe;
                return NW::NW_R_NOMEMORY;
            }
            if (create == CREATE_APPLICATION) {
                pipe->m_active = true;
                activated = true;
            }
            // The handler takes its own reference, so a new pipe with a handler leaves here with
            // two: one for the handler, one for the caller.
            if (PublishHandler* handler = m_handler.load()) {
                ++pipe->m_refCount;
                handler->OnPipeCreated(pipe);
            }
        }
        ++pipe->m_refCount;
        *out = pipe;
    }
    // Only application pipes become active here. Waiting subscribers are attached after m_lock is
    // released, because AttachWaiting takes it itself and attaches outside it.
    if (activated)
        AttachWaiting(pipe);
    return 0;
}

uint32_t PublisherMgr::AttachSubscriber(Subscriber* subscriber, PublishPipe** out, bool wait) {
    if (!subscriber || !out)
        return NW::NW_R_INVALIDARGS;
    NW::NWLockGuard guard(m_lock);
    PublishPipe** found = m_pipes.Find(subscriber->m_name.c_str(), int(subscriber->m_name.length()));
    if (found) {
        ++(*found)->m_refCount;
        *out = *found;
        return 0;
    }
    // Without wait the result is 0 and *out is untouched, so the caller must test *out.
    if (!wait)
        return 0;
    Wait(subscriber);
    *out = nullptr;
    return NW::NW_R_NOTFOUND;
}

void PublisherMgr::Wait(Subscriber* subscriber) {
    NW::NWLockGuard guard(m_lock);
    if (!subscriber->m_waiting) {
        m_waiting.PushBack(subscriber);
        subscriber->m_waiting = true;
    }
}

void PublisherMgr::CancelWait(Subscriber* subscriber) {
    std::unique_lock<NW::NWCriticalSection> lock(m_lock);
    // An attach that took the subscriber off the list is finishing on another thread.
    m_attached.wait(lock, [&] { return !subscriber->m_attaching; });
    if (subscriber->m_waiting) {
        NW::NWNodeList::Remove(subscriber);
        subscriber->m_waiting = false;
    }
}

void PublisherMgr::AttachWaiting(PublishPipe* pipe) {
    if (!pipe)
        return;
    std::vector<Subscriber*> attach;
    {
        NW::NWLockGuard guard(m_lock);
        const NW::NWPString& name = pipe->GetName();
        for (Subscriber* subscriber = m_waiting.Front(); subscriber;) {
            // The next node is read before the current one may be unlinked.
            Subscriber* next = m_waiting.NextOf(subscriber);
            if (subscriber->m_name.length() == name.length() &&
                std::memcmp(subscriber->m_name.c_str(), name.c_str(), name.length()) == 0) {
                NW::NWNodeList::Remove(subscriber);
                subscriber->m_waiting = false;
                subscriber->m_attaching = true;
                // Each matched subscriber carries one reference, which _AttachFromWait keeps on
                // success or releases.
                ++pipe->m_refCount;
                attach.push_back(subscriber);
            }
            subscriber = next;
        }
    }
    if (attach.empty())
        return;
    // Attaching happens outside m_lock because _AttachFromWait takes the subscriber's lock and may
    // call ReleasePipe, which takes m_lock again.
    for (Subscriber* subscriber : attach)
        subscriber->_AttachFromWait(pipe);
    {
        NW::NWLockGuard guard(m_lock);
        for (Subscriber* subscriber : attach)
            subscriber->m_attaching = false;
    }
    // Notified only after the flags are cleared under the lock, so a woken CancelWait sees them
    // false.
    m_attached.notify_all();
}

void PublisherMgr::AddPipeRef(PublishPipe* pipe) {
    NW::NWLockGuard guard(m_lock);
    ++pipe->m_refCount;
}

bool PublisherMgr::ReleasePipe(PublishPipe** reference, bool onlyIfLast) {
    if (!reference || !*reference)
        return false;
    PublishPipe* pipe = *reference;
    NW::NWLockGuard guard(m_lock);
    // With onlyIfLast and a count other than 1, nothing changes: the pointer stays and false is
    // returned.
    if (onlyIfLast && pipe->m_refCount != 1)
        return false;
    *reference = nullptr;
    if (pipe->m_refCount > 0)
        --pipe->m_refCount;
    // Falling to one reference tells the handler. For example, a handler-held pipe whose creator
    // releases goes from 2 to 1.
    if (pipe->m_refCount == 1)
        if (PublishHandler* handler = m_handler.load())
            handler->OnPipeUnshared(pipe);
    if (pipe->m_refCount != 0)
        return false;
    const NW::NWPString& name = pipe->GetName();
    PublishPipe** found = m_pipes.Find(name.c_str(), int(name.length()));
    // The map entry is removed only while it still points at this pipe.
    if (found && *found == pipe) {
        m_pipes.Remove(name.c_str(), nullptr, int(name.length()));
        if (PublishHandler* handler = m_handler.load())
            handler->OnPipeRemoved(pipe);
    }
    delete pipe;
    return true;
}

bool PublisherMgr::IsPublished(const char* name) {
    NW::NWPString mapped;
    if (MapName(name, &mapped) != 0)
        return false;
    NW::NWLockGuard guard(m_lock);
    return m_pipes.Find(mapped.c_str(), int(mapped.length())) != nullptr;
}

uint32_t PublisherMgr::ListNames(NW::StackMemPool* pool, char*** names, uint32_t* count) {
    if (!pool || !names || !count)
        return NW::NW_R_INVALIDARGS;
    NW::NWLockGuard guard(m_lock);
    *count = m_pipes.Count();
    *names = nullptr;
    if (*count == 0)
        return 0;
    auto* array = static_cast<char**>(pool->Alloc(sizeof(char*) * *count));
    if (!array)
        return NW::NW_R_NOMEMORY;
    uint32_t index = 0;
    bool failed = false;
    m_pipes.ForEach([&](const char* key, uint32_t length, PublishPipe*&) {
        // Copies already taken stay in the pool when a later allocation fails.
        auto* copy = static_cast<char*>(pool->Alloc(length + 1));
        if (!copy) {
            failed = true;
            return;
        }
        std::memcpy(copy, key, length);
        copy[length] = 0;
        array[index++] = copy;
    });
    if (failed)
        return NW::NW_R_NOMEMORY;
    *names = array;
    return 0;
}

uint32_t PublisherMgr::WaitingCount() {
    NW::NWLockGuard guard(m_lock);
    return m_waiting.GetCount();
}

uint32_t PublisherMgr::PipeCount() {
    NW::NWLockGuard guard(m_lock);
    return m_pipes.Count();
}

// ---------------------------------------------------------------------------------------------------
// Registry

int32_t CreatePublisherMgr() {
    Registry& registry = TheRegistry();
    NW::NWLockGuard guard(registry.lock);
    // The id is consumed even when the pool then fails to start.
    int32_t id = registry.nextId++;
    PublisherMgr* manager = new (std::nothrow) PublisherMgr;
    if (!manager)
        return 0;
    if (manager->Start(id) != 0) {
        delete manager;
        return 0;
    }
    registry.managers.Insert(id, manager);
    return id;
}

PublisherMgr* FindPublisherMgr(int32_t id) {
    Registry& registry = TheRegistry();
    NW::NWLockGuard guard(registry.lock);
    return FindLocked(registry, id);
}

PublisherMgr* AcquirePublisherMgr(int32_t id) {
    Registry& registry = TheRegistry();
    NW::NWLockGuard guard(registry.lock);
    PublisherMgr* manager = FindLocked(registry, id);
    // m_users changes only under the registry lock, matching ReleasePublisherMgr and
    // RemovePublisherMgr.
    if (manager)
        ++manager->m_users;
    return manager;
}

void ReleasePublisherMgr(PublisherMgr* manager) {
    if (!manager)
        return;
    Registry& registry = TheRegistry();
    bool last = false;
    {
        NW::NWLockGuard guard(registry.lock);
        if (manager->m_users > 0)
            --manager->m_users;
        // A pool is deleted here only if RemovePublisherMgr already unregistered it and this was
        // its last user. The delete runs outside the registry lock.
        last = manager->m_removed && manager->m_users == 0;
    }
    if (last)
        delete manager;
}

bool RemovePublisherMgr(int32_t id) {
    // The default pool stays: FindPublisherMgr(0) keeps handing it out.
    if (id == 0)
        return false;
    Registry& registry = TheRegistry();
    PublisherMgr* manager;
    {
        NW::NWLockGuard guard(registry.lock);
        // TakeKey unregisters the pool at once, so later finds for this id return null even when
        // deletion is deferred.
        manager = registry.managers.TakeKey(id);
        if (!manager)
            return false;
        if (manager->m_users > 0) {
            manager->m_removed = true;
            return false;
        }
    }
    delete manager;
    return true;
}

bool IsNamePublishedAnywhere(const char* name) {
    Registry& registry = TheRegistry();
    NW::NWLockGuard guard(registry.lock);
    bool found = false;
    // Each pool's own lock is taken while the registry lock is held. Once a match is found, later
    // pools are not asked.
    registry.managers.ForEach([&](int32_t, PublisherMgr* manager) { found = found || manager->IsPublished(name); });
    return found;
}

}  // namespace RTMP
