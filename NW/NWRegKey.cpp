/*
 * Maps root-key names to indexes and reads and writes the values of one key through the current
 * user's key store. NWRegKey keeps a root index and a subkey. Open checks once that the key exists
 * and caches success, and every read goes through it, while writes go straight to the store. Each
 * store call leaves its result in m_result for GetLastResult.
 */
#include "NW/NWRegKey.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/KeyStore.h"

namespace NW {

namespace {

const NWRegRoot kRoots[NW_HKEY_COUNT] = {
    {0, "HKEY_CLASSES_ROOT", "HKCR"}, {1, "HKEY_CURRENT_USER", "HKCU"},     {2, "HKEY_LOCAL_MACHINE", "HKLM"},
    {3, "HKEY_USERS", "HKU"},         {4, "HKEY_PERFORMANCE_DATA", "HKPD"}, {5, "HKEY_CURRENT_CONFIG", "HKCC"},
    {6, "HKEY_DYN_DATA", "HKDD"},
};

constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrMoreData = 234;

// Replaces %NAME% by the environment's value; unknown names stay as written.
std::string Expand(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Only a '%' with a later '%' starts a reference; a lone '%' is copied as text.
        size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
        if (close == std::string::npos) {
            out += text[i++];
            continue;
        }
        std::string name = text.substr(i + 1, close - i - 1);
        // An empty name ("%%") and an unset variable are both written back as found. With A unset,
        // "%A%B%" stays "%A%B%": the closing '%' of %A% is consumed, so "B%" is copied as text.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
        } else {
            out += text.substr(i, close - i + 1);
        }
        i = close + 1;
    }
    return out;
}

}  // namespace

const NWRegRoot* NWRegRoots() {
    return kRoots;
}

int NWRegFindRoot(const char* name) {
    if (name == nullptr)
        return -1;
    // Both names are compared without regard to case, so "hkcu" and "HKEY_CURRENT_USER" both give
    // 1.
    for (const NWRegRoot& r : kRoots)
        if (::strcasecmp(r.longName, name) == 0 || ::strcasecmp(r.shortName, name) == 0)
            return r.index;
    return -1;
}

NWRegKey::NWRegKey(int root, const char* subkey) : m_root(root) {
    std::string s = subkey ? subkey : "";
    // Only one trailing backslash is dropped; a subkey ending in two keeps one.
    if (!s.empty() && s.back() == '\\')
        s.pop_back();
    m_subkey.Assign(s.c_str());
}

NWRegKey::~NWRegKey() {
    Close();
}

bool NWRegKey::Open() {
    if (m_open)
        return true;
    // An index outside the table fails with the invalid-parameter number without a store call.
    if (m_root < 0 || m_root >= NW_HKEY_COUNT) {
        m_result = kErrInvalidParameter;
        return false;
    }
    m_result = plat::KeyStore::ForCurrentUser().KeyExists(m_root, m_subkey.c_str());
    // Only success is cached; after a failure, the next read tries again.
    m_open = m_result == 0;
    return m_open;
}

bool NWRegKey::Exists() {
    if (m_open || m_subkey.IsEmpty())
        return true;
    bool exists = Open();
    m_open = false;  // only the handle closes: the key object stays usable
    return exists;
}

bool NWRegKey::HasValue(const char* name) {
    if (!Open())
        return false;
    m_result = plat::KeyStore::ForCurrentUser().QueryValue(m_root, m_subkey.c_str(), name ? name : "", nullptr,
                                                           nullptr);
    return m_result == 0;
}

bool NWRegKey::ReadDword(const char* name, uint32_t* value) {
    if (!Open())
        return false;
    uint32_t type = 0;
    std::string data;
    m_result = plat::KeyStore::ForCurrentUser().QueryValue(m_root, m_subkey.c_str(), name ? name : "", &type, &data);
    if (m_result != 0)
        return false;
    // The data must be exactly 4 bytes: longer data reports kErrMoreData, shorter reports
    // kErrInvalidParameter, and value is left unwritten.
    if (data.size() != 4) {
        m_result = data.size() > 4 ? kErrMoreData : kErrInvalidParameter;
        return false;
    }
    std::memcpy(value, data.data(), 4);  // little-endian, as the registry stores it
    return true;
}

bool NWRegKey::ReadString(const char* name, NWString& value, bool noExpand) {
    if (!Open())
        return false;
    uint32_t type = 0;
    std::string data;
    m_result = plat::KeyStore::ForCurrentUser().QueryValue(m_root, m_subkey.c_str(), name ? name : "", &type, &data);
    if (m_result != 0)
        return false;
    // Stored strings may carry their terminator; the text ends at the first zero.
    size_t zero = data.find('\0');
    if (zero != std::string::npos)
        data.resize(zero);
    if (type == plat::KeyStore::kTypeExpandString && !noExpand)
        data = Expand(data);
    // An empty result releases value rather than storing a zero-length string.
    if (data.empty())
        value.Release();
    else
        value.AssignBytes(uint32_t(data.size()), data.data());
    return true;
}

void NWRegKey::Close() {
    m_open = false;
    m_subkey.Release();
}

bool NWRegKey::WriteDword(const char* name, uint32_t value) {
    std::string data(4, '\0');
    // The bytes are copied as the machine holds them, the inverse of ReadDword's copy.
    std::memcpy(data.data(), &value, 4);
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    // Writes neither call Open nor change m_open; a null name writes the key's default value.
    m_result = store.SetValue(m_root, m_subkey.c_str(), name ? name : "", plat::KeyStore::kTypeDword, data);
    return m_result == 0;
}

bool NWRegKey::WriteString(const char* name, const char* value) {
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    m_result = store.SetValue(m_root, m_subkey.c_str(), name ? name : "", plat::KeyStore::kTypeString,
                              value ? value : "");
    return m_result == 0;
}

}  // namespace NW
