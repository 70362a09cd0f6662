#pragma once
// The tool's entry: option f builds or checks one index without a window; otherwise the window runs.
#include <cstdint>

typedef int (*RunWindowAppFunc)(int argc, char** argv);
typedef uint32_t (*IndexBuildFunc)(const char* flvPath);

// Exit status: the window's, 0 after a good -f build, 1 after a failed one (the reason on stderr),
// -1 when the file named by -f does not exist.
int IndexMakerMain(int argc, char** argv, RunWindowAppFunc runWindowApp, IndexBuildFunc build);
