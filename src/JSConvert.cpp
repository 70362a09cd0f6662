/*
 * Converts values between JavaScript and the native variant (NWFVar) and AMF trees, with caps on
 * depth and value count and refusal of cycles. It also turns socket addresses into objects and
 * packet payloads into Buffers that share the native memory. AMFJSPairs carries state across the
 * calls of one exchange: AMF-to-JavaScript remembers each container it made, so shared AMF
 * references come back as one object. JavaScript-to-AMF keeps a lazily made Map from objects to
 * recorded AMF values plus a running value count. Buffers over native memory share one reference
 * count and report their blocks as external memory, which is undone in their finalizers.
 */
#include "src/JSConvert.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "NW/NWResult.h"
#include "NW/NWStream.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmp/Command.h"

namespace node {

NW_FIXED_ALLOC_REGISTER(AMFJSPair);

namespace {

// Indexed by ErrorName; GetErrorName maps any value at or past E_COUNT to the E_INTERNAL entry.
constexpr NW::NWStrPtrLen kErrorNames[E_COUNT] = {
    "ENOMEM", "EINITSTUB", "ECONNECT", "ENOTCONNECTED", "ECLOSED",
    "ESTATE", "ECONNECTING", "ECONNECTED", "EINTERNAL", "ENOTFOUND",
};

// Indexed by PropName, so the order must match that enum exactly; GetPropName maps out-of-range
// values to the P_NAME entry.
constexpr NW::NWStrPtrLen kPropNames[P_COUNT] = {
    "clientId", "sockAddress", "peerAddress", "error", "close", "props", "clientInfo", "name",
    "transId", "channelId", "streamId", "args", "client", "clients", "connect", "reject",
    "command", "_internalCallback", "cmdSentDone", "dataSentDone", "objectEncoding", "callback", "options", "publishId",
    "publishStart", "publishStop", "metadata", "aacSeqHeader", "avcSeqHeader", "audioStart", "videoStart", "peerChanged",
    "type", "size", "timestamp", "data", "recvRawdata", "sentRawdata", "activeCheck", "bufferEvent",
    "streams", "absTime", "duration", "message", "code", "line", "userCode", "ready",
    "recvSDP", "totalRecv", "totalSent", "totalClients", "pool", "pubStreams", "subStreams", "pipes",
};

// External memory a Buffer over one buffer block stands for: the block and its bookkeeping.
constexpr int64_t kBlockExternalCost = NW::NWBufferData::kSize + 28;

// The single error every over-deep, cyclic or oversized conversion reports.
[[noreturn]] void ThrowInvalid(napi_env env) {
    throw Napi::TypeError::New(env, "Invalid arguments");
}

// Own enumerable string-keyed property names, numbers as strings.
Napi::Array OwnKeys(const Napi::Object& object) {
    // Symbols are skipped and integer keys come back as strings, so every key can be read with
    // Utf8Value.
    napi_value keys = nullptr;
    napi_status status = napi_get_all_property_names(
        object.Env(), object, napi_key_own_only,
        static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols), napi_key_numbers_to_strings, &keys);
    NAPI_THROW_IF_FAILED(object.Env(), status, Napi::Array());
    return Napi::Array(object.Env(), keys);
}

// True when key is the canonical text of an index below length.
bool IsIndexKey(const std::string& key, uint32_t length) {
    // At most 10 digits and no leading zero except "0" itself. The sum fits in uint64, so nothing
    // overflows. For example "3" with length 5 is an index, "5" with length 5 is not, and "03"
    // never is.
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0'))
        return false;
    uint64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + uint64_t(c - '0');
    }
    return n < length;
}

// Linear strict-equality search over the current nesting path only, so an object shared by
// siblings is not a cycle.
bool IsAncestor(napi_env env, const std::vector<napi_value>& ancestors, napi_value value) {
    for (napi_value ancestor : ancestors) {
        bool same = false;
        if (napi_strict_equals(env, ancestor, value, &same) == napi_ok && same)
            return true;
    }
    return false;
}

// The ancestors of the value being converted; leaving the value pops it.
class PathGuard {
public:
    // Pushing here and popping in the destructor keeps the path right even when ThrowInvalid
    // unwinds through nested conversions.
    PathGuard(std::vector<napi_value>& path, napi_value value) : m_path(path) { m_path.push_back(value); }
    ~PathGuard() { m_path.pop_back(); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::vector<napi_value>& m_path;
};

// Makes value an own data property of target under key (a name, or an index): what came from the wire
// or the hub is data, so a member named "__proto__" stays a member, and no setter of a prototype runs.
// A name an object cannot take as data (an array's "length") is left out.
void DefineData(napi_env env, napi_value target, napi_value key, napi_value value) {
    napi_property_descriptor property{};
    property.name = key;
    property.value = value;
    property.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    // On failure the pending exception is cleared so the conversion goes on with the next member;
    // that member is simply absent.
    if (napi_define_properties(env, target, 1, &property) == napi_ok)
        return;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
    }
}
void DefineData(napi_env env, napi_value target, const char* name, size_t length, napi_value value) {
    DefineData(env, target, Napi::String::New(env, name, length), value);
}
void DefineData(napi_env env, napi_value target, uint32_t index, napi_value value) {
    // Eleven bytes hold the longest uint32 in decimal (10 digits) plus the terminator.
    char text[11];
    const int length = std::snprintf(text, sizeof text, "%u", index);
    DefineData(env, target, Napi::String::New(env, text, size_t(length)), value);
}

