/*
 * Writes and reads the AMF0 and AMF3 value types, and copies value trees. Each class picks its
 * bytes from the encoding held in the stream's codec context, and every short read or malformed
 * byte throws AMF_DECODE_ERROR through Fail. For AMF3 dates, XML, objects and arrays a class
 * handles only the body, because the codec writes the marker and keeps the object references.
 * Tables hold named members as a list of AMFTableEntry that is searched in order. AMF3 objects add
 * sealed values, found through traits that encoder and decoder register in the context's reference
 * tables. Clone and CloneValue share one AMFCloneMap, so a value that appears several times in the
 * source tree is copied once.
 */
#include "rtmpmsg/AMF.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "NW/NWStream.h"
#include "rtmpmsg/AMFCodec.h"

namespace AMF {

// Every pool shows in the statistics from start-up on.
NW_FIXED_ALLOC_REGISTER(AMFVarWrapper);
NW_FIXED_ALLOC_REGISTER(AMFUndefined);
NW_FIXED_ALLOC_REGISTER(AMFNull);
NW_FIXED_ALLOC_REGISTER(AMF0Unsupported);
NW_FIXED_ALLOC_REGISTER(AMFBool);
NW_FIXED_ALLOC_REGISTER(AMFNumber);
NW_FIXED_ALLOC_REGISTER(AMFDate);
NW_FIXED_ALLOC_REGISTER(AMFString);
NW_FIXED_ALLOC_REGISTER(AMFAVMPlus);
NW_FIXED_ALLOC_REGISTER(AMFTableEntry);
NW_FIXED_ALLOC_REGISTER(AMF0Object);
NW_FIXED_ALLOC_REGISTER(AMF0ECMAArray);
NW_FIXED_ALLOC_REGISTER(AMF0SArray);
NW_FIXED_ALLOC_REGISTER(AMF0XmlDoc);
NW_FIXED_ALLOC_REGISTER(AMF0TObject);
NW_FIXED_ALLOC_REGISTER(AMF3XmlDoc);
NW_FIXED_ALLOC_REGISTER(AMF3Array);
NW_FIXED_ALLOC_REGISTER(AMF3Traits);
NW_FIXED_ALLOC_REGISTER(AMF3Object);
NW_FIXED_ALLOC_REGISTER(AMF3Xml);
NW_FIXED_ALLOC_REGISTER(AMF3ByteArray);

// Copies made during one clone, by source, so that a value shared inside the source tree is copied
// once (a tree of shared references must not grow exponentially when copied).
class AMFCloneMap {
public:
    // Keyed by the address of the source value, and the map holds each copy, so a later lookup of
    // the same source gets that same copy back and the copied tree shares values where the source
    // did.
    std::unordered_map<const AMFVar*, AMFVarPtr> copies;
};

namespace {

// Every read and check below reports malformed input by throwing, so a decode stops as a whole
// instead of each step returning a status; callers of Decode must be ready to catch
// AMF_DECODE_ERROR.
[[noreturn]] void Fail() { throw AMF_DECODE_ERROR; }

// The AMF0 or AMF3 choice comes from the codec context tied to the stream, not from the value, so
// one value tree can be written in either encoding.
uint8_t EncodingOf(NW::NWOStream& out) { return GetCodecCtx(out).GetEncoding(); }
uint8_t EncodingOf(NW::NWIStream& in) { return GetCodecCtx(in).GetEncoding(); }

// Fixed-width reads of network data: a short read is malformed input.
uint8_t ReadByte(NW::NWIStream& in) {
    uint8_t v = 0;
    // A count other than the field's width means the input ended; ReadU32 with three bytes left
    // fails the same way.
    if (in.ReadUInt8(v) != 1)
        Fail();
    return v;
}
uint16_t ReadU16(NW::NWIStream& in) {
    uint16_t v = 0;
    if (in.ReadUInt16(v) != 2)
        Fail();
    return v;
}
uint32_t ReadU32(NW::NWIStream& in) {
    uint32_t v = 0;
    if (in.ReadUInt32(v) != 4)
        Fail();
    return v;
}
double ReadDouble(NW::NWIStream& in) {
    double v = 0;
    if (in.ReadDouble(v) != 8)
        Fail();
    return v;
}
uint32_t ReadHeader(NW::NWIStream& in) {
    uint32_t h = 0;
    // A zero result from ReadU29Raw counts as a failed read; the raw header keeps its flag bits
    // for the caller to split.
    if (ReadU29Raw(in, h, false) == 0)
        Fail();
    return h;
}
// The U29 of an inline value (low bit set); references were taken by the codec before the body.
uint32_t ReadInlineLength(NW::NWIStream& in) {
    uint32_t h = ReadHeader(in);
    // A header of 7 (binary 111) is inline with length 3; an even header is a reference and fails
    // here.
    if ((h & 1) == 0)
        Fail();
    return h >> 1;
}

void WriteNull(NW::NWOStream& out, uint8_t encoding) {
    // Writes the AMF0 null marker 5 or the AMF3 null marker 1; any other encoding writes nothing.
    if (encoding == AMF_ENCODING_AMF0)
        out.WriteUInt8(5);
    else if (encoding == AMF_ENCODING_AMF3)
        out.WriteUInt8(1);
}

// A value that may be empty; empty goes out as null.
void EncodeOrNull(NW::NWOStream& out, const AMFVarPtr& value) {
    // Lets lists and members hold empty pointers while the stream still gets one value for each
    // slot.
    if (value)
        Encode(out, value);
    else
        WriteNull(out, EncodingOf(out));
}

// AMF3 strings carry at most 2^28 - 1 bytes.
constexpr uint32_t kMaxAMF3Length = 0x0FFFFFFF;

// Anonymous dynamic traits written inline for an object that has no AMF3 traits of its own (an AMF0
// object or an ECMA array inside AMF3). The reader registers every inline traits object, so the
// writer's traits counter moves too.
void WriteAnonymousTraits(NW::NWOStream& out, const AMFVarPtr& className) {
    // 0x0B sets bit 0 (object inline), bit 1 (traits inline) and bit 3 (dynamic), with a sealed
    // count of 0 in the upper bits; the class name follows, empty for an AMF0 object.
    WriteU29(out, 0x0B);
    EncodeStringVar(out, className, false);
    // Without this skip the writer's next traits index would be one below the reader's, and every
    // later traits reference would point at the wrong traits.
    GetCodecCtx(out).SkipIndex(AMFCodecCtx::ENCCLS);
}

}  // namespace

// ---- number conversions ----

int32_t AMFDoubleToInt32(double value) {
    // NaN gives 0, and values outside the int32 range saturate, because a cast out of range is
    // undefined; inside the range the cast truncates toward zero, so 3e9 gives 2147483647 and -2.7
    // gives -2.
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

uint32_t AMFDoubleToUInt32(double value) {
    // Negatives, zero and NaN give 0; 5e9 gives 4294967295 and 7.9 gives 7.
    if (std::isnan(value) || value <= 0.0)
        return 0;
    if (value >= 4294967295.0)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

int64_t AMFDoubleToInt64(double value) {
    if (std::isnan(value))
        return 0;
    // As a double the literal rounds to 2^63, one above the int64 maximum, so the test also
    // catches exactly 2^63, whose cast would be undefined.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// ---- AMFVar ----

AMFVar::~AMFVar() = default;

AMFVar* AMFVar::Clone() const {
    // A fresh map for each call: sharing is kept inside one cloned tree but never across separate
    // clones.
    AMFCloneMap map;
    return CloneWith(map);
}

AMFVarPtr CloneValue(const AMFVarPtr& value, AMFCloneMap& map) {
    // An empty pointer clones to empty and never enters the map.
    if (!value)
        return AMFVarPtr();
    // A value met a second time returns the copy made the first time, so a value referenced n
    // times in the source is copied once.
    auto found = map.copies.find(value.get());
    if (found != map.copies.end())
        return found->second;
    AMFVarPtr copy(value->CloneWith(map));
    // The copy is recorded only after its subtree is done, and emplace leaves an entry that
    // already exists for the same source in place.
    map.copies.emplace(value.get(), copy);
    return copy;
}

AMFVarPtr CloneValue(const AMFVarPtr& value) {
    AMFCloneMap map;
    return CloneValue(value, map);
}

// ---- scalars ----

void AMFUndefined::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    // AMF0 marker 6 and AMF3 marker 0 both mean undefined; other encodings write nothing.
    if (encoding == AMF_ENCODING_AMF0)
        out.WriteUInt8(6);
    else if (encoding == AMF_ENCODING_AMF3)
        out.WriteUInt8(0);
}

void AMF0Unsupported::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    // AMF3 has no unsupported type, so there the value goes out as undefined (0).
    if (encoding == AMF_ENCODING_AMF0)
        out.WriteUInt8(13);
    else if (encoding == AMF_ENCODING_AMF3)
        out.WriteUInt8(0);
}

void AMFNull::Encode(NW::NWOStream& out) const { WriteNull(out, EncodingOf(out)); }

void AMFBool::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    // AMF0 writes marker 1 and a byte of 0 or 1. AMF3 has no bool body: marker 2 means false and
    // marker 3 means true.
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(1);
        out.WriteUInt8(m_value);
    } else if (encoding == AMF_ENCODING_AMF3) {
        out.WriteUInt8(m_value ? 3 : 2);
    }
}

