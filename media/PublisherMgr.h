#pragma once
// Publish pools: a PublisherMgr maps live stream names to their PublishPipes, keeps the subscribers that
// wait for names not yet published, runs a task manager for pipes fed by the application and reports
// pipes to its PublishHandler. All managers live in one registry keyed by a small id; id 0 is the default
// pool, made on first use and never removed.
//
// A manager counts its users (pipes, publishers, subscribers, and servers that hold it through
// AcquirePublisherMgr): removing a manager that is still used takes it out of the registry at once and
// deletes it when its last user lets go.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "NW/NWMemPool.h"
#include "NW/NWNodeList.h"
#include "NW/NWOptions.h"
#include "NW/NWStrHashTable.h"
#include "NW/NWString.h"
#include "NW/NWThread.h"
#include "media/PublishPipe.h"

namespace NW {
class NWTaskMgr;
}

namespace RTMP {

class PublisherMgr : public NW::NWOptionListener {
public:
    // Longest stream name a pool keeps.
    static constexpr uint32_t kMaxNameLength = 1024;
    enum : uint32_t { CREATE_FIND = 0, CREATE_PUBLISHER = 1, CREATE_APPLICATION = 2 };

    PublisherMgr();
    ~PublisherMgr() override;
    PublisherMgr(const PublisherMgr&) = delete;
    PublisherMgr& operator=(const PublisherMgr&) = delete;

    // Stores the id and starts the task manager with two threads.
    uint32_t Start(int32_t id);
    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;

    // Stores the handler under the lock, then calls its OnReady.
    void SetHandler(PublishHandler* handler);
    // Clears the handler when it is still this one; either way, on return no thread is inside a call to
    // it any more (pipes call it under their own locks, each of which is passed here), so its owner may
    // go. Not under a pipe's lock.
    void ClearHandler(PublishHandler* handler);
    // Finds (create 0) or finds-or-creates (1 publisher, 2 application) the pipe of a name; *out gets
    // it with one reference. 63 for bad arguments, 23 when not found with create 0, 1 without memory.
    uint32_t CreatePipe(const char* name, PublishPipe** out, uint32_t create);
    // The pipe of the subscriber's (mapped) name with one reference, after which the subscriber is added
    // to it; 23 with wait set when there is none (the subscriber then waits); 0 with *out unchanged
    // without wait.
    uint32_t AttachSubscriber(Subscriber* subscriber, PublishPipe** out, bool wait);
    // Drops one reference (with onlyIfLast, only when it is the last); true when the pipe was destroyed.
    // The caller's pointer is cleared whenever a reference went.
    bool ReleasePipe(PublishPipe** pipe, bool onlyIfLast);
    // One more reference to a pipe the caller already holds one of.
    void AddPipeRef(PublishPipe* pipe);
    bool IsPublished(const char* name);
    // Copies of every name, from the region pool; *names is null when there are none. 0, or 1 without
    // memory.
    uint32_t ListNames(NW::StackMemPool* pool, char*** names, uint32_t* count);

    // The pipe is active: every subscriber waiting for its name is bound to it (each with a reference)
    // and added. Call with no pipe or subscriber lock held.
    void AttachWaiting(PublishPipe* pipe);
    // Puts the subscriber on the waiting list (once).
    void Wait(Subscriber* subscriber);
    // Takes the subscriber out of the waiting list (waiting for an attach under way to finish).
    void CancelWait(Subscriber* subscriber);
    uint32_t WaitingCount();
    uint32_t PipeCount();

    int32_t GetId() const { return m_id; }
    NW::NWTaskMgr* GetTaskMgr() const { return m_taskMgr; }
    // The executor whose tasks walk the pool's groups of subscribers (LiveGroup), started on first use;
    // null when it cannot start.
    LiveExecutor* GetLiveExecutor();
    // Tests and benchmarks walk the pool's groups on an executor of their own: set before the pool's
    // first subscriber; it outlives the pool's pipes. Null goes back to the pool's own.
    void SetLiveExecutor(LiveExecutor* executor);

    // The name a pool keeps a stream under: 63 for no name, an empty one, one past kMaxNameLength or one
    // with control characters.
    static uint32_t MapName(const char* name, NW::NWPString* out);

private:
    friend class PublishPipe;
    friend PublisherMgr* AcquirePublisherMgr(int32_t id);
    friend void ReleasePublisherMgr(PublisherMgr* manager);
    friend bool RemovePublisherMgr(int32_t id);

    NW::NWCriticalSection m_lock;
    NW::NWTaskMgr* m_taskMgr;
    std::mutex m_executorLock;
    TaskLiveExecutor* m_executor = nullptr;  // goes after the pipes
    LiveExecutor* m_givenExecutor = nullptr;
    int32_t m_id;
    NW::NWStrHashMap<PublishPipe*> m_pipes;
    NW::TNodeList<Subscriber> m_waiting;
    std::atomic<PublishHandler*> m_handler;  // read by pipes under their own locks
    // Subscribers being attached out of the waiting list; CancelWait waits for them.
    std::condition_variable_any m_attached;

    // Under the registry lock.
    uint32_t m_users;
    bool m_removed;
};

// Takes the next id (1, 2, ...), makes and starts a manager and registers it; 0 when that fails.
int32_t CreatePublisherMgr();
// Id 0 gives the default manager (made on first use); other ids the registered manager or null.
PublisherMgr* FindPublisherMgr(int32_t id);
// As FindPublisherMgr, and the caller becomes a user until ReleasePublisherMgr.
PublisherMgr* AcquirePublisherMgr(int32_t id);
void ReleasePublisherMgr(PublisherMgr* manager);
// Unregisters the manager of the id and deletes it, at once when nobody uses it (true), else when its
// last user lets go (false). Id 0 is never removed.
bool RemovePublisherMgr(int32_t id);
bool IsNamePublishedAnywhere(const char* name);

}  // namespace RTMP
