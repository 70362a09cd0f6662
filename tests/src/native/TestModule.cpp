// The module record of qvxjs_test.node: the binding as qvxjs.node registers it, and the native hooks of
// the module's tests and benchmarks on `_test`.
#include <napi.h>

#include "src/Module.h"

namespace node {
void RegisterTestHooks(Napi::Env env, Napi::Object exports);
void RegisterPublishTestHooks(Napi::Env env, Napi::Object exports);
}  // namespace node

static Napi::Object InitTestModule(Napi::Env env, Napi::Object exports) {
    node::RegisterModule(env, exports);
    node::RegisterTestHooks(env, exports);
    node::RegisterPublishTestHooks(env, exports);
    return exports;
}

NODE_API_MODULE(qvxjs_test, InitTestModule)
