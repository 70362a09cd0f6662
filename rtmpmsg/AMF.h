#pragma once
// AMF values: every AMF0 and AMF3 value that crosses an RTMP connection (command arguments, metadata,
// status objects) is a tree of AMFVar objects reached through NWSharedPtr<AMFVar>; an empty pointer is
// "no value". Each class encodes and decodes its own body for the encoding held by the stream's codec
// context (rtmpmsg/AMFCodec.h); marker dispatch, references and the AVM+ switch are the codec's.
//
// Decoding throws the bare integer -1 (AMF_DECODE_ERROR) on malformed input; the caller of the message
// decode catches it.
#include <cstdint>
#include <vector>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWSharedPtr.h"
#include "NW/NWString.h"

namespace NW {
class NWIStream;
class NWOStream;
}  // namespace NW

namespace AMF {

class AMFVar;
class AMF3Traits;
class AMFCloneMap;
using AMFVarPtr = NW::NWSharedPtr<AMFVar>;

// Encodings (the context's encoding byte).
enum : uint8_t {
    AMF_ENCODING_AMF0 = 0,
    AMF_ENCODING_AMF3 = 3,
};

// Thrown as a bare int by every decode that cannot go on.
constexpr int AMF_DECODE_ERROR = -1;

// Type() identifiers. AMF0SArray and AMF3Object both answer 10; RequiredEncoding() tells them apart.
enum : uint8_t {
    AMF_TYPE_OBJECT = 3,        // AMF0Object
    AMF_TYPE_AMF3_XMLDOC = 7,   // AMF3XmlDoc
    AMF_TYPE_ECMA_ARRAY = 8,    // AMF0ECMAArray
    AMF_TYPE_AMF3_ARRAY = 9,    // AMF3Array
    AMF_TYPE_AMF3_OBJECT = 10,  // AMF3Object
    AMF_TYPE_STRICT_ARRAY = 10, // AMF0SArray
    AMF_TYPE_AMF3_XML = 11,     // AMF3Xml
    AMF_TYPE_BYTE_ARRAY = 12,   // AMF3ByteArray
    AMF_TYPE_UNSUPPORTED = 13,  // AMF0Unsupported
    AMF_TYPE_XMLDOC = 15,       // AMF0XmlDoc
    AMF_TYPE_TYPED_OBJECT = 16, // AMF0TObject
    AMF_TYPE_AVMPLUS = 17,      // AMFAVMPlus
    AMF_TYPE_UNDEFINED = 32,
    AMF_TYPE_NULL = 33,
    AMF_TYPE_BOOL = 34,
    AMF_TYPE_NUMBER = 35,
    AMF_TYPE_DATE = 36,
    AMF_TYPE_STRING = 37,
    AMF_TYPE_NEW_AMF3_ARRAY = 39,   // CreateVar only: an AMF3Array in either encoding
    AMF_TYPE_NEW_AMF3_OBJECT = 40,  // CreateVar only: an AMF3Object in either encoding
    AMF_TYPE_TABLE_ENTRY = 49,
    AMF_TYPE_TRAITS = 51,
};

// Conversions of numbers that came from the network: NaN gives 0, values out of range saturate, and
// the rest are truncated toward zero.
int32_t AMFDoubleToInt32(double value);
uint32_t AMFDoubleToUInt32(double value);
int64_t AMFDoubleToInt64(double value);

class AMFVar {
public:
    AMFVar() = default;
    AMFVar(const AMFVar&) = delete;
    AMFVar& operator=(const AMFVar&) = delete;
    virtual ~AMFVar();

    virtual uint8_t Type() const = 0;
    // Writes the value for the stream's current encoding (see each class).
    virtual void Encode(NW::NWOStream& out) const = 0;
    // Reads the body that follows the marker.
    virtual void Decode(NW::NWIStream& in) = 0;
    // A copy from the class's pool. Values that occur several times in the tree occur once in the copy.
    virtual AMFVar* Clone() const;
    // 3 for the classes that only AMF3 can carry (an AMF0 stream needs the AVM+ marker before them).
    virtual uint8_t RequiredEncoding() const { return AMF_ENCODING_AMF0; }

    // Clone through a map of values already copied in the same clone.
    virtual AMFVar* CloneWith(AMFCloneMap& map) const = 0;

