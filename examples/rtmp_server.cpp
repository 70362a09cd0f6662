// An RTMP server that accepts every client of its two applications: `live` (publish, and play what is
// published there) and `vod` (files from a media folder only; publishers refused). Clients of any other
// application are refused at connect.
//
//   rtmp_server [port] [media folder] [threads]   port 1935 (or $RTMP_PORT), folder ./video, 4 threads
//   rtmp_server --help
//   $RTMP_HANDSHAKE_TIMEOUT sets the seconds a client has for the handshake and connect (10).
//
// Try it from other shells:
//   ffmpeg -re -i in.flv -c copy -f flv rtmp://127.0.0.1:1935/live/x        (publish)
//   ffplay rtmp://127.0.0.1:1935/live/x        rtmpdump -r rtmp://127.0.0.1:1935/live/x -v -o out.flv
//   rtmpdump -r rtmp://127.0.0.1:1935/vod/movie -o movie.flv    (plays ./video/movie.flv)
// Ctrl-C (SIGINT) or SIGTERM stops it.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NW/NWLogger.h"
#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "conn/NetConn.h"
#include "conn/NetStream.h"
#include "conn/RTMPServer.h"
#include "examples/RTMPApplication.h"

namespace {

const char kUsage[] =
    "usage: %s [port] [media folder] [threads]\n"
    "  port          0-65535, default 1935 (or $RTMP_PORT); 0 picks a free port\n"
    "  media folder  where vod/NAME finds NAME.flv, default ./video\n"
    "applications: live (publish; plays what is published there) and vod (files only); others are refused\n"
    "  threads       worker threads, 1-256, default 4\n"
    "$RTMP_HANDSHAKE_TIMEOUT: seconds a client has for the handshake and connect, 1-3600, default 10\n"
    "Ctrl-C (SIGINT) or SIGTERM stops the server.\n";

// A whole decimal number in [min, max], or -1.
long ParseNumber(const char* text, long min, long max) {
    if (text == nullptr || *text == '\0')
        return -1;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
    }
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    return errno == 0 && value >= min && value <= max ? value : -1;
}

int BadArguments(const char* program, const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
    std::fprintf(stderr, kUsage, program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf(kUsage, program);
            return 0;
        }
    }
    if (argc > 4)
        return BadArguments(program, "too many arguments");
    long port = 1935;
    if (const char* env = std::getenv("RTMP_PORT")) {
        port = ParseNumber(env, 0, 65535);
        if (port < 0)
            return BadArguments(program, std::string("RTMP_PORT is not a port (0-65535): ") + env);
    }
    if (argc > 1) {
        port = ParseNumber(argv[1], 0, 65535);
        if (port < 0)
            return BadArguments(program, std::string("not a port (0-65535): ") + argv[1]);
    }
    std::string folder = argc > 2 ? argv[2] : "./video";
    struct stat info;
    if (folder.empty() || (::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)))
        return BadArguments(program, "not a folder: " + folder);
    long threads = 4;
    if (argc > 3) {
        threads = ParseNumber(argv[3], 1, 256);
        if (threads < 0)
            return BadArguments(program, std::string("not a thread count (1-256): ") + argv[3]);
    }
    long handshakeTimeout = 0;
    if (const char* env = std::getenv("RTMP_HANDSHAKE_TIMEOUT")) {
        handshakeTimeout = ParseNumber(env, 1, 3600);
        if (handshakeTimeout < 0)
            return BadArguments(program, std::string("RTMP_HANDSHAKE_TIMEOUT is not a number of seconds (1-3600): ") + env);
    }
    if (folder.back() != '/')
        folder.push_back('/');

    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The close codes and the places behind the printed lines: log/rtmp_server.log in the current folder.
    NW::NWLogger::AddLogFile("rtmp_server.log", NW::NW_LOG_FINEST, true);
    NW::NWOptions options;
    RTMP::RTMPServer::SetDefaultOptions(&options, uint16_t(port), folder.c_str(), uint32_t(threads));
    if (handshakeTimeout > 0)
        options.SetInt("OPT_NETCONNMGR_HANDSHAKETIMEOUT", int32_t(handshakeTimeout));
    example::Front front;
    RTMP::RTMPServer server;
    uint32_t r = server.Start(&options);
    if (r == 0) {
        server.SetHandler(&front);
        r = server.Notify();
    }
    if (r != 0) {
        std::fprintf(stderr, "%s: cannot start the RTMP server on port %ld: %s\n", program, port, NW::NWResultText(r));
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
