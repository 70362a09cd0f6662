// The module entry: what the host calls when JavaScript requires the built module (through the module
// record of ModuleRecord.cpp, or that of the test module).
#include <cstdio>
#include <memory>
#include <mutex>

#include <napi.h>

#include "NW/NWFVar.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWLogger.h"
#include "NW/NWOptions.h"
#include "src/Application.h"
#include "src/Exchanger.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/ModuleEnv.h"
#include "src/NetConnection.h"
#include "src/PublishPipeWrap.h"
#include "src/PublishPoolWrap.h"
#include "src/RTMPCall.h"
#include "src/RTMPClient.h"
#include "src/RTMPConnectorWrap.h"
#include "src/RTMPOptions.h"
#include "src/RTMPServerWrap.h"
#include "src/RTSPConnection.h"
#include "src/RTSPConnectorWrap.h"

namespace node {

namespace {

constexpr const char* kVersionOption = "CorvaneMediaServer";

// The version option and the log file are the process's: set up by the first environment to load.
std::once_flag g_processSetUp;

using ClassInit = void (*)(Napi::Env env, Napi::Object exports);

// Registration order of the classes; each class adds its constructor and factories to exports.
const ClassInit kClassInits[] = {
    &RTMPOptions::Init,
    &RTMPServerWrap::Init,
    &RTMPClient::Init,
    &Application::Init,
    &RTMPCall::Init,
    &RTMPConnectorWrap::Init,
    &RTSPConnectorWrap::Init,
    &NetConnection::Init,
    &RTSPConnection::Init,
    &PublishPoolWrap::Init,
    &PublishPipeWrap::Init,
};

Napi::Value StatFixedAlloc(const Napi::CallbackInfo& call) {
    std::unique_ptr<NW::NWFObject> stats(NW::NWFixedAlloc::GetStats());
    return NWFVarToJS(call.Env(), stats.get());
}

napi_value GetVersion(napi_env env, napi_callback_info) {
    return Guard(env, [&]() -> napi_value {
        NW::NWPString text;
        if (NW::NWOptions::Instance().GetString(kVersionOption, &text))
            return Napi::String::New(env, text.c_str(), text.length());
        return Napi::String::New(env, "");
    });
}

// The version cannot be changed; an assignment is ignored, in strict code too.
napi_value IgnoreAssignment(napi_env, napi_callback_info) {
    return nullptr;
}

}  // namespace

Napi::Object RegisterModule(Napi::Env env, Napi::Object exports) {
    std::call_once(g_processSetUp, [] {
        char version[32];
        BuildVersionString(version, sizeof version);
        NW::NWOptions::Instance().SetString(kVersionOption, version);
        NW::NWLogger::AddLogFile("qvxjs.log", NW::NW_LOG_FINEST, true);
    });

    // Each environment (the main thread, each worker) has its own bridge and objects; the runtimes and the
    // hub are the process's and outlive any one of them.
    ModuleEnv::Create(env);
    const uint32_t result = CreateExchanger(env);
    if (result != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Failed to create the event bridge[code:%u].", result);
        throw Napi::Error::New(env, WithReason(text, result));
    }

    for (ClassInit init : kClassInits)
        init(env, exports);
    SetExportMethod(env, exports, "statFixedAlloc", &Callback<StatFixedAlloc>);

    napi_property_descriptor version_property{};
    version_property.utf8name = "version";
    version_property.getter = &GetVersion;
    version_property.setter = &IgnoreAssignment;
    version_property.attributes = napi_enumerable;
    napi_status status = napi_define_properties(env, exports, 1, &version_property);
    NAPI_THROW_IF_FAILED(env, status, exports);
    return exports;
}

}  // namespace node