void AMFBool::Decode(NW::NWIStream& in) {
    // In AMF0 any nonzero byte reads as true.
    uint8_t encoding = EncodingOf(in);
    if (encoding == AMF_ENCODING_AMF0)
        m_value = ReadByte(in) != 0 ? 1 : 0;
    else if (encoding != AMF_ENCODING_AMF3)
        Fail();
    // AMF3: the marker is the value; the codec sets it.
}

// Both constructors start from a zeroed double and go through SetInteger or SetDouble, so the
// integer flag matches the form that is stored.
AMFNumber::AMFNumber(bool isInteger, int32_t value) : m_double(0.0), m_isInteger(0) {
    if (isInteger)
        SetInteger(value);
    else
        SetDouble(double(value));
}

AMFNumber::AMFNumber(bool isInteger, double value) : m_double(0.0), m_isInteger(0) {
    // An integer made from a double is saturated, so 1e10 becomes 2147483647.
    if (isInteger)
        SetInteger(AMFDoubleToInt32(value));
    else
        SetDouble(value);
}

void AMFNumber::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(0);
        out.WriteDouble(GetDouble());  // an integer keeps its sign
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Only an integer inside kAMF3IntMin..kAMF3IntMax goes out as AMF3 marker 4. A double, or
        // an integer outside that range, goes out as marker 5 with eight bytes.
        if (m_isInteger && m_integer >= kAMF3IntMin && m_integer <= kAMF3IntMax) {
            out.WriteUInt8(4);
            // The mask keeps the low 29 bits of the two's complement, so -1 is written as
            // 0x1FFFFFFF.
            WriteU29(out, uint32_t(m_integer) & 0x1FFFFFFF);
        } else {
            out.WriteUInt8(5);
            out.WriteDouble(GetDouble());
        }
    }
}

