/*
 * A registry of named options held in a string hash table, each item owning one NWFVar value and a
 * list of listeners. NWOptions::m_lock guards the table and is held while an item's SetValue calls
 * listeners. Each item's own lock guards its value and listener list. Setters hand over ownership
 * of the value they pass, while getters return clones the caller deletes; the typed Get helpers do
 * that deletion themselves.
 */
#include "NW/NWOptions.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "NW/NWResult.h"
#include "NW/NWStrHashTable.h"

namespace NW {

NW_FIXED_ALLOC_REGISTER(NWOptionItem);
NW_FIXED_ALLOC_REGISTER(NWOptions);

// ---- NWOptionItem ----

NWOptionItem::NWOptionItem(const NWPString& name) : m_name(name) {}

// Frees the value and both node lists (active and cached); the listener objects themselves are not
// deleted.
NWOptionItem::~NWOptionItem() {
    delete m_value;
    while (m_first) {
        ListenerNode* n = m_first;
        m_first = n->next;
        delete n;
    }
    while (m_cache) {
        ListenerNode* n = m_cache;
        m_cache = n->next;
        delete n;
    }
}

NWOptionItem::ListenerNode* NWOptionItem::NewNode() {
    if (m_cache) {
        ListenerNode* n = m_cache;
        m_cache = n->next;
        --m_cacheCount;
        return n;
    }
    return new ListenerNode;
}

void NWOptionItem::FreeNode(ListenerNode* node) {
    // The recycled-node cache is capped at kMaxCachedNodes; beyond that freed nodes go back to the
    // heap.
    if (m_cacheCount >= kMaxCachedNodes) {
        delete node;
        return;
    }
    node->next = m_cache;
    m_cache = node;
    ++m_cacheCount;
}

// A null prev means node was first, so m_first moves; a null next means it was last, so m_last
// moves.
void NWOptionItem::Unlink(ListenerNode* node) {
    (node->prev ? node->prev->next : m_first) = node->next;
    (node->next ? node->next->prev : m_last) = node->prev;
    --m_count;
    FreeNode(node);
}

// Takes ownership of value; passing the pointer already stored keeps it rather than deleting it.
// Listeners and the name are copied under the item lock, and one clone is made only when there is
// a listener to receive it.
uint32_t NWOptionItem::SetValue(NWFVar* value) {
    if (value == nullptr)
        return NW_R_INVALIDARGS;
    std::vector<NWOptionListener*> snapshot;
    NWFVar* clone = nullptr;
    NWPString name;
    {
        plat::ScopedLock lock(m_lock);
        if (value != m_value) {
            delete m_value;
            m_value = value;
        }
        snapshot.reserve(m_count);
        for (ListenerNode* n = m_first; n; n = n->next)
            snapshot.push_back(n->listener);
        name.Assign(m_name.c_str());
        if (!snapshot.empty())
            clone = value->Clone();
    }
    // Outside the item lock: a listener may read options, and each gets a copy of its own.
    for (NWOptionListener* listener : snapshot) {
        // Each listener receives a separate clone; if the first clone could not be made, every
        // listener is passed null.
        NWFVar* copy = clone ? clone->Clone() : nullptr;
        listener->OnOptionChanged(name, copy);
    }
    // Only the intermediate clone is deleted; value itself stays with the item.
    delete clone;
    return NW_R_SUCCESS;
}

NWFVar* NWOptionItem::CloneValue() {
    plat::ScopedLock lock(m_lock);
    return m_value ? m_value->Clone() : nullptr;
}

uint32_t NWOptionItem::AddListener(NWOptionListener* listener) {
    if (listener == nullptr)
        return NW_R_INVALIDARGS;
    plat::ScopedLock lock(m_lock);
    // Earlier entries for the same listener are dropped first, so it appears once and moves to the
    // end: with A, B, C registered, adding A gives B, C, A.
    for (ListenerNode* n = m_first; n;) {
        ListenerNode* next = n->next;
        if (n->listener == listener)
            Unlink(n);
        n = next;
    }
    ListenerNode* node = NewNode();
    node->listener = listener;
    node->next = nullptr;
    node->prev = m_last;
    (m_last ? m_last->next : m_first) = node;
    m_last = node;
    ++m_count;
    return NW_R_SUCCESS;
}

bool NWOptionItem::RemoveListener(NWOptionListener* listener) {
    plat::ScopedLock lock(m_lock);
    bool removed = false;
    // Every matching entry is removed, not just the first.
    for (ListenerNode* n = m_first; n;) {
        ListenerNode* next = n->next;
        if (n->listener == listener) {
            Unlink(n);
            removed = true;
        }
        n = next;
    }
    return removed;
}

uint32_t NWOptionItem::GetListenerCount() {
    plat::ScopedLock lock(m_lock);
    return m_count;
}

// ---- NWOptions ----

struct NWOptions::Table {
    NWStrHashTable items;  // name -> NWOptionItem*
};

NWOptions::NWOptions() : m_table(new Table) {}

NWOptions::~NWOptions() {
    Clear();
    delete m_table;
}

NWOptions& NWOptions::Instance() {
    // Built once, by whichever thread comes first; never destroyed, since worker threads may still
    // read options while static destructors run.
    static NWOptions* instance = new NWOptions;
    return *instance;
}

NWOptionItem* NWOptions::FindItem(const char* name) {
    void* item = nullptr;
    // No locking here or in GetItem: callers hold m_lock.
    if (name == nullptr || *name == '\0' || !m_table->items.Find(&item, name))
        return nullptr;
    return static_cast<NWOptionItem*>(item);
}

NWOptionItem* NWOptions::GetItem(const char* name) {
    if (name == nullptr || *name == '\0')
        return nullptr;
    if (NWOptionItem* item = FindItem(name))
        return item;
    try {
        void** cell = m_table->items.Insert(name);
        // Both a null cell and the table's dummy cell count as failure.
        if (cell == nullptr || cell == NWStrHashTable::DummyCell())
            return nullptr;
        NWOptionItem* item = new NWOptionItem(NWPString(name));
        *cell = item;
        return item;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NWFVar* NWOptions::GetValue(const char* name) {
    plat::ScopedLock lock(m_lock);
    NWOptionItem* item = FindItem(name);
    return item ? item->CloneValue() : nullptr;
}

uint32_t NWOptions::SetValue(const char* name, NWFVar* value) {
    // Every failure path deletes value, so the caller gives up ownership whether or not the call
    // succeeds.
    if (name == nullptr || *name == '\0' || value == nullptr) {
        delete value;
        return NW_R_INVALIDARGS;
    }
    plat::ScopedLock lock(m_lock);
    NWOptionItem* item = GetItem(name);
    if (item == nullptr) {
        delete value;
        return NW_R_NOMEMORY;
    }
    // The item's only failure is a null value, rejected above. Listeners run inside this call
    // while m_lock is held.
    item->SetValue(value);
    return NW_R_SUCCESS;
}

uint32_t NWOptions::SetInt(const char* name, int32_t value) {
    if (name == nullptr || *name == '\0')
        return NW_R_INVALIDARGS;
    NWFVar* v = NWFVar::Create(NWF_INT);
    if (v == nullptr)
        return NW_R_NOMEMORY;
    // The int is stored as its 32-bit pattern; VarToInt casts back through int32_t, so -5 becomes
    // 0xFFFFFFFB and reads back as -5.
    static_cast<NWFInt*>(v)->m_value = uint32_t(value);
    return SetValue(name, v);
}

uint32_t NWOptions::SetBool(const char* name, bool value) {
    if (name == nullptr || *name == '\0')
        return NW_R_INVALIDARGS;
    // A bool is carried by the variable's type alone, NWF_TRUE or NWF_FALSE, with no payload.
    NWFVar* v = NWFVar::Create(value ? NWF_TRUE : NWF_FALSE);
    if (v == nullptr)
        return NW_R_NOMEMORY;
    return SetValue(name, v);
}

uint32_t NWOptions::SetString(const char* name, const char* value) {
    if (name == nullptr || *name == '\0')
        return NW_R_INVALIDARGS;
    NWFVar* v = NWFVar::Create(NWF_STRING);
    if (v == nullptr)
        return NW_R_NOMEMORY;
    // A null string is stored as an empty one.
    static_cast<NWFString*>(v)->m_value.Assign(value ? value : "");
    return SetValue(name, v);
}

uint32_t NWOptions::AddListener(const char* name, NWOptionListener* listener) {
    plat::ScopedLock lock(m_lock);
    NWOptionItem* item = FindItem(name);
    // Listeners attach only to options that already exist: one never set gives NW_R_NOTBOUND.
    if (item == nullptr)
        return NW_R_NOTBOUND;
    return item->AddListener(listener);
}

uint32_t NWOptions::RemoveListener(const char* name, NWOptionListener* listener) {
    // The registry lock is the one a setter holds while it calls listeners: once this returns, no
    // call to the removed listener is running or will start.
    plat::ScopedLock lock(m_lock);
    NWOptionItem* item = FindItem(name);
    if (item == nullptr || !item->RemoveListener(listener))
        return NW_R_NOTFOUND;
    return NW_R_SUCCESS;
}

// Detaches listener from every option, for example before the listener is destroyed.
void NWOptions::RemoveListener(NWOptionListener* listener) {
    plat::ScopedLock lock(m_lock);
    for (auto pos = m_table->items.Begin(); pos != NWStrHashTable::End(); pos = m_table->items.Next(pos))
        static_cast<NWOptionItem*>(NWStrHashTable::ValueAt(pos))->RemoveListener(listener);
}

bool NWOptions::VarToInt(const NWFVar* var, int64_t* value) {
    if (auto* i = dynamic_cast<const NWFInt*>(var)) {
        *value = int32_t(i->m_value);
        return true;
    }
    // The literal 9223372036854775807.0 rounds to 2^63 as a double, so the test catches every
    // value too large for int64_t. For example, 1e19 gives the maximum, -1e19 the minimum, and 3.9
    // truncates toward zero to 3.
    if (auto* d = dynamic_cast<const NWFDouble*>(var)) {
        // Values set from outside may be NaN or beyond 64 bits: clamp rather than convert undefined.
        double x = d->m_value;
        *value = std::isnan(x) ? 0
                 : x >= 9223372036854775807.0  ? std::numeric_limits<int64_t>::max()
                 : x <= -9223372036854775808.0 ? std::numeric_limits<int64_t>::min()
                                               : int64_t(x);
        return true;
    }
    return false;
}

bool NWOptions::GetInt(const char* name, int64_t* value) {
    NWFVar* v = GetValue(name);
    const bool ok = VarToInt(v, value);
    delete v;
    return ok;
}

bool NWOptions::GetDouble(const char* name, double* value) {
    NWFVar* v = GetValue(name);
    bool ok = false;
    if (auto* i = dynamic_cast<NWFInt*>(v)) {
        *value = double(i->m_value);
        ok = true;
    } else if (auto* d = dynamic_cast<NWFDouble*>(v)) {
        *value = d->m_value;
        ok = true;
    }
    delete v;
    return ok;
}

bool NWOptions::GetBool(const char* name, bool* value) {
    NWFVar* v = GetValue(name);
    // Only the true and false types count; an int option is not read as a bool.
    bool ok = v && (v->GetType() == NWF_TRUE || v->GetType() == NWF_FALSE);
    if (ok)
        *value = v->GetType() == NWF_TRUE;
    delete v;
    return ok;
}

bool NWOptions::GetString(const char* name, NWPString* value) {
    NWFVar* v = GetValue(name);
    // A value of any other type leaves *value untouched and returns false.
    auto* s = dynamic_cast<NWFString*>(v);
    if (s)
        value->Assign(s->m_value.c_str(), s->m_value.length());
    delete v;
    return s != nullptr;
}

void NWOptions::Clear() {
    plat::ScopedLock lock(m_lock);
    // Deleting each item frees its value and listener nodes; the table is emptied afterwards so no
    // entry points at a deleted item.
    for (auto pos = m_table->items.Begin(); pos != NWStrHashTable::End(); pos = m_table->items.Next(pos))
        delete static_cast<NWOptionItem*>(NWStrHashTable::ValueAt(pos));
    m_table->items.Clear();
}

}  // namespace NW
