/*
 * Reads and writes AMF0 and AMF3 values on NW streams whose context is an AMFCodecCtx, which holds
 * the reference tables, the current encoding, the nesting depths and the memory charged for one
 * message. Decode reads a marker, switches to AMF3 for one value on AVM+, resolves AMF0 and AMF3
 * references, creates the value for the marker and lets it read its own body. Nested reads share
 * the context, so depth, in-progress flags and costs build up across calls. Encode mirrors this:
 * it caps its depth, writes AVM+ when an AMF0 stream carries an AMF3-only value, and writes AMF3
 * objects and strings as references when the same object or text went out earlier. DecodeString
 * and EncodeString handle length-prefixed text and the string table in both encodings.
 */
#include "rtmpmsg/AMFCodec.h"

#include <cstring>

#include "NW/NWFVar.h"
#include "NW/NWLogger.h"

namespace AMF {

NW_FIXED_ALLOC_REGISTER(AMFCodecCtx);

namespace {

// Every decode failure in this file leaves through this throw, so callers catch one value,
// AMF_DECODE_ERROR.
[[noreturn]] void Fail() { throw AMF_DECODE_ERROR; }

// AMF3 markers 6 to 12 (string, XML document, date, array, object, XML, byte array) are the ones
// whose U29 header may be a reference rather than an inline value.
bool CanCarryReference(uint8_t marker) { return marker >= 6 && marker <= 12 && marker != 4; }

// AMF0 markers of the complex values that the AMF0 reference marker can point back to.
bool IsAMF0Complex(uint8_t marker) { return marker == 3 || marker == 8 || marker == 10 || marker == 16; }

// AMF0 reference (07): a u16 index of a complex value begun earlier in the same message. An index
// beyond the table, or a value still being read (it would hold itself), fails the decode.
AMFVarPtr ReadAMF0Reference(NW::NWIStream& in, AMFCodecCtx& ctx) {
    uint16_t index = 0;
    if (in.ReadUInt16(index) != 2)
        Fail();
    AMFVarPtr value = ctx.GetReference(AMFCodecCtx::DECOBJ0, index);
    if (!value || ctx.IsInProgress(AMFCodecCtx::DECOBJ0, index))
        Fail();
    // A reference is charged the whole recorded cost of its target again; for example, a target
    // that charged 2,000 costs 2,128 per reference.
    ctx.Charge(AMFCodecCtx::kValueCost + ctx.GetCost(AMFCodecCtx::DECOBJ0, index));
    return value;
}

// The markers a peer may send: internal type identifiers are never accepted from the wire, and a
// marker we cannot read fails the decode rather than being skipped (what follows it would be garbage).
AMFVarPtr CreateWireVar(uint8_t marker, bool isAMF3) {
    // AMF3 markers run from 0 to 12, so anything higher has no reader.
    if (isAMF3) {
        if (marker > 12)
            Fail();
    } else {
        switch (marker) {
        case 0: case 1: case 2: case 3: case 5: case 6: case 8: case 10: case 11: case 12: case 15: case 16:
            break;
        // The unsupported marker has no body, and CreateVar gives empty for 13, so its value is
        // built here.
        case 13:
            return AMFVarPtr(new AMF0Unsupported);
        default:
            Fail();  // 4 movie clip, 9 object end, 14 record set, unknown (7 is read by the caller)
        }
    }
    AMFVarPtr value = CreateVar(marker, isAMF3);
    if (!value)
        Fail();
    return value;
}

// Restores the encoding and the nesting depth however the decode ends.
class DecodeScope {
public:
    // If EnterNesting throws, the constructor never completes and the destructor does not run, so
    // the depth is not decremented for a level that was never entered.
    explicit DecodeScope(AMFCodecCtx& ctx) : m_ctx(ctx), m_encoding(ctx.GetEncoding()) { ctx.EnterNesting(); }
    ~DecodeScope() {
        m_ctx.SetEncoding(m_encoding);
        m_ctx.LeaveNesting();
    }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;
    uint8_t Encoding() const { return m_encoding; }

private:
    AMFCodecCtx& m_ctx;
    uint8_t m_encoding;
};

// Restores the encoding and the encode depth (entered by the caller) however the encode ends.
class EncodingScope {
public:
    // Construct only after a successful EnterEncode, since the destructor always calls
    // LeaveEncode.
    explicit EncodingScope(AMFCodecCtx& ctx) : m_ctx(ctx), m_encoding(ctx.GetEncoding()) {}
    ~EncodingScope() {
        m_ctx.SetEncoding(m_encoding);
        m_ctx.LeaveEncode();
    }
    EncodingScope(const EncodingScope&) = delete;
    EncodingScope& operator=(const EncodingScope&) = delete;
    uint8_t Encoding() const { return m_encoding; }

private:
    AMFCodecCtx& m_ctx;
    uint8_t m_encoding;
};

// What a decoded value holds in memory, by estimate (its members were charged on their own).
uint64_t CostOf(const AMFVar& value) {
    // A 5-byte string costs 1,088 + 5 = 1,093; a byte array costs 128 plus its buffer's capacity,
    // not its length.
    if (auto* text = dynamic_cast<const AMFString*>(&value))
        return AMFCodecCtx::kStringCost + text->length();
    if (value.Type() == AMF_TYPE_BYTE_ARRAY)
        return AMFCodecCtx::kValueCost + static_cast<const AMF3ByteArray&>(value).GetBuffer().GetCapacity();
    return AMFCodecCtx::kValueCost;
}

// The AMF3 marker of a value that travels by object reference, or 0 for the others.
uint8_t AMF3ObjectMarker(const AMFVar& value) {
    switch (value.Type()) {
    case AMF_TYPE_AMF3_ARRAY:
    case AMF_TYPE_ECMA_ARRAY:
        return 9;
    case AMF_TYPE_STRICT_ARRAY:  // also AMF_TYPE_AMF3_OBJECT
        // The strict-array type identifier is shared with the AMF3 object, so RequiredEncoding
        // decides between object (10) and array (9).
        return value.RequiredEncoding() == AMF_ENCODING_AMF3 ? 10 : 9;
    case AMF_TYPE_OBJECT:
    case AMF_TYPE_TYPED_OBJECT:
        return 10;
    case AMF_TYPE_BYTE_ARRAY:
        return 12;
    case AMF_TYPE_DATE:
        return 8;
    case AMF_TYPE_AMF3_XMLDOC:
    case AMF_TYPE_XMLDOC:
        return 7;
    case AMF_TYPE_AMF3_XML:
        return 11;
    default:
        return 0;
    }
}

// AMF3 strings go through the string table, values with marker 0 write their own marker and body,
// and all other values go through the object table.
void EncodeAMF3(NW::NWOStream& out, AMFCodecCtx& ctx, const AMFVarPtr& value) {
    if (value->Type() == AMF_TYPE_STRING) {
        EncodeStringVar(out, value, true);
        return;
    }
    uint8_t marker = AMF3ObjectMarker(*value);
    if (marker == 0) {
        value->Encode(out);
        return;
    }
    out.WriteUInt8(marker);
    uint32_t count = ctx.GetCounter(AMFCodecCtx::ENCOBJ);
    // The count is taken before this value is registered, so FindReference only matches objects
    // written earlier.
    int index = ctx.FindReference(AMFCodecCtx::ENCOBJ, count, value.get());
    if (index >= 0) {
        WriteU29(out, uint32_t(index) << 1);
        return;
    }
    // The value is registered before its body is written, so if the same object appears again
    // inside itself, it goes out as a reference.
    ctx.AddReference(AMFCodecCtx::ENCOBJ, count, value);
    value->Encode(out);
}

}  // namespace

// ---- context ----

AMFCodecCtx::AMFCodecCtx(uint8_t encoding) : m_encoding(encoding) {}

AMFCodecCtx::~AMFCodecCtx() = default;

// The encoding and both depths are left untouched; only the tables, the string index and the
// charged total start again.
void AMFCodecCtx::Reset() {
    for (int t = 0; t < TABLE_COUNT; ++t) {
        m_tables[t].clear();
        m_identity[t].clear();
    }
    m_strings.clear();
    m_charged = 0;
}

uint32_t AMFCodecCtx::GetCounter(int table) const {
    return table >= 0 && table < TABLE_COUNT ? uint32_t(m_tables[table].size()) : 0;
}

// Returns -1 for an empty value, a bad table, an index past the counter, or an index of 2^28 or
// more (U29 index 2^28 would need bit 29).
int AMFCodecCtx::AddReference(int table, uint32_t index, const AMFVarPtr& value) {
    if (!value || table < 0 || table >= TABLE_COUNT)
        return -1;
    std::vector<Slot>& slots = m_tables[table];
    // Indexes travel as U29 (index * 2); past 2^28 a value can no longer be referenced.
    if (index > slots.size() || index >= (1u << 28))
        return -1;
    // An index equal to the counter appends a slot; a lower index overwrites the slot already
    // there.
    if (index == slots.size())
        slots.emplace_back();
    slots[index].value = value;
    slots[index].inProgress = false;
    // emplace keeps an existing entry, so an object stored twice is always found under its first
    // index.
    m_identity[table].emplace(value.get(), index);  // the first index of a value is the one found
    return int(index);
}

// The slot stays empty, so GetReference returns empty for it and only the counter moves.
void AMFCodecCtx::SkipIndex(int table) {
    if (table >= 0 && table < TABLE_COUNT)
        m_tables[table].emplace_back();
}

AMFVarPtr AMFCodecCtx::GetReference(int table, uint32_t index) const {
    if (table < 0 || table >= TABLE_COUNT || index >= m_tables[table].size())
        return AMFVarPtr();
    return m_tables[table][index].value;
}

// Only indexes below count are accepted: an object stored at 5 is not found with count 5 but is
// found with count 6.
int AMFCodecCtx::FindReference(int table, uint32_t count, const AMFVar* value) const {
    if (!value || table < 0 || table >= TABLE_COUNT)
        return -1;
    auto found = m_identity[table].find(value);
    if (found == m_identity[table].end() || found->second >= count)
        return -1;
    return int(found->second);
}

int AMFCodecCtx::FindString(const char* text, uint32_t length) const {
    auto found = m_strings.find(std::string(text, length));
    return found == m_strings.end() ? -1 : int(found->second);
}

// Empty texts, texts already indexed and a full table give -1 and add no slot, so the ENCSTR
// counter moves only when a new text is written inline.
int AMFCodecCtx::AddString(const char* text, uint32_t length) {
    std::vector<Slot>& slots = m_tables[ENCSTR];
    if (length == 0 || slots.size() >= (1u << 28))
        return -1;
    uint32_t index = uint32_t(slots.size());
    // The index is keyed by every byte (texts may hold zero bytes).
    if (!m_strings.emplace(std::string(text, length), index).second)
        return -1;
    // The slot only advances the counter; the text itself lives in m_strings.
    slots.emplace_back();
    return int(index);
}

void AMFCodecCtx::SetInProgress(int table, uint32_t index, bool inProgress) {
    if (table >= 0 && table < TABLE_COUNT && index < m_tables[table].size())
        m_tables[table][index].inProgress = inProgress;
}

bool AMFCodecCtx::IsInProgress(int table, uint32_t index) const {
    return table >= 0 && table < TABLE_COUNT && index < m_tables[table].size() && m_tables[table][index].inProgress;
}

void AMFCodecCtx::SetCost(int table, uint32_t index, uint64_t cost) {
    if (table >= 0 && table < TABLE_COUNT && index < m_tables[table].size())
        m_tables[table][index].cost = cost;
}

uint64_t AMFCodecCtx::GetCost(int table, uint32_t index) const {
    return table >= 0 && table < TABLE_COUNT && index < m_tables[table].size() ? m_tables[table][index].cost : 0;
}

// The total grows even when it throws, so later charges fail too until Reset.
void AMFCodecCtx::Charge(uint64_t bytes) {
    m_charged += bytes;
    if (m_charged > kMaxDecodeBytes)
        Fail();
}

// On refusal the depth is left unchanged, so the caller must not call LeaveEncode.
bool AMFCodecCtx::EnterEncode() {
    if (m_encodeDepth >= kMaxEncodeDepth)
        return false;
    ++m_encodeDepth;
    return true;
}

// The check runs before the increment, so a throw leaves the depth as it was; the deepest level
// entered is kMaxDepth.
void AMFCodecCtx::EnterNesting() {
    if (m_depth >= kMaxDepth)
        Fail();
    ++m_depth;
}

AMFCodecCtx& GetCodecCtx(NW::NWIStream& in) {
    // The stream's context is taken to be an AMFCodecCtx without any type check.
    auto* ctx = static_cast<AMFCodecCtx*>(in.GetContext());
    if (!ctx)
        Fail();
    return *ctx;
}

AMFCodecCtx& GetCodecCtx(NW::NWOStream& out) {
    auto* ctx = static_cast<AMFCodecCtx*>(out.GetContext());
    if (!ctx)
        Fail();
    return *ctx;
}

// ---- U29 ----

uint32_t ReadU29Raw(NW::NWIStream& in, uint32_t& value, bool peek) {
    // Up to four bytes are peeked whatever the outcome, and only the bytes the number covers are
    // skipped afterwards.
    uint8_t bytes[4] = {};
    uint32_t got = in.Peek(bytes, 4);
    uint32_t v = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (i >= got)
            return 0;
        // The fourth byte carries 8 value bits rather than 7, giving 7+7+7+8 = 29 bits.
        if (i == 3) {
            v = (v << 8) | bytes[i];
            used = 4;
            break;
        }
        // For example, bytes 81 01 give 1 after the first byte (high bit set, continue), then (1
        // << 7) | 1 = 129, with used = 2.
        v = (v << 7) | (bytes[i] & 0x7F);
        if ((bytes[i] & 0x80) == 0) {
            used = i + 1;
            break;
        }
    }
    if (!peek)
        in.Skip(used);
    value = v;
    return used;
}