void AMFNumber::Decode(NW::NWIStream& in) {
    uint8_t encoding = EncodingOf(in);
    if (encoding == AMF_ENCODING_AMF0) {
        SetDouble(ReadDouble(in));
    } else if (encoding == AMF_ENCODING_AMF3) {
        // The body carries no marker, so the form must already be known: m_isInteger, as set
        // before the call, chooses between a U29 and eight bytes.
        if (m_isInteger) {
            int32_t v = 0;
            if (ReadU29(in, v, false) == 0)
                Fail();
            SetInteger(v);
        } else {
            SetDouble(ReadDouble(in));
        }
    } else {
        Fail();
    }
}

AMFVar* AMFNumber::CloneWith(AMFCloneMap&) const {
    // The copy keeps the integer or double form, so AMF3 writes it with the same marker.
    return m_isInteger ? new AMFNumber(true, m_integer) : new AMFNumber(false, m_double);
}

void AMFDate::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        // An AMF0 date is marker 11, the time as a double, then a zero time zone.
        out.WriteUInt8(11);
        out.WriteDouble(m_time);
        out.WriteUInt16(0);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Body only: the codec writes the marker and registers the date as an object.
        WriteU29(out, 1);
        out.WriteDouble(m_time);
    }
}

void AMFDate::Decode(NW::NWIStream& in) {
    uint8_t encoding = EncodingOf(in);
    if (encoding == AMF_ENCODING_AMF0) {
        m_time = ReadDouble(in);
        ReadU16(in);  // time zone, unused by every peer
    } else if (encoding == AMF_ENCODING_AMF3) {
        // The U29 before the time must be inline (flag 1, as in the 1 the encoder writes); its
        // other bits are ignored.
        ReadInlineLength(in);
        m_time = ReadDouble(in);
    } else {
        Fail();
    }
}

void AMFAVMPlus::Encode(NW::NWOStream& out) const {
    // Marker 17 is the AMF0 marker that announces an AMF3 value; in AMF3 nothing is written.
    if (EncodingOf(out) == AMF_ENCODING_AMF0)
        out.WriteUInt8(17);
}

// ---- strings ----

AMFString::AMFString(const char* text) { SetText(text); }

AMFString::AMFString(const char* bytes, uint32_t length) { SetText(bytes, length); }

void AMFString::SetText(const char* bytes, uint32_t length) {
    // A null pointer or a zero length leaves the text empty.
    m_text.Clear();
    if (bytes && length)
        m_text.Append(bytes, length);
}

void AMFString::SetText(const char* text) { SetText(text, text ? uint32_t(std::strlen(text)) : 0); }

bool AMFString::Equals(const char* bytes, uint32_t length) const {
    // Lengths are compared first, so memcmp never reads past either side; a zero length matches
    // without touching bytes, so bytes may then be null.
    return m_text.length() == length && (length == 0 || std::memcmp(m_text.c_str(), bytes, length) == 0);
}

bool AMFString::Equals(const char* text) const {
    // A null text never matches, not even an empty string.
    return text && Equals(text, uint32_t(std::strlen(text)));
}

void AMFString::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    uint32_t length = m_text.length();
    if (encoding == AMF_ENCODING_AMF0) {
        // Up to 65534 bytes use the short form (marker 2 with a u16 length), longer texts the long
        // form (marker 12 with a u32 length): 70000 bytes give 0C 00 01 11 70 and then the text.
        if (length <= 65534) {
            out.WriteUInt8(2);
            out.WriteUInt16(uint16_t(length));
        } else {
            out.WriteUInt8(12);
            out.WriteUInt32(length);
        }
        out.Write(m_text.c_str(), length);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // A length over 2^28 - 1 is cut so that length * 2 + 1 fits the U29; "abc" gives the
        // header 7.
        if (length > kMaxAMF3Length)
            length = kMaxAMF3Length;
        out.WriteUInt8(6);
        WriteU29(out, length * 2 + 1);
        out.Write(m_text.c_str(), length);
    }
}

void AMFString::ReadBytes(NW::NWIStream& in, uint64_t length) {
    // The declared length is checked against the bytes left before any memory is reserved, so a
    // forged length such as 0xFFFFFFFF fails without a large allocation.
    if (length > in.Available())
        Fail();
    m_text.Clear();
    if (length == 0)
        return;
    // Bytes are read straight into the string's append space, and CommitAppend runs only after a
    // full read, so a short read throws before they count as text.
    char* dest = m_text.GetAppendBuffer(uint32_t(length));
    if (in.Read(dest, uint32_t(length)) != length)
        Fail();
    m_text.CommitAppend(uint32_t(length));
}

void AMFString::Decode(NW::NWIStream& in) {
    uint8_t encoding = EncodingOf(in);
    if (encoding == AMF_ENCODING_AMF0)
        ReadBytes(in, ReadU16(in));
    else if (encoding == AMF_ENCODING_AMF3)
        ReadBytes(in, ReadInlineLength(in));
    else
        Fail();
}

// Reads the body of the AMF0 long string (marker 12), whose length is a u32.
void AMFString::DecodeLong(NW::NWIStream& in) { ReadBytes(in, ReadU32(in)); }

AMFVar* AMFString::CloneWith(AMFCloneMap&) const { return new AMFString(m_text.c_str(), m_text.length()); }

void AMFString::EncodeXml(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    uint32_t length = m_text.length();
    if (encoding == AMF_ENCODING_AMF0) {
        // An AMF0 XML document is marker 15 and a u32 length, whatever its size.
        out.WriteUInt8(15);
        out.WriteUInt32(length);
        out.Write(m_text.c_str(), length);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Body only: marker and object reference are the codec's.
        if (length > kMaxAMF3Length)
            length = kMaxAMF3Length;
        WriteU29(out, length * 2 + 1);
        out.Write(m_text.c_str(), length);
    }
}

