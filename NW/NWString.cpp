/*
 * Implements the library's two byte strings and its hex helpers. NWPString handles share one
 * NWPStringData through a shared pointer, so a change made through one handle shows through all of
 * them. That data keeps short texts in its inline array and moves to pooled power-of-two blocks
 * once they outgrow it. NWString holds one pointer to its characters, with a header of reference
 * count, length and capacity placed just before them; copies share the block until a writer makes
 * it exclusive. A count of -1 marks the static empty string and 0 marks a buffer handed out by
 * GetBuffer. NWBytesToHex writes through GetAppendBuffer and then CommitAppend, in that order.
 */
#include "NW/NWString.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "NW/NWMBConv.h"
#include "NW/NWResult.h"

namespace NW {

namespace {

// Lengths stay 32-bit; a text may not grow past 2^31 bytes.
constexpr uint32_t kMaxExponent = 31;

// True when p lies in [block, block + size). The addresses are compared as integers, so pointers
// into unrelated objects can be compared. Callers use it to detect a source that sits inside the
// destination's own storage.
bool Overlaps(const void* p, const char* block, size_t size) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(block);
    return a >= b && a < b + size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// NWPStringData

NWPStringData::NWPStringData(const char* text, uint32_t n)
    : m_text(nullptr), m_exp(2), m_len(0), m_ownPool(true) {
    // clear sets up the zeroed inline buffer with capacity 4 before any copy, so the null and
    // empty cases below still leave a valid empty text.
    clear();
    if (text == nullptr)
        return;
    // A length of 0 means the whole C string, so a caller cannot ask for an empty copy of a
    // non-empty text.
    if (n == 0)
        n = static_cast<uint32_t>(std::strlen(text));
    if (n == 0)
        return;
    // The request includes the terminator. A 5-byte text asks for 6 bytes and gets capacity 8,
    // which still fits inline.
    resize(n + 1);
    std::memcpy(m_text, text, n);
    m_len = n;
    m_text[n] = '\0';
}

NWPStringData::~NWPStringData() { m_pool.Release(); }

// Finds the smallest exponent e, starting from the current one, with 2^e >= n, capped at 31;
// capacity never shrinks. Example: m_exp 2 and n 40 step e through 3, 4 and 5 to 6 (64 bytes).
// That is past the 32-byte inline room, so a pool block is taken.
void NWPStringData::resize(uint32_t n) {
    uint32_t e = m_exp;
    while (e < kMaxExponent && (uint32_t(1) << e) < n)
        ++e;
    // Even 2^31 bytes would be too small for n, so the request cannot be met.
    if ((uint32_t(1) << e) < n)
        throw NWException("NWPStringData::resize()", "String too long!");
    // The current buffer is already big enough.
    if (e <= m_exp)
        return;
    const uint32_t oldSize = uint32_t(1) << m_exp;
    const uint32_t newSize = uint32_t(1) << e;
    // Growth that stays within the inline array only raises the exponent; the bytes stay where
    // they are.
    if (newSize <= kInlineSize && m_text == m_inline) {
        m_exp = e;
        return;
    }
    // The pool is created lazily, on the first growth past the inline room.
    if (!m_pool)
        NWMemPool::Create(m_pool);
    // A block this object's own pool already holds is grown with Realloc. The inline array, or a
    // text outside the own pool, gets a fresh zeroed block from CAlloc instead.
    char* block = static_cast<char*>(m_ownPool && m_text != m_inline ? m_pool.Realloc(m_text, oldSize, newSize)
                                                                     : m_pool.CAlloc(newSize));
    if (block == nullptr)
        throw NWException("NWPStringData::resize()", "You must asign a valid memory pool!");
    // When the address changed, the text and its terminator are copied over. This covers the move
    // off the inline array.
    if (block != m_text)
        std::memcpy(block, m_text, m_len + 1);
    m_text = block;
    m_exp = e;
}

// The pool is recycled only when it belongs to this object. The text then returns to the zeroed
// inline array with capacity 4 and length 0, so any pointer into the old pooled text is stale
// afterwards.
void NWPStringData::clear() {
    if (m_ownPool)
        m_pool.Clear();
    m_exp = 2;
    std::memset(m_inline, 0, sizeof(m_inline));
    m_text = m_inline;
    m_len = 0;
}

// ---------------------------------------------------------------------------------------------------------
// NWPString

NWPString::NWPString() { m_data.Reset(new NWPStringData()); }

NWPString::NWPString(const char* text, uint32_t n) { m_data.Reset(new NWPStringData(text, n)); }

// Builds a separate buffer, so unlike the copy constructor the result never shares with other.
NWPString::NWPString(const NWPString& other, const char* text) {
    m_data.Reset(new NWPStringData(other.c_str(), other.length()));
    Append(text);
}

// Shares other's NWPStringData. Later Appends or Assigns through either handle change both.
NWPString::NWPString(const NWPString& other) : m_data(other.m_data) {}

NWPString& NWPString::operator=(const NWPString& other) {
    m_data = other.m_data;
    return *this;
}

NWPString::~NWPString() = default;

NWPString& NWPString::Append(const char* text) {
    if (text != nullptr)
        Append(text, static_cast<uint32_t>(std::strlen(text)));
    return *this;
}

// Null or zero-length input does nothing. The 64-bit sum checks length plus n plus the terminator
// against 2^31 before resize, so the 32-bit arithmetic below cannot wrap. For example, a length of
// 2^31 - 10 plus n 20 throws.
NWPString& NWPString::Append(const char* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0)
        return *this;
    NWPStringData* d = m_data.get();
    if (uint64_t(d->m_len) + n + 1 > (uint64_t(1) << kMaxExponent))
        throw NWException("NWPStringData::resize()", "String too long!");
    // Growth leaves the old block in the pool, so bytes taken from this very text stay readable.
    d->resize(d->m_len + n + 1);
    // memmove rather than memcpy, because bytes may point inside this same text.
    std::memmove(d->m_text + d->m_len, bytes, n);
    d->m_len += n;
    d->m_text[d->m_len] = '\0';
    return *this;
}

// Passes the address of the local char with length 1, so a zero byte is appended as a byte rather
// than read as an end.
NWPString& NWPString::AppendChar(char c) { return Append(&c, 1); }

NWPString& NWPString::AppendInt(int32_t value) {
    // 16 bytes hold the longest int32, 11 characters with its sign, plus the terminator.
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    return Append(buf, static_cast<uint32_t>(n));
}

NWPString& NWPString::AppendUInt(uint32_t value) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", value);
    return Append(buf, static_cast<uint32_t>(n));
}

