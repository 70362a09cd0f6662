/*
 * Tests the library's address text and record helpers. nw_inet_ntop and nw_inet_pton convert
 * between bytes and text, with IPv6 results checked against the system parser and by round trip.
 * NWSockAddr records are built from raw bytes and a port, queried, formatted and compared. The
 * platform boundary translates families and records to system sockaddr types and back.
 */
#include "NW/NWSockAddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "platform/NetAddr.h"

using namespace NW;

namespace {

// Groups are written as host-order 16-bit numbers, and ToBytes turns them into the 16
// network-order bytes the converters take.
struct V6Case {
    uint16_t groups[8];
    const char* text;
};

void ToBytes(const uint16_t* groups, uint8_t* out) {
    for (int i = 0; i < 8; ++i) {
        // The high byte goes first, so 0x2001 becomes 0x20 then 0x01.
        out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
}

TEST(NWInetNtop, IPv4NeedsRoomForTheLongestText) {
    const uint8_t addr[4] = {192, 168, 0, 1};
    char buf[16];
    errno = 0;
    EXPECT_EQ(nw_inet_ntop(NW_AF_INET, addr, buf, 12), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(nw_inet_ntop(NW_AF_INET, addr, buf, 16), buf);
    EXPECT_STREQ(buf, "192.168.0.1");
    const uint8_t wide[4] = {255, 255, 255, 255};
    EXPECT_STREQ(nw_inet_ntop(NW_AF_INET, wide, buf, 16), "255.255.255.255");
    errno = 0;
    // An unknown family gives null with EAFNOSUPPORT, unlike a short buffer, which gives ENOSPC.
    EXPECT_EQ(nw_inet_ntop(99, addr, buf, 16), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(NWInetNtop, IPv6Table) {
    // The longest zero run is compressed, and the first one wins a tie ("1::2:0:0:3:4"). A single
    // zero group is never compressed. Low addresses with zero and ffff prefixes are written in
    // dotted form, except "::" and "::1".
    const V6Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0, 1}, "1::1"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}, "::ffff:10.0.0.1"},
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0}, "fe80::abcd:0:0:0"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const V6Case& c : cases) {
        uint8_t bytes[16];
        ToBytes(c.groups, bytes);
        char buf[64];
        ASSERT_NE(nw_inet_ntop(NW_AF_INET6, bytes, buf, sizeof buf), nullptr) << c.text;
        EXPECT_STREQ(buf, c.text);
        // It must fit whole, terminator included.
        size_t len = std::strlen(c.text);
        errno = 0;
        // Exactly strlen bytes leaves no room for the terminator, so it fails. One more byte
        // succeeds.
        EXPECT_EQ(nw_inet_ntop(NW_AF_INET6, bytes, buf, len), nullptr) << c.text;
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_NE(nw_inet_ntop(NW_AF_INET6, bytes, buf, len + 1), nullptr) << c.text;
        // And it reads back to the same address.
        uint8_t back[16];
        ASSERT_EQ(nw_inet_pton(NW_AF_INET6, c.text, back), 1) << c.text;
        EXPECT_EQ(std::memcmp(back, bytes, 16), 0) << c.text;
    }
}

