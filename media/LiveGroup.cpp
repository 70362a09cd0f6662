#include "media/LiveGroup.h"

#include <algorithm>
#include <new>
#include <thread>

#include "NW/NWResult.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"
#include "media/PacketHolder.h"
#include "media/PublishPipe.h"

namespace RTMP {

namespace {

constexpr uint32_t kEventRun = 0x4C47;  // LG

// The run of a posted group: it owns the group reference the post took, and drops it whether it runs
// or is freed unrun (a task manager going away frees what is still queued).
class GroupRunEvent : public NW::NWTaskEvent {
public:
    explicit GroupRunEvent(LiveGroup* group) : NW::NWTaskEvent(nullptr, kEventRun, &GroupRunEvent::Act, group) {}
    ~GroupRunEvent() override {
        if (argument)
            static_cast<LiveGroup*>(argument)->Release();
    }
    static void Act(NW::NWTask*, NW::NWTaskEvent* event) {
        static_cast<LiveGroup*>(event->argument)->Run();
        event->Free();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// LiveGroup

LiveGroup::LiveGroup(LiveExecutor* executor, uint32_t slot) : m_executor(executor), m_slot(slot) {}

LiveGroup::~LiveGroup() {
    for (const Item& item : m_queue)
        if (item.wrapper)
            item.wrapper->Release();
    while (m_members.PopFront()) {
    }
}

void LiveGroup::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void LiveGroup::Push(PPacketWrapper* wrapper, uint32_t kind, uint32_t flags, uint32_t codecFlags,
                     Subscriber* target) {
    _Push({wrapper, target, kind, flags, codecFlags});
}

void LiveGroup::PushJoin(Subscriber* subscriber) {
    _Push({nullptr, subscriber, 0, 0, 0});
}

void LiveGroup::_Push(const Item& item) {
    bool post;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        try {
            m_queue.push_back(item);
        } catch (...) {
            if (item.wrapper)
                item.wrapper->Release();
            return;
        }
        post = !m_posted;
        m_posted = true;
    }
    if (post) {
        AddRef();
        m_executor->Post(m_slot, this);
    }
}

void LiveGroup::Run() {
    std::lock_guard<std::mutex> walk(m_walkLock);
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        // A push from here on posts the group again.
        m_posted = false;
    }
    _WalkPending();
}

bool LiveGroup::BeginHeld() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    if (m_posted || !m_queue.empty())
        return false;
    // Marked posted, so the pushes that follow do not post; RunHeld ends it.
    m_posted = true;
    return true;
}

void LiveGroup::RunHeld() {
    std::unique_lock<std::mutex> walk(m_walkLock, std::try_to_lock);
    if (!walk.owns_lock()) {
        // A sweep is walking the members: the executor walks the start after it, as for any push.
        AddRef();
        m_executor->Post(m_slot, this);
        return;
    }
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        m_posted = false;
    }
    _WalkPending();
}

void LiveGroup::_WalkPending() {
    // The batch keeps its capacity: a busy group allocates nothing per walk.
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        m_batch.swap(m_queue);
    }
    for (const Item& item : m_batch)
        _Walk(item);
    m_batch.clear();
}

void LiveGroup::_Walk(const Item& item) {
    if (!item.wrapper) {
        // A join: every packet queued from here on reaches the subscriber.
        m_members.PushBack(item.target);
        return;
    }
    if (item.target) {
        item.target->_Deliver(item.wrapper, item.kind);
        return;
    }
    const int32_t count = int32_t(m_members.GetCount());
    if (count == 0) {
        item.wrapper->Release();
        return;
    }
    // One count for the whole group instead of one atomic operation per member.
    item.wrapper->AddRef(count);
    int32_t used = 0;
    const bool video = (item.flags & kVideo) != 0 && item.kind == LIVE_MEDIA;
    for (Subscriber* member : m_members) {
        if (video && !member->m_videoStarted) {
            // Started on audio before any video was known: its video begins at a keyframe.
            if (!(item.flags & kKeyframe))
                continue;
            member->m_videoStarted = true;
            member->m_mode.store(item.codecFlags);
        }
        ++used;
        member->_Deliver(item.wrapper, item.kind);
    }
    item.wrapper->ReleaseRefs(count - used);
    item.wrapper->Release();
}

void LiveGroup::Sweep() {
    std::lock_guard<std::mutex> walk(m_walkLock);
    for (Subscriber* member : m_members)
        if (member->m_gather.load(std::memory_order_relaxed))
            member->WakeGathered();
}

void LiveGroup::Flush(NW::TNodeList<Subscriber>* detachTo) {
    std::lock_guard<std::mutex> walk(m_walkLock);
    _WalkPending();
    for (Subscriber* member : m_members)
        member->WakeGathered();
    if (detachTo)
        while (Subscriber* member = m_members.PopFront())
            detachTo->PushBack(member);
}

