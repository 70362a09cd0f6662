#pragma once
// Facts about the machine and the process.
#include <cstdint>
#include <string>

namespace plat {

// Number of processors online (at least 1).
uint32_t CpuCount();

// The process's current folder, without a trailing separator ("" on failure).
std::string CurrentDirectory();
// Full path of the running executable ("" on failure).
std::string ExecutablePath();
// The executable's folder, without a trailing separator ("" on failure).
std::string ExecutableDirectory();

// True when path names an existing folder.
bool DirectoryExists(const std::string& path);
// Creates one folder level. True when it was made or already existed as a folder.
bool MakeDirectory(const std::string& path);

}  // namespace plat