TEST(NWInetPton, IPv4Table) {
    struct Case {
        const char* text;
        int result;
        uint8_t addr[4];
    } cases[] = {
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"1.2.3.4", 1, {1, 2, 3, 4}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"10.0.100.9", 1, {10, 0, 100, 9}},
        {"01.2.3.4", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"256.1.1.1", 0, {}},
        {"1..2.3", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {"a.b.c.d", 0, {}},
        {"", 0, {}},
        {"1.2.3.00", 0, {}},
        {"1.2.3.1000", 0, {}},
    };
    for (const Case& c : cases) {
        // Preset to 9s so that a successful parse visibly overwrites every byte.
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(nw_inet_pton(NW_AF_INET, c.text, out), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(std::memcmp(out, c.addr, 4), 0) << c.text;
        }
    }
    uint8_t out[16];
    errno = 0;
    // An unsupported family gives -1 with EAFNOSUPPORT, while malformed text only gives 0.
    EXPECT_EQ(nw_inet_pton(7, "1.2.3.4", out), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(NWInetPton, IPv6Table) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"::", 1},
        {"::1", 1},
        {"1::", 1},
        {"1:2:3:4:5:6:7:8", 1},
        {"1:2:3:4:5:6:7::", 1},
        {"ABCD:ef01::", 1},
        {"::ffff:10.0.0.1", 1},
        {"1:2:3:4:5:6:1.2.3.4", 1},
        {"1:2:3:4:5:6:7:8:9", 0},
        {"1::2::3", 0},
        {":1::2", 0},
        {"1:2:3:4:5:6:7:", 0},
        {"12345::", 0},
        {"1:2:3:4:5:6:7:8::", 0},
        {"::1:2:3:4:5:6:7:8", 0},
        {"1:2:3:4:5:6:7:1.2.3.4", 0},
        {"g::", 0},
        {":::", 0},
        {"", 0},
        {"1:", 0},
        {"::256.1.1.1", 0},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        EXPECT_EQ(nw_inet_pton(NW_AF_INET6, c.text, out), c.result) << c.text;
        // The system's parser agrees on every case.
        uint8_t sys[16];
        // The system's parser is the reference for both the verdict and the bytes.
        EXPECT_EQ(inet_pton(AF_INET6, c.text, sys), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(std::memcmp(out, sys, 16), 0) << c.text;
        }
    }
    uint8_t out[16];
    ASSERT_EQ(nw_inet_pton(NW_AF_INET6, "::", out), 1);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0);
}

TEST(NWSockAddr, RecordsAndAccessors) {
    const uint8_t v4[4] = {127, 0, 0, 1};
    NWSockAddr a;
    nw_sockaddr_fromin(&a, v4, 1935);
    EXPECT_EQ(nw_sockaddr_pf(&a), NW_AF_INET);
    // A length of 16 is the IPv4 record size, and 28 below is the IPv6 one.
    EXPECT_EQ(a.length, 16u);
    EXPECT_EQ(nw_sockaddr_getport(&a), 1935);
    // The port is stored high byte first, so bytes[2] is 1935 >> 8, which is 7.
    EXPECT_EQ(a.sa.bytes[2], 1935 >> 8);  // network order
    EXPECT_EQ(std::memcmp(nw_sockaddr_getaddr(&a), v4, 4), 0);
    char text[64];
    EXPECT_STREQ(nw_sockaddr_format(&a, text, sizeof text), "127.0.0.1:1935");

    uint8_t v6[16] = {};
    v6[15] = 1;
    NWSockAddr b;
    nw_sockaddr_fromin6(&b, v6, 80);
    EXPECT_EQ(b.length, 28u);
    EXPECT_EQ(nw_sockaddr_getport(&b), 80);
    EXPECT_STREQ(nw_sockaddr_format(&b, text, sizeof text), "[::1]:80");

    NWSockAddr any;
    nw_sockaddr_any(&any, NW_AF_INET6);
    EXPECT_EQ(any.length, 28u);
    NWSockAddr untouched;
    // An unknown family leaves the record empty with length 0. Accessors on it fall back to 0 and
    // null.
    nw_sockaddr_any(&untouched, 5);
    EXPECT_EQ(untouched.length, 0u);
    EXPECT_EQ(nw_sockaddr_getport(&untouched), 0);      // logged, answered 0
    EXPECT_EQ(nw_sockaddr_getaddr(&untouched), nullptr);  // logged, answered null

    NWSockAddr copy = a;
    EXPECT_TRUE(nw_sockaddr_equal(&copy, &a));
    EXPECT_FALSE(nw_sockaddr_equal(&copy, &b));
}

