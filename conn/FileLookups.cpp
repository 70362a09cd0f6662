#include "conn/FileLookups.h"

#include <cstdio>

#include "NW/NWBlockingPool.h"
#include "NW/NWResult.h"

namespace RTMP {

namespace {

std::string FinderPrefix(const void* finderKey) {
    char text[32];
    std::snprintf(text, sizeof text, "%p\n", finderKey);
    return text;
}

// The folder part of a file name as the finder takes it ("" for a file at the top).
std::string FolderOf(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash);
}

}  // namespace

FileLookups& FileLookups::Shared() {
    static FileLookups* table = new FileLookups;  // its jobs may still run as the process ends
    return *table;
}

FileLookups::~FileLookups() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_exiting = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

uint32_t FileLookups::Start(const void* finderKey, const Finder& find, const std::string& fileName,
                            const std::shared_ptr<Waiter>& waiter) {
    if (!waiter)
        return NW::NW_R_INVALIDARGS;
    Refusals refused;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_exiting)
            return NW::NW_R_SHUTTINGDOWN;
        try {
            const std::string prefix = FinderPrefix(finderKey);
            std::string key = prefix + fileName;
            waiter->m_fileKey = key;  // what a failure below undoes
            if (!m_watcher.joinable())
                m_watcher = std::thread(&FileLookups::_Watch, this);
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
            waiter->m_deadline = deadline;
            const bool earliest = m_deadlines.empty() || deadline < m_deadlines.begin()->first;
            auto it = m_files.find(key);
            if (it != m_files.end()) {
                // The look-up of this file under way answers this player too.
                it->second->waiters.reserve(it->second->waiters.size() + 1);
                m_deadlines.emplace(deadline, waiter);
                it->second->waiters.push_back(waiter);
            } else {
                auto file = std::make_shared<File>();
                file->key = key;
                file->folderKey = prefix + FolderOf(fileName);
                file->find = find;
                file->fileName = fileName;
                file->waiters.push_back(waiter);
                Folder& folder = m_folders[file->folderKey];
                m_deadlines.emplace(deadline, waiter);
                m_files.emplace(std::move(key), file);
                // A folder that has its look-ups running (maybe stalled on a mount that stopped
                // answering) keeps this one waiting here, holding nothing of the pool's.
                folder.waiting.push_back(file);
                _StartNext(file->folderKey, &refused);
            }
            if (earliest)
                m_wake.notify_one();
        } catch (...) {
            _Remove(waiter);
            return NW::NW_R_NOMEMORY;
        }
    }
    for (auto& told : refused)
        told.first->OnLookedUp(told.second, nullptr, std::string(), NW::NWSharedPtr<FLVUtils::FLVIndex>());
    return 0;
}

void FileLookups::Cancel(const std::shared_ptr<Waiter>& waiter) {
    if (!waiter)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    _Remove(waiter);
}

bool FileLookups::_Remove(const std::shared_ptr<Waiter>& waiter) {
    if (waiter->m_fileKey.empty())
        return false;  // answered already, or being answered
    auto it = m_files.find(waiter->m_fileKey);
    _Detach(waiter);
    if (it == m_files.end())
        return true;  // taken before its look-up was
    const std::shared_ptr<File> file = it->second;
    auto& waiters = file->waiters;
    for (auto w = waiters.begin(); w != waiters.end(); ++w) {
        if (*w == waiter) {
            waiters.erase(w);
            break;
        }
    }
    // A look-up nobody waits for is not run; one running ends into nothing.
    if (waiters.empty() && !file->running) {
        m_files.erase(it);
        auto folder = m_folders.find(file->folderKey);
        if (folder != m_folders.end()) {
            auto& queue = folder->second.waiting;
            for (auto f = queue.begin(); f != queue.end(); ++f) {
                if (*f == file) {
                    queue.erase(f);
                    break;
                }
            }
            _ForgetIfIdle(folder);
        }
    }
    return true;
}

void FileLookups::_Submit(const std::shared_ptr<File>& file, Refusals* refused) {
    Folder& folder = m_folders[file->folderKey];
    ++folder.running;
    file->running = true;
    // Past the pool's queue limit: the look-ups are bounded here, one a file and kFolderJobs a folder.
    // A job with an owner may stall without holding up the pool's other work (it gets another thread).
    NW::NWBlockingPool::Owners owners;
    owners.names[0] = "look-up " + file->key;
    const uint32_t r = NW::NWBlockingPool::Shared()->Submit([this, file] { _Run(file); }, owners, true);
    if (r == 0)
        return;
    --folder.running;
    file->running = false;
    m_files.erase(file->key);
    for (auto& waiter : file->waiters) {
        _Detach(waiter);
        refused->emplace_back(waiter, r);
    }
    file->waiters.clear();
}

void FileLookups::_StartNext(const std::string& folderKey, Refusals* refused) {
    auto it = m_folders.find(folderKey);
    if (it == m_folders.end())
        return;
    bool held = false;
    while (it->second.running < kFolderJobs && !it->second.waiting.empty()) {
        if (!_MayBegin(it->second.running)) {
            held = true;
            break;
        }
        std::shared_ptr<File> next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        _Submit(next, refused);
    }
    if (held)
        m_held.insert(folderKey);
    else
        m_held.erase(folderKey);
    _ForgetIfIdle(it);
}

