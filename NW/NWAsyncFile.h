#pragma once
// Asynchronous files: reads and writes at explicit 64-bit offsets into NWBuffers, done on the workers of
// a file completion port, each completion sent to the requesting task as an NWFileEvent. The socket
// design applied to files: one outstanding read per file, queued requests, results as task events,
// cancellation by task.
#include <condition_variable>
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWIoWorkers.h"
#include "NW/NWNodeList.h"
#include "NW/NWTask.h"
#include "platform/CompletionPort.h"
#include "platform/File.h"
#include "platform/Sync.h"

namespace NW {

class NWAsyncFile;
class NWAsyncFileMgr;
class NWThread;
struct NWFileIoInfo;

enum : uint32_t {
    NW_FILEEVENT_READ = 0x30001,
    NW_FILEEVENT_WRITE = 0x30002,
};

// Request kinds for CancelRequests.
enum : uint32_t {
    NW_AFILE_CANCEL_READ = 0x1,
    NW_AFILE_CANCEL_WRITE = 0x2,
};

// A read or write request; the owner sets type, action and argument. While pending, sender is the task
// to deliver to; on completion it becomes the file.
class NWFileEvent : public NWTaskEvent {
    NW_FIXED_ALLOC(NWFileEvent, "NWFileEvent", 32)

public:
    enum : uint32_t {
        kFlagCanceled = 0x2,
        kFlagTaskRef = 0x80000000,
    };

    NWFileEvent();
    NWFileEvent(void* sender, uint32_t type, NWTaskAction action, void* argument);

    uint32_t result;   // 34 until completed
    uint32_t minimum;  // least bytes that complete a read
    uint32_t n;        // bytes done
    NWBuffer* buffer;
    uint32_t flags;
    uint64_t offset;   // file offset of the next byte to transfer

private:
    friend class NWAsyncFile;
    NWFileIoInfo* m_io;  // the operation in flight for this request, if any
};

struct NWFileIoInfo {
    NW_FIXED_ALLOC(NWFileIoInfo, "FileIoCompletionInfo", 32)

public:
    enum Kind : int { kRead = 0, kWrite = 1 };

    plat::IoOp op;
    NWAsyncFile* file = nullptr;
    NWFileEvent* event = nullptr;
    Kind kind = kRead;
    uint32_t length = 0;
};

class NWAsyncFile : public NWNodeList::Node, public NWMagic {
    NW_FIXED_ALLOC(NWAsyncFile, "NWAsyncFile", 16)

public:
    static constexpr std::size_t kMaxPath = 259;

    // Opens path read-only, or for writing when flags has NW_FILE_WRITE or NW_FILE_READWRITE (with
    // NW_FILE_CREATE / NW_FILE_TRUNCATE as given). Open count 1. 38 when the file does not exist, 13
    // when out of descriptors, 34 otherwise.
    static uint32_t Open(NWAsyncFileMgr* manager, const char* path, uint32_t flags, NWAsyncFile** out);
    // Reads a file the caller has open (on a duplicate of its descriptor; the caller still closes its
    // own): what is read is that file, whatever has taken its name since. path names it in logs only.
    static uint32_t OpenHandle(NWAsyncFileMgr* manager, plat::FileHandle file, const char* path, NWAsyncFile** out);

    // Reads at offset until minimum bytes have arrived (0 means the room left in the buffer's current
    // block), in pieces of at most one block. 12 when closed; 53 instead of 0 with flags bit 0.
    uint32_t Read(NWBuffer* buffer, uint32_t minimum, uint64_t offset, NWTask* task, NWFileEvent* event,
                  uint32_t flags = 0);
    // Writes the buffer's readable bytes at offset.
    uint32_t Write(NWBuffer* buffer, uint64_t offset, NWTask* task, NWFileEvent* event);
    // Completes the task's (all when null) requests of the kinds with 20. A request whose transfer is
    // in flight completes when that transfer returns, never while the system still writes its buffer.
    void CancelRequests(NWTask* task, uint32_t mask);

    void Attach(NWAsyncFile** out);
    // Open count - 1; the last closes the file, which is freed once nothing is pending. The caller's
    // pointer must not be used afterwards.
    void Close();

    const char* GetPath() const { return m_path; }

private:
    friend class NWAsyncFileMgr;

    explicit NWAsyncFile(NWAsyncFileMgr* manager);
    template <class OpenFn>
    static uint32_t Adopt(NWAsyncFileMgr* manager, const char* path, NWAsyncFile** out, OpenFn open);
    ~NWAsyncFile() override;

    void OnCompletion(NWFileIoInfo* io);
    void OnReadDone(NWFileIoInfo* io);
    void OnWriteDone(NWFileIoInfo* io);
    void StartReadLocked();
    uint32_t StartWriteLocked(NWFileEvent* event);
    void CompleteLocked(TNodeList<NWFileEvent>& list, NWFileEvent* event, uint32_t result);
    bool ShouldFreeLocked();
    void Free();

    NWAsyncFileMgr* m_mgr;
    plat::CriticalSection m_lock;
    int32_t m_openCount;
    plat::IoHandle* m_handle;  // null when closed
    char m_path[kMaxPath + 1];
    uint32_t m_held;
    TNodeList<NWFileEvent> m_writes;
    TNodeList<NWFileEvent> m_reads;
    uint32_t m_outstanding;
    uint32_t m_outReads;
    uint32_t m_outWrites;
    bool m_freeing;
};

class NWAsyncFileMgr : public NWMagic {
    NW_FIXED_ALLOC(NWAsyncFileMgr, "NWAsyncFileMgr", 5)

public:
    NWAsyncFileMgr();
    ~NWAsyncFileMgr() override;
    NWAsyncFileMgr(const NWAsyncFileMgr&) = delete;
    NWAsyncFileMgr& operator=(const NWAsyncFileMgr&) = delete;

    // flag must be 0 (27 otherwise). Makes the completion port and min(processors + 1, 20) workers.
    uint32_t Start(uint32_t flag);
    // Waits until every file is gone, stops the workers, deletes the manager and nulls *manager.
    static void Destroy(NWAsyncFileMgr** manager);

    uint32_t GetLiveCount();

private:
    friend class NWAsyncFile;

    static void _IOCPWorker(void* argument);
    void Join(NWAsyncFile* file);
    void Leave(NWAsyncFile* file);

    plat::CriticalSection m_lock;
    TNodeList<NWAsyncFile> m_files;
    bool m_exiting;
    std::condition_variable_any m_empty;
    NWIoWorkers m_workers;
    uint32_t m_live;
};

}  // namespace NW