// ---- variants -> JavaScript ----

Napi::Value VarToJS(Napi::Env env, const NW::NWFVar* value, uint32_t depth) {
    // Past kMaxJSDepth nesting a value becomes undefined rather than an error.
    if (!value || depth > kMaxJSDepth)
        return env.Undefined();
    // The integer class stores an unsigned value and reports another type above 28 bits: its class says
    // what it holds.
    if (const auto* integer = dynamic_cast<const NW::NWFInt*>(value))
        return Napi::Number::New(env, double(integer->m_value));
    switch (value->GetType()) {
    case NW::NWF_NULL:
        return env.Null();
    case NW::NWF_FALSE:
        return Napi::Boolean::New(env, false);
    case NW::NWF_TRUE:
        return Napi::Boolean::New(env, true);
    case NW::NWF_DOUBLE:
        if (const auto* number = dynamic_cast<const NW::NWFDouble*>(value))
            return Napi::Number::New(env, number->m_value);
        return env.Undefined();
    case NW::NWF_STRING: {
        const auto* text = static_cast<const NW::NWFString*>(value);
        return Napi::String::New(env, text->m_value.c_str(), text->m_value.length());
    }
    // Dense elements go in first by index, then the array's named entries as extra properties.
    case NW::NWF_ARRAY: {
        const auto* array = static_cast<const NW::NWFArray*>(value);
        const uint32_t length = array->GetLength();
        Napi::Array result = Napi::Array::New(env, length);
        for (uint32_t i = 0; i < length; ++i)
            DefineData(env, result, i, VarToJS(env, array->At(i), depth + 1));
        for (const NW::NWFTableEntry* entry = array->Begin(); entry; entry = array->Next(entry))
            DefineData(env, result, entry->m_name.c_str(), entry->m_name.length(),
                       VarToJS(env, entry->m_value, depth + 1));
        return result;
    }
    case NW::NWF_OBJECT: {
        const auto* table = static_cast<const NW::NWFObject*>(value);
        Napi::Object result = Napi::Object::New(env);
        for (const NW::NWFTableEntry* entry = table->Begin(); entry; entry = table->Next(entry))
            DefineData(env, result, entry->m_name.c_str(), entry->m_name.length(),
                       VarToJS(env, entry->m_value, depth + 1));
        return result;
    }
    // Reads from a local NWBuffer built from the byte array's buffer, rewound to the start, into a
    // new Buffer of the same size.
    case NW::NWF_BYTEARRAY: {
        NW::NWBuffer copy(static_cast<const NW::NWFByteArray*>(value)->m_buffer);
        copy.Rewind();
        Napi::Buffer<uint8_t> buffer = Napi::Buffer<uint8_t>::New(env, copy.GetSize());
        copy.Read(buffer.Data(), uint32_t(buffer.Length()));
        return buffer;
    }
    default:
        return env.Undefined();
    }
}

// ---- JavaScript -> variants ----

struct VarBuilder {
    napi_env env;
    std::vector<napi_value> path;
    // Counts every value made in this conversion; the count passing kMaxJSValues throws.
    uint32_t made = 0;

    NW::NWFVar* Make(const Napi::Value& value) {
        if (++made > kMaxJSValues)
            ThrowInvalid(env);
        switch (value.Type()) {
        case napi_undefined:
            return new NW::NWFUndefined;
        case napi_null:
            return new NW::NWFNull;
        case napi_boolean:
            if (value.As<Napi::Boolean>().Value())
                return new NW::NWFTrue;
            return new NW::NWFFalse;
        case napi_number: {
            // -0 fails both IsInt32 and IsUint32, so it stays a double and keeps its sign. 5
            // becomes NWFInt, while -1, 1.5 and 0x10000000 become doubles.
            const double number = value.As<Napi::Number>().DoubleValue();
            // Only what the integer class reports as an integer goes into it, so every number comes back
            // with the value it had.
            if ((IsInt32(value) || IsUint32(value)) && number >= 0 && number <= double(0x0FFFFFFF))
                return new NW::NWFInt(uint32_t(number));
            return new NW::NWFDouble(number);
        }
        case napi_string: {
            std::string text = value.As<Napi::String>().Utf8Value();
            return new NW::NWFString(text.c_str(), uint32_t(text.size()));
        }
        case napi_object:
            return MakeObject(value.As<Napi::Object>());
        default:  // functions, symbols, big integers, externals
            // A null result is replaced by NWFUndefined inside arrays; the caller sees null at top
            // level.
            return nullptr;
        }
    }

