#pragma once
// Helpers for tests that drive task managers: a gate that holds a worker inside an action, a counter
// that can be awaited, a marker that shows every event sent to a task before it has run, a one-thread
// manager fixture and a collector of delivered events.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "NW/NWTask.h"
#include "support/Inbox.h"

namespace qvxtest {

// A one-thread task manager for the test's duration.
class OneThreadManager : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager = new NW::NWTaskMgr;
        ASSERT_EQ(m_manager->Start(1, 0, 0), 0u);
    }
    void TearDown() override {
        if (m_manager)
            NW::NWTaskMgr::Destroy(&m_manager);
    }
    NW::NWTaskMgr* m_manager = nullptr;
};

// Collects the events delivered to a test's task so the test can take them one by one.
struct EventCollector : Inbox<NW::NWTaskEvent*> {
    static void Action(NW::NWTask*, NW::NWTaskEvent* ev) {
        static_cast<EventCollector*>(ev->argument)->Push(ev);
    }
};

// Counts and lets a test wait (bounded) until a count is reached.
class Counter {
public:
    void Add(int n = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value += n;
        m_cv.notify_all();
    }
    int Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    // False when the count was not reached within the limit.
    bool WaitFor(int value, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_value >= value; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_value = 0;
};

// Holds one worker of a manager inside an action until Open, so events pile up meanwhile.
class Gate {
public:
    explicit Gate(NW::NWTaskMgr* manager) {
        m_task = new NW::NWTask;
        m_task->Create(manager, 0);
    }
    ~Gate() {
        Open();
        NW::NWTask::Detach(&m_task);
    }
    // Returns once the worker is held.
    bool Close() {
        NW::NWTaskEvent* event = new NW::NWTaskEvent(this, 0x7000, &Gate::Hold, this);
        m_task->Send(&event);
        return m_entered.WaitFor(++m_closes);
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    static void Hold(NW::NWTask*, NW::NWTaskEvent* event) {
        Gate* gate = static_cast<Gate*>(event->argument);
        event->Free();
        gate->m_entered.Add();
        std::unique_lock<std::mutex> lock(gate->m_mutex);
        gate->m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->m_open; });
        gate->m_open = false;
    }

    NW::NWTask* m_task;
    Counter m_entered;
    int m_closes = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Sends a marker to the task and waits until it has run: every event sent before it has run too.
inline bool RunPending(NW::NWTask* task) {
    Counter done;
    NW::NWTaskEvent* event = new NW::NWTaskEvent(
        nullptr, 0x7001,
        [](NW::NWTask*, NW::NWTaskEvent* e) {
            static_cast<Counter*>(e->argument)->Add();
            e->Free();
        },
        &done);
    task->Send(&event);
    return done.WaitFor(1);
}

// Runs fn as the event of a new task on one of the manager's workers and waits until it has run; false
// when it did not within the limit of RunPending.
template <class F>
bool RunOnWorker(NW::NWTaskMgr* manager, F fn) {
    NW::NWTask* task = new NW::NWTask;
    if (task->Create(manager, 0) != 0) {
        delete task;
        return false;
    }
    NW::NWTaskEvent* event = new NW::NWTaskEvent(
        nullptr, 0x7002,
        [](NW::NWTask*, NW::NWTaskEvent* e) {
            (*static_cast<F*>(e->argument))();
            e->Free();
        },
        &fn);
    task->Send(&event);
    const bool ran = RunPending(task);
    NW::NWTask::Detach(&task);
    return ran;
}

}  // namespace qvxtest