void AMFString::DecodeXml(NW::NWIStream& in) {
    uint8_t encoding = EncodingOf(in);
    // XML bodies are read like the strings they hold: with a u32 length in AMF0, with an inline
    // U29 in AMF3.
    if (encoding == AMF_ENCODING_AMF0)
        ReadBytes(in, ReadU32(in));
    else if (encoding == AMF_ENCODING_AMF3)
        ReadBytes(in, ReadInlineLength(in));
    else
        Fail();
}

AMFVar* AMF0XmlDoc::CloneWith(AMFCloneMap&) const {
    auto* copy = new AMF0XmlDoc;
    copy->SetText(c_str(), length());
    return copy;
}

AMFVar* AMF3XmlDoc::CloneWith(AMFCloneMap&) const {
    auto* copy = new AMF3XmlDoc;
    copy->SetText(c_str(), length());
    return copy;
}

AMFVar* AMF3Xml::CloneWith(AMFCloneMap&) const {
    auto* copy = new AMF3Xml;
    copy->SetText(c_str(), length());
    return copy;
}

// ---- byte array ----

void AMF3ByteArray::Encode(NW::NWOStream& out) const {
    // Byte arrays exist only in AMF3; in any other encoding nothing is written, and Decode fails.
    if (EncodingOf(out) != AMF_ENCODING_AMF3)
        return;
    uint32_t length = m_bytes.GetSize();
    // Five bytes give the header 11.
    WriteU29(out, length * 2 + 1);
    // All bytes from offset 0, whatever has been read from the buffer; the read position is kept.
    auto& bytes = const_cast<NW::NWBuffer&>(m_bytes);
    // The read position is saved before Rewind and put back by Skip, so encoding does not disturb
    // anyone reading the buffer.
    uint32_t readPos = bytes.GetReadPos();
    bytes.Rewind();
    bytes.WriteTo(out);
    bytes.Skip(readPos);
}

void AMF3ByteArray::Decode(NW::NWIStream& in) {
    if (EncodingOf(in) != AMF_ENCODING_AMF3)
        Fail();
    uint32_t length = ReadInlineLength(in);
    // The length is checked against the input before reading, as for strings.
    if (length > in.Available())
        Fail();
    m_bytes.Clear();
    if (m_bytes.ReadFrom(in, length) != length)
        Fail();
}

AMFVar* AMF3ByteArray::CloneWith(AMFCloneMap&) const {
    auto* copy = new AMF3ByteArray;
    m_bytes.CopyTo(&copy->m_bytes);
    return copy;
}

// ---- wrappers and lists ----

AMFVarWrapper::AMFVarWrapper(uint8_t type, bool isAMF3) : m_value(CreateVar(type, isAMF3)) {}

AMFVarWrapper::~AMFVarWrapper() = default;

// An empty wrapper reports type 0.
uint8_t AMFVarWrapper::Type() const { return m_value ? m_value->Type() : 0; }

// Goes through the free AMF::Encode rather than the value's own Encode, as EncodeOrNull does.
void AMFVarWrapper::Encode(NW::NWOStream& out) const { AMF::Encode(out, m_value); }

// The decoded value replaces the one held before.
void AMFVarWrapper::Decode(NW::NWIStream& in) { m_value = AMF::Decode(in); }

// The new wrapper holds the same value pointer, so the two share one value.
AMFVarWrapper* AMFVarWrapper::Clone() const { return new AMFVarWrapper(m_value); }

AMFVarWrapperList::~AMFVarWrapperList() { Clear(); }

void AMFVarWrapperList::Clear() {
    // Each node is popped before it is deleted, so the list never holds a freed node.
    while (AMFVarWrapper* node = PopFront())
        delete node;
}

uint32_t AMFVarWrapperList::Append(const AMFVarPtr& value) {
    PushBack(new AMFVarWrapper(value));
    // Returns the count after the append, which is the new value's index plus one.
    return GetCount();
}

AMFVarPtr AMFVarWrapperList::GetValue(uint32_t index) const {
    AMFVarWrapper* node = At(index);
    // An index that At finds no node for gives an empty pointer.
    return node ? node->Get() : AMFVarPtr();
}

AMFVarPtr AMFVarWrapperList::PopFrontValue() {
    AMFVarWrapper* node = PopFront();
    if (!node)
        return AMFVarPtr();
    // The value is taken before the node is deleted, so the caller keeps it after the wrapper is
    // gone.
    AMFVarPtr value = node->Get();
    delete node;
    return value;
}

void AMFVarWrapperList::AppendShared(const AMFVarWrapperList& other) {
    // Appends the same value pointers, not copies: the two lists share their values.
    for (AMFVarWrapper* node : other)
        Append(node->Get());
}

// ---- table entries ----

const char* AMFTableEntry::NameText() const {
    // The name is taken to be an AMFString; an empty name pointer reads as "" with length 0.
    auto* name = static_cast<const AMFString*>(m_name.get());
    return name ? name->c_str() : "";
}

uint32_t AMFTableEntry::NameLength() const {
    auto* name = static_cast<const AMFString*>(m_name.get());
    return name ? name->length() : 0;
}

bool AMFTableEntry::NameEquals(const char* name, uint32_t length) const {
    // Compares bytes over the given length, so names containing zero bytes still compare
    // correctly.
    return NameLength() == length && (length == 0 || std::memcmp(NameText(), name, length) == 0);
}

void AMFTableEntry::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        // Member names carry a u16 length.
        uint32_t length = NameLength();
        // In AMF0 a name over 65535 bytes is cut to 65535, so the u16 length matches the bytes
        // written.
        if (length > 0xFFFF)
            length = 0xFFFF;
        out.WriteUInt16(uint16_t(length));
        out.Write(NameText(), length);
    } else if (encoding == AMF_ENCODING_AMF3) {
        EncodeStringVar(out, m_name, false);
    } else {
        return;
    }
    // An empty value goes out as null, so a reader always finds a value after the name.
    EncodeOrNull(out, m_value);
}