uint32_t ReadU29(NW::NWIStream& in, int32_t& value, bool peek) {
    uint32_t raw = 0;
    uint32_t used = ReadU29Raw(in, raw, peek);
    if (used == 0)
        return 0;
    // Example: raw 0x1FFFFFFF has bit 28 set and becomes 0x1FFFFFFF - 0x20000000 = -1.
    value = (raw & 0x10000000) ? int32_t(raw) - 0x20000000 : int32_t(raw);
    return used;
}

uint32_t WriteU29(NW::NWOStream& out, uint32_t value) { return NW::NWWriteU29(out, value); }

// ---- values ----

AMFVarPtr CreateVar(uint8_t marker, bool isAMF3) {
    // AMF3 booleans get their value from the marker (2 false, 3 true), not from any bytes.
    if (isAMF3) {
        switch (marker) {
        case 0: return AMFVarPtr(new AMFUndefined);
        case 1: return AMFVarPtr(new AMFNull);
        case 2: return AMFVarPtr(new AMFBool(false));
        case 3: return AMFVarPtr(new AMFBool(true));
        case 4: return AMFVarPtr(new AMFNumber(true, int32_t(0)));
        case 5: return AMFVarPtr(new AMFNumber);
        case 6: return AMFVarPtr(new AMFString);
        case 7: return AMFVarPtr(new AMF3XmlDoc);
        case 8: return AMFVarPtr(new AMFDate);
        case 9: return AMFVarPtr(new AMF3Array);
        case 10: return AMFVarPtr(new AMF3Object);
        case 11: return AMFVarPtr(new AMF3Xml);
        case 12: return AMFVarPtr(new AMF3ByteArray);
        default: break;
        }
    } else {
        switch (marker) {
        case 0: return AMFVarPtr(new AMFNumber);
        case 1: return AMFVarPtr(new AMFBool);
        case 2: return AMFVarPtr(new AMFString);
        case 3: return AMFVarPtr(new AMF0Object);
        case 5: return AMFVarPtr(new AMFNull);
        case 6: return AMFVarPtr(new AMFUndefined);
        case 8: return AMFVarPtr(new AMF0ECMAArray);
        case 10: return AMFVarPtr(new AMF0SArray);
        case 11: return AMFVarPtr(new AMFDate);
        case 12: return AMFVarPtr(new AMFString);
        case 15: return AMFVarPtr(new AMF0XmlDoc);
        case 16: return AMFVarPtr(new AMF0TObject);
        case 17: return AMFVarPtr(new AMFAVMPlus);
        // AMF0 markers with no value class of their own (movie clip, reference, object end,
        // unsupported, record set) give empty.
        case 4: case 7: case 9: case 13: case 14: return AMFVarPtr();
        default: break;
        }
    }
    // Markers unknown to the encoding are tried as internal type identifiers, which give the same
    // class in AMF0 and AMF3.
    switch (marker) {
    case AMF_TYPE_UNDEFINED: return AMFVarPtr(new AMFUndefined);
    case AMF_TYPE_NULL: return AMFVarPtr(new AMFNull);
    case AMF_TYPE_BOOL: return AMFVarPtr(new AMFBool(false));
    case AMF_TYPE_NUMBER: return AMFVarPtr(new AMFNumber);
    case AMF_TYPE_DATE: return AMFVarPtr(new AMFDate);
    case AMF_TYPE_STRING: return AMFVarPtr(new AMFString);
    case AMF_TYPE_NEW_AMF3_ARRAY: return AMFVarPtr(new AMF3Array);
    case AMF_TYPE_NEW_AMF3_OBJECT: return AMFVarPtr(new AMF3Object);
    default: return AMFVarPtr();
    }
}