NWPString& NWPString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
    return *this;
}

// Formats into a 1024-byte stack buffer. vsnprintf returns the untruncated length, so n is clipped
// to the 1023 bytes actually written. A negative result appends nothing.
NWPString& NWPString::FormatV(const char* format, va_list args) {
    char buf[1024] = {};
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    if (n < 0)
        return *this;
    if (n > int(sizeof buf) - 1)
        n = int(sizeof buf) - 1;
    return Append(buf, static_cast<uint32_t>(n));
}

NWPString& NWPString::Assign(const char* text) {
    return Assign(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

NWPString& NWPString::Assign(const char* bytes, uint32_t n) {
    NWPStringData* d = m_data.get();
    // Clearing recycles the pool, so a source inside this text must be saved first.
    if (bytes != nullptr && n != 0 && Overlaps(bytes, d->m_text, d->capacity())) {
        // A copy kept in a std::string survives the clear. For example, Assign(At(2), 3) on
        // "abcdef" leaves "cde".
        std::string saved(bytes, n);
        d->clear();
        return Append(saved.data(), n);
    }
    // With null or zero n the text ends up empty, because Append then does nothing.
    d->clear();
    return Append(bytes, n);
}

// Copies the NWString's bytes, so the two strings never share storage.
NWPString& NWPString::Assign(const NWString& text) { return Assign(text.c_str(), text.length()); }

void NWPString::Clear() { m_data->clear(); }

// Grows the buffer for n more bytes plus a terminator and returns the write position. The length
// is unchanged until CommitAppend, and any later resize may move the buffer and stale this
// pointer.
char* NWPString::GetAppendBuffer(uint32_t n) {
    NWPStringData* d = m_data.get();
    if (uint64_t(d->m_len) + n + 1 > (uint64_t(1) << kMaxExponent))
        throw NWException("NWPStringData::resize()", "String too long!");
    d->resize(d->m_len + n + 1);
    return d->m_text + d->m_len;
}

void NWPString::CommitAppend(uint32_t n) {
    NWPStringData* d = m_data.get();
    // The terminator must still fit after the committed bytes.
    if (uint64_t(d->m_len) + n >= d->capacity())
        return;
    // Example: with length 3 and capacity 8, an n up to 4 is accepted and an n of 5 is dropped
    // silently.
    d->m_len += n;
    d->m_text[d->m_len] = '\0';
}

// A negative start counts from 0. A start at or past the end gives npos (-101), not -1.
int NWPString::FindChar(char c, int start) const {
    const NWPStringData* d = m_data.get();
    if (start < 0)
        start = 0;
    if (uint32_t(start) >= d->m_len)
        return npos;
    const void* hit = std::memchr(d->m_text + start, c, d->m_len - uint32_t(start));
    return hit ? int(static_cast<const char*>(hit) - d->m_text) : npos;
}

// Returns -1, not npos, when sub is null or nothing matches.
int NWPString::Find(const char* sub) const {
    if (sub == nullptr)
        return -1;
    // Texts are UTF-8 here: no character's bytes can start inside another's, so a byte search is exact.
    const NWPStringData* d = m_data.get();
    const void* hit = memmem(d->m_text, d->m_len, sub, std::strlen(sub));
    return hit ? int(static_cast<const char*>(hit) - d->m_text) : -1;
}

// Changes the shared buffer in place, so every handle sharing it sees the lowered text.
void NWPString::MakeLower() {
    // Only ASCII letters change: bytes of multibyte characters are all 0x80 and above.
    NWPStringData* d = m_data.get();
    for (uint32_t i = 0; i < d->m_len; ++i) {
        char& c = d->m_text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
}

// Example: on "abcdef", Mid(2, 10) has rest 4, so the count is clipped to 4 and the result is
// "cdef". Negative counts other than npos, and starts past the end, give an empty string. The
// result always gets a fresh buffer.
NWPString NWPString::Mid(int start, int count) const {
    const NWPStringData* d = m_data.get();
    if (start < 0)
        start = 0;
    if (uint32_t(start) >= d->m_len || (count < 0 && count != npos))
        return NWPString();
    uint32_t rest = d->m_len - uint32_t(start);
    uint32_t n = (count == npos || uint32_t(count) > rest) ? rest : uint32_t(count);
    if (n == 0)
        return NWPString();
    return NWPString(d->m_text + start, n);
}

// The lengths must match too, so a text "ab" does not equal "abc". Null never compares equal.
bool NWPString::Equals(const char* text) const {
    if (text == nullptr)
        return false;
    const NWPStringData* d = m_data.get();
    return std::strlen(text) == d->m_len && std::memcmp(text, d->m_text, d->m_len) == 0;
}

// Two handles on the same data are equal without a byte compare.
bool NWPString::Equals(const NWPString& other) const {
    const NWPStringData* a = m_data.get();
    const NWPStringData* b = other.m_data.get();
    return a == b || (a->m_len == b->m_len && std::memcmp(a->m_text, b->m_text, a->m_len) == 0);
}

// ---------------------------------------------------------------------------------------------------------
// Hex helpers

NWPString NWBytesToHex(const void* bytes, uint32_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    NWPString out;
    if (bytes == nullptr || n == 0)
        return out;
    // Reserves the exact output size before writing. The loop therefore stays inside the buffer,
    // and CommitAppend of 2n always leaves room for the terminator.
    char* p = out.GetAppendBuffer(n * 2);
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        *p++ = kDigits[b[i] >> 4];
        *p++ = kDigits[b[i] & 15];
    }
    // For example, the bytes {0x1F, 0xA0} give "1FA0".
    out.CommitAppend(n * 2);
    return out;
}

namespace {
// Returns -1 for any byte that is not a hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

// Fails before writing when the length is odd, or when a non-empty input comes with a null
// pointer. A bad digit stops the loop partway, after the earlier bytes of out are already written.
// Length 0 succeeds and writes nothing.
bool NWHexToBytes(const char* hex, uint32_t length, uint8_t* out) {
    if (length % 2 != 0 || (length != 0 && (hex == nullptr || out == nullptr)))
        return false;
    for (uint32_t i = 0; i < length; i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The high nibble comes first: "1f" gives 0x1F.
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// NWString

namespace {

// Same layout as a heap buffer: the three counters, then the characters.
struct EmptyRep {
    int32_t refs;
    int32_t len;
    int32_t cap;
    char chars[4];
};
// refs -1 marks the shared static empty string, which Release never frees and which writers
// replace rather than write into.
EmptyRep g_emptyRep = {-1, 0, 0, {0, 0, 0, 0}};

// Capacity grows in 16-byte steps with 19 to 34 characters of slack.
constexpr uint32_t kMaxNWString = 0x7FFFFF00u;
// Rounds n down to a multiple of 16 and adds 19. So n 5 gives 19, n 16 gives 35, and n 31 also
// gives 35.
uint32_t CapacityFor(uint32_t n) { return (n & ~uint32_t(15)) + 19; }

}  // namespace

char* NWString::EmptyChars() { return g_emptyRep.chars; }

// Allocates the header, cap characters and one extra byte, so chars[cap] can always hold a
// terminator. The returned pointer is just past the header; Head and FreeBuffer step back to it.
char* NWString::NewBuffer(uint32_t n) {
    // Lengths above kMaxNWString are refused before the capacity arithmetic could exceed 32 bits.
    if (n > kMaxNWString)
        return nullptr;
    const uint32_t cap = CapacityFor(n);
    auto* head = static_cast<Header*>(nw_malloc(sizeof(Header) + cap + 1, __FILE__, __LINE__));
    if (head == nullptr)
        return nullptr;
    head->refs = 1;
    head->len = 0;
    head->cap = int32_t(cap);
    char* chars = reinterpret_cast<char*>(head + 1);
    chars[0] = '\0';
    return chars;
}

void NWString::FreeBuffer(char* chars) { nw_free(reinterpret_cast<Header*>(chars) - 1); }

NWString::NWString() : m_chars(EmptyChars()) {}

// start moves text forward as given. A count of npos measures to the terminator from there, and
// any other negative count gives an empty string.
NWString::NWString(const char* text, int start, int count) : m_chars(EmptyChars()) {
    if (text == nullptr)
        return;
    if (start < 0)
        start = 0;
    text += start;
    size_t n = count == npos ? std::strlen(text) : (count < 0 ? 0 : size_t(count));
    if (n != 0 && n <= kMaxNWString)
        AssignBytes(uint32_t(n), text);
}

// When count is npos, asks the converter for the length first. It then allocates that many
// characters and converts with room for the terminator. A failed conversion (-1) frees the buffer
// and leaves the string empty.
NWString::NWString(const char16_t* text, NWMBConv& conv, int count) : m_chars(EmptyChars()) {
    if (text == nullptr)
        return;
    int n = count == npos ? conv.WideToMultiByte(nullptr, text, 0) : count;
    if (n <= 0)
        return;
    char* chars = NewBuffer(uint32_t(n));
    if (chars == nullptr)
        return;
    int r = conv.WideToMultiByte(chars, text, n + 1);
    if (r == -1) {
        FreeBuffer(chars);
        return;
    }
    // Whatever the converter wrote, the text ends within the n characters asked for.
    chars[n] = '\0';
    Header* head = reinterpret_cast<Header*>(chars) - 1;
    // The length is measured rather than taken from n, because the converter may have written
    // fewer bytes.
    head->len = int32_t(strnlen(chars, size_t(n)));
    m_chars = chars;
}

// Starts from the static empty string, so operator= can Release without touching a real block.
NWString::NWString(const NWString& other) : m_chars(EmptyChars()) { *this = other; }

// Takes the pointer and leaves other on the static empty string, so other's destructor frees
// nothing.
NWString::NWString(NWString&& other) noexcept : m_chars(other.m_chars) { other.m_chars = EmptyChars(); }

// When the pointers are equal, including two static empties, nothing is needed. Otherwise this
// holder's reference is dropped first. A static source then leaves this string empty, a source
// under GetBuffer is copied, and a counted source is shared by raising its refs.
NWString& NWString::operator=(const NWString& other) {
    if (other.m_chars == m_chars)
        return *this;
    Release();
    Header* oh = other.Head();
    if (oh->refs < 0)
        return *this;
    if (oh->refs == 0) {
        // The other's buffer is being written directly: take a copy of what it holds now, never a share.
        AssignBytes(uint32_t(strnlen(other.m_chars, size_t(oh->cap))), other.m_chars);
        return *this;
    }
    ++oh->refs;
    m_chars = other.m_chars;
    return *this;
}

NWString& NWString::operator=(NWString&& other) noexcept {
    if (this != &other) {
        Release();
        m_chars = other.m_chars;
        other.m_chars = EmptyChars();
    }
    return *this;
}

// The static string is never freed. A count of 1, or of 0 during an outstanding GetBuffer, frees
// the block; a larger count is only decremented. Either way this holder ends on the static empty
// string.
void NWString::Release() {
    Header* h = Head();
    if (h->refs < 0)
        return;
    if (h->refs <= 1)
        FreeBuffer(m_chars);
    else
        --h->refs;
    m_chars = EmptyChars();
}

bool NWString::Assign(const char* text) {
    // strnlen stops after kMaxNWString + 1 bytes, so a runaway text is not scanned to its end.
    return AssignBytes(text ? uint32_t(strnlen(text, kMaxNWString + 1)) : 0, text);
}

// Empty or null input just releases. A shared, static or too-small buffer is replaced by a fresh
// one. An exclusive buffer with room is overwritten in place with memmove, since bytes may lie
// inside it.
bool NWString::AssignBytes(uint32_t n, const void* bytes) {
    if (n == 0 || bytes == nullptr) {
        Release();
        return true;
    }
    Header* h = Head();
    if (h->refs < 0 || h->refs > 1 || uint32_t(h->cap) < n) {
        char* chars = NewBuffer(n);
        if (chars == nullptr)
            return false;
        // The source may be this string's own buffer: copy before letting it go.
        std::memcpy(chars, bytes, n);
        Release();
        m_chars = chars;
        h = Head();
        h->refs = 1;
    } else {
        std::memmove(m_chars, bytes, n);
    }
    h->len = int32_t(n);
    m_chars[n] = '\0';
    return true;
}

bool NWString::AppendBytes(int n, const void* bytes) {
    if (n <= 0 || bytes == nullptr)
        return true;
    Header* h = Head();
    // total is computed in 64 bits, so a length near the limit plus a large n cannot wrap before
    // the kMaxNWString check.
    const uint64_t total = uint64_t(h->len) + uint64_t(n);
    if (total > kMaxNWString)
        return false;
    // For a shared or static buffer, the joined text is built in a fresh block. Both parts are
    // copied before Release can drop the old one.
    if (h->refs < 0 || h->refs > 1) {
        char* chars = NewBuffer(uint32_t(total));
        if (chars == nullptr)
            return false;
        std::memcpy(chars, m_chars, size_t(h->len));
        std::memcpy(chars + h->len, bytes, size_t(n));
        const int32_t len = int32_t(total);
        Release();
        m_chars = chars;
        Head()->len = len;
        m_chars[len] = '\0';
        return true;
    }
    if (uint32_t(h->cap) < total) {
        // Bytes from this very buffer must be found again after it moves.
        const bool own = Overlaps(bytes, m_chars, size_t(h->cap) + 1);
        // Example: appending c_str() + 2 of "abcd" records offset 2 and then reads from the new
        // m_chars + 2 after Reserve.
        const size_t offset = own ? size_t(static_cast<const char*>(bytes) - m_chars) : 0;
        if (!Reserve(uint32_t(total)))
            return false;
        h = Head();
        if (own)
            bytes = m_chars + offset;
    }
    std::memmove(m_chars + h->len, bytes, size_t(n));
    h->len = int32_t(total);
    m_chars[h->len] = '\0';
    return true;
}

bool NWString::Append(const char* text) {
    // A null text appends nothing and succeeds.
    return text ? AppendBytes(int(strnlen(text, kMaxNWString)), text) : true;
}

NWString NWString::Concat(const NWString& a, const NWString& b) {
    // result starts as a share of a. The first non-empty append then gives it its own block,
    // leaving a unchanged.
    NWString result(a);
    result.AppendBytes(int(b.length()), b.c_str());
    return result;
}

// The static string gets a fresh empty block of capacity n. A shared block is copied into one with
// room for the larger of n and its length, and this holder's count on the old block is dropped. An
// exclusive block that is already large enough is left alone. Otherwise it is grown with
// nw_realloc, and m_chars is taken from the result because the block may move.
bool NWString::Reserve(uint32_t n) {
    Header* h = Head();
    if (h->refs < 0) {
        char* chars = NewBuffer(n);
        if (chars == nullptr)
            return false;
        m_chars = chars;
        return true;
    }
    if (h->refs > 1) {
        const uint32_t len = uint32_t(h->len);
        char* chars = NewBuffer(n > len ? n : len);
        if (chars == nullptr)
            return false;
        std::memcpy(chars, m_chars, len + 1);
        --h->refs;
        m_chars = chars;
        Head()->len = int32_t(len);
        return true;
    }
    if (uint32_t(h->cap) >= n)
        return true;
    if (n > kMaxNWString)
        return false;
    const uint32_t cap = CapacityFor(n);
    auto* grown = static_cast<Header*>(nw_realloc(h, sizeof(Header) + cap + 1, __FILE__, __LINE__));
    if (grown == nullptr)
        return false;
    grown->cap = int32_t(cap);
    m_chars = reinterpret_cast<char*>(grown + 1);
    return true;
}

// Only a block with more than one holder is copied out, at its own length. The other holders keep
// the original block.
bool NWString::CopyBeforeWrite() {
    Header* h = Head();
    if (h->refs <= 1)
        return true;
    const uint32_t len = uint32_t(h->len);
    char* chars = NewBuffer(len);
    if (chars == nullptr)
        return false;
    std::memcpy(chars, m_chars, len + 1);
    --h->refs;
    m_chars = chars;
    Head()->len = int32_t(len);
    return true;
}

// Only shortens: an n at or past the length does nothing, and a failed copy leaves the string
// unchanged.
void NWString::Truncate(uint32_t n) {
    if (n >= length())
        return;
    if (!CopyBeforeWrite())
        return;
    m_chars[n] = '\0';
    Head()->len = int32_t(n);
}

// Makes the block exclusive with room for at least n characters while keeping the current text. It
// then sets refs to 0, so operator= copies rather than shares this block until ReleaseBuffer.
char* NWString::GetBuffer(uint32_t n) {
    Header* h = Head();
    if (h->refs < 0 || h->refs > 1) {
        // The static string contributes no text; a shared block brings its length.
        const uint32_t len = h->refs < 0 ? 0 : uint32_t(h->len);
        char* chars = NewBuffer(n > len ? n : len);
        if (chars == nullptr)
            return nullptr;
        std::memcpy(chars, m_chars, len + 1);
        const int32_t keepLen = int32_t(len);
        Release();
        m_chars = chars;
        Head()->len = keepLen;
    } else if (!Reserve(n)) {
        return nullptr;
    }
    Head()->refs = 0;
    return m_chars;
}

// Measures what was written, up to the capacity, and restores the single-holder count. For
// example, with cap 19 and "hello" written with its terminator, len becomes 5.
void NWString::ReleaseBuffer() {
    Header* h = Head();
    if (h->refs < 0)
        return;
    // Anything written up to the capacity is kept; the byte after the capacity is always ours.
    m_chars[h->cap] = '\0';
    h->len = int32_t(strnlen(m_chars, size_t(h->cap)));
    h->refs = 1;
}

bool NWString::Equals(const char* text) const {
    if (text == nullptr)
        return false;
    const uint32_t len = length();
    // strnlen bounded at len + 1 compares the lengths without scanning a long text to its end.
    return strnlen(text, size_t(len) + 1) == len && std::memcmp(text, m_chars, len) == 0;
}

bool NWString::operator==(const NWString& other) const {
    // Equal pointers mean equal strings, including two static empties.
    return m_chars == other.m_chars ||
           (length() == other.length() && std::memcmp(m_chars, other.m_chars, length()) == 0);
}

}  // namespace NW
