// Preloaded (LD_PRELOAD) into a server under test: the first write to a temporary index file
// ("*.idx.tmp.*") writes half of its bytes, makes the file named by $QVX_HOLD_MARKER and never returns,
// so that a test can stop the server in the middle of an index write, waiting for the marker rather
// than guessing a time.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFn)(int, const void*, size_t);

ssize_t write(int fd, const void* data, size_t n) {
    static WriteFn real;
    if (!real)
        real = (WriteFn)dlsym(RTLD_NEXT, "write");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = fd > 2 && n > 1 ? readlink(link, path, sizeof path - 1) : -1;
    if (length <= 0)
        return real(fd, data, n);
    path[length] = '\0';
    if (strstr(path, ".idx.tmp.") == NULL)
        return real(fd, data, n);
    real(fd, data, n / 2);
    const char* marker = getenv("QVX_HOLD_MARKER");
    const int made = marker ? open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (made >= 0)
        close(made);
    for (;;)
        pause();
}