AMFVarPtr ResolveReference(uint8_t marker, NW::NWIStream& in, AMFCodecCtx& ctx, uint8_t encoding,
                           bool& resolved) {
    resolved = false;
    // Only these markers are followed by a U29 that may be a reference: an integer (4) is not.
    if (encoding != AMF_ENCODING_AMF3 || !CanCarryReference(marker))
        return AMFVarPtr();
    // Peeking leaves an inline header in the stream for the value's own Decode to read.
    uint32_t header = 0;
    if (ReadU29Raw(in, header, true) == 0 || (header & 1) != 0)
        return AMFVarPtr();
    // The header is a reference, so its bytes are consumed now; for example, header 6 (low bit 0)
    // gives index 3.
    ReadU29Raw(in, header, false);
    resolved = true;
    uint32_t index = header >> 1;
    // String references skip the in-progress check, since a string has no members that could hold
    // it.
    if (marker == 6)
        return ctx.GetReference(AMFCodecCtx::DECSTR, index);
    // An object still being read cannot be its own member: shared pointers would hold each other.
    if (ctx.IsInProgress(index))
        Fail();
    // An index with nothing stored gives empty, and Decode returns that as it is.
    return ctx.GetReference(AMFCodecCtx::DECOBJ, index);
}

AMFVarPtr Decode(NW::NWIStream& in) {
    AMFCodecCtx& ctx = GetCodecCtx(in);
    DecodeScope scope(ctx);
    // Depth is 1 only for the outermost Decode, because the scope above has already entered one
    // level.
    const bool topLevel = ctx.GetDepth() == 1;
    uint8_t encoding = scope.Encoding();
    for (;;) {
        // An unknown encoding set on the context fails here, before any byte is read.
        if (encoding != AMF_ENCODING_AMF0 && encoding != AMF_ENCODING_AMF3)
            Fail();
        uint8_t marker = 0;
        if (in.ReadUInt8(marker) != 1) {
            // Nothing at all to read is a null argument; a value cut short inside a container is not.
            if (topLevel && encoding == scope.Encoding())
                return AMFVarPtr(new AMFNull);
            Fail();
        }
        // Only AVM+ loops back; the encoding change lasts until the scope restores it on return.
        if (encoding == AMF_ENCODING_AMF0 && marker == AMF_TYPE_AVMPLUS) {
            // AVM+: the next value and everything nested in it are AMF3.
            encoding = AMF_ENCODING_AMF3;
            ctx.SetEncoding(encoding);
            continue;
        }
        const bool amf3 = encoding == AMF_ENCODING_AMF3;
        if (amf3) {
            bool resolved = false;
            // An AMF3 reference is charged only kValueCost, unlike an AMF0 reference, which also
            // charges the target's recorded cost.
            AMFVarPtr reference = ResolveReference(marker, in, ctx, encoding, resolved);
            if (resolved) {
                ctx.Charge(AMFCodecCtx::kValueCost);
                return reference;
            }
        }
        // In AMF0, marker 7 is a reference and never creates a new value.
        if (!amf3 && marker == 7)
            return ReadAMF0Reference(in, ctx);
        AMFVarPtr value = CreateWireVar(marker, amf3);
        // Containers are registered before the body, as the peer counted them; members may not refer
        // to them yet.
        int table = -1, index = -1;
        if (amf3 && (marker == 9 || marker == 10))
            table = AMFCodecCtx::DECOBJ;
        else if (!amf3 && IsAMF0Complex(marker))
            table = AMFCodecCtx::DECOBJ0;
        if (table >= 0) {
            // Taking the counter as the index appends, so the index matches the order in which the
            // peer began its containers.
            index = ctx.AddReference(table, ctx.GetCounter(table), value);
            ctx.SetInProgress(table, uint32_t(index), true);
        }
        // Everything charged from here on, members included, counts toward this value's recorded
        // cost.
        const uint64_t chargedBefore = ctx.GetCharged();
        // AMF0 marker 12 is a long string with a u32 length, so it is read with DecodeLong rather
        // than the u16 path.
        if (!amf3 && marker == 12)
            static_cast<AMFString*>(value.get())->DecodeLong(in);
        else
            value->Decode(in);
        // The value's own cost is charged after its body, so members are already counted.
        ctx.Charge(CostOf(*value));
        if (index >= 0) {
            ctx.SetInProgress(table, uint32_t(index), false);
            // For example, a container whose members charged 2,186, plus its own 128, records
            // 2,314, which ReadAMF0Reference charges again for each reference.
            ctx.SetCost(table, uint32_t(index), ctx.GetCharged() - chargedBefore);
        }
        if (amf3) {
            // Non-empty strings, and XML documents, dates, XML and byte arrays, enter their AMF3
            // table only after their body has been read.
            if (marker == 2 || marker == 3)
                static_cast<AMFBool*>(value.get())->SetValue(marker == 3);
            else if (marker == 6 && static_cast<AMFString*>(value.get())->length() != 0)
                ctx.AddReference(AMFCodecCtx::DECSTR, ctx.GetCounter(AMFCodecCtx::DECSTR), value);
            else if (marker == 7 || marker == 8 || marker == 11 || marker == 12)
                ctx.AddReference(AMFCodecCtx::DECOBJ, ctx.GetCounter(AMFCodecCtx::DECOBJ), value);
        }
        return value;
    }
}