    NW::NWFVar* MakeObject(const Napi::Object& object) {
        // The depth check also bounds the recursion; a cycle through any ancestor is refused with
        // the same TypeError.
        if (path.size() >= kMaxJSDepth || IsAncestor(env, path, object))
            ThrowInvalid(env);
        PathGuard guard(path, object);
        // Arrays are checked before Buffers. Named properties of an array are not carried over,
        // only indexes up to its length.
        if (object.IsArray()) {
            Napi::Array array = object.As<Napi::Array>();
            std::unique_ptr<NW::NWFArray> result(new NW::NWFArray);
            const uint32_t length = array.Length();
            for (uint32_t i = 0; i < length; ++i) {
                NW::NWFVar* element = Make(array.Get(i));
                result->Push(element ? element : new NW::NWFUndefined);
            }
            return result.release();
        }
        if (object.IsBuffer()) {
            Napi::Buffer<uint8_t> buffer = object.As<Napi::Buffer<uint8_t>>();
            std::unique_ptr<NW::NWFByteArray> result(new NW::NWFByteArray);
            result->m_buffer.Write(buffer.Data(), uint32_t(buffer.Length()));
            return result.release();
        }
        std::unique_ptr<NW::NWFObject> result(new NW::NWFObject);
        Napi::Array keys = OwnKeys(object);
        const uint32_t count = keys.Length();
        for (uint32_t i = 0; i < count; ++i) {
            Napi::Value key = keys.Get(i);
            std::string name = key.As<Napi::String>().Utf8Value();
            result->Set(name.c_str(), Make(object.Get(key)));
        }
        return result.release();
    }
};

}  // namespace

// For example, a code one past E_COUNT yields "EINTERNAL".
const NW::NWStrPtrLen& GetErrorName(ErrorName name) {
    return kErrorNames[name < E_COUNT ? name : E_INTERNAL];
}

std::string WithReason(const char* text, uint32_t code) {
    // Appends " Reason: " and the result text for code, then a period, to text.
    return std::string(text) + " Reason: " + NW::NWResultText(code) + ".";
}

Napi::Error MakeError(Napi::Env env, ErrorName name) {
    return Napi::Error::New(env, GetErrorName(name).c_str());
}

const NW::NWStrPtrLen& GetPropName(PropName name) {
    return kPropNames[name < P_COUNT ? name : P_NAME];
}

Napi::String PropString(Napi::Env env, PropName name) {
    const NW::NWStrPtrLen& text = GetPropName(name);
    return Napi::String::New(env, text.c_str(), text.Length());
}

// Unlike DefineData, a failed definition throws here.
void DefineOwn(Napi::Object object, PropName name, napi_value value) {
    napi_env env = object.Env();
    napi_property_descriptor property{};
    property.name = PropString(object.Env(), name);
    property.value = value;
    property.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    NAPI_THROW_IF_FAILED_VOID(env, napi_define_properties(env, object, 1, &property));
}

void DefineIndex(Napi::Object array, uint32_t index, napi_value value) {
    DefineData(array.Env(), array, index, value);
}

std::string ReadName(const Napi::Value& value, const char* message) {
    std::string text = ReadString(value);
    // Text containing a NUL byte is refused with TypeError(message).
    if (text.find('\0') != std::string::npos)
        throw Napi::TypeError::New(value.Env(), message);
    return text;
}

bool IsInt32(const Napi::Value& value) {
    if (!value.IsNumber())
        return false;
    const double number = value.As<Napi::Number>().DoubleValue();
    // The value must be finite, integral, within int32 range and not -0. For example 3 passes,
    // 2147483648 fails, and -0 fails.
    return std::isfinite(number) && std::trunc(number) == number && number >= -2147483648.0 &&
           number <= 2147483647.0 && !(number == 0 && std::signbit(number));
}

bool IsUint32(const Napi::Value& value) {
    if (!value.IsNumber())
        return false;
    const double number = value.As<Napi::Number>().DoubleValue();
    // The signbit test refuses -0, which compares equal to 0.
    return std::isfinite(number) && std::trunc(number) == number && number >= 0 && number <= 4294967295.0 &&
           !std::signbit(number);
}

Napi::Value NWFVarToJS(Napi::Env env, const NW::NWFVar* value) {
    return VarToJS(env, value, 0);
}

NW::NWFVar* JSToNWFVar(const Napi::Value& value) {
    VarBuilder builder{value.Env(), {}, 0};
    return builder.Make(value);
}

// ---- AMF -> JavaScript ----

struct AMFToJSConverter {
    Napi::Env env;
    AMFJSPairs& pairs;