    bool IsAMF3Object() const { return Type() == AMF_TYPE_AMF3_OBJECT && RequiredEncoding() == AMF_ENCODING_AMF3; }
    bool IsStrictArray() const { return Type() == AMF_TYPE_STRICT_ARRAY && RequiredEncoding() == AMF_ENCODING_AMF0; }
};

// The clone of value within one clone operation (shared values stay shared); empty for empty.
AMFVarPtr CloneValue(const AMFVarPtr& value, AMFCloneMap& map);
// A deep copy of value as a new shared pointer (empty for empty).
AMFVarPtr CloneValue(const AMFVarPtr& value);

class AMFUndefined : public AMFVar {
    NW_FIXED_ALLOC(AMFUndefined, "AMFUndefined", 16)
public:
    uint8_t Type() const override { return AMF_TYPE_UNDEFINED; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream&) override {}
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMFUndefined; }
};

// The AMF0 "unsupported" marker (0D): a value of its own, without a body. AMF3 has no such marker:
// there it is written as undefined.
class AMF0Unsupported : public AMFVar {
    NW_FIXED_ALLOC(AMF0Unsupported, "AMF0Unsupported", 16)
public:
    uint8_t Type() const override { return AMF_TYPE_UNSUPPORTED; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream&) override {}
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMF0Unsupported; }
};

class AMFNull : public AMFVar {
    NW_FIXED_ALLOC(AMFNull, "AMFNull", 16)
public:
    uint8_t Type() const override { return AMF_TYPE_NULL; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream&) override {}
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMFNull; }
};

class AMFBool : public AMFVar {
    NW_FIXED_ALLOC(AMFBool, "AMFBool", 16)
public:
    explicit AMFBool(bool value = false) : m_value(value ? 1 : 0) {}

    bool GetValue() const { return m_value != 0; }
    void SetValue(bool value) { m_value = value ? 1 : 0; }

    uint8_t Type() const override { return AMF_TYPE_BOOL; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMFBool(GetValue()); }

private:
    uint8_t m_value;
};

// A double, or a signed 32-bit integer when the integer flag is set.
class AMFNumber : public AMFVar {
    NW_FIXED_ALLOC(AMFNumber, "AMFNumber", 16)
public:
    // The smallest and largest integers that AMF3 carries as an integer (29 bits, signed).
    static constexpr int32_t kAMF3IntMin = -(1 << 28);
    static constexpr int32_t kAMF3IntMax = (1 << 28) - 1;

    AMFNumber() : m_double(0.0), m_isInteger(0) {}
    AMFNumber(bool isInteger, int32_t value);
    // With the integer flag the double is converted (checked) into the integer.
    AMFNumber(bool isInteger, double value);

    bool IsInteger() const { return m_isInteger != 0; }
    // The value as a double (an integer keeps its sign).
    double GetDouble() const { return m_isInteger ? double(m_integer) : m_double; }
    // The value as an integer (checked conversion of a double).
    int32_t GetInteger() const { return m_isInteger ? m_integer : AMFDoubleToInt32(m_double); }
    uint32_t ToUInt32() const { return m_isInteger ? uint32_t(m_integer) : AMFDoubleToUInt32(m_double); }
    int64_t ToInt64() const { return m_isInteger ? int64_t(m_integer) : AMFDoubleToInt64(m_double); }
    void SetDouble(double value) {
        m_double = value;
        m_isInteger = 0;
    }
    void SetInteger(int32_t value) {
        m_integer = value;
        m_isInteger = 1;
    }

    uint8_t Type() const override { return AMF_TYPE_NUMBER; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap&) const override;

private:
    union {
        double m_double;
        int32_t m_integer;
    };
    uint32_t m_isInteger;
};

// Milliseconds since 1970.
class AMFDate : public AMFVar {
    NW_FIXED_ALLOC(AMFDate, "AMFDate", 16)
public:
    explicit AMFDate(double time = 0.0) : m_time(time) {}

    double GetTime() const { return m_time; }
    void SetTime(double time) { m_time = time; }

    uint8_t Type() const override { return AMF_TYPE_DATE; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMFDate(m_time); }

private:
    double m_time;
};

// Bytes (UTF-8 by convention); may hold zero bytes.
class AMFString : public AMFVar {
    NW_FIXED_ALLOC(AMFString, "AMFString", 16)
public:
    AMFString() = default;
    explicit AMFString(const char* text);
    AMFString(const char* bytes, uint32_t length);