// Each call enters one encode level, and the EncodingScope below leaves it on every return path.
void Encode(NW::NWOStream& out, const AMFVarPtr& value) {
    if (!value)
        return;
    AMFCodecCtx& ctx = GetCodecCtx(out);
    // Past the cap, a null marker is written so the stream stays well formed: 5 in AMF0, 1 in
    // AMF3.
    if (!ctx.EnterEncode()) {
        if (ctx.GetEncoding() == AMF_ENCODING_AMF0)
            out.WriteUInt8(5);
        else if (ctx.GetEncoding() == AMF_ENCODING_AMF3)
            out.WriteUInt8(1);
        return;
    }
    EncodingScope scope(ctx);
    if (scope.Encoding() == AMF_ENCODING_AMF0) {
        // A value that AMF0 can carry is written directly, and the AMF0 stream gets no reference
        // tables.
        if (value->RequiredEncoding() == AMF_ENCODING_AMF0) {
            value->Encode(out);
            return;
        }
        // AVM+ switches the rest of this value to AMF3; the scope switches the context back
        // afterwards.
        out.WriteUInt8(AMF_TYPE_AVMPLUS);
        ctx.SetEncoding(AMF_ENCODING_AMF3);
    } else if (scope.Encoding() != AMF_ENCODING_AMF3) {
        return;
    }
    EncodeAMF3(out, ctx, value);
}

