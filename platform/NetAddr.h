#pragma once
// The system boundary of socket addresses: the library keeps its own address-family values (2 and 23)
// and translates to and from the system's here, where the system's socket structures are known.
#include <cstdint>

namespace plat {

// Library family -> system family (AF_INET6 is 10 on Linux); -1 when unknown.
int FamilyToSystem(int nwFamily);
// System family -> library family; -1 when unknown.
int FamilyFromSystem(int sysFamily);

// Copies a library socket address (nwLength bytes of the record's address part) into a system address
// of at least 28 bytes (a sockaddr_storage will do); *sysLength gets the system length. False for an
// unknown family.
bool SockAddrToSystem(const void* nwAddr, uint32_t nwLength, void* sysAddr, uint32_t* sysLength);
// The reverse: fills nwAddr (28 bytes) and *nwLength from a system address. False for a family other
// than IPv4 or IPv6.
bool SockAddrFromSystem(const void* sysAddr, uint32_t sysLength, void* nwAddr, uint32_t* nwLength);

// Resolves a host name or address literal for one library family (0: either, the system's first) into
// nwAddr (28 bytes, port 0) and *nwLength. False when the name has no address of that family; *error,
// when given, then gets the system's text of why. Blocks while the resolver works.
bool ResolveHost(const char* host, int nwFamily, void* nwAddr, uint32_t* nwLength, const char** error = nullptr);

// Opens and closes a TCP stream socket of the library family: 0 on success, else the Winsock-numbered
// error of the failure (10047 family not supported, 10043 protocol not supported, 10022 invalid).
uint32_t ProbeStreamSocket(int nwFamily);

}  // namespace plat