void AMFTableEntry::Decode(NW::NWIStream& in) {
    // A failed read or an empty name pointer is malformed; an empty value pointer from AMF::Decode
    // is kept as it is.
    if (DecodeString(in, m_name) == 0 || !m_name)
        Fail();
    m_value = AMF::Decode(in);
}

AMFVarWrapper* AMFTableEntry::Clone() const {
    AMFCloneMap map;
    return CloneWith(map);
}

AMFTableEntry* AMFTableEntry::CloneWith(AMFCloneMap& map) const {
    // The name is shared with the source entry; only the value is cloned through the map.
    return new AMFTableEntry(m_name, CloneValue(m_value, map));
}

// ---- tables ----

AMFTable::~AMFTable() { ClearMembers(); }

void AMFTable::ClearMembers() {
    while (AMFTableEntry* entry = m_members.PopFront())
        delete entry;
}

AMFVarPtr AMFTable::GetMember(const char* name) const {
    return name ? GetMember(name, uint32_t(std::strlen(name))) : AMFVarPtr();
}

AMFVarPtr AMFTable::GetMember(const char* name, uint32_t length) const {
    // Searches in order and returns the first match, so of two decoded members with one name only
    // the first is found.
    for (AMFTableEntry* entry : m_members) {
        if (entry->NameEquals(name, length))
            return entry->GetValue();
    }
    // Dynamic members are searched before the sealed ones that GetSealedMember supplies;
    // AMF3Object finds those through its traits.
    return GetSealedMember(name, length);
}

void AMFTable::SetMember(const char* name, const AMFVarPtr& value) {
    if (name)
        SetMember(name, uint32_t(std::strlen(name)), value);
}

void AMFTable::SetMember(const char* name, uint32_t length, const AMFVarPtr& value) {
    for (AMFTableEntry* entry : m_members) {
        // An existing member keeps its place and takes the new value; a new name goes at the end,
        // so members are written in the order they were first set.
        if (entry->NameEquals(name, length)) {
            entry->SetValue(value);
            return;
        }
    }
    AppendMember(NewAMFString(name, length), value);
}

void AMFTable::SetBool(const char* name, bool value) { SetMember(name, NewAMFBool(value)); }

void AMFTable::SetNumber(const char* name, double value) { SetMember(name, NewAMFNumber(value)); }

void AMFTable::SetString(const char* name, const char* text) { SetMember(name, NewAMFString(text)); }

void AMFTable::AppendMember(const AMFVarPtr& name, const AMFVarPtr& value) {
    m_members.PushBack(new AMFTableEntry(name, value));
}

void AMFTable::EncodeMembers(NW::NWOStream& out) const {
    bool amf3 = EncodingOf(out) == AMF_ENCODING_AMF3;
    for (AMFTableEntry* entry : m_members) {
        // In AMF3 the empty name is the end marker, so such a member cannot be written.
        if (amf3 && entry->NameLength() == 0)
            continue;
        entry->Encode(out);
    }
}

void AMFTable::DecodeMembers(NW::NWIStream& in) {
    uint8_t encoding = EncodingOf(in);
    if (encoding != AMF_ENCODING_AMF0 && encoding != AMF_ENCODING_AMF3)
        Fail();
    // Members are read up to the end marker; if the input runs out first the loop just stops and
    // keeps the members read so far.
    while (in.Available() > 0) {
        if (encoding == AMF_ENCODING_AMF0) {
            uint8_t end[3] = {};
            // The AMF0 end is an empty name (00 00) followed by marker 9; it is only peeked, so a
            // real member name stays in place for the entry to read.
            if (in.Peek(end, 3) == 3 && end[0] == 0 && end[1] == 0 && end[2] == 9) {
                in.Skip(3);
                return;
            }
        } else {
            uint8_t end = 0;
            // In AMF3 the end is the empty string, whose U29 header is the single byte 1.
            if (in.PeekUInt8(end) == 1 && end == 1) {
                in.Skip(1);
                return;
            }
        }
        auto* entry = new AMFTableEntry;
        // Added to the table before it is decoded, so a decode that throws leaves no entry outside
        // the table.
        m_members.PushBack(entry);  // owned by the table from here on, also when the decode throws
        entry->Decode(in);
    }
}

void AMFTable::CloneMembersInto(AMFTable& target, AMFCloneMap& map) const {
    // Each entry is cloned through the shared map, so a value reached from two members is copied
    // once.
    for (AMFTableEntry* entry : m_members)
        target.m_members.PushBack(entry->CloneWith(map));
}

// ---- AMF0 object ----

void AMF0Object::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(3);
        // Marker 3, then the members, then the empty name 00 00 and end marker 9.
        EncodeMembers(out);
        out.WriteUInt16(0);
        out.WriteUInt8(9);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Inside AMF3: an anonymous dynamic object (marker and reference are the codec's).
        WriteAnonymousTraits(out, AMFVarPtr());
        EncodeMembers(out);
        out.WriteUInt8(1);
    }
}

// No marker is read here: the body starts at the first member.
void AMF0Object::Decode(NW::NWIStream& in) { DecodeMembers(in); }

AMFVar* AMF0Object::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF0Object;
    CloneMembersInto(*copy, map);
    return copy;
}

// The class name is always replaced by a new string; a null name gives an empty one.
void AMF0TObject::SetClassName(const char* name) { m_className = NewAMFString(name); }

