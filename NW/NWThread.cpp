#include "NW/NWThread.h"

#include <mutex>

#include "platform/Error.h"
#include "platform/System.h"

namespace NW {

namespace {

thread_local NWThread* t_record = nullptr;

// The record of a thread adopted by Initialize (the host's thread that loaded the library), freed when
// that thread ends: a worker thread of the host may load the library and end long before the process.
struct AdoptedRecord {
    NWThread* record = nullptr;
    ~AdoptedRecord() {
        // Gone already when the thread left by Exit (the record is a detached one).
        if (!record || t_record != record)
            return;
        t_record = nullptr;
        delete record;
    }
};
thread_local AdoptedRecord t_adopted;

struct ArmedHooks {
    NWIdleWork::Hook hooks[NWIdleWork::kMaxHooks] = {};
    uint32_t count = 0;
};
constinit thread_local ArmedHooks t_armed;

// Process-wide state; never destroyed (worker threads may outlive static destructors).
struct ThreadGlobals {
    NWCriticalSection sequenceLock;
    uint32_t nextSequence = 0;
    NWCriticalSection lentLock;
    _Internal_NWThread_Dummy* lentFree = nullptr;
};

ThreadGlobals& Globals()
{
    static ThreadGlobals* s_globals = new ThreadGlobals;
    return *s_globals;
}

uint32_t NextSequence()
{
    ThreadGlobals& g = Globals();
    NWLockGuard guard(g.sequenceLock);
    return g.nextSequence++;
}

std::once_flag g_initOnce;

// The loading thread gets its record before main runs.
[[maybe_unused]] const bool g_initialized = (NWThread::Initialize(), true);

}  // namespace

NWSemaphore NWCreateSemaphore(uint32_t initialCount)
{
    NWSemaphore sem = new (std::nothrow) plat::Semaphore(initialCount, 0x7FFFFFFF);
    if (!sem)
        throw NWThreadFatal(plat::kErrNoMemory);
    return sem;
}

void NWReleaseSemaphore(NWSemaphore sem)
{
    if (!sem) {
        throw NWThreadFatal(plat::kErrInvalid);
    }
    if (!sem->Release(1))
        throw NWThreadFatal(plat::GetLastError());
}

void NWCloseHandle(NWSemaphore sem) { delete sem; }

NWThread::NWThread(Procedure procedure, void* arg, int priority)
    : m_priority(priority), m_sequence(NextSequence()), m_procedure(procedure), m_arg(arg), m_detached(false)
{
    m_waitSem = NWCreateSemaphore(0);
}

NWThread::NWThread(Function function, void* arg, int priority)
    : m_priority(priority), m_sequence(NextSequence()), m_function(function), m_arg(arg), m_detached(false)
{
    m_waitSem = NWCreateSemaphore(0);
}

NWThread::NWThread(void* arg, int priority)
    : m_priority(priority), m_sequence(NextSequence()), m_arg(arg), m_detached(true)
{
    m_waitSem = NWCreateSemaphore(0);
}

NWThread::NWThread(LentTag) : NWThread(nullptr, plat::kPriorityAboveNormal)
{
    m_lent = true;
}

_Internal_NWThread_Dummy::_Internal_NWThread_Dummy() : NWThread(LentTag{}) {}

NWThread::~NWThread()
{
    delete m_handle;
    NWCloseHandle(m_waitSem);
}

int NWThread::GetState()
{
    NWLockGuard guard(m_lock);
    return m_state;
}

void NWThread::Start()
{
    NWLockGuard guard(m_lock);
    if (m_state != kCreated)
        throw NWThreadInvalid();
    plat::Thread* handle = new plat::Thread;
    if (!handle->Create(&NWThread::Entry, this, m_priority)) {
        uint32_t code = plat::GetLastError();
        delete handle;
        throw NWThreadFatal(code);
    }
    m_handle = handle;
    if (m_detached)
        m_handle->Detach();
    // The entry cannot finish (and a detached record cannot delete itself) before the state is 1:
    // its last step takes this lock.
    m_state = kStarted;
    m_handle->Resume();
}

void NWThread::Join(uint32_t* exitCode)
{
    {
        NWLockGuard guard(m_lock);
        if ((m_state != kStarted && m_state != kEnded) || m_detached || !m_handle || t_record == this ||
            m_threadId.load() == plat::CurrentThreadId())
            throw NWThreadInvalid();
    }
    if (!m_handle->Join())
        throw NWThreadFatal(plat::GetLastError());
    if (exitCode)
        *exitCode = m_exitCode;
    delete this;
}

void NWThread::Finish(uint32_t code)
{
    m_lock.Enter();
    m_state = kEnded;
    if (m_detached) {
        // Leave the lock before the record (and the lock in it) goes away.
        m_lock.Leave();
        if (t_record == this)
            t_record = nullptr;
        delete this;
        return;
    }
    m_exitCode = code;
    m_lock.Leave();
}

void NWThread::Exit(uint32_t code)
{
    NWThread* record = t_record;
    if (record && !record->m_lent)
        record->Finish(code);
    plat::ExitCurrentThread();
}

void NWThread::Entry(void* p)
{
    NWThread* record = static_cast<NWThread*>(p);
    t_record = record;
    record->m_threadId.store(plat::CurrentThreadId());
    if (record->m_procedure) {
        record->m_procedure(record->m_arg);
        record->Finish(0);
    } else if (record->m_function) {
        record->Finish(record->m_function(record->m_arg));
    } else if (record->m_detached) {
        record->Run(record->m_arg);
        record->Finish(0);
    } else {
        record->Finish(record->RunWithResult(record->m_arg));
    }
}

void NWThread::Initialize()
{
    std::call_once(g_initOnce, [] {
        Globals();
        // Before the library starts a thread of its own: its workers share a few arenas of the C heap
        // instead of each keeping one, with what it freed last, for the life of the process.
        plat::BoundHeapArenas(NWHeapArenaBound());
        if (t_record)
            return;
        NWThread* self = new NWThread(nullptr, plat::kPriorityNormal);
        self->m_state = kStarted;
        self->m_threadId.store(plat::CurrentThreadId());
        // The adopted thread is the host's: its priority stays what the host gave it.
        t_record = self;
        t_adopted.record = self;
    });
}

NWThread* NWThread::Current()
{
    Initialize();
    if (t_record)
        return t_record;
    ThreadGlobals& g = Globals();
    {
        NWLockGuard guard(g.lentLock);
        if (_Internal_NWThread_Dummy* d = g.lentFree) {
            g.lentFree = d->m_next;
            d->m_next = nullptr;
            return d;
        }
    }
    return new _Internal_NWThread_Dummy;
}

void NWThread::GiveBack(NWThread* record)
{
    if (!record || !record->m_lent)
        return;
    auto* d = static_cast<_Internal_NWThread_Dummy*>(record);
    ThreadGlobals& g = Globals();
    NWLockGuard guard(g.lentLock);
    d->m_next = g.lentFree;
    g.lentFree = d;
}

void NWIdleWork::Arm(Hook hook)
{
    ArmedHooks& armed = t_armed;
    for (uint32_t i = 0; i < armed.count; ++i)
        if (armed.hooks[i] == hook)
            return;
    if (armed.count == kMaxHooks) {
        hook();
        return;
    }
    armed.hooks[armed.count++] = hook;
}

void NWIdleWork::RunArmed()
{
    ArmedHooks& armed = t_armed;
    const uint32_t n = armed.count;
    if (n == 0)
        return;
    Hook hooks[kMaxHooks];
    for (uint32_t i = 0; i < n; ++i)
        hooks[i] = armed.hooks[i];
    armed.count = 0;
    for (uint32_t i = 0; i < n; ++i)
        hooks[i]();
}

bool NWIdleWork::IsArmed() { return t_armed.count != 0; }

}  // namespace NW
