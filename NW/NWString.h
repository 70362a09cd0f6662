#pragma once
// The base library's strings:
//  - NWPString: the everyday string; copies share one growable buffer kept in a region pool of its own
//    (no copy-on-write: a change through one copy is seen through all).
//  - NWString: compact copy-on-write string, a counted header in front of its characters; one thread.
//  - NWStrPtrLen: constant text with its length (NW/NWStrPtrLen.h).
// All three hold bytes; the caller decides the code page.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "NW/NWFixedAlloc.h"
#include "NW/NWMemPool.h"
#include "NW/NWSharedPtr.h"
#include "NW/NWStrPtrLen.h"

namespace NW {

class NWMBConv;
class NWString;

// The shared text buffer behind NWPString; lives in a region pool that belongs to it alone.
class NWPStringData {
    NW_FIXED_ALLOC(NWPStringData, "NWPStringData", 100)

public:
    // Appends n bytes of text, or the whole C string when n is 0 (nothing for null).
    explicit NWPStringData(const char* text = nullptr, uint32_t n = 0);
    NWPStringData(const NWPStringData&) = delete;
    NWPStringData& operator=(const NWPStringData&) = delete;
    virtual ~NWPStringData();

    // Room for n bytes in all (terminator included); capacity grows by powers of two.
    void resize(uint32_t n);
    // Empties the text and the pool; capacity back to 4.
    void clear();

    uint32_t capacity() const { return uint32_t(1) << m_exp; }

    // Texts up to this many bytes (terminator included) live in the object itself: most are names and
    // ids, and a region pool of their own would cost a whole node each.
    static constexpr uint32_t kInlineSize = 32;

    StackMemPool m_pool;  // made when the text first outgrows the inline room
    char* m_text;
    uint32_t m_exp;  // capacity is 2^m_exp bytes including the terminator
    uint32_t m_len;  // terminator not counted
    bool m_ownPool;
    char m_inline[kInlineSize];
};

class NWPString {
    NW_FIXED_ALLOC(NWPString, "NWPString", 100)

public:
    static constexpr int npos = -101;

    NWPString();
    // n = 0 takes the whole C string.
    NWPString(const char* text, uint32_t n = 0);  // NOLINT: implicit on purpose
    // A new text: other's text followed by the C string.
    NWPString(const NWPString& other, const char* text);
    // Shares other's buffer.
    NWPString(const NWPString& other);
    NWPString& operator=(const NWPString& other);
    virtual ~NWPString();

    const char* c_str() const { return m_data->m_text; }
    uint32_t length() const { return m_data->m_len; }
    uint32_t capacity() const { return m_data->capacity(); }
    bool IsEmpty() const { return m_data->m_len == 0; }
    char* At(uint32_t index) const { return m_data->m_text + index; }
    NWStrPtrLen ToPtrLen() const { return NWStrPtrLen(c_str(), length()); }
    // How many NWPString handles share this buffer (for diagnostics and tests).
    int32_t ShareCount() const { return m_data.UseCount(); }
    bool SharesWith(const NWPString& other) const { return m_data.get() == other.m_data.get(); }

    NWPString& Append(const char* text);
    NWPString& Append(const char* bytes, uint32_t n);
    NWPString& Append(const NWPString& other) { return Append(other.c_str(), other.length()); }
    NWPString& AppendChar(char c);
    NWPString& AppendInt(int32_t value);
    NWPString& AppendUInt(uint32_t value);
    NWPString& operator+=(const char* text) { return Append(text); }
    NWPString& operator+=(int32_t value) { return AppendInt(value); }
    NWPString& operator+=(uint32_t value) { return AppendUInt(value); }

    // Appends (does not replace) the formatted text, at most 1023 characters of it.
    NWPString& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    NWPString& FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    NWPString& Assign(const char* text);
    NWPString& Assign(const char* bytes, uint32_t n);
    NWPString& Assign(const NWString& text);
    void Clear();

    // Room for n more bytes; returns the address just after the text. CommitAppend(n) then takes them
    // (ignored when they would not fit the capacity).
    char* GetAppendBuffer(uint32_t n);
    void CommitAppend(uint32_t n);

    // Index of c at or after start, or npos.
    int FindChar(char c, int start = 0) const;
    // Index of the substring, or -1.
    int Find(const char* sub) const;
    void MakeLower();

    // Bytes from start on; count npos means to the end; clipped at the end.
    NWPString Mid(int start, int count = npos) const;
    NWPString Slice(int first, int last) const { return Mid(first, last - first + 1); }

    bool Equals(const char* text) const;
    bool Equals(const NWPString& other) const;
    bool operator==(const NWPString& other) const { return Equals(other); }
    bool operator==(const char* text) const { return Equals(text); }

private:
    NWSharedPtr<NWPStringData> m_data;
};

// Two upper-case hex digits per byte, nothing between.
NWPString NWBytesToHex(const void* bytes, uint32_t n);
// The reverse: pairs of hex digits (either case) into out; false on an odd length or a non-hex
// character. out must hold length / 2 bytes.
bool NWHexToBytes(const char* hex, uint32_t length, uint8_t* out);

class NWString {
public:
    static constexpr int npos = -101;

    NWString();
    // count bytes from text + start; count npos means up to the terminator.
    NWString(const char* text, int start = 0, int count = npos);  // NOLINT: implicit on purpose
    // UTF-16 text converted by conv; count npos asks the converter for the length first.
    NWString(const char16_t* text, NWMBConv& conv, int count = npos);
    NWString(const NWString& other);
    NWString(NWString&& other) noexcept;
    NWString& operator=(const NWString& other);
    NWString& operator=(NWString&& other) noexcept;
    ~NWString() { Release(); }

    const char* c_str() const { return m_chars; }
    uint32_t length() const { return uint32_t(Head()->len); }
    uint32_t capacity() const { return uint32_t(Head()->cap); }
    bool IsEmpty() const { return Head()->len == 0; }
    // -1 for the static empty string, 0 while GetBuffer is outstanding, else the number of holders.
    int32_t RefCount() const { return Head()->refs; }

    // Drops this holder's reference; the string becomes the static empty string.
    void Release();
    // false when memory ran out (the string is then unchanged).
    bool Assign(const char* text);
    bool AssignBytes(uint32_t n, const void* bytes);
    bool AppendBytes(int n, const void* bytes);
    bool Append(const char* text);
    static NWString Concat(const NWString& a, const NWString& b);
    bool Reserve(uint32_t n);
    bool CopyBeforeWrite();
    void Truncate(uint32_t n);
    // An exclusive buffer with room for n characters, or null; follow with ReleaseBuffer.
    char* GetBuffer(uint32_t n);
    void ReleaseBuffer();

    bool Equals(const char* text) const;
    bool operator==(const NWString& other) const;

private:
    struct Header {
        int32_t refs;
        int32_t len;
        int32_t cap;
    };
    Header* Head() const { return reinterpret_cast<Header*>(m_chars) - 1; }
    bool IsStatic() const { return Head()->refs < 0; }
    static char* EmptyChars();
    // A fresh exclusive buffer with capacity for n characters (len 0), or null.
    static char* NewBuffer(uint32_t n);
    static void FreeBuffer(char* chars);

    char* m_chars;
};

}  // namespace NW
