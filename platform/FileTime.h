#pragma once
// File times and identities, for telling the file a derived file (an index) was made from from another
// that has taken its name or been rewritten in place since.
#include <cstdint>

#include "platform/File.h"

namespace plat {

// Nanoseconds since 1970 of the last change of the file's data; false when the file cannot be read.
bool PathModifiedTime(const char* path, int64_t* nanoseconds);
// Sets that time (the access time is left alone); false when it cannot be set.
bool PathSetModifiedTime(const char* path, int64_t nanoseconds);

// Which file it is and how it stands. A file put in place by a rename, or rewritten with its old size
// and modification time put back (cp -p, rsync -t, tar), differs from the one before in its device and
// inode or in its change time, which every write, rename, link or change of mode or times sets to now.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified = 0;  // ns since 1970: the data's last change, as PathModifiedTime
    int64_t changed = 0;   // ns since 1970: the last change of data or status
    bool SameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, not changed since.
    bool operator==(const FileIdentity& other) const {
        return SameFile(other) && size == other.size && modified == other.modified && changed == other.changed;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// false when the file cannot be read (the identity is left alone).
bool PathIdentity(const char* path, FileIdentity* identity);
bool FileIdentityOf(FileHandle file, FileIdentity* identity);

}  // namespace plat