// ---- strings ----

uint32_t DecodeString(NW::NWIStream& in, AMFVarPtr& out) {
    // On AMF3, the U29 header is either 1 (empty text), a reference (low bit 0) or an inline
    // length (length * 2 + 1).
    AMFCodecCtx& ctx = GetCodecCtx(in);
    uint32_t headerBytes = 0;
    uint64_t length = 0;
    if (ctx.GetEncoding() == AMF_ENCODING_AMF3) {
        uint32_t header = 0;
        headerBytes = ReadU29Raw(in, header, false);
        if (headerBytes == 0)
            return 0;
        // The empty string is never a table entry, so it uses no DECSTR index.
        if (header == 1) {
            ctx.Charge(AMFCodecCtx::kStringCost);
            out = AMFVarPtr(new AMFString);
            return headerBytes;
        }
        // A missing index leaves out empty, which the caller receives with a nonzero byte count.
        if ((header & 1) == 0) {
            out = ctx.GetReference(AMFCodecCtx::DECSTR, header >> 1);
            return headerBytes;
        }
        // Header 7, for example, gives an inline text of 3 bytes.
        length = header >> 1;
    } else if (ctx.GetEncoding() == AMF_ENCODING_AMF0) {
        uint16_t u16 = 0;
        if (in.ReadUInt16(u16) != 2)
            return 0;
        headerBytes = 2;
        length = u16;
    } else {
        return 0;
    }
    // A length past the data is cut to what remains, so the read below cannot run beyond the
    // input.
    if (length > in.Available()) {
        NW::NWLogError("AMF", __LINE__, "AMF::AMFCodec::DecodeString", "Malformed AMF0 string");
        length = in.Available();
    }
    // The charge happens before the text buffer is reserved, so a string over the budget throws
    // before it allocates.
    ctx.Charge(AMFCodecCtx::kStringCost + length);
    auto* text = new AMFString;
    AMFVarPtr string(text);
    if (length) {
        // Bytes are read straight into the string's buffer, and only the bytes actually read are
        // committed.
        char* dest = const_cast<NW::NWPString&>(text->GetText()).GetAppendBuffer(uint32_t(length));
        uint32_t got = in.Read(dest, uint32_t(length));
        const_cast<NW::NWPString&>(text->GetText()).CommitAppend(got);
        length = got;
    }
    // Only non-empty inline AMF3 strings get an index, keeping DECSTR in step with the peer's
    // numbering.
    if (ctx.GetEncoding() == AMF_ENCODING_AMF3 && length)
        ctx.AddReference(AMFCodecCtx::DECSTR, ctx.GetCounter(AMFCodecCtx::DECSTR), string);
    out = string;
    return headerBytes + uint32_t(length);
}

