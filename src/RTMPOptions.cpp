/*
 * Backs the RTMPOptions JavaScript class. One table, kKeys, gives each property its name, value
 * type, store keys for the server and connector kinds, and allowed range. Init turns each table
 * row into an accessor whose data is the row index, so Getter and Setter reach the key without a
 * lookup by name. Set checks a value and stores it in its field, and WriteStore then copies that
 * field into the object's option store under the keys of its kind, so the store follows the
 * fields. FillStore writes every field at once, either into the object's own store from the
 * constructor or into another store. ReadRanged, TypeText and RangeText index kKeys directly, so
 * their callers keep the key below K_COUNT.
 */
#include "src/RTMPOptions.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "NW/NWFVar.h"
#include "NW/NWMBConv.h"
#include "platform/System.h"
#include "src/JSConvert.h"
#include "src/Module.h"

namespace {

// T_INT and T_PORT are both numbers, but a port lives in a 16-bit field and is written from
// m_rtmpPort, so it has its own case everywhere.
enum KeyType { T_INT, T_PORT, T_BOOL, T_HOST, T_FOLDERS };

// serverKeys and connectorKeys each name up to two store keys; unused slots are null and end
// WriteStore's loop. An empty list means the property is kept in its field but never written to
// the store of that kind.
struct KeyInfo {
    const char* name;
    KeyType type;
    const char* serverKeys[2];
    const char* connectorKeys[2];
    // The range of a number (RangeError outside it); times are in seconds, and 0 turns a time-out off.
    int64_t min;
    int64_t max;
};

// kDay is 86400 seconds and kYear is 31536000; they bound the interval and time-out keys below.
constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kYear = 365 * kDay;

// The rows follow the order of the Key enum exactly, since a key value indexes this array; a row
// added or moved here must be added or moved there as well.
const KeyInfo kKeys[RTMPOptions::K_COUNT] = {
    {"maxConn", T_INT, {"OPT_NETCONNMGR_MAXCONNS", "OPT_NETCONNMGR_OPTCONNS"}, {"OPT_NETCONNMGR_MAXCONNS", "OPT_NETCONNMGR_OPTCONNS"}, 1, 1000000},
    {"numOfThreads", T_INT, {"OPT_RTMPSERVER_WORKERCOUNT"}, {"OPT_RTMPCONNECTOR_WORKERCOUNT"}, 1, 256},
    {"enableIPv6", T_BOOL, {"OPT_NWACCEPTOR_ENABLEIPV6"}, {"OPT_RTMPCONNECTOR_ENABLEIPV6"}, 0, 0},
    {"rtmpHost", T_HOST, {"OPT_NWACCEPTOR_HOST"}, {}, 0, 0},
    {"rtmpPort", T_PORT, {"OPT_NWACCEPTOR_PORT"}, {"OPT_NWACCEPTOR_PORT"}, 0, 65535},
    {"activeCheckInterval", T_INT, {"OPT_NETCONNMGR_ACINTERVAL"}, {"OPT_NETCONNOUTMGR_ACINTERVAL"}, 0, kDay},
    {"reuseAddress", T_BOOL, {"OPT_NWACCEPTOR_REUSEADDRESS"}, {"OPT_NWACCEPTOR_REUSEADDRESS"}, 0, 0},
    {"backlog", T_INT, {"OPT_NWACCEPTOR_BACKLOG"}, {"OPT_NWACCEPTOR_BACKLOG"}, 0, 65535},
    {"windowSize", T_INT, {}, {}, 1, 65535},
    {"activeConnTimeout", T_INT, {"OPT_NETCONNMGR_ACTIVECONNTIMEOUT"}, {"OPT_NETCONNOUTMGR_ACTIVECONNTIMEOUT"}, 0, kYear},
    {"deadConnTimeout", T_INT, {"OPT_NETCONNMGR_DEADCONNTIMEOUT"}, {"OPT_NETCONNOUTMGR_DEADCONNTIMEOUT"}, 0, kYear},
    {"acceptInterval", T_INT, {"OPT_NWACCEPTOR_ACCEPTINTERVAL"}, {"OPT_NWACCEPTOR_ACCEPTINTERVAL"}, 0, 60000},
    {"acceptTimeout", T_INT, {"OPT_NETCONNMGR_ACCEPTTIMEOUT"}, {"OPT_NETCONNMGR_ACCEPTTIMEOUT"}, 0, kDay},
    {"publishId", T_INT, {"OPT_RTMPSERVER_PUBLISHID"}, {"OPT_RTMPCONNECTOR_PUBLISHID"}, 0, 2147483647},
    {"mediaFolders", T_FOLDERS, {"OPT_NETCONNMGR_MEDIAFOLDERS"}, {"OPT_NETCONNMGR_MEDIAFOLDERS"}, 0, 0},
    // Each end of input seen is read again at once: a few, never a spinning core.
    {"eofTimes", T_INT, {"OPT_NETCONNMGR_EOFTIMES"}, {"OPT_NETCONNOUTMGR_EOFTIMES"}, 0, 255},
    {"handshakeTimeout", T_INT, {"OPT_NETCONNMGR_HANDSHAKETIMEOUT"}, {}, 0, 3600},
    {"maxPlayerLag", T_INT, {"OPT_NETCONNMGR_MAXPLAYERLAG"}, {}, 0, 3600},
    {"idlePublisherTimeout", T_INT, {"OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT"}, {}, 0, 3600},
    {"connectTimeout", T_INT, {}, {"OPT_NETCONNOUTMGR_CONNECTTIMEOUT"}, 1, 300},
    {"pullIdleTimeout", T_INT, {}, {"OPT_NETCONNOUTMGR_PULLIDLETIMEOUT"}, 0, 3600},
};

constexpr const char* kInvalidType = "Invalid option type arguments";
constexpr const char* kMediaFoldersKey = "OPT_NETCONNMGR_MEDIAFOLDERS";

// Only a boolean first argument is passed on, so createRTMPOptions("x") gives a connector-kind
// object, whereas new RTMPOptions("x") throws a TypeError.
Napi::Value CreateRTMPOptions(const Napi::CallbackInfo& call) {
    std::vector<napi_value> args;
    if (call.Length() >= 1 && call[0].IsBoolean())
        args.push_back(call[0]);
    return node::NewClassInstance(call.Env(), node::CLASS_RTMPOPTIONS, args);
}

}  // namespace

