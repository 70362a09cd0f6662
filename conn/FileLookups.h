#pragma once
// The file look-ups of plays (the stat of the folders, the open of the file, the index taken from the
// cache), run on the blocking pool and shared: players of one file asking at once wait on one look-up,
// so a popular file costs one job however many ask for it. A folder runs at most kFolderJobs look-ups at
// a time and the others of that folder wait here, holding no thread and no place in the pool's queue:
// a folder whose file system stops answering holds a few threads and only the plays of its own files,
// while other folders go on. A waiter not answered within the time-out is told so (NW_R_TIMEDOUT), so a
// play on a mount that never answers is refused in words instead of being left waiting.
// Across folders: healthy look-ups end in moments, so many on the pool's threads at once are ones that
// hang. Past kBusyJobs a folder looks up one file at a time and only while it has none under way: the
// many folders of a dead mount wait here (and time out in words) instead of taking the threads that
// folders that answer play from.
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
    // Half the pool's thread ceiling: the other half stays for folders that answer. Past it each folder
    // of a dead mount adds one hung look-up at most, up to kBusyCeiling, where the pool still keeps its
    // own threads and as many again for the work beside them.
    static constexpr uint32_t kBusyJobs = NW::NWBlockingPool::kMaxThreads / 2;
    static constexpr uint32_t kBusyCeiling = NW::NWBlockingPool::kMaxThreads - 2 * NW::NWBlockingPool::kSharedThreads;

    // Who waits for a look-up (a play). Told once, on a pool thread or the table's timer thread, never
    // under the table's lock: 0 with the file's path and an index held for this waiter (reader: this);
    // NW_R_NOTFOUND; a file found wanting, with why in words after "the file NAME" (a literal):
    // NW_R_NOTFILE, NW_R_INVALIDFILE (empty, not FLV, broken), NW_R_FAILURE (no index); or, why null,
    // NW_R_TIMEDOUT or what the pool answered when it took no job.
    class Waiter : public IIndexReader {
    public:
        virtual void OnLookedUp(uint32_t result, const char* why, std::string path,
                                NW::NWSharedPtr<FLVUtils::FLVIndex> index) = 0;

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

    // What a player is told of a look-up that did not get to the file: NW_R_TIMEDOUT, or what kept one
    // from being run.
    static const char* Unanswered(uint32_t result);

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
    struct File final : public IIndexReader {
        std::string key;
        std::string folderKey;
        Finder find;
        std::string fileName;
        bool running = false;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

    // Under m_lock.
    typedef std::vector<std::pair<std::shared_ptr<Waiter>, uint32_t>> Refusals;  // told once out of the lock
    void _Submit(const std::shared_ptr<File>& file, Refusals* refused);
    void _StartNext(const std::string& folderKey, Refusals* refused);
    // Whether a look-up of a folder that has taken look-ups given to the pool (or begun there) may
    // start now: while fewer than kBusyJobs have begun; past that, only the folder's first, up to
    // kBusyCeiling.
    bool _MayBegin(uint32_t taken) const;
    // Folders whose look-ups were held back: tried again once a look-up has ended.
    void _StartHeld(Refusals* refused);
    bool _Remove(const std::shared_ptr<Waiter>& waiter);
    // The waiter leaves the deadlines and its look-up: whoever took it tells it.
    void _Detach(const std::shared_ptr<Waiter>& waiter);
    typedef std::unordered_map<std::string, Folder> Folders;
    // A folder with nothing running or waiting is forgotten.
    void _ForgetIfIdle(Folders::iterator folder);
    void _Run(const std::shared_ptr<File>& file);
    void _Watch();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::unordered_map<std::string, std::shared_ptr<File>> m_files;
    Folders m_folders;
    uint32_t m_begun = 0;          // look-ups on a thread of the pool
    std::set<std::string> m_held;  // folders with look-ups held back past kBusyJobs
    std::set<std::pair<Clock::time_point, std::shared_ptr<Waiter>>> m_deadlines;
    std::thread m_watcher;
    uint32_t m_timeoutMs = kTimeoutMs;
    bool m_exiting = false;
};

}  // namespace RTMP
