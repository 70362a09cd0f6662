// The handshake against itself and against independently computed digests: offsets, known answers,
// client-to-server loopback in the plain, digest and encrypted forms, scheme-2 peers, hostile blocks.

#include "rtmp/Handshake.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWLogger.h"
#include "rtmp/HandshakeKeys.h"

using RTMP::Handshake;

namespace {

// One handshake block: the offset, digest and reply-signature code below indexes inside blocks of
// this size, and every wire-size check counts in multiples of it.
constexpr uint32_t kBlock = Handshake::kBlockSize;

// Keeps every log line so tests can tell a logged mismatch from a quiet success.
class CaptureSink : public NW::NWLogBase {
public:
    // Every line is kept regardless of level or origin; the lock is shared with Clear and Contains
    // so a line written while a test clears or searches the list cannot interleave with them.
    void Write(int, const char*, int, const char*, const char* text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // Matches a substring anywhere in any kept line, so a test can look for a fixed message
    // without knowing what the logger adds around it.
    bool Contains(const char* part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& line : m_lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Built once on the first call; the finest threshold makes every level reach the sink, so a
// missing message means it was never logged, not filtered.
CaptureSink& Log() {
    static CaptureSink* sink = [] {
        auto* s = new CaptureSink;  // the logger keeps its sinks for the life of the process
        s->SetThreshold(NW::NW_LOG_FINEST);
        NW::NWLogger::Instance()->AddSink(s);
        return s;
    }();
    return *sink;
}

// Peek leaves the read position where it was, so a caller can inspect a buffer and still hand the
// same bytes to the handshake, as ExpectRC4 does before DecryptIn.
std::vector<uint8_t> Bytes(NW::NWBuffer& buffer) {
    std::vector<uint8_t> out(buffer.GetReadable());
    buffer.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// Clear first, so the buffer holds exactly these bytes and nothing left over from an earlier step.
void Put(NW::NWBuffer& buffer, const std::vector<uint8_t>& bytes) {
    buffer.Clear();
    buffer.Write(bytes.data(), uint32_t(bytes.size()));
}

// Two lowercase hex digits per byte, high nibble first, to compare digests against fixed strings.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Byte i holds i mod 256 through the uint8_t truncation, so every offset in the table test can be
// worked out by hand from byte positions.
std::vector<uint8_t> Counting() {
    std::vector<uint8_t> block(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i)
        block[i] = uint8_t(i);
    return block;
}

// The offset is read from the block's own bytes before the digest is written at it, so a caller
// that changes those bytes must sign afterwards; the server or client key chooses which side's
// signature this imitates.
void SignBlock(uint8_t* block, int scheme, bool server) {
    uint32_t offset = Handshake::DigestOffset(block, scheme);
    if (server)
        Handshake::BlockDigest(block, offset, RTMP::kHandshakeServerKey, RTMP::kHandshakeServerKeyText, block + offset);
    else
        Handshake::BlockDigest(block, offset, RTMP::kHandshakeClientKey, RTMP::kHandshakeClientKeyText, block + offset);
}

// A digest-form C1 as a client would sign it at the given scheme.
std::vector<uint8_t> SignedC1(int scheme) {
    std::vector<uint8_t> c1(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i)
        c1[i] = uint8_t(i * 7 + 3);
    // Bytes 0-3 are zeroed and 4-7 get a non-zero version, so the server takes the digest path;
    // the plain tests keep 4-7 at zero instead.
    std::memset(c1.data(), 0, 4);
    c1[4] = 0x09, c1[5] = 0x00, c1[6] = 0x7C, c1[7] = 0x02;
    // Signing comes last because the digest covers every byte outside its own 32, including the
    // pattern just written.
    SignBlock(c1.data(), scheme, false);
    return c1;
}

// Runs a client and a server through the whole handshake in memory. Returns C2 as the server got it.
struct Loopback {
    Handshake client;
    Handshake server;
    NW::NWBuffer wire;
    std::vector<uint8_t> c1, s1, s2, c2;

    // The client's C0+C1 may be rewritten by edit before the server sees it.
    template <class Edit>
    void Run(Edit edit) {
        // Each step consumes its input from wire and leaves only its own output there; the size
        // checks after each step prove the earlier bytes were used up.
        ASSERT_EQ(client.MakeC0C1(wire), 0);
        ASSERT_EQ(wire.GetReadable(), 1 + kBlock);
        std::vector<uint8_t> c0c1 = Bytes(wire);
        edit(c0c1);
        Put(wire, c0c1);
        c1.assign(c0c1.begin() + 1, c0c1.end());
        // The server reads C1 from the edited copy, and c1 records exactly what it saw, so tests
        // check signatures against the rewritten block.
        ASSERT_EQ(server.ParseC0(wire), 0);
        ASSERT_EQ(server.MakeS0S1S2(wire), 0);
        ASSERT_EQ(wire.GetReadable(), 1 + 2 * kBlock);
        std::vector<uint8_t> reply = Bytes(wire);
        s1.assign(reply.begin() + 1, reply.begin() + 1 + kBlock);
        s2.assign(reply.begin() + 1 + kBlock, reply.end());
        // The client gets S0, S1 and S2 together; ParseS0 takes the one version byte and
        // MakeC2FromS1S2 the two blocks behind it.
        ASSERT_EQ(client.ParseS0(wire), 0);
        ASSERT_EQ(client.MakeC2FromS1S2(wire), 0);
        ASSERT_EQ(wire.GetReadable(), kBlock);
        c2 = Bytes(wire);
        ASSERT_EQ(server.VerifyC2(wire), 0);
    }
    void Run() {
        Run([](std::vector<uint8_t>&) {});
    }
};

// Sends text through one side's EncryptOut and the other's DecryptIn.
void ExpectRC4(Handshake& from, Handshake& to, const std::string& text, uint32_t skipFirst = 0) {
    // The prefix is written and then skipped so the read position sits past it; the checks below
    // prove EncryptOut and DecryptIn change only the readable bytes and leave the read position
    // alone.
    NW::NWBuffer buffer;
    std::string prefix(skipFirst, 'x');
    buffer.Write(prefix.data(), uint32_t(prefix.size()));
    buffer.Skip(skipFirst);
    buffer.Write(text.data(), uint32_t(text.size()));
    ASSERT_EQ(from.EncryptOut(buffer), 0);
    ASSERT_EQ(buffer.GetReadPos(), skipFirst);
    std::vector<uint8_t> cipher = Bytes(buffer);
    ASSERT_EQ(cipher.size(), text.size());
    // Ciphertext must differ from the text; because both sides keep running key streams, each call
    // advances the sender's and receiver's streams by the same length, and the calls must stay
    // paired in order.
    EXPECT_NE(std::string(cipher.begin(), cipher.end()), text);
    ASSERT_EQ(to.DecryptIn(buffer), 0);
    std::vector<uint8_t> plain = Bytes(buffer);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    // Bytes before the read position are not touched.
    buffer.Rewind();
    std::vector<uint8_t> all = Bytes(buffer);
    EXPECT_EQ(std::string(all.begin(), all.begin() + skipFirst), prefix);
}

// The expected values follow sum of four bytes % 728 + 12 (scheme 1 digest), % 632 + 772 (scheme 1
// key), % 728 + 776 (scheme 2 digest) and % 632 + 8 (scheme 2 key); for all-0xFF the sum is 1020,
// and 1020 % 728 + 12 = 304.
TEST(HandshakeOffsets, TableOfBlocks) {
    std::vector<uint8_t> counting = Counting();
    std::vector<uint8_t> ff(kBlock, 0xFF);
    std::vector<uint8_t> zero(kBlock, 0);
    struct Case {
        const std::vector<uint8_t>* block;
        int scheme;
        uint32_t digest;
        uint32_t dh;
    } cases[] = {
        {&counting, Handshake::SCHEME_1, 50, 1154},  // 8+9+10+11; 252+253+254+255 = 1014 % 632
        {&counting, Handshake::SCHEME_2, 798, 14},   // 4+5+6+7; 0+1+2+3
        {&ff, Handshake::SCHEME_1, 304, 1020 % 632 + 772},
        {&ff, Handshake::SCHEME_2, 1020 % 728 + 776, 1020 % 632 + 8},
        {&zero, Handshake::SCHEME_1, 12, 772},
        {&zero, Handshake::SCHEME_2, 776, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Handshake::DigestOffset(c.block->data(), c.scheme), c.digest);
        EXPECT_EQ(Handshake::DHOffset(c.block->data(), c.scheme), c.dh);
    }
}

// Every sum from the smallest to the largest is tried, so an offset that could overrun the block
// or cover its own source bytes shows up as the failing sum.
TEST(HandshakeOffsets, EveryOffsetStaysInsideTheBlock) {
    // The four bytes of each offset sum to 0..1020; every sum must leave the digest or key inside.
    std::vector<uint8_t> block(kBlock, 0);
    for (uint32_t sum = 0; sum <= 1020; ++sum) {
        // The sum is split greedily, each byte filled up to 255 before the next: 600 gives 255,
        // 255, 90, 0.
        uint8_t a = uint8_t(sum > 255 ? 255 : sum);
        uint32_t left = sum - a;
        uint8_t b = uint8_t(left > 255 ? 255 : left);
        left -= b;
        uint8_t c = uint8_t(left > 255 ? 255 : left);
        uint8_t d = uint8_t(left - c);
        // Writing the same four bytes at each base sets the source of all four offsets at once:
        // the scheme 1 digest and key, the scheme 2 key and the scheme 2 digest.
        for (uint32_t base : {8u, 772u, 1532u, 768u}) {
            block[base] = a, block[base + 1] = b, block[base + 2] = c, block[base + 3] = d;
        }
        for (int scheme : {Handshake::SCHEME_1, Handshake::SCHEME_2}) {
            uint32_t digest = Handshake::DigestOffset(block.data(), scheme);
            uint32_t dh = Handshake::DHOffset(block.data(), scheme);
            ASSERT_LE(digest + Handshake::kDigestSize, kBlock) << sum;
            ASSERT_LE(dh + Handshake::kPublicKeySize, kBlock) << sum;
            // The bytes an offset is computed from are outside what it points at.
            uint32_t digestBase = scheme == Handshake::SCHEME_1 ? 8 : 772;
            ASSERT_TRUE(digest >= digestBase + 4 || digest + 32 <= digestBase) << sum;
        }
    }
}

// Bytes 50-81 of the counting block are left out of the HMAC, since 50 is its scheme 1 digest
// offset from the table test.
TEST(HandshakeDigest, KnownAnswers) {
    // Computed independently with Python's hmac module over the counting block (digest at offset 50).
    std::vector<uint8_t> block = Counting();
    uint8_t out[32];
    Handshake::BlockDigest(block.data(), 50, RTMP::kHandshakeClientKey, 30, out);
    EXPECT_EQ(Hex(out, 32), "db8e5fd0b081979a4ede294f09b382fa04d10f66b27d6de0438960458b0a6a21");
    Handshake::BlockDigest(block.data(), 50, RTMP::kHandshakeServerKey, 36, out);
    EXPECT_EQ(Hex(out, 32), "1e6d8834a583f4a091060316489d65c1a526e1a096f748ffc684ae3619b78895");
    Handshake::BlockDigest(block.data(), 798, RTMP::kHandshakeClientKey, 30, out);
    EXPECT_EQ(Hex(out, 32), "685dc77a71d721bb669803c62594b26a055f9828d776e7caf3a998edf0d2e48b");
    // Reply signature: HMAC(HMAC(whole server key, the 32 bytes at 50), bytes 0-1503).
    Handshake::ReplySignature(block.data(), block.data() + 50, RTMP::kHandshakeServerKey, 68, out);
    EXPECT_EQ(Hex(out, 32), "7d458bd8ac40d774fd4e3cd0b661a39700267fa88de400c4f589f50c14238e63");
}

// A byte of -1 stands for an empty buffer; 3 is accepted as plain, 6 and 8 as encrypted, and
// anything else returns 1.
TEST(HandshakeVersion, C0Table) {
    struct Case {
        int byte;
        int result;
        bool encrypted;
    } cases[] = {{3, 0, false}, {6, 0, true}, {8, 0, true}, {10, 1, false}, {0, 1, false}, {-1, 1, false}};
    for (const Case& c : cases) {
        Handshake hs;
        NW::NWBuffer buffer;
        if (c.byte >= 0) {
            uint8_t b = uint8_t(c.byte);
            buffer.Write(&b, 1);
        }
        EXPECT_EQ(hs.ParseC0(buffer), c.result) << c.byte;
        EXPECT_EQ(hs.IsEncrypted(), c.encrypted) << c.byte;
    }
    // Version 10 is parsed again after clearing the log, to pin the exact message logged on
    // refusal.
    Log().Clear();
    Handshake hs;
    NW::NWBuffer buffer;
    uint8_t ten = 10;
    buffer.Write(&ten, 1);
    hs.ParseC0(buffer);
    EXPECT_TRUE(Log().Contains("Server doesn't support this RTMP version[10]"));
}

// A client that sent its C0 rejects an S0 of 6, and rejects an S0 missing altogether, both with
// result 1.
TEST(HandshakeVersion, S0MustEchoTheClientByte) {
    Handshake client;
    NW::NWBuffer buffer;
    ASSERT_EQ(client.MakeC0C1(buffer), 0);
    uint8_t s0 = 6;
    buffer.Clear();
    buffer.Write(&s0, 1);
    EXPECT_EQ(client.ParseS0(buffer), 1);
    buffer.Clear();
    EXPECT_EQ(client.ParseS0(buffer), 1);
}

TEST(HandshakePlain, ServerAnswersZeroS1AndEchoesC1) {
    std::vector<uint8_t> c1 = Counting();
    // Zero in bytes 4-7 marks the plain form, so no digest is looked for.
    std::memset(c1.data() + 4, 0, 4);
    Handshake server;
    NW::NWBuffer buffer;
    uint8_t c0 = 3;
    buffer.Write(&c0, 1);
    ASSERT_EQ(server.ParseC0(buffer), 0);
    Put(buffer, c1);
    ASSERT_EQ(server.MakeS0S1S2(buffer), 0);
    EXPECT_FALSE(server.HasDigest());
    std::vector<uint8_t> reply = Bytes(buffer);
    ASSERT_EQ(reply.size(), 1 + 2 * kBlock);
    EXPECT_EQ(reply[0], 3);
    // A plain server answers with an all-zero S1 and an S2 that repeats C1 byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 1 + kBlock), std::vector<uint8_t>(kBlock, 0));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1 + kBlock, reply.end()), c1);

    // A C2 that is not S1 is logged and accepted.
    Log().Clear();
    Put(buffer, c1);
    // The wrong C2 is only logged: VerifyC2 still returns 0, so a mismatch never stops a plain
    // peer.
    EXPECT_EQ(server.VerifyC2(buffer), 0);
    EXPECT_TRUE(Log().Contains("client signature does not match!"));
}

TEST(HandshakeLoopback, Plain) {
    Loopback lb;
    lb.client.SetDigest(false);
    Log().Clear();
    lb.Run();
    EXPECT_FALSE(lb.server.HasDigest());
    EXPECT_FALSE(lb.client.HasDigest());
    // With the digest off the client leaves bytes 4-7 zero, which is what sends the server down
    // the plain path.
    EXPECT_EQ(lb.c1[4] | lb.c1[5] | lb.c1[6] | lb.c1[7], 0);
    EXPECT_EQ(lb.c2, lb.s1);  // the plain client echoes S1
    EXPECT_EQ(lb.s2, lb.c1);
    EXPECT_FALSE(Log().Contains("does not match"));
    // Plain connections pass bytes unchanged.
    NW::NWBuffer data;
    data.Write("abc", 3);
    EXPECT_EQ(lb.client.EncryptOut(data), 0);
    EXPECT_EQ(Bytes(data), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(HandshakeLoopback, Digest) {
    Loopback lb;
    Log().Clear();
    lb.Run();
    EXPECT_TRUE(lb.server.HasDigest());
    EXPECT_TRUE(lb.client.HasDigest());
    EXPECT_FALSE(lb.server.IsEncrypted());
    EXPECT_EQ(lb.c1[4], 0x09);
    // The server's S1 and S2 carry their own version bytes, not copies of the client's.
    EXPECT_EQ(lb.s1[4], 0x03);
    EXPECT_EQ(lb.s2[7], 0x7B);
    // Each side's signatures check out independently of the class.
    uint32_t c1Digest = Handshake::DigestOffset(lb.c1.data(), Handshake::SCHEME_1);
    uint32_t s1Digest = Handshake::DigestOffset(lb.s1.data(), Handshake::SCHEME_1);
    uint8_t expected[32];
    Handshake::BlockDigest(lb.s1.data(), s1Digest, RTMP::kHandshakeServerKey, 36, expected);
    EXPECT_EQ(0, std::memcmp(expected, lb.s1.data() + s1Digest, 32));
    Handshake::ReplySignature(lb.s2.data(), lb.c1.data() + c1Digest, RTMP::kHandshakeServerKey, 68, expected);
    // S2 answers the client's digest and C2 answers the server's; each reply signature sits in its
    // block's last 32 bytes, from 1504.
    EXPECT_EQ(0, std::memcmp(expected, lb.s2.data() + 1504, 32));
    Handshake::ReplySignature(lb.c2.data(), lb.s1.data() + s1Digest, RTMP::kHandshakeClientKey, 62, expected);
    EXPECT_EQ(0, std::memcmp(expected, lb.c2.data() + 1504, 32));
    EXPECT_FALSE(Log().Contains("does not match"));
    EXPECT_FALSE(Log().Contains("VerifyDigest error!"));
}

TEST(HandshakeLoopback, EncryptedRC4BothWays) {
    Loopback lb;
    lb.client.SetEncrypted(true);
    lb.Run();
    EXPECT_EQ(lb.client.GetVersion(), 6);
    ASSERT_TRUE(lb.server.IsEncrypted());
    ASSERT_TRUE(lb.server.HasKeys());
    ASSERT_TRUE(lb.client.HasKeys());
    // Several rounds each way keep the key streams in step, including a run over two buffer blocks.
    ExpectRC4(lb.client, lb.server, "connect");
    ExpectRC4(lb.server, lb.client, "_result");
    ExpectRC4(lb.client, lb.server, std::string(20000, 'm'), 100);
    ExpectRC4(lb.server, lb.client, std::string(9000, 'v'), 8190);
    ExpectRC4(lb.client, lb.server, "createStream");
}

TEST(HandshakeScheme2, DigestC1IsAccepted) {
    std::vector<uint8_t> c1 = SignedC1(Handshake::SCHEME_2);
    Handshake server;
    NW::NWBuffer buffer;
    uint8_t c0 = 3;
    buffer.Write(&c0, 1);
    ASSERT_EQ(server.ParseC0(buffer), 0);
    Put(buffer, c1);
    ASSERT_EQ(server.MakeS0S1S2(buffer), 0);
    std::vector<uint8_t> reply = Bytes(buffer);
    ASSERT_EQ(reply.size(), 1 + 2 * kBlock);
    // S2 answers the digest found at the scheme-2 offset.
    uint32_t offset = Handshake::DigestOffset(c1.data(), Handshake::SCHEME_2);
    uint8_t expected[32];
    Handshake::ReplySignature(reply.data() + 1 + kBlock, c1.data() + offset, RTMP::kHandshakeServerKey, 68, expected);
    EXPECT_EQ(0, std::memcmp(expected, reply.data() + 1 + 2 * kBlock - 32, 32));
}

TEST(HandshakeScheme2, EncryptedC1KeyReadAtScheme2Offset) {
    // The client's C1 is laid out again in scheme 2: its public key moves to the scheme-2 DH offset and
    // the block is signed at the scheme-2 digest offset. The keys only agree when the server reads there.
    Loopback lb;
    lb.client.SetEncrypted(true);
    // Bytes 0-7 keep the client's time and version; everything after changes, which moves both
    // scheme 2 offsets, so the key is copied out first and placed only after the new bytes are in.
    lb.Run([](std::vector<uint8_t>& c0c1) {
        uint8_t* c1 = c0c1.data() + 1;
        std::vector<uint8_t> publicKey(c1 + Handshake::DHOffset(c1, Handshake::SCHEME_1),
                                       c1 + Handshake::DHOffset(c1, Handshake::SCHEME_1) + 128);
        for (uint32_t i = 8; i < kBlock; ++i)
            c1[i] = uint8_t(i * 13 + 1);
        std::memcpy(c1 + Handshake::DHOffset(c1, Handshake::SCHEME_2), publicKey.data(), 128);
        SignBlock(c1, Handshake::SCHEME_2, false);
    });
    ExpectRC4(lb.client, lb.server, "scheme two");
    ExpectRC4(lb.server, lb.client, "answer");
}

TEST(HandshakeHostile, BadDigestShortBlocksAndBadKeys) {
    // A digest-form C1 whose digest is wrong: result 4, only S0 in the buffer.
    {
        std::vector<uint8_t> c1 = SignedC1(Handshake::SCHEME_1);
        c1[100] ^= 1;
        Handshake server;
        NW::NWBuffer buffer;
        Put(buffer, c1);
        Log().Clear();
        EXPECT_EQ(server.MakeS0S1S2(buffer), 4);
        EXPECT_EQ(buffer.GetReadable(), 1u);
        EXPECT_TRUE(Log().Contains("VerifyDigest error!"));
    }
    // Short blocks are refused instead of read past their end.
    {
        Handshake server;
        NW::NWBuffer buffer;
        std::vector<uint8_t> shortBlock(kBlock - 1, 1);
        Put(buffer, shortBlock);
        // C1 one byte short gives 4, as does S1+S2 one byte short on the client; a short C2 is
        // still accepted with 0.
        EXPECT_EQ(server.MakeS0S1S2(buffer), 4);
        Handshake client;
        ASSERT_EQ(client.MakeC0C1(buffer), 0);
        std::vector<uint8_t> shortReply(2 * kBlock - 1, 1);
        Put(buffer, shortReply);
        EXPECT_EQ(client.MakeC2FromS1S2(buffer), 4);
        Put(buffer, shortBlock);
        EXPECT_EQ(server.VerifyC2(buffer), 0);
    }
    // C0 6 with a plain C1: no key could be derived, so the handshake fails instead of sending in clear.
    {
        Handshake server;
        NW::NWBuffer buffer;
        uint8_t c0 = 6;
        buffer.Write(&c0, 1);
        ASSERT_EQ(server.ParseC0(buffer), 0);
        std::vector<uint8_t> c1(kBlock, 5);
        std::memset(c1.data() + 4, 0, 4);
        Put(buffer, c1);
        // An encrypted C0 with a plain C1 returns 6, and EncryptOut keeps returning 6 afterwards
        // rather than passing bytes through.
        EXPECT_EQ(server.MakeS0S1S2(buffer), 6);
        NW::NWBuffer data;
        data.Write("x", 1);
        EXPECT_EQ(server.EncryptOut(data), 6);
    }
    // Public keys 0, 1 and p-1 give away the secret: both sides refuse them.
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    // p-1 is taken from the RFC 2409 1024-bit prime; BN_bn2binpad writes it big-endian and
    // left-padded to 128 bytes, the key size used here.
    BIGNUM* pMinus1 = BN_dup(p);
    BN_sub_word(pMinus1, 1);
    std::vector<std::vector<uint8_t>> badKeys(3, std::vector<uint8_t>(128, 0));
    // Big-endian, so the value 1 is a single 1 in the last byte.
    badKeys[1][127] = 1;
    BN_bn2binpad(pMinus1, badKeys[2].data(), 128);
    BN_free(p);
    BN_free(pMinus1);
    for (const std::vector<uint8_t>& key : badKeys) {
        Handshake client;
        client.SetEncrypted(true);
        NW::NWBuffer buffer;
        ASSERT_EQ(client.MakeC0C1(buffer), 0);
        std::vector<uint8_t> c1 = Bytes(buffer);
        c1.erase(c1.begin());
        std::memcpy(c1.data() + Handshake::DHOffset(c1.data(), Handshake::SCHEME_1), key.data(), 128);
        // The block is signed again after the key is replaced, so the digest passes and only the
        // key can be the reason for refusal.
        SignBlock(c1.data(), Handshake::SCHEME_1, false);
        Handshake server;
        uint8_t c0 = 6;
        buffer.Clear();
        buffer.Write(&c0, 1);
        ASSERT_EQ(server.ParseC0(buffer), 0);
        Put(buffer, c1);
        Log().Clear();
        EXPECT_EQ(server.MakeS0S1S2(buffer), 6);
        EXPECT_TRUE(Log().Contains("Wrong secret key position!"));
        EXPECT_FALSE(server.HasKeys());

        // The same key in the server's S1 stops the client.
        Loopback lb;
        lb.client.SetEncrypted(true);
        ASSERT_EQ(lb.client.MakeC0C1(lb.wire), 0);
        ASSERT_EQ(lb.server.ParseC0(lb.wire), 0);
        ASSERT_EQ(lb.server.MakeS0S1S2(lb.wire), 0);
        std::vector<uint8_t> reply = Bytes(lb.wire);
        uint8_t* s1 = reply.data() + 1;
        std::memcpy(s1 + Handshake::DHOffset(s1, Handshake::SCHEME_1), key.data(), 128);
        SignBlock(s1, Handshake::SCHEME_1, true);
        Put(lb.wire, reply);
        ASSERT_EQ(lb.client.ParseS0(lb.wire), 0);
        EXPECT_EQ(lb.client.MakeC2FromS1S2(lb.wire), 6);
    }
}

// A bad S2 is logged and tolerated, but an S1 whose digest fails is refused with 4.
TEST(HandshakeClient, UnsignedS1IsRefusedAndBadS2Ignored) {
    Loopback lb;
    ASSERT_EQ(lb.client.MakeC0C1(lb.wire), 0);
    ASSERT_EQ(lb.server.ParseC0(lb.wire), 0);
    ASSERT_EQ(lb.server.MakeS0S1S2(lb.wire), 0);
    std::vector<uint8_t> reply = Bytes(lb.wire);

    std::vector<uint8_t> badS2 = reply;
    // Bytes 10 and the last byte of S2 are both flipped, so its reply signature cannot match.
    badS2[1 + kBlock + 10] ^= 0xFF;  // inside S2's signed part
    badS2.back() ^= 0xFF;
    Put(lb.wire, badS2);
    Log().Clear();
    ASSERT_EQ(lb.client.ParseS0(lb.wire), 0);
    EXPECT_EQ(lb.client.MakeC2FromS1S2(lb.wire), 0);
    EXPECT_TRUE(Log().Contains("S2 signature does not match"));

    // A fresh client gets S1 and S2 without S0 because MakeC2FromS1S2 reads the blocks directly;
    // the two flipped bytes break S1's digest whatever offset it sits at.
    Handshake other;
    NW::NWBuffer buffer;
    ASSERT_EQ(other.MakeC0C1(buffer), 0);
    std::vector<uint8_t> badS1 = reply;
    badS1[1 + 200] ^= 1;
    badS1[1 + 1000] ^= 1;
    Put(buffer, std::vector<uint8_t>(badS1.begin() + 1, badS1.end()));
    EXPECT_EQ(other.MakeC2FromS1S2(buffer), 4);
}

TEST(HandshakeClient, SWFVerificationAnswer) {
    Loopback lb;
    uint8_t hash[32];
    for (int i = 0; i < 32; ++i)
        hash[i] = uint8_t(0xA0 + i);
    // The 32-byte hash and size are set before Run, so the answer is built during the client's
    // handshake.
    lb.client.SetSWFVerification(hash, 0x01020304);
    lb.Run();
    const uint8_t* answer = lb.client.GetSWFAnswer();
    // The head is 1, 1 and then the size 0x01020304 written twice, big-endian.
    const uint8_t head[10] = {1, 1, 1, 2, 3, 4, 1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(answer, head, 10));
    // HMAC-SHA256 keyed with S1's last 32 bytes over the hash.
    uint8_t expected[32];
    unsigned int length = 32;
    // The key is S1's last 32 bytes, so the answer depends on this session's S1 and not on the
    // hash alone.
    HMAC(EVP_sha256(), lb.s1.data() + kBlock - 32, 32, hash, 32, expected, &length);
    EXPECT_EQ(0, std::memcmp(answer + 10, expected, 32));
}

}  // namespace
