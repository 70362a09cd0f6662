#pragma once
// Finding FLV files: the folder scan behind "打开文件夹" and the sizes the list shows.
#include <cstdint>
#include <functional>
#include <string>

// Calls found (path, size) for every ".flv" file (any letter case), empty ones too, in folder and, with
// recursive set, in its subfolders, depth first in name order. A folder reached a second time (a
// symlink loop, or two links to one folder) is not scanned again. False when folder is not a folder.
bool ScanFolderForFlv(const std::string& folder, bool recursive,
                      const std::function<void(const std::string& path, int64_t size)>& found);

// The size of a file, or -1 when it cannot be read.
int64_t FileSizeOf(const std::string& path);
