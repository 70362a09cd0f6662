/*
 * Answers questions about the machine, the process and the C heap through POSIX and glibc calls,
 * setting the last error from errno where a call fails and falling back to 1, 0, false or an empty
 * string.
 */
#include "platform/System.h"

#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Error.h"

namespace plat {

uint32_t CpuCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, so one processor is assumed.
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t HeapArenasFromEnvironment()
{
    if (const char* value = std::getenv("MALLOC_ARENA_MAX"); value && *value)
        return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    // GLIBC_TUNABLES=glibc.malloc.arena_max=N[:other=...]
    static const char kTunable[] = "glibc.malloc.arena_max=";
    // The number after the tunable's name is read up to the first non-digit, e.g.
    // glibc.malloc.arena_max=4:glibc.malloc.x=1 gives 4; sizeof kTunable - 1 skips the name
    // without its terminating zero.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
        if (const char* at = std::strstr(tunables, kTunable))
            return static_cast<uint32_t>(std::strtoul(at + sizeof kTunable - 1, nullptr, 10));
    return 0;
}

bool BoundHeapArenas(uint32_t arenas)
{
    // A bound the environment already chose is left for glibc to apply, and a zero bound sets
    // nothing.
    if (arenas == 0 || HeapArenasFromEnvironment() != 0)
        return false;
    // mallopt takes an int and answers 1 on success, so larger bounds are clamped to INT_MAX.
    return mallopt(M_ARENA_MAX, static_cast<int>(arenas > INT_MAX ? INT_MAX : arenas)) == 1;
}

void TrimHeap()
{
    malloc_trim(0);
}

std::string CurrentDirectory()
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) {
        SetLastErrorFromErrno();
        return std::string();
    }
    return buf;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        SetLastErrorFromErrno();
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDirectory()
{
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash);
}

bool DirectoryExists(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    // EEXIST also comes back for a file of that name, so the path is checked to be a folder.
    if (errno == EEXIST)
        return DirectoryExists(path);
    SetLastErrorFromErrno();
    return false;
}

}  // namespace plat