    const NW::NWPString& GetText() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    uint32_t length() const { return m_text.length(); }
    void SetText(const char* bytes, uint32_t length);
    void SetText(const char* text);
    // Byte-wise comparison with a C string.
    bool Equals(const char* text) const;
    bool Equals(const char* bytes, uint32_t length) const;

    uint8_t Type() const override { return AMF_TYPE_STRING; }
    // AMF0: marker 2 and a u16 length up to 65534 bytes, marker 12 and a u32 length beyond.
    // AMF3: marker 6, U29 (length * 2 + 1) and the bytes (the codec writes strings with references).
    void Encode(NW::NWOStream& out) const override;
    // AMF0 reads a u16 length (the codec switches to u32 for long strings); AMF3 a U29 header.
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap&) const override;

    // AMF0 decode of a long string (u32 length).
    void DecodeLong(NW::NWIStream& in);

protected:
    // Reads length bytes into the text; throws when fewer are left.
    void ReadBytes(NW::NWIStream& in, uint64_t length);
    void EncodeXml(NW::NWOStream& out) const;
    void DecodeXml(NW::NWIStream& in);

    NW::NWPString m_text;
};

// XML document: AMF0 marker 15 with a u32 length; in AMF3 marker 7.
class AMF0XmlDoc : public AMFString {
    NW_FIXED_ALLOC(AMF0XmlDoc, "AMF0XmlDoc", 16)
public:
    AMF0XmlDoc() = default;
    explicit AMF0XmlDoc(const char* text) : AMFString(text) {}
    uint8_t Type() const override { return AMF_TYPE_XMLDOC; }
    void Encode(NW::NWOStream& out) const override { EncodeXml(out); }
    void Decode(NW::NWIStream& in) override { DecodeXml(in); }
    AMFVar* CloneWith(AMFCloneMap&) const override;
};

// AMF3 XML document (marker 7); written to an AMF0 stream as an AMF0 XML document.
class AMF3XmlDoc : public AMFString {
    NW_FIXED_ALLOC(AMF3XmlDoc, "AMF3XmlDoc", 16)
public:
    AMF3XmlDoc() = default;
    explicit AMF3XmlDoc(const char* text) : AMFString(text) {}
    uint8_t Type() const override { return AMF_TYPE_AMF3_XMLDOC; }
    void Encode(NW::NWOStream& out) const override { EncodeXml(out); }
    void Decode(NW::NWIStream& in) override { DecodeXml(in); }
    AMFVar* CloneWith(AMFCloneMap&) const override;
};

// AMF3 XML (marker 11); written to an AMF0 stream as an AMF0 XML document.
class AMF3Xml : public AMFString {
    NW_FIXED_ALLOC(AMF3Xml, "AMF3Xml", 64)
public:
    AMF3Xml() = default;
    explicit AMF3Xml(const char* text) : AMFString(text) {}
    uint8_t Type() const override { return AMF_TYPE_AMF3_XML; }
    void Encode(NW::NWOStream& out) const override { EncodeXml(out); }
    void Decode(NW::NWIStream& in) override { DecodeXml(in); }
    AMFVar* CloneWith(AMFCloneMap&) const override;
};

// The AVM+ switch marker as a value: byte 17 in AMF0, nothing in AMF3.
class AMFAVMPlus : public AMFVar {
    NW_FIXED_ALLOC(AMFAVMPlus, "AMFAVMPlus", 16)
public:
    uint8_t Type() const override { return AMF_TYPE_AVMPLUS; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream&) override {}
    AMFVar* CloneWith(AMFCloneMap&) const override { return new AMFAVMPlus; }
};

class AMF3ByteArray : public AMFVar {
    NW_FIXED_ALLOC(AMF3ByteArray, "AMF3ByteArray", 64)
public:
    AMF3ByteArray() = default;

    void Append(const void* bytes, uint32_t length) { m_bytes.Write(bytes, length); }
    NW::NWBuffer& GetBuffer() { return m_bytes; }
    const NW::NWBuffer& GetBuffer() const { return m_bytes; }
    uint32_t Length() const { return m_bytes.GetSize(); }