    // Uses the AMF string's length, so text with embedded NULs survives.
    static Napi::String Text(Napi::Env env, const AMF::AMFString* text) {
        return Napi::String::New(env, text->c_str(), text->length());
    }

    // Members of any table as named properties.
    void SetMembers(Napi::Object target, const AMF::AMFTable* table, uint32_t depth) {
        for (const AMF::AMFTableEntry* entry = table->MembersBegin(); entry; entry = table->NextMember(entry))
            DefineData(env, target, entry->NameText(), entry->NameLength(), Convert(entry->GetValue(), depth + 1));
    }

    // Records the JavaScript value for this AMF node so later references to the same node reuse
    // it.
    Napi::Value Remember(const AMF::AMFVar* value, Napi::Value made) {
        pairs.m_pairs.emplace_back(new AMFJSPair);
        pairs.m_pairs.back()->js = made;
        pairs.m_made[value] = pairs.m_pairs.back().get();
        return made;
    }

    Napi::Value Convert(const AMF::AMFVarPtr& ptr, uint32_t depth) {
        const AMF::AMFVar* value = ptr.get();
        if (!value || depth > kMaxJSDepth)
            return env.Undefined();
        // A node already converted (a shared reference, or a cycle back to a container) returns
        // the same JavaScript object.
        auto found = pairs.m_made.find(value);
        if (found != pairs.m_made.end())
            return Napi::Value(env, found->second->js);
        switch (value->Type()) {
        case AMF::AMF_TYPE_UNDEFINED:
            return env.Undefined();
        case AMF::AMF_TYPE_NULL:
            return env.Null();
        case AMF::AMF_TYPE_BOOL:
            return Napi::Boolean::New(env, static_cast<const AMF::AMFBool*>(value)->GetValue());
        case AMF::AMF_TYPE_NUMBER:
            return Napi::Number::New(env, static_cast<const AMF::AMFNumber*>(value)->GetDouble());
        case AMF::AMF_TYPE_DATE:
            return Napi::Date::New(env, static_cast<const AMF::AMFDate*>(value)->GetTime());
        case AMF::AMF_TYPE_STRING:
        case AMF::AMF_TYPE_XMLDOC:
        case AMF::AMF_TYPE_AMF3_XMLDOC:
        case AMF::AMF_TYPE_AMF3_XML:
            return Text(env, static_cast<const AMF::AMFString*>(value));
        // No children, so remembering after creation is enough.
        case AMF::AMF_TYPE_BYTE_ARRAY: {
            NW::NWBuffer copy(static_cast<const AMF::AMF3ByteArray*>(value)->GetBuffer());
            copy.Rewind();
            Napi::Buffer<uint8_t> buffer = Napi::Buffer<uint8_t>::New(env, copy.GetSize());
            copy.Read(buffer.Data(), uint32_t(buffer.Length()));
            return Remember(value, buffer);
        }
        case AMF::AMF_TYPE_AMF3_ARRAY: {
            const auto* array = static_cast<const AMF::AMF3Array*>(value);
            Napi::Array result = Napi::Array::New(env, array->DenseCount());
            // Remembered before its children are converted, so a child that refers back to this
            // array finds it instead of recursing.
            Remember(value, result);
            uint32_t i = 0;
            for (const AMF::AMFVarWrapper* w = array->Dense().Front(); w; w = array->Dense().NextOf(w))
                DefineData(env, result, i++, Convert(w->Get(), depth + 1));
            SetMembers(result, array, depth);
            return result;
        }
        case AMF::AMF_TYPE_OBJECT:
        case AMF::AMF_TYPE_TYPED_OBJECT:
        // An ECMA array's indexed values become "0", "1", … on a plain object, followed by its
        // named members.
        case AMF::AMF_TYPE_ECMA_ARRAY: {
            const auto* table = static_cast<const AMF::AMFTable*>(value);
            Napi::Object result = Napi::Object::New(env);
            Remember(value, result);
            if (const AMF::AMF0ECMAArray* ecma = AMF::AsECMAArray(ptr)) {
                uint32_t i = 0;
                for (const AMF::AMFVarWrapper* w = ecma->Values().Front(); w; w = ecma->Values().NextOf(w))
                    DefineData(env, result, i++, Convert(w->Get(), depth + 1));
            }
            SetMembers(result, table, depth);
            return result;
        }
        // The strict-array case is told apart by IsStrictArray and becomes a real JavaScript
        // array.
        case AMF::AMF_TYPE_AMF3_OBJECT: {  // also the AMF0 strict array
            if (value->IsStrictArray()) {
                const auto* array = static_cast<const AMF::AMF0SArray*>(value);
                Napi::Array result = Napi::Array::New(env, array->Count());
                Remember(value, result);
                for (uint32_t i = 0; i < array->Count(); ++i)
                    DefineData(env, result, i, Convert(array->At(i), depth + 1));
                return result;
            }
            const auto* object = static_cast<const AMF::AMF3Object*>(value);
            Napi::Object result = Napi::Object::New(env);
            Remember(value, result);
            if (const AMF::AMF3Traits* traits = object->GetTraits()) {
                const AMF::AMFVarWrapper* name = traits->SealedNames().Front();
                const AMF::AMFVarWrapper* sealed = object->SealedValues().Front();
                // Sealed names and values are paired in order until either list ends; a name that
                // is not a string is skipped. Dynamic members follow through SetMembers.
                for (; name && sealed;
                     name = traits->SealedNames().NextOf(name), sealed = object->SealedValues().NextOf(sealed)) {
                    if (const AMF::AMFString* text = AMF::AsString(name->Get()))
                        DefineData(env, result, Text(env, text), Convert(sealed->Get(), depth + 1));
                }
            }
            SetMembers(result, object, depth);
            return result;
        }
        default:
            return env.Undefined();
        }
    }
};

