// A whole incoming connection fed arbitrary bytes after a valid handshake, with no socket and no task:
// bytes go in through FeedBytes, sends go to a sink that drops them. The first byte picks how the input
// is split into receives and whether an application answers commands through the built-in handlers.
// At the end the connection is closed and must shut down cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ConnFuzz.h"
#include "NW/NWEvent.h"
#include "rtmp/Command.h"
#include "rtmp/Handshake.h"
#include "conn/NetConn.h"

using namespace RTMP;

namespace {

using connfuzz::Sink;

struct Manager : INetConnManager {
    int removed = 0;
    std::vector<uintptr_t> tokens;
    void RemoveConnection(NetConnCore*) override { ++removed; }
    uint32_t LookupStreamLength(NetConnCore*, const char*, uintptr_t token) override {
        tokens.push_back(token);
        return 0;
    }
};

struct Owner : NetConnHandler {
    int closes = 0;
    void OnCommand(MCommand* c, NetConnCore* conn) override {
        static_cast<NetConn*>(conn)->HandleCommand(c);
        delete c;
    }
    void OnClose(uint32_t, uint32_t, uint32_t value, uint32_t, NetConnCore*) override {
        if (value == 0)
            ++closes;
    }
};

void Event(NetConn& conn, uint32_t type, uintptr_t p1 = 0, uintptr_t p2 = 0) {
    NW::NWEventRecord r(type << 16, p1, p2, false, nullptr);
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
    auto* conn = new NetConn;
    conn->Start(nullptr, &manager, nullptr, nullptr, 1);
    conn->SetByteSink(&sink);
    conn->SetClientId("1700000000fuzzfuzz");
    if (mode & 0x80) {
        conn->SetHandler(&owner);
        conn->SetNotifyFlags(0x4F);
    }
    Event(*conn, NetConnCore::EV_START);
    Event(*conn, NetConnCore::EV_ACCEPT, 1);
    // A plain handshake: C0, a C1 without digest, and any C2.
    std::vector<uint8_t> hello(1 + 2 * Handshake::kBlockSize, 0);
    hello[0] = 3;
    conn->FeedBytes(hello.data(), uint32_t(hello.size()));
    if (!conn->IsEstablished())
        __builtin_trap();
    connfuzz::FeedInSteps(*conn, mode, data, size);
    Event(*conn, NetConnCore::EV_PING);
    // Lookups are answered, as the manager would.
    for (uintptr_t token : manager.tokens) {
        NW::NWEventRecord r;
        int64_t length = 12345;
        r.Set(uint32_t(NetConnCore::EV_STREAM_LENGTH) << 16, token, 0, false, nullptr);
        std::memcpy(r.payload, &length, sizeof(length));
        conn->HandleEvent(r);
    }
    Event(*conn, NetConnCore::EV_CLOSE, 1, 0);
    if (manager.removed != 1 || owner.closes > 1)
        __builtin_trap();
    delete conn;
    return 0;
}