TEST(NWSockAddr, MulticastBoundaries) {
    struct Case {
        const char* text;
        bool multicast;
    } cases[] = {{"224.0.0.0", true},         {"239.255.255.255", true}, {"240.0.0.0", false},
                 {"223.255.255.255", false}, {"ff02::1", true},         {"fe80::1", false}};
    for (const Case& c : cases) {
        NWSockAddr addr;
        uint8_t bytes[16];
        // A colon in the text marks it as IPv6, which decides the parse family and the record
        // builder.
        bool v6 = std::strchr(c.text, ':') != nullptr;
        ASSERT_EQ(nw_inet_pton(v6 ? NW_AF_INET6 : NW_AF_INET, c.text, bytes), 1);
        if (v6)
            nw_sockaddr_fromin6(&addr, bytes, 0);
        else
            nw_sockaddr_fromin(&addr, bytes, 0);
        EXPECT_EQ(nw_sockaddr_ismulticast(&addr), c.multicast) << c.text;
    }
}

// The library's families differ from the system's (AF_INET6 is 10 here); the boundary translates.
TEST(NWSockAddr, SystemBoundaryTranslatesTheFamily) {
    EXPECT_EQ(plat::FamilyToSystem(NW_AF_INET6), AF_INET6);
    EXPECT_EQ(plat::FamilyFromSystem(AF_INET6), NW_AF_INET6);
    EXPECT_EQ(plat::FamilyToSystem(NW_AF_INET), AF_INET);
    // A family with no system counterpart translates to -1.
    EXPECT_EQ(plat::FamilyToSystem(77), -1);

    uint8_t v6[16];
    ASSERT_EQ(nw_inet_pton(NW_AF_INET6, "2001:db8::5", v6), 1);
    NWSockAddr addr;
    nw_sockaddr_fromin6(&addr, v6, 8080);
    sockaddr_in6 sys{};
    uint32_t sysLength = 0;
    // Conversion to the system form writes a sockaddr_in6 with the port in network order and the
    // 16 address bytes unchanged.
    ASSERT_TRUE(plat::SockAddrToSystem(addr.sa.bytes, addr.length, &sys, &sysLength));
    EXPECT_EQ(sysLength, sizeof(sockaddr_in6));
    EXPECT_EQ(sys.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sys.sin6_port), 8080);
    EXPECT_EQ(std::memcmp(&sys.sin6_addr, v6, 16), 0);

    NWSockAddr back;
    // Converting back must give a record equal to the original, family included.
    ASSERT_TRUE(plat::SockAddrFromSystem(&sys, sysLength, back.sa.bytes, &back.length));
    EXPECT_TRUE(nw_sockaddr_equal(&back, &addr));
    EXPECT_EQ(nw_sockaddr_pf(&back), NW_AF_INET6);

    sockaddr_in sys4{};
    sys4.sin_family = AF_INET;
    sys4.sin_port = htons(1935);
    sys4.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_TRUE(plat::SockAddrFromSystem(&sys4, sizeof sys4, back.sa.bytes, &back.length));
    EXPECT_EQ(nw_sockaddr_pf(&back), NW_AF_INET);
    EXPECT_EQ(nw_sockaddr_getport(&back), 1935);
    char text[32];
    EXPECT_STREQ(nw_inet_ntop(NW_AF_INET, nw_sockaddr_getaddr(&back), text, sizeof text), "127.0.0.1");
}

TEST(NWSockAddr, ProbesAreStable) {
    uint32_t v6 = nw_net_probe_ipv6();
    // The IPv6 probe answers 0, 23 ("not found") or 34 ("unexpected error"), and it must give the
    // same answer when asked again.
    EXPECT_TRUE(v6 == 0 || v6 == 23 || v6 == 34);
    EXPECT_EQ(nw_net_probe_ipv6(), v6);
    // The IPv4 probe is expected to succeed.
    EXPECT_EQ(nw_net_probe_ipv4(), 0u);
}

}  // namespace
