/*
 * Lists every regular file whose name ends in .flv, in any letter case, with its size, in a folder
 * and optionally its subfolders, through a callback. ScanFolderForFlv checks that the start is a
 * folder, then gives Scan an empty set of (device, inode) pairs. Scan records each folder in that
 * set before reading it, so a folder reached twice through links is read once. All names are read
 * and sorted before any is visited, so each directory stream is closed before the scan recurses.
 */
#include "indexmaker/core/FolderScan.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace {

using FolderId = std::pair<dev_t, ino_t>;

bool IsFlvName(const std::string& path) {
    // Compares only the last four bytes, so "a.FLV" matches, and so does a bare ".flv".
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".flv") == 0;
}

void Scan(const std::string& folder, bool recursive, std::set<FolderId>& seen,
          const std::function<void(const std::string&, int64_t)>& found) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (!seen.insert({st.st_dev, st.st_ino}).second)
        return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    }
    ::closedir(dir);
    // Byte order, so "B.flv" is visited before "a.flv".
    std::sort(names.begin(), names.end());
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    for (const std::string& name : names) {
        std::string path = base + name;
        // stat follows symlinks: a link to a folder is descended into, and a link to a .flv file
        // is reported with its target's size.
        if (::stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive)
                Scan(path, true, seen, found);
        } else if (S_ISREG(st.st_mode) && IsFlvName(path)) {
            found(path, static_cast<int64_t>(st.st_size));
        }
    }
}

}  // namespace

bool ScanFolderForFlv(const std::string& folder, bool recursive,
                      const std::function<void(const std::string& path, int64_t size)>& found) {
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    std::set<FolderId> seen;
    Scan(folder, recursive, seen, found);
    return true;
}

int64_t FileSizeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}
