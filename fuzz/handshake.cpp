// Handshake fuzz target: the server side fed an arbitrary C0, C1 and C2, then the transforms over the rest.
// Input: a mode byte, the C0 byte, up to 1536 bytes of C1, up to 1536 bytes of C2, the rest as traffic.
// Mode bit 1 signs the C1 with the client key before the server sees it (bit 2: at the scheme-2 offset),
// so the fuzzer reaches the key exchange with public keys of its own choosing instead of stopping at the
// digest. Mode bit 8 runs the client side instead: the fuzzed blocks are S1 and S2 (S1 signed with the
// server key under bit 1), answered by a client that asked for the form the C0 byte names.
// Mode bit 64 runs a client against a server in one process: mode bits 16-32 pick the form (plain,
// digest, encrypted), the C0 byte and the next four bytes seed the random bytes, and both sides must
// finish, verify each other's signatures and derive matching RC4 keys (what one encrypts the other
// decrypts, both ways, over the rest of the input). With mode bit 128 the first input bytes instead
// damage the blocks in transit, and only the results and the transforms' bookkeeping are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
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

// Up to four (offset, xor) pairs from the input, applied to bytes [from, to) of the buffer's contents.
void Damage(NW::NWBuffer& buffer, Input& in, uint32_t from, bool enabled) {
    if (!enabled)
        return;
    std::vector<uint8_t> bytes = Contents(buffer);
    const uint32_t span = uint32_t(bytes.size()) - from;
    if (span == 0)
        return;
    const std::vector<uint8_t> edits = in.Take(4 * 3);
    for (size_t i = 0; i + 3 <= edits.size(); i += 3)
        bytes[from + (uint32_t(edits[i]) << 8 | edits[i + 1]) % span] ^= edits[i + 2];
    buffer.Clear();
    buffer.Write(bytes.data(), uint32_t(bytes.size()));
}

bool ResultKnown(int result) {
    return result == Handshake::HS_OK || result == Handshake::HS_BAD_VERSION || result == Handshake::HS_BAD_DIGEST ||
           result == Handshake::HS_KEY_FAILURE;
}

// The 32 bytes at offset of a block.
std::vector<uint8_t> Digest(const std::vector<uint8_t>& block, uint32_t offset) {
    if (offset + Handshake::kDigestSize > block.size())
        std::abort();
    return std::vector<uint8_t>(block.begin() + offset, block.begin() + offset + Handshake::kDigestSize);
}

