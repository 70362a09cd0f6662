#pragma once
// One listening RTMP server: a runtime (its own or a borrowed one), an acceptor and a connection
// manager. Every accepted socket becomes a NetConn, reported to the application through
// RTMPServerHandler; the application reaches connections afterwards by client id through the locked
// forwarders.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "NW/NWAcceptor.h"
#include "NW/NWOptions.h"
#include "NW/NWRuntime.h"
#include "NW/NWSockAddr.h"
#include "conn/NetConnMgr.h"

namespace RTMP {

class NetConn;

// Told about every accepted connection (status 0). Runs under the server lock on the acceptor's task:
// it must not call back into the server. It takes the connection over: it posts its start and later
// the application's accept or reject.
class RTMPServerHandler {
public:
    virtual ~RTMPServerHandler() = default;
    virtual void OnNewClient(NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                             const NW::NWSockAddr& peer) = 0;
};

// Option keys of the server.
extern const char* const OPT_RTMPSERVER_WORKERCOUNT;
extern const char* const OPT_RTMPSERVER_PUBLISHID;

class RTMPServer : public NW::NWRuntime, public IEventHandler, public NW::NWOptionListener {
public:
    RTMPServer();
    ~RTMPServer() override;

    // Starts on the services of a running runtime.
    virtual uint32_t StartShared(NW::NWOptions* options, NW::NWTaskMgr* second, NW::NWTaskMgr* first,
                                 NW::NWTimerMgr* timers, NW::NWSocketMgr* sockets, NW::NWRateLimiter* limiter);
    // Starts with a runtime of its own (OPT_RTMPSERVER_WORKERCOUNT threads serve the connections).
    virtual uint32_t Start(NW::NWOptions* options);
    // Lets the manager and the acceptor begin: 0; 25 before start; the acceptor's bind failure.
    virtual uint32_t Notify();
    // Stops accepting, closes every connection and waits until all are gone, stops the runtime.
    virtual void Stop();
    // The acceptor's callback: 1 when the socket was taken.
    virtual int OnAccept(NW::NWSocket* socket);

    void SetHandler(RTMPServerHandler* handler);

    // Every key a server reads, with the usual values: the port (0: any free one), one media folder, the
    // connection threads.
    static void SetDefaultOptions(NW::NWOptions* options, uint16_t port, const char* mediaFolder,
                                  uint32_t workers = 4);

    uint32_t AttachClient(const char* id, uintptr_t value);
    uint32_t AcceptClient(const char* id, bool accept);
    uint32_t CallClient(const char* id, MCommand* command, bool handleHere);
    uint32_t SubmitClientRequest(const char* id, NetConnRequest* request);
    uint32_t CloseClient(const char* id, uint32_t userCode);
    uint32_t GetClientValue(const char* id, uintptr_t* value);
    uint32_t GetStats(uint64_t* bytesRecv, uint64_t* bytesSent, uint64_t* activeCount);
    uint32_t WithClientStats(const char* id, RTMPStatsMgr::StatsProc callback, void* data);
    // Asks the manager to give back what a burst left behind (NetConnMgr::RequestTrim).
    uint32_t RequestTrim();

    void OnEvent(uint32_t kind, uint64_t value, uintptr_t extra) override {}
    void OnOptionChanged(const NW::NWPString& name, NW::NWFVar* value) override;

    // The port listened on once Notify has bound it (useful with port 0).
    uint16_t GetPort();
    uint32_t GetPublishId();
    // Tests.
    NetConnMgr* GetManager() { return m_manager; }

private:
    uint32_t _StartParts(NW::NWOptions* options, NW::NWTaskMgr* acceptorTasks);
    void _Teardown();
    static int _OnAcceptThunk(NW::NWSocket* socket, void* server);

    std::recursive_mutex m_lock;
    NW::NWOptions* m_options;
    NW::NWAcceptor* m_acceptor;
    NetConnMgr* m_manager;
    std::atomic<uint32_t> m_publishId;  // replaced by option changes without the server lock
    RTMPServerHandler* m_handler;
    bool m_listening;
};

}  // namespace RTMP
