// The RTMP handshake speaks the peers' protocol: 1024-bit DH and RC4 are what RTMPE is defined with, so
// the low-level OpenSSL 3.0 calls stay, and their deprecation warnings are silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "rtmp/Handshake.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <cstdlib>
#include <cstring>

#include "NW/NWLogger.h"
#include "platform/Sync.h"
#include "rtmp/HandshakeKeys.h"

namespace RTMP {

namespace {

// The source tag passed to every log call in this file.
constexpr const char* kSource = "Handshake";
constexpr uint32_t kSignedLength = Handshake::kBlockSize - Handshake::kDigestSize;  // 1504
// Private values get 1023 bits: OpenSSL 3.0 refuses a length of p's full 1024 bits for a group without q.
constexpr int kPrivateKeyBits = 1023;
// A key pair outside [2, p-2] is drawn again; the chance of that is nil, so a few tries are plenty.
constexpr int kKeyPairAttempts = 8;

// All connections share one lock around every RC4 call.
plat::CriticalSection& RC4Lock() {
    static plat::CriticalSection* lock = new plat::CriticalSection;  // never destroyed: workers may run at exit
    return *lock;
}

// Reads four bytes as a big-endian unsigned value; for example, bytes 00 00 01 02 give 258.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The inverse of GetU32. It writes the value's most significant byte first.
void PutU32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// Only the low byte of each rand() call is kept, one call per output byte.
void FillRandom(uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        p[i] = uint8_t(rand());
}

// HMAC-SHA256. The output is always 32 bytes, which is kDigestSize, and the key length is narrowed
// to int for the OpenSSL call.
void Hmac(const uint8_t* key, std::size_t keyLength, const uint8_t* data, std::size_t length,
          uint8_t out[Handshake::kDigestSize]) {
    unsigned int outLength = Handshake::kDigestSize;
    HMAC(EVP_sha256(), key, int(keyLength), data, length, out, &outLength);
}

// The second Oakley group of RFC 2409 with generator 2.
DH* NewDH() {
    // Builds the group parameters only. No key pair exists until DH_generate_key runs.
    DH* dh = DH_new();
    if (dh == nullptr)
        return nullptr;
    // On success, DH_set0_pqg takes ownership of p and g. On any failure they are freed here
    // instead; BN_free accepts null, so one cleanup path covers every failing step.
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    if (p == nullptr || g == nullptr || !BN_set_word(g, 2) || !DH_set0_pqg(dh, p, nullptr, g)) {
        BN_free(p);
        BN_free(g);
        DH_free(dh);
        return nullptr;
    }
    // Caps the private exponent at 1023 bits so that key generation succeeds for this q-less
    // group.
    DH_set_length(dh, kPrivateKeyBits);
    return dh;
}

// 2 <= y <= p - 2: anything else would give away the shared secret.
bool IsValidPublicKey(const BIGNUM* y, const BIGNUM* p) {
    // One scratch number first holds 1 and is then reused as p-1. For example, y = 1 fails the
    // first test, and y = p-1 fails the second.
    bool valid = false;
    BIGNUM* bound = BN_new();
    if (bound == nullptr)
        return false;
    if (BN_set_word(bound, 1) && BN_cmp(y, bound) <= 0) {
        NW::NWLogError(kSource, __LINE__, "IsValidPublicKey", "DH public key must be at least 2");
    } else if (BN_copy(bound, p) && BN_sub_word(bound, 1) && BN_cmp(y, bound) >= 0) {
        NW::NWLogError(kSource, __LINE__, "IsValidPublicKey", "DH public key must be at most p-2");
    } else {
        valid = true;
    }
    BN_free(bound);
    return valid;
}

}  // namespace

// By default the handshake is plain version 3 with the digest form on, no encryption and no SWF
// verification.
Handshake::Handshake()
    : m_dh(nullptr),
      m_receiveKey(nullptr),
      m_sendKey(nullptr),
      m_version(3),
      m_encrypted(0),
      m_digest(1),
      m_swfVerify(0),
      m_swfSize(0),
      m_dhOffset(0),
      m_digestOffset(0) {
    std::memset(m_swfHash, 0, sizeof(m_swfHash));
    std::memset(m_swfAnswer, 0, sizeof(m_swfAnswer));
}

Handshake::~Handshake() { Reset(); }

// Allocated lazily and zero-filled. It keeps the block this side sent (C1 or S1), which later
// steps check against, so Reset does not release it.
uint8_t* Handshake::OwnBlock() {
    if (!m_ownBlock)
        m_ownBlock.reset(new uint8_t[kBlockSize]());
    return m_ownBlock.get();
}

// Each key schedule is wiped before it is freed, so no keystream state remains in released memory.
void Handshake::FreeKeys() {
    if (m_receiveKey) {
        OPENSSL_cleanse(m_receiveKey, sizeof(RC4_KEY));
        delete m_receiveKey;
        m_receiveKey = nullptr;
    }
    if (m_sendKey) {
        OPENSSL_cleanse(m_sendKey, sizeof(RC4_KEY));
        delete m_sendKey;
        m_sendKey = nullptr;
    }
}

// Drops the DH pair and both RC4 keys. The own block survives, so a Reset between steps would
// break GetKey on a later call.
void Handshake::Reset() {
    if (m_dh) {
        DH_free(m_dh);
        m_dh = nullptr;
    }
    FreeKeys();
}

// Only MakeC2FromS1S2 reads this data. It builds the SWF answer from it once S1 has verified.
void Handshake::SetSWFVerification(const uint8_t hash[kSWFHashSize], uint32_t size) {
    std::memcpy(m_swfHash, hash, kSWFHashSize);
    m_swfSize = size;
    m_swfVerify = 1;
}

// The digest position is the sum of four block bytes, mod 728, plus a base. For scheme 1, bytes
// 8..11 = 1,2,3,4 give 10 % 728 + 12 = 22. The ranges are 12..739 for scheme 1 and 776..1503 for
// scheme 2, so the 32-byte digest never covers the bytes that choose its position.
uint32_t Handshake::DigestOffset(const uint8_t* block, int scheme) {
    if (scheme == SCHEME_2)
        return (uint32_t(block[772]) + block[773] + block[774] + block[775]) % 728 + 776;
    return (uint32_t(block[8]) + block[9] + block[10] + block[11]) % 728 + 12;
}

// Chooses the 128-byte public-key position the same way. Scheme 1 uses bytes 1532..1535 and yields
// 772..1403, so the key ends by 1531. Scheme 2 uses bytes 768..771 and yields 8..639. Neither
// range overlaps the same scheme's digest range.
uint32_t Handshake::DHOffset(const uint8_t* block, int scheme) {
    if (scheme == SCHEME_2)
        return (uint32_t(block[768]) + block[769] + block[770] + block[771]) % 632 + 8;
    return (uint32_t(block[1532]) + block[1533] + block[1534] + block[1535]) % 632 + 772;
}

void Handshake::BlockDigest(const uint8_t* block, uint32_t offset, const uint8_t* key, std::size_t keyLength,
                            uint8_t out[kDigestSize]) {
    // The offset comes from the block's bytes; the modulus keeps it in range, this keeps it so.
    if (offset > kSignedLength)
        offset = kSignedLength;
    // The 32 digest bytes are removed and the remaining 1504 bytes are joined. Because the message
    // is copied first, out may point into the block itself, as MakeSignature does.
    uint8_t message[kSignedLength];
    std::memcpy(message, block, offset);
    std::memcpy(message + offset, block + offset + kDigestSize, kSignedLength - offset);
    Hmac(key, keyLength, message, kSignedLength, out);
}

void Handshake::ReplySignature(const uint8_t* reply, const uint8_t* peerDigest, const uint8_t* key,
                               std::size_t keyLength, uint8_t out[kDigestSize]) {
    // A two-stage HMAC. The peer's digest, keyed by the fixed key, becomes the key that signs the
    // first 1504 bytes of the reply. The result is meant to be written at reply + 1504.
    uint8_t temp[kDigestSize];
    Hmac(key, keyLength, peerDigest, kDigestSize, temp);
    Hmac(temp, kDigestSize, reply, kSignedLength, out);
}

int Handshake::MakeSignature(bool server) {
    const char* function = "RTMP::Handshake::MakeSignature";
    uint8_t* block = OwnBlock();
    // Layout: a 4-byte zero time field, then a version word that is 0 when the digest form is off
    // (this zero tells the peer there is no digest), then random bytes up to 1536.
    std::memset(block, 0, 4);
    PutU32(block + 4, m_digest ? (server ? kServerVersion : kClientVersion) : 0);
    FillRandom(block + 8, kBlockSize - 8);

    if (m_encrypted) {
        // The public key is placed before the digest is computed, so the digest covers the key
        // bytes. Reversing the order would break the peer's check.
        m_dhOffset = DHOffset(block, SCHEME_1);
        // A fresh DH object per attempt: OpenSSL reuses a private value it already holds.
        const BIGNUM* publicKey = nullptr;
        for (int attempt = 0; attempt < kKeyPairAttempts && publicKey == nullptr; ++attempt) {
            if (m_dh)
                DH_free(m_dh);
            m_dh = NewDH();
            if (m_dh == nullptr) {
                NW::NWLogError(kSource, __LINE__, function, "%s: Couldn't initialize Diffie-Hellmann!", function);
                return HS_KEY_FAILURE;
            }
            if (!DH_generate_key(m_dh)) {
                NW::NWLogError(kSource, __LINE__, function, "%s: Couldn't generate Diffie-Hellmann public key!",
                               function);
                return HS_KEY_FAILURE;
            }
            const BIGNUM* candidate = nullptr;
            DH_get0_key(m_dh, &candidate, nullptr);
            if (candidate && IsValidPublicKey(candidate, DH_get0_p(m_dh)))
                publicKey = candidate;
        }
        if (publicKey == nullptr) {
            NW::NWLogError(kSource, __LINE__, function, "%s: Couldn't generate Diffie-Hellmann public key!",
                           function);
            return HS_KEY_FAILURE;
        }
        // Left-pads the key with zeros to exactly 128 bytes. A shorter number would otherwise
        // shift every byte.
        if (BN_bn2binpad(publicKey, block + m_dhOffset, int(kPublicKeySize)) != int(kPublicKeySize)) {
            NW::NWLogError(kSource, __LINE__, function, "%s: Couldn't write public key!", function);
            return HS_KEY_FAILURE;
        }
    }

    if (m_digest) {
        m_digestOffset = DigestOffset(block, SCHEME_1);
        if (server)
            BlockDigest(block, m_digestOffset, kHandshakeServerKey, kHandshakeServerKeyText, block + m_digestOffset);
        else
            BlockDigest(block, m_digestOffset, kHandshakeClientKey, kHandshakeClientKeyText, block + m_digestOffset);
    }
    return HS_OK;
}

int Handshake::VerifySignature(const uint8_t* block, const uint8_t* keyText, std::size_t keyLength,
                               uint32_t& digestOffset, uint32_t& dhOffset) {
    // Scheme 1 is tried first. The first digest that matches fixes both offsets for the rest of
    // the handshake.
    for (int scheme : {SCHEME_1, SCHEME_2}) {
        uint32_t offset = DigestOffset(block, scheme);
        uint8_t digest[kDigestSize];
        BlockDigest(block, offset, keyText, keyLength, digest);
        // A constant-time comparison, so the timing does not show how many bytes matched.
        if (CRYPTO_memcmp(digest, block + offset, kDigestSize) == 0) {
            digestOffset = offset;
            dhOffset = DHOffset(block, scheme);
            return HS_OK;
        }
    }
    NW::NWLogError(kSource, __LINE__, "RTMP::Handshake::VerifySignature", "VerifyDigest error!");
    return HS_BAD_DIGEST;
}

// Needs MakeSignature to have run with encryption on, because that step supplies m_dh and
// m_dhOffset. A missing DH pair fails here.
int Handshake::GetKey(const uint8_t* peerPublicKey) {
    const char* function = "RTMP::Handshake::GetKey";
    if (m_dh == nullptr) {
        NW::NWLogDebug(kSource, __LINE__, function, "%s: Wrong secret key position!", function);
        return HS_KEY_FAILURE;
    }
    BIGNUM* peer = BN_bin2bn(peerPublicKey, int(kPublicKeySize), nullptr);
    // Zero-initialised, so the cleanse on failure always wipes a defined buffer.
    uint8_t secret[kPublicKeySize] = {};
    // The secret is the full 128 bytes, zero-padded on the left, as the peers' own libraries compute it.
    int length = -1;
    if (peer && IsValidPublicKey(peer, DH_get0_p(m_dh)))
        length = DH_compute_key_padded(secret, peer, m_dh);
    BN_free(peer);
    // Only results from 0 to 128 bytes count. A negative result also covers a rejected peer key,
    // because length stays -1.
    if (length < 0 || length > int(kPublicKeySize)) {
        NW::NWLogDebug(kSource, __LINE__, function, "%s: Wrong secret key position!", function);
        OPENSSL_cleanse(secret, sizeof(secret));
        return HS_KEY_FAILURE;
    }

    uint8_t digest[kDigestSize];
    FreeKeys();
    m_sendKey = new RC4_KEY;
    m_receiveKey = new RC4_KEY;
    // The send key comes from the peer's public key and the receive key from this side's own key.
    // When both ends run GetKey, each side's send key is therefore the other's receive key. Only
    // the first 16 digest bytes are used as RC4 key material.
    Hmac(secret, sizeof(secret), peerPublicKey, kPublicKeySize, digest);
    RC4_set_key(m_sendKey, 16, digest);
    Hmac(secret, sizeof(secret), OwnBlock() + m_dhOffset, kPublicKeySize, digest);
    RC4_set_key(m_receiveKey, 16, digest);
    OPENSSL_cleanse(secret, sizeof(secret));
    OPENSSL_cleanse(digest, sizeof(digest));
    return HS_OK;
}

// Discards the first 1536 keystream bytes of each key. Application data then starts at keystream
// offset 1536, and both ends must skip the same amount.
void Handshake::SkipKeyStreams() {
    uint8_t scratch[kBlockSize] = {};
    plat::ScopedLock lock(RC4Lock());
    RC4(m_receiveKey, kBlockSize, scratch, scratch);
    RC4(m_sendKey, kBlockSize, scratch, scratch);
}

// Version 3 means plain; 6 and 8 switch on encryption. An empty buffer is logged as version -1.
int Handshake::ParseC0(NW::NWBuffer& buffer) {
    uint8_t version = 0;
    if (buffer.Read(&version, 1) != 1) {
        NW::NWLogError(kSource, __LINE__, "RTMP::Handshake::ParseC0", "Server doesn't support this RTMP version[%d]",
                       -1);
        return HS_BAD_VERSION;
    }
    m_version = version;
    if (version == 3)
        return HS_OK;
    if (version == 6 || version == 8) {
        m_encrypted = 1;
        return HS_OK;
    }
    NW::NWLogError(kSource, __LINE__, "RTMP::Handshake::ParseC0", "Server doesn't support this RTMP version[%d]",
                   int(version));
    return HS_BAD_VERSION;
}

// Input is C1 after C0. Output is S0, S1 and S2, for 1 + 1536 + 1536 = 3073 bytes. The buffer is
// cleared before writing, so C1 is copied out first.
int Handshake::MakeS0S1S2(NW::NWBuffer& buffer) {
    const char* function = "RTMP::Handshake::MakeS0S1S2";
    if (buffer.GetReadable() < kBlockSize) {
        NW::NWLogError(kSource, __LINE__, function, "%s: C1 is short[%u]", function, buffer.GetReadable());
        return HS_BAD_DIGEST;
    }
    uint8_t c1[kBlockSize];
    buffer.Peek(c1, kBlockSize);
    // The client's version word decides the form. Zero selects the plain echo form.
    m_digest = GetU32(c1 + 4) != 0 ? 1 : 0;
    buffer.Clear();
    buffer.Write(&m_version, 1);

    if (!m_digest) {
        // An encrypted connection without the digest form would have no keys for its first byte.
        if (m_encrypted) {
            NW::NWLogError(kSource, __LINE__, function, "%s: Encryption requested without a digest!", function);
            return HS_KEY_FAILURE;
        }
        // In the plain form, S1 is all zeros and S2 echoes C1 byte for byte.
        std::memset(OwnBlock(), 0, kBlockSize);
        buffer.Write(OwnBlock(), kBlockSize);
        buffer.Write(c1, kBlockSize);
        return HS_OK;
    }

    uint32_t peerDigest = 0;
    uint32_t peerDH = 0;
    // C1 must carry a valid client digest. Its position is used to sign S2, and its key position
    // gives the client's public key.
    int result = VerifySignature(c1, kHandshakeClientKey, kHandshakeClientKeyText, peerDigest, peerDH);
    if (result != HS_OK)
        return result;
    result = MakeSignature(true);
    if (result != HS_OK)
        return result;
    if (m_encrypted) {
        result = GetKey(c1 + peerDH);
        if (result != HS_OK)
            return result;
        // Runs only once both keys exist, which is after GetKey.
        SkipKeyStreams();
    }
    buffer.Write(OwnBlock(), kBlockSize);

    uint8_t s2[kBlockSize];
    std::memset(s2, 0, 4);
    PutU32(s2 + 4, kServerVersion);
    FillRandom(s2 + 8, kBlockSize - 8);
    // S2 is random data signed with a key derived from the client's digest, so it proves the
    // server saw this C1.
    ReplySignature(s2, c1 + peerDigest, kHandshakeServerKey, sizeof(kHandshakeServerKey), s2 + kSignedLength);
    buffer.Write(s2, kBlockSize);
    return HS_OK;
}

// Never fails. A short or wrong C2 is only logged, and a partly filled c2 is left as zeros.
int Handshake::VerifyC2(NW::NWBuffer& buffer) {
    const char* function = "RTMP::Handshake::VerifyC2";
    uint8_t c2[kBlockSize] = {};
    bool complete = buffer.Peek(c2, kBlockSize) == kBlockSize;
    if (m_digest) {
        // Many clients answer with anything at all; a wrong signature is only worth a debug line.
        uint8_t expected[kDigestSize];
        ReplySignature(c2, OwnBlock() + m_digestOffset, kHandshakeClientKey, sizeof(kHandshakeClientKey),
                       expected);
        if (!complete || CRYPTO_memcmp(expected, c2 + kSignedLength, kDigestSize) != 0)
            NW::NWLogDebug(kSource, __LINE__, function, "%s: C2 signature does not match", function);
    } else if (!complete || std::memcmp(c2, OwnBlock(), kBlockSize) != 0) {
        NW::NWLogError(kSource, __LINE__, function, "%s: client signature does not match!", function);
    }
    return HS_OK;
}

// Clears the buffer and writes C0 plus C1, 1537 bytes. The version sent here is the one ParseS0
// later expects.
int Handshake::MakeC0C1(NW::NWBuffer& buffer) {
    if (m_encrypted)
        m_version = 6;
    buffer.Clear();
    int result = MakeSignature(false);
    if (result != HS_OK)
        return result;
    buffer.Write(&m_version, 1);
    buffer.Write(OwnBlock(), kBlockSize);
    return HS_OK;
}

// S0 must repeat the version sent in C0 exactly.
int Handshake::ParseS0(NW::NWBuffer& buffer) {
    uint8_t version = 0;
    bool present = buffer.Read(&version, 1) == 1;
    if (!present || version != m_version) {
        NW::NWLogError(kSource, __LINE__, "RTMP::Handshake::ParseS0", "Server doesn't support this RTMP version[%d]",
                       present ? int(version) : -1);
        return HS_BAD_VERSION;
    }
    return HS_OK;
}

int Handshake::MakeC2FromS1S2(NW::NWBuffer& buffer) {
    const char* function = "RTMP::Handshake::MakeC2FromS1S2";
    // Peek, Skip, Peek and Back read S1 and S2 and then restore the read position, so a failure
    // leaves the input unread.
    if (buffer.GetReadable() < 2 * kBlockSize) {
        NW::NWLogError(kSource, __LINE__, function, "%s: S1 and S2 are short[%u]", function, buffer.GetReadable());
        return HS_BAD_DIGEST;
    }
    uint8_t s1[kBlockSize];
    uint8_t s2[kBlockSize];
    buffer.Peek(s1, kBlockSize);
    buffer.Skip(kBlockSize);
    buffer.Peek(s2, kBlockSize);
    buffer.Back(kBlockSize);
    m_digest = GetU32(s1 + 4) != 0 ? 1 : 0;

    // A server that answers in plain form cannot supply keys, so encryption fails here.
    if (!m_digest) {
        if (m_encrypted) {
            NW::NWLogError(kSource, __LINE__, function, "%s: Server refused the encrypted handshake!", function);
            return HS_KEY_FAILURE;
        }
        if (std::memcmp(s2, OwnBlock(), kBlockSize) != 0)
            NW::NWLogError(kSource, __LINE__, function, "%s: client signature does not match!", function);
        buffer.Clear();
        buffer.Write(s1, kBlockSize);
        return HS_OK;
    }

    uint32_t peerDigest = 0;
    uint32_t peerDH = 0;
    int result = VerifySignature(s1, kHandshakeServerKey, kHandshakeServerKeyText, peerDigest, peerDH);
    if (result != HS_OK)
        return result;

    if (m_swfVerify) {
        // The SWF answer is 42 bytes: two 0x01 bytes, the size twice big-endian, then an HMAC of
        // the SWF hash keyed by S1's last 32 bytes.
        m_swfAnswer[0] = 0x01;
        m_swfAnswer[1] = 0x01;
        PutU32(m_swfAnswer + 2, m_swfSize);
        PutU32(m_swfAnswer + 6, m_swfSize);
        Hmac(s1 + kSignedLength, kDigestSize, m_swfHash, kSWFHashSize, m_swfAnswer + 10);
    }

    if (m_encrypted) {
        result = GetKey(s1 + peerDH);
        if (result != HS_OK)
            return result;
    }

    // S2 problems are only logged. Only S1's digest and the key exchange can fail this step.
    if (GetU32(s2 + 4) == 0)
        NW::NWLogDebug(kSource, __LINE__, function, "%s: Wait, did the server just refuse signed authetication?",
                       function);
    uint8_t expected[kDigestSize];
    ReplySignature(s2, OwnBlock() + m_digestOffset, kHandshakeServerKey, sizeof(kHandshakeServerKey), expected);
    if (CRYPTO_memcmp(expected, s2 + kSignedLength, kDigestSize) != 0)
        NW::NWLogDebug(kSource, __LINE__, function, "%s: S2 signature does not match", function);

    uint8_t c2[kBlockSize];
    // Only the first 1504 bytes are random. The last 32 bytes carry the signature derived from
    // S1's digest.
    FillRandom(c2, kSignedLength);
    ReplySignature(c2, s1 + peerDigest, kHandshakeClientKey, sizeof(kHandshakeClientKey), c2 + kSignedLength);
    buffer.Clear();
    buffer.Write(c2, kBlockSize);

    // The keystreams are skipped after C2 is built, matching the server, which skips once it has
    // its keys.
    if (m_encrypted)
        SkipKeyStreams();
    return HS_OK;
}

// Does nothing on plain connections. On encrypted ones it transforms every readable byte in place,
// then moves the read position back by the total, so the same bytes stay readable in their new
// form.
int Handshake::Transform(NW::NWBuffer& buffer, rc4_key_st* key) {
    if (!m_encrypted)
        return HS_OK;
    if (key == nullptr) {
        NW::NWLogError(kSource, __LINE__, "RTMP::Handshake::Transform", "No RC4 key for the encrypted connection");
        return HS_KEY_FAILURE;
    }
    uint32_t total = 0;
    uint32_t length = 0;
    while (const uint8_t* run = buffer.ReadChunk(0, &length)) {
        // The runs are the buffer's own blocks; transforming in place is what the caller asked for.
        uint8_t* bytes = const_cast<uint8_t*>(run);
        {
            // The lock is taken once per run, not once for the whole buffer.
            plat::ScopedLock lock(RC4Lock());
            RC4(key, length, bytes, bytes);
        }
        total += length;
    }
    buffer.Back(total);
    return HS_OK;
}

// Outgoing data uses the send key and incoming data uses the receive key. Each call advances that
// key's stream, so data must pass through in wire order.
int Handshake::EncryptOut(NW::NWBuffer& buffer) { return Transform(buffer, m_sendKey); }

int Handshake::DecryptIn(NW::NWBuffer& buffer) { return Transform(buffer, m_receiveKey); }

}  // namespace RTMP
