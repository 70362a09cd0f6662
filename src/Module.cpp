/*
 * Registers the module's classes separately for each environment. DefineClass creates a
 * constructor and keeps a strong reference to it in the ModuleEnv slot for its class id.
 * GetClassConstructor, NewClassInstance and IsClassInstance later read that slot. Instances are
 * also marked with a per-class type tag, so TaggedNative can confirm an object's class before
 * unwrapping its native pointer. ThrowUnlessPending raises an error without replacing one that
 * JavaScript already has pending.
 */
#include "src/Module.h"

#include "src/ModuleEnv.h"

namespace node {

namespace {

// One distinct tag per ClassId, indexed by the id, so the table needs exactly CLASS_COUNT entries.
const napi_type_tag kTags[CLASS_COUNT] = {
    {0x71766a73a1b2c3d4ull, 0x0000000000000000ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000001ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000002ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000003ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000004ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000005ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000006ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000007ull},
    {0x71766a73a1b2c3d4ull, 0x0000000000000008ull}, {0x71766a73a1b2c3d4ull, 0x0000000000000009ull},
    {0x71766a73a1b2c3d4ull, 0x000000000000000aull},
};

}  // namespace

void ThrowUnlessPending(napi_env env, const Napi::Error& error) noexcept {
    bool pending = false;
    // A pending exception is kept as it is, and so is the case where the check itself fails.
    if (napi_is_exception_pending(env, &pending) != napi_ok || pending)
        return;
    try {
        napi_value value = error.Value();
        if (value && napi_throw(env, value) == napi_ok)
            return;
    } catch (...) {
    }
    // Reached when the error has no value or napi_throw fails; the catch keeps this noexcept
    // function from throwing C++ exceptions.
    napi_throw_error(env, nullptr, "EINTERNAL");
}

Napi::Function DefineClass(Napi::Env env, Napi::Object exports, ClassId id, const char* name, napi_callback constructor,
                           const std::vector<napi_property_descriptor>& properties, bool exported) {
    napi_value function = nullptr;
    napi_status status = napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, properties.size(),
                                           properties.empty() ? nullptr : properties.data(), &function);
    NAPI_THROW_IF_FAILED(env, status, Napi::Function());
    ModuleEnv* state = ModuleEnv::Of(env);
    if (!state)
        throw Napi::Error::New(env, "EINTERNAL");
    napi_ref& kept = state->Constructor(id);
    // Defining the same class again in one environment releases the old reference first. Nulling
    // the slot before creating the new one leaves no stale handle if creation fails.
    if (kept)
        napi_delete_reference(env, kept);
    kept = nullptr;
    // A count of 1 keeps the constructor alive even when no JavaScript code holds it.
    status = napi_create_reference(env, function, 1, &kept);
    NAPI_THROW_IF_FAILED(env, status, Napi::Function());
    if (exported)
        exports.Set(name, Napi::Value(env, function));
    return Napi::Function(env, function);
}

Napi::Function GetClassConstructor(Napi::Env env, ClassId id) {
    napi_value function = nullptr;
    // An out-of-range id, a missing ModuleEnv or an unset slot gives an empty Function instead of
    // throwing.
    ModuleEnv* state = id < CLASS_COUNT ? ModuleEnv::Of(env) : nullptr;
    if (!state || !state->Constructor(id) || napi_get_reference_value(env, state->Constructor(id), &function) != napi_ok)
        return Napi::Function();
    return Napi::Function(env, function);
}

Napi::Object NewClassInstance(Napi::Env env, ClassId id, const std::vector<napi_value>& args) {
    Napi::Function constructor = GetClassConstructor(env, id);
    // Throws EINTERNAL when the class has not been defined in this environment yet.
    if (constructor.IsEmpty())
        throw Napi::Error::New(env, "EINTERNAL");
    return constructor.New(args);
}

bool IsClassInstance(const Napi::Value& value, ClassId id) {
    if (!value.IsObject())
        return false;
    Napi::Function constructor = GetClassConstructor(value.Env(), id);
    if (constructor.IsEmpty())
        return false;
    // instanceof walks the prototype chain, so an object given the class's prototype passes even
    // without a native behind it.
    bool result = false;
    // A Proxy's trap may throw (or be revoked): that is the caller's exception.
    if (napi_instanceof(value.Env(), value, constructor, &result) != napi_ok)
        throw Napi::Error::New(value.Env());
    return result;
}

void SetExportMethod(Napi::Env env, Napi::Object target, const char* name, napi_callback callback, void* data) {
    napi_value function = nullptr;
    napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, data, &function);
    NAPI_THROW_IF_FAILED_VOID(env, status);
    target.Set(name, Napi::Value(env, function));
}

void TagInstance(napi_env env, napi_value object, ClassId id) {
    // The id indexes kTags without a bounds check, so it must be below CLASS_COUNT.
    napi_type_tag_object(env, object, &kTags[id]);
}

void* TaggedNative(const Napi::Value& value, ClassId id) {
    if (value.IsEmpty() || !value.IsObject())
        return nullptr;
    bool matches = false;
    // Unlike instanceof, a tag cannot be gained by changing prototypes; a non-object, a wrong tag
    // or a failed check all give null.
    if (napi_check_object_type_tag(value.Env(), value, &kTags[id], &matches) != napi_ok || !matches)
        return nullptr;
    return UnwrapNative<void>(value.Env(), value);
}

}  // namespace node
