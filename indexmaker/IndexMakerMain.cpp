/*
 * Scans the options for the first -f file, builds its index with the given function, and returns
 * that build's status. With no -f, the window function decides the status, or 0 when none is
 * given.
 */
#include "indexmaker/IndexMakerMain.h"

#include <cstdio>

#include "NW/NWResult.h"
#include "indexmaker/GetOption.h"
#include "platform/File.h"

int IndexMakerMain(int argc, char** argv, RunWindowAppFunc runWindowApp, IndexBuildFunc build) {
    for (;;) {
        int c = GetOption(argc, argv, "f:");
        if (c == -1)
            return runWindowApp ? runWindowApp(argc, argv) : 0;
        // Options other than f are passed over, and scanning goes on with the rest of the line.
        if (c != 'f')
            continue;  // reported by the parser; the rest of the line still counts
        // Only the first -f is acted on, since every path below returns.
        const char* path = g_getOption.argument;
        // A directory counts as not found, so the build function is never handed one.
        if (!plat::PathExists(path) || plat::PathIsDirectory(path)) {
            std::fprintf(stderr, "QVXIndexMaker: %s: file not found\n", path);
            return -1;
        }
        uint32_t result = build(path);
        if (result != 0) {
            std::fprintf(stderr, "QVXIndexMaker: %s: %s (%u)\n", path, NW::NWResultText(result), result);
            return 1;
        }
        return 0;
    }
}
