#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Error.h"

namespace plat {

namespace {

int Fail() {
    SetLastErrorFromErrno();
    return -1;
}

// Repeats a read or write until n bytes moved, the file ends, or an error; interrupted calls are retried.
// A failure after some bytes moved reports the bytes, as a short count.
template <class Call>
int64_t Transfer(uint64_t n, Call call) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t got = call(done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return done ? int64_t(done) : Fail();
        }
        if (got == 0)
            break;
        done += uint64_t(got);
    }
    return int64_t(done);
}

}  // namespace

std::atomic<void (*)(const char* path)> g_fileOpenHook{nullptr};

FileHandle FileOpen(const char* path, const FileOpenOptions& options) {
    if (path == nullptr || *path == '\0') {
        SetLastErrorFromErrno(ENOENT);
        return kInvalidFile;
    }
    if (auto hook = g_fileOpenHook.load(std::memory_order_acquire))
        hook(path);
    int flags = O_CLOEXEC;
    switch (options.access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Write: flags |= O_WRONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
    }
    switch (options.disposition) {
    case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::OpenAlways: flags |= O_CREAT; break;
    case FileDisposition::TruncateExisting: flags |= O_TRUNC; break;
    case FileDisposition::OpenExisting: break;
    }
    // A read-only descriptor cannot truncate; the caller asked for it, so widen the access.
    if ((flags & O_TRUNC) && options.access == FileAccess::Read)
        flags = (flags & ~O_ACCMODE) | O_RDWR;

    // Without a writer an open of a FIFO for reading waits for good (and for writing without a reader):
    // no open here waits on a special file. O_NONBLOCK changes nothing for a regular file's open, and is
    // taken off again below.
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK, 0666);  // the umask takes away what the user does not share
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail();
        return kInvalidFile;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Fail();
        ::close(fd);
        return kInvalidFile;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A folder is not a file to read or write; nor is a FIFO, a socket or a device.
        SetLastErrorFromErrno(S_ISDIR(st.st_mode) ? EACCES : ENXIO);
        return kInvalidFile;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        Fail();
        ::close(fd);
        return kInvalidFile;
    }
    if (options.deleteOnClose) {
        // The data stays reachable through the descriptor until it is closed; the name goes now, so
        // even a crash leaves nothing behind.
        ::unlink(path);
    }
    if (options.seekToEnd && ::lseek(fd, 0, SEEK_END) < 0) {
        int err = errno;
        ::close(fd);
        SetLastErrorFromErrno(err);
        return kInvalidFile;
    }
    return fd;
}

void FileClose(FileHandle handle) {
    if (handle >= 0)
        ::close(handle);
}

int64_t FileRead(FileHandle handle, void* buffer, uint64_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    return Transfer(n, [&](uint64_t done) { return ::read(handle, p + done, n - done); });
}

int64_t FileWrite(FileHandle handle, const void* buffer, uint64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    return Transfer(n, [&](uint64_t done) { return ::write(handle, p + done, n - done); });
}

int64_t FileReadAt(FileHandle handle, void* buffer, uint64_t n, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    return Transfer(n, [&](uint64_t done) { return ::pread(handle, p + done, n - done, off_t(offset + done)); });
}

int64_t FileWriteAt(FileHandle handle, const void* buffer, uint64_t n, uint64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    return Transfer(n, [&](uint64_t done) { return ::pwrite(handle, p + done, n - done, off_t(offset + done)); });
}

int64_t FileSeek(FileHandle handle, int64_t distance, int whence) {
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0) {
        SetLastErrorFromErrno(EINVAL);
        return -1;
    }
    off_t pos = ::lseek(handle, off_t(distance), w);
    return pos < 0 ? Fail() : int64_t(pos);
}

int64_t FileSize(FileHandle handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0)
        return Fail();
    return int64_t(st.st_size);
}

bool FileFlush(FileHandle handle) {
    if (::fdatasync(handle) == 0)
        return true;
    // Pipes and special files cannot be synced; there is nothing held back to lose.
    if (errno == EINVAL || errno == EROFS)
        return true;
    Fail();
    return false;
}