Napi::Value AMFToJS(Napi::Env env, const AMF::AMFVarPtr& value, AMFJSPairs& pairs) {
    AMFToJSConverter converter{env, pairs};
    return converter.Convert(value, 0);
}

// ---- JavaScript -> AMF ----

struct JSToAMFConverter {
    napi_env env;
    AMFJSPairs& pairs;
    std::vector<napi_value> path;
    // Refers to pairs.m_converted, so the count keeps growing across every conversion that shares
    // the same pairs.
    uint64_t& made;

    static AMF::AMFVarPtr Run(const Napi::Value& value, AMFJSPairs& pairs) {
        JSToAMFConverter converter{value.Env(), pairs, {}, pairs.m_converted};
        return converter.Convert(value);
    }

    // A JavaScript Map, made on first use and kept persistent in pairs, keys objects by identity
    // to their index in m_pairs.
    Napi::Object Identity() {
        if (pairs.m_identity.IsEmpty()) {
            Napi::Function map = Napi::Env(env).Global().Get("Map").As<Napi::Function>();
            pairs.m_identity = Napi::Persistent(map.New({}));
        }
        return pairs.m_identity.Value();
    }

    // Without a Map nothing has been recorded yet, so the lookup is skipped.
    AMF::AMFVarPtr Known(const Napi::Object& object) {
        if (pairs.m_identity.IsEmpty())
            return AMF::AMFVarPtr();
        Napi::Object map = Identity();
        Napi::Value index = map.Get("get").As<Napi::Function>().Call(map, {object});
        if (!index.IsNumber())
            return AMF::AMFVarPtr();
        const uint32_t i = index.As<Napi::Number>().Uint32Value();
        // AMF0 writes a shared value once per use: what it expands to counts against the limit, so a
        // small value with much sharing cannot make an endless message.
        if (pairs.GetEncoding() != AMF::AMF_ENCODING_AMF3) {
            // Example: an object whose members took 3 values, used again, adds 3 here on top of
            // the 1 counted in Convert.
            made += pairs.m_pairs[i]->expanded;
            if (made > kMaxJSValues)
                ThrowInvalid(env);
        }
        return pairs.m_pairs[i]->amf;
    }

    // The Map entry is the index the new pair is about to take. The expanded count excludes the
    // object itself, since Convert counted it before madeBefore was taken.
    AMF::AMFVarPtr Record(const Napi::Object& object, const AMF::AMFVarPtr& value, uint64_t madeBefore) {
        Napi::Object map = Identity();
        map.Get("set").As<Napi::Function>().Call(
            map, {object, Napi::Number::New(env, double(pairs.m_pairs.size()))});
        pairs.m_pairs.emplace_back(new AMFJSPair);
        pairs.m_pairs.back()->amf = value;
        pairs.m_pairs.back()->expanded = made - madeBefore;
        return value;
    }

    AMF::AMFVarPtr Convert(const Napi::Value& value) {
        // Counted before the type is known, so every value, including scalars and reused objects,
        // uses up one unit.
        if (++made > kMaxJSValues)
            ThrowInvalid(env);
        switch (value.Type()) {
        case napi_number:
            return AMF::NewAMFNumber(value.As<Napi::Number>().DoubleValue());
        case napi_boolean:
            return AMF::NewAMFBool(value.As<Napi::Boolean>().Value());
        case napi_string: {
            std::string text = value.As<Napi::String>().Utf8Value();
            return AMF::NewAMFString(text.data(), uint32_t(text.size()));
        }
        case napi_null:
            return AMF::NewAMFNull();
        case napi_undefined:
            return AMF::NewAMFUndefined();
        case napi_object:
            return ConvertObject(value.As<Napi::Object>());
        default:
            // Functions, symbols, big integers and externals have no AMF form and give an empty
            // pointer.
            return AMF::AMFVarPtr();
        }
    }

