/*
 * Serializes, parses and deep-copies the dynamic value tree. NWWriteVar and NWReadVar put a type
 * byte before each value, Create builds an empty value for a type byte, and each type's Write and
 * Read handle only its body. Tables write named entries closed by the end-of-table byte, and
 * arrays add a dense count and dense values. Reads share thread-local depth state: once nesting
 * passes the limit, every open ReadEntries loop stops and the outermost NWReadVar deletes the
 * whole value. Clone methods return null when memory runs out and delete any partial copy.
 */
#include "NW/NWFVar.h"

#include <algorithm>
#include <new>
#include <vector>

namespace NW {

NW_FIXED_ALLOC_REGISTER(NWFUndefined);
NW_FIXED_ALLOC_REGISTER(NWFNull);
NW_FIXED_ALLOC_REGISTER(NWFFalse);
NW_FIXED_ALLOC_REGISTER(NWFTrue);
NW_FIXED_ALLOC_REGISTER(NWFInt);
NW_FIXED_ALLOC_REGISTER(NWFDouble);
NW_FIXED_ALLOC_REGISTER(NWFString);
NW_FIXED_ALLOC_REGISTER(NWFXmlDoc);
NW_FIXED_ALLOC_REGISTER(NWFDate);
NW_FIXED_ALLOC_REGISTER(NWFTableEntry);
NW_FIXED_ALLOC_REGISTER(NWFArray);
NW_FIXED_ALLOC_REGISTER(NWFObject);
NW_FIXED_ALLOC_REGISTER(NWFXml);
NW_FIXED_ALLOC_REGISTER(NWFByteArray);

namespace {

// Nesting allowed when reading tables: a hostile stream of nested containers must not exhaust the stack.
// A value nested deeper fails the whole read: stopping at the limit alone would leave the deep value's
// bytes for its parents to take as entries of their own.
constexpr int kMaxReadDepth = 256;
// Thread-local, so reads and writes on different threads never share a depth or a failure flag.
thread_local int t_readDepth = 0;
thread_local bool t_readFailed = false;
thread_local bool t_writing = false;

// Tracks table nesting on this thread for the guard's lifetime. Past the limit, TooDeep sets a
// failure that stays set until the next outermost read. For example, the 257th nested table sees
// depth 257, sets the flag, and every enclosing ReadEntries loop then stops.
struct DepthGuard {
    DepthGuard() {
        if (++t_readDepth == 1)
            t_readFailed = false;  // a new outermost read
    }
    ~DepthGuard() { --t_readDepth; }
    bool TooDeep() const {
        if (t_readDepth > kMaxReadDepth)
            t_readFailed = true;
        return t_readFailed;
    }
};

// True when value holds tables nested more than allowed levels deep (itself counting as one).
bool NestsDeeperThan(const NWFVar* value, int allowed) {
    // Non-table values never add depth. For example, with allowed 1, an object holding an object
    // returns true, because the inner object is reached with allowed 0.
    if (value == nullptr || !value->IsTable())
        return false;
    if (allowed == 0)
        return true;
    const NWFTable* table = static_cast<const NWFTable*>(value);
    for (const NWFTableEntry* e : table->Entries())
        if (NestsDeeperThan(e->m_value, allowed - 1))
            return true;
    if (value->GetType() == NWF_ARRAY)
        for (const NWFVar* v : static_cast<const NWFArray*>(value)->Dense())
            if (NestsDeeperThan(v, allowed - 1))
                return true;
    return false;
}

// Turns bad_alloc into null, so Create and every Clone report memory failure by their result.
template <class T, class... Args>
NWFVar* TryNew(Args&&... args) {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NWPString CopyText(const NWPString& s) {
    // Builds a fresh string from the bytes and length instead of copy-constructing, so a clone
    // gets its own text.
    return NWPString(s.c_str(), s.length());
}

}  // namespace

// ---- 29-bit integers ----

uint32_t NWWriteU29(NWOStream& out, uint32_t value) {
    // Bytes before the last carry 7 bits each with the high bit set as a continuation flag. For
    // example, 300 becomes 82 2C. The fourth byte, when used, carries 8 bits.
    uint32_t v = value & 0x1FFFFFFF;
    uint8_t b[4];
    uint32_t n;
    if (v < 0x80) {
        b[0] = uint8_t(v), n = 1;
    } else if (v < 0x4000) {
        b[0] = uint8_t(0x80 | v >> 7), b[1] = uint8_t(v & 0x7F), n = 2;
    } else if (v < 0x200000) {
        b[0] = uint8_t(0x80 | v >> 14), b[1] = uint8_t(0x80 | (v >> 7 & 0x7F)), b[2] = uint8_t(v & 0x7F), n = 3;
    } else {
        b[0] = uint8_t(0x80 | v >> 22), b[1] = uint8_t(0x80 | (v >> 15 & 0x7F));
        b[2] = uint8_t(0x80 | (v >> 8 & 0x7F)), b[3] = uint8_t(v & 0xFF), n = 4;
    }
    return out.Write(b, n);
}

uint32_t NWReadU29(NWIStream& in, int32_t& value) {
    uint32_t v = 0;
    uint8_t b = 0;
    // At most three 7-bit bytes are read, and a byte with the high bit clear ends the value early.
    for (uint32_t i = 0; i < 3; ++i) {
        if (in.ReadUInt8(b) != 1)
            return 0;
        v = v << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            value = int32_t(v);
            return i + 1;
        }
    }
    if (in.ReadUInt8(b) != 1)
        return 0;
    v = v << 8 | b;
    // The four-byte form has 29 bits, so bit 28 acts as the sign. For example, FF FF FF FF gives
    // 0x1FFFFFFF, which becomes -1.
    value = (v & 0x10000000) ? int32_t(v) - 0x20000000 : int32_t(v);
    return 4;
}

uint32_t NWReadString(NWIStream& in, NWPString& s) {
    int32_t length = 0;
    if (NWReadU29(in, length) == 0 || length < 0)
        return 0;
    // Refusing a length larger than the bytes left means a false length never reaches ReadPString.
    // A zero-length string also returns 0.
    if (uint64_t(length) > in.Available())
        return 0;
    in.ReadPString(s, uint32_t(length));
    return s.length();
}

// A name of one character would write the length byte 1, which is also the end-of-table byte; its
// length goes in the two-byte form (80 01), which reads back as 1.
static void WriteName(NWOStream& out, const NWPString& name) {
    if (name.length() == 1) {
        static const uint8_t kLengthOne[2] = {0x80, 0x01};
        out.Write(kLengthOne, 2);
    } else {
        NWWriteU29(out, name.length());
    }
    if (name.length())
        out.Write(name.c_str(), name.length());
}

bool NWWriteVar(NWOStream& out, const NWFVar* value) {
    if (value == nullptr) {
        out.WriteUInt8(NWF_NULL);
        return true;
    }
    // t_writing marks an outer call in progress, so nested calls made from Write skip the
    // whole-tree depth walk. The catch clears the flag so the next call on this thread checks
    // again.
    if (!t_writing) {
        // Checked once, at the outermost call: nothing goes out that the reader would refuse.
        if (NestsDeeperThan(value, kMaxReadDepth))
            return false;
        t_writing = true;
        try {
            out.WriteUInt8(value->GetType());
            value->Write(out);
        } catch (...) {
            t_writing = false;
            throw;
        }
        t_writing = false;
        return true;
    }
    out.WriteUInt8(value->GetType());
    value->Write(out);
    return true;
}

NWFVar* NWReadVar(NWIStream& in) {
    // Only a call made when no table is being read counts as outermost. Dense values read inside
    // an array therefore leave the failure flag alone.
    const bool outermost = t_readDepth == 0;
    if (outermost)
        t_readFailed = false;
    uint8_t type = 0;
    if (in.ReadUInt8(type) != 1)
        return nullptr;
    NWFVar* value = NWFVar::Create(type);
    if (value)
        value->Read(in);
    // A nested table that failed has already been built into value, so the whole tree is deleted
    // rather than returned partly read.
    if (t_readFailed) {
        delete value;
        value = nullptr;
        if (outermost)
            t_readFailed = false;
    }
    return value;
}

// ---- NWFVar ----

NWFVar* NWFVar::Create(int type) {
    switch (type) {
    case NWF_UNDEFINED: return TryNew<NWFUndefined>();
    case NWF_NULL: return TryNew<NWFNull>();
    case NWF_FALSE: return TryNew<NWFFalse>();
    case NWF_TRUE: return TryNew<NWFTrue>();
    case NWF_INT: return TryNew<NWFInt>();
    case NWF_DOUBLE: return TryNew<NWFDouble>();
    case NWF_STRING: return TryNew<NWFString>();
    case NWF_XMLDOC: return TryNew<NWFXmlDoc>();
    case NWF_DATE: return TryNew<NWFDate>();
    case NWF_ARRAY: return TryNew<NWFArray>();
    case NWF_OBJECT: return TryNew<NWFObject>();
    case NWF_XML: return TryNew<NWFXml>();
    case NWF_BYTEARRAY: return TryNew<NWFByteArray>();
    default: return nullptr;
    }
}

NWFVar* NWFUndefined::Clone() const {
    return TryNew<NWFUndefined>();
}

NWFVar* NWFNull::Clone() const {
    return TryNew<NWFNull>();
}

NWFVar* NWFFalse::Clone() const {
    return TryNew<NWFFalse>();
}

NWFVar* NWFTrue::Clone() const {
    return TryNew<NWFTrue>();
}

void NWFInt::Write(NWOStream& out) const {
    // Matches GetType: a value that reports type 5 writes a double, so the body fits the type byte
    // the container wrote.
    if (m_value <= 0x0FFFFFFF)
        NWWriteU29(out, m_value);
    else
        out.WriteDouble(double(m_value));
}

void NWFInt::Read(NWIStream& in) {
    int32_t v = 0;
    // A failed read leaves the old value.
    if (NWReadU29(in, v))
        m_value = uint32_t(v);
}

NWFVar* NWFInt::Clone() const {
    return TryNew<NWFInt>(m_value);
}

void NWFDouble::Write(NWOStream& out) const {
    out.WriteDouble(m_value);
}

void NWFDouble::Read(NWIStream& in) {
    in.ReadDouble(m_value);
}

NWFVar* NWFDouble::Clone() const {
    return TryNew<NWFDouble>(m_value);
}

void NWFString::Write(NWOStream& out) const {
    NWWriteU29(out, m_value.length());
    if (m_value.length())
        out.Write(m_value.c_str(), m_value.length());
}

void NWFString::Read(NWIStream& in) {
    NWReadString(in, m_value);
}

NWFVar* NWFString::Clone() const {
    try {
        NWFString* copy = new NWFString;
        copy->m_value = CopyText(m_value);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NWFVar* NWFXmlDoc::Clone() const {
    try {
        NWFXmlDoc* copy = new NWFXmlDoc;
        copy->m_value = CopyText(m_value);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NWFVar* NWFXml::Clone() const {
    try {
        NWFXml* copy = new NWFXml;
        copy->m_value = CopyText(m_value);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void NWFDate::Write(NWOStream& out) const {
    // A negative zone survives the trip. For example, -60 keeps its low 29 bits (0x1FFFFFC4), goes
    // out in the four-byte form, and reads back sign-extended as -60.
    NWWriteU29(out, uint32_t(m_zone));
    out.WriteDouble(m_time);
}

void NWFDate::Read(NWIStream& in) {
    int32_t zone = 0;
    // When the zone is missing, both fields stay as they were.
    if (NWReadU29(in, zone) == 0)
        return;
    m_zone = zone;
    in.ReadDouble(m_time);
}

NWFVar* NWFDate::Clone() const {
    return TryNew<NWFDate>(m_zone, m_time);
}

void NWFByteArray::Write(NWOStream& out) const {
    NWBuffer& buffer = const_cast<NWBuffer&>(m_buffer);  // WriteTo leaves the content as it was
    NWWriteU29(out, buffer.GetReadable());
    buffer.WriteTo(out);
}

void NWFByteArray::Read(NWIStream& in) {
    int32_t count = 0;
    // A missing or negative count leaves the buffer untouched.
    if (NWReadU29(in, count) == 0 || count < 0)
        return;
    m_buffer.Clear();
    // Grows only as bytes arrive, so a false count allocates nothing.
    m_buffer.ReadFrom(in, uint32_t(count));
}

NWFVar* NWFByteArray::Clone() const {
    try {
        NWFByteArray* copy = new NWFByteArray;
        m_buffer.CopyTo(&copy->m_buffer);
        copy->m_buffer.Skip(m_buffer.GetReadPos());
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- table entries ----

NWFTableEntry::~NWFTableEntry() {
    delete m_value;
}

void NWFTableEntry::SetValue(NWFVar* value) {
    // Without this check, setting the current value would delete it and keep a dangling pointer.
    if (value == m_value)
        return;
    delete m_value;
    m_value = value;
}

void NWFTableEntry::Write(NWOStream& out) const {
    WriteName(out, m_name);
    NWWriteVar(out, m_value);
}

void NWFTableEntry::Read(NWIStream& in) {
    // The value is built with Create and Read rather than NWReadVar. An unknown type byte leaves a
    // null value, and the entry is still appended by ReadEntries.
    NWReadString(in, m_name);
    uint8_t type = 0;
    if (in.ReadUInt8(type) != 1)
        return;
    NWFVar* value = NWFVar::Create(type);
    if (value)
        value->Read(in);
    SetValue(value);
}

NWFVar* NWFTableEntry::Clone() const {
    NWFVar* value = nullptr;
    if (m_value) {
        value = m_value->Clone();
        // A null value is copied as null, but a value whose copy fails makes the whole entry clone
        // fail.
        if (value == nullptr)
            return nullptr;
    }
    try {
        return new NWFTableEntry(m_name, value);
    } catch (const std::bad_alloc&) {
        // The cloned value is not yet owned by any entry, so it is deleted here to avoid leaking.
        delete value;
        return nullptr;
    }
}

// ---- tables ----

NWFTable::~NWFTable() {
    ClearEntries();
}

void NWFTable::ClearEntries() {
    while (NWFTableEntry* e = m_entries.PopFront())
        delete e;
}

NWFVar* NWFTable::Get(const char* name) const {
    if (name == nullptr)
        return nullptr;
    // Linear scan in insertion order, so the first entry with the name wins.
    for (NWFTableEntry* e : m_entries)
        if (e->m_name.Equals(name))
            return e->m_value;
    return nullptr;
}

NWFVar* NWFTable::Set(const char* name, NWFVar* value) {
    // A null name is stored and matched as the empty name.
    const char* key = name ? name : "";
    for (NWFTableEntry* e : m_entries) {
        if (e->m_name.Equals(key)) {
            e->SetValue(value);
            return value;
        }
    }
    m_entries.PushBack(new NWFTableEntry(NWPString(key), value));
    return value;
}

NWFVar* NWFTable::SetDouble(const char* name, double number) {
    return Set(name, new NWFDouble(number));
}

bool NWFTable::Remove(const char* name) {
    if (name == nullptr)
        return false;
    for (NWFTableEntry* e : m_entries) {
        if (e->m_name.Equals(name)) {
            delete e;  // unlinks itself
            return true;
        }
    }
    return false;
}

void NWFTable::Sort(NWFTableCompare cmp) {
    if (cmp == nullptr)
        return;
    // Entries are moved out, not copied. Stable sort keeps entries that compare equal in their
    // insertion order before they are relinked.
    std::vector<NWFTableEntry*> entries;
    entries.reserve(m_entries.GetCount());
    while (NWFTableEntry* e = m_entries.PopFront())
        entries.push_back(e);
    std::stable_sort(entries.begin(), entries.end(),
                     [cmp](const NWFTableEntry* a, const NWFTableEntry* b) { return cmp(a, b) < 0; });
    for (NWFTableEntry* e : entries)
        m_entries.PushBack(e);
}

void NWFTable::WriteEntries(NWOStream& out) const {
    for (const NWFTableEntry* e : m_entries)
        e->Write(out);
    out.WriteUInt8(NWF_END_OF_TABLE);
}

void NWFTable::ReadEntries(NWIStream& in) {
    // Stops as soon as a nested table reports the depth failure, so no further bytes are taken as
    // entries of this table.
    while (!t_readFailed) {
        uint8_t next = 0;
        // Peeking means the end byte is consumed only when it is actually there. An entry begins
        // with its name length, which is why WriteName never writes a lone 1.
        if (in.PeekUInt8(next) != 1)
            return;  // the stream ended
        if (next == NWF_END_OF_TABLE) {
            in.Skip(1);
            return;
        }
        NWFTableEntry* e = new NWFTableEntry;
        e->Read(in);
        m_entries.PushBack(e);
    }
}

void NWFTable::Write(NWOStream& out) const {
    WriteEntries(out);
}

void NWFTable::Read(NWIStream& in) {
    // The guard lives across ReadEntries, so nested tables see this level counted.
    DepthGuard depth;
    if (depth.TooDeep())
        return;
    ReadEntries(in);
}

bool NWFTable::CloneEntriesInto(NWFTable* target) const {
    for (const NWFTableEntry* e : m_entries) {
        NWFVar* copy = e->Clone();
        // The entries copied so far stay in target, and callers delete target to free them.
        if (copy == nullptr)
            return false;
        target->m_entries.PushBack(static_cast<NWFTableEntry*>(copy));
    }
    return true;
}

NWFVar* NWFObject::Clone() const {
    NWFObject* copy = static_cast<NWFObject*>(TryNew<NWFObject>());
    if (copy && !CloneEntriesInto(copy)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// ---- arrays ----

NWFArray::~NWFArray() {
    ClearDense();
}

void NWFArray::ClearDense() {
    while (NWFVar* v = m_dense.PopFront())
        delete v;
}

uint32_t NWFArray::Push(NWFVar* value) {
    if (value)
        m_dense.PushBack(value);
    return m_dense.GetCount();
}

uint32_t NWFArray::PushString(const char* text) {
    return Push(new NWFString(text ? text : ""));
}

void NWFArray::Write(NWOStream& out) const {
    // Layout: dense count, then the named entries and end byte, then each dense value with its own
    // type byte.
    NWWriteU29(out, m_dense.GetCount());
    WriteEntries(out);
    for (const NWFVar* v : m_dense)
        NWWriteVar(out, v);
}

void NWFArray::Read(NWIStream& in) {
    DepthGuard depth;
    if (depth.TooDeep())
        return;
    int32_t count = 0;
    if (NWReadU29(in, count) == 0 || count < 0)
        return;
    ReadEntries(in);
    // Only the dense part is cleared; ReadEntries appends to the existing entries.
    ClearDense();
    // Values are created only as they are read, so a false large count stops at the first null.
    for (int32_t i = 0; i < count; ++i) {
        NWFVar* v = NWReadVar(in);
        if (v == nullptr)
            break;  // the stream ended, carried a type nobody knows or nested too deep
        m_dense.PushBack(v);
    }
}

NWFVar* NWFArray::Clone() const {
    NWFArray* copy = static_cast<NWFArray*>(TryNew<NWFArray>());
    if (copy == nullptr)
        return nullptr;
    if (!CloneEntriesInto(copy)) {
        delete copy;
        return nullptr;
    }
    for (const NWFVar* v : m_dense) {
        NWFVar* c = v->Clone();
        if (c == nullptr) {
            // Deleting the copy frees the entries and dense values already cloned into it.
            delete copy;
            return nullptr;
        }
        copy->m_dense.PushBack(c);
    }
    return copy;
}

}  // namespace NW
