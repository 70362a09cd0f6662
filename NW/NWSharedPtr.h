#pragma once
// Reference-counted owner for objects several holders share. Counts are guarded by one of ten
// process-wide critical sections picked at random per control block, so unrelated objects rarely contend.
// The last release deletes the object through its (virtual) destructor after the stripe is left.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "NW/NWFixedAlloc.h"
#include "platform/Sync.h"

namespace NW {

// Control block of a shared pointer.
struct NWRef {
    NW_FIXED_ALLOC(NWRef, "NWRef", 32)

    static constexpr int kStripes = 10;

    // A new block (count 0) with a random stripe.
    static NWRef* New();
    // The stripe of a block, fixed for its life.
    static plat::CriticalSection& Stripe(uint8_t index);

    uint8_t lockIndex;
    int32_t count;
};

template <class T>
class NWSharedPtr {
public:
    NWSharedPtr() : m_ref(nullptr), m_object(nullptr) {}
    // Owns object (which may be null) with a count of 1.
    explicit NWSharedPtr(T* object) : m_ref(nullptr), m_object(nullptr) { Reset(object); }
    NWSharedPtr(const NWSharedPtr& other) : m_ref(other.m_ref), m_object(other.m_object) { AddRef(m_ref); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    NWSharedPtr(const NWSharedPtr<U>& other) : m_ref(other.m_ref), m_object(other.m_object) {
        AddRef(m_ref);
    }
    NWSharedPtr(NWSharedPtr&& other) noexcept : m_ref(other.m_ref), m_object(other.m_object) {
        other.m_ref = nullptr;
        other.m_object = nullptr;
    }
    ~NWSharedPtr() { Release(); }

    // The other's count goes up before the old block is released, so self-assignment is safe.
    NWSharedPtr& operator=(const NWSharedPtr& other) {
        AddRef(other.m_ref);
        NWRef* oldRef = m_ref;
        T* oldObject = m_object;
        m_ref = other.m_ref;
        m_object = other.m_object;
        ReleaseBlock(oldRef, oldObject);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    NWSharedPtr& operator=(const NWSharedPtr<U>& other) {
        return *this = NWSharedPtr(other);
    }
    NWSharedPtr& operator=(NWSharedPtr&& other) noexcept {
        if (this != &other) {
            NWRef* oldRef = m_ref;
            T* oldObject = m_object;
            m_ref = other.m_ref;
            m_object = other.m_object;
            other.m_ref = nullptr;
            other.m_object = nullptr;
            ReleaseBlock(oldRef, oldObject);
        }
        return *this;
    }

    // Releases what was held, then owns object (even a null one gets a block).
    void Reset(T* object = nullptr) {
        NWRef* ref = NWRef::New();
        {
            plat::ScopedLock lock(NWRef::Stripe(ref->lockIndex));
            ref->count = 1;
        }
        NWRef* oldRef = m_ref;
        T* oldObject = m_object;
        m_ref = ref;
        m_object = object;
        ReleaseBlock(oldRef, oldObject);
    }

    // Drops this holder's reference; the holder becomes empty.
    void Release() {
        NWRef* ref = m_ref;
        T* object = m_object;
        m_ref = nullptr;
        m_object = nullptr;
        ReleaseBlock(ref, object);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const NWSharedPtr& other) const { return m_object == other.m_object; }
    // Holders of the block, read under its stripe; 0 for an empty holder.
    int32_t UseCount() const {
        if (!m_ref)
            return 0;
        plat::ScopedLock lock(NWRef::Stripe(m_ref->lockIndex));
        return m_ref->count;
    }
    int32_t use_count() const { return UseCount(); }

    // Each of n elements gets a fresh block with a null object and a count of 1.
    static void ConstructArray(NWSharedPtr* items, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            new (static_cast<void*>(&items[i])) NWSharedPtr();
            items[i].Reset(nullptr);
        }
    }
    static void DestroyArray(NWSharedPtr* items, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            items[i].~NWSharedPtr();
    }

private:
    template <class U>
    friend class NWSharedPtr;

    static void AddRef(NWRef* ref) {
        if (!ref)
            return;
        plat::ScopedLock lock(NWRef::Stripe(ref->lockIndex));
        ++ref->count;
    }
    // The object is deleted after the stripe is left, so a destructor that releases other shared
    // pointers never runs under a stripe.
    static void ReleaseBlock(NWRef* ref, T* object) {
        if (!ref)
            return;
        bool last;
        {
            plat::ScopedLock lock(NWRef::Stripe(ref->lockIndex));
            last = --ref->count == 0;
        }
        if (!last)
            return;
        delete ref;
        delete object;
    }

    NWRef* m_ref;
    T* m_object;
};

}  // namespace NW
