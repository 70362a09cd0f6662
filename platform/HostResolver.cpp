#include "platform/HostResolver.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/NetAddr.h"

namespace plat {

namespace {

void SystemLookup(const std::string& host, int nwFamily, HostLookupResult& result) {
    const char* error = nullptr;
    result.found = ResolveHost(host.c_str(), nwFamily, result.address, &result.length, &error);
    if (!result.found)
        result.error = error ? error : "";
}

HostLookupResult Busy(const char* why) {
    HostLookupResult result;
    result.busy = true;
    result.error = why;
    return result;
}

}  // namespace

struct HostResolver::State {
    // One look-up and the requests that want its answer.
    struct Job {
        std::string host;
        int family = 0;
        std::vector<std::pair<uint64_t, Answer>> requests;
        bool running = false;
        bool abandoned = false;  // running, and no request wants it any more
    };
    typedef std::pair<std::string, int> Key;

    explicit State(LookupFunc f) : lookup(std::move(f)) {}

    // Under the lock: the request leaves its job, and the job the queue when nothing else wants it.
    // The answer is given back to be destroyed outside the lock (it may own anything).
    Answer Take(uint64_t id);
    // Under the lock: workers for the queued jobs no idle worker will take. False when none could be
    // started and none runs, so nothing would ever take them.
    bool Staff(const std::shared_ptr<State>& self);
    static void Run(std::shared_ptr<State> self);

    const LookupFunc lookup;
    mutable std::mutex lock;
    std::condition_variable work;      // a job was queued, or the resolver stopped
    std::condition_variable answered;  // an answer under way returned
    std::deque<std::shared_ptr<Job>> queue;
    std::map<Key, std::shared_ptr<Job>> jobs;               // queued or running, by what they look up
    std::map<uint64_t, std::shared_ptr<Job>> requests;      // not answered yet
    // Answers taken from a finished job and not yet returned: the thread calling each, or no thread yet.
    std::map<uint64_t, std::thread::id> answering;
    uint64_t nextId = 1;
    uint32_t threads = 0;
    uint32_t idle = 0;  // threads waiting for a job (a new one counts from its start)
    uint32_t abandoned = 0;
    bool stopped = false;
};

HostResolver::Answer HostResolver::State::Take(uint64_t id) {
    auto found = requests.find(id);
    if (found == requests.end())
        return nullptr;
    std::shared_ptr<Job> job = std::move(found->second);
    requests.erase(found);
    Answer answer;
    for (auto it = job->requests.begin(); it != job->requests.end(); ++it)
        if (it->first == id) {
            answer = std::move(it->second);
            job->requests.erase(it);
            break;
        }
    if (!job->requests.empty())
        return answer;
    if (job->running) {
        // Its thread stays in the name server; another may take its place (Staff).
        job->abandoned = true;
        ++abandoned;
        return answer;
    }
    for (auto it = queue.begin(); it != queue.end(); ++it)
        if (*it == job) {
            queue.erase(it);
            break;
        }
    jobs.erase(Key(job->host, job->family));
    return answer;
}

bool HostResolver::State::Staff(const std::shared_ptr<State>& self) {
    while (queue.size() > idle && threads - abandoned < kMaxWorkers && threads < kMaxThreads) {
        try {
            // Detached: a look-up cannot be interrupted, and may outlast the resolver; the thread keeps
            // the state.
            std::thread(&State::Run, self).detach();
        } catch (...) {
            return threads > 0;
        }
        ++threads;
        ++idle;
    }
    return true;
}

void HostResolver::State::Run(std::shared_ptr<State> self) {
    State& s = *self;
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        if (!s.work.wait_for(lock, std::chrono::milliseconds(kIdleMs), [&] { return s.stopped || !s.queue.empty(); }) ||
            s.stopped) {
            --s.idle;
            --s.threads;
            return;
        }
        --s.idle;
        std::shared_ptr<Job> job = std::move(s.queue.front());
        s.queue.pop_front();
        job->running = true;
        lock.unlock();
        // Nothing may escape into the thread: a look-up that throws has found nothing.
        HostLookupResult result;
        try {
            s.lookup(job->host, job->family, result);
        } catch (...) {
            result = HostLookupResult();
            result.error = "the look-up failed";
        }
        result.busy = false;
        lock.lock();
        const Key key(job->host, job->family);
        auto same = s.jobs.find(key);
        if (same != s.jobs.end() && same->second == job)
            s.jobs.erase(same);
        if (job->abandoned) {
            job->abandoned = false;
            --s.abandoned;
        }
        std::vector<std::pair<uint64_t, Answer>> requests;
        requests.swap(job->requests);
        for (auto& request : requests) {
            s.requests.erase(request.first);
            s.answering.emplace(request.first, std::thread::id());
        }
        for (auto& [id, answer] : requests) {
            auto calling = s.answering.find(id);
            if (calling == s.answering.end())
                continue;  // cancelled since
            calling->second = std::this_thread::get_id();
            lock.unlock();
            try {
                answer(result);
            } catch (...) {
                // An answer that throws (out of memory) is lost, not the process.
            }
            answer = nullptr;
            lock.lock();
            s.answering.erase(id);
            s.answered.notify_all();
        }
        lock.unlock();
        requests.clear();  // the answers of requests cancelled since, outside the lock
        job.reset();
        lock.lock();
        // Back from a look-up no one wanted while another worker took its place: one too many.
        if (s.stopped || s.threads - s.abandoned > kMaxWorkers) {
            --s.threads;
            return;
        }
        ++s.idle;
    }
}