void AMF0TObject::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(16);
        auto* name = static_cast<const AMFString*>(m_className.get());
        // With no class name, a zero length and no bytes are written.
        uint32_t length = name ? name->length() : 0;
        if (length > 0xFFFF)
            length = 0xFFFF;
        out.WriteUInt16(uint16_t(length));
        if (length)
            out.Write(name->c_str(), length);
        EncodeMembers(out);
        out.WriteUInt16(0);
        out.WriteUInt8(9);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // In AMF3 the typed object goes out as anonymous dynamic traits that carry its class name,
        // with its members as dynamic members.
        WriteAnonymousTraits(out, m_className);
        EncodeMembers(out);
        out.WriteUInt8(1);
    }
}

void AMF0TObject::Decode(NW::NWIStream& in) {
    // The class name has to read without failing and must not be empty before the members follow.
    if (DecodeString(in, m_className) == 0 || !m_className)
        Fail();
    DecodeMembers(in);
}

AMFVar* AMF0TObject::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF0TObject;
    // The class name is shared with the source.
    copy->m_className = m_className;
    CloneMembersInto(*copy, map);
    return copy;
}

// ---- AMF0 ECMA array ----

void AMF0ECMAArray::AppendValue(const AMFVarPtr& value) {
    // Empty values are dropped, so the unnamed values never contain a hole.
    if (value)
        m_values.Append(value);
}

void AMF0ECMAArray::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(8);
        // Unnamed values plus named members: 2 unnamed values and 1 member give a count of 3.
        out.WriteUInt32(m_values.GetCount() + m_members.GetCount());
        // Unnamed values are named by their index, as an ECMA array carries them.
        uint32_t index = 0;
        char name[16];
        for (AMFVarWrapper* node : m_values) {
            // The names run "0", "1" and on; a u32 index has at most 10 digits, so the 16-byte
            // buffer always holds it.
            int length = std::snprintf(name, sizeof(name), "%u", index++);
            out.WriteUInt16(uint16_t(length));
            out.Write(name, uint32_t(length));
            EncodeOrNull(out, node->Get());
        }
        EncodeMembers(out);
        out.WriteUInt16(0);
        out.WriteUInt8(9);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Inside AMF3: an array whose dense part is the unnamed values.
        WriteU29(out, std::min<uint32_t>(m_values.GetCount(), kMaxAMF3Length) * 2 + 1);
        // The members come first as the associative part, the byte 1 ends them, then the dense
        // values follow, cut at 2^28 - 1 to match the count written.
        EncodeMembers(out);
        out.WriteUInt8(1);
        uint32_t written = 0;
        for (AMFVarWrapper* node : m_values) {
            if (written++ == kMaxAMF3Length)
                break;
            EncodeOrNull(out, node->Get());
        }
    }
}

void AMF0ECMAArray::Decode(NW::NWIStream& in) {
    if (EncodingOf(in) != AMF_ENCODING_AMF0)
        Fail();
    // The count is only a hint (peers get it wrong); the members run up to 00 00 09.
    ReadU32(in);
    // Decoding fills only the members and leaves the unnamed values as they were, since AMF0 names
    // every entry.
    DecodeMembers(in);
}

AMFVar* AMF0ECMAArray::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF0ECMAArray;
    CloneMembersInto(*copy, map);
    // The unnamed values are shared with the source; only the members are cloned.
    copy->m_values.AppendShared(m_values);
    return copy;
}

// ---- AMF3 array ----

uint32_t AMF3Array::AppendDense(const AMFVarPtr& value) { return m_dense.Append(value); }

// Appends the string as a dense value and returns the new count.
uint32_t AMF3Array::AppendString(const char* text) { return m_dense.Append(NewAMFString(text)); }

void AMF3Array::Encode(NW::NWOStream& out) const {
    if (EncodingOf(out) != AMF_ENCODING_AMF3)
        return;
    // The count is cut to 2^28 - 1 and only that many dense values are written, so the header and
    // the values agree.
    uint32_t count = std::min<uint32_t>(m_dense.GetCount(), kMaxAMF3Length);
    WriteU29(out, count * 2 + 1);
    EncodeMembers(out);
    out.WriteUInt8(1);
    uint32_t written = 0;
    for (AMFVarWrapper* node : m_dense) {
        if (written++ == count)
            break;
        EncodeOrNull(out, node->Get());
    }
}

void AMF3Array::Decode(NW::NWIStream& in) {
    if (EncodingOf(in) != AMF_ENCODING_AMF3)
        Fail();
    // The dense count is read first because it comes before the members in the input; members and
    // dense values are both cleared before they are filled again.
    uint32_t count = ReadInlineLength(in);
    ClearMembers();
    DecodeMembers(in);
    m_dense.Clear();
    // Each value takes at least one byte, so the count never outruns the data by more than a byte.
    for (uint32_t i = 0; i < count; ++i) {
        if (in.Available() == 0)
            Fail();
        AMFVarPtr value = AMF::Decode(in);
        // An empty decoded value fails here, so every dense slot holds a value.
        if (!value)
            Fail();
        m_dense.Append(value);
    }
}

AMFVar* AMF3Array::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF3Array;
    CloneMembersInto(*copy, map);
    copy->m_dense.AppendShared(m_dense);
    return copy;
}

// ---- AMF3 traits and objects ----

void AMF3Traits::SetClassName(const char* name) { m_className = NewAMFString(name); }

void AMF3Traits::AddSealedName(const char* name) { m_sealedNames.Append(NewAMFString(name)); }

int AMF3Traits::FindSealed(const char* name, uint32_t length) const {
    // Returns the name's position among the sealed names, which is also the position of its value
    // in the object's sealed list, or -1 when no name matches.
    int index = 0;
    for (AMFVarWrapper* node : m_sealedNames) {
        auto* text = static_cast<const AMFString*>(node->Get().get());
        if (text && text->Equals(name, length))
            return index;
        ++index;
    }
    return -1;
}