// Unlike the other helpers, this one checks the key and gives null beyond K_COUNT.
const char* RTMPOptions::KeyName(uint32_t key) {
    return key < K_COUNT ? kKeys[key].name : nullptr;
}

int64_t RTMPOptions::ReadRanged(const Napi::Object& object, uint32_t key) {
    Napi::Env env = object.Env();
    Napi::Value value = object.Get(kKeys[key].name);
    // A missing property reads as 0, so callers cannot tell it apart from an explicit 0.
    if (value.IsUndefined())
        return 0;
    if (!value.IsNumber())
        throw Napi::TypeError::New(env, TypeText(key));
    const double number = value.As<Napi::Number>().DoubleValue();
    // The range test is written negated so that NaN fails it, and || stops before the integer cast
    // when the number is out of range, so the cast never sees a huge value or NaN. Example:
    // numOfThreads 1.5 passes 1..256, but int64_t(1.5) is 1 and 1.0 != 1.5, so it is a RangeError.
    if (!(number >= double(kKeys[key].min) && number <= double(kKeys[key].max)) || number != double(int64_t(number)))
        throw Napi::RangeError::New(env, RangeText(key));
    return int64_t(number);
}

std::string RTMPOptions::TypeText(uint32_t key) {
    // T_INT and T_PORT keep the default wording. Example: a string for rtmpPort gives "Invalid
    // option type arguments: rtmpPort must be an integer".
    const char* what = "an integer";
    switch (kKeys[key].type) {
    case T_BOOL: what = "a boolean or an integer"; break;
    case T_HOST: what = "a string without NUL"; break;
    case T_FOLDERS: what = "an array of folder names"; break;
    default: break;
    }
    return std::string(kInvalidType) + ": " + kKeys[key].name + " must be " + what;
}

