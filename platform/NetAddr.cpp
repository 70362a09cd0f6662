/*
 * Converts socket addresses and family numbers between the library's layout, whose family field
 * holds 2 or 23, and the system's sockaddr_in and sockaddr_in6, and builds on that conversion to
 * resolve host names and to test whether a TCP socket of a family can be opened. Both directions
 * copy the system-sized record whole and then rewrite only the family field through LoadFamily and
 * StoreFamily, so the two layouts must agree byte for byte apart from that value.
 */
#include "platform/NetAddr.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

namespace {
constexpr int kNwInet = 2;
constexpr int kNwInet6 = 23;
// Both layouts put the family in the first two bytes, in host order.
void StoreFamily(void* addr, int family) {
    // Only the first two bytes are written, so the other fields already in the record are kept.
    uint16_t f = static_cast<uint16_t>(family);
    std::memcpy(addr, &f, sizeof f);
}
int LoadFamily(const void* addr) {
    uint16_t f;
    std::memcpy(&f, addr, sizeof f);
    return f;
}
}  // namespace

int FamilyToSystem(int nwFamily) {
    switch (nwFamily) {
    case kNwInet:
        return AF_INET;
    case kNwInet6:
        return AF_INET6;
    default:
        return -1;
    }
}

int FamilyFromSystem(int sysFamily) {
    switch (sysFamily) {
    case AF_INET:
        return kNwInet;
    case AF_INET6:
        return kNwInet6;
    default:
        return -1;
    }
}

bool SockAddrToSystem(const void* nwAddr, uint32_t nwLength, void* sysAddr, uint32_t* sysLength) {
    int family = FamilyToSystem(LoadFamily(nwAddr));
    // The library record mirrors sockaddr_in / sockaddr_in6 byte for byte apart from the family value.
    static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28, "unexpected sockaddr layout");
    uint32_t length;
    if (family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return false;
    (void)nwLength;
    // The whole system-sized record is copied before the family is rewritten; e.g. a library
    // record holding 23 copies 28 bytes and then gets AF_INET6 in its first two bytes.
    std::memcpy(sysAddr, nwAddr, length);
    StoreFamily(sysAddr, family);
    *sysLength = length;
    return true;
}

bool SockAddrFromSystem(const void* sysAddr, uint32_t sysLength, void* nwAddr, uint32_t* nwLength) {
    int family = LoadFamily(sysAddr);
    uint32_t length;
    if (family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return false;
    // A system record shorter than its family's structure is refused rather than read past its
    // end.
    if (sysLength < length)
        return false;
    // Clearing all 28 bytes first leaves an IPv4 result's tail, bytes 16 to 27, at zero.
    std::memset(nwAddr, 0, 28);
    std::memcpy(nwAddr, sysAddr, length);
    StoreFamily(nwAddr, FamilyFromSystem(family));
    *nwLength = length;
    return true;
}

uint32_t ProbeStreamSocket(int nwFamily) {
    int family = FamilyToSystem(nwFamily);
    // An unknown library family is reported as unsupported without asking the system.
    if (family < 0)
        return 10047;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    switch (errno) {
    case EAFNOSUPPORT:
        return 10047;
    case EPROTONOSUPPORT:
        return 10043;
    case EINVAL:
        return 10022;
    default:
        // Other errors keep their errno offset by 10000; e.g. EMFILE, 24 on Linux, becomes 10024.
        return 10000 + static_cast<uint32_t>(errno);
    }
}

bool ResolveHost(const char* host, int nwFamily, void* nwAddr, uint32_t* nwLength, const char** error) {
    // 0 asks for any family; an unknown family gives -1, which skips the lookup and reports
    // EAI_NONAME, as an empty or null host does.
    const int family = nwFamily == 0 ? AF_UNSPEC : FamilyToSystem(nwFamily);
    int rc = EAI_NONAME;
    if (host != nullptr && *host != '\0' && family >= 0) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        rc = getaddrinfo(host, nullptr, &hints, &list);
        if (rc == 0) {
            bool found = false;
            // The first entry of the wanted family that converts is taken; with AF_UNSPEC that is
            // the resolver's first IPv4 or IPv6 answer.
            for (addrinfo* at = list; at != nullptr && !found; at = at->ai_next)
                if (family == AF_UNSPEC || at->ai_family == family)
                    found = SockAddrFromSystem(at->ai_addr, uint32_t(at->ai_addrlen), nwAddr, nwLength);
            freeaddrinfo(list);
            if (found)
                return true;
            // The name resolved but gave no usable address of the family.
            rc = EAI_NODATA;
        }
    }
    if (error)
        *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return false;
}

}  // namespace plat
