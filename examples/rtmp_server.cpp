// An RTMP server that accepts every client: live publish and play, and files from a media folder.
//
//   rtmp_server [port] [media folder] [threads]   port 1935 (or $RTMP_PORT), folder ./video, 4 threads
// $RTMP_HANDSHAKE_TIMEOUT sets the seconds a client has for the handshake and connect (10).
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
#include "conn/NetConn.h"
#include "conn/NetStream.h"
#include "conn/RTMPServer.h"
#include "examples/RTMPApplication.h"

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
    if (const char* env = std::getenv("RTMP_HANDSHAKE_TIMEOUT"))
        options.SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", int32_t(std::strtol(env, nullptr, 10)));
    example::Front front;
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