std::string RTMPOptions::RangeText(uint32_t key) {
    // Example: rtmpPort gives "rtmpPort must be an integer from 0 to 65535"; for booleans and
    // texts the range is 0 to 0 and is never used.
    return std::string(kKeys[key].name) + " must be an integer from " + std::to_string(kKeys[key].min) + " to " +
           std::to_string(kKeys[key].max);
}

void RTMPOptions::Init(Napi::Env env, Napi::Object exports) {
    std::vector<napi_property_descriptor> properties;
    // The key index rides in the accessor's data pointer and is read back with the reverse cast in
    // Getter and Setter.
    for (uint32_t key = 0; key < K_COUNT; ++key) {
        properties.push_back(node::Accessor(kKeys[key].name, &RTMPOptions::Getter, &RTMPOptions::Setter,
                                            reinterpret_cast<void*>(uintptr_t(key))));
    }
    node::DefineClass(env, exports, node::CLASS_RTMPOPTIONS, "RTMPOptions", &node::Construct<RTMPOptions>, properties);
    node::SetExportMethod(env, exports, "createRTMPOptions", &node::Callback<CreateRTMPOptions>);
}

void RTMPOptions::New(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    bool isServer = false;
    // No argument means the connector kind; any argument that is not a boolean is refused.
    if (call.Length() >= 1) {
        if (!call[0].IsBoolean())
            throw Napi::TypeError::New(env, kInvalidType);
        isServer = call[0].As<Napi::Boolean>().Value();
    }
    RTMPOptions* options = new (std::nothrow) RTMPOptions;
    if (!options)
        throw Napi::Error::New(env, "Failed to allocate new RTMPOptions instance.");
    // The store is filled before the object is wrapped, so every instance JavaScript can see
    // already has a full store.
    if (options->ApplyTo(isServer) != 0) {
        delete options;
        throw Napi::Error::New(env, "Failed to initialize new RTMPOptions object");
    }
    napi_value self = call.This();
    napi_status status = napi_wrap(env, self, options, &RTMPOptions::Finalize, nullptr, nullptr);
    // If the wrap fails, no finalizer will run, so the object is freed here before the status is
    // thrown.
    if (status != napi_ok) {
        delete options;
        NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    node::TagInstance(env, self, node::CLASS_RTMPOPTIONS);
    // Weak: a server or connector given the object holds it (and so its store) for as long as it needs
    // it; one nobody uses is collected with its store.
    napi_create_reference(env, self, 0, &options->m_self);
}

void RTMPOptions::Finalize(napi_env env, void* native, void*) {
    auto* options = static_cast<RTMPOptions*>(native);
    // The weak reference made in New is freed together with the object.
    if (options->m_self)
        napi_delete_reference(env, options->m_self);
    delete options;
}

RTMPOptions* RTMPOptions::FromValue(const Napi::Value& value) {
    return node::Tagged<RTMPOptions>(value, node::CLASS_RTMPOPTIONS);
}

RTMPOptions::RTMPOptions() = default;
RTMPOptions::~RTMPOptions() = default;

// This switch and BoolField must cover every T_INT and T_BOOL row of kKeys, because WriteStore and
// Set dereference their results without a null check.
int32_t* RTMPOptions::IntField(uint32_t key) {
    switch (key) {
    case K_MAXCONN: return &m_maxConn;
    case K_NUMOFTHREADS: return &m_numOfThreads;
    case K_ACTIVECHECKINTERVAL: return &m_activeCheckInterval;
    case K_BACKLOG: return &m_backlog;
    case K_WINDOWSIZE: return &m_windowSize;
    case K_ACTIVECONNTIMEOUT: return &m_activeConnTimeout;
    case K_DEADCONNTIMEOUT: return &m_deadConnTimeout;
    case K_ACCEPTINTERVAL: return &m_acceptInterval;
    case K_ACCEPTTIMEOUT: return &m_acceptTimeout;
    case K_PUBLISHID: return &m_publishId;
    case K_EOFTIMES: return &m_eofTimes;
    case K_HANDSHAKETIMEOUT: return &m_handshakeTimeout;
    case K_MAXPLAYERLAG: return &m_maxPlayerLag;
    case K_IDLEPUBLISHERTIMEOUT: return &m_idlePublisherTimeout;
    case K_CONNECTTIMEOUT: return &m_connectTimeout;
    case K_PULLIDLETIMEOUT: return &m_pullIdleTimeout;
    default: return nullptr;
    }
}

bool* RTMPOptions::BoolField(uint32_t key) {
    switch (key) {
    case K_ENABLEIPV6: return &m_enableIPv6;
    case K_REUSEADDRESS: return &m_reuseAddress;
    default: return nullptr;
    }
}

// The kind is recorded before the fill, because WriteStore later picks its keys by m_isServer.
uint32_t RTMPOptions::ApplyTo(bool isServer) {
    m_isServer = isServer;
    return FillStore(m_store, isServer);
}

// Only the keys of the chosen kind are written; windowSize has no store key and never reaches a
// store, and rtmpHost is written only for the server kind.
uint32_t RTMPOptions::FillStore(NW::NWOptions& s, bool isServer) {
    if (isServer) {
        s.SetString("OPT_NWACCEPTOR_HOST", m_rtmpHost);
        s.SetInt("OPT_NWACCEPTOR_PORT", m_rtmpPort);
        s.SetBool("OPT_NWACCEPTOR_ENABLEIPV6", m_enableIPv6);
        s.SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", m_acceptInterval);
        s.SetBool("OPT_NWACCEPTOR_REUSEADDRESS", m_reuseAddress);
        s.SetInt("OPT_NWACCEPTOR_BACKLOG", m_backlog);
        s.SetInt("OPT_RTMPSERVER_WORKERCOUNT", m_numOfThreads);
        s.SetInt("OPT_RTMPSERVER_PUBLISHID", m_publishId);
        s.SetInt("OPT_NETCONNMGR_ACINTERVAL", m_activeCheckInterval);
        s.SetInt("OPT_NETCONNMGR_DEADCONNTIMEOUT", m_deadConnTimeout);
        s.SetInt("OPT_NETCONNMGR_ACTIVECONNTIMEOUT", m_activeConnTimeout);
        s.SetInt("OPT_NETCONNMGR_ACCEPTTIMEOUT", m_acceptTimeout);
        s.SetInt("OPT_NETCONNMGR_MAXCONNS", m_maxConn);
        // One maxConn value goes to both connection-count keys.
        s.SetInt("OPT_NETCONNMGR_OPTCONNS", m_maxConn);
        // A list set on the object is kept; a fresh object has the default one.
        NW::NWFVar* folders = &s != &m_store ? m_store.GetValue(kMediaFoldersKey) : nullptr;
        if (!folders) {
            auto* list = new (std::nothrow) NW::NWFArray;
            if (!list)
                return 1;
            std::string folder = plat::CurrentDirectory() + "/video/";
            list->PushString(folder.c_str());
            folders = list;
        }
        s.SetValue(kMediaFoldersKey, folders);
        s.SetInt("OPT_NETCONNMGR_EOFTIMES", m_eofTimes);
        s.SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", m_handshakeTimeout);
        s.SetInt("OPT_NETCONNMGR_MAXPLAYERLAG", m_maxPlayerLag);
        s.SetInt("OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT", m_idlePublisherTimeout);
    } else {
        s.SetInt("OPT_RTMPCONNECTOR_WORKERCOUNT", m_numOfThreads);
        s.SetBool("OPT_RTMPCONNECTOR_ENABLEIPV6", m_enableIPv6);
        s.SetInt("OPT_RTMPCONNECTOR_PUBLISHID", m_publishId);
        s.SetInt("OPT_NETCONNOUTMGR_ACINTERVAL", m_activeCheckInterval);
        s.SetInt("OPT_NETCONNOUTMGR_DEADCONNTIMEOUT", m_deadConnTimeout);
        s.SetInt("OPT_NETCONNOUTMGR_ACTIVECONNTIMEOUT", m_activeConnTimeout);
        s.SetInt("OPT_NETCONNOUTMGR_EOFTIMES", m_eofTimes);
        s.SetInt("OPT_NETCONNOUTMGR_CONNECTTIMEOUT", m_connectTimeout);
        s.SetInt("OPT_NETCONNOUTMGR_PULLIDLETIMEOUT", m_pullIdleTimeout);
    }
    return 0;
}

// Both accessors run inside node::Guard; a this that is not an RTMPOptions instance gets a
// TypeError.
napi_value RTMPOptions::Getter(napi_env env, napi_callback_info info) {
    return node::Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        RTMPOptions* options = FromValue(call.This());
        if (!options)
            throw Napi::TypeError::New(env, "Invalid arguments");
        return options->Get(call.Env(), uint32_t(reinterpret_cast<uintptr_t>(call.Data())));
    });
}

