#pragma once
// Growable arrays that keep their storage in two region pools and alternate between them when they grow,
// so the old storage is dropped wholesale. Not thread-safe. The byte and pointer arrays throw the integer
// -1 on a negative size or index.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "NW/NWFixedAlloc.h"
#include "NW/NWMemPool.h"

namespace NW {

// A vector of pointer-like items (T is the element type, e.g. NWPVector<PlayItem*>).
template <class T>
class NWPVector {
    static_assert(std::is_trivially_copyable_v<T>, "NWPVector holds plain items");

public:
    NWPVector() {
        NWMemPool::Create(m_poolA);
        NWMemPool::Create(m_poolB);
        Clear();
    }
    NWPVector(const NWPVector&) = delete;
    NWPVector& operator=(const NWPVector&) = delete;
    virtual ~NWPVector() {
        Clear();
        m_poolB.Release();
        m_poolA.Release();
    }

    // Back to 4 null items in pool A.
    void Clear() {
        m_poolA.Clear();
        m_poolB.Clear();
        m_count = 0;
        m_exponent = 2;
        m_items = static_cast<T*>(m_poolA.CAllocArray(4, sizeof(T)));
        m_inB = 0;
        if (!m_items)
            throw std::bad_alloc();
    }

    // Capacity becomes the smallest power of two not below the current one that holds n items.
    void Reserve(uint32_t n) {
        uint32_t e = m_exponent;
        while ((uint64_t(1) << e) < n)
            ++e;
        if (e == m_exponent)
            return;
        StackMemPool& from = m_inB ? m_poolB : m_poolA;
        StackMemPool& to = m_inB ? m_poolA : m_poolB;
        T* items = static_cast<T*>(to.CAllocArray(std::size_t(1) << e, sizeof(T)));
        if (!items)
            throw std::bad_alloc();
        if (m_count)
            std::memcpy(static_cast<void*>(items), m_items, m_count * sizeof(T));
        from.Clear();
        m_items = items;
        m_exponent = e;
        m_inB ^= 1;
    }

    void Add(const T& item) {
        if (m_count >= Capacity())
            Reserve(m_count + 1);
        m_items[m_count++] = item;
    }
    void push_back(const T& item) { Add(item); }

    uint32_t GetCount() const { return m_count; }
    uint32_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    uint32_t Capacity() const { return uint32_t(1) << m_exponent; }
    T& operator[](uint32_t index) { return m_items[index]; }
    const T& operator[](uint32_t index) const { return m_items[index]; }
    T* begin() { return m_items; }
    T* end() { return m_items + m_count; }
    const T* begin() const { return m_items; }
    const T* end() const { return m_items + m_count; }

private:
    StackMemPool m_poolA;
    StackMemPool m_poolB;
    uint32_t m_count = 0;
    T* m_items = nullptr;
    uint32_t m_exponent = 2;
    uint32_t m_inB = 0;
};

// Shared body of the byte and pointer arrays.
class NWArrayBase {
public:
    NWArrayBase(const NWArrayBase&) = delete;
    NWArrayBase& operator=(const NWArrayBase&) = delete;

    int32_t GetSize() const { return m_size; }
    int32_t GetCapacity() const { return m_capacity; }
    int32_t GetGrowBy() const { return m_growBy; }

protected:
    NWArrayBase(std::size_t elementSize, int32_t growBy);
    ~NWArrayBase();

    // Resizes to n elements (new ones zeroed); growBy >= 0 replaces the grow step. Throws -1 when n < 0.
    void SetSizeImpl(int32_t n, int32_t growBy);
    // Makes room for at least n elements without changing the size.
    void ReserveImpl(int32_t n);

    void* m_data = nullptr;
    int32_t m_size = 0;
    int32_t m_capacity = 0;
    int32_t m_growBy;
    StackMemPool m_poolA;
    StackMemPool m_poolB;
    // 1: the data lives in pool A and the next growth goes to pool B; 0 the reverse.
    int32_t m_inA = 1;

private:
    std::size_t m_elementSize;
};

class NWByteArray : public NWArrayBase {
public:
    NW_FIXED_ALLOC(NWByteArray, "NWByteArray", 10)

    // Empty, automatic grow step; a capacity > 0 is reserved up front.
    explicit NWByteArray(int32_t capacity = 0, int32_t growBy = 0);
    virtual ~NWByteArray() = default;

    void SetSize(int32_t n, int32_t growBy = -1) { SetSizeImpl(n, growBy); }
    uint8_t* GetData() { return static_cast<uint8_t*>(m_data); }
    const uint8_t* GetData() const { return static_cast<const uint8_t*>(m_data); }
    // Throws -1 on a negative index; no upper check, as with the other element accessors.
    uint8_t& operator[](int32_t index) {
        if (index < 0)
            throw -1;
        return GetData()[index];
    }
    // Appends n bytes; returns n.
    int32_t Append(const void* bytes, int32_t n);
};

class NWPtrArray : public NWArrayBase {
public:
    NW_FIXED_ALLOC(NWPtrArray, "NWPtrArray", 100)

    NWPtrArray();
    virtual ~NWPtrArray() = default;

    void SetSize(int32_t n, int32_t growBy = -1) { SetSizeImpl(n, growBy); }
    void** GetData() { return static_cast<void**>(m_data); }
    void* const* GetData() const { return static_cast<void* const*>(m_data); }
    // Throws -1 on a negative index; an index past the end reads null.
    void* GetAt(int32_t index) const;
    // Throws -1 on a negative index; grows to index + 1 elements (new ones null) when needed.
    void SetAtGrow(int32_t index, void* pointer);
    // Appends; returns the new element's index.
    int32_t Add(void* pointer);
};

}  // namespace NW
