#pragma once
// Application: the clients of one application name of an RTMP server, and the decision on their connects.
// On the JavaScript thread.
#include <cstdint>
#include <string>
#include <vector>

#include <napi.h>

#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"
#include "NW/NWSockAddr.h"
#include "rtmp/Command.h"
#include "src/Module.h"

namespace node {

class RTMPClient;
class RTMPServerWrap;

class Application : public NW::NWNodeList::Node {
    NW_FIXED_ALLOC(Application, "Application", 8)
public:
    static constexpr const char* kUseNewText = "Use the new operator to create new Application objects";
    static void Init(Napi::Env env, Napi::Object exports);
    static void New(const Napi::CallbackInfo& call);

    ~Application() override;
    uint32_t OnConnect(Napi::Env env, RTMP::MCommand* command, const NW::NWSockAddr* local, const NW::NWSockAddr* peer);
    void RemoveClient(RTMPClient* client);
    Napi::Object Self(Napi::Env env) const;

    napi_ref m_self = nullptr;  // weak: the server it is registered with keeps its object
    RTMPServerWrap* m_registry = nullptr;
    std::string m_name;
    std::vector<RTMPClient*> m_clients;
};

}  // namespace node
