/*
 * Runs file reads and writes at explicit offsets through a completion port, and keeps a manager
 * that counts every open file and can wait for all of them to go. A request is an NWFileEvent
 * queued on the file's read or write list under m_lock. A start call hands one transfer to the
 * port; a worker thread dequeues the finished operation and calls OnCompletion, which continues,
 * completes or fails the request and sends it to the task that asked. Reads of one file go one at
 * a time, while each write starts at once. A file is freed after its last Close once nothing is
 * queued or in flight, and Destroy waits for the manager's list of files to empty before stopping
 * the workers.
 */
#include "NW/NWAsyncFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "NW/NWFile.h"
#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWThread.h"

namespace NW {

NWFileEvent::NWFileEvent() : NWFileEvent(nullptr, 0, nullptr, nullptr) {}

NWFileEvent::NWFileEvent(void* sender, uint32_t type, NWTaskAction action, void* argument)
    : NWTaskEvent(sender, type, action, argument),
      result(NW_R_UNEXPECTED),
      minimum(0),
      n(0),
      buffer(nullptr),
      flags(0),
      offset(0),
      m_io(nullptr)
{
}

// Turns a port error code into an NW result: zero stays zero, the port's abort code becomes
// NW_R_CANCELED, a few listed codes become not-found, no-permission, no-space or no-resources
// results, and every other code becomes NW_R_IOERROR.
static uint32_t MapFileError(uint32_t code)
{
    switch (code) {
    case 0: return 0;
    case plat::kErrAborted: return NW_R_CANCELED;
    case 2: case 3: return NW_R_FILENOTFOUND;
    case 5: case 10013: return NW_R_NOPERM;
    case 112: return NW_R_NOSPACE;
    case 10024: case 10055: return NW_R_NORESOURCES;
    case 1117: return NW_R_IOERROR;
    default: return NW_R_IOERROR;
    }
}

NWAsyncFile::NWAsyncFile(NWAsyncFileMgr* manager)
    : NWMagic(NW_MAGIC_ASYNCFILE),
      m_mgr(manager),
      m_openCount(0),
      m_handle(nullptr),
      m_path{},
      m_held(0),
      m_outstanding(0),
      m_outReads(0),
      m_outWrites(0),
      m_freeing(false)
{
}

NWAsyncFile::~NWAsyncFile() = default;

uint32_t NWAsyncFile::Open(NWAsyncFileMgr* manager, const char* path, uint32_t flags, NWAsyncFile** out)
{
    // Media files are only read: opening them for writing would refuse every read-only file.
    bool write = (flags & (NW_FILE_WRITE | NW_FILE_READWRITE)) != 0;
    return Adopt(manager, path, out, [&](uint32_t* err) {
        return manager->m_workers.Port()->OpenFile(path, write, (flags & NW_FILE_CREATE) != 0,
                                                   (flags & NW_FILE_TRUNCATE) != 0, err);
    });
}

uint32_t NWAsyncFile::OpenHandle(NWAsyncFileMgr* manager, plat::FileHandle file, const char* path, NWAsyncFile** out)
{
    return Adopt(manager, path, out,
                 [&](uint32_t* err) { return manager->m_workers.Port()->DuplicateFile(file, err); });
}

template <class OpenFn>
uint32_t NWAsyncFile::Adopt(NWAsyncFileMgr* manager, const char* path, NWAsyncFile** out, OpenFn open)
{
    *out = nullptr;
    // Makes the file and runs open for its handle. On a null handle the file is deleted and err is
    // mapped: two groups of codes get their own results, and any other failure gives
    // NW_R_UNEXPECTED.
    NWAsyncFile* f = new (std::nothrow) NWAsyncFile(manager);
    if (!f)
        return NW_R_NOMEMORY;
    uint32_t err = 0;
    f->m_handle = open(&err);
    if (!f->m_handle) {
        delete f;
        switch (err) {
        case 10024: case 10055: return NW_R_NORESOURCES;
        case 2: case 3: return NW_R_FILENOTFOUND;
        default: return NW_R_UNEXPECTED;
        }
    }
    // The constructor zeroed all kMaxPath + 1 chars, and strncpy writes at most kMaxPath, so the
    // last char stays the terminator even for a longer path; a null path is kept as empty.
    strncpy(f->m_path, path ? path : "", kMaxPath);
    f->m_openCount = 1;
    manager->Join(f);
    *out = f;
    return 0;
}

// Each Attach adds one opener and needs its own Close.
void NWAsyncFile::Attach(NWAsyncFile** out)
{
    plat::ScopedLock g(m_lock);
    ++m_openCount;
    *out = this;
}

void NWAsyncFile::Close()
{
    bool free;
    {
        plat::ScopedLock g(m_lock);
        if (--m_openCount > 0)
            return;
        // The handle closes only on the last Close; from then on Read and Write return
        // NW_R_CONNREFUSED and StartReadLocked cancels queued reads.
        if (m_handle) {
            plat::IoHandle* h = m_handle;
            m_handle = nullptr;
            h->Close();
        }
        free = ShouldFreeLocked();
    }
    // Free deletes this object and the m_lock it holds, so it runs only after the ScopedLock has
    // ended.
    if (free)
        Free();
}

// Returns true at most once: m_freeing lets only the first caller that finds the file idle free
// it, even when Close, a cancel and a completion all check.
bool NWAsyncFile::ShouldFreeLocked()
{
    if (m_freeing || m_handle || m_openCount > 0 || m_outstanding > 0 || !m_reads.IsEmpty() ||
        !m_writes.IsEmpty())
        return false;
    m_freeing = true;
    return true;
}

void NWAsyncFile::Free()
{
    m_mgr->Leave(this);
    delete this;
}

void NWAsyncFile::CompleteLocked(TNodeList<NWFileEvent>& list, NWFileEvent* event, uint32_t result)
{
    list.Remove(event);
    event->result = result;
    event->m_io = nullptr;
    // A pending request keeps its task in sender; the task is taken out before sender becomes the
    // file, so the receiver sees the file as sender. With kFlagTaskRef the request was queued with
    // a task Attach, and SendAndDetach is used for it.
    NWTask* task = static_cast<NWTask*>(event->sender);
    event->sender = this;
    NWTaskEvent* ev = event;
    if (event->flags & NWFileEvent::kFlagTaskRef)
        task->SendAndDetach(&ev);
    else
        task->Send(&ev);
}

uint32_t NWAsyncFile::Read(NWBuffer* buffer, uint32_t minimum, uint64_t offset, NWTask* task, NWFileEvent* event,
                           uint32_t flags)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    // Example: if the current block has 1000 bytes of room, minimum becomes 1000, and the read
    // completes once those 1000 bytes have arrived.
    if (minimum == 0) {
        uint32_t room = NWBuffer::kBlockSize;
        buffer->GetWritePtr(&room);
        minimum = room;
    }
    event->minimum = minimum;
    event->n = 0;
    event->offset = offset;
    event->buffer = buffer;
    event->result = NW_R_UNEXPECTED;
    event->flags = NWFileEvent::kFlagTaskRef;
    event->m_io = nullptr;
    event->sender = task;
    NWTask* ref;
    task->Attach(&ref);
    m_reads.PushBack(event);
    // Starts a transfer only when no read is out; otherwise the request waits in m_reads until
    // OnReadDone starts it.
    StartReadLocked();
    return (flags & 1) ? uint32_t(NW_R_INPROGRESS) : 0u;
}

