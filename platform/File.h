#pragma once
// Files on descriptors: opened close-on-exec with 0666 less the umask, 64-bit offsets throughout.
// Failures return -1 (or kInvalidFile) and set the thread's last error (plat::GetLastError).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

enum class FileAccess { Read, Write, ReadWrite };

enum class FileDisposition {
    CreateNew,         // fail when it exists
    CreateAlways,      // create or truncate
    OpenAlways,        // open, creating when missing
    TruncateExisting,  // open and truncate an existing file
    OpenExisting,
};

struct FileOpenOptions {
    FileAccess access = FileAccess::Read;
    FileDisposition disposition = FileDisposition::OpenExisting;
    bool deleteOnClose = false;  // the name is gone at once; the data lives until the last handle closes
    bool seekToEnd = false;
};

// Regular files only: a folder, a FIFO, a socket or a device is refused at once (EACCES for a folder,
// ENXIO for the others), so an open never waits for a FIFO's other end.
FileHandle FileOpen(const char* path, const FileOpenOptions& options);
// Tests only: called with the path before each open, so that a test can make an open wait there as one
// on a mount that has stopped answering does.
extern std::atomic<void (*)(const char* path)> g_fileOpenHook;
void FileClose(FileHandle handle);
// Bytes moved, or -1. Short counts only at the end of the file (reads) or when the disk is full.
int64_t FileRead(FileHandle handle, void* buffer, uint64_t n);
int64_t FileWrite(FileHandle handle, const void* buffer, uint64_t n);
int64_t FileReadAt(FileHandle handle, void* buffer, uint64_t n, uint64_t offset);
int64_t FileWriteAt(FileHandle handle, const void* buffer, uint64_t n, uint64_t offset);
// whence: 0 begin, 1 current, 2 end. The new position, or -1.
int64_t FileSeek(FileHandle handle, int64_t distance, int whence);
int64_t FileSize(FileHandle handle);
// Commits written data to the disk; false on failure.
bool FileFlush(FileHandle handle);

bool PathExists(const char* path);
bool PathIsDirectory(const char* path);
// A regular file (links followed): not a folder, a FIFO, a socket or a device.
bool PathIsRegularFile(const char* path);
// The size of the file at path, or -1.
int64_t PathFileSize(const char* path);
bool PathRemove(const char* path);
// One folder level; true when made or already a folder.
bool PathMakeDirectory(const char* path);
// Renames over an existing target in one step (the target is never seen half written).
bool PathRename(const char* from, const char* to);

// A name beside path for a temporary file of this process that is to become path by a rename:
// "<path>.tmp.<host>.<pid>.<n>", unique in the process and, the host told by its name, among the hosts
// that share the folder over a network. The host is cut short where the whole would pass NAME_MAX.
std::string TemporaryName(const std::string& path);
// A host's name as temporary names carry it: ASCII letters, digits, '-' and '_' (anything else becomes
// '-'), at most kMaxTemporaryHost bytes; "localhost" for none.
constexpr size_t kMaxTemporaryHost = 64;
std::string TemporaryHost(const std::string& hostName);
// A writer that ends between creating its temporary file and the rename (killed, or cut off by an
// exit) leaves that file behind: this removes path's temporaries of this host whose process is gone,
// those named "<path>.tmp.<pid>.<n>" by earlier versions being of this host. One of another host is
// that host's to remove (its process number means nothing here), unless it has not been written for
// kAbandonedTemporarySeconds, which no write takes: then it is removed whatever its host or process
// (this process's own excepted).
constexpr int64_t kAbandonedTemporarySeconds = 24 * 3600;
void RemoveStaleTemporaries(const std::string& path);

// Writes the whole content to path through a temporary file in the same folder and a rename, after
// flushing it, so a crash leaves either the old or the new content and never a half-written file.
bool WriteFileAtomic(const std::string& path, const std::string& content);
// Tests only: called with 1 halfway through writing the temporary file and with 2 just before the
// rename, so a test can stop a writer there as a crash would.
extern void (*g_writeFileAtomicHook)(int stage);
// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);

// The kernel's major version number (0 when unknown).
int OsMajorVersion();

}  // namespace plat
