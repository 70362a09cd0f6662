/*
 * Reads and sets file times and identities through stat, fstat and utimensat, turning each
 * timespec into one count of nanoseconds since 1970. PathIdentity and FileIdentityOf share one
 * Fill step, so a path and an open handle give comparable identities.
 */
#include "platform/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

namespace {

int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

void Fill(const struct stat& st, FileIdentity* identity) {
    identity->device = uint64_t(st.st_dev);
    identity->inode = uint64_t(st.st_ino);
    identity->size = int64_t(st.st_size);
    identity->modified = Nanoseconds(st.st_mtim);
    identity->changed = Nanoseconds(st.st_ctim);
}

}  // namespace

bool PathModifiedTime(const char* path, int64_t* nanoseconds) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    *nanoseconds = Nanoseconds(st.st_mtim);
    return true;
}

bool PathSetModifiedTime(const char* path, int64_t nanoseconds) {
    // Floor division, so the nanosecond part stays in 0..999999999. For example, -1500000000 gives
    // seconds -1 and rest -500000000, which becomes seconds -2 and rest 500000000.
    int64_t seconds = nanoseconds / 1000000000;
    int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    struct timespec times[2];
    // UTIME_OMIT in the first entry leaves the access time as it is; only the second entry, the
    // modification time, is set.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(rest);
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool PathIdentity(const char* path, FileIdentity* identity) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0)
        return false;
    Fill(st, identity);
    return true;
}

bool FileIdentityOf(FileHandle file, FileIdentity* identity) {
    struct stat st;
    if (file == kInvalidFile || ::fstat(file, &st) != 0)
        return false;
    Fill(st, identity);
    return true;
}

}  // namespace plat