void NWAsyncFile::StartReadLocked()
{
    // Serves the front of m_reads while no read is out. A request that cannot start is completed
    // at once and the loop goes on, so one failure does not hold back the queue.
    while (!m_outReads && !m_reads.IsEmpty()) {
        NWFileEvent* ev = m_reads.Front();
        if (!m_handle) {
            CompleteLocked(m_reads, ev, NW_R_CANCELED);
            continue;
        }
        NWFileIoInfo* io = new (std::nothrow) NWFileIoInfo;
        if (!io) {
            CompleteLocked(m_reads, ev, NW_R_NOMEMORY);
            continue;
        }
        uint32_t room = NWBuffer::kBlockSize;
        uint8_t* target = ev->buffer->GetWritePtr(&room);
        // A piece is at most the block's room and never more than is still missing: with minimum
        // 10000, n 8192 and room 4096, len is 1808.
        uint32_t len = std::min(room, ev->minimum - ev->n);
        io->file = this;
        io->event = ev;
        io->kind = NWFileIoInfo::kRead;
        io->length = len;
        io->op.context = io;
        if (m_mgr->m_workers.Port()->StartFileRead(m_handle, &io->op, target, len, ev->offset) != 0) {
            delete io;
            CompleteLocked(m_reads, ev, NW_R_UNEXPECTED);
            continue;
        }
        ev->m_io = io;
        // m_outReads is only 0 or 1, and this keeps the reads of a file in queue order.
        m_outReads = 1;
        ++m_outstanding;
    }
}

