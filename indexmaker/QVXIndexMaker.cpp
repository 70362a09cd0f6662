// QVXIndexMaker: builds the seek indexes of FLV files, one from the command line or many from a window.
#include "indexmaker/core/BuildIndexFile.h"
#include "indexmaker/core/IndexMakerMain.h"

#ifdef QVX_HAVE_GTK
#include "indexmaker/window/IndexBuilderApp.h"
#else
#include <cstdio>
static int RunIndexBuilderApp(int, char**) {
    std::fprintf(stderr, "QVXIndexMaker: built without a window; use -f file.flv\n");
    return 1;
}
#endif

int main(int argc, char** argv) { return IndexMakerMain(argc, argv, RunIndexBuilderApp, BuildIndexFile); }
