// Preloaded into a process (LD_PRELOAD), makes the names under ".slow.test" slow, as behind a name
// server that takes its time: getaddrinfo waits QVX_SLOW_DNS_MS milliseconds (6000 when unset), then
// answers 127.0.0.1. With QVX_SLOW_DNS_LOG, each such look-up appends its name to that file as it
// starts. Every other name goes to the system's getaddrinfo untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int GetAddrInfo(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static GetAddrInfo* g_system;

__attribute__((constructor)) static void FindSystems(void) { g_system = (GetAddrInfo*)dlsym(RTLD_NEXT, "getaddrinfo"); }

static int IsSlow(const char* node) {
    static const char kSuffix[] = ".slow.test";
    const size_t n = node ? strlen(node) : 0, k = sizeof(kSuffix) - 1;
    return n > k && strcasecmp(node + n - k, kSuffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    if (g_system == NULL)
        return EAI_SYSTEM;
    // A numeric-only look-up asks no name server: it stays as quick as the system's.
    if (!IsSlow(node) || (hints && (hints->ai_flags & AI_NUMERICHOST)))
        return g_system(node, service, hints, res);
    const char* log = getenv("QVX_SLOW_DNS_LOG");
    const int fd = log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
        char line[300];
        const int n = snprintf(line, sizeof(line), "%s\n", node);
        // One write, so that lines of look-ups starting together do not mix.
        const ssize_t written = n > 0 ? write(fd, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1) : 0;
        (void)written;
        close(fd);
    }
    const char* setting = getenv("QVX_SLOW_DNS_MS");
    const long ms = setting ? atol(setting) : 6000;
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    return g_system("127.0.0.1", service, hints, res);
}
