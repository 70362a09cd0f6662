/*
 * Compares a text view with another view or a C string: a null text matches only null, and
 * otherwise lengths are compared before any bytes are compared.
 */
#include "NW/NWStrPtrLen.h"

#include <cstring>

namespace NW {

bool NWStrPtrLen::Equals(const NWStrPtrLen& other) const {
    if (m_text == nullptr || other.m_text == nullptr)
        return m_text == other.m_text;
    return m_len == other.m_len && std::memcmp(m_text, other.m_text, m_len) == 0;
}

bool NWStrPtrLen::Equals(const char* text) const {
    if (text == nullptr)
        return m_text == nullptr;
    if (m_text == nullptr)
        return false;
    return std::strlen(text) == m_len && std::memcmp(m_text, text, m_len) == 0;
}

}  // namespace NW
