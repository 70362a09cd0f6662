// The module record the host looks up in qvxjs.node. The test module, the same binding with the native
// test hooks, has a record of its own (tests/src/native/TestModule.cpp).
#include <napi.h>

#include "src/Module.h"

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
    return node::RegisterModule(env, exports);
}

NODE_API_MODULE(qvxjs, InitModule)