void NWAsyncFile::OnReadDone(NWFileIoInfo* io)
{
    NWFileEvent* ev = io->event;
    uint32_t error = io->op.error;
    uint32_t n = static_cast<uint32_t>(io->op.bytes);
    m_outReads = 0;
    --m_outstanding;
    ev->m_io = nullptr;
    delete io;
    if (n > 0) {
        // The bytes already lie at the buffer's write position.
        m_held = n;
        ev->buffer->CommitWrite(n);
        ev->n += n;
        ev->offset += n;
        m_held = 0;
    }
    if (error != 0) {
        // A canceled request ends on its own; any other failure ends every queued read.
        if (error == plat::kErrAborted || (ev->flags & NWFileEvent::kFlagCanceled)) {
            CompleteLocked(m_reads, ev, NW_R_CANCELED);
        } else {
            uint32_t result = MapFileError(error);
            while (NWFileEvent* e = m_reads.Front())
                CompleteLocked(m_reads, e, result);
        }
    } else if (ev->n >= ev->minimum) {
        CompleteLocked(m_reads, ev, 0);
    } else if (ev->flags & NWFileEvent::kFlagCanceled) {
        CompleteLocked(m_reads, ev, NW_R_CANCELED);
    } else if (n == 0) {
        // The end of the file ends this request only: others may read at offsets before it.
        CompleteLocked(m_reads, ev, NW_R_EOF);
    }
    // A request that got some bytes, fewer than minimum, without error or cancel, stays at the
    // front; StartReadLocked then asks for the next piece at its advanced offset.
    StartReadLocked();
}

uint32_t NWAsyncFile::Write(NWBuffer* buffer, uint64_t offset, NWTask* task, NWFileEvent* event)
{
    plat::ScopedLock g(m_lock);
    if (!m_handle)
        return NW_R_CONNREFUSED;
    event->minimum = buffer->GetReadable();
    event->n = 0;
    event->offset = offset;
    event->buffer = buffer;
    event->result = NW_R_UNEXPECTED;
    event->flags = 0;
    event->m_io = nullptr;
    event->sender = task;
    // An empty buffer completes at once with 0. It is pushed first so that CompleteLocked has it
    // to remove, and it takes no task reference, so it goes out with Send.
    if (buffer->GetReadable() == 0) {
        event->flags = 0;
        m_writes.PushBack(event);
        CompleteLocked(m_writes, event, 0);
        return 0;
    }
    // If the start fails, the event is neither queued nor given a task reference, and the caller
    // gets the error in place of an event.
    if (uint32_t r = StartWriteLocked(event))
        return r;
    event->flags |= NWFileEvent::kFlagTaskRef;
    NWTask* ref;
    task->Attach(&ref);
    m_writes.PushBack(event);
    return 0;
}

uint32_t NWAsyncFile::StartWriteLocked(NWFileEvent* event)
{
    uint32_t len = 0;
    // Each pass sends one chunk as ReadChunk returns it, at the request's current offset.
    const uint8_t* p = event->buffer->ReadChunk(0xFFFFFFFF, &len);
    if (!p || len == 0)
        return NW_R_UNEXPECTED;
    NWFileIoInfo* io = new (std::nothrow) NWFileIoInfo;
    if (!io)
        return NW_R_NOMEMORY;
    io->file = this;
    io->event = event;
    io->kind = NWFileIoInfo::kWrite;
    io->length = len;
    io->op.context = io;
    if (m_mgr->m_workers.Port()->StartFileWrite(m_handle, &io->op, p, len, event->offset) != 0) {
        delete io;
        return NW_R_UNEXPECTED;
    }
    event->m_io = io;
    // m_outWrites counts writes in flight, which may be several at once because Write starts each
    // one without waiting.
    ++m_outWrites;
    ++m_outstanding;
    return 0;
}

void NWAsyncFile::OnWriteDone(NWFileIoInfo* io)
{
    NWFileEvent* ev = io->event;
    uint32_t error = io->op.error;
    uint32_t n = static_cast<uint32_t>(io->op.bytes);
    --m_outWrites;
    --m_outstanding;
    ev->m_io = nullptr;
    delete io;
    ev->n += n;
    ev->offset += n;
    if (error != 0) {
        CompleteLocked(m_writes, ev, (ev->flags & NWFileEvent::kFlagCanceled) ? uint32_t(NW_R_CANCELED)
                                                                               : MapFileError(error));
        return;
    }
    // More readable bytes are written at the advanced offset while the file is open and the
    // request is not canceled; a restart that fails ends the request with NW_R_IOERROR.
    if (ev->buffer->GetReadable() > 0 && m_handle && !(ev->flags & NWFileEvent::kFlagCanceled)) {
        if (StartWriteLocked(ev) == 0)
            return;
        CompleteLocked(m_writes, ev, NW_R_IOERROR);
        return;
    }
    // Here either the buffer is drained, which gives 0, or the file closed or the request was
    // canceled with bytes left, which gives NW_R_CANCELED.
    CompleteLocked(m_writes, ev, ev->buffer->GetReadable() == 0 ? 0u : uint32_t(NW_R_CANCELED));
}

