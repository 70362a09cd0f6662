// Preloaded (LD_PRELOAD) into a server under test: the first write to a temporary index file
// ("*.idx.tmp.*") writes half of its bytes, makes the file named by $QVX_HOLD_MARKER and never returns,
// so that a test can stop the server in the middle of an index write, waiting for the marker rather
// than guessing a time. With $QVX_HOLD_OPEN set, writes go through and it is the open of a temporary
// index file whose path holds that text that makes the marker and never returns, as an open on a mount
// that has stopped answering. With $QVX_HANG_OPEN set, writes go through and it is the open of any file
// whose path holds that text (a media file on such a mount) that makes the marker and never returns.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef int (*OpenFn)(const char*, int, ...);

__attribute__((noreturn)) static void MarkAndHold(void) {
    const char* marker = getenv("QVX_HOLD_MARKER");
    const int made = marker ? open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (made >= 0)
        close(made);
    for (;;)
        pause();
}

static int IsTemporaryIndex(const char* path) { return path && strstr(path, ".idx.tmp.") != NULL; }

ssize_t write(int fd, const void* data, size_t n) {
    static WriteFn real;
    if (!real)
        real = (WriteFn)dlsym(RTLD_NEXT, "write");
    if (getenv("QVX_HOLD_OPEN") || getenv("QVX_HANG_OPEN"))
        return real(fd, data, n);
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = fd > 2 && n > 1 ? readlink(link, path, sizeof path - 1) : -1;
    if (length <= 0)
        return real(fd, data, n);
    path[length] = '\0';
    if (!IsTemporaryIndex(path))
        return real(fd, data, n);
    real(fd, data, n / 2);
    MarkAndHold();
}

int open(const char* path, int flags, ...) {
    static OpenFn real;
    if (!real)
        real = (OpenFn)dlsym(RTLD_NEXT, "open");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const char* held = getenv("QVX_HOLD_OPEN");
    if (held && *held && IsTemporaryIndex(path) && strstr(path, held) != NULL)
        MarkAndHold();
    const char* hung = getenv("QVX_HANG_OPEN");
    if (hung && *hung && strstr(path, hung) != NULL)
        MarkAndHold();
    return real(path, flags, mode);
}

// The same call on this system, which a program may name either way.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
