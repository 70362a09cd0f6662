#include "platform/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

bool PathModifiedTime(const char* path, int64_t* nanoseconds) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    *nanoseconds = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool PathSetModifiedTime(const char* path, int64_t nanoseconds) {
    int64_t seconds = nanoseconds / 1000000000;
    int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(rest);
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

}  // namespace plat
