/*
 * Keeps the array's elements in one of two region pools. To grow, it allocates the larger buffer
 * in the other pool, copies the live elements across and empties the old pool whole, then flips
 * m_inA. Every size change goes through SetSizeImpl, which zeroes new elements. The byte and
 * pointer arrays check indices and lengths for overflow before growing.
 */
#include "NW/NWArray.h"

#include <cstring>
#include <limits>
#include <new>

namespace NW {

NWArrayBase::NWArrayBase(std::size_t elementSize, int32_t growBy) : m_growBy(growBy), m_elementSize(elementSize) {
    NWMemPool::Create(m_poolA);
    NWMemPool::Create(m_poolB);
    // The pools are created before anything else uses them; if either is missing, construction
    // fails.
    if (!m_poolA || !m_poolB)
        throw std::bad_alloc();
}

NWArrayBase::~NWArrayBase() {
    m_poolB.Release();
    m_poolA.Release();
}

void NWArrayBase::ReserveImpl(int32_t n) {
    if (n < 0)
        throw -1;
    if (n <= m_capacity)
        return;
    // The new storage goes to the pool that does not hold the data; the old pool is then emptied whole.
    StackMemPool& from = m_inA ? m_poolA : m_poolB;
    StackMemPool& to = m_inA ? m_poolB : m_poolA;
    // Alloc does not zero the memory, so SetSizeImpl zeroes the elements it adds.
    void* data = to.Alloc(std::size_t(n) * m_elementSize);
    if (!data)
        throw std::bad_alloc();
    if (m_size)
        std::memcpy(data, m_data, std::size_t(m_size) * m_elementSize);
    // The old pool is cleared only after the copy, since m_data still points into it.
    from.Clear();
    m_data = data;
    m_capacity = n;
    m_inA ^= 1;
}

void NWArrayBase::SetSizeImpl(int32_t n, int32_t growBy) {
    if (n < 0)
        throw -1;
    if (growBy >= 0)
        m_growBy = growBy;
    char* const bytes = static_cast<char*>(m_data);
    // Both pools are emptied, and the next growth starts again from pool A.
    if (n == 0) {
        m_poolA.Clear();
        m_poolB.Clear();
        m_data = nullptr;
        m_size = m_capacity = 0;
        m_inA = 1;
        return;
    }
    if (!m_data) {
        // The first buffer is zeroed and sized exactly to n.
        m_data = m_poolA.CAlloc(std::size_t(n) * m_elementSize);
        if (!m_data)
            throw std::bad_alloc();
        m_size = m_capacity = n;
        m_inA = 1;
        return;
    }
    if (n <= m_capacity) {
        if (n > m_size)
            std::memset(bytes + std::size_t(m_size) * m_elementSize, 0, std::size_t(n - m_size) * m_elementSize);
        m_size = n;
        return;
    }
    // The automatic step is size / 8, clamped to between 4 and 1024. For example, size and
    // capacity 100 growing to 101 gives a step of 12 and a capacity of 112; size 10 gives a step
    // of 4.
    int64_t step = m_growBy;
    if (step == 0) {
        step = m_size / 8;
        step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
    }
    int64_t capacity = int64_t(m_capacity) + step;
    if (capacity < n)
        capacity = n;
    if (capacity > std::numeric_limits<int32_t>::max())
        capacity = std::numeric_limits<int32_t>::max();
    const int32_t oldSize = m_size;
    ReserveImpl(static_cast<int32_t>(capacity));
    std::memset(static_cast<char*>(m_data) + std::size_t(oldSize) * m_elementSize, 0,
                std::size_t(n - oldSize) * m_elementSize);
    m_size = n;
}

NW_FIXED_ALLOC_REGISTER(NWByteArray);
NW_FIXED_ALLOC_REGISTER(NWPtrArray);

NWByteArray::NWByteArray(int32_t capacity, int32_t growBy) : NWArrayBase(1, growBy) {
    if (capacity > 0)
        ReserveImpl(capacity);
}

int32_t NWByteArray::Append(const void* bytes, int32_t n) {
    if (n <= 0)
        return 0;
    const int32_t at = m_size;
    // Stops at + n from overflowing int32 before SetSize.
    if (int64_t(at) + n > std::numeric_limits<int32_t>::max())
        throw -1;
    SetSize(at + n);
    std::memcpy(GetData() + at, bytes, std::size_t(n));
    return n;
}

// Pointer arrays grow 1024 elements at a time.
NWPtrArray::NWPtrArray() : NWArrayBase(sizeof(void*), 1024) {}

void* NWPtrArray::GetAt(int32_t index) const {
    if (index < 0)
        throw -1;
    return index < m_size ? GetData()[index] : nullptr;
}

void NWPtrArray::SetAtGrow(int32_t index, void* pointer) {
    if (index < 0)
        throw -1;
    if (index >= m_size) {
        // Here index + 1 would overflow int32.
        if (index == std::numeric_limits<int32_t>::max())
            throw -1;
        SetSize(index + 1);
    }
    GetData()[index] = pointer;
}

int32_t NWPtrArray::Add(void* pointer) {
    const int32_t index = m_size;
    SetAtGrow(index, pointer);
    return index;
}

}  // namespace NW
