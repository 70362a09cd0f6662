/*
 * An open-addressing map from int32 keys to void* values. Each table has a 2-bit state per slot (0
 * empty, 1 occupied, 2 deleted) and an array of cells. Lookups start at the key's low bits and
 * step backwards by an odd, key-dependent stride, so every slot of the power-of-two table is
 * reachable. The table grows past 4/5 occupancy and shrinks below 1/4; each resize rebuilds into
 * the pool not holding the current table and flips m_whichPool. Values removed through EraseKey or
 * Clear go to the deleter.
 */
#include "NW/TPoolMap.h"

#include "NW/NWResult.h"

namespace NW {

namespace {
// Cells are 16 bytes: 2^30 of them is already far beyond any table this system keeps.
constexpr uint32_t kMaxExponent = 30;
}  // namespace

// No table yet: a null m_states marks the "no table" state that Find and Insert check.
NWPoolMap::NWPoolMap(Deleter deleter)
    : m_whichPool(0), m_exp(kMinExponent), m_states(nullptr), m_occupied(0), m_deleted(0), m_cells(nullptr),
      m_dummy(nullptr), m_resetMark(0), m_deleter(deleter) {
    // The pools and the table come with the first insert: many maps of a connection stay empty for life.
}

// Clear hands every stored value to the deleter before the pools go.
NWPoolMap::~NWPoolMap() {
    if (m_states != nullptr)
        Clear();
    m_poolB.Release();
    m_poolA.Release();
}

// Keeps the low exp bits: key -1 with exp 4 gives slot 15.
uint32_t NWPoolMap::HomeSlot(int32_t key, uint32_t exp) {
    return static_cast<uint32_t>(key) & ((uint32_t(1) << exp) - 1);
}

// The final OR makes the step odd, hence coprime with the table size. Key 3, exp 4: 111/7 = 15, +5
// = 20, &15 = 4, |1 = 5.
uint32_t NWPoolMap::ProbeStep(int32_t key, uint32_t exp) {
    // k * 37 wraps around as unsigned (a signed overflow would be undefined); the division by 7 then
    // works on the signed result and truncates toward zero.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(key) * 37u);
    const int32_t mixed = product / 7 + 5;
    return (static_cast<uint32_t>(mixed) & ((uint32_t(1) << exp) - 1)) | 1u;
}

// Four slots per byte: index 6 lives in byte 1 at bits 4 and 5.
void NWPoolMap::SetState(uint8_t* states, uint32_t index, int state) {
    const int shift = int(index & 3) * 2;
    uint8_t& b = states[index >> 2];
    b = uint8_t((b & ~(3 << shift)) | (state << shift));
}

void NWPoolMap::AllocArrays(StackMemPool& pool, uint32_t exp, uint8_t** states, Cell** cells) {
    const uint32_t slots = uint32_t(1) << exp;
    *states = static_cast<uint8_t*>(pool.CAlloc(slots / 4));
    *cells = static_cast<Cell*>(pool.CAllocArray(slots, sizeof(Cell)));
}

// Stored values are not passed to the deleter here; callers that own values run it first.
void NWPoolMap::Reset() {
    m_occupied = 0;
    m_deleted = 0;
    m_exp = kMinExponent;
    // After ReleasePools the map comes back to life with fresh pools; the second one only once the
    // table first grows or shrinks (a small map never needs it).
    if (!m_poolA)
        NWMemPool::Create(m_poolA);
    m_poolA.Clear();
    m_poolB.Clear();
    AllocArrays(m_poolA, m_exp, &m_states, &m_cells);
    m_whichPool = 0;
    if (m_states == nullptr || m_cells == nullptr)
        throw NWException("TPoolMap::Reset()", "No enough memory.");
}

// kAbsent is returned once an empty slot is reached, since an insert would have stopped there.
// Deleted slots are stepped over. kFull is returned after visiting every slot without finding the
// key.
int NWPoolMap::Find(int32_t key) const {
    if (m_states == nullptr)  // pools released
        return kAbsent;
    const uint32_t mask = Capacity() - 1;
    const uint32_t home = HomeSlot(key, m_exp);
    if (State(m_states, home) == 1 && m_cells[home].key2 == key)
        return int(home);
    const uint32_t step = ProbeStep(key, m_exp);
    uint32_t i = home;
    for (uint32_t n = 0; n <= mask; ++n) {
        const int state = State(m_states, i);
        if (state == 0)
            return kAbsent;
        if (state == 1 && m_cells[i].key2 == key)
            return int(i);
        i = (i - step) & mask;
    }
    return kFull;
}

// Returns the slot's former state: 0 or 2 when it filled a free slot, 1 when it replaced the value
// of an existing key, and -1 when every slot is occupied. It stops at the first deleted slot, so
// callers must rule out a copy further along the chain.
int NWPoolMap::Place(uint8_t* states, Cell* cells, uint32_t exp, int32_t key, void* value) {
    const uint32_t mask = (uint32_t(1) << exp) - 1;
    const uint32_t step = ProbeStep(key, exp);
    uint32_t i = HomeSlot(key, exp);
    for (uint32_t n = 0; n <= mask; ++n) {
        const int state = State(states, i);
        if (state == 1) {
            if (cells[i].key2 == key) {
                cells[i].value = value;
                return 1;
            }
        } else {
            cells[i].key = key;
            cells[i].key2 = key;
            cells[i].value = value;
            SetState(states, i, 1);
            return state;
        }
        i = (i - step) & mask;
    }
    return -1;
}

uint32_t NWPoolMap::Insert(int32_t key, void* value) {
    // A key already present behind a deleted slot would otherwise be stored a second time.
    const int found = Find(key);
    if (found >= 0) {
        m_cells[found].value = value;
        return m_occupied;
    }
    if (m_states == nullptr)
        Reset();
    // With capacity 16 the limit is 12, so the table grows once 13 keys are already stored.
    if (Capacity() * 4 / 5 < m_occupied)
        resize(m_exp + 1);
    int former = Place(m_states, m_cells, m_exp, key, value);
    // If the table cannot grow, the value is not stored and the unchanged count is returned.
    if (former == -1) {
        if (resize(m_exp + 1) == 0)
            return m_occupied;
        former = Place(m_states, m_cells, m_exp, key, value);
    }
    if (former == 2) {
        --m_deleted;
        ++m_occupied;
    } else if (former == 0) {
        ++m_occupied;
    }
    return m_occupied;
}

// The pointer refers into the table, so any later insert or erase that resizes it leaves the
// pointer stale. m_dummy is returned when no slot could be had.
void** NWPoolMap::FindOrInsert(int32_t key) {
    int index = Find(key);
    if (index < 0) {
        Insert(key, nullptr);
        index = Find(key);
    }
    if (index < 0) {
        m_dummy = nullptr;
        return &m_dummy;
    }
    return &m_cells[index].value;
}

void* NWPoolMap::Get(int32_t key) const {
    const int index = Find(key);
    return index >= 0 ? m_cells[index].value : nullptr;
}

// The deleted mark keeps later probe chains intact; the deleter is not called. A shrink below the
// minimum size is refused by resize.
void NWPoolMap::Erase(int32_t key) {
    const int index = Find(key);
    if (index < 0)
        return;
    SetState(m_states, uint32_t(index), 2);
    m_cells[index].value = nullptr;
    --m_occupied;
    ++m_deleted;
    if (m_occupied < Capacity() / 4)
        resize(m_exp - 1);
}

void NWPoolMap::EraseKey(int32_t key, bool mark) {
    const int index = Find(key);
    if (index < 0)
        return;
    // The value is read before Erase, because a shrink moves the cells.
    void* value = m_cells[index].value;
    Erase(key);
    if (m_occupied == 0) {
        Reset();
        if (mark)
            m_resetMark = 1;
    }
    // Deleted once the map is consistent again, in case the value's destructor looks at the map.
    if (value != nullptr && m_deleter != nullptr)
        m_deleter(value);
}

// Like EraseKey but hands the value back instead of passing it to the deleter.
void* NWPoolMap::TakeKey(int32_t key) {
    const int index = Find(key);
    if (index < 0)
        return nullptr;
    void* value = m_cells[index].value;
    Erase(key);
    if (m_occupied == 0)
        Reset();
    return value;
}

void NWPoolMap::Clear() {
    if (m_states != nullptr && m_deleter != nullptr) {
        const uint32_t slots = Capacity();
        for (uint32_t i = 0; i < slots; ++i) {
            if (State(m_states, i) != 1 || m_cells[i].value == nullptr)
                continue;
            void* value = m_cells[i].value;
            // The value is nulled before the deleter runs, so a deleter that reads the map does
            // not find it.
            m_cells[i].value = nullptr;
            m_deleter(value);
        }
    }
    Reset();
    m_resetMark = 1;
}

// Drops the table without calling the deleter. Find then reports absent, and the next Insert calls
// Reset.
void NWPoolMap::ReleasePools() {
    m_poolB.Release();
    m_poolA.Release();
    m_states = nullptr;
    m_cells = nullptr;
    m_occupied = 0;
    m_deleted = 0;
}

// Returns the new slot count, or 0 when the size is refused. The target pool may still hold the
// table from before the last resize, so it is cleared first.
uint32_t NWPoolMap::resize(uint32_t n) {
    if (n > kMaxExponent)
        return 0;
    const uint32_t slots = uint32_t(1) << n;
    if (slots < m_occupied || slots < (uint32_t(1) << kMinExponent))
        return 0;
    StackMemPool& target = m_whichPool == 0 ? m_poolB : m_poolA;
    if (!target)
        NWMemPool::Create(target);
    target.Clear();
    uint8_t* states = nullptr;
    Cell* cells = nullptr;
    AllocArrays(target, n, &states, &cells);
    if (states == nullptr || cells == nullptr)
        return 0;  // the old table is untouched
    // The old table stays readable in the other pool while it is copied.
    m_whichPool ^= 1;
    uint32_t placed = 0;
    const uint32_t oldSlots = Capacity();
    for (uint32_t i = 0; i < oldSlots; ++i) {
        if (State(m_states, i) != 1)
            continue;
        Place(states, cells, n, m_cells[i].key2, m_cells[i].value);
        ++placed;
    }
    if (placed != m_occupied)
        throw NWException("TPoolMap::resize()", "occupied_count != this->m_cell_count!");
    m_states = states;
    m_cells = cells;
    m_exp = n;
    // Only occupied slots were copied, so the new table has no deleted marks.
    m_deleted = 0;
    return slots;
}

NWPoolMap::Iterator& NWPoolMap::Iterator::Next() {
    if (m_map == nullptr)
        return *this;
    const uint32_t slots = m_map->Capacity();
    for (uint32_t i = m_index + 1; i < slots; ++i) {
        if (State(m_map->m_states, i) == 1) {
            m_index = i;
            return *this;
        }
    }
    m_map = nullptr;
    m_index = 0;
    return *this;
}

NWPoolMap::Iterator NWPoolMap::Begin() const {
    if (m_states == nullptr)
        return End();
    const uint32_t slots = Capacity();
    for (uint32_t i = 0; i < slots; ++i)
        if (State(m_states, i) == 1)
            return Iterator(this, i);
    return End();
}

// If the iterator's slot was erased, or lies past a shrunken table, it is advanced first. This
// does not advance past the entry it returns.
std::pair<int32_t, void*> NWPoolMap::Next(Iterator& it) const {
    if (it.m_map != nullptr && (it.m_index >= it.m_map->Capacity() || State(it.m_map->m_states, it.m_index) != 1))
        it.Next();
    if (it.m_map == nullptr)
        return {0, nullptr};
    const Cell& cell = it.m_map->m_cells[it.m_index];
    return {cell.key2, cell.value};
}

}  // namespace NW
