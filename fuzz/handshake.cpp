// Handshake fuzz target: the server side fed an arbitrary C0, C1 and C2, then the transforms over the rest.
// Input: a mode byte, the C0 byte, up to 1536 bytes of C1, up to 1536 bytes of C2, the rest as traffic.
// Mode bit 1 signs the C1 with the client key before the server sees it (bit 2: at the scheme-2 offset),
// so the fuzzer reaches the key exchange with public keys of its own choosing instead of stopping at the
// digest. Mode bit 8 runs the client side instead: the fuzzed blocks are S1 and S2 (S1 signed with the
// server key under bit 1), answered by a client that asked for the form the C0 byte names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtmp/Handshake.h"
#include "rtmp/HandshakeKeys.h"

using RTMP::Handshake;

namespace {

constexpr uint32_t kBlock = Handshake::kBlockSize;

struct Input {
    const uint8_t* data;
    size_t size;

    // Up to n bytes, fewer when the input runs out.
    std::vector<uint8_t> Take(size_t n) {
        if (n > size)
            n = size;
        std::vector<uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

void Sign(std::vector<uint8_t>& block, int scheme, bool server) {
    if (block.size() != kBlock)
        return;
    uint32_t offset = Handshake::DigestOffset(block.data(), scheme);
    if (offset + Handshake::kDigestSize > kBlock)
        std::abort();
    if (server)
        Handshake::BlockDigest(block.data(), offset, RTMP::kHandshakeServerKey, RTMP::kHandshakeServerKeyText,
                               block.data() + offset);
    else
        Handshake::BlockDigest(block.data(), offset, RTMP::kHandshakeClientKey, RTMP::kHandshakeClientKeyText,
                               block.data() + offset);
}

std::vector<uint8_t> Contents(const NW::NWBuffer& buffer) {
    std::vector<uint8_t> out(buffer.GetReadable());
    if (!out.empty())
        buffer.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// The transforms leave the read position and the length alone, and change nothing unless encrypted.
void Traffic(Handshake& hs, const std::vector<uint8_t>& bytes, bool keyed) {
    for (int direction = 0; direction < 2; ++direction) {
        NW::NWBuffer buffer;
        const uint32_t skip = bytes.empty() ? 0 : bytes[0] % 8;
        buffer.Write(bytes.data(), uint32_t(bytes.size()));
        buffer.Skip(skip);
        const int result = direction == 0 ? hs.DecryptIn(buffer) : hs.EncryptOut(buffer);
        if (buffer.GetReadPos() != (skip < bytes.size() ? skip : bytes.size()))
            std::abort();
        if (buffer.GetSize() != bytes.size())
            std::abort();
        if (!hs.IsEncrypted() && (result != 0 || Contents(buffer) != std::vector<uint8_t>(bytes.begin() +
                                                                                           buffer.GetReadPos(),
                                                                                           bytes.end())))
            std::abort();
        if (keyed && result != 0)
            std::abort();
    }
}

void Server(uint8_t mode, uint8_t c0, Input& in) {
    Handshake server;
    NW::NWBuffer buffer;
    buffer.Write(&c0, 1);
    const int parsed = server.ParseC0(buffer);
    const bool known = c0 == 3 || c0 == 6 || c0 == 8;
    if ((parsed == 0) != known)
        std::abort();
    if (parsed != 0)
        return;

    std::vector<uint8_t> c1 = in.Take(kBlock);
    if (mode & 1)
        Sign(c1, (mode & 2) ? Handshake::SCHEME_2 : Handshake::SCHEME_1, false);
    buffer.Clear();
    if (!c1.empty())
        buffer.Write(c1.data(), uint32_t(c1.size()));
    const int made = server.MakeS0S1S2(buffer);
    std::vector<uint8_t> reply = Contents(buffer);
    if (made == 0) {
        if (c1.size() != kBlock || reply.size() != 1 + 2 * kBlock || reply[0] != c0)
            std::abort();
        const bool plain = (c1[4] | c1[5] | c1[6] | c1[7]) == 0;
        if (plain != !server.HasDigest())
            std::abort();
        if (plain && (std::memcmp(reply.data() + 1 + kBlock, c1.data(), kBlock) != 0 ||
                      std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 1 + kBlock) !=
                          std::vector<uint8_t>(kBlock, 0)))
            std::abort();
        if (server.IsEncrypted() != server.HasKeys())
            std::abort();
    } else if (made != Handshake::HS_BAD_DIGEST && made != Handshake::HS_KEY_FAILURE) {
        std::abort();
    } else if (server.HasKeys() || (c1.size() == kBlock && reply.size() != 1)) {
        std::abort();  // a refused C1 leaves no keys, and a whole one is answered with S0 alone
    }

    std::vector<uint8_t> c2 = in.Take(kBlock);
    buffer.Clear();
    if (!c2.empty())
        buffer.Write(c2.data(), uint32_t(c2.size()));
    if (server.VerifyC2(buffer) != 0)
        std::abort();
    Traffic(server, in.Take(in.size), made == 0 && server.IsEncrypted());
}

void Client(uint8_t mode, uint8_t c0, Input& in) {
    Handshake client;
    client.SetEncrypted(c0 == 6 || c0 == 8);
    NW::NWBuffer buffer;
    if (client.MakeC0C1(buffer) != 0 || buffer.GetReadable() != 1 + kBlock)
        std::abort();
    buffer.Clear();
    buffer.Write(&c0, 1);
    const bool echoed = c0 == client.GetVersion();
    if ((client.ParseS0(buffer) == 0) != echoed)
        std::abort();

    std::vector<uint8_t> s1 = in.Take(kBlock);
    if (mode & 1)
        Sign(s1, (mode & 2) ? Handshake::SCHEME_2 : Handshake::SCHEME_1, true);
    std::vector<uint8_t> s2 = in.Take(kBlock);
    buffer.Clear();
    if (!s1.empty())
        buffer.Write(s1.data(), uint32_t(s1.size()));
    if (!s2.empty())
        buffer.Write(s2.data(), uint32_t(s2.size()));
    const int made = client.MakeC2FromS1S2(buffer);
    if (made == 0) {
        if (buffer.GetReadable() != kBlock)
            std::abort();
        if (client.IsEncrypted() && !client.HasKeys())
            std::abort();
    } else if (made != Handshake::HS_BAD_DIGEST && made != Handshake::HS_KEY_FAILURE) {
        std::abort();
    }
    Traffic(client, in.Take(in.size), made == 0 && client.IsEncrypted());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t c0 = data[1];
    Input in{data + 2, size - 2};
    if (mode & 8)
        Client(mode, c0, in);
    else
        Server(mode, c0, in);
    return 0;
}
