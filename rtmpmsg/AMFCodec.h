#pragma once
// The AMF codec: bytes to AMF value trees and back, AMF0 and AMF3, with the AVM+ switch from AMF0 into
// AMF3 and the three AMF3 reference tables (objects, strings, traits).
//
// The functions work on typed streams whose context (NWIStream/NWOStream::SetContext) is an
// AMFCodecCtx; a stream without one is refused (-1). Typical use, one context per message:
//     AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
//     NW::NWBIStream in(&payload);
//     in.SetContext(&ctx);
//     while (in.Available()) args.Append(AMF::Decode(in));   // throws int -1 on malformed data
//
// Every decode of network bytes is bounded: counts from the wire never size an allocation, loops end at
// the end of the data, nesting is capped at kMaxDepth, lengths are checked against the bytes left.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWStream.h"
#include "rtmpmsg/AMF.h"

namespace AMF {

class AMFCodecCtx {
    NW_FIXED_ALLOC(AMFCodecCtx, "AMFCodecCtx", 32)
public:
    // Reference tables: the six of AMF3, and DECOBJ0, the complex values (objects, typed objects, ECMA
    // and strict arrays) an AMF0 decode has begun, in order, for the AMF0 reference marker (07). The
    // encoder never writes AMF0 references.
    enum Table : int { ENCOBJ = 0, DECOBJ, ENCSTR, DECSTR, ENCCLS, DECCLS, DECOBJ0, TABLE_COUNT };
    // Values nested deeper than this fail the decode.
    static constexpr uint32_t kMaxDepth = 64;
    // Memory one message may make the decoder hold, by estimate, whatever the message's size. Small
    // inputs can be costly: a one-byte null is a value, a shared-pointer block and a list node; every
    // string keeps a region pool node of 1 KB and every non-empty byte array an 8 KB buffer block.
    static constexpr uint64_t kMaxDecodeBytes = uint64_t(32) << 20;
    // Estimated costs: a value with its shared-pointer block and list node; a string's pooled text.
    static constexpr uint64_t kValueCost = 128;
    static constexpr uint64_t kStringCost = 1024 + 64;
    // Values an application builds may nest deeper, or even hold themselves; past this depth the encoder
    // writes null rather than recurse without end.
    static constexpr uint32_t kMaxEncodeDepth = 256;

    explicit AMFCodecCtx(uint8_t encoding = AMF_ENCODING_AMF0);
    AMFCodecCtx(const AMFCodecCtx&) = delete;
    AMFCodecCtx& operator=(const AMFCodecCtx&) = delete;
    virtual ~AMFCodecCtx();

    void SetEncoding(uint8_t encoding) { m_encoding = encoding; }
    uint8_t GetEncoding() const { return m_encoding; }

    // Forgets every reference and the memory charged (run before each encode or decode of a whole message).
    void Reset();

    // The next index of a table.
    uint32_t GetCounter(int table) const;
    // Stores value under (table, index) and returns index; empty gives -1. index is the table's counter;
    // the counter moves past it.
    int AddReference(int table, uint32_t index, const AMFVarPtr& value);
    // Advances a table's counter with an entry that no reference can reach (inline traits written
    // for a value that has none of its own, so the peer's indexes and ours stay equal).
    void SkipIndex(int table);
    // The value stored under (table, index), or empty.
    AMFVarPtr GetReference(int table, uint32_t index) const;
    // The first index below count whose value is this very object, or -1.
    int FindReference(int table, uint32_t count, const AMFVar* value) const;

    // Encoder string index (ENCSTR): the index of the text or -1; AddString registers a new text.
    int FindString(const char* text, uint32_t length) const;
    int AddString(const char* text, uint32_t length);

    // Objects whose body is still being read cannot be referenced (a reference to one would make a
    // cycle of shared pointers). The first two work on DECOBJ.
    void SetInProgress(uint32_t index, bool inProgress) { SetInProgress(DECOBJ, index, inProgress); }
    bool IsInProgress(uint32_t index) const { return IsInProgress(DECOBJ, index); }
    void SetInProgress(int table, uint32_t index, bool inProgress);
    bool IsInProgress(int table, uint32_t index) const;
    // What decoding the value under (table, index) charged, it and everything in it; a reference to it
    // is charged as much again, since whoever walks the tree meets it once per reference.
    void SetCost(int table, uint32_t index, uint64_t cost);
    uint64_t GetCost(int table, uint32_t index) const;

