#pragma once
// The file look-ups of plays (the stat of the folders, the open of the file, the index taken from the
// cache), run on the blocking pool and shared: players of one file asking at once wait on one look-up,
// so a popular file costs one job however many ask for it. A folder runs at most kFolderJobs look-ups at
// a time and the others of that folder wait here, holding no thread and no place in the pool's queue:
// a folder whose file system stops answering holds a few threads and only the plays of its own files,
// while other folders go on. A waiter not answered within the time-out is told so (NW_R_TIMEDOUT), so a
// play on a mount that never answers is refused in words instead of being left waiting.
// Across folders: a look-up that has run for the pool's stall time (NWBlockingPool::kSharedStallMs) has
// stalled, and a folder with one may start another only while the look-ups running in such folders stay
// under kStalledJobs; past it their look-ups wait here (and time out in words), and other folders look up
// a file at a time, so that many folders of a dead mount cannot take the threads that folders with no
// stall play from.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NW/NWBlockingPool.h"
#include "NW/NWSharedPtr.h"
#include "flv/FLVIndex.h"

namespace RTMP {

class FileLookups {
public:
    typedef std::function<uint32_t(const char* fileName, std::string* fullPath)> Finder;
    // Enough for a disk's worth of parallel look-ups, and for a few files of a folder that hang on their
    // own (a FIFO-like file, a stuck FUSE entry) while the folder's other files play.
    static constexpr uint32_t kFolderJobs = 8;
    static constexpr uint32_t kTimeoutMs = 10000;
    // Half the pool's thread ceiling: the other half stays for folders that answer. Past it, a folder
    // with no stall looks up one file at a time, until kStalledCeiling (where the pool keeps its own
    // threads and one more each for the look-ups that have not stalled yet).
    static constexpr uint32_t kStalledJobs = NW::NWBlockingPool::kMaxThreads / 2;
    static constexpr uint32_t kStalledCeiling = NW::NWBlockingPool::kMaxThreads - 2 * NW::NWBlockingPool::kSharedThreads;

    // Who waits for a look-up (a play). Told once, on a pool thread or the table's timer thread, never
    // under the table's lock: 0 with the file's path and an index held for this waiter (reader: this);
    // NW_R_NOTFOUND, NW_R_INVALIDFILE (not an FLV), NW_R_FAILURE (no index), NW_R_TIMEDOUT, or what
    // the pool answered when it took no job.
    class Waiter : public IIndexReader {
    public:
        virtual void OnLookedUp(uint32_t result, std::string path, NW::NWSharedPtr<FLVUtils::FLVIndex> index) = 0;

    protected:
        ~Waiter() = default;

    private:
        friend class FileLookups;
        std::string m_fileKey;  // under the table's lock
        std::chrono::steady_clock::time_point m_deadline;
    };

    static FileLookups& Shared();
    FileLookups() = default;
    ~FileLookups();
    FileLookups(const FileLookups&) = delete;
    FileLookups& operator=(const FileLookups&) = delete;

    // Looks fileName up through find for waiter, or adds waiter to the look-up of that file under way.
    // finderKey tells finders apart (the server's manager): only look-ups of one finder are shared. 0,
    // or 1 (out of memory: nothing was taken).
    uint32_t Start(const void* finderKey, const Finder& find, const std::string& fileName,
                   const std::shared_ptr<Waiter>& waiter);
    // The waiter is told nothing more; a look-up nobody waits for any more is dropped unless running.
    void Cancel(const std::shared_ptr<Waiter>& waiter);

    // Tests: the time-out of waiters that start from now on (0: kTimeoutMs).
    void SetTimeoutForTests(uint32_t ms);
    // Look-ups of files under way or waiting for their folder (tests).
    size_t GetFileCount();

private:
    typedef std::chrono::steady_clock Clock;
    struct File;
    struct Folder {
        uint32_t running = 0;  // given to the pool
        uint32_t begun = 0;    // of those, on a thread of the pool
        std::deque<std::shared_ptr<File>> waiting;  // first in, first out
    };
    struct File : public IIndexReader {
        std::string key;
        std::string folderKey;
        Finder find;
        std::string fileName;
        bool running = false;
        Clock::time_point begun;  // on a thread since then (running)
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

    // Under m_lock.
    typedef std::vector<std::pair<std::shared_ptr<Waiter>, uint32_t>> Refusals;  // told once out of the lock
    void _Submit(const std::shared_ptr<File>& file, Refusals* refused);
    void _StartNext(const std::string& folderKey, Refusals* refused);
    // Whether a look-up of the folder (taken of its look-ups given to the pool, or begun there) may
    // start now: while fewer than kStalledJobs have begun in folders with a stalled look-up; past that,
    // only in a folder with no stall and nothing taken.
    bool _MayBegin(const std::string& folderKey, uint32_t taken, Clock::time_point now) const;
    // Where a look-up of a folder with a stall was held back: try again once one of those has ended.
    void _StartHeld(Refusals* refused);
    bool _Remove(const std::shared_ptr<Waiter>& waiter);
    void _Run(const std::shared_ptr<File>& file);
    void _Watch();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::unordered_map<std::string, std::shared_ptr<File>> m_files;
    std::unordered_map<std::string, Folder> m_folders;
    std::set<std::pair<Clock::time_point, std::shared_ptr<File>>> m_begun;  // look-ups on a thread
    std::set<std::string> m_held;  // folders with look-ups held back by kStalledJobs
    std::set<std::pair<Clock::time_point, std::shared_ptr<Waiter>>> m_deadlines;
    std::thread m_watcher;
    uint32_t m_timeoutMs = kTimeoutMs;
    bool m_exiting = false;
};

}  // namespace RTMP