bool PathExists(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

bool PathIsDirectory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathIsRegularFile(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t PathFileSize(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0)
        return Fail();
    return int64_t(st.st_size);
}

bool PathRemove(const char* path) {
    if (path && ::unlink(path) == 0)
        return true;
    Fail();
    return false;
}

bool PathMakeDirectory(const char* path) {
    if (!path || !*path)
        return false;
    if (::mkdir(path, 0777) == 0)
        return true;
    if (errno == EEXIST && PathIsDirectory(path))
        return true;
    Fail();
    return false;
}

bool PathRename(const char* from, const char* to) {
    if (::rename(from, to) == 0)
        return true;
    Fail();
    return false;
}

namespace {

// Folder part of path ("." when it has none), for syncing the folder after a rename.
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::atomic<uint32_t> g_tempCounter{0};

}  // namespace

// Called between writing the temporary file and renaming it (tests use it to stop a writer midway).
void (*g_writeFileAtomicHook)(int stage) = nullptr;

std::string TemporaryHost(const std::string& hostName) {
    std::string host = hostName.substr(0, kMaxTemporaryHost);
    for (char& c : host) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!safe)
            c = '-';  // no '.', which parts the name, and no '/'
    }
    return host.empty() ? "localhost" : host;
}

namespace {

const std::string& ThisHost() {
    static const std::string host = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0)
            name[0] = '\0';
        return TemporaryHost(name);
    }();
    return host;
}

bool AllDigits(const std::string& s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The writer a temporary's name (what follows ".tmp.") tells: "<host>.<pid>.<n>", or "<pid>.<n>" of the
// version before, whose writers were all of this host. False for any other name.
bool TemporaryWriter(const std::string& rest, std::string* host, long* pid) {
    std::string parts[3];
    size_t count = 0, at = 0;
    for (;;) {
        if (count == 3)
            return false;
        const size_t dot = rest.find('.', at);
        parts[count++] = rest.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    if (count < 2 || !AllDigits(parts[count - 1]) || !AllDigits(parts[count - 2]))
        return false;
    *host = count == 3 ? parts[0] : ThisHost();
    *pid = std::strtol(parts[count - 2].c_str(), nullptr, 10);
    return !host->empty() && *pid > 0 && *pid <= INT32_MAX;
}

// The host a temporary's name tells is this one: its name, or the start of it in a name cut to the
// longest a folder takes.
bool IsThisHost(const std::string& host, size_t nameLength) {
    const std::string& ours = ThisHost();
    return host == ours ||
           (nameLength == NAME_MAX && host.size() < ours.size() && ours.compare(0, host.size(), host) == 0);
}

}  // namespace

std::string TemporaryName(const std::string& path) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%u", int(::getpid()), g_tempCounter.fetch_add(1));
    const size_t slash = path.find_last_of('/');
    const size_t fixed = path.size() - (slash == std::string::npos ? 0 : slash + 1) + 5 + std::strlen(suffix);
    // A long file name keeps its room: the host is cut to fit (see IsThisHost), as long as some of it fits.
    std::string host = ThisHost();
    if (fixed < NAME_MAX && fixed + host.size() > NAME_MAX)
        host.resize(NAME_MAX - fixed);
    return path + ".tmp." + host + suffix;
}

void RemoveStaleTemporaries(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const int fd = ::dirfd(dir);
    const time_t now = ::time(nullptr);
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        std::string host;
        long pid = 0;
        if (!TemporaryWriter(name + prefix.size(), &host, &pid))
            continue;
        const bool here = IsThisHost(host, std::strlen(name));
        // Ours are for this process's writers to finish or remove.
        if (here && pid == long(::getpid()))
            continue;
        // A process of this host we may not signal (EPERM) is alive.
        bool stale = here && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        struct stat st;
        if (!stale && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            stale = now - st.st_mtime > kAbandonedTemporarySeconds;
        if (stale)
            ::unlinkat(fd, name, 0);
    }
    ::closedir(dir);
}

bool WriteFileAtomic(const std::string& path, const std::string& content) {
    const std::string temp = TemporaryName(path);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail();
        return false;
    }
    size_t half = content.size() / 2;
    bool ok = FileWrite(fd, content.data(), half) == int64_t(half);
    if (ok && g_writeFileAtomicHook)
        g_writeFileAtomicHook(1);
    ok = ok && FileWrite(fd, content.data() + half, content.size() - half) == int64_t(content.size() - half);
    // The data must be on disk before the name points at it, or a crash could leave an empty file.
    ok = ok && ::fsync(fd) == 0;
    if (!ok)
        SetLastErrorFromErrno();
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (g_writeFileAtomicHook)
        g_writeFileAtomicHook(2);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Fail();
        ::unlink(temp.c_str());
        return false;
    }
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    content->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail();
        return false;
    }
    char chunk[8192];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            Fail();
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        content->append(chunk, size_t(got));
    }
    ::close(fd);
    return true;
}

int OsMajorVersion() {
    struct utsname u;
    if (::uname(&u) != 0)
        return 0;
    return std::atoi(u.release);
}

}  // namespace plat
