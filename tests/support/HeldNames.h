#pragma once
// A name server of the test's own for plat::HostResolver: a name under ".held.test" is answered only
// once released (or after 30 s, so that a failing test ends), any other name under ".test" at once;
// both are 127.0.0.1. Other names go to the system. It counts the look-ups that started, by name.
// The resolver's threads may outlive the test (a held look-up cannot be interrupted): they keep it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/HostResolver.h"
#include "platform/NetAddr.h"

namespace qvxtest {

class HeldNames : public std::enable_shared_from_this<HeldNames> {
public:
    static std::shared_ptr<HeldNames> Make() { return std::shared_ptr<HeldNames>(new HeldNames); }

    plat::HostResolver::LookupFunc Func() {
        std::shared_ptr<HeldNames> self = shared_from_this();
        return [self](const std::string& host, int family, plat::HostLookupResult& result) {
            self->_Lookup(host, family, result);
        };
    }
    void Release(const std::string& name) {
        std::lock_guard<std::mutex> g(m_lock);
        m_released.insert(name);
        m_changed.notify_all();
    }
    // Every held name, now and later.
    void ReleaseAll() {
        std::lock_guard<std::mutex> g(m_lock);
        m_all = true;
        m_changed.notify_all();
    }
    // Look-ups of name that started (entered the name server).
    int Started(const std::string& name) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_started.find(name);
        return it == m_started.end() ? 0 : it->second;
    }
    // Look-ups held right now.
    int Held() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_held;
    }
    bool WaitStarted(const std::string& name, int count = 1) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_started[name] >= count; });
    }
    bool WaitHeld(int count) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_held >= count; });
    }

private:
    HeldNames() = default;
    static bool EndsWith(const std::string& s, const char* suffix) {
        const std::string end(suffix);
        return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
    void _Lookup(const std::string& host, int family, plat::HostLookupResult& result) {
        {
            std::unique_lock<std::mutex> g(m_lock);
            ++m_started[host];
            m_changed.notify_all();
            if (EndsWith(host, ".held.test")) {
                ++m_held;
                m_changed.wait_for(g, std::chrono::seconds(30), [&] { return m_all || m_released.count(host) > 0; });
                --m_held;
            }
        }
        const char* error = nullptr;
        result.found = plat::ResolveHost(EndsWith(host, ".test") ? "127.0.0.1" : host.c_str(), family, result.address,
                                         &result.length, &error);
        if (!result.found)
            result.error = error ? error : "";
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, int> m_started;
    std::set<std::string> m_released;
    bool m_all = false;
    int m_held = 0;
};

}  // namespace qvxtest
