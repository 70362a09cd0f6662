#pragma once
// The tool's entry: option f builds or checks one index without a window; otherwise the window runs.
#include <cstdint>
#include <string>

#include "indexmaker/core/BuildIndexFile.h"

typedef int (*RunWindowAppFunc)(int argc, char** argv);

// Exit status: the window's, 0 after a good -f build (a line naming the index on stdout) or after
// -h/--help, 1 after a failed one (the reason in words on stderr), 2 after an unknown option, -f
// without a file or an argument left over (the usage on stderr), -1 when the file named by -f does
// not exist.
int IndexMakerMain(int argc, char** argv, RunWindowAppFunc runWindowApp, IndexBuildFunc build);

// Why the index of flvPath could not be built, in words: permission denied, not an FLV file, the folder
// not writable, or the result's text and code.
std::string IndexFailureText(const char* flvPath, uint32_t result);