napi_value RTMPOptions::Setter(napi_env env, napi_callback_info info) {
    return node::Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        RTMPOptions* options = FromValue(call.This());
        if (!options)
            throw Napi::TypeError::New(env, "Invalid arguments");
        options->Set(call.Env(), uint32_t(reinterpret_cast<uintptr_t>(call.Data())),
                     call.Length() ? call[0] : call.Env().Undefined());
        return nullptr;
    });
}

Napi::Value RTMPOptions::Get(Napi::Env env, uint32_t key) {
    // Numbers and booleans come from their fields; the port, host and folders are the remaining
    // cases.
    if (int32_t* field = IntField(key))
        return Napi::Number::New(env, *field);
    if (bool* field = BoolField(key))
        return Napi::Boolean::New(env, *field);
    switch (key) {
    case K_RTMPPORT:
        return Napi::Number::New(env, m_rtmpPort);
    case K_RTMPHOST:
        return Napi::String::New(env, m_rtmpHost);
    case K_MEDIAFOLDERS: {
        // The folder value is held by a unique_ptr and freed on return; a missing list or one that
        // is not an array reads as an empty array.
        std::unique_ptr<NW::NWFVar> value(m_store.GetValue(kMediaFoldersKey));
        auto* folders = dynamic_cast<NW::NWFArray*>(value.get());
        if (!folders)
            return Napi::Array::New(env);
        const uint32_t length = folders->GetLength();
        Napi::Array result = Napi::Array::New(env, length);
        uint32_t i = 0;
        for (uint32_t n = 0; n < length; ++n, ++i) {
            // Elements that are not strings are not set in the result.
            if (auto* text = dynamic_cast<NW::NWFString*>(folders->At(n)); text && text->GetType() == NW::NWF_STRING)
                result.Set(i, Napi::String::New(env, text->c_str(), text->m_value.length()));
        }
        return result;
    }
    default:
        return env.Undefined();
    }
}

