#pragma once
// RTMPOptions: the settings of one RTMP server (server kind) or one outgoing connector (connector kind),
// kept as fields and written at once into an option store of the object's own, under the keys the core
// reads. Servers and connectors are handed the store.
#include <cstdint>
#include <string>

#include <napi.h>

#include "NW/NWOptions.h"

class RTMPOptions {
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new RTMPOptions objects";
    static constexpr uint32_t kHostSize = 260;

    // The keys JavaScript sees, in their fixed order.
    enum Key : uint32_t {
        K_MAXCONN,
        K_NUMOFTHREADS,
        K_ENABLEIPV6,
        K_RTMPHOST,
        K_RTMPPORT,
        K_ACTIVECHECKINTERVAL,
        K_REUSEADDRESS,
        K_BACKLOG,
        K_WINDOWSIZE,
        K_ACTIVECONNTIMEOUT,
        K_DEADCONNTIMEOUT,
        K_ACCEPTINTERVAL,
        K_ACCEPTTIMEOUT,
        K_PUBLISHID,
        K_MEDIAFOLDERS,
        K_EOFTIMES,
        K_HANDSHAKETIMEOUT,
        K_MAXPLAYERLAG,
        K_IDLEPUBLISHERTIMEOUT,
        K_CONNECTTIMEOUT,
        K_PULLIDLETIMEOUT,
        K_COUNT
    };

    // Registers the class and createRTMPOptions on exports.
    static void Init(Napi::Env env, Napi::Object exports);
    // The constructor's work on a construct call (see Construct in src/Module.h).
    static void New(const Napi::CallbackInfo& call);
    // The native object of an RTMPOptions instance, or null.
    static RTMPOptions* FromValue(const Napi::Value& value);

    RTMPOptions();
    ~RTMPOptions();
    RTMPOptions(const RTMPOptions&) = delete;
    RTMPOptions& operator=(const RTMPOptions&) = delete;

    // Records the kind and writes the current fields into the store; 0, or 1 when memory ran out. Run
    // once, by the constructor: the kind never changes afterwards.
    uint32_t ApplyTo(bool isServer);
    // Fills another store as a fresh object of that kind would fill its own, from the current fields and
    // folder list: for a server or connector given an object of the other kind. 0, or 1 without memory.
    uint32_t FillStore(NW::NWOptions& store, bool isServer);

    NW::NWOptions& GetStore() { return m_store; }
    bool IsServer() const { return m_isServer; }
    int32_t GetNumOfThreads() const { return m_numOfThreads; }
    int32_t GetPublishId() const { return m_publishId; }

    static const char* KeyName(uint32_t key);
    // The number object[name of key] within the key's range, 0 when it is missing (undefined);
    // TypeError (naming the key) for a value that is not a number, RangeError when it is out of range or
    // not an integer. For option objects of any kind.
    static int64_t ReadRanged(const Napi::Object& object, uint32_t key);
    static std::string RangeText(uint32_t key);
    // "Invalid option type arguments: <key> must be ...": the TypeError of a value of the wrong type.
    static std::string TypeText(uint32_t key);

private:
    static napi_value Getter(napi_env env, napi_callback_info info);
    static napi_value Setter(napi_env env, napi_callback_info info);
    static void Finalize(napi_env env, void* native, void* hint);

    Napi::Value Get(Napi::Env env, uint32_t key);
    // Throws TypeError (TypeText) for a value of the wrong type.
    void Set(Napi::Env env, uint32_t key, const Napi::Value& value);
    // Writes the field of key to the store keys of this object's kind.
    void WriteStore(uint32_t key);
    // False, the list unchanged, for anything but an array of folder names.
    bool SetMediaFolders(const Napi::Value& value);
    int32_t* IntField(uint32_t key);
    bool* BoolField(uint32_t key);

    napi_ref m_self = nullptr;
    NW::NWOptions m_store;
    bool m_isServer = false;
    int32_t m_maxConn = 1000;
    int32_t m_numOfThreads = 20;
    bool m_enableIPv6 = false;
    char m_rtmpHost[kHostSize] = "0.0.0.0";
    uint16_t m_rtmpPort = 1935;
    int32_t m_activeCheckInterval = 60;
    bool m_reuseAddress = true;
    int32_t m_backlog = 0;
    int32_t m_windowSize = 48;
    int32_t m_activeConnTimeout = 36000;
    int32_t m_deadConnTimeout = 300;
    int32_t m_acceptInterval = 0;
    int32_t m_acceptTimeout = 60;
    int32_t m_publishId = 0;
    int32_t m_eofTimes = 5;
    int32_t m_handshakeTimeout = 10;
    int32_t m_maxPlayerLag = 10;
    int32_t m_idlePublisherTimeout = 30;
    // Connector kind: seconds a connect attempt may take up to the answer to "connect" (1-300), and
    // seconds a pulled stream may bring nothing before it is dropped (0-3600, 0: for ever).
    int32_t m_connectTimeout = 10;
    int32_t m_pullIdleTimeout = 30;
};
