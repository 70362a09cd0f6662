#pragma once
// The thread of one RTSP connector: it owns the RTSP layer's event loop, and every object of that layer
// lives on it. Other threads reach it only through Post, a locked command queue behind one event
// trigger; Stop flips the loop's watch variable and joins the thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "rtsp/UsageEnvironment.h"

namespace RTMP {

class RTSPPlayer;

class RTSPScheduler {
public:
    typedef std::function<void()> Command;
    // The loop may sleep this long before it sees the watch variable.
    static constexpr unsigned kGranularityUs = 10000;

    RTSPScheduler() = default;
    ~RTSPScheduler();
    RTSPScheduler(const RTSPScheduler&) = delete;
    RTSPScheduler& operator=(const RTSPScheduler&) = delete;

    // Starts the thread; onReady runs on it once the environment exists (null: it could not be made).
    // 35 when already started, 22 after Stop, 3 when no thread can be had.
    uint32_t Start(std::function<void(UsageEnvironment*)> onReady);
    // Runs the command on the loop thread, in posting order. Commands posted while Stop runs still run
    // (on the stopping thread, after the loop). False once stopped: nothing of the RTSP layer is left.
    bool Post(Command command);
    // Ends the loop, runs what is still queued, then closes every player still open; idempotent.
    void Stop();
    UsageEnvironment* GetEnv() const { return m_env.load(); }
    bool OnLoopThread() const { return std::this_thread::get_id() == m_threadId.load(); }

    // Loop side only: the players alive, closed by Stop when the loop is gone.
    std::set<RTSPPlayer*>& Players() { return m_players; }

private:
    static void _OnTrigger(void* self);
    void _Run(std::function<void(UsageEnvironment*)> onReady);
    void _RunQueued();

    std::mutex m_lock;
    std::deque<Command> m_queue;
    bool m_started = false;
    bool m_stopped = false;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<char> m_watch{0};
    std::atomic<BasicTaskScheduler*> m_scheduler{nullptr};
    std::atomic<UsageEnvironment*> m_env{nullptr};
    std::atomic<EventTriggerId> m_trigger{0};
    std::set<RTSPPlayer*> m_players;
};

}  // namespace RTMP
