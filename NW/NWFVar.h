#pragma once
// NWFVar: the base library's dynamic value. Type numbers are the AMF3 markers; the binary form is built
// from the same markers and the AMF3 29-bit integer coding. A container owns everything under it.
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWStream.h"
#include "NW/NWString.h"

namespace NW {

enum : uint8_t {
    NWF_UNDEFINED = 0,
    NWF_NULL = 1,
    NWF_FALSE = 2,
    NWF_TRUE = 3,
    NWF_INT = 4,
    NWF_DOUBLE = 5,
    NWF_STRING = 6,
    NWF_XMLDOC = 7,
    NWF_DATE = 8,
    NWF_ARRAY = 9,
    NWF_OBJECT = 10,
    NWF_XML = 11,
    NWF_BYTEARRAY = 12,
    NWF_TABLEENTRY = 32,
};

// The byte that closes a table's entries in the binary form.
constexpr uint8_t NWF_END_OF_TABLE = 1;

class NWFVar : public NWNodeList::Node {
public:
    NWFVar() = default;
    ~NWFVar() override = default;

    virtual uint8_t GetType() const = 0;
    // The value's own binary form (its type byte is written by the container).
    virtual void Write(NWOStream& out) const = 0;
    virtual void Read(NWIStream& in) = 0;
    // A new, independent deep copy; null when memory ran out.
    virtual NWFVar* Clone() const = 0;

    // An empty value of types 0 to 12, null for any other type.
    static NWFVar* Create(int type);

    bool IsTable() const { return GetType() == NWF_ARRAY || GetType() == NWF_OBJECT; }
};

class NWFUndefined : public NWFVar {
    NW_FIXED_ALLOC(NWFUndefined, "NWFUndefined", 8)
public:
    uint8_t GetType() const override { return NWF_UNDEFINED; }
    void Write(NWOStream&) const override {}
    void Read(NWIStream&) override {}
    NWFVar* Clone() const override;
};

class NWFNull : public NWFVar {
    NW_FIXED_ALLOC(NWFNull, "NWFNull", 64)
public:
    uint8_t GetType() const override { return NWF_NULL; }
    void Write(NWOStream&) const override {}
    void Read(NWIStream&) override {}
    NWFVar* Clone() const override;
};

class NWFFalse : public NWFVar {
    NW_FIXED_ALLOC(NWFFalse, "NWFFalse", 64)
public:
    uint8_t GetType() const override { return NWF_FALSE; }
    void Write(NWOStream&) const override {}
    void Read(NWIStream&) override {}
    NWFVar* Clone() const override;
};

class NWFTrue : public NWFVar {
    NW_FIXED_ALLOC(NWFTrue, "NWFTrue", 64)
public:
    uint8_t GetType() const override { return NWF_TRUE; }
    void Write(NWOStream&) const override {}
    void Read(NWIStream&) override {}
    NWFVar* Clone() const override;
};

// Values above 0x0FFFFFFF do not fit the 29-bit coding: they report type 5 and travel as a double.
class NWFInt : public NWFVar {
    NW_FIXED_ALLOC(NWFInt, "NWFInt", 64)
public:
    explicit NWFInt(uint32_t value = 0) : m_value(value) {}
    uint8_t GetType() const override { return m_value <= 0x0FFFFFFF ? NWF_INT : NWF_DOUBLE; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    uint32_t m_value;
};

class NWFDouble : public NWFVar {
    NW_FIXED_ALLOC(NWFDouble, "NWFDouble", 64)
public:
    explicit NWFDouble(double value = 0) : m_value(value) {}
    uint8_t GetType() const override { return NWF_DOUBLE; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    double m_value;
};

class NWFString : public NWFVar {
    NW_FIXED_ALLOC(NWFString, "NWFString", 64)
public:
    NWFString() = default;
    explicit NWFString(const char* text, uint32_t n = 0) : m_value(text, n) {}
    uint8_t GetType() const override { return NWF_STRING; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    const char* c_str() const { return m_value.c_str(); }

    // Its own text: copies of a variant never share one.
    NWPString m_value;
};

class NWFXmlDoc : public NWFString {
    NW_FIXED_ALLOC(NWFXmlDoc, "NWFXmlDoc", 64)
public:
    using NWFString::NWFString;
    uint8_t GetType() const override { return NWF_XMLDOC; }
    NWFVar* Clone() const override;
};

class NWFXml : public NWFString {
    NW_FIXED_ALLOC(NWFXml, "NWFXml", 64)
public:
    using NWFString::NWFString;
    uint8_t GetType() const override { return NWF_XML; }
    NWFVar* Clone() const override;
};

class NWFDate : public NWFVar {
    NW_FIXED_ALLOC(NWFDate, "NWFDate", 64)
public:
    NWFDate(int32_t zone = 0, double time = 0) : m_zone(zone), m_time(time) {}
    uint8_t GetType() const override { return NWF_DATE; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    int32_t m_zone;
    double m_time;
};

class NWFByteArray : public NWFVar {
    NW_FIXED_ALLOC(NWFByteArray, "NWFByteArray", 64)
public:
    uint8_t GetType() const override { return NWF_BYTEARRAY; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    NWBuffer m_buffer;
};

// A named member of a table; owns its value (which may be null).
class NWFTableEntry : public NWFVar {
    NW_FIXED_ALLOC(NWFTableEntry, "NWFTableEntry", 64)
public:
    NWFTableEntry() = default;
    NWFTableEntry(const NWPString& name, NWFVar* value) : m_name(name), m_value(value) {}
    ~NWFTableEntry() override;

