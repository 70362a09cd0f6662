// Native hooks for the module's own tests and benchmark, exported as `_test` by the test module
// (qvxjs_test.node, never the product): worker threads that post through the bridge, a
// thread-safe-function baseline, and direct access to the conversions.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <napi.h>

#include "NW/NWBlockingPool.h"
#include "NW/NWFixedAlloc.h"
#include "NW/NWSockAddr.h"
#include "NW/NWStream.h"
#include "conn/OwnerBacklog.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmp/Command.h"
#include "rtmpmsg/Packet.h"
#include "src/Exchanger.h"
#include "src/JSConvert.h"
#include "src/Module.h"
#include "src/RTMPOptions.h"

namespace node {

namespace {

// The event code carried by every record these hooks post: 0x7E shifted into the upper 16 bits,
// 0x7E0000.
constexpr uint32_t kCodeTest = 0x7E << 16;
// The upper bound ArgCount enforces on the thread count of postBurst and tsfnBurst.
constexpr uint32_t kMaxThreads = 64;

// The block allocated per record when payloads are on. It repeats the record's thread and
// sequence, so the receiver can check the block reached it unchanged.
struct PayloadBlock {
    uint64_t thread;
    uint64_t sequence;
};

// Receives the records of one test run. With a callback, calls it with (thread, sequence, drain,
// payloadIntact) for each record; a number returned is posted again, during the drain, as a record of
// thread -2. Without one, only counts. Deletes itself after the last record it expects.
class TestReceiver : public IExchangeHandler {
public:
    // m_outstanding starts at the number of records the caller will post. The callbacks are kept
    // only when they are functions. Holding the bridge here pairs with the Release in Complete, so
    // the bridge stays held for as long as this receiver lives.
    TestReceiver(Napi::Env env, const Napi::Value& callback, const Napi::Value& done, uint64_t expected)
        : m_outstanding(expected) {
        if (callback.IsFunction())
            m_callback = Napi::Persistent(callback.As<Napi::Function>());
        if (done.IsFunction())
            m_done = Napi::Persistent(done.As<Napi::Function>());
        BindBridge(env);
        Bridge()->Hold();
    }

    // The thread goes in p1 and the sequence in p2. When a block is allocated, the record's
    // payload carries the block's address, not its contents; Call copies that address back out.
    void Post(uint64_t thread, uint64_t sequence) {
        NW::NWEventRecord record(kCodeTest, uintptr_t(thread), uintptr_t(sequence), false, nullptr);
        auto* block = m_withPayload ? static_cast<PayloadBlock*>(AllocEventBuffer(this, sizeof(PayloadBlock))) : nullptr;
        if (block) {
            block->thread = thread;
            block->sequence = sequence;
            std::memcpy(record.payload, &block, sizeof block);
        }
        PostExchangeEvent(record, this, block);
    }

    // Every delivered record counts toward completion, even when the callback throws.
    // Finish(false) still frees the receiver but skips done, and the exception is then passed on.
    bool OnExchangeEvent(Napi::Env env, NW::NWEventRecord& record) override {
        ++m_delivered;
        try {
            Call(env, record);
        } catch (...) {
            Finish(env, false);
            throw;
        }
        Finish(env, true);
        return true;
    }

