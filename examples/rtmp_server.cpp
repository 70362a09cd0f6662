// An RTMP server that accepts every client: live publish and play, and files from a media folder.
//
//   rtmp_server [port] [media folder] [threads]   port 1935 (or $RTMP_PORT), folder ./video, 4 threads
//
// Try it from other shells:
//   ffmpeg -re -i in.flv -c copy -f flv rtmp://127.0.0.1:1935/live/x        (publish)
//   ffplay rtmp://127.0.0.1:1935/live/x        rtmpdump -r rtmp://127.0.0.1:1935/live/x -v -o out.flv
//   rtmpdump -r rtmp://127.0.0.1:1935/vod/movie -o movie.flv    (plays ./video/movie.flv)
// Ctrl-C (SIGINT) or SIGTERM stops it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "rtmp/NetConn.h"
#include "rtmp/NetStream.h"
#include "rtmp/RTMPServer.h"

namespace {

std::string StreamName(RTMP::MCommand& command) {
    if (AMF::AMFString* name = AMF::AsString(command.RefArgument3()))
        return name->c_str();
    return "";
}

void Say(const char* what, RTMP::NetConnCore* conn, const std::string& detail) {
    std::printf("%-8s %s %s\n", what, static_cast<RTMP::NetConn*>(conn)->GetClientId(), detail.c_str());
    std::fflush(stdout);
}

// Answers what a client asks for as an application would: the built-in answers for the connection's
// commands, and publish and play through the connection's requests.
class Application : public RTMP::NetConnHandler {
public:
    void OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* core) override {
        auto* conn = static_cast<RTMP::NetConn*>(core);
        switch (command->GetCommandId()) {
        case RTMP::CMD_CONNECT:
            Say("connect", conn, conn->GetUrl().GetApp() ? conn->GetUrl().GetApp() : "");
            conn->HandleCommand(command);
            break;
        case RTMP::CMD_PUBLISH:
        case RTMP::CMD_PLAY: {
            const bool publish = command->GetCommandId() == RTMP::CMD_PUBLISH;
            Say(publish ? "publish" : "play", conn, StreamName(*command));
            auto* request = new RTMP::RPCStub;
            std::snprintf(request->m_name, sizeof(request->m_name), "%s", publish ? "createPublisher" : "createPlayer");
            request->m_callData[0] = reinterpret_cast<uintptr_t>(command);  // the request takes it
            conn->PostRequest(request);
            return;
        }
        case RTMP::CMD_SEEK:
        case RTMP::CMD_PAUSE:
        case RTMP::CMD_PAUSE_RAW:
        case RTMP::CMD_CLOSE_STREAM:
        case RTMP::CMD_RECEIVE_AUDIO:
        case RTMP::CMD_RECEIVE_VIDEO:
            if (command->GetCommandId() == RTMP::CMD_CLOSE_STREAM)
                Say("close", conn, "stream " + std::to_string(command->m_streamId));
            if (RTMP::NetStream* stream = conn->GetStream(command->m_streamId))
                stream->HandleCommand(command);
            break;
        default:
            // createStream, deleteStream, releaseStream, FCPublish, FCUnpublish, getStreamLength, close.
            conn->HandleCommand(command);
            break;
        }
        delete command;
    }
    void OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) override {
        if (request->m_word != 0)
            Say("failed", conn, std::string(request->m_name) + ": " + NW::NWResultText(request->m_word));
        delete request;
    }
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, RTMP::NetConnCore* conn) override {
        if (value == 0)
            Say("close", conn, "reason " + std::to_string(reason));
    }
};

class Front : public RTMP::RTMPServerHandler {
public:
    void OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                     const NW::NWSockAddr& peer) override {
        conn->SetHandler(&m_application);
        conn->PostStart();
        conn->PostAccept(true);
    }

private:
    Application m_application;
};

}  // namespace

int main(int argc, char** argv) {
    long port = 1935;
    if (const char* env = std::getenv("RTMP_PORT"))
        port = std::strtol(env, nullptr, 10);
    std::string folder = "./video";
    if (argc > 1)
        port = std::strtol(argv[1], nullptr, 10);
    if (argc > 2)
        folder = argv[2];
    long threads = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 4;
    if (port < 0 || port > 65535 || argc > 4 || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: %s [port] [media folder] [threads]\n", argv[0]);
        return 2;
    }
    if (folder.empty() || folder.back() != '/')
        folder.push_back('/');

    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    NW::NWOptions options;
    RTMP::RTMPServer::SetDefaultOptions(&options, uint16_t(port), folder.c_str(), uint32_t(threads));
    Front front;
    RTMP::RTMPServer server;
    uint32_t r = server.Start(&options);
    if (r == 0) {
        server.SetHandler(&front);
        r = server.Notify();
    }
    if (r != 0) {
        std::fprintf(stderr, "cannot start the RTMP server on port %ld: %s\n", port, NW::NWResultText(r));
        server.Stop();
        return 1;
    }
    std::printf("rtmp server listening on port %u, media folder %s\n", unsigned(server.GetPort()), folder.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
    std::printf("stopped\n");
    return 0;
}