void RTMPOptions::WriteStore(uint32_t key) {
    const KeyInfo& info = kKeys[key];
    const char* const* names = m_isServer ? info.serverKeys : info.connectorKeys;
    // At most two store keys are written, and a null entry ends the loop early; a kind with no
    // keys for this property writes nothing.
    for (int i = 0; i < 2 && names[i]; ++i) {
        switch (info.type) {
        case T_INT:
            m_store.SetInt(names[i], *IntField(key));
            break;
        case T_PORT:
            m_store.SetInt(names[i], m_rtmpPort);
            break;
        case T_BOOL:
            m_store.SetBool(names[i], *BoolField(key));
            break;
        case T_HOST:
            m_store.SetString(names[i], m_rtmpHost);
            break;
        case T_FOLDERS:
            break;  // written whole by SetMediaFolders
        }
    }
}

void RTMPOptions::Set(Napi::Env env, uint32_t key, const Napi::Value& value) {
    // A key beyond the table is ignored without an error.
    if (key >= K_COUNT)
        return;
    const KeyInfo& info = kKeys[key];
    // The folder list has its own path: it is validated and written whole, not through a field.
    if (info.type == T_FOLDERS) {
        if (!SetMediaFolders(value))
            throw Napi::TypeError::New(env, TypeText(key));
        return;
    }
    bool accepted = false;
    switch (info.type) {
    case T_INT:
    case T_PORT:
        // Only values that node::IsInt32 or node::IsUint32 accept are read as numbers; anything
        // else leaves accepted false.
        if (node::IsInt32(value) || node::IsUint32(value)) {
            // A number outside the key's range is refused, not cut or wrapped (70000 is not port 4464).
            const int64_t number = int64_t(value.As<Napi::Number>().DoubleValue());
            if (number < info.min || number > info.max) {
                // The store is rewritten from the unchanged field before the throw, so it still
                // matches the field.
                WriteStore(key);
                throw Napi::RangeError::New(env, RangeText(key));
            }
            if (info.type == T_PORT)
                m_rtmpPort = uint16_t(number);
            else
                *IntField(key) = int32_t(number);
            accepted = true;
        }
        break;
    case T_BOOL:
        if (value.IsBoolean()) {
            *BoolField(key) = value.As<Napi::Boolean>().Value();
            accepted = true;
        } else if (node::IsInt32(value) || node::IsUint32(value)) {
            *BoolField(key) = value.As<Napi::Number>().DoubleValue() != 0;
            accepted = true;
        }
        break;
    case T_HOST:
        if (value.IsString()) {
            std::string text = node::ReadString(value);
            // A NUL would end the host early: another address than the one given.
            if (text.find('\0') != std::string::npos)
                break;
            // The host is cut to kHostSize - 1, that is 259 bytes, leaving room for the
            // terminating zero.
            std::size_t length = text.size() < kHostSize - 1 ? text.size() : kHostSize - 1;
            // Never cut inside a character.
            while (length > 0 && length < text.size() && (uint8_t(text[length]) & 0xC0) == 0x80)
                --length;
            std::memcpy(m_rtmpHost, text.data(), length);
            m_rtmpHost[length] = 0;
            accepted = true;
        }
        break;
    case T_FOLDERS:
        break;
    }
    // The field is written to the store whether or not the value was accepted; a refused value
    // leaves the field, and so the store, unchanged.
    WriteStore(key);
    if (!accepted)
        throw Napi::TypeError::New(env, TypeText(key));
}