    // Worker threads are kept so they can be joined, either by postBurst when it is asked to wait
    // or by Complete once every record is in.
    void AddThread(std::thread thread) { m_threads.push_back(std::move(thread)); }
    void JoinThreads() {
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    // Records still to be delivered. Call raises it before reposting an answer, so the Finish of
    // the current record cannot reach zero while the repost is pending.
    std::atomic<uint64_t> m_outstanding;
    // PostBurst sets this after construction but before any worker thread starts, so every Post
    // sees the final value.
    bool m_withPayload = true;

private:
    // intact needs a block whose thread and sequence match p1 and p2. The thread is passed through
    // int64_t, so uint64_t(-1) and uint64_t(-2) reach JavaScript as -1 and -2. Example: with one
    // expected record and a callback that returns 7, m_outstanding goes 1 to 2, this record's
    // Finish takes it to 1, and the repost of 7 takes it to 0.
    void Call(Napi::Env env, NW::NWEventRecord& record) {
        if (m_callback.IsEmpty())
            return;
        PayloadBlock* block = nullptr;
        std::memcpy(&block, record.payload, sizeof block);
        const bool intact = block && block->thread == uint64_t(record.p1) && block->sequence == uint64_t(record.p2);
        const double drains = double(Bridge()->GetStats().drains);
        Napi::Value answer = m_callback.Call({Napi::Number::New(env, double(int64_t(record.p1))),
                                              Napi::Number::New(env, double(record.p2)),
                                              Napi::Number::New(env, drains), Napi::Boolean::New(env, intact)});
        if (answer.IsNumber()) {
            ++m_outstanding;
            Post(uint64_t(-2), uint64_t(answer.As<Napi::Number>().Int64Value()));
        }
    }

    void Finish(Napi::Env env, bool callDone) {
        if (--m_outstanding == 0)
            Complete(env, callDone);
    }

    // All records are in, so every worker has stopped posting and the join cannot block for long.
    // done and the delivered count are moved into locals before delete this, so nothing of the
    // receiver is touched afterwards, including while done runs.
    void Complete(Napi::Env env, bool callDone) {
        JoinThreads();
        Bridge()->Release();
        Napi::FunctionReference done = std::move(m_done);
        const double delivered = double(m_delivered);
        delete this;
        if (callDone && !done.IsEmpty())
            done.Call({Napi::Number::New(env, delivered)});
    }

    Napi::FunctionReference m_callback;
    Napi::FunctionReference m_done;
    std::vector<std::thread> m_threads;
    uint64_t m_delivered = 0;
};

// The argument must be present and a uint32; 0 or anything above the limit is a RangeError. For
// example, 65 threads fails against kMaxThreads.
uint32_t ArgCount(const Napi::CallbackInfo& call, size_t index, uint32_t limit) {
    if (call.Length() <= index || !IsUint32(call[index]))
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    const uint32_t n = call[index].As<Napi::Number>().Uint32Value();
    if (n == 0 || n > limit)
        throw Napi::RangeError::New(call.Env(), "Invalid arguments");
    return n;
}

// postBurst(threads, perThread, callback, done, join, payload): worker threads post perThread records
// each, each with a payload block unless payload is false. With join the call returns only after every
// record is queued, so they all wait for one wake-up.
Napi::Value PostBurst(const Napi::CallbackInfo& call) {
    const uint32_t threads = ArgCount(call, 0, kMaxThreads);
    const uint32_t perThread = ArgCount(call, 1, 10000000);
    const bool join = call.Length() > 4 && call[4].ToBoolean().Value();
    // The expected total is computed in 64 bits: threads times perThread, up to 64 times 10000000.
    auto* receiver = new TestReceiver(call.Env(), call[2], call[3], uint64_t(threads) * perThread);
    // Payloads stay on unless the sixth argument is an explicit false; a missing, undefined or
    // non-boolean value keeps them on.
    receiver->m_withPayload = !(call.Length() > 5 && call[5].IsBoolean() && !call[5].As<Napi::Boolean>().Value());
    for (uint32_t t = 0; t < threads; ++t) {
        // Each thread uses the receiver pointer directly. The receiver cannot be freed before
        // these threads finish, because its count includes every record they post and Complete
        // joins them before delete.
        receiver->AddThread(std::thread([receiver, t, perThread] {
            for (uint32_t i = 0; i < perThread; ++i)
                receiver->Post(t, i);
        }));
    }
    // With join, this returns only once every worker has queued all its records.
    if (join)
        receiver->JoinThreads();
    return call.Env().Undefined();
}

// post(values, callback, done): records posted from the JavaScript thread itself (thread -1).
Napi::Value PostHere(const Napi::CallbackInfo& call) {
    if (call.Length() < 1 || !call[0].IsArray())
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    Napi::Array values = call[0].As<Napi::Array>();
    auto* receiver = new TestReceiver(call.Env(), call[1], call[2], values.Length());
    for (uint32_t i = 0; i < values.Length(); ++i)
        receiver->Post(uint64_t(-1), uint64_t(values.Get(i).As<Napi::Number>().Int64Value()));
    // With no values the expected count is 0, and Finish would never reach zero. So one
    // payload-less record is posted with the count set to 1, and done still runs, reporting 1
    // delivered.
    if (values.Length() == 0) {
        receiver->m_outstanding = 1;
        NW::NWEventRecord record(kCodeTest, uintptr_t(-1), 0, false, nullptr);
        PostExchangeEvent(record, receiver);
    }
    return call.Env().Undefined();
}

// The exchanger's counters for this environment, the 64-bit ones converted to doubles for
// JavaScript.
Napi::Value ExchangerStats(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    EventFactory::Stats stats = Exchanger::Of(env)->GetStats();
    Napi::Object result = Napi::Object::New(env);
    result.Set("signals", Napi::Number::New(env, double(stats.signals)));
    result.Set("drains", Napi::Number::New(env, double(stats.drains)));
    result.Set("delivered", Napi::Number::New(env, double(stats.delivered)));
    result.Set("queued", Napi::Number::New(env, stats.queued));
    result.Set("payloadBlocks", Napi::Number::New(env, stats.payloadBlocks));
    return result;
}

// drainSlice([ms]): the bridge's time slice per drain in milliseconds, set to ms when given.
Napi::Value DrainSlice(const Napi::CallbackInfo& call) {
    // Returns the previous slice in milliseconds. A new value is turned into whole microseconds by
    // truncation, so 2.5 becomes 2500 µs.
    Exchanger* exchanger = Exchanger::Of(call.Env());
    const double previous = std::chrono::duration<double, std::milli>(exchanger->GetTimeSlice()).count();
    if (call.Length() > 0 && call[0].IsNumber())
        exchanger->SetTimeSlice(std::chrono::microseconds(int64_t(call[0].As<Napi::Number>().DoubleValue() * 1000)));
    return Napi::Number::New(call.Env(), previous);
}

// backlogTotals(): bytes of commands and of media packets waiting for this thread's JavaScript, all
// connections.
Napi::Value BacklogTotals(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    // This environment's exchanger totals are used when it has them; otherwise the process-wide
    // totals are used.
    RTMP::OwnerBacklog::Totals* own = Exchanger::Of(env) ? Exchanger::Of(env)->BacklogTotals() : nullptr;
    RTMP::OwnerBacklog::Totals& totals = own ? *own : RTMP::OwnerBacklog::ProcessTotals();
    Napi::Object result = Napi::Object::New(env);
    result.Set("commandBytes", Napi::Number::New(env, double(totals.commandBytes.load())));
    result.Set("mediaBytes", Napi::Number::New(env, double(totals.mediaBytes.load())));
    return result;
}

// memoryStats(): where the native bytes sit: the C heap's figures (every arena), the fixed pools'
// blocks (in all and by pool), the process's threads and the releases of free memory run so far.
Napi::Value MemoryStats(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    // glibc's mallinfo2. In use is uordblks plus hblkhd, that is, bytes allocated in arenas plus
    // bytes in separately mapped blocks.
    const struct mallinfo2 info = mallinfo2();
    Napi::Object result = Napi::Object::New(env);
    result.Set("mallocInUse", Napi::Number::New(env, double(info.uordblks + info.hblkhd)));
    result.Set("mallocFree", Napi::Number::New(env, double(info.fordblks)));
    result.Set("mallocArena", Napi::Number::New(env, double(info.arena)));
    result.Set("mallocMapped", Napi::Number::New(env, double(info.hblkhd)));
    result.Set("poolBytes", Napi::Number::New(env, double(NW::NWFixedAlloc::HeldBytesAll())));
    // Pools that hold a block or more, by name (names may repeat across libraries: summed).
    Napi::Object held = Napi::Object::New(env);
    // Names and sizes are copied out under the registry lock. The JavaScript objects are built
    // only after the lock is released.
    std::vector<std::pair<std::string, double>> pools;
    {
        plat::ScopedLock lock(NW::NWFixedAlloc::RegistryLock());
        for (NW::NWFixedAlloc* pool : NW::NWFixedAlloc::Pools())
            if (const std::size_t bytes = pool->HeldBytes())
                pools.emplace_back(pool->GetName(), double(bytes));
    }
    // Repeated names add up: two pools named the same holding 64 and 128 bytes show as one entry
    // of 192.
    for (const auto& [name, bytes] : pools)
        held.Set(name, Napi::Number::New(env, bytes + (held.Has(name) ? held.Get(name).As<Napi::Number>().DoubleValue() : 0.0)));
    result.Set("poolHeld", held);
    uint32_t threads = 0;
    // The thread count comes from the Threads: line of /proc/self/status; it stays 0 if the file
    // cannot be opened or has no such line.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "Threads:", 8) == 0)
                threads = uint32_t(std::strtoul(line + 8, nullptr, 10));
        std::fclose(status);
    }
    result.Set("threads", Napi::Number::New(env, threads));
    // The blocking pool starts its threads as work comes, up to its limit, and keeps them.
    NW::NWBlockingPool* blocking = NW::NWBlockingPool::Shared();
    result.Set("blockingThreads", Napi::Number::New(env, blocking->GetThreadCount()));
    result.Set("blockingThreadLimit", Napi::Number::New(env, blocking->GetThreadLimit()));
    result.Set("releases", Napi::Number::New(env, double(NW::NWFreeMemoryReleases())));
    return result;
}

// Calls CreateExchanger once more for this environment and returns its numeric result.
Napi::Value CreateExchangerAgain(const Napi::CallbackInfo& call) {
    return Napi::Number::New(call.Env(), CreateExchanger(call.Env()));
}

// ---- the thread-safe-function baseline: the same records, one heap copy each ----

struct TsfnRun {
    // Created in TsfnBurst and released by TsfnCall when the last record arrives, after which the
    // run is deleted.
    napi_threadsafe_function tsfn = nullptr;
    Napi::FunctionReference callback;
    Napi::FunctionReference done;
    std::vector<std::thread> threads;
    uint64_t expected = 0;
    uint64_t delivered = 0;
};

// The record is owned by a unique_ptr from the start, so it is freed even when env is null and
// nothing is delivered. On the last expected record the workers are joined, the function is
// released, and done is called only after the run has been deleted, from values moved out first.
void TsfnCall(napi_env env, napi_value, void* context, void* data) {
    std::unique_ptr<NW::NWEventRecord> record(static_cast<NW::NWEventRecord*>(data));
    auto* run = static_cast<TsfnRun*>(context);
    if (!env)
        return;
    Napi::Env jsEnv(env);
    ++run->delivered;
    if (!run->callback.IsEmpty())
        run->callback.Call({Napi::Number::New(jsEnv, double(record->p1)), Napi::Number::New(jsEnv, double(record->p2))});
    if (run->delivered == run->expected) {
        for (std::thread& thread : run->threads)
            thread.join();
        napi_release_threadsafe_function(run->tsfn, napi_tsfn_release);
        Napi::FunctionReference done = std::move(run->done);
        const double delivered = double(run->delivered);
        delete run;
        if (!done.IsEmpty())
            done.Call({Napi::Number::New(jsEnv, delivered)});
    }
}

// tsfnBurst(threads, perThread, callback, done)
Napi::Value TsfnBurst(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    const uint32_t threads = ArgCount(call, 0, kMaxThreads);
    const uint32_t perThread = ArgCount(call, 1, 10000000);
    auto* run = new TsfnRun;
    if (call[2].IsFunction())
        run->callback = Napi::Persistent(call[2].As<Napi::Function>());
    if (call.Length() > 3 && call[3].IsFunction())
        run->done = Napi::Persistent(call[3].As<Napi::Function>());
    run->expected = uint64_t(threads) * perThread;
    // A queue size of 0 means no limit, and the initial thread count of 1 is the single reference
    // released in TsfnCall. Calls use blocking mode.
    napi_status status = napi_create_threadsafe_function(env, nullptr, nullptr, Napi::String::New(env, "qvxjs-bench"),
                                                         0, 1, nullptr, nullptr, run, &TsfnCall, &run->tsfn);
    NAPI_THROW_IF_FAILED(env, status, env.Undefined());
    for (uint32_t t = 0; t < threads; ++t) {
        run->threads.emplace_back([run, t, perThread] {
            for (uint32_t i = 0; i < perThread; ++i) {
                // One heap record per call: the per-record allocation this baseline is measured
                // with.
                auto* record = new NW::NWEventRecord(kCodeTest, t, i, false, nullptr);
                napi_call_threadsafe_function(run->tsfn, record, napi_tsfn_blocking);
            }
        });
    }
    return env.Undefined();
}

// ---- conversions ----

Napi::Value RoundTripVar(const Napi::CallbackInfo& call) {
    // Null when the value does not convert. isInt tells whether the conversion produced the
    // integer variant.
    std::unique_ptr<NW::NWFVar> value(JSToNWFVar(call[0]));
    if (!value)
        return call.Env().Null();
    Napi::Object result = Napi::Object::New(call.Env());
    result.Set("value", NWFVarToJS(call.Env(), value.get()));
    result.Set("type", Napi::Number::New(call.Env(), value->GetType()));
    result.Set("isInt", Napi::Boolean::New(call.Env(), dynamic_cast<NW::NWFInt*>(value.get()) != nullptr));
    return result;
}

// roundTripAMF(value, encoding): to AMF, to bytes, back to AMF and to JavaScript.
Napi::Value RoundTripAMF(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    // AMF3 only when the second argument is a uint32 equal to 3; any other value, or none, selects
    // AMF0.
    const uint8_t encoding = call.Length() > 1 && IsUint32(call[1]) && call[1].As<Napi::Number>().Uint32Value() == 3
                                 ? AMF::AMF_ENCODING_AMF3
                                 : AMF::AMF_ENCODING_AMF0;
    // Each conversion gets its own AMFJSPairs, and encoding and decoding each get a fresh codec
    // context, so no state carries over between the steps.
    AMFJSPairs toAMF(encoding);
    AMF::AMFVarPtr value = JSToAMF(call[0], toAMF);
    if (!value)
        return env.Null();
    NW::NWBuffer bytes;
    {
        // The encode context and stream are scoped so they are gone before decoding reads the
        // bytes.
        AMF::AMFCodecCtx ctx(encoding);
        NW::NWBOStream out(&bytes);
        out.SetContext(&ctx);
        AMF::Encode(out, value);
    }
    AMF::AMFVarPtr decoded;
    try {
        AMF::AMFCodecCtx ctx(encoding);
        NW::NWBIStream in(&bytes);
        in.SetContext(&ctx);
        decoded = AMF::Decode(in);
    } catch (int) {
        throw Napi::Error::New(env, "decode failed");
    }
    AMFJSPairs toJS(encoding);
    Napi::Object result = Napi::Object::New(env);
    // direct is the value before encoding and value is the decoded one, so a test can compare them
    // and see the encoded size in bytes.
    result.Set("direct", AMFToJS(env, value, toJS));
    AMFJSPairs toJS2(encoding);
    result.Set("value", AMFToJS(env, decoded, toJS2));
    result.Set("bytes", Napi::Number::New(env, bytes.GetSize()));
    return result;
}

// flvTag(typeId, bytes): a packet with those payload bytes, as the bindings hand media to JavaScript.
Napi::Value FlvTag(const Napi::CallbackInfo& call) {
    // The header fields are fixed so a test can recognize them. absoluteTime is -5 stored as its
    // unsigned 64-bit pattern.
    auto* packet = new RTMP::PPacket;
    packet->header.typeId = call[0].As<Napi::Number>().Uint32Value();
    packet->header.timestamp = 1234;
    packet->header.chunkStreamId = 6;
    packet->header.streamId = 1;
    packet->header.absoluteTime = uint64_t(int64_t(-5));
    packet->header.runningTime = 1234;
    if (call.Length() > 1 && call[1].IsBuffer()) {
        Napi::Buffer<uint8_t> bytes = call[1].As<Napi::Buffer<uint8_t>>();
        packet->payload.Write(bytes.Data(), uint32_t(bytes.Length()));
    }
    // The length follows the payload actually written, which is 0 when no Buffer was given.
    packet->header.length = packet->payload.GetSize();
    return FLVTagToJS(call.Env(), packet);
}

Napi::Value PacketCount(const Napi::CallbackInfo& call) {
    // The number of packets currently counted by the packet type's fixed allocator.
    return Napi::Number::New(call.Env(), double(RTMP::PPacket::FixedAlloc().GetCount()));
}

Napi::Value StoreValue(const Napi::CallbackInfo& call) {
    // A TypeError unless the first argument resolves to options and a string key follows.
    // Undefined when the store has no value for the key.
    RTMPOptions* options = RTMPOptions::FromValue(call[0]);
    if (!options || call.Length() < 2 || !call[1].IsString())
        throw Napi::TypeError::New(call.Env(), "Invalid arguments");
    std::unique_ptr<NW::NWFVar> value(options->GetStore().GetValue(call[1].As<Napi::String>().Utf8Value().c_str()));
    if (!value)
        return call.Env().Undefined();
    return NWFVarToJS(call.Env(), value.get());
}

Napi::Value SockAddr(const Napi::CallbackInfo& call) {
    NW::NWSockAddr address;
    const std::string text = call[0].As<Napi::String>().Utf8Value();
    const uint16_t port = uint16_t(call[1].As<Napi::Number>().Uint32Value());
    uint8_t bytes[16] = {0};
    // IPv4 is tried first, then IPv6. Text that parses as neither leaves the family 0.
    if (NW::nw_inet_pton(NW::NW_AF_INET, text.c_str(), bytes) == 1)
        NW::nw_sockaddr_fromin(&address, bytes, port);
    else if (NW::nw_inet_pton(NW::NW_AF_INET6, text.c_str(), bytes) == 1)
        NW::nw_sockaddr_fromin6(&address, bytes, port);
    else
        address.sa.family = 0;
    return SockAddrToJS(call.Env(), &address);
}

// compareIds(a, b): two commands with these transaction ids, ordered as the call queues order them.
Napi::Value CompareIds(const Napi::CallbackInfo& call) {
    // Only the transaction id, argument 1, differs between the two commands, so the comparison
    // reflects the id order alone.
    RTMP::MCommand a;
    RTMP::MCommand b;
    a.SetName("call");
    b.SetName("call");
    AMF::AsNumber(a.GetOrCreateArgument(1, AMF::AMF_TYPE_NUMBER))->SetDouble(call[0].As<Napi::Number>().DoubleValue());
    AMF::AsNumber(b.GetOrCreateArgument(1, AMF::AMF_TYPE_NUMBER))->SetDouble(call[1].As<Napi::Number>().DoubleValue());
    return Napi::Number::New(call.Env(), CompareCommandsById(&a, &b));
}

// blockBuffers(size): a buffer of size bytes (byte i = i % 251) as Buffers over its blocks.
Napi::Value BlockBuffers(const Napi::CallbackInfo& call) {
    // Byte i is i % 251, so the pattern restarts at 0 every 251 bytes. Bytes are written one at a
    // time.
    const uint32_t size = call[0].As<Napi::Number>().Uint32Value();
    auto* buffer = new NW::NWBuffer;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t byte = uint8_t(i % 251);
        buffer->Write(&byte, 1);
    }
    return NewBufferFromNWBuffer(call.Env(), buffer);
}

// Arrays indexed by property id and by error id, from 0 to the count minus one.
Napi::Value Names(const Napi::CallbackInfo& call) {
    Napi::Env env = call.Env();
    Napi::Object result = Napi::Object::New(env);
    Napi::Array props = Napi::Array::New(env, P_COUNT);
    for (uint32_t i = 0; i < P_COUNT; ++i)
        props.Set(i, PropString(env, PropName(i)));
    Napi::Array errors = Napi::Array::New(env, E_COUNT);
    for (uint32_t i = 0; i < E_COUNT; ++i)
        errors.Set(i, MakeError(env, ErrorName(i)).Value());
    result.Set("props", props);
    result.Set("errors", errors);
    return result;
}

}  // namespace

