#pragma once
// Chained hash tables keyed by byte strings. Buckets, entries and key copies live in a region pool of the
// table's own and are never freed one by one: removed entries wait on a free list for reuse. No locking:
// a table belongs to one object and is used under that object's lock or on its task.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "NW/NWFixedAlloc.h"
#include "NW/NWMemPool.h"

namespace NW {

class NWHashTable {
public:
    // Key lengths: -1 means the key is a C string measured up to its terminator.
    static constexpr int kCString = -1;
    enum HashType { kHashTimes33 = 0, kHashCrc32 = 1, kHashCrc32Plain = 2 };

    struct Entry {
        Entry* next;
        uint32_t hash;
        char* key;         // the table's own copy
        uint32_t keyCap;   // bytes of that copy
        uint32_t keyLen;
        void* value;       // never null while in a bucket
    };

    struct Iterator {
        NWHashTable* table;
        Entry* current;
        Entry* next;
        uint32_t nextBucket;
    };

    using HashFunc = uint32_t (*)(const char* key, int* length);

    // Type 1 and 2 select CRC-32, anything else the times-33 hash.
    explicit NWHashTable(int hashType = kHashTimes33);
    NWHashTable(const NWHashTable&) = delete;
    NWHashTable& operator=(const NWHashTable&) = delete;
    ~NWHashTable();

    void* Get(const void* key, int length) const;
    // A non-null value inserts or replaces; null removes (a missing key is ignored).
    void Set(const void* key, int length, void* value);
    uint32_t Count() const { return m_count; }
    uint32_t BucketCount() const { return m_mask + 1; }
    // Every entry goes to the free list; the number of buckets stays.
    void Clear();

    // Starts an iteration. With a pool the iterator is allocated from it; without one the table's own
    // iterator is used, so only one such iteration may run at a time. Null when the table is empty.
    Iterator* First(StackMemPool* pool = nullptr);
    // The iterator moved to the next entry, or null at the end.
    Iterator* Next(Iterator* it) const;
    // Any output may be null.
    static void This(const Iterator* it, const char** key, uint32_t* length, void** value);

    static uint32_t HashTimes33(const char* key, int* length);
    static uint32_t HashCrc32(const char* key, int* length);

    // Entries waiting for reuse (for tests).
    uint32_t FreeCount() const;

private:
    Entry* Lookup(const char* key, int length, uint32_t hash) const;
    Entry* NewEntry(const char* key, uint32_t length, uint32_t hash);
    bool Expand();
    Iterator* Advance(Iterator* it) const;

    StackMemPool m_pool;
    Entry** m_buckets;
    Iterator m_iter;
    uint32_t m_count;
    uint32_t m_mask;
    HashFunc m_hash;
    Entry* m_free;
};

// Key -> cell holding one pointer. The table owns the cells; what is stored in them belongs to the caller.
class NWStrHashTable {
    NW_FIXED_ALLOC(NWStrHashTable, "NWStrHashTable", 64)

public:
    using Position = NWHashTable::Iterator*;

    NWStrHashTable() : m_table(NWHashTable::kHashTimes33) {}
    NWStrHashTable(const NWStrHashTable&) = delete;
    NWStrHashTable& operator=(const NWStrHashTable&) = delete;
    virtual ~NWStrHashTable();

    // The key's value cell, created empty when the key is new. A null key (or no memory) gives a
    // process-wide dummy cell whose contents the table does not keep.
    void** Insert(const char* key);
    // length 0 or less: key is a C string. True and the stored value when the key has a cell.
    bool Find(void** value, const char* key, int length = 0) const;
    // The stored value (null when absent); the cell and the entry go.
    void* Remove(const char* key);
    void Clear();
    uint32_t Count() const { return m_table.Count(); }
    uint32_t BucketCount() const { return m_table.BucketCount(); }

    // Iteration through the table's own iterator; End() is a fixed marker.
    Position Begin();
    Position Next(Position position);
    static Position End();
    static const char* KeyAt(Position position);
    static void* ValueAt(Position position);

    // Insert's fallback cell (for tests).
    static void** DummyCell();

private:
    NWHashTable m_table;
};

// Key -> value of type T, kept in cells of the map's own region pool (cells are recycled, never freed one
// by one). Not locked.
template <class T>
class NWStrHashMap {
public:
    NWStrHashMap() : m_table(NWHashTable::kHashTimes33), m_freeCells(nullptr) { NWMemPool::Create(m_cells); }
    NWStrHashMap(const NWStrHashMap&) = delete;
    NWStrHashMap& operator=(const NWStrHashMap&) = delete;
    ~NWStrHashMap() { Clear(); }

    // The key's value, or null. length -1: key is a C string.
    T* Find(const char* key, int length = NWHashTable::kCString) const {
        return key ? static_cast<T*>(m_table.Get(key, length)) : nullptr;
    }
    // The key's value, default-constructed when the key is new; null for a null key or without memory.
    T* Insert(const char* key, int length = NWHashTable::kCString) {
        if (key == nullptr)
            return nullptr;
        if (T* found = Find(key, length))
            return found;
        T* cell = NewCell();
        if (cell == nullptr)
            return nullptr;
        m_table.Set(key, length, cell);
        return cell;
    }
    bool Set(const char* key, const T& value, int length = NWHashTable::kCString) {
        T* cell = Insert(key, length);
        if (cell == nullptr)
            return false;
        *cell = value;
        return true;
    }
    // True when the key was there; its value is moved to *out when out is given.
    bool Remove(const char* key, T* out = nullptr, int length = NWHashTable::kCString) {
        T* cell = Find(key, length);
        if (cell == nullptr)
            return false;
        m_table.Set(key, length, nullptr);
        if (out)
            *out = std::move(*cell);
        FreeCell(cell);
        return true;
    }
    void Clear() {
        for (NWHashTable::Iterator* it = m_table.First(); it; it = m_table.Next(it)) {
            void* value = nullptr;
            NWHashTable::This(it, nullptr, nullptr, &value);
            FreeCell(static_cast<T*>(value));
        }
        m_table.Clear();
    }
    uint32_t Count() const { return m_table.Count(); }

    // Calls f(key, length, value) for every entry; f must not change the map.
    template <class F>
    void ForEach(F&& f) {
        StackMemPool scratch;
        NWMemPool::Create(scratch);
        for (NWHashTable::Iterator* it = m_table.First(scratch ? &scratch : nullptr); it; it = m_table.Next(it)) {
            const char* key = nullptr;
            uint32_t length = 0;
            void* value = nullptr;
            NWHashTable::This(it, &key, &length, &value);
            f(key, length, *static_cast<T*>(value));
        }
    }

private:
    union FreeCellLink {
        FreeCellLink* next;
        alignas(T) unsigned char storage[sizeof(T)];
    };

    T* NewCell() {
        void* slot;
        if (m_freeCells) {
            slot = m_freeCells;
            m_freeCells = m_freeCells->next;
        } else {
            slot = m_cells.Alloc(sizeof(FreeCellLink));
            if (slot == nullptr)
                return nullptr;
        }
        return new (slot) T();
    }
    void FreeCell(T* cell) {
        cell->~T();
        auto* link = reinterpret_cast<FreeCellLink*>(cell);
        link->next = m_freeCells;
        m_freeCells = link;
    }

    NWHashTable m_table;
    StackMemPool m_cells;
    FreeCellLink* m_freeCells;
};

}  // namespace NW
