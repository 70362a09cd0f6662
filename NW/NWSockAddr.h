#pragma once
// Socket addresses: one fixed-size record for IPv4 and IPv6, the library's own conversions between
// addresses and text, and a one-time probe of IPv6 support. Address families are the library's own
// constants (2 and 23); they are translated to the system's only where a system call is made
// (platform/NetAddr.h).
#include <cstddef>
#include <cstdint>

namespace NW {

enum : int {
    NW_AF_INET = 2,
    NW_AF_INET6 = 23,
};

// The socket address proper, laid out as the system lays it out, but with the library's family values.
struct NWSockAddrIn {
    uint16_t family;  // NW_AF_INET
    uint16_t port;    // network order
    uint8_t addr[4];
    uint8_t zero[8];
};

struct NWSockAddrIn6 {
    uint16_t family;    // NW_AF_INET6
    uint16_t port;      // network order
    uint32_t flowinfo;  // network order
    uint8_t addr[16];
    uint32_t scope;
};

struct NWSockAddr {
    static constexpr uint32_t kSize = 28;
    static constexpr uint32_t kInLength = 16;
    static constexpr uint32_t kIn6Length = 28;

    NWSockAddr();
    NWSockAddr(const NWSockAddr& other);
    NWSockAddr& operator=(const NWSockAddr& other);

    uint16_t Family() const { return sa.family; }

    union {
        uint16_t family;
        NWSockAddrIn in;
        NWSockAddrIn6 in6;
        uint8_t bytes[kSize];
    } sa;
    uint32_t length;  // bytes of sa in use: 16 or 28
    // Links for keeping addresses in lists; never copied.
    NWSockAddr* next;
    NWSockAddr* prev;
};

// A bare network address (the multicast code's form): the 4-byte IPv4 address in the first bytes.
struct NWNetAddr {
    int family;
    uint8_t addr[16];
    uint32_t zone;  // IPv6 scope; 0 for IPv4
};

// addr is 4 bytes; port in host order.
void nw_sockaddr_fromin(NWSockAddr* out, const void* addr, uint16_t port);
// addr is 16 bytes; port in host order.
void nw_sockaddr_fromin6(NWSockAddr* out, const void* addr, uint16_t port);
// 0.0.0.0 or :: with port 0; another family leaves the record unchanged.
void nw_sockaddr_any(NWSockAddr* out, int family);
int nw_sockaddr_pf(const NWSockAddr* address);
// Host order; 0 (and a log line) for an unknown family.
uint16_t nw_sockaddr_getport(const NWSockAddr* address);
void nw_sockaddr_setport(NWSockAddr* address, uint16_t port);
// The 4- or 16-byte address; null (and a log line) for an unknown family.
const uint8_t* nw_sockaddr_getaddr(const NWSockAddr* address);
bool nw_sockaddr_ismulticast(const NWSockAddr* address);
bool nw_sockaddr_equal(const NWSockAddr* a, const NWSockAddr* b);
void nw_netaddr_fromsockaddr(NWNetAddr* out, const NWSockAddr* address);
// "a.b.c.d:port" or "[v6]:port" into buffer; null when it does not fit or the family is unknown.
const char* nw_sockaddr_format(const NWSockAddr* address, char* buffer, std::size_t size);

// Address bytes to text; null with errno ENOSPC when the buffer is too small, EAFNOSUPPORT for another
// family. IPv4 wants a buffer of at least 16 bytes; an IPv6 text must fit whole (at most 46 bytes).
const char* nw_inet_ntop(int family, const void* src, char* dst, std::size_t size);
// Text to address bytes: 1; 0 when the text is not a valid address; -1 with errno EAFNOSUPPORT for
// another family.
int nw_inet_pton(int family, const char* src, void* dst);

// 0 when IPv6 sockets can be opened, 23 ("not found") when the system does not support them, 34
// otherwise. Probed once per process.
uint32_t nw_net_probe_ipv6();
// The same for IPv4.
uint32_t nw_net_probe_ipv4();

}  // namespace NW
