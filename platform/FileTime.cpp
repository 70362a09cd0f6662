#include "platform/FileTime.h"

#include <sys/stat.h>

namespace plat {

bool PathModifiedTime(const char* path, int64_t* nanoseconds) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    *nanoseconds = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

}  // namespace plat