void FileLookups::_ForgetIfIdle(Folders::iterator folder) {
    if (folder->second.running != 0 || !folder->second.waiting.empty())
        return;
    m_held.erase(folder->first);
    m_folders.erase(folder);
}

void FileLookups::_Detach(const std::shared_ptr<Waiter>& waiter) {
    m_deadlines.erase(std::make_pair(waiter->m_deadline, waiter));
    waiter->m_fileKey.clear();
}

bool FileLookups::_MayBegin(uint32_t taken) const {
    return m_begun < kBusyJobs || (taken == 0 && m_begun < kBusyCeiling);
}

void FileLookups::_StartHeld(Refusals* refused) {
    if (m_held.empty())
        return;
    const std::vector<std::string> held(m_held.begin(), m_held.end());
    for (const std::string& key : held)
        _StartNext(key, refused);
}

void FileLookups::_Run(const std::shared_ptr<File>& file) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto folder = m_folders.find(file->folderKey);
        if (folder == m_folders.end())
            return;  // not reached: a running look-up keeps its folder
        if (!_MayBegin(folder->second.begun)) {
            // Given to the pool before the look-ups of others piled up: it waits here again, holding no
            // thread.
            --folder->second.running;
            file->running = false;
            if (file->waiters.empty()) {
                auto it = m_files.find(file->key);
                if (it != m_files.end() && it->second == file)
                    m_files.erase(it);
            } else {
                folder->second.waiting.push_front(file);
            }
            m_held.insert(file->folderKey);
            _ForgetIfIdle(folder);
            return;
        }
        ++m_begun;
        ++folder->second.begun;
    }
    // The stat of the folders and the open of the file: what may wait on a mount that does not answer.
    std::string path;
    NW::NWSharedPtr<FLVUtils::FLVIndex> index;
    const char* why = nullptr;
    uint32_t r = file->find(file->fileName.c_str(), &path);
    if (r != 0) {
        // A FIFO or a device named like a media file is there, and told so, but never opened.
        r = r == NW::NW_R_NOTFILE ? r : uint32_t(NW::NW_R_NOTFOUND);
        why = r == NW::NW_R_NOTFILE ? "is not a regular file" : nullptr;
    } else if ((r = FLVUtils::FLVIndex::CheckFileHeader(path.c_str(), &why)) == 0) {
        const std::string idx = path + ".idx";
        if (FLVUtils::FLVIndex::Acquire(&index, path.c_str(), idx.c_str(), file.get()) != 0 || !index) {
            r = NW::NW_R_FAILURE;
            why = "has no index that can be read or made";
        }
    }
    std::vector<std::shared_ptr<Waiter>> waiters;
    Refusals refused;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Players that come from now on look the file up anew (the index is in the cache by then).
        auto it = m_files.find(file->key);
        if (it != m_files.end() && it->second == file)
            m_files.erase(it);
        waiters = std::move(file->waiters);
        file->waiters.clear();
        for (auto& waiter : waiters)
            _Detach(waiter);
        file->running = false;
        --m_begun;
        auto folder = m_folders.find(file->folderKey);
        if (folder != m_folders.end()) {
            --folder->second.running;
            --folder->second.begun;
        }
        _StartNext(file->folderKey, &refused);
        _StartHeld(&refused);
    }
    // Each player holds the index for itself; the look-up's own hold goes once they all have theirs.
    for (auto& waiter : waiters) {
        NW::NWSharedPtr<FLVUtils::FLVIndex> held;
        if (index)
            FLVUtils::FLVIndex::Share(&held, index, waiter.get());
        waiter->OnLookedUp(r, why, path, std::move(held));
    }
    if (index)
        FLVUtils::FLVIndex::Release(&index, file.get());
    for (auto& told : refused)
        told.first->OnLookedUp(told.second, nullptr, std::string(), NW::NWSharedPtr<FLVUtils::FLVIndex>());
}

void FileLookups::_Watch() {
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_exiting) {
        if (m_deadlines.empty()) {
            m_wake.wait(guard);
            continue;
        }
        const Clock::time_point first = m_deadlines.begin()->first;
        if (first > Clock::now()) {
            m_wake.wait_until(guard, first);
            continue;
        }
        // Look-ups that have not answered in time: their players are told, the look-ups go on for
        // those who came later.
        std::vector<std::shared_ptr<Waiter>> late;
        const Clock::time_point now = Clock::now();
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            const auto entry = *m_deadlines.begin();
            const bool waiting = _Remove(entry.second);
            m_deadlines.erase(entry);
            if (waiting)
                late.push_back(entry.second);
        }
        guard.unlock();
        for (auto& waiter : late)
            waiter->OnLookedUp(NW::NW_R_TIMEDOUT, nullptr, std::string(), NW::NWSharedPtr<FLVUtils::FLVIndex>());
        late.clear();
        guard.lock();
    }
}

const char* FileLookups::Unanswered(uint32_t result) {
    return result == NW::NW_R_TIMEDOUT ? "The file system did not answer the look-up of the file in time."
                                       : "The server could not look the file up now.";
}

void FileLookups::SetTimeoutForTests(uint32_t ms) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timeoutMs = ms ? ms : kTimeoutMs;
}

size_t FileLookups::GetFileCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files.size();
}

}  // namespace RTMP