HostResolver::HostResolver(LookupFunc lookup)
    : m_state(std::make_shared<State>(lookup ? std::move(lookup) : LookupFunc(&SystemLookup))) {}

HostResolver::~HostResolver() { Stop(); }

uint64_t HostResolver::Lookup(const std::string& host, int nwFamily, Answer answer) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.stopped)
        return 0;
    const uint64_t id = s.nextId++;
    const char* refused = nullptr;
    if (s.requests.size() >= kMaxPending) {
        refused = "too many look-ups waiting";
    } else {
        std::shared_ptr<State::Job>& job = s.jobs[State::Key(host, nwFamily)];
        if (!job) {
            job = std::make_shared<State::Job>();
            job->host = host;
            job->family = nwFamily;
            s.queue.push_back(job);
        } else if (job->abandoned) {
            // Wanted again before its thread came back: it counts as a worker again.
            job->abandoned = false;
            --s.abandoned;
        }
        job->requests.emplace_back(id, std::move(answer));
        s.requests.emplace(id, job);
        if (!job->running) {
            s.work.notify_one();
            if (!s.Staff(m_state)) {
                answer = s.Take(id);
                refused = "no thread for the look-up";
            }
        }
    }
    lock.unlock();
    if (refused)
        answer(Busy(refused));
    return id;
}

void HostResolver::Cancel(uint64_t id) {
    State& s = *m_state;
    Answer dropped;
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.requests.count(id)) {
        dropped = s.Take(id);
        // A thread left to an abandoned look-up may be replaced.
        s.Staff(m_state);
    } else {
        auto calling = s.answering.find(id);
        if (calling == s.answering.end() || calling->second == std::this_thread::get_id())
            return;  // answered, unknown, or cancelled from its own answer
        if (calling->second == std::thread::id()) {
            s.answering.erase(calling);  // its worker skips it
        } else {
            s.answered.wait(lock, [&] { return s.answering.count(id) == 0; });
        }
    }
    lock.unlock();
}

void HostResolver::Stop() {
    State& s = *m_state;
    std::vector<Answer> dropped;
    std::unique_lock<std::mutex> lock(s.lock);
    s.stopped = true;
    for (auto& [key, job] : s.jobs) {
        for (auto& request : job->requests)
            dropped.push_back(std::move(request.second));
        job->requests.clear();
        if (job->running && !job->abandoned) {
            job->abandoned = true;
            ++s.abandoned;
        }
    }
    s.jobs.clear();
    s.queue.clear();
    s.requests.clear();
    for (auto it = s.answering.begin(); it != s.answering.end();)
        it = it->second == std::thread::id() ? s.answering.erase(it) : std::next(it);
    s.work.notify_all();
    // An answer under way on another thread returns before Stop does; none starts afterwards.
    const std::thread::id self = std::this_thread::get_id();
    s.answered.wait(lock, [&] {
        for (const auto& calling : s.answering)
            if (calling.second != self)
                return false;
        return true;
    });
    lock.unlock();
}

HostResolver::Counts HostResolver::GetCounts() const {
    const State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.lock);
    Counts counts;
    counts.pending = uint32_t(s.requests.size());
    counts.queued = uint32_t(s.queue.size());
    counts.running = s.threads - s.idle;
    counts.abandoned = s.abandoned;
    counts.threads = s.threads;
    return counts;
}

}  // namespace plat
