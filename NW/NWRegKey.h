#pragma once
// Read access to registry keys (kept in the user's key store here, see platform/KeyStore.h), plus the
// few writes the desktop tool needs to keep its window position.
#include <cstdint>

#include "NW/NWString.h"

namespace NW {

// Root keys by index.
enum : int {
    NW_HKEY_CLASSES_ROOT = 0,
    NW_HKEY_CURRENT_USER = 1,
    NW_HKEY_LOCAL_MACHINE = 2,
    NW_HKEY_USERS = 3,
    NW_HKEY_PERFORMANCE_DATA = 4,
    NW_HKEY_CURRENT_CONFIG = 5,
    NW_HKEY_DYN_DATA = 6,
    NW_HKEY_COUNT = 7,
};

struct NWRegRoot {
    int index;
    const char* longName;   // "HKEY_CURRENT_USER"
    const char* shortName;  // "HKCU"
};

// The root table; FindRoot takes either name (any case) and gives the index or -1.
const NWRegRoot* NWRegRoots();
int NWRegFindRoot(const char* name);

class NWRegKey {
public:
    // One trailing backslash of subkey is dropped.
    NWRegKey(int root, const char* subkey);
    ~NWRegKey();
    NWRegKey(const NWRegKey&) = delete;
    NWRegKey& operator=(const NWRegKey&) = delete;

    // True when open, when the subkey is empty, or when the subkey exists.
    bool Exists();
    // An empty or null name is the key's default value.
    bool HasValue(const char* name);
    bool ReadDword(const char* name, uint32_t* value);
    // Expandable strings have their %NAME% references expanded unless noExpand is set.
    bool ReadString(const char* name, NWString& value, bool noExpand = false);
    void Close();

    bool WriteDword(const char* name, uint32_t value);
    bool WriteString(const char* name, const char* value);

    // The result of the last store call (0, or a Win32 error number such as 2).
    uint32_t GetLastResult() const { return m_result; }
    int GetRoot() const { return m_root; }
    const NWString& GetSubkey() const { return m_subkey; }

private:
    bool Open();

    bool m_open = false;
    int m_root;
    NWString m_subkey;
    uint32_t m_result = 0;
};

}  // namespace NW