void Pair(uint8_t mode, uint8_t c0, Input& in) {
    const int form = ((mode >> 4) & 3) % 3;  // 0 plain, 1 digest, 2 encrypted
    const bool damaged = (mode & 128) != 0;
    const std::vector<uint8_t> seed = in.Take(4);
    uint32_t seedValue = c0;
    for (uint8_t b : seed)
        seedValue = seedValue << 8 | b;
    srand(seedValue);

    Handshake client, server;
    client.SetDigest(form != 0);
    client.SetEncrypted(form == 2);
    NW::NWBuffer wire;
    if (client.MakeC0C1(wire) != 0 || wire.GetReadable() != 1 + kBlock)
        std::abort();
    Damage(wire, in, 1, damaged);
    const std::vector<uint8_t> c0c1 = Contents(wire);
    const std::vector<uint8_t> c1(c0c1.begin() + 1, c0c1.end());

    int result = server.ParseC0(wire);
    if (!ResultKnown(result) || (!damaged && result != 0))
        std::abort();
    if (result != 0)
        return;
    result = server.MakeS0S1S2(wire);
    if (!ResultKnown(result) || (!damaged && result != 0))
        std::abort();
    if (result != 0)
        return;
    if (wire.GetReadable() != 1 + 2 * kBlock)
        std::abort();
    Damage(wire, in, 1, damaged);
    const std::vector<uint8_t> s0s1s2 = Contents(wire);
    const std::vector<uint8_t> s1(s0s1s2.begin() + 1, s0s1s2.begin() + 1 + kBlock);
    const std::vector<uint8_t> s2(s0s1s2.begin() + 1 + kBlock, s0s1s2.end());

    result = client.ParseS0(wire);
    if (!damaged && result != 0)
        std::abort();
    if (result != 0)
        return;
    result = client.MakeC2FromS1S2(wire);
    if (!ResultKnown(result) || (!damaged && result != 0))
        std::abort();
    if (result != 0)
        return;
    if (wire.GetReadable() != kBlock)
        std::abort();
    Damage(wire, in, 0, damaged);
    const std::vector<uint8_t> c2 = Contents(wire);
    if (server.VerifyC2(wire) != 0)
        std::abort();

    const bool encrypted = server.IsEncrypted() && client.IsEncrypted();
    if (!damaged) {
        // Both sides agree on the form.
        if (server.HasDigest() != (form != 0) || client.HasDigest() != (form != 0) ||
            server.IsEncrypted() != (form == 2) || client.IsEncrypted() != (form == 2) ||
            server.HasKeys() != (form == 2) || client.HasKeys() != (form == 2))
            std::abort();
        if (form == 0) {
            // Plain: S1 is zeros, S2 echoes C1, C2 echoes S1.
            if (s1 != std::vector<uint8_t>(kBlock, 0) || s2 != c1 || c2 != s1)
                std::abort();
        } else {
            // Each block carries a digest the other side's key verifies, and each reply is signed over
            // the digest it answers.
            uint8_t expected[Handshake::kDigestSize];
            const uint32_t clientOffset = client.GetDigestOffset(), serverOffset = server.GetDigestOffset();
            if (std::memcmp(client.GetOwnBlock(), c1.data(), kBlock) != 0 ||
                std::memcmp(server.GetOwnBlock(), s1.data(), kBlock) != 0)
                std::abort();
            Handshake::BlockDigest(c1.data(), clientOffset, RTMP::kHandshakeClientKey, RTMP::kHandshakeClientKeyText,
                                   expected);
            if (Digest(c1, clientOffset) != std::vector<uint8_t>(expected, expected + sizeof(expected)))
                std::abort();
            Handshake::BlockDigest(s1.data(), serverOffset, RTMP::kHandshakeServerKey, RTMP::kHandshakeServerKeyText,
                                   expected);
            if (Digest(s1, serverOffset) != std::vector<uint8_t>(expected, expected + sizeof(expected)))
                std::abort();
            Handshake::ReplySignature(s2.data(), c1.data() + clientOffset, RTMP::kHandshakeServerKey,
                                      sizeof(RTMP::kHandshakeServerKey), expected);
            if (Digest(s2, kBlock - Handshake::kDigestSize) != std::vector<uint8_t>(expected, expected + sizeof(expected)))
                std::abort();
            Handshake::ReplySignature(c2.data(), s1.data() + serverOffset, RTMP::kHandshakeClientKey,
                                      sizeof(RTMP::kHandshakeClientKey), expected);
            if (Digest(c2, kBlock - Handshake::kDigestSize) != std::vector<uint8_t>(expected, expected + sizeof(expected)))
                std::abort();
        }
    }

    // What one side sends the other reads: the key streams match, both ways, however the traffic is cut.
    const std::vector<uint8_t> traffic = in.Take(in.size);
    Handshake* ends[2][2] = {{&client, &server}, {&server, &client}};
    for (auto& end : ends) {
        size_t pos = 0;
        for (size_t piece = 0; pos < traffic.size(); ++piece) {
            const size_t n = std::min(traffic.size() - pos, size_t(traffic[pos]) + 1);
            const std::vector<uint8_t> plain(traffic.begin() + long(pos), traffic.begin() + long(pos + n));
            NW::NWBuffer buffer;
            buffer.Write(plain.data(), uint32_t(n));
            if (end[0]->EncryptOut(buffer) != 0 || (!encrypted && Contents(buffer) != plain))
                std::abort();
            if (end[1]->DecryptIn(buffer) != 0 || buffer.GetReadPos() != 0 || buffer.GetSize() != n)
                std::abort();
            if (!damaged && Contents(buffer) != plain)
                std::abort();
            pos += n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t c0 = data[1];
    Input in{data + 2, size - 2};
    if (mode & 64)
        Pair(mode, c0, in);
    else if (mode & 8)
        Client(mode, c0, in);
    else
        Server(mode, c0, in);
    return 0;
}
