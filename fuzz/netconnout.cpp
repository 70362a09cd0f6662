// A whole outgoing connection fed arbitrary server bytes after a handshake, with no socket and no task:
// bytes go in through FeedBytes, sends go to a sink that drops them. Stream 1 plays from the "server"
// into a local publisher, so the stream path is reached too. The first byte picks how the input is split
// into receives and whether an owner takes the reports. At the end the connection is closed and must
// shut down cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ConnFuzz.h"
#include "NW/NWEvent.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "conn/NetConnOut.h"

using namespace RTMP;

namespace {

using connfuzz::Sink;

struct Manager : INetConnManager {
    int removed = 0;
    void RemoveConnection(NetConnCore*) override { ++removed; }
};

struct Owner : NetConnHandler {
    int closes = 0;
    void OnClose(uint32_t, uint32_t, uint32_t value, uint32_t, NetConnCore*) override {
        if (value == 0)
            ++closes;
    }
    void OnRequestDone(NetConnRequest* request, NetConnCore*) override {
        if (request->m_word == 0 && std::strcmp(request->m_name, "stat") == 0)
            delete reinterpret_cast<::AMF::AMFVarPtr*>(request->m_callData[0]);
    }
};

void Request(NetConnOut& conn, const char* name, uintptr_t a0, uintptr_t a1 = 0, uintptr_t a2 = 0) {
    RPCStub request;
    std::snprintf(request.m_name, sizeof(request.m_name), "%s", name);
    request.m_callData[0] = a0;
    request.m_callData[1] = a1;
    request.m_callData[2] = a2;
    NW::NWEventRecord r(uint32_t(NetConnCore::EV_REQUEST) << 16, reinterpret_cast<uintptr_t>(&request), 0, false,
                        nullptr);
    conn.HandleEvent(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    Sink sink;
    Manager manager;
    Owner owner;
    auto* conn = new NetConnOut;
    conn->Start(nullptr, nullptr, nullptr, nullptr, 0, false);
    conn->SetCoreManager(&manager);
    conn->SetByteSink(&sink);
    if (mode & 0x80) {
        conn->SetHandler(&owner);
        conn->SetNotifyFlags(0x4F);
    }
    NW::NWEventRecord start(uint32_t(NetConnCore::EV_START) << 16, 0, 0, false, nullptr);
    conn->HandleEvent(start);
    // A plain handshake: S0, then any S1 and S2.
    conn->GetHandshake().SetDigest(false);
    conn->HandleConnect("rtmp://127.0.0.1/live", ::AMF::AMFVarPtr(), ::AMF::AMFVarPtr());
    conn->OnConnectDone(0);
    std::vector<uint8_t> answer(1 + 2 * Handshake::kBlockSize, 0);
    answer[0] = 3;
    conn->FeedBytes(answer.data(), uint32_t(answer.size()));
    if (!conn->IsEstablished())
        __builtin_trap();
    Request(*conn, "createStream", 1);
    Request(*conn, "edgeStream", 1, uintptr_t("remote"), uintptr_t("fuzzEdge"));
    Request(*conn, "setFlags", 1, 1);
    connfuzz::FeedInSteps(*conn, mode, data, size);
    Request(*conn, "stat", 0);
    NW::NWEventRecord close(uint32_t(NetConnCore::EV_CLOSE) << 16, 1, 0, false, nullptr);
    conn->HandleEvent(close);
    if (manager.removed != 1 || owner.closes > 1)
        __builtin_trap();
    delete conn;
    return 0;
}