    // Named properties other than the array's own indexes.
    template <class Table>
    void AddMembers(Table* table, const Napi::Object& object, uint32_t indexes) {
        Napi::Array keys = OwnKeys(object);
        const uint32_t count = keys.Length();
        for (uint32_t i = 0; i < count; ++i) {
            Napi::Value key = keys.Get(i);
            std::string name = key.As<Napi::String>().Utf8Value();
            // With indexes set to the array's length, keys already written as dense or ECMA values
            // are skipped. Objects pass 0 and keep every key.
            if (indexes && IsIndexKey(name, indexes))
                continue;
            AMF::AMFVarPtr member = Convert(object.Get(key));
            if (!member)
                member = AMF::NewAMFUndefined();
            table->AppendMember(AMF::NewAMFString(name.data(), uint32_t(name.size())), member);
        }
    }

    AMF::AMFVarPtr ConvertObject(const Napi::Object& object) {
        bool isDate = false;
        // A Date becomes an AMFDate before any depth, cycle or identity check and is never
        // recorded, so each use is a new node.
        napi_is_date(env, object, &isDate);
        if (isDate) {
            double time = 0;
            napi_get_date_value(env, object, &time);
            return AMF::AMFVarPtr(new AMF::AMFDate(time));
        }
        // Checked before Known: a recorded object has finished converting and so can never be on
        // the path.
        if (path.size() >= kMaxJSDepth || IsAncestor(env, path, object))
            ThrowInvalid(env);
        if (AMF::AMFVarPtr known = Known(object))
            return known;
        PathGuard guard(path, object);
        const uint64_t madeBefore = made;
        const bool amf3 = pairs.GetEncoding() == AMF::AMF_ENCODING_AMF3;
        // Buffers become an AMF3ByteArray under either encoding.
        if (object.IsBuffer()) {
            Napi::Buffer<uint8_t> buffer = object.As<Napi::Buffer<uint8_t>>();
            auto* bytes = new AMF::AMF3ByteArray;
            AMF::AMFVarPtr result(bytes);
            bytes->Append(buffer.Data(), uint32_t(buffer.Length()));
            return Record(object, result, madeBefore);
        }
        if (object.IsArray()) {
            Napi::Array array = object.As<Napi::Array>();
            const uint32_t length = array.Length();
            // AMF3 arrays keep a dense part plus named members; AMF0 arrays go out as ECMA arrays.
            if (amf3) {
                auto* dense = new AMF::AMF3Array;
                AMF::AMFVarPtr result(dense);
                for (uint32_t i = 0; i < length; ++i) {
                    AMF::AMFVarPtr element = Convert(array.Get(i));
                    dense->AppendDense(element ? element : AMF::NewAMFUndefined());
                }
                AddMembers(dense, object, length);
                return Record(object, result, madeBefore);
            }
            auto* ecma = new AMF::AMF0ECMAArray;
            AMF::AMFVarPtr result(ecma);
            for (uint32_t i = 0; i < length; ++i) {
                AMF::AMFVarPtr element = Convert(array.Get(i));
                // Every index keeps its place: a value without an AMF form goes as undefined.
                ecma->AppendValue(element ? element : AMF::NewAMFUndefined());
            }
            AddMembers(ecma, object, length);
            return Record(object, result, madeBefore);
        }
        if (amf3) {
            auto* table = new AMF::AMF3Object;
            AMF::AMFVarPtr result(table);
            AddMembers(table, object, 0);
            return Record(object, result, madeBefore);
        }
        auto* table = new AMF::AMF0Object;
        AMF::AMFVarPtr result(table);
        AddMembers(table, object, 0);
        return Record(object, result, madeBefore);
    }
};

AMF::AMFVarPtr JSToAMF(const Napi::Value& value, AMFJSPairs& pairs) {
    // A top-level function yields nothing without touching the count.
    if (value.IsFunction())
        return AMF::AMFVarPtr();
    return JSToAMFConverter::Run(value, pairs);
}

// ---- addresses ----

Napi::Object SockAddrToJS(Napi::Env env, const NW::NWSockAddr* address) {
    Napi::Object result = Napi::Object::New(env);
    // A null address or a family other than IPv4/IPv6 yields an object with only an empty
    // "address".
    const int family = address ? address->Family() : 0;
    if (family != NW::NW_AF_INET && family != NW::NW_AF_INET6) {
        DefineData(env, result, Napi::String::New(env, "address"), Napi::String::New(env, ""));
        return result;
    }
    char text[65] = {0};
    const uint8_t* bytes = family == NW::NW_AF_INET ? address->sa.in.addr : address->sa.in6.addr;
    // If formatting fails the address text is left empty, but family and port are still set.
    if (!NW::nw_inet_ntop(family, bytes, text, sizeof text))
        text[0] = 0;
    DefineData(env, result, Napi::String::New(env, "address"), Napi::String::New(env, text));
    DefineData(env, result, Napi::String::New(env, "family"),
               Napi::String::New(env, family == NW::NW_AF_INET ? "IPv4" : "IPv6"));
    DefineData(env, result, Napi::String::New(env, "port"),
               Napi::Number::New(env, NW::nw_sockaddr_getport(address)));
    return result;
}