// A null bytes pointer is written as the empty string.
uint32_t EncodeString(NW::NWOStream& out, const char* bytes, uint32_t length, bool withMarker) {
    AMFCodecCtx& ctx = GetCodecCtx(out);
    if (!bytes)
        length = 0;
    uint32_t written = 0;
    if (ctx.GetEncoding() == AMF_ENCODING_AMF3) {
        // 0x0FFFFFFF * 2 + 1 = 0x1FFFFFFF, the largest value a U29 holds.
        if (length > 0x0FFFFFFF)
            length = 0x0FFFFFFF;  // the most a U29 length can say
        if (withMarker)
            written += out.WriteUInt8(6);
        // Empty text is never looked up, because the AMF3 string table never holds it.
        int index = length ? ctx.FindString(bytes, length) : -1;
        if (index >= 0)
            return written + WriteU29(out, uint32_t(index) << 1);
        // Inline header: "abc" gives 3 * 2 + 1 = 7; a reference to index 2 above is written as 4.
        written += WriteU29(out, length * 2 + 1);
        if (length) {
            written += out.Write(bytes, length);
            ctx.AddString(bytes, length);
        }
    } else if (ctx.GetEncoding() == AMF_ENCODING_AMF0) {
        // With a marker, texts of 65,535 bytes or more go out as long strings (marker 12, u32
        // length).
        if (withMarker && length > 65534) {
            written += out.WriteUInt8(12);
            written += out.WriteUInt32(length);
        } else {
            // Without a marker (names) the length is always a u16.
            if (length > 0xFFFF)
                length = 0xFFFF;
            if (withMarker)
                written += out.WriteUInt8(2);
            written += out.WriteUInt16(uint16_t(length));
        }
        if (length)
            written += out.Write(bytes, length);
    }
    return written;
}

uint32_t EncodeString(NW::NWOStream& out, const char* text, bool withMarker) {
    return EncodeString(out, text, text ? uint32_t(std::strlen(text)) : 0, withMarker);
}

uint32_t EncodeStringVar(NW::NWOStream& out, const AMFVarPtr& value, bool withMarker) {
    // An empty value writes null (1) in AMF3; in AMF0 it writes null (5) with a marker, or a zero
    // u16 length without one.
    if (!value) {
        AMFCodecCtx& ctx = GetCodecCtx(out);
        if (ctx.GetEncoding() == AMF_ENCODING_AMF3)
            return out.WriteUInt8(1);
        if (ctx.GetEncoding() == AMF_ENCODING_AMF0)
            return withMarker ? out.WriteUInt8(5) : out.WriteUInt16(0);
        return 0;
    }
    // A value that is not an AMFString writes nothing and returns 0.
    auto* text = dynamic_cast<const AMFString*>(value.get());
    if (!text)
        return 0;
    return EncodeString(out, text->c_str(), text->length(), withMarker);
}

}  // namespace AMF