    uint8_t Type() const override { return AMF_TYPE_BYTE_ARRAY; }
    uint8_t RequiredEncoding() const override { return AMF_ENCODING_AMF3; }
    // AMF3 body: U29 (length * 2 + 1) and the bytes (marker and reference are the codec's).
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap&) const override;

private:
    NW::NWBuffer m_bytes;
};

// A node of an intrusive list holding one shared value.
class AMFVarWrapper : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(AMFVarWrapper, "AMFVarWrapper", 16)
public:
    AMFVarWrapper() = default;
    explicit AMFVarWrapper(const AMFVarPtr& value) : m_value(value) {}
    // Holds a new value made by the codec's CreateVar (empty when the type gives none).
    AMFVarWrapper(uint8_t type, bool isAMF3);
    ~AMFVarWrapper() override;

    // The held value's Type(), 0 when empty.
    virtual uint8_t Type() const;
    // Codec encode of the held value.
    virtual void Encode(NW::NWOStream& out) const;
    // Codec decode into the held value.
    virtual void Decode(NW::NWIStream& in);
    // A new wrapper sharing the value.
    virtual AMFVarWrapper* Clone() const;

    const AMFVarPtr& Get() const { return m_value; }
    void Set(const AMFVarPtr& value) { m_value = value; }

protected:
    AMFVarPtr m_value;
};

// A list that owns its wrappers: clearing or destroying it deletes them (each releases its value).
class AMFVarWrapperList : public NW::TNodeList<AMFVarWrapper> {
public:
    AMFVarWrapperList() = default;
    ~AMFVarWrapperList() override;

    void Clear();
    // Appends a new wrapper of value (empty values too); returns the new count.
    uint32_t Append(const AMFVarPtr& value);
    // The value at index, empty when out of range.
    AMFVarPtr GetValue(uint32_t index) const;
    // Removes the first wrapper and returns its value (empty when the list is empty).
    AMFVarPtr PopFrontValue();
    // Appends new wrappers sharing the values of other.
    void AppendShared(const AMFVarWrapperList& other);
};

// A named member: a shared AMFString name and a shared value.
class AMFTableEntry : public AMFVarWrapper {
    NW_FIXED_ALLOC(AMFTableEntry, "AMFTableEntry", 16)
public:
    AMFTableEntry() = default;
    AMFTableEntry(const AMFVarPtr& name, const AMFVarPtr& value) : AMFVarWrapper(value), m_name(name) {}

    const AMFVarPtr& GetName() const { return m_name; }
    const AMFVarPtr& GetValue() const { return m_value; }
    void SetValue(const AMFVarPtr& value) { m_value = value; }
    // The name's bytes ("" when the entry has no name).
    const char* NameText() const;
    uint32_t NameLength() const;
    bool NameEquals(const char* name, uint32_t length) const;

    uint8_t Type() const override { return AMF_TYPE_TABLE_ENTRY; }
    // The name as a string without marker, then the value by the codec (empty is written as null).
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    // A new entry with the same name and a copy of the value.
    AMFVarWrapper* Clone() const override;
    AMFTableEntry* CloneWith(AMFCloneMap& map) const;

private:
    AMFVarPtr m_name;
};

// Members in insertion order.
class AMFTable : public AMFVar {
public:
    AMFTable() = default;
    ~AMFTable() override;

    // The value of the first member with exactly this name, or empty.
    AMFVarPtr GetMember(const char* name) const;
    AMFVarPtr GetMember(const char* name, uint32_t length) const;
    // The first member with that name gets value; otherwise a new member goes last.
    void SetMember(const char* name, const AMFVarPtr& value);
    void SetMember(const char* name, uint32_t length, const AMFVarPtr& value);
    void SetBool(const char* name, bool value);
    void SetNumber(const char* name, double value);
    void SetString(const char* name, const char* text);
    // Appends a member without looking for the name (the decoders keep every member they read).
    void AppendMember(const AMFVarPtr& name, const AMFVarPtr& value);
    void ClearMembers();