// ---- packets ----

namespace {

// The first 16 payload bytes are compared with this table and the first 13 with kOnMetaData, so a
// payload under 16 bytes is never matched.
constexpr uint8_t kSetDataFrame[16] = {2, 0, 13, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
constexpr uint8_t kOnMetaData[13] = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};

// A counter kept in one of the packet's words: one per external Buffer still using its payload.
std::atomic_ref<uintptr_t> BufferRefs(RTMP::PPacket* packet) {
    return std::atomic_ref<uintptr_t>(packet->words[RTMP::PPACKET_WORD_BUFFER_REFS]);
}

// Finalizer of a packet Buffer: undoes the external memory reported when it was made and deletes
// the packet with its last Buffer.
void ReleasePacketBuffer(napi_env env, void* /*data*/, void* hint) {
    auto* packet = static_cast<RTMP::PPacket*>(hint);
    int64_t ignored = 0;
    napi_adjust_external_memory(env, -kBlockExternalCost, &ignored);
    if (BufferRefs(packet).fetch_sub(1) == 1)
        delete packet;
}

// The Buffers made by NewBufferFromNWBuffer share this count; the last one to go frees both the
// NWBuffer and this record.
struct SharedBuffer {
    NW::NWBuffer* buffer;
    std::atomic<uint32_t> refs;
};

void ReleaseSharedBuffer(napi_env env, void* /*data*/, void* hint) {
    auto* shared = static_cast<SharedBuffer*>(hint);
    int64_t ignored = 0;
    napi_adjust_external_memory(env, -kBlockExternalCost, &ignored);
    if (shared->refs.fetch_sub(1) == 1) {
        delete shared->buffer;
        delete shared;
    }
}

}  // namespace

// Changes the packet on a match: the 16-byte prefix is removed, the buffer compacted and rewound,
// and the header length set to the new size. Callers see the metadata first afterwards.
bool IsMetaDataPacket(RTMP::PPacket* packet) {
    NW::NWBuffer& payload = packet->payload;
    if (payload.GetSize() < 16)
        return false;
    uint8_t head[16];
    payload.Rewind();
    payload.Peek(head, sizeof head);
    if (std::memcmp(head, kSetDataFrame, sizeof kSetDataFrame) == 0) {
        // Recorders put the metadata behind "@setDataFrame"; players want it bare.
        payload.Skip(16);
        payload.Compact();
        payload.Rewind();
        packet->header.length = payload.GetSize();
        return true;
    }
    return std::memcmp(head, kOnMetaData, sizeof kOnMetaData) == 0;
}

Napi::Object FLVTagToJS(Napi::Env env, RTMP::PPacket* packet) {
    // Owned here until a Buffer shares it; anything thrown before then must not leak it.
    std::unique_ptr<RTMP::PPacket> owned(packet);
    const RTMP::PacketHeader& header = packet->header;
    const bool isData = (header.typeId & 0xFF) == RTMP::MSG_DATA;
    const bool isMeta = isData && IsMetaDataPacket(packet);

    Napi::Object result = Napi::Object::New(env);
    DefineData(env, result, PropString(env, P_TYPE), Napi::Number::New(env, header.typeId & 0xFF));
    DefineData(env, result, PropString(env, P_SIZE), Napi::Number::New(env, packet->payload.GetSize()));
    DefineData(env, result, PropString(env, P_TIMESTAMP), Napi::Number::New(env, header.timestamp));
    DefineData(env, result, PropString(env, P_ABSTIME), Napi::Number::New(env, double(int64_t(header.absoluteTime))));
    DefineData(env, result, PropString(env, P_DURATION), Napi::Number::New(env, double(int64_t(header.runningTime))));
    DefineData(env, result, PropString(env, P_CHANNELID), Napi::Number::New(env, header.chunkStreamId));
    DefineData(env, result, PropString(env, P_STREAMID), Napi::Number::New(env, header.streamId));

    if (isMeta) {
        try {
            AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
            NW::NWBIStream in(&packet->payload);
            in.SetContext(&ctx);
            packet->payload.Rewind();
            AMF::AMFVarPtr name = AMF::Decode(in);
            const AMF::AMFString* text = AMF::AsString(name);
            // Only a first value that is the string "onMetaData", followed by more data, gives
            // "metadata"; other names leave it out.
            if (text && text->Equals("onMetaData") && in.Available()) {
                AMFJSPairs pairs(AMF::AMF_ENCODING_AMF0);
                DefineData(env, result, PropString(env, P_METADATA), AMFToJS(env, AMF::Decode(in), pairs));
            }
        } catch (int) {
            // Malformed metadata: the tag still goes out, without the decoded object.
        }
        // Decoding moved the read position, so it is rewound before the payload is split into
        // Buffers.
        packet->payload.Rewind();
    }

    Napi::Array data = Napi::Array::New(env);
    NW::NWBuffer& payload = packet->payload;
    payload.Rewind();
    uint32_t index = 0;
    uint32_t length = 0;
    // Each contiguous run of the payload becomes one external Buffer over the packet's own memory,
    // with no copy. For a payload in 3 runs the count reaches 3, and the packet is deleted when
    // the third Buffer is collected.
    while (const uint8_t* run = payload.ReadChunk(0, &length)) {
        if (length == 0)
            break;
        BufferRefs(packet).fetch_add(1);
        // From the first Buffer on, the finalizers own the packet, so owned must not delete it.
        owned.release();
        napi_value buffer = nullptr;
        napi_status status = napi_create_external_buffer(env, length, const_cast<uint8_t*>(run),
                                                         ReleasePacketBuffer, packet, &buffer);
        if (status != napi_ok) {
            // The count taken for this Buffer is given back and the packet freed if nothing else
            // uses it; runs already made keep theirs.
            if (BufferRefs(packet).fetch_sub(1) == 1)
                delete packet;
            NAPI_THROW_IF_FAILED(env, status, result);
        }
        int64_t ignored = 0;
        napi_adjust_external_memory(env, kBlockExternalCost, &ignored);
        DefineData(env, data, index++, buffer);
    }
    payload.Rewind();
    DefineData(env, result, PropString(env, P_DATA), data);
    // With no Buffer made, owned still holds the packet and deletes it here.
    return result;
}

