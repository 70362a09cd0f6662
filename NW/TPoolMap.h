#pragma once
// Open-addressing hash map from a signed 32-bit key to an owned object pointer. Slot states and cells live
// in one of two region pools; a resize builds the new table in the other pool while the old one is still
// readable, then the old memory is dropped wholesale at the next resize. No locking: a map belongs to one
// object and is used on that object's task or under its lock.
#include <cstdint>
#include <utility>

#include "NW/NWMemPool.h"

namespace NW {

// The untyped map; TPoolMap<T> below gives typed access and deletes values as T.
class NWPoolMap {
public:
    using Deleter = void (*)(void* value);

    struct Cell {
        int32_t key;
        int32_t key2;  // the copy lookups compare
        void* value;
    };

    // Answers of Find.
    static constexpr int kAbsent = -1;
    static constexpr int kFull = -2;
    static constexpr uint32_t kMinExponent = 3;

    // deleter is used by EraseKey and Clear on non-null values; null deletes nothing.
    explicit NWPoolMap(Deleter deleter);
    NWPoolMap(const NWPoolMap&) = delete;
    NWPoolMap& operator=(const NWPoolMap&) = delete;
    // Clear (deleting every value), then both pools go.
    ~NWPoolMap();

    // Empty with 8 slots; values still referenced are not deleted.
    void Reset();
    // Slot index of key, kAbsent, or kFull when a probe found neither it nor an empty slot.
    int Find(int32_t key) const;
    // Inserts or replaces (a replaced value is not deleted); returns the occupied count.
    uint32_t Insert(int32_t key, void* value);
    // The key's value slot, inserting key with a null value when absent; the dummy slot when even that
    // fails. The address is valid until the next insertion or erasure.
    void** FindOrInsert(int32_t key);
    // The key's value or null.
    void* Get(int32_t key) const;
    // Marks key's slot deleted (the value is not deleted); may shrink the table.
    void Erase(int32_t key);
    // Deletes key's value and erases it; an emptied map is reset and, with mark, the reset mark set.
    void EraseKey(int32_t key, bool mark = false);
    // Removes key and returns its value without deleting it (null when absent); an emptied map is reset.
    void* TakeKey(int32_t key);
    // Deletes every value, resets, sets the reset mark.
    void Clear();
    // Drops pool B, then pool A; the map is unusable until Reset recreates them.
    void ReleasePools();

    uint32_t Count() const { return m_occupied; }
    uint32_t DeletedCount() const { return m_deleted; }
    uint32_t Capacity() const { return uint32_t(1) << m_exp; }
    uint32_t ResetMark() const { return m_resetMark; }
    void SetResetMark(uint32_t mark) { m_resetMark = mark; }
    // 0 empty, 1 occupied, 2 deleted (for tests).
    // 0 (free) everywhere while there is no table (before the first insert, after ReleasePools).
    int SlotState(uint32_t index) const { return m_states ? State(m_states, index) : 0; }
    const Cell& CellAt(uint32_t index) const { return m_cells[index]; }

    // Slot of the home position and probe step of key in a table of 2^exp slots.
    static uint32_t HomeSlot(int32_t key, uint32_t exp);
    static uint32_t ProbeStep(int32_t key, uint32_t exp);

    class Iterator {
    public:
        Iterator() : m_map(nullptr), m_index(0) {}
        Iterator(const NWPoolMap* map, uint32_t index) : m_map(map), m_index(index) {}
        // To the next occupied slot, or to the end.
        Iterator& Next();
        bool AtEnd() const { return m_map == nullptr; }
        uint32_t Index() const { return m_index; }
        bool operator==(const Iterator& other) const { return m_map == other.m_map && m_index == other.m_index; }

    private:
        friend class NWPoolMap;
        const NWPoolMap* m_map;
        uint32_t m_index;
    };

    // The first occupied slot, or the end iterator (null map, index 0).
    Iterator Begin() const;
    static Iterator End() { return Iterator(); }
    // The key and value at the iterator, moving it forward first when it does not stand on an occupied
    // slot; (0, null) at the end. It does not move past the slot it yields: call it.Next() for that.
    std::pair<int32_t, void*> Next(Iterator& it) const;

    // Rebuilds the table with 2^n slots; 0 when refused (fewer slots than entries, or under 8).
    uint32_t resize(uint32_t n);

private:
    static int State(const uint8_t* states, uint32_t index) { return (states[index >> 2] >> ((index & 3) * 2)) & 3; }
    static void SetState(uint8_t* states, uint32_t index, int state);
    // Puts key in the given arrays: the former state of the slot used (0 or 2), 1 for a replacement, or
    // -1 when no slot was found.
    static int Place(uint8_t* states, Cell* cells, uint32_t exp, int32_t key, void* value);
    void AllocArrays(StackMemPool& pool, uint32_t exp, uint8_t** states, Cell** cells);

    StackMemPool m_poolA;
    StackMemPool m_poolB;
    uint8_t m_whichPool;  // 0: the arrays live in pool A; 1: in pool B
    uint32_t m_exp;
    uint8_t* m_states;
    uint32_t m_occupied;
    uint32_t m_deleted;
    Cell* m_cells;
    void* m_dummy;
    uint32_t m_resetMark;
    Deleter m_deleter;
};

// Owns its T values: EraseKey, Clear and the destructor delete them as T.
template <class T>
class TPoolMap : public NWPoolMap {
public:
    TPoolMap() : NWPoolMap(&DeleteValue) {}

    T* Get(int32_t key) const { return static_cast<T*>(NWPoolMap::Get(key)); }
    uint32_t Insert(int32_t key, T* value) { return NWPoolMap::Insert(key, value); }
    T** FindOrInsert(int32_t key) { return reinterpret_cast<T**>(NWPoolMap::FindOrInsert(key)); }
    T* TakeKey(int32_t key) { return static_cast<T*>(NWPoolMap::TakeKey(key)); }
    T* ValueAt(uint32_t index) const { return static_cast<T*>(CellAt(index).value); }

    // Calls f(key, value) for every entry; f must not change the map.
    template <class F>
    void ForEach(F&& f) const {
        for (uint32_t i = 0; i < Capacity(); ++i)
            if (SlotState(i) == 1)
                f(CellAt(i).key2, static_cast<T*>(CellAt(i).value));
    }

private:
    static void DeleteValue(void* value) { delete static_cast<T*>(value); }
};

}  // namespace NW
