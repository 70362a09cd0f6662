/*
 * Builds, inspects, compares and formats socket address records, converts IPv4 and IPv6 addresses
 * between binary and text, and probes once which of the two families can open a stream socket.
 * Ports are stored swapped by ToNet16 and swapped back on the way out. nw_sockaddr_format builds
 * on nw_inet_ntop, and Pton6 hands a trailing dotted quad to Pton4.
 */
#include "NW/NWSockAddr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "platform/NetAddr.h"

namespace NW {

namespace {
// One swap serves both directions; for example port 8080 (0x1F90) is stored as 0x901F.
uint16_t ToNet16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

// ---- the record ----

NWSockAddr::NWSockAddr() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

// Delegating to the zeroing constructor first leaves the list links at zero, so only the address
// bytes and the length are copied.
NWSockAddr::NWSockAddr(const NWSockAddr& other) : NWSockAddr() {
    std::memcpy(sa.bytes, other.sa.bytes, sizeof sa.bytes);
    length = other.length;
}

// memmove keeps self-assignment well defined, since source and destination may be the same bytes.
NWSockAddr& NWSockAddr::operator=(const NWSockAddr& other) {
    // The list links belong to the record, not to the address it holds.
    std::memmove(sa.bytes, other.sa.bytes, sizeof sa.bytes);
    length = other.length;
    return *this;
}

void nw_sockaddr_fromin(NWSockAddr* out, const void* addr, uint16_t port) {
    // The whole union is cleared first, so bytes the address does not fill are zero and
    // nw_sockaddr_equal can compare raw bytes.
    std::memset(out->sa.bytes, 0, sizeof out->sa.bytes);
    out->sa.in.family = NW_AF_INET;
    out->sa.in.port = ToNet16(port);
    // addr is four bytes already in network order and is copied as they stand.
    std::memcpy(out->sa.in.addr, addr, 4);
    out->length = NWSockAddr::kInLength;
}

void nw_sockaddr_fromin6(NWSockAddr* out, const void* addr, uint16_t port) {
    std::memset(out->sa.bytes, 0, sizeof out->sa.bytes);
    out->sa.in6.family = NW_AF_INET6;
    out->sa.in6.port = ToNet16(port);
    std::memcpy(out->sa.in6.addr, addr, 16);
    out->length = NWSockAddr::kIn6Length;
}

// Any other family leaves out unchanged.
void nw_sockaddr_any(NWSockAddr* out, int family) {
    static const uint8_t zero[16] = {};
    if (family == NW_AF_INET)
        nw_sockaddr_fromin(out, zero, 0);
    else if (family == NW_AF_INET6)
        nw_sockaddr_fromin6(out, zero, 0);
}

int nw_sockaddr_pf(const NWSockAddr* address) { return address->sa.family; }

uint16_t nw_sockaddr_getport(const NWSockAddr* address) {
    switch (address->sa.family) {
    case NW_AF_INET:
    case NW_AF_INET6:
        // The port sits at the same place in both layouts.
        return ToNet16(address->sa.in.port);
    default:
        // The unknown family is passed to the log; the return after it is reached only if that
        // call returns.
        NWLogFatal("NWSockAddr", __LINE__, "NW::nw_sockaddr_getport", "unknown address family: %d",
                   address->sa.family);
        return 0;
    }
}

// Records of any other family are left untouched and nothing is logged.
void nw_sockaddr_setport(NWSockAddr* address, uint16_t port) {
    if (address->sa.family == NW_AF_INET || address->sa.family == NW_AF_INET6)
        address->sa.in.port = ToNet16(port);
}

const uint8_t* nw_sockaddr_getaddr(const NWSockAddr* address) {
    switch (address->sa.family) {
    case NW_AF_INET:
        return address->sa.in.addr;
    case NW_AF_INET6:
        return address->sa.in6.addr;
    default:
        NWLogFatal("NWSockAddr", __LINE__, "NW::nw_sockaddr_getaddr", "unknown address family: %d",
                   address->sa.family);
        return nullptr;
    }
}

bool nw_sockaddr_ismulticast(const NWSockAddr* address) {
    switch (address->sa.family) {
    case NW_AF_INET:
        return (address->sa.in.addr[0] & 0xF0) == 0xE0;
    case NW_AF_INET6:
        return address->sa.in6.addr[0] == 0xFF;
    default:
        return false;
    }
}

// Only the first a->length bytes are compared, and only once both lengths agree, so every byte
// within that length must match, not only the address and the port.
bool nw_sockaddr_equal(const NWSockAddr* a, const NWSockAddr* b) {
    return a->length == b->length && std::memcmp(a->sa.bytes, b->sa.bytes, a->length) == 0;
}

// Only IPv6 carries a zone, taken from the scope field; for any other family just the family is
// copied and the rest stays zero.
void nw_netaddr_fromsockaddr(NWNetAddr* out, const NWSockAddr* address) {
    std::memset(out, 0, sizeof *out);
    out->family = address->sa.family;
    if (address->sa.family == NW_AF_INET) {
        std::memcpy(out->addr, address->sa.in.addr, 4);
    } else if (address->sa.family == NW_AF_INET6) {
        std::memcpy(out->addr, address->sa.in6.addr, 16);
        out->zone = address->sa.in6.scope;
    }
}

// Gives "a.b.c.d:port" for IPv4 and "[addr]:port" for IPv6, for example "[::1]:53". It returns
// null for other families, for a failed conversion, or when the text and its terminator do not fit
// in size.
const char* nw_sockaddr_format(const NWSockAddr* address, char* buffer, std::size_t size) {
    char text[64];
    int family = address->sa.family;
    if (family != NW_AF_INET && family != NW_AF_INET6)
        return nullptr;
    if (!nw_inet_ntop(family, nw_sockaddr_getaddr(address), text, sizeof text))
        return nullptr;
    int n = family == NW_AF_INET ? std::snprintf(buffer, size, "%s:%u", text, nw_sockaddr_getport(address))
                                 : std::snprintf(buffer, size, "[%s]:%u", text, nw_sockaddr_getport(address));
    // snprintf returns the length it would have written, so n >= size means the text was cut
    // short.
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return nullptr;
    return buffer;
}

// ---- address to text ----

namespace {
// Copies the text and its terminator only when length + 1 fits; for example 15 characters need a
// size of 16.
const char* Finish(const char* text, std::size_t length, char* dst, std::size_t size) {
    if (length >= size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(dst, text, length + 1);
    return dst;
}

const char* Ntop4(const uint8_t* a, char* dst, std::size_t size) {
    // Callers size IPv4 buffers for the longest text ("255.255.255.255" and its zero); a smaller
    // buffer is refused whatever the address, so a short buffer never works only by luck.
    constexpr std::size_t kLongest = 16;
    if (size < kLongest) {
        errno = ENOSPC;
        return nullptr;
    }
    char text[kLongest];
    int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return Finish(text, static_cast<std::size_t>(n), dst, size);
}

const char* Ntop6(const uint8_t* a, char* dst, std::size_t size) {
    uint16_t g[8];
    // The eight 16-bit groups are assembled big-endian from byte pairs.
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

    bool leadingSix = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    bool allZero = leadingSix && g[5] == 0 && g[6] == 0 && g[7] == 0;
    char text[64];
    std::size_t n = 0;
    // IPv4-compatible and IPv4-mapped forms keep the dotted quad; the loopback ::1 and :: do not.
    if (!allZero && leadingSix && (g[5] == 0 || g[5] == 0xFFFF) && !(g[5] == 0 && g[6] == 0 && g[7] == 1)) {
        n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "::%s%u.%u.%u.%u", g[5] ? "ffff:" : "", a[12],
                                                   a[13], a[14], a[15]));
        return Finish(text, n, dst, size);
    }

    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int bestBase = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        // Strictly greater, so of two runs of equal length the first one wins.
        if (j - i > bestLen) {
            bestBase = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0" and never shortened.
    if (bestLen < 2)
        bestBase = -1;

    // For example 2001:db8:0:0:1:0:0:1 has two runs of length 2; the first wins and the output is
    // "2001:db8::1:0:0:1".
    for (int i = 0; i < 8; ++i) {
        if (i == bestBase) {
            text[n++] = ':';
            // A run at the start has no separator before it, so both colons are written here; a
            // run elsewhere follows the colon written after the group before it.
            if (i == 0)
                text[n++] = ':';
            i += bestLen - 1;
            continue;
        }
        // "%x" prints lower case without leading zeros.
        n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "%x", g[i]));
        if (i < 7)
            text[n++] = ':';
    }
    text[n] = '\0';
    return Finish(text, n, dst, size);
}

// ---- text to address ----

int Pton4(const char* src, uint8_t* dst) {
    uint8_t out[4];
    int parts = 0;
    int digits = 0;
    unsigned value = 0;
    for (const char* p = src;; ++p) {
        char ch = *p;
        if (ch >= '0' && ch <= '9') {
            // A part may not start with 0 unless it is exactly 0.
            if (digits == 1 && value == 0)
                return 0;
            value = value * 10 + static_cast<unsigned>(ch - '0');
            if (value > 255)
                return 0;
            ++digits;
        } else if (ch == '.' || ch == '\0') {
            // An empty part, as in "1..2.3.4" or a trailing dot, and a fifth part are both
            // refused.
            if (digits == 0 || parts == 4)
                return 0;
            out[parts++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
            if (ch == '\0')
                break;
        } else {
            return 0;
        }
    }
    if (parts != 4)
        return 0;
    std::memcpy(dst, out, 4);
    return 1;
}

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

int Pton6(const char* src, uint8_t* dst) {
    uint8_t out[16] = {};
    int tp = 0;          // bytes written
    int colon = -1;      // where "::" stands
    const char* p = src;
    // A leading colon is accepted only as the start of "::". Here p is left on the second colon,
    // so the loop sees a colon with no digits and records the gap at byte 0.
    if (*p == ':' && *++p != ':')
        return 0;
    const char* token = p;
    int digits = 0;
    unsigned value = 0;
    for (;;) {
        char ch = *p++;
        if (ch == '\0')
            break;
        int d = HexDigit(ch);
        if (d >= 0) {
            // A group of more than four hex digits is refused.
            if (++digits > 4)
                return 0;
            value = value << 4 | static_cast<unsigned>(d);
            continue;
        }
        if (ch == ':') {
            token = p;
            if (digits == 0) {
                if (colon >= 0)
                    return 0;  // a second "::"
                colon = tp;
                continue;
            }
            // A group followed by a colon that ends the text, as in "1:", is refused, and so is a
            // group that would not fit in the 16 bytes.
            if (*p == '\0' || tp + 2 > 16)
                return 0;
            out[tp++] = static_cast<uint8_t>(value >> 8);
            out[tp++] = static_cast<uint8_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        // The last 32 bits may be written as a dotted quad when four bytes are left.
        if (ch == '.' && tp + 4 <= 16 && Pton4(token, out + tp) > 0) {
            tp += 4;
            digits = 0;
            goto done;
        }
        return 0;
    }
    // The last group is written here, since no colon follows it.
    if (digits > 0) {
        if (tp + 2 > 16)
            return 0;
        out[tp++] = static_cast<uint8_t>(value >> 8);
        out[tp++] = static_cast<uint8_t>(value);
    }
done:
    // For example "1::2" leaves tp 4 and colon 2; the two bytes after the gap move to bytes 14 and
    // 15, and bytes 2 to 13 are zeroed.
    if (colon >= 0) {
        if (tp == 16)
            return 0;  // "::" must stand for at least one group
        int moved = tp - colon;
        std::memmove(out + 16 - moved, out + colon, static_cast<std::size_t>(moved));
        std::memset(out + colon, 0, static_cast<std::size_t>(16 - moved - colon));
        tp = 16;
    }
    // Without "::", exactly eight groups are needed, or six groups plus a dotted quad.
    if (tp != 16)
        return 0;
    std::memcpy(dst, out, 16);
    return 1;
}
}  // namespace

// Returns null with errno EAFNOSUPPORT for any other family; the converters return null with
// ENOSPC when dst is too small.
const char* nw_inet_ntop(int family, const void* src, char* dst, std::size_t size) {
    switch (family) {
    case NW_AF_INET:
        return Ntop4(static_cast<const uint8_t*>(src), dst, size);
    case NW_AF_INET6:
        return Ntop6(static_cast<const uint8_t*>(src), dst, size);
    default:
        errno = EAFNOSUPPORT;
        return nullptr;
    }
}

// Returns 1 on success and 0 for malformed text, leaving dst untouched; any other family gives -1
// with EAFNOSUPPORT.
int nw_inet_pton(int family, const char* src, void* dst) {
    switch (family) {
    case NW_AF_INET:
        return Pton4(src, static_cast<uint8_t*>(dst));
    case NW_AF_INET6:
        return Pton6(src, static_cast<uint8_t*>(dst));
    default:
        errno = EAFNOSUPPORT;
        return -1;
    }
}

// ---- protocol probe ----

namespace {
// 0 means a stream socket of the family opened. The three listed error numbers map to
// NW_R_NOTFOUND, and any other error is logged and gives NW_R_UNEXPECTED.
uint32_t TryProto(int family) {
    uint32_t error = plat::ProbeStreamSocket(family);
    switch (error) {
    case 0:
        return 0;
    case 10022:
    case 10043:
    case 10047:
        return NW_R_NOTFOUND;
    default:
        NWLogError("NWNet", __LINE__, "NW::try_proto", "Unexcepted error occured!");
        return NW_R_UNEXPECTED;
    }
}

struct ProbeResults {
    uint32_t ipv4;
    uint32_t ipv6;
};

const ProbeResults& Probe() {
    // Once per process; the answers hold for the life of the process.
    static const ProbeResults results{TryProto(NW_AF_INET), TryProto(NW_AF_INET6)};
    return results;
}
}  // namespace

// Each returns 0 when the family's stream socket could be opened, otherwise the result TryProto
// mapped.
uint32_t nw_net_probe_ipv6() { return Probe().ipv6; }
uint32_t nw_net_probe_ipv4() { return Probe().ipv4; }

}  // namespace NW