// Takes ownership of buffer. The count starts at 1 for this function, so early finalizers cannot
// free the block while runs are still being wrapped. With 2 runs it reaches 3, drops to 2 at the
// end, and the last collected Buffer frees it. With no runs the buffer is freed before returning.
Napi::Array NewBufferFromNWBuffer(Napi::Env env, NW::NWBuffer* buffer) {
    Napi::Array result = Napi::Array::New(env);
    auto* shared = new SharedBuffer{buffer, {1}};  // the 1 is this function's own until the end
    buffer->Rewind();
    uint32_t index = 0;
    uint32_t length = 0;
    try {
        while (const uint8_t* run = buffer->ReadChunk(0, &length)) {
            if (length == 0)
                break;
            shared->refs.fetch_add(1);
            napi_value block = nullptr;
            napi_status status = napi_create_external_buffer(env, length, const_cast<uint8_t*>(run),
                                                             ReleaseSharedBuffer, shared, &block);
            if (status != napi_ok) {
                shared->refs.fetch_sub(1);
                NAPI_THROW_IF_FAILED(env, status, result);
            }
            int64_t ignored = 0;
            napi_adjust_external_memory(env, kBlockExternalCost, &ignored);
            DefineData(env, result, index++, block);
        }
    } catch (...) {
        // On a throw, this function's own count is given back; Buffers already made keep theirs.
        if (shared->refs.fetch_sub(1) == 1) {
            delete shared->buffer;
            delete shared;
        }
        throw;
    }
    buffer->Rewind();
    if (shared->refs.fetch_sub(1) == 1) {
        delete shared->buffer;
        delete shared;
    }
    return result;
}

void BuildVersionString(char* buffer, std::size_t size) {
    // A buffer under 2 bytes is left untouched. Otherwise the whole buffer is zeroed and at most
    // size-2 characters are written, so the last byte stays zero.
    if (!buffer || size < 2)
        return;
    std::memset(buffer, 0, size);
    static const char kBuildDate[] = "Nov 15 2014";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[4] = {0};
    int day = 0;
    int year = 0;
    std::sscanf(kBuildDate, "%3s %d %d", month, &day, &year);
    const char* at = std::strstr(kMonths, month);
    // A month's offset in kMonths divided by 3, plus 1, gives its number: "Mar" is at offset 6,
    // giving 3. An unknown month gives 0.
    const int monthNumber = at ? int(at - kMonths) / 3 + 1 : 0;
    // Gives "4.0." then the month number and the day as two digits; month 3, day 7 would give
    // "4.0.307".
    std::snprintf(buffer, size - 1, "%s.%s.%d%02d", "4", "0", monthNumber, day);
}

int CompareCommandsById(const RTMP::MCommand* a, const RTMP::MCommand* b) {
    // The id is the command's argument at index 1 as a number; a missing command or a non-number
    // counts as 0.
    auto id = [](const RTMP::MCommand* command) -> int64_t {
        const AMF::AMFNumber* number = command ? AMF::AsNumber(command->RefArgument(1)) : nullptr;
        return number ? number->ToInt64() : 0;
    };
    const int64_t x = id(a);
    const int64_t y = id(b);
    // Sorts larger ids first: ids 7 and 3 give -1, so 7 comes before 3.
    if (x > y)
        return -1;
    return x == y ? 0 : 1;
}

}  // namespace node
