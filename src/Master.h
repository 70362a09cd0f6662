#pragma once
// The process-wide runtime every RTMP server of the process runs on, and the maker of the connectors'
// own runtimes.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "NW/NWOptions.h"
#include "NW/NWRuntime.h"
#include "conn/RTMPConnector.h"
#include "conn/RTMPServer.h"
#include "conn/RTSPConnector.h"

class RTMPOptions;

namespace node {

// Started by the first server start, in whichever environment (main thread or worker) comes first; it
// outlives every environment.
class Master : public NW::NWRuntime {
public:
    // Any JavaScript thread; the first success starts the runtime, later calls change nothing.
    uint32_t Init(RTMPOptions* options);
    RTMP::RTMPServer* CreateServer();
    // Deletes the server when its initialisation fails (the caller forgets it then).
    uint32_t StartServer(RTMP::RTMPServer* server, NW::NWOptions* store);
    // Connectors run runtimes of their own: made and started here, null on failure (logged).
    RTMP::RTMPConnector* CreateConnector(NW::NWOptions* store);
    RTMP::RTSPConnector* CreateRTSPConnector(NW::NWOptions* store);
    bool IsStarted() const { return m_started.load(); }
    static Master& Instance();

private:
    std::mutex m_startLock;  // environments start servers on their own threads
    std::atomic<bool> m_started{false};
};

}  // namespace node
