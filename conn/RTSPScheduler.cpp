/*
 * Runs the RTSP layer's event loop on a thread of its own. Start spawns _Run, which builds the
 * task scheduler, the environment and an event trigger, publishes them through atomics, calls
 * onReady and loops until m_watch is set. Post appends to the locked queue and fires the trigger,
 * whose handler drains it. Stop wakes and joins the thread, then drains the queue and shuts the
 * remaining players on the calling thread before freeing the trigger, the environment and the
 * scheduler, in that order.
 */
#include "conn/RTSPScheduler.h"

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "conn/RTSPPlayer.h"

namespace RTMP {

// Joining here matters: destroying a joinable std::thread calls std::terminate.
RTSPScheduler::~RTSPScheduler() { Stop(); }

uint32_t RTSPScheduler::Start(std::function<void(UsageEnvironment*)> onReady) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopped)
        return NW::NW_R_SHUTTINGDOWN;
    if (m_started)
        return NW::NW_R_ALREADYRUNNING;
    try {
        // std::thread throws when no thread can be had; m_started is set only once one exists.
        m_thread = std::thread(&RTSPScheduler::_Run, this, std::move(onReady));
    } catch (...) {
        return NW::NW_R_NOTHREADS;
    }
    m_started = true;
    return 0;
}

void RTSPScheduler::_Run(std::function<void(UsageEnvironment*)> onReady) {
    m_threadId.store(std::this_thread::get_id());
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew(kGranularityUs);
    UsageEnvironment* env = scheduler ? BasicUsageEnvironment::createNew(*scheduler) : nullptr;
    EventTriggerId trigger = scheduler ? scheduler->createEventTrigger(&RTSPScheduler::_OnTrigger) : 0;
    // Nothing is published on failure: Post still queues, but with no scheduler it fires no
    // trigger, and the commands run in Stop.
    if (!env || trigger == 0) {
        if (env)
            env->reclaim();
        delete scheduler;
        onReady(nullptr);
        return;
    }
    m_scheduler.store(scheduler);
    m_trigger.store(trigger);
    m_env.store(env);
    onReady(env);
    // Commands posted before the trigger existed.
    // Nothing may escape into the thread: a failure inside a handler is logged and the loop goes on.
    for (;;) {
        try {
            _RunQueued();
            // Returns once m_watch is nonzero; after a caught exception the queue is drained again
            // and the loop re-entered.
            scheduler->doEventLoop(&m_watch);
            return;
        } catch (...) {
            NW::NWLogError("RTSPScheduler", __LINE__, "RTMP::RTSPScheduler::_Run", "Unexcepted error occurred!");
        }
    }
}

void RTSPScheduler::_OnTrigger(void* self) { static_cast<RTSPScheduler*>(self)->_RunQueued(); }

// The queue is swapped under the lock and run outside it, so commands can Post without deadlock; a
// command posted by a command runs in the same call.
void RTSPScheduler::_RunQueued() {
    for (;;) {
        std::deque<Command> batch;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            batch.swap(m_queue);
        }
        if (batch.empty())
            return;
        for (Command& c : batch)
            c();
    }
}

bool RTSPScheduler::Post(Command command) {
    // The trigger is fired under the lock: Stop deletes the scheduler only after taking it out here.
    std::lock_guard<std::mutex> lock(m_lock);
    // Before Start or after Stop the command is dropped unrun.
    if (m_stopped || !m_started)
        return false;
    m_queue.push_back(std::move(command));
    if (BasicTaskScheduler* scheduler = m_scheduler.load())
        scheduler->triggerEvent(m_trigger.load(), this);
    return true;
}

void RTSPScheduler::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_started) {
            // Never started: it never will be.
            m_stopped = true;
            return;
        }
        if (m_stopped)
            return;
        // The trigger wakes the loop at once instead of after up to one granularity.
        m_watch.store(1);
        if (BasicTaskScheduler* s = m_scheduler.load())
            s->triggerEvent(m_trigger.load(), this);
    }
    // Joined outside the lock, because the loop's _RunQueued takes it.
    if (m_thread.joinable())
        m_thread.join();
    // The loop is gone: this thread is the RTSP layer's only one now.
    m_threadId.store(std::this_thread::get_id());
    BasicTaskScheduler* scheduler = nullptr;
    for (;;) {
        _RunQueued();
        // Each Shutdown must take its player out of the set, which the player's destructor does.
        while (!m_players.empty())
            (*m_players.begin())->Shutdown(1);
        std::lock_guard<std::mutex> lock(m_lock);
        // A Post racing in after the drain is run on the next pass; m_stopped is set under the
        // lock, so later Posts fail.
        if (m_queue.empty()) {
            m_stopped = true;
            scheduler = m_scheduler.exchange(nullptr);
            break;
        }
    }
    UsageEnvironment* env = m_env.exchange(nullptr);
    if (scheduler && m_trigger.load())
        scheduler->deleteEventTrigger(m_trigger.exchange(0));
    if (env)
        env->reclaim();
    delete scheduler;
}

}  // namespace RTMP