    // for (e = MembersBegin(); e != MembersEnd(); e = NextMember(e))
    AMFTableEntry* MembersBegin() const { return m_members.Front(); }
    AMFTableEntry* MembersEnd() const { return nullptr; }
    AMFTableEntry* NextMember(const AMFTableEntry* entry) const { return m_members.NextOf(entry); }
    uint32_t MemberCount() const { return m_members.GetCount(); }
    const NW::TNodeList<AMFTableEntry>& Members() const { return m_members; }

protected:
    // Members of a sealed AMF3 object are found by name too.
    virtual AMFVarPtr GetSealedMember(const char*, uint32_t) const { return AMFVarPtr(); }
    // Entries, without any end marker.
    void EncodeMembers(NW::NWOStream& out) const;
    // Entries up to the end marker (AMF0 00 00 09, AMF3 the empty name 01), which is consumed. Data that
    // ends first ends the members without error.
    void DecodeMembers(NW::NWIStream& in);
    void CloneMembersInto(AMFTable& target, AMFCloneMap& map) const;

    NW::TNodeList<AMFTableEntry> m_members;
};

// AMF0 anonymous object: 03, members, 00 00 09. Inside AMF3 it goes as an anonymous dynamic object.
class AMF0Object : public AMFTable {
    NW_FIXED_ALLOC(AMF0Object, "AMF0Object", 16)
public:
    uint8_t Type() const override { return AMF_TYPE_OBJECT; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;
};

// AMF0 typed object: 10 (hex), class name, members, 00 00 09.
class AMF0TObject : public AMF0Object {
    NW_FIXED_ALLOC(AMF0TObject, "AMF0TObject", 16)
public:
    const AMFVarPtr& GetClassName() const { return m_className; }
    void SetClassName(const char* name);

    uint8_t Type() const override { return AMF_TYPE_TYPED_OBJECT; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;

private:
    AMFVarPtr m_className;
};

// AMF0 ECMA array: 08, u32 member count, named members, 00 00 09. Unnamed values (AppendValue) are
// written as members named by their index ("0", "1" ...) before the named ones, as peers expect; a
// decoded array holds every member by name.
class AMF0ECMAArray : public AMFTable {
    NW_FIXED_ALLOC(AMF0ECMAArray, "AMF0ECMAArray", 16)
public:
    // Appends a non-empty value to the unnamed values (empty is ignored).
    void AppendValue(const AMFVarPtr& value);
    const AMFVarWrapperList& Values() const { return m_values; }
    uint32_t ValueCount() const { return m_values.GetCount(); }

    uint8_t Type() const override { return AMF_TYPE_ECMA_ARRAY; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;

private:
    AMFVarWrapperList m_values;
};

// AMF3 array: associative members and a dense part.
class AMF3Array : public AMFTable {
    NW_FIXED_ALLOC(AMF3Array, "AMF3Array", 16)
public:
    // Returns the new dense count.
    uint32_t AppendDense(const AMFVarPtr& value);
    uint32_t AppendString(const char* text);
    AMFVarPtr GetDense(uint32_t index) const { return m_dense.GetValue(index); }
    AMFVarPtr PopFront() { return m_dense.PopFrontValue(); }
    uint32_t DenseCount() const { return m_dense.GetCount(); }
    const AMFVarWrapperList& Dense() const { return m_dense; }

    uint8_t Type() const override { return AMF_TYPE_AMF3_ARRAY; }
    uint8_t RequiredEncoding() const override { return AMF_ENCODING_AMF3; }
    // AMF3 body: U29 (dense count * 2 + 1), associative members, 01, dense values.
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;

private:
    AMFVarWrapperList m_dense;
};

// Traits of AMF3 objects: dynamic or sealed, a class name and the sealed member names.
class AMF3Traits : public AMFVar {
    NW_FIXED_ALLOC(AMF3Traits, "AMF3Traits", 128)
public:
    enum : int32_t { kSealed = 2, kDynamic = 3 };

    AMF3Traits() : m_kind(kDynamic) {}

    bool IsDynamic() const { return m_kind == kDynamic; }
    void SetDynamic(bool dynamic) { m_kind = dynamic ? kDynamic : kSealed; }
    int32_t GetKind() const { return m_kind; }
    // The class name (an AMFString; empty pointer or empty text for anonymous objects).
    const AMFVarPtr& GetClassName() const { return m_className; }
    void SetClassName(const AMFVarPtr& name) { m_className = name; }
    void SetClassName(const char* name);
    void AddSealedName(const char* name);
    void AddSealedName(const AMFVarPtr& name) { m_sealedNames.Append(name); }
    uint32_t SealedCount() const { return m_sealedNames.GetCount(); }
    const AMFVarWrapperList& SealedNames() const { return m_sealedNames; }
    // Index of the sealed member with this name, or -1.
    int FindSealed(const char* name, uint32_t length) const;

