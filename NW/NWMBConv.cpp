/*
 * Converts text between multibyte encodings and UTF-16 through a small converter hierarchy. Two
 * private codecs, a lenient and a strict UTF-8 decoder and one encoder, do the work for the UTF-8
 * converters. Named character sets either forward to the strict UTF-8 converter or call the
 * platform's code-page conversion. NWCSConv opens its named set lazily on the first conversion and
 * keeps it until destruction. When no set opens, it falls back to byte-per-unit widening and
 * narrowing.
 */
#include "NW/NWMBConv.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "NW/NWString.h"
#include "platform/Charset.h"

namespace NW {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Gives each character set its own heap copy of the name, freed with delete[] by the owning
// destructor; a null name stays null.
char* CopyName(const char* name) {
    if (name == nullptr)
        return nullptr;
    size_t n = std::strlen(name) + 1;
    char* copy = new char[n];
    std::memcpy(copy, name, n);
    return copy;
}

// UTF-8 to UTF-16. Strict: a malformed sequence makes the whole conversion -1. Lenient: it becomes
// U+FFFD and decoding goes on with the next byte.
int DecodeUtf8(char16_t* dest, const char* src, int destSize, bool strict) {
    int units = 0;
    if (dest != nullptr && destSize <= 0)
        dest = nullptr, destSize = 0;  // no room even for the terminator: count only
    const uint8_t* p = reinterpret_cast<const uint8_t*>(src ? src : "");
    while (*p) {
        uint32_t c = *p;
        uint32_t len, cp, min;
        // The lead byte fixes the sequence length, its payload bits, and the smallest code point
        // that length may carry. For example, C3 A9 gives len 2 and cp 3, then 3<<6 | 0x29 = 0xE9,
        // which is at least 0x80, so it decodes as U+00E9.
        if (c < 0x80) {
            len = 1, cp = c, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            len = 0, cp = 0, min = 0;  // a lone continuation byte or no valid lead
        }
        bool ok = len != 0;
        // Continuation checks cannot run past the end, because the terminator fails the 10xxxxxx
        // test and ends the sequence first.
        for (uint32_t i = 1; ok && i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                ok = false;  // also stops at the terminator
            else
                cp = cp << 6 | (p[i] & 0x3F);
        }
        // The min bound rejects overlong forms. For example, C0 80 decodes to 0, which is below
        // 0x80.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;  // overlong, past the last code point, or a surrogate (no character of its own)
        if (!ok) {
            if (strict)
                return -1;
            cp = kReplacement;
            // Only the bad lead byte is consumed, so the byte after it is tried again as a lead.
            len = 1;
        }
        // Code points above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600, giving 0xD83D
        // and then 0xDE00.
        int need = cp > 0xFFFF ? 2 : 1;
        if (dest != nullptr) {
            // A character that does not fit stops decoding, so a pair is never split. The result
            // is the count written so far.
            if (units + need > destSize)
                break;
            if (need == 2) {
                uint32_t v = cp - 0x10000;
                dest[units] = char16_t(0xD800 + (v >> 10));
                dest[units + 1] = char16_t(0xDC00 + (v & 0x3FF));
            } else {
                dest[units] = char16_t(cp);
            }
        }
        units += need;
        p += len;
    }
    // The terminator is written only when a unit is left over; it is never counted in the result.
    if (dest != nullptr && units < destSize)
        dest[units] = 0;
    return units;
}

// UTF-16 to UTF-8. Only a high surrogate followed by a low one forms a pair; a lone surrogate has no
// code point and becomes U+FFFD.
int EncodeUtf8(char* dest, const char16_t* src, int destSize) {
    int bytes = 0;
    if (dest != nullptr && destSize <= 0)
        dest = nullptr, destSize = 0;
    const char16_t* s = src ? src : u"";
    while (*s) {
        char32_t u = *s++;
        char32_t cp;
        // A high surrogate at the very end sees the terminator in *s, so it falls through to
        // U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && *s >= 0xDC00 && *s <= 0xDFFF) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (char32_t(*s) - 0xDC00);
            ++s;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            cp = kReplacement;
        } else {
            cp = u;
        }
        uint8_t b[4];
        int n;
        // Each range picks the byte count. For example, U+20AC becomes E2 82 AC.
        if (cp < 0x80) {
            b[0] = uint8_t(cp), n = 1;
        } else if (cp < 0x800) {
            b[0] = uint8_t(0xC0 | cp >> 6), b[1] = uint8_t(0x80 | (cp & 0x3F)), n = 2;
        } else if (cp < 0x10000) {
            b[0] = uint8_t(0xE0 | cp >> 12), b[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
            b[2] = uint8_t(0x80 | (cp & 0x3F)), n = 3;
        } else {
            b[0] = uint8_t(0xF0 | cp >> 18), b[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
            b[2] = uint8_t(0x80 | (cp >> 6 & 0x3F)), b[3] = uint8_t(0x80 | (cp & 0x3F)), n = 4;
        }
        if (dest != nullptr) {
            if (bytes + n > destSize)
                break;
            std::memcpy(dest + bytes, b, size_t(n));
        }
        bytes += n;
    }
    if (dest != nullptr && bytes < destSize)
        dest[bytes] = 0;
    return bytes;
}

// Counts UTF-16 units up to the terminator; s must not be null.
size_t Length16(const char16_t* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

}  // namespace

// ---- converters ----

NWMBConv::~NWMBConv() = default;

// The current code page here is UTF-8; bytes that are not UTF-8 still convert, as U+FFFD.
int NWMBConv::MultiByteToWide(char16_t* dest, const char* src, int destSize) {
    // Lenient decoding: malformed input never yields -1.
    return DecodeUtf8(dest, src, destSize, false);
}

int NWMBConv::WideToMultiByte(char* dest, const char16_t* src, int destSize) {
    return EncodeUtf8(dest, src, destSize);
}

NWMBConv& NWMBConv::Default() {
    // Deliberately leaked, so that the instance can be used during static destruction.
    static NWMBConv* instance = new NWMBConv;  // never destroyed: used until the process ends
    return *instance;
}

int NWMBConvUTF8::MultiByteToWide(char16_t* dest, const char* src, int destSize) {
    // Strict decoding: the first malformed sequence makes the result -1, even after units have
    // been written.
    return DecodeUtf8(dest, src, destSize, true);
}

int NWMBConvUTF8::WideToMultiByte(char* dest, const char16_t* src, int destSize) {
    return EncodeUtf8(dest, src, destSize);
}

NWMBConvUTF8& NWMBConvUTF8::Instance() {
    static NWMBConvUTF8* instance = new NWMBConvUTF8;
    return *instance;
}

int NWMBConvUTF7::MultiByteToWide(char16_t*, const char*, int) {
    // Always 0, whatever the input, and nothing is written.
    return 0;
}

int NWMBConvUTF7::WideToMultiByte(char*, const char16_t*, int) {
    return 0;
}

// ---- character sets ----

NWCharacterSet::NWCharacterSet(const char* name) : m_name(CopyName(name)) {}

NWCharacterSet::~NWCharacterSet() {
    delete[] m_name;
}

int ID_CharSet::MultiByteToWide(char16_t* dest, const char* src, int destSize) {
    // A set built without a converter reports -1 for every conversion.
    return m_conv ? m_conv->MultiByteToWide(dest, src, destSize) : -1;
}

int ID_CharSet::WideToMultiByte(char* dest, const char16_t* src, int destSize) {
    return m_conv ? m_conv->WideToMultiByte(dest, src, destSize) : -1;
}

int CP_CharSet::MultiByteToWide(char16_t* dest, const char* src, int destSize) {
    if (src == nullptr || m_codePage == -1)
        return -1;
    // The platform converts the whole text at once; copying to dest happens only afterwards.
    std::u16string out;
    if (!plat::CharsetToUtf16(m_codePage, src, std::strlen(src), &out))
        return -1;
    if (dest == nullptr)
        return int(out.size());
    // Room is needed for the terminator too. For example, 5 converted units need a destSize of at
    // least 6 and return 6.
    if (destSize <= 0 || out.size() + 1 > size_t(destSize))
        return -1;  // the whole text or nothing, as the system conversion does
    std::memcpy(dest, out.c_str(), (out.size() + 1) * sizeof(char16_t));
    return int(out.size()) + 1;
}

int CP_CharSet::WideToMultiByte(char* dest, const char16_t* src, int destSize) {
    if (src == nullptr || m_codePage == -1)
        return -1;
    std::string out;
    if (!plat::Utf16ToCharset(m_codePage, src, Length16(src), &out))
        return -1;
    if (dest == nullptr)
        return int(out.size());
    if (destSize <= 0 || out.size() + 1 > size_t(destSize))
        return -1;
    std::memcpy(dest, out.c_str(), out.size() + 1);
    return int(out.size()) + 1;
}

NWCSConv::NWCSConv(const char* name) : m_name(CopyName(name)) {}

NWCSConv::~NWCSConv() {
    // The opened set is owned here; a set never opened is null, and deleting null does nothing.
    delete m_charSet;
    delete[] m_name;
}

NWCharacterSet* NWCSConv::CharSet() {
    // The open is tried only once. A failed open leaves m_charSet null, and the fallback is used
    // from then on.
    if (m_openPending) {
        m_openPending = false;
        m_charSet = m_name ? nw_charset_open(m_name) : nullptr;
    }
    return m_charSet;
}

int NWCSConv::MultiByteToWide(char16_t* dest, const char* src, int destSize) {
    if (NWCharacterSet* set = CharSet())
        return set->MultiByteToWide(dest, src, destSize);
    // No set: every byte is its own unit.
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src ? src : "");
    size_t n = std::strlen(reinterpret_cast<const char*>(s));
    if (dest != nullptr) {
        // Copies up to and including the terminator while room lasts. For example, "abc" with
        // destSize 2 writes 'a' and 'b' and still returns 3.
        for (size_t i = 0; i <= n && int(i) < destSize; ++i)
            dest[i] = char16_t(s[i]);
    }
    return int(n);
}

int NWCSConv::WideToMultiByte(char* dest, const char16_t* src, int destSize) {
    if (NWCharacterSet* set = CharSet())
        return set->WideToMultiByte(dest, src, destSize);
    const char16_t* s = src ? src : u"";
    size_t n = Length16(s);
    if (dest != nullptr) {
        for (size_t i = 0; i <= n && int(i) < destSize; ++i)
            dest[i] = s[i] < 256 ? char(s[i]) : '?';
    }
    return int(n);
}

NWCharacterSet* nw_charset_open(const char* name) {
    if (name == nullptr)
        return nullptr;
    // Both spellings map to the strict UTF-8 converter, compared without regard to case. The
    // caller owns the returned set.
    if (::strcasecmp(name, "UTF8") == 0 || ::strcasecmp(name, "UTF-8") == 0)
        return new ID_CharSet(name, &NWMBConvUTF8::Instance());
    // An empty name resolves to the UTF-8 code page below, so it opens a code-page set rather than
    // failing.
    int codePage = nw_charset_codepage(name);
    if (codePage == -1)
        return nullptr;
    return new CP_CharSet(name, codePage);
}

int nw_charset_codepage(const char* name) {
    if (name == nullptr || *name == '\0')
        return plat::kCodePageUtf8;
    return plat::CharsetCodePage(name);
}

uint32_t NWUtf8ToOem(const char* text, NWPString& out) {
    if (text == nullptr)
        return 0;
    // The text is copied unchanged; the return value is the copied length.
    out.Assign(text);
    return out.length();
}

}  // namespace NW