    uint8_t GetType() const override { return NWF_TABLEENTRY; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    // Deletes the old value.
    void SetValue(NWFVar* value);

    NWPString m_name;
    NWFVar* m_value = nullptr;
};

using NWFTableCompare = int (*)(const NWFTableEntry* a, const NWFTableEntry* b);

// The associative part shared by arrays and objects, in insertion order.
class NWFTable : public NWFVar {
public:
    NWFTable() = default;
    ~NWFTable() override;

    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;

    // The value of the first entry with exactly this name, or null.
    NWFVar* Get(const char* name) const;
    // Replaces (deleting the old value) or appends; the table takes value. Returns value.
    NWFVar* Set(const char* name, NWFVar* value);
    NWFVar* SetDouble(const char* name, double number);
    // Removes and deletes the entry; false when there is none.
    bool Remove(const char* name);
    void ClearEntries();

    // for (NWFTableEntry* e = t.Begin(); e != t.End(); e = t.Next(e)), or range-for over Entries().
    NWFTableEntry* Begin() const { return m_entries.Front(); }
    NWFTableEntry* Next(const NWFTableEntry* entry) const { return m_entries.NextOf(entry); }
    NWFTableEntry* End() const { return nullptr; }
    uint32_t GetEntryCount() const { return m_entries.GetCount(); }
    const TNodeList<NWFTableEntry>& Entries() const { return m_entries; }

    // Reorders the entries; cmp answers < 0, 0, > 0 as for qsort.
    void Sort(NWFTableCompare cmp);

protected:
    void WriteEntries(NWOStream& out) const;
    void ReadEntries(NWIStream& in);
    bool CloneEntriesInto(NWFTable* target) const;

    TNodeList<NWFTableEntry> m_entries;
};

class NWFObject : public NWFTable {
    NW_FIXED_ALLOC(NWFObject, "NWFObject", 8)
public:
    uint8_t GetType() const override { return NWF_OBJECT; }
    NWFVar* Clone() const override;
};

// An associative part plus a dense part.
class NWFArray : public NWFTable {
    NW_FIXED_ALLOC(NWFArray, "NWFArray", 8)
public:
    ~NWFArray() override;

    uint8_t GetType() const override { return NWF_ARRAY; }
    void Write(NWOStream& out) const override;
    void Read(NWIStream& in) override;
    NWFVar* Clone() const override;

    // Takes value; returns the dense count.
    uint32_t Push(NWFVar* value);
    uint32_t PushString(const char* text);
    uint32_t GetLength() const { return m_dense.GetCount(); }
    NWFVar* At(uint32_t index) const { return m_dense.At(index); }
    // The last dense value, now the caller's; null when empty.
    NWFVar* Pop() { return m_dense.PopBack(); }
    void ClearDense();
    const TNodeList<NWFVar>& Dense() const { return m_dense; }

private:
    TNodeList<NWFVar> m_dense;
};

// AMF3 29-bit integers (the value is reduced to its low 29 bits).
uint32_t NWWriteU29(NWOStream& out, uint32_t value);
// Returns the bytes read, 0 when the stream ran out. A four-byte value with bit 28 set is sign-extended.
uint32_t NWReadU29(NWIStream& in, int32_t& value);
// A U29 length and that many bytes into s (replacing its text). Returns the length, 0 when fewer bytes
// are left than the length.
uint32_t NWReadString(NWIStream& in, NWPString& s);

// Writes a type byte and the value's binary form (null is written as NWF_NULL). False, with nothing
// written, for a value that nests tables more than 256 deep: the reader would refuse it.
bool NWWriteVar(NWOStream& out, const NWFVar* value);
// Reads a type byte and the value after it; null for an unknown type, an empty stream or a value that
// nests tables more than 256 deep.
NWFVar* NWReadVar(NWIStream& in);

}  // namespace NW
