/*
 * Implements two tables. NWHashTable is a chained table whose buckets, entries and key copies all
 * come from its own pool. NWStrHashTable maps each key to a separately allocated cell that holds
 * one pointer. A key is hashed once with times-33 or CRC-32, chosen at construction; a C-string
 * key is measured during that pass, and its bucket is the hash masked by the bucket count minus
 * one, which is a power of two. Removed entries go on a free list for reuse by later inserts whose
 * key fits, and the bucket array doubles as entries grow. NWStrHashTable builds Insert, Find and
 * Remove on Get and Set, and deletes its cells on removal and on clearing.
 */
#include "NW/NWStrHashTable.h"

#include <cstring>

namespace NW {

namespace {

// Filled at compile time: entry i is byte i run through eight shift-and-xor steps of the reflected
// CRC-32, so the hash loop handles a whole byte per lookup.
struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
// Being constexpr, the table is complete before any code runs, so no hash can see it unfilled.
constexpr Crc32Table kCrc32;

// The cell a string key maps to.
struct NWStrHTItem {
    NW_FIXED_ALLOC(NWStrHTItem, "NWStrHTItem", 128)
    void* value = nullptr;
};

// DummyCell resets it before handing it out, so each caller starts from null.
thread_local void* g_dummyCell = nullptr;  // per thread: nothing written to it is kept
// Its current entry is null, so KeyAt and ValueAt give null for End() and Next maps it to itself.
NWHashTable::Iterator g_endMarker = {nullptr, nullptr, nullptr, 0};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// NWHashTable

uint32_t NWHashTable::HashTimes33(const char* key, int* length) {
    // Each step is h = h * 33 + byte, wrapping at 32 bits: "ab" gives 0*33+97 = 97, then 97*33+98
    // = 3299.
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    uint32_t h = 0;
    // The measured length is written back, so Lookup, NewEntry and the key comparisons work with
    // counted bytes.
    if (*length == kCString) {
        const unsigned char* s = p;
        while (*s)
            h = h * 33 + *s++;
        *length = int(s - p);
    } else {
        for (int i = 0; i < *length; ++i)
            h = h * 33 + p[i];
    }
    return h;
}

uint32_t NWHashTable::HashCrc32(const char* key, int* length) {
    if (*length == kCString)
        *length = int(std::strlen(key));
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    // Standard CRC-32: the register starts as all ones and the result is complemented.
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < *length; ++i)
        c = kCrc32.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Starts with 16 buckets (mask 15) and throws std::bad_alloc when the bucket array cannot be had.
NWHashTable::NWHashTable(int hashType)
    : m_buckets(nullptr), m_iter{nullptr, nullptr, nullptr, 0}, m_count(0), m_mask(15),
      m_hash(hashType == kHashCrc32 || hashType == kHashCrc32Plain ? &HashCrc32 : &HashTimes33),
      m_free(nullptr) {
    NWMemPool::Create(m_pool);
    m_buckets = static_cast<Entry**>(m_pool.CAllocArray(m_mask + 1, sizeof(Entry*)));
    if (m_buckets == nullptr)
        throw std::bad_alloc();
}

NWHashTable::~NWHashTable() { m_pool.Release(); }

// Checks the hash and length before comparing bytes, so most mismatches cost no memcmp.
NWHashTable::Entry* NWHashTable::Lookup(const char* key, int length, uint32_t hash) const {
    for (Entry* e = m_buckets[hash & m_mask]; e != nullptr; e = e->next)
        if (e->hash == hash && e->keyLen == uint32_t(length) && std::memcmp(e->key, key, size_t(length)) == 0)
            return e;
    return nullptr;
}

void* NWHashTable::Get(const void* key, int length) const {
    // Only -1 and non-negative lengths are accepted; -1 is measured by the hash function.
    if (key == nullptr || length < kCString)
        return nullptr;
    const uint32_t hash = m_hash(static_cast<const char*>(key), &length);
    Entry* e = Lookup(static_cast<const char*>(key), length, hash);
    return e ? e->value : nullptr;
}

// First fit from the free list: an entry whose copy has keyCap 10 can take a 6-byte key and keeps
// keyCap 10.
NWHashTable::Entry* NWHashTable::NewEntry(const char* key, uint32_t length, uint32_t hash) {
    Entry* e = nullptr;
    // Reuse a removed entry whose key copy is large enough.
    for (Entry** link = &m_free; *link != nullptr; link = &(*link)->next) {
        if ((*link)->keyCap >= length) {
            e = *link;
            *link = e->next;
            break;
        }
    }
    if (e == nullptr) {
        e = static_cast<Entry*>(m_pool.Alloc(sizeof(Entry)));
        if (e == nullptr)
            return nullptr;
        // One byte more than the key keeps the copy readable as a C string.
        e->key = static_cast<char*>(m_pool.Alloc(size_t(length) + 1));
        // The entry itself is still parked on the free list with keyCap 0, so only an empty key
        // can reuse it.
        if (e->key == nullptr) {
            e->keyCap = 0;
            e->next = m_free;
            m_free = e;
            return nullptr;
        }
        e->keyCap = length;
    }
    // keyCap counts the bytes before the terminator, so key[length] always lies inside the copy.
    std::memcpy(e->key, key, length);
    e->key[length] = '\0';
    e->keyLen = length;
    e->hash = hash;
    e->value = nullptr;
    e->next = nullptr;
    return e;
}

void NWHashTable::Set(const void* key, int length, void* value) {
    if (key == nullptr || length < kCString)
        return;
    const char* k = static_cast<const char*>(key);
    const uint32_t hash = m_hash(k, &length);
    // The walk keeps a link pointer, so the same loop serves unlinking a match and appending at
    // the chain's end.
    Entry** link = &m_buckets[hash & m_mask];
    while (*link != nullptr) {
        Entry* e = *link;
        if (e->hash == hash && e->keyLen == uint32_t(length) && std::memcmp(e->key, k, size_t(length)) == 0)
            break;
        link = &e->next;
    }
    Entry* found = *link;
    if (value == nullptr) {
        // Removal never shrinks the bucket array.
        if (found != nullptr) {
            *link = found->next;
            found->value = nullptr;
            found->next = m_free;
            m_free = found;
            --m_count;
        }
        return;
    }
    if (found != nullptr) {
        found->value = value;
    } else {
        Entry* e = NewEntry(k, uint32_t(length), hash);
        // A failed allocation leaves the table unchanged and reports nothing; callers find out by
        // reading the key back.
        if (e == nullptr)
            return;
        e->value = value;
        *link = e;  // end of the chain
        ++m_count;
    }
    // Grows once entries reach the bucket count: with 16 buckets, the 16th entry makes m_count 16
    // > 15 and the table doubles to 32. If Expand fails, chains simply grow longer.
    if (m_count > m_mask)
        Expand();
}

bool NWHashTable::Expand() {
    const uint32_t oldBuckets = m_mask + 1;
    // Stops doubling past 2^30 buckets; the table then stays as it is.
    if (oldBuckets > 0x40000000u)
        return false;
    auto** buckets = static_cast<Entry**>(m_pool.CAllocArray(size_t(oldBuckets) * 2, sizeof(Entry*)));
    if (buckets == nullptr)
        return false;
    // The mask grows by one bit, 15 to 31, so an entry in bucket 5 moves to bucket 5 or 21
    // depending on hash bit 4.
    const uint32_t mask = m_mask * 2 + 1;
    // A walk of its own, so an iteration the caller runs on the table's iterator is not disturbed.
    for (uint32_t b = 0; b < oldBuckets; ++b) {
        Entry* e = m_buckets[b];
        while (e != nullptr) {
            Entry* next = e->next;
            Entry*& head = buckets[e->hash & mask];
            e->next = head;
            head = e;
            e = next;
        }
    }
    m_buckets = buckets;  // the old array stays in the pool
    m_mask = mask;
    return true;
}

// Key copies stay with their entries on the free list, so later inserts can reuse them.
void NWHashTable::Clear() {
    for (uint32_t b = 0; b <= m_mask; ++b) {
        Entry* e = m_buckets[b];
        while (e != nullptr) {
            Entry* next = e->next;
            e->value = nullptr;
            e->next = m_free;
            m_free = e;
            e = next;
        }
        m_buckets[b] = nullptr;
    }
    m_count = 0;
}

uint32_t NWHashTable::FreeCount() const {
    uint32_t n = 0;
    for (const Entry* e = m_free; e != nullptr; e = e->next)
        ++n;
    return n;
}

// On an empty table it returns null without touching any iterator. If the pool cannot supply
// memory, the table's own iterator is used.
NWHashTable::Iterator* NWHashTable::First(StackMemPool* pool) {
    if (m_count == 0)
        return nullptr;
    Iterator* it = nullptr;
    if (pool != nullptr)
        it = static_cast<Iterator*>(pool->Alloc(sizeof(Iterator)));
    if (it == nullptr)
        it = &m_iter;
    it->table = this;
    it->current = nullptr;
    it->next = nullptr;
    it->nextBucket = 0;
    return Advance(it);
}

NWHashTable::Iterator* NWHashTable::Next(Iterator* it) const {
    return it ? Advance(it) : nullptr;
}

NWHashTable::Iterator* NWHashTable::Advance(Iterator* it) const {
    // The next entry was noted before the current one was handed out, so the caller may remove the
    // current entry while iterating.
    if (it->next != nullptr) {
        it->current = it->next;
        it->next = it->current->next;
        return it;
    }
    // The scan resumes after the last bucket handed out.
    for (uint32_t b = it->nextBucket; b <= m_mask; ++b) {
        if (m_buckets[b] != nullptr) {
            it->current = m_buckets[b];
            it->next = it->current->next;
            it->nextBucket = b + 1;
            return it;
        }
    }
    it->current = nullptr;
    // Leaving nextBucket past the end makes a further Next return null again.
    it->nextBucket = m_mask + 1;
    return nullptr;
}

void NWHashTable::This(const Iterator* it, const char** key, uint32_t* length, void** value) {
    const Entry* e = it ? it->current : nullptr;
    if (key)
        *key = e ? e->key : nullptr;
    if (length)
        *length = e ? e->keyLen : 0;
    if (value)
        *value = e ? e->value : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// NWStrHashTable

NWStrHashTable::~NWStrHashTable() { Clear(); }

void** NWStrHashTable::DummyCell() {
    g_dummyCell = nullptr;
    return &g_dummyCell;
}

void** NWStrHashTable::Insert(const char* key) {
    if (key == nullptr)
        return DummyCell();
    // An existing key keeps its cell and value.
    if (auto* cell = static_cast<NWStrHTItem*>(m_table.Get(key, NWHashTable::kCString)))
        return &cell->value;
    NWStrHTItem* cell = nullptr;
    try {
        cell = new NWStrHTItem();
    } catch (const std::bad_alloc&) {
        return DummyCell();
    }
    m_table.Set(key, NWHashTable::kCString, cell);
    // Set gives no failure result, so the key is read back; a missing cell means the entry could
    // not be made, and the dummy is returned in its place.
    if (m_table.Get(key, NWHashTable::kCString) != cell) {
        delete cell;
        return DummyCell();
    }
    return &cell->value;
}

bool NWStrHashTable::Find(void** value, const char* key, int length) const {
    if (key == nullptr)
        return false;
    // A length of 0 is treated as a C string, never as an empty key.
    auto* cell = static_cast<NWStrHTItem*>(m_table.Get(key, length <= 0 ? NWHashTable::kCString : length));
    if (cell == nullptr)
        return false;
    if (value)
        *value = cell->value;
    return true;
}

void* NWStrHashTable::Remove(const char* key) {
    if (key == nullptr)
        return nullptr;
    auto* cell = static_cast<NWStrHTItem*>(m_table.Get(key, NWHashTable::kCString));
    if (cell == nullptr)
        return nullptr;
    // The entry is unlinked before its cell is deleted, so the table never holds a freed cell.
    m_table.Set(key, NWHashTable::kCString, nullptr);
    void* value = cell->value;
    delete cell;
    return value;
}

void NWStrHashTable::Clear() {
    // Each cell is deleted while the table's own iterator walks the entries, and only then are the
    // entries moved to the free list.
    for (NWHashTable::Iterator* it = m_table.First(); it != nullptr; it = m_table.Next(it)) {
        void* cell = nullptr;
        NWHashTable::This(it, nullptr, nullptr, &cell);
        delete static_cast<NWStrHTItem*>(cell);
    }
    m_table.Clear();
}

NWStrHashTable::Position NWStrHashTable::Begin() {
    Position it = m_table.First();
    // An empty table gives End() rather than null, so loops can compare against End().
    return it ? it : End();
}

NWStrHashTable::Position NWStrHashTable::Next(Position position) {
    if (position == nullptr || position == End())
        return End();
    Position it = m_table.Next(position);
    return it ? it : End();
}

NWStrHashTable::Position NWStrHashTable::End() { return &g_endMarker; }

const char* NWStrHashTable::KeyAt(Position position) {
    return position && position->current ? position->current->key : nullptr;
}

void* NWStrHashTable::ValueAt(Position position) {
    if (position == nullptr || position->current == nullptr)
        return nullptr;
    // The entry's value is the cell; the pointer stored in the cell is what gets returned.
    return static_cast<NWStrHTItem*>(position->current->value)->value;
}

}  // namespace NW