    uint8_t Type() const override { return AMF_TYPE_TRAITS; }
    // AMF3: the class name, then each sealed name (strings without marker, with references).
    void Encode(NW::NWOStream& out) const override;
    // Traits are read only through DecodeHeader.
    void Decode(NW::NWIStream& in) override;
    // Reads the inline traits announced by the object header h.
    virtual void DecodeHeader(NW::NWIStream& in, uint32_t header);
    AMFVar* CloneWith(AMFCloneMap& map) const override;

private:
    int32_t m_kind;
    AMFVarPtr m_className;
    AMFVarWrapperList m_sealedNames;
};

// AMF3 object: traits, sealed values in the order of the traits' names, dynamic members.
class AMF3Object : public AMFTable {
    NW_FIXED_ALLOC(AMF3Object, "AMF3Object", 16)
public:
    // A new object has fresh dynamic traits.
    AMF3Object();

    AMF3Traits* GetTraits() const;
    const AMFVarPtr& GetTraitsPtr() const { return m_traits; }
    // traits must hold an AMF3Traits.
    void SetTraits(const AMFVarPtr& traits) { m_traits = traits; }
    const AMFVarWrapperList& SealedValues() const { return m_sealed; }
    void AppendSealedValue(const AMFVarPtr& value) { m_sealed.Append(value); }

    uint8_t Type() const override { return AMF_TYPE_AMF3_OBJECT; }
    uint8_t RequiredEncoding() const override { return AMF_ENCODING_AMF3; }
    // AMF3 body: traits header, sealed values, and for dynamic traits the members and 01.
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;

protected:
    AMFVarPtr GetSealedMember(const char* name, uint32_t length) const override;

private:
    AMFVarPtr m_traits;
    AMFVarWrapperList m_sealed;
};

// AMF0 strict array: 0A (hex), u32 count, that many values. Inside AMF3 it goes as a dense array.
class AMF0SArray : public AMFVar {
    NW_FIXED_ALLOC(AMF0SArray, "AMF0SArray", 16)
public:
    AMF0SArray() { m_elements.reserve(4); }

    void Append(const AMFVarPtr& value) { m_elements.push_back(value); }
    uint32_t Count() const { return uint32_t(m_elements.size()); }
    AMFVarPtr At(uint32_t index) const { return index < m_elements.size() ? m_elements[index] : AMFVarPtr(); }

    uint8_t Type() const override { return AMF_TYPE_STRICT_ARRAY; }
    void Encode(NW::NWOStream& out) const override;
    void Decode(NW::NWIStream& in) override;
    AMFVar* CloneWith(AMFCloneMap& map) const override;

private:
    std::vector<AMFVarPtr> m_elements;
};

// Convenience for building values.
AMFVarPtr NewAMFString(const char* text);
AMFVarPtr NewAMFString(const char* bytes, uint32_t length);
AMFVarPtr NewAMFNumber(double value);
AMFVarPtr NewAMFInteger(int32_t value);
AMFVarPtr NewAMFBool(bool value);
AMFVarPtr NewAMFNull();
AMFVarPtr NewAMFUndefined();

// Typed views of a shared value: null when the value is empty or of another class.
AMFString* AsString(const AMFVarPtr& value);  // AMFString proper (Type 37), not the XML classes
AMFNumber* AsNumber(const AMFVarPtr& value);
AMFBool* AsBool(const AMFVarPtr& value);
AMFTable* AsTable(const AMFVarPtr& value);   // any table: AMF0 object, typed object, ECMA, AMF3 array/object
AMF0Object* AsObject(const AMFVarPtr& value);  // AMF0Object or AMF0TObject
// The anonymous AMF0 object only (Type 3: not a typed object), the form of a command's object argument.
AMF0Object* AsAnonymousObject(const AMFVarPtr& value);
AMF0ECMAArray* AsECMAArray(const AMFVarPtr& value);
AMF3Array* AsAMF3Array(const AMFVarPtr& value);
AMF3Object* AsAMF3Object(const AMFVarPtr& value);
AMF0SArray* AsStrictArray(const AMFVarPtr& value);
AMF3ByteArray* AsByteArray(const AMFVarPtr& value);

}  // namespace AMF
