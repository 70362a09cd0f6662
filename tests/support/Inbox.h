#pragma once
// Things handed over by other threads, taken by the test thread in order with bounded waits, and a
// bounded poll for conditions that have nothing to wait on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/Time.h"

namespace qvxtest {

template <class T>
class Inbox {
public:
    void Push(T item) {
        std::lock_guard<std::mutex> g(m_lock);
        m_items.push_back(item);
        m_cond.notify_all();
    }
    // T{} when nothing came within the limit.
    T Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lk(m_lock);
        if (!m_cond.wait_for(lk, limit, [this] { return !m_items.empty(); }))
            return T{};
        T item = m_items.front();
        m_items.pop_front();
        return item;
    }
    bool NothingWithin(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(m_lock);
        return !m_cond.wait_for(lk, d, [this] { return !m_items.empty(); });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<T> m_items;
};

// False when the condition did not come true within the limit.
template <class Pred>
bool WaitUntil(Pred pred, uint32_t ms = 10000) {
    uint64_t end = plat::MonotonicMs() + ms;
    while (!pred()) {
        if (plat::MonotonicMs() > end)
            return false;
        plat::SleepMs(1);
    }
    return true;
}

}  // namespace qvxtest