// Creates the _test object. RegisterPublishTestHooks adds to it only when it already exists, so
// this must run first.
void RegisterTestHooks(Napi::Env env, Napi::Object exports) {
    Napi::Object hooks = Napi::Object::New(env);
    SetExportMethod(env, hooks, "postBurst", &Callback<PostBurst>);
    SetExportMethod(env, hooks, "post", &Callback<PostHere>);
    SetExportMethod(env, hooks, "exchangerStats", &Callback<ExchangerStats>);
    SetExportMethod(env, hooks, "drainSlice", &Callback<DrainSlice>);
    SetExportMethod(env, hooks, "backlogTotals", &Callback<BacklogTotals>);
    SetExportMethod(env, hooks, "createExchanger", &Callback<CreateExchangerAgain>);
    SetExportMethod(env, hooks, "tsfnBurst", &Callback<TsfnBurst>);
    SetExportMethod(env, hooks, "roundTripVar", &Callback<RoundTripVar>);
    SetExportMethod(env, hooks, "roundTripAMF", &Callback<RoundTripAMF>);
    SetExportMethod(env, hooks, "flvTag", &Callback<FlvTag>);
    SetExportMethod(env, hooks, "packetCount", &Callback<PacketCount>);
    SetExportMethod(env, hooks, "storeValue", &Callback<StoreValue>);
    SetExportMethod(env, hooks, "sockAddr", &Callback<SockAddr>);
    SetExportMethod(env, hooks, "names", &Callback<Names>);
    SetExportMethod(env, hooks, "compareIds", &Callback<CompareIds>);
    SetExportMethod(env, hooks, "blockBuffers", &Callback<BlockBuffers>);
    SetExportMethod(env, hooks, "memoryStats", &Callback<MemoryStats>);
    exports.Set("_test", hooks);
}

}  // namespace node