bool RTMPOptions::SetMediaFolders(const Napi::Value& value) {
    if (!value.IsArray())
        return false;
    Napi::Array array = value.As<Napi::Array>();
    const std::string current = plat::CurrentDirectory();
    // Folders are collected in a separate list, and the stored list is replaced only at the end.
    std::unique_ptr<NW::NWFArray> folders(new NW::NWFArray);
    const uint32_t length = array.Length();
    // Every name is read before any folder is made: anything but a folder name (another type, an empty
    // text, a NUL inside) refuses the whole list, which stays as it was.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = array.Get(i);
        if (!element.IsString())
            return false;
        std::string name = node::ReadString(element);
        if (name.empty() || name.find('\0') != std::string::npos)
            return false;
        names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
        NW::NWPString oem;
        // A name that does not convert to the OEM encoding, or converts to nothing, is skipped
        // instead of refusing the list.
        if (NW::NWUtf8ToOem(name.c_str(), oem) == 0 || oem.length() == 0)
            continue;
        std::string path(oem.c_str(), oem.length());
        // A relative name is placed under the current directory and every backslash becomes '/'.
        // Example: "media\live" with current directory "/srv" becomes "/srv/media/live/".
        if (path[0] != '/' && path[0] != '\\')
            path = current + "/" + path;
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        if (!plat::DirectoryExists(path))
            plat::MakeDirectory(path);  // a folder that cannot be made is simply not found later
        if (path.back() != '/')
            path.push_back('/');
        folders->PushString(path.c_str());
    }
    // If every name was skipped, or the array was empty, the old list stays but the call still
    // counts as accepted.
    if (folders->GetLength() > 0)
        m_store.SetValue(kMediaFoldersKey, folders.release());
    return true;
}
