// An echo server on the base library: a runtime, an acceptor, and one task per connection moving the
// bytes it receives back to the sender.
//
//   echo_server [-6] [-h host] [port]      port 7007 unless given; host 0.0.0.0 (or :: with -6)
//
// Try it from another shell:   printf hello | nc -q1 127.0.0.1 7007      (prints hello)
// Ctrl-C (SIGINT) or SIGTERM stops it.
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NW/NWAcceptor.h"
#include "NW/NWOptions.h"
#include "NW/NWResult.h"
#include "NW/NWRuntime.h"
#include "examples/EchoConnection.h"

namespace {

struct Server {
    NW::NWRuntime runtime;
};

int OnConnection(NW::NWSocket* socket, void* argument)
{
    auto* server = static_cast<Server*>(argument);
    return echo::EchoConnection::Start(socket, server->runtime.GetSecondTaskMgr()) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long port = 7007;
    const char* host = "0.0.0.0";
    bool ipv6 = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-6") == 0)
            ipv6 = true;
        else if (strcmp(argv[i], "-h") == 0 && i + 1 < argc)
            host = argv[++i];
        else if (argv[i][0] >= '0' && argv[i][0] <= '9')
            port = strtol(argv[i], nullptr, 10);
        else {
            fprintf(stderr, "usage: %s [-6] [-h host] [port]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        fprintf(stderr, "port out of range: %ld\n", port);
        return 2;
    }

    // Stop on SIGINT/SIGTERM: block them before any thread starts, then wait for one.
    // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Process-wide objects live until the process ends.
    auto* server = new Server;
    uint32_t r = server->runtime.Start(NW::NWRuntime::kAll, 1, 4);
    if (r) {
        fprintf(stderr, "runtime: %s\n", NW::NWResultText(r));
        return 1;
    }
    auto* options = new NW::NWOptions;
    options->SetInt("OPT_NWACCEPTOR_PORT", static_cast<int32_t>(port));
    options->SetBool("OPT_NWACCEPTOR_ENABLEIPV6", ipv6);
    options->SetInt("OPT_NWACCEPTOR_ACCEPTINTERVAL", 0);
    options->SetBool("OPT_NWACCEPTOR_REUSEADDRESS", true);
    options->SetInt("OPT_NWACCEPTOR_BACKLOG", 0);
    options->SetString("OPT_NWACCEPTOR_HOST", host);

    auto* acceptor = new NW::NWAcceptor;
    r = acceptor->Init(options, server->runtime.GetFirstTaskMgr(), server->runtime.GetSocketMgr(),
                       server->runtime.GetTimerMgr(), &OnConnection, server);
    if (r) {
        fprintf(stderr, "acceptor: %s\n", NW::NWResultText(r));
        return 1;
    }
    r = acceptor->Start();
    if (r) {
        fprintf(stderr, "cannot listen on %s port %ld: %s\n", host, port, NW::NWResultText(r));
        return 1;
    }
    // The any-address text stands for the chosen family's any-address.
    const char* shown = ipv6 && strcmp(host, "0.0.0.0") == 0 ? "::" : host;
    printf("echo server listening on %s port %u\n", shown, static_cast<unsigned>(acceptor->GetBoundPort()));
    fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    NW::NWAcceptor::Destroy(&acceptor);
    printf("stopped (%d connections open)\n", echo::EchoConnection::Live().load());
    fflush(stdout);
    // Connections still open die with the process; no worker is joined at exit.
    _exit(0);
}