void AMF3Traits::Encode(NW::NWOStream& out) const {
    if (EncodingOf(out) != AMF_ENCODING_AMF3)
        return;
    // Writes only the class name and the sealed names; AMF3Object::Encode writes the U29 with the
    // count and the dynamic flag before them.
    EncodeStringVar(out, m_className, false);
    for (AMFVarWrapper* node : m_sealedNames)
        EncodeStringVar(out, node->Get(), false);
}

// Flags and count of traits arrive in the object's header, so only DecodeHeader can read traits;
// called directly, this decode treats the input as malformed.
void AMF3Traits::Decode(NW::NWIStream&) { Fail(); }

void AMF3Traits::DecodeHeader(NW::NWIStream& in, uint32_t header) {
    // Bit 3 of the header is the dynamic flag and header >> 4 is the sealed count: 0x2B gives
    // dynamic traits with 2 sealed names.
    m_kind = (header & 8) ? kDynamic : kSealed;
    if (DecodeString(in, m_className) == 0 || !m_className)
        Fail();
    m_sealedNames.Clear();
    uint32_t count = header >> 4;
    for (uint32_t i = 0; i < count; ++i) {
        AMFVarPtr name;
        // Each name takes at least one byte, so a count larger than the input fails at the first
        // missing name instead of looping on.
        if (in.Available() == 0 || DecodeString(in, name) == 0 || !name)
            Fail();
        m_sealedNames.Append(name);
    }
}

AMFVar* AMF3Traits::CloneWith(AMFCloneMap&) const {
    auto* copy = new AMF3Traits;
    copy->m_kind = m_kind;
    copy->m_className = m_className;
    // The sealed names are shared; the copy keeps the kind and the class name.
    copy->m_sealedNames.AppendShared(m_sealedNames);
    return copy;
}

AMF3Object::AMF3Object() : m_traits(new AMF3Traits) {}

AMF3Traits* AMF3Object::GetTraits() const { return static_cast<AMF3Traits*>(m_traits.get()); }

AMFVarPtr AMF3Object::GetSealedMember(const char* name, uint32_t length) const {
    AMF3Traits* traits = GetTraits();
    int index = traits ? traits->FindSealed(name, length) : -1;
    // A name that is not sealed, or an object without traits, gives an empty pointer.
    return index < 0 ? AMFVarPtr() : m_sealed.GetValue(uint32_t(index));
}

void AMF3Object::Encode(NW::NWOStream& out) const {
    if (EncodingOf(out) != AMF_ENCODING_AMF3)
        return;
    AMFCodecCtx& ctx = GetCodecCtx(out);
    AMF3Traits* traits = GetTraits();
    // Without traits the object goes out as anonymous dynamic traits with no sealed values.
    bool dynamic = !traits || traits->IsDynamic();
    uint32_t sealedCount = traits ? traits->SealedCount() : 0;
    if (!traits) {
        WriteAnonymousTraits(out, AMFVarPtr());
    } else {
        // Traits already written on this stream are found by pointer and sent as the reference
        // index * 4 + 1, so the traits at index 1 give 5.
        int index = ctx.FindReference(AMFCodecCtx::ENCCLS, ctx.GetCounter(AMFCodecCtx::ENCCLS), traits);
        if (index >= 0) {
            WriteU29(out, uint32_t(index) * 4 + 1);
        } else {
            // Inline traits are the sealed count shifted left by 4, then 11 (dynamic) or 3
            // (sealed): 2 sealed names on dynamic traits give 43. The count is cut at 0x01FFFFFF,
            // the most that 25 bits hold after four flag bits in a U29.
            WriteU29(out, (std::min<uint32_t>(sealedCount, 0x01FFFFFF) << 4) | (dynamic ? 11 : 3));
            // Registered before the names are written, at the current counter, so a later object
            // with the same traits pointer refers to this index.
            ctx.AddReference(AMFCodecCtx::ENCCLS, ctx.GetCounter(AMFCodecCtx::ENCCLS), m_traits);
            traits->Encode(out);
        }
    }
    // Exactly one value per sealed name; missing ones go out as null.
    AMFVarWrapper* node = m_sealed.Front();
    // Walks m_sealed along with the count: missing values are padded with null and extra values
    // are not written.
    for (uint32_t i = 0; i < sealedCount; ++i) {
        EncodeOrNull(out, node ? node->Get() : AMFVarPtr());
        if (node)
            node = m_sealed.NextOf(node);
    }
    // Dynamic members and their end byte 1 follow only for dynamic traits; a sealed object ends
    // after its sealed values.
    if (dynamic) {
        EncodeMembers(out);
        out.WriteUInt8(1);
    }
}

void AMF3Object::Decode(NW::NWIStream& in) {
    AMFCodecCtx& ctx = GetCodecCtx(in);
    if (ctx.GetEncoding() != AMF_ENCODING_AMF3)
        Fail();
    uint32_t header = ReadHeader(in);
    if ((header & 1) == 0)
        Fail();  // object references are resolved by the codec
    // Low bits 01 refer to traits read earlier, at index header >> 2: the header 5 refers to the
    // traits at index 1.
    if ((header & 3) == 1) {
        m_traits = ctx.GetReference(AMFCodecCtx::DECCLS, header >> 2);
        if (!m_traits)
            Fail();
    } else if ((header & 7) == 7) {
        // Externalizable objects carry a body only their class can read; nothing after it is readable.
        Fail();
    } else {
        AMFVarPtr traits(new AMF3Traits);
        static_cast<AMF3Traits*>(traits.get())->DecodeHeader(in, header);
        // Registered as soon as it is read, so a later traits reference to this index finds it.
        ctx.AddReference(AMFCodecCtx::DECCLS, ctx.GetCounter(AMFCodecCtx::DECCLS), traits);
        m_traits = traits;
    }
    AMF3Traits* traits = GetTraits();
    m_sealed.Clear();
    // One value per sealed name, in the names' order, so the indices FindSealed returns line up
    // with m_sealed.
    for (AMFVarWrapper* name = traits->SealedNames().Front(); name; name = traits->SealedNames().NextOf(name)) {
        if (in.Available() == 0)
            Fail();
        m_sealed.Append(AMF::Decode(in));
    }
    ClearMembers();
    // Only dynamic traits have dynamic members after the sealed values.
    if (traits->IsDynamic())
        DecodeMembers(in);
}

