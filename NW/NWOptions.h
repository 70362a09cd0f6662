#pragma once
// NWOptions: a registry of named settings ("OPT_<CLASS>_<SETTING>"), each a variant value with listeners
// told whenever it is set. One store is process-wide; every options object of the binding owns another.
// Lock order: registry lock, then an item's lock; no item lock is held while a listener runs.
#include <cstdint>

#include "NW/NWFVar.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWString.h"
#include "platform/Sync.h"

namespace NW {

class NWOptionListener {
public:
    virtual ~NWOptionListener() = default;
    // Runs on the thread that set the option; the listener owns value and must delete it.
    virtual void OnOptionChanged(const NWPString& name, NWFVar* value) = 0;
};

class NWOptionItem {
    NW_FIXED_ALLOC(NWOptionItem, "NWOptionItem", 16)
public:
    explicit NWOptionItem(const NWPString& name);
    ~NWOptionItem();
    NWOptionItem(const NWOptionItem&) = delete;
    NWOptionItem& operator=(const NWOptionItem&) = delete;

    // Tells every listener (each with its own copy) after the value is stored. 63 for null.
    uint32_t SetValue(NWFVar* value);
    // A clone of the value, or null.
    NWFVar* CloneValue();
    // Registers listener once (an earlier registration is dropped first). 63 for null.
    uint32_t AddListener(NWOptionListener* listener);
    // Drops every registration of listener; true when there was one.
    bool RemoveListener(NWOptionListener* listener);
    uint32_t GetListenerCount();
    const NWPString& GetName() const { return m_name; }

private:
    struct ListenerNode {
        NWOptionListener* listener;
        ListenerNode* prev;
        ListenerNode* next;
    };
    static constexpr uint32_t kMaxCachedNodes = 100;

    ListenerNode* NewNode();
    void FreeNode(ListenerNode* node);
    void Unlink(ListenerNode* node);

    plat::CriticalSection m_lock;
    NWPString m_name;
    NWFVar* m_value = nullptr;
    ListenerNode* m_first = nullptr;
    ListenerNode* m_last = nullptr;
    uint32_t m_count = 0;
    ListenerNode* m_cache = nullptr;  // freed nodes kept for reuse
    uint32_t m_cacheCount = 0;
};

class NWOptions {
    NW_FIXED_ALLOC(NWOptions, "NWOptions", 16)
public:
    NWOptions();
    ~NWOptions();
    NWOptions(const NWOptions&) = delete;
    NWOptions& operator=(const NWOptions&) = delete;

    // The process-wide store; built on first use and never destroyed.
    static NWOptions& Instance();

    // A clone of the value (the caller owns it), or null when unset.
    NWFVar* GetValue(const char* name);
    // Takes value. 63 for a null or empty name or a null value (value is then deleted); 1 when the item
    // could not be made; 0 otherwise.
    uint32_t SetValue(const char* name, NWFVar* value);
    uint32_t SetInt(const char* name, int32_t value);
    uint32_t SetBool(const char* name, bool value);
    uint32_t SetString(const char* name, const char* value);
    // 21 when the option was never set or created.
    uint32_t AddListener(const char* name, NWOptionListener* listener);
    // Drops listener from one option; 23 when it was not registered there.
    uint32_t RemoveListener(const char* name, NWOptionListener* listener);
    // Drops listener from every option. Owners call this when they shut down, before they are freed.
    void RemoveListener(NWOptionListener* listener);

    // Convenience readers for the option's current value: false/def when unset or of another type.
    bool GetInt(const char* name, int64_t* value);
    // The integer GetInt reads from a value (an integer variant, or a double clamped to 64 bits); false
    // for a null value or another type. Listeners read changed values with it.
    static bool VarToInt(const NWFVar* var, int64_t* value);
    bool GetDouble(const char* name, double* value);
    bool GetBool(const char* name, bool* value);
    bool GetString(const char* name, NWPString* value);

    void Clear();

private:
    // The item of name, made when missing; null for an empty name. Registry lock held.
    NWOptionItem* GetItem(const char* name);
    NWOptionItem* FindItem(const char* name);

    plat::CriticalSection m_lock;
    struct Table;
    Table* m_table;
};

}  // namespace NW
