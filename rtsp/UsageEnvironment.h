#pragma once
// The RTSP client's event loop: one thread runs doEventLoop, which polls the sockets registered with it,
// runs delayed tasks when due and runs event triggers fired from any thread. Everything else of the
// RTSP layer is touched only from that thread.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/HostResolver.h"

typedef void TaskFunc(void* clientData);
typedef void* TaskToken;
typedef uint32_t EventTriggerId;

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;

    // Runs clientData through proc once, about `microseconds` from now. The token cancels it.
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
    // Cancels a task that has not run yet and clears the token; a null token, or one whose task has run,
    // is ignored (tokens are never reused).
    virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;
    // True while the task of the token waits to run (false once it has started).
    virtual bool isDelayedTaskScheduled(TaskToken task) const = 0;
    void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc, void* clientData) {
        unscheduleDelayedTask(task);
        task = scheduleDelayedTask(microseconds, proc, clientData);
    }

    // Socket readiness: conditions are SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION.
    enum { SOCKET_READABLE = 1, SOCKET_WRITABLE = 2, SOCKET_EXCEPTION = 4 };
    typedef void BackgroundHandlerProc(void* clientData, int mask);
    virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                       void* clientData) = 0;
    void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* proc, void* clientData) {
        setBackgroundHandling(socketNum, SOCKET_READABLE, proc, clientData);
    }
    void turnOffBackgroundReadHandling(int socketNum) { disableBackgroundHandling(socketNum); }
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }

    // Event triggers may be made, fired and deleted from any thread; a fired trigger runs its handler
    // once on the loop's thread with the last clientData given (several firings before it runs count
    // as one). Deleting a trigger while the loop may be running it is the caller's race to avoid.
    // 0 means no trigger could be made.
    virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
    virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
    virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

    // Runs until *watchVariable is non-zero (checked at least every granularity period). A null watch
    // variable runs for ever.
    virtual void doEventLoop(std::atomic<char>* watchVariable = nullptr) = 0;
};

// The delayed task of one owner, which is the object the task runs for: at most one waits at a time,
// scheduling again replaces it, and it is cancelled with its owner. A bare token overwritten while its
// task still waits would let that task run on an owner already freed.
class OwnedTask {
public:
    explicit OwnedTask(TaskScheduler& scheduler) : m_scheduler(scheduler) {}
    ~OwnedTask() { cancel(); }
    OwnedTask(const OwnedTask&) = delete;
    OwnedTask& operator=(const OwnedTask&) = delete;

    // Replaces the task waiting, if any.
    void schedule(int64_t microseconds, TaskFunc* proc, void* clientData) {
        cancel();
        m_token = m_scheduler.scheduleDelayedTask(microseconds, proc, clientData);
    }
    // Schedules only when none waits (a task that is running counts as not waiting).
    void scheduleIfIdle(int64_t microseconds, TaskFunc* proc, void* clientData) {
        if (!isScheduled())
            schedule(microseconds, proc, clientData);
    }
    void cancel() { m_scheduler.unscheduleDelayedTask(m_token); }
    bool isScheduled() const { return m_token != nullptr && m_scheduler.isDelayedTaskScheduled(m_token); }

private:
    TaskScheduler& m_scheduler;
    TaskToken m_token = nullptr;
};

// The poll-based scheduler. The granularity bounds how long one wait may last, so a watch variable set
// from another thread is seen within it.
class BasicTaskScheduler : public TaskScheduler {
public:
    static constexpr unsigned kMaxEventTriggers = 32;

    static BasicTaskScheduler* createNew(unsigned maxSchedulerGranularity = 10000);
    ~BasicTaskScheduler() override;

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
    void unscheduleDelayedTask(TaskToken& prevTask) override;
    bool isDelayedTaskScheduled(TaskToken task) const override;
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                               void* clientData) override;
    EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) override;
    void deleteEventTrigger(EventTriggerId eventTriggerId) override;
    void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;
    void doEventLoop(std::atomic<char>* watchVariable = nullptr) override;

    // One pass: waits at most maxDelayTime microseconds (and no longer than the granularity), then runs
    // what is ready.
    void SingleStep(unsigned maxDelayTime = 0);
    // Delayed tasks waiting to run, for tests: closed objects must leave none behind.
    size_t DelayedTaskCount() const { return m_delayed.size(); }

