#pragma once
// What every class of the binding shares: the boundary that turns C++ exceptions into JavaScript ones,
// the registry of class constructors (so factories and argument checks can reach them), and the
// registration and construction patterns.
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <napi.h>

namespace node {

// Registers the classes, statFixedAlloc and version on exports and starts the environment's bridge: the
// register function of the module record, once in each environment that loads the module.
Napi::Object RegisterModule(Napi::Env env, Napi::Object exports);

// The classes in the order the module registers them.
enum ClassId : uint32_t {
    CLASS_RTMPOPTIONS,
    CLASS_RTMPSERVER,
    CLASS_RTMPCLIENT,
    CLASS_APPLICATION,
    CLASS_RTMPCALL,
    CLASS_RTMPCONNECTOR,
    CLASS_RTSPCONNECTOR,
    CLASS_NETCONNECTION,
    CLASS_RTSPCONNECTION,
    CLASS_PUBLISHPOOL,
    CLASS_PUBLISHPIPE,
    CLASS_COUNT
};

// Makes error the call's pending exception, unless one is pending already: JavaScript that ran during
// the call (a getter, a Proxy trap, an instanceof) threw first, and that stays the call's exception.
void ThrowUnlessPending(napi_env env, const Napi::Error& error) noexcept;

// Runs fn at a boundary between JavaScript and native code: nothing thrown crosses it. A JavaScript
// error becomes the pending exception; anything else becomes an Error with its text.
template <class F>
napi_value Guard(napi_env env, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const Napi::Error& error) {
        ThrowUnlessPending(env, error);
    } catch (const std::bad_alloc&) {
        napi_throw_error(env, nullptr, "ENOMEM");
    } catch (const std::exception& error) {
        napi_throw_error(env, nullptr, error.what());
    } catch (...) {
        napi_throw_error(env, nullptr, "EINTERNAL");
    }
    return nullptr;
}

// A native function callback made of a function taking the call's info: for a method whose arguments
// run no JavaScript when read (numbers, strings, booleans and functions, checked by type at its top) or
// that has none. A method that reads an object's properties, converts a value or tests an instance
// (a Proxy's trap runs) is a Method below.
template <Napi::Value (*Fn)(const Napi::CallbackInfo&)>
napi_value Callback(napi_env env, napi_callback_info info) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        return Fn(call);
    });
}

// What the act of a method sees of its call: the environment, the receiver and the data its class
// registered with it; never the arguments.
struct Receiver {
    Napi::Env env;
    Napi::Value self;
    void* data;
};

// A native method in its one shape: Read takes every JavaScript argument into plain values and checks
// them (a TypeError for a wrong one), running whatever getters, Proxy traps and conversions they hold;
// Act then looks up the native objects it works on and checks their state. A getter may close, free or
// start anything, even call the method again, so nothing native is looked up, and nothing acted on,
// before every argument has been read.
//   Args Read(const Napi::CallbackInfo&);   Napi::Value Act(const Receiver&, Args&);
template <auto Read, auto Act>
napi_value Method(napi_env env, napi_callback_info info) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        auto args = Read(call);
        return Act(Receiver{call.Env(), call.This(), call.Data()}, args);
    });
}

// The constructor of a class: refuses a call without new with the class's text, then lets the class
// build its native object on the receiver.
template <class T>
napi_value Construct(napi_env env, napi_callback_info info) {
    return Guard(env, [&]() -> napi_value {
        Napi::CallbackInfo call(env, info);
        if (!call.IsConstructCall())
            throw Napi::TypeError::New(env, T::kUseNewText);
        T::New(call);
        return call.This();
    });
}

// Property descriptors for DefineClass: a prototype method, and an accessor (read-only without a setter).
inline napi_property_descriptor PrototypeMethod(const char* name, napi_callback method, void* data = nullptr) {
    napi_property_descriptor property{};
    property.utf8name = name;
    property.method = method;
    property.attributes = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
    property.data = data;
    return property;
}
inline napi_property_descriptor Accessor(const char* name, napi_callback getter, napi_callback setter = nullptr,
                                         void* data = nullptr) {
    napi_property_descriptor property{};
    property.utf8name = name;
    property.getter = getter;
    property.setter = setter;
    property.attributes = napi_enumerable;
    property.data = data;
    return property;
}

// Defines a class from its properties, keeps its constructor for factories and instance tests, and sets
// it on exports under its name.
Napi::Function DefineClass(Napi::Env env, Napi::Object exports, ClassId id, const char* name, napi_callback constructor,
                           const std::vector<napi_property_descriptor>& properties, bool exported = true);
// The constructor of a registered class; empty before its registration.
Napi::Function GetClassConstructor(Napi::Env env, ClassId id);
// A new instance made the way new would make it.
Napi::Object NewClassInstance(Napi::Env env, ClassId id, const std::vector<napi_value>& args);
bool IsClassInstance(const Napi::Value& value, ClassId id);
// Sets name on target to a native function.
void SetExportMethod(Napi::Env env, Napi::Object target, const char* name, napi_callback callback, void* data = nullptr);

// Tags every instance with its class; the native object of value when it is an instance of the class id
// (checked by its type tag), or null. A receiver or argument of another class is refused instead of misread.
void TagInstance(napi_env env, napi_value object, ClassId id);
void* TaggedNative(const Napi::Value& value, ClassId id);
template <class T>
T* Tagged(const Napi::Value& value, ClassId id) {
    return static_cast<T*>(TaggedNative(value, id));
}

// The native object wrapped by object, or null.
template <class T>
T* UnwrapNative(napi_env env, napi_value object) {
    void* native = nullptr;
    if (napi_unwrap(env, object, &native) != napi_ok)
        return nullptr;
    return static_cast<T*>(native);
}

}  // namespace node
