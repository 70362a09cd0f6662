#pragma once
// The RTMP handshake of one connection: the version byte, the 1536-byte blocks C1/S1 and C2/S2 in the
// plain form and the digest form (HMAC-SHA256 signatures at offsets computed from the block's own bytes),
// and the encrypted variant, which runs a Diffie-Hellman exchange inside the blocks and derives the two
// RC4 keys that every later byte of the connection passes through.
//
// Server: ParseC0 -> MakeS0S1S2 -> VerifyC2. Client: MakeC0C1 -> ParseS0 -> MakeC2FromS1S2. Then only
// EncryptOut / DecryptIn (no-ops unless encrypted). Every operation returns 0 or a HS_* failure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "NW/NWBuffer.h"

struct dh_st;
struct rc4_key_st;

namespace RTMP {

class Handshake {
public:
    static constexpr uint32_t kBlockSize = 1536;
    static constexpr uint32_t kDigestSize = 32;
    static constexpr uint32_t kPublicKeySize = 128;
    static constexpr uint32_t kSWFHashSize = 32;
    static constexpr uint32_t kSWFAnswerSize = 42;
    // Version words of bytes 4-7 of C1 and S1 (0 in the plain form).
    static constexpr uint32_t kClientVersion = 0x09007C02;
    static constexpr uint32_t kServerVersion = 0x0300017B;

    enum : int {
        HS_OK = 0,
        HS_BAD_VERSION = 1,   // the C0/S0 byte is not one we speak
        HS_BAD_DIGEST = 4,    // no digest found in the peer's block (or the block is short)
        HS_KEY_FAILURE = 6,   // Diffie-Hellman or RC4 key failure
    };

    // Digest offset schemes: scheme 1 is what this side writes; a peer's block may use either.
    enum : int { SCHEME_1 = 1, SCHEME_2 = 2 };

    Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake();

    // Frees the DH state and both RC4 keys.
    void Reset();

    // Server side.
    int ParseC0(NW::NWBuffer& buffer);
    // The buffer's unread bytes are C1; on success it holds S0, S1 and S2 (on a failure after the version
    // byte, S0 alone).
    int MakeS0S1S2(NW::NWBuffer& buffer);
    // The buffer's unread bytes are C2. A mismatch is logged or ignored, never a failure.
    int VerifyC2(NW::NWBuffer& buffer);

    // Client side. SetEncrypted before MakeC0C1 asks for the encrypted variant (rtmpe).
    void SetEncrypted(bool encrypted) { m_encrypted = encrypted ? 1 : 0; }
    // Clearing it before MakeC0C1 sends the plain form (version word 0, no digest).
    void SetDigest(bool digest) { m_digest = digest ? 1 : 0; }
    int MakeC0C1(NW::NWBuffer& buffer);
    int ParseS0(NW::NWBuffer& buffer);
    // The buffer's unread bytes are S1 and S2; on success it holds C2.
    int MakeC2FromS1S2(NW::NWBuffer& buffer);

    // RC4 in place over the buffer's unread bytes; the read position stays. No-ops unless encrypted.
    int EncryptOut(NW::NWBuffer& buffer);
    int DecryptIn(NW::NWBuffer& buffer);

    // SWF verification (client): the owner gives the SWF's hash and size before MakeC2FromS1S2; the
    // answer is then ready for the server's ping request.
    void SetSWFVerification(const uint8_t hash[kSWFHashSize], uint32_t size);
    const uint8_t* GetSWFAnswer() const { return m_swfAnswer; }

    uint8_t GetVersion() const { return m_version; }
    bool IsEncrypted() const { return m_encrypted != 0; }
    bool HasDigest() const { return m_digest != 0; }
    // The keys are in place once the encrypted handshake has finished.
    bool HasKeys() const { return m_sendKey != nullptr && m_receiveKey != nullptr; }
    // The C1 or S1 this side sent, and the offsets inside it.
    // Null before the handshake made it and after ReleaseOwnBlock.
    const uint8_t* GetOwnBlock() const { return m_ownBlock.get(); }
    // The handshake is over: the own block is not needed any more (an established connection keeps
    // only its keys).
    void ReleaseOwnBlock() { m_ownBlock.reset(); }
    uint32_t GetDHOffset() const { return m_dhOffset; }
    uint32_t GetDigestOffset() const { return m_digestOffset; }

    // Offsets computed from a block's own bytes; every result leaves its 32 or 128 bytes inside the block.
    static uint32_t DigestOffset(const uint8_t* block, int scheme);
    static uint32_t DHOffset(const uint8_t* block, int scheme);
    // HMAC-SHA256 with key over the block without the 32 bytes at offset.
    static void BlockDigest(const uint8_t* block, uint32_t offset, const uint8_t* key, std::size_t keyLength,
                            uint8_t out[kDigestSize]);
    // The 32 bytes that end a C2 or S2: HMAC-SHA256(HMAC-SHA256(key, peerDigest), reply bytes 0-1503).
    static void ReplySignature(const uint8_t* reply, const uint8_t* peerDigest, const uint8_t* key,
                               std::size_t keyLength, uint8_t out[kDigestSize]);

private:
    // Builds the own block (C1 for the client, S1 for the server).
    int MakeSignature(bool server);
    // Finds the digest of a peer block in either scheme; gives the digest and DH offsets that matched.
    int VerifySignature(const uint8_t* block, const uint8_t* keyText, std::size_t keyLength,
                        uint32_t& digestOffset, uint32_t& dhOffset);
    // Derives the send and receive keys from the peer's public key and the own one.
    int GetKey(const uint8_t* peerPublicKey);
    // Moves both key streams past the 1536 bytes the handshake would have used.
    void SkipKeyStreams();
    int Transform(NW::NWBuffer& buffer, rc4_key_st* key);
    void FreeKeys();
    uint8_t* OwnBlock();

    dh_st* m_dh;
    rc4_key_st* m_receiveKey;
    rc4_key_st* m_sendKey;
    uint8_t m_version;
    uint8_t m_encrypted;
    uint8_t m_digest;
    uint8_t m_swfHash[kSWFHashSize];
    uint8_t m_swfAnswer[kSWFAnswerSize];
    uint8_t m_swfVerify;
    uint32_t m_swfSize;
    std::unique_ptr<uint8_t[]> m_ownBlock;  // made when first needed
    uint32_t m_dhOffset;
    uint32_t m_digestOffset;
};

}  // namespace RTMP