void NWAsyncFile::CancelRequests(NWTask* task, uint32_t mask)
{
    bool free;
    {
        plat::ScopedLock g(m_lock);
        plat::CompletionPort* port = m_mgr->m_workers.Port();
        // Bit 0 of mask selects reads and bit 1 writes, the values of NW_AFILE_CANCEL_READ and
        // NW_AFILE_CANCEL_WRITE.
        for (int kind = 0; kind < 2; ++kind) {
            if (!(mask & (1u << kind)))
                continue;
            TNodeList<NWFileEvent>& list = kind == 0 ? m_reads : m_writes;
            for (NWFileEvent* ev = list.Front(); ev;) {
                // next is read first because CompleteLocked unlinks ev from the list.
                NWFileEvent* next = list.NextOf(ev);
                if (!task || ev->sender == task) {
                    if (ev->m_io) {
                        // Its transfer is in flight: it ends when that returns (at once if the port can
                        // still take it back).
                        ev->flags |= NWFileEvent::kFlagCanceled;
                        port->Cancel(&ev->m_io->op);
                    } else {
                        CompleteLocked(list, ev, NW_R_CANCELED);
                    }
                }
                ev = next;
            }
        }
        // Canceling after the last Close can leave the file idle, so it may be freed here.
        free = ShouldFreeLocked();
    }
    if (free)
        Free();
}

// Runs on a worker thread; the done handlers and ShouldFreeLocked run under m_lock.
void NWAsyncFile::OnCompletion(NWFileIoInfo* io)
{
    bool free;
    {
        plat::ScopedLock g(m_lock);
        if (io->kind == NWFileIoInfo::kRead)
            OnReadDone(io);
        else
            OnWriteDone(io);
        free = ShouldFreeLocked();
    }
    if (free)
        Free();
}

// ---- manager ----

NWAsyncFileMgr::NWAsyncFileMgr()
    : NWMagic(NW_MAGIC_IOMGR), m_exiting(false), m_live(0)
{
}

NWAsyncFileMgr::~NWAsyncFileMgr() = default;

uint32_t NWAsyncFileMgr::Start(uint32_t flag)
{
    if (flag != 0)
        return NW_R_NOTIMPLEMENTED;
    m_workers.Start(false, &NWAsyncFileMgr::_IOCPWorker, this, "NWAsyncFile", "NW::NWAsyncFileMgr::Start");
    return 0;
}

void NWAsyncFileMgr::Destroy(NWAsyncFileMgr** manager)
{
    NWAsyncFileMgr* m = *manager;
    *manager = nullptr;
    if (!m)
        return;
    NWTaskMgr::ReleaseKeptTasks();
    {
        std::unique_lock<plat::CriticalSection> lk(m->m_lock);
        // Leave signals m_empty when the last file goes. The workers stop only after that, so no
        // live file is left waiting on a completion.
        m->m_empty.wait(lk, [m] { return m->m_files.IsEmpty(); });
        m->m_exiting = true;
    }
    m->m_workers.Stop();
    delete m;
}

uint32_t NWAsyncFileMgr::GetLiveCount()
{
    plat::ScopedLock g(m_lock);
    return m_live;
}

void NWAsyncFileMgr::Join(NWAsyncFile* file)
{
    plat::ScopedLock g(m_lock);
    m_files.PushBack(file);
    ++m_live;
}

void NWAsyncFileMgr::Leave(NWAsyncFile* file)
{
    plat::ScopedLock g(m_lock);
    // Unlinks the file from m_files; m_live drops with it.
    NWNodeList::Remove(file);
    --m_live;
    if (m_files.IsEmpty())
        m_empty.notify_all();
}

void NWAsyncFileMgr::_IOCPWorker(void* argument)
{
    NWAsyncFileMgr* m = static_cast<NWAsyncFileMgr*>(argument);
    // Each operation's context is the NWFileIoInfo set when its transfer started. The loop ends
    // when Dequeue returns null, and a throwing completion is logged without stopping the worker.
    while (plat::IoOp* op = m->m_workers.Port()->Dequeue()) {
        NWFileIoInfo* io = static_cast<NWFileIoInfo*>(op->context);
        try {
            io->file->OnCompletion(io);
        } catch (...) {
            NWLogError("NWAsyncFile", __LINE__, "NW::NWAsyncFileMgr::_IOCPWorker", "%s", "Unexpected error occured!");
        }
    }
}

}  // namespace NW