AMFVar* AMF3Object::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF3Object;
    // The copy shares the traits and the sealed values with the source; only the dynamic members
    // are cloned through the map.
    copy->m_traits = m_traits;
    copy->m_sealed.AppendShared(m_sealed);
    CloneMembersInto(*copy, map);
    return copy;
}

// ---- AMF0 strict array ----

void AMF0SArray::Encode(NW::NWOStream& out) const {
    uint8_t encoding = EncodingOf(out);
    if (encoding == AMF_ENCODING_AMF0) {
        out.WriteUInt8(10);
        // Marker 10 and a u32 count, then every element, an empty one as null.
        out.WriteUInt32(uint32_t(m_elements.size()));
        for (const AMFVarPtr& element : m_elements)
            EncodeOrNull(out, element);
    } else if (encoding == AMF_ENCODING_AMF3) {
        // Inside AMF3: a dense array (marker and reference are the codec's).
        uint32_t count = std::min<uint32_t>(uint32_t(m_elements.size()), kMaxAMF3Length);
        WriteU29(out, count * 2 + 1);
        // An AMF3 array with no associative part: the byte 1 right after the count ends it at
        // once.
        out.WriteUInt8(1);
        for (uint32_t i = 0; i < count; ++i)
            EncodeOrNull(out, m_elements[i]);
    }
}

void AMF0SArray::Decode(NW::NWIStream& in) {
    if (EncodingOf(in) != AMF_ENCODING_AMF0)
        Fail();
    uint32_t count = ReadU32(in);
    m_elements.clear();
    // The count is the peer's word: every element must be there, and each takes at least a byte.
    for (uint32_t i = 0; i < count; ++i) {
        if (in.Available() == 0)
            Fail();
        m_elements.push_back(AMF::Decode(in));
    }
}

AMFVar* AMF0SArray::CloneWith(AMFCloneMap& map) const {
    auto* copy = new AMF0SArray;
    for (const AMFVarPtr& element : m_elements)
        copy->Append(CloneValue(element, map));
    return copy;
}

// ---- helpers ----

AMFVarPtr NewAMFString(const char* text) { return AMFVarPtr(new AMFString(text)); }
AMFVarPtr NewAMFString(const char* bytes, uint32_t length) { return AMFVarPtr(new AMFString(bytes, length)); }
// NewAMFNumber makes a double, so AMF3 always writes it with marker 5, even for a whole number;
// NewAMFInteger uses marker 4 when the value fits.
AMFVarPtr NewAMFNumber(double value) { return AMFVarPtr(new AMFNumber(false, value)); }
AMFVarPtr NewAMFInteger(int32_t value) { return AMFVarPtr(new AMFNumber(true, value)); }
AMFVarPtr NewAMFBool(bool value) { return AMFVarPtr(new AMFBool(value)); }
AMFVarPtr NewAMFNull() { return AMFVarPtr(new AMFNull); }
AMFVarPtr NewAMFUndefined() { return AMFVarPtr(new AMFUndefined); }

AMFString* AsString(const AMFVarPtr& value) {
    // Type() is checked before the static_cast, so a value of another type gives null rather than
    // a wrong cast.
    return value && value->Type() == AMF_TYPE_STRING ? static_cast<AMFString*>(value.get()) : nullptr;
}
AMFNumber* AsNumber(const AMFVarPtr& value) {
    return value && value->Type() == AMF_TYPE_NUMBER ? static_cast<AMFNumber*>(value.get()) : nullptr;
}
AMFBool* AsBool(const AMFVarPtr& value) {
    return value && value->Type() == AMF_TYPE_BOOL ? static_cast<AMFBool*>(value.get()) : nullptr;
}
// dynamic_cast also accepts classes derived from the named one, unlike the Type() tests.
AMFTable* AsTable(const AMFVarPtr& value) { return dynamic_cast<AMFTable*>(value.get()); }
AMF0Object* AsObject(const AMFVarPtr& value) { return dynamic_cast<AMF0Object*>(value.get()); }
AMF0Object* AsAnonymousObject(const AMFVarPtr& value) {
    // A value whose Type() differs gives null even if it derives from AMF0Object, which AsObject
    // would accept.
    return value && value->Type() == AMF_TYPE_OBJECT ? static_cast<AMF0Object*>(value.get()) : nullptr;
}
AMF0ECMAArray* AsECMAArray(const AMFVarPtr& value) { return dynamic_cast<AMF0ECMAArray*>(value.get()); }
AMF3Array* AsAMF3Array(const AMFVarPtr& value) { return dynamic_cast<AMF3Array*>(value.get()); }
AMF3Object* AsAMF3Object(const AMFVarPtr& value) { return dynamic_cast<AMF3Object*>(value.get()); }
AMF0SArray* AsStrictArray(const AMFVarPtr& value) { return dynamic_cast<AMF0SArray*>(value.get()); }
AMF3ByteArray* AsByteArray(const AMFVarPtr& value) { return dynamic_cast<AMF3ByteArray*>(value.get()); }

}  // namespace AMF
