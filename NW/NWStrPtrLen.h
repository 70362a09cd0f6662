#pragma once
// A constant text with its length. It owns nothing: the text lives in static storage or in a pool that
// outlives the view. Kept free of other includes so the exception types can hold their texts as views.
#include <cstdint>
#include <string>

namespace NW {

class NWStrPtrLen {
public:
    constexpr NWStrPtrLen() : m_text(nullptr), m_len(0) {}
    constexpr NWStrPtrLen(const char* text)  // NOLINT: implicit, constant names are written as literals
        : m_text(text), m_len(text ? static_cast<uint32_t>(std::char_traits<char>::length(text)) : 0) {}
    constexpr NWStrPtrLen(const char* text, uint32_t len) : m_text(text), m_len(text ? len : 0) {}
    constexpr NWStrPtrLen(const NWStrPtrLen&) = default;
    constexpr NWStrPtrLen& operator=(const NWStrPtrLen&) = default;
    constexpr virtual ~NWStrPtrLen() {}

    constexpr const char* Text() const { return m_text; }
    constexpr const char* c_str() const { return m_text ? m_text : ""; }
    constexpr uint32_t Length() const { return m_len; }
    constexpr bool IsNull() const { return m_text == nullptr; }

    // Two null views are equal; a null view never equals a non-null one.
    bool Equals(const NWStrPtrLen& other) const;
    // A null C string equals only a null view.
    bool Equals(const char* text) const;

    bool operator==(const NWStrPtrLen& other) const { return Equals(other); }

private:
    const char* m_text;
    uint32_t m_len;
};

}  // namespace NW