void LiveGroup::NotifyGone() {
    std::lock_guard<std::mutex> walk(m_walkLock);
    for (Subscriber* member : m_members)
        if (member->m_sink)
            member->m_sink->OnPublisherGone();
}

void LiveGroup::Remove(Subscriber* subscriber) {
    std::lock_guard<std::mutex> walk(m_walkLock);
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        auto gone = std::remove_if(m_queue.begin(), m_queue.end(), [&](const Item& item) {
            if (item.target != subscriber)
                return false;
            if (item.wrapper)
                item.wrapper->Release();
            return true;
        });
        m_queue.erase(gone, m_queue.end());
    }
    if (subscriber->List() == &m_members)
        NW::NWNodeList::Remove(subscriber);
}

// ---------------------------------------------------------------------------------------------------
// TaskLiveExecutor

TaskLiveExecutor::TaskLiveExecutor() = default;

TaskLiveExecutor::~TaskLiveExecutor() {
    _Stop();
}

uint32_t TaskLiveExecutor::Start(uint32_t threads) {
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
    m_taskMgr = new (std::nothrow) NW::NWTaskMgr;
    if (!m_taskMgr)
        return NW::NW_R_NOMEMORY;
    uint32_t result = m_taskMgr->Start(threads, 0, 1);
    if (result == 0)
        result = NW::NWTimerMgr::Create(&m_timerMgr);
    for (uint32_t i = 0; result == 0 && i < threads; ++i) {
        auto* slot = new (std::nothrow) Slot;
        auto* task = new (std::nothrow) NW::NWTask;
        if (!slot || !task) {
            delete slot;
            delete task;
            result = NW::NW_R_NOMEMORY;
            break;
        }
        // One event a turn: the players a walk or a sweep readies are handed to this worker only when
        // its turn ends with that event, and then it writes to them itself, with no wake-up elsewhere.
        result = task->Create(m_taskMgr, 1);
        if (result != 0) {
            delete task;
            delete slot;
            break;
        }
        task->SetName("LiveGroup", slot);
        // Groups are walked in parallel on their own workers, never on the publisher's.
        task->SetKeepable(false);
        slot->task = task;
        m_slots.push_back(slot);
    }
    if (result != 0)
        _Stop();
    return result;
}

void TaskLiveExecutor::_Stop() {
    for (Slot* slot : m_slots)
        if (slot->timer)
            NW::NWTimer::Detach(&slot->timer);
    if (m_timerMgr)
        NW::NWTimerMgr::Destroy(&m_timerMgr);
    for (Slot* slot : m_slots)
        NW::NWTask::Detach(&slot->task);
    // Runs still queued are freed unrun, each dropping its group reference.
    if (m_taskMgr)
        NW::NWTaskMgr::Destroy(&m_taskMgr);
    for (Slot* slot : m_slots)
        delete slot;
    m_slots.clear();
}

void TaskLiveExecutor::Post(uint32_t slot, LiveGroup* group) {
    NW::NWTaskEvent* event = new (std::nothrow) GroupRunEvent(group);
    if (!event) {
        // Without memory the batch runs here, under the pipe's lock: late rather than never.
        group->Run();
        group->Release();
        return;
    }
    m_slots[slot % m_slots.size()]->task->Send(&event);
}

void TaskLiveExecutor::AddTicked(uint32_t index, LiveGroup* group) {
    Slot* slot = m_slots[index % m_slots.size()];
    std::lock_guard<std::mutex> lock(slot->lock);
    slot->ticked.push_back(group);
    if (slot->timer)
        return;
    // The sweep of a slot starts with its first group and stays: an idle tick costs a wake-up only.
    auto* timer = new (std::nothrow) NW::NWTimer;
    if (!timer)
        return;
    NW::NWInterval interval;
    NW::nw_interval_set(&interval, 0, Subscriber::kGatherMs * 1000000u);
    auto tick = [](NW::NWTask*, NW::NWTaskEvent* event) {
        auto* slot = static_cast<Slot*>(event->argument);
        event->Free();
        std::lock_guard<std::mutex> lock(slot->lock);
        for (LiveGroup* each : slot->ticked)
            each->Sweep();
    };
    if (timer->Create(m_timerMgr, NW::NW_TIMER_TICKER, nullptr, &interval, slot->task, tick, slot) != 0) {
        delete timer;
        return;
    }
    slot->timer = timer;
}

void TaskLiveExecutor::RemoveTicked(uint32_t index, LiveGroup* group) {
    Slot* slot = m_slots[index % m_slots.size()];
    std::lock_guard<std::mutex> lock(slot->lock);
    auto found = std::find(slot->ticked.begin(), slot->ticked.end(), group);
    if (found != slot->ticked.end())
        slot->ticked.erase(found);
}

}  // namespace RTMP