    // Nesting depth of the decode under way; Enter throws -1 past kMaxDepth.
    void EnterNesting();
    void LeaveNesting() { --m_depth; }
    uint32_t GetDepth() const { return m_depth; }
    // Nesting depth of the encode under way; false (and no change) past kMaxEncodeDepth.
    bool EnterEncode();
    void LeaveEncode() { --m_encodeDepth; }

    // Adds to the memory held by this message's values; throws -1 past kMaxDecodeBytes.
    void Charge(uint64_t bytes);
    uint64_t GetCharged() const { return m_charged; }

private:
    struct Slot {
        AMFVarPtr value;
        bool inProgress = false;
        uint64_t cost = 0;
    };

    uint8_t m_encoding;
    uint32_t m_depth = 0;
    uint64_t m_charged = 0;
    uint32_t m_encodeDepth = 0;
    std::vector<Slot> m_tables[TABLE_COUNT];  // the counter of a table is its size
    // Encoder look-ups by identity (ENCOBJ, ENCCLS) and by bytes (ENCSTR).
    std::unordered_map<const AMFVar*, uint32_t> m_identity[TABLE_COUNT];
    std::unordered_map<std::string, uint32_t> m_strings;
};

// The codec context of a stream; throws -1 when the stream has none.
AMFCodecCtx& GetCodecCtx(NW::NWIStream& in);
AMFCodecCtx& GetCodecCtx(NW::NWOStream& out);

// Reads (or peeks) a U29; returns the bytes it covers (1 to 4), 0 when the stream ran out. value is
// the 29-bit pattern as unsigned (lengths, references, headers).
uint32_t ReadU29Raw(NW::NWIStream& in, uint32_t& value, bool peek);
// As ReadU29Raw, with a four-byte value that has bit 28 set sign-extended (AMF3 integers).
uint32_t ReadU29(NW::NWIStream& in, int32_t& value, bool peek);
// Writes the low 29 bits of value; returns the bytes written.
uint32_t WriteU29(NW::NWOStream& out, uint32_t value);

// A new value for a marker of the encoding; unknown markers fall back to the type identifiers 32-37,
// 39 and 40, which give the same class in both encodings; anything else gives empty.
AMFVarPtr CreateVar(uint8_t marker, bool isAMF3);
// One value read from the stream (AMF0 or AMF3 as the context says; AVM+ switches to AMF3 for the one
// value that follows). An empty stream gives a null value at the top level. Throws -1 on malformed data.
AMFVarPtr Decode(NW::NWIStream& in);
// Writes one value; empty writes nothing.
void Encode(NW::NWOStream& out, const AMFVarPtr& value);

// A string without marker (member, class and traits names) into out (an AMFString). Returns the bytes
// consumed, 0 when nothing could be read. A length beyond the data is cut to what is left and logged.
uint32_t DecodeString(NW::NWIStream& in, AMFVarPtr& out);
// Writes a string with or without its marker; returns the bytes written.
uint32_t EncodeString(NW::NWOStream& out, const char* bytes, uint32_t length, bool withMarker);
uint32_t EncodeString(NW::NWOStream& out, const char* text, bool withMarker);
// The same for a string value: empty writes the empty AMF3 string (01), a non-string writes nothing.
uint32_t EncodeStringVar(NW::NWOStream& out, const AMFVarPtr& value, bool withMarker);

// AMF3: for a marker that can carry a reference, peeks the U29 after it; a reference (low bit 0) is
// consumed and resolved (resolved = true; the result is empty when nothing is stored there).
AMFVarPtr ResolveReference(uint8_t marker, NW::NWIStream& in, AMFCodecCtx& ctx, uint8_t encoding,
                           bool& resolved);

}  // namespace AMF