protected:
    explicit BasicTaskScheduler(unsigned maxSchedulerGranularity);

private:
    struct Delayed {
        TaskFunc* proc;
        void* clientData;
    };
    struct Handler {
        int conditions;
        BackgroundHandlerProc* proc;
        void* clientData;
    };
    struct Trigger {
        std::atomic<TaskFunc*> proc{nullptr};
        std::atomic<void*> clientData{nullptr};
    };

    void _RunDueTasks();
    void _RunTriggers();

    unsigned m_granularity;
    int m_wakeFd = -1;  // eventfd that triggerEvent writes to wake the poll
    uint64_t m_nextToken = 1;
    // (due time in µs, token) -> task; the token keeps tasks of equal times in scheduling order.
    std::map<std::pair<uint64_t, uint64_t>, Delayed> m_delayed;
    std::map<uint64_t, uint64_t> m_dueByToken;
    std::map<int, Handler> m_handlers;
    Trigger m_triggers[kMaxEventTriggers];
    std::atomic<uint32_t> m_triggered{0};
    std::atomic<uint32_t> m_triggersInUse{0};
};

// Where results and error texts of the last operation are kept, with the scheduler it runs on and the
// host-name resolver of its loop. Deleted before its scheduler.
class UsageEnvironment {
public:
    virtual ~UsageEnvironment();
    TaskScheduler& taskScheduler() const { return m_scheduler; }

    // Host-name look-ups, on the loop thread like everything else here. The look-up blocks on the
    // resolver's threads, never on the loop, where one name server that does not answer would hold up
    // every other session; its answer comes back on the loop through one event trigger.
    // The address is in the library's form (plat::SockAddrToSystem makes it a system one), port 0.
    typedef std::function<void(const plat::HostLookupResult& result)> HostAnswer;
    // Looks a name of either family up. The answer runs later, never inside this call, exactly once
    // unless cancelled first (result.busy: too many look-ups wait). Returns the look-up's id, 0 when no
    // event trigger can be had (the answer is then never called).
    uint64_t lookUpHost(const std::string& host, HostAnswer answer);
    // The owner of a look-up goes: its answer is dropped, and the look-up itself unless it has started.
    // Unknown or answered ids are ignored.
    void cancelLookUp(uint64_t id);
    // Look-ups whose answer is still to be given, for tests: closed owners must leave none behind.
    size_t lookUpsWaiting() const { return m_lookUps.size(); }
    // The blocking look-up the resolver runs (tests: a slow or held one); before the first look-up.
    void setHostLookup(plat::HostResolver::LookupFunc lookup) { m_hostLookup = std::move(lookup); }

    const char* getResultMsg() const { return m_resultMsg.c_str(); }
    void setResultMsg(const char* msg) { m_resultMsg = msg ? msg : ""; }
    void setResultMsg(const char* msg1, const char* msg2) {
        setResultMsg(msg1);
        appendToResultMsg(msg2);
    }
    void setResultErrMsg(const char* msg, int err);  // msg followed by the system's text of err
    void appendToResultMsg(const char* msg) { m_resultMsg += msg ? msg : ""; }

    // Deletes the environment (not its scheduler).
    void reclaim() { delete this; }

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler);

private:
    static void _OnLookUpTrigger(void* self);

    TaskScheduler& m_scheduler;
    std::string m_resultMsg;
    plat::HostResolver::LookupFunc m_hostLookup;
    std::unique_ptr<plat::HostResolver> m_resolver;  // made on first use
    EventTriggerId m_lookUpTrigger = 0;
    uint64_t m_nextLookUp = 1;
    struct LookUp {
        uint64_t resolverId = 0;
        HostAnswer answer;
    };
    std::map<uint64_t, LookUp> m_lookUps;  // loop side
    // Filled on the resolver's threads, emptied on the loop.
    std::mutex m_foundLock;
    std::deque<std::pair<uint64_t, plat::HostLookupResult>> m_found;
};

class BasicUsageEnvironment : public UsageEnvironment {
public:
    static BasicUsageEnvironment* createNew(TaskScheduler& scheduler) { return new BasicUsageEnvironment(scheduler); }

protected:
    explicit BasicUsageEnvironment(TaskScheduler& scheduler) : UsageEnvironment(scheduler) {}
};
