/*
 * Builds the seek index of one FLV beside it, at its path plus ".idx". When FLVIndex.h is absent
 * at compile time, the build reports NW_R_NOTIMPLEMENTED.
 */
#include "indexmaker/BuildIndexFile.h"

#include <string>

#include "NW/NWResult.h"
#include "platform/File.h"

#if __has_include("media/FLVIndex.h")
#include "media/FLVIndex.h"
#define QVX_HAVE_FLVINDEX 1
#endif

uint32_t BuildIndexFile(const char* flvPath) {
    if (flvPath == nullptr || flvPath[0] == '\0')
        return NW::NW_R_INVALIDFILE;
    std::string idxPath = std::string(flvPath) + ".idx";
#ifdef QVX_HAVE_FLVINDEX
    FLVUtils::FLVIndex index;
    // Which call runs depends only on whether the .idx path exists right now. An empty or null
    // path is refused earlier.
    if (plat::PathExists(idxPath.c_str()))
        return index.OpenOrRebuild(flvPath, idxPath.c_str(), false);
    return index.Build(flvPath, idxPath.c_str(), false);
#else
    return NW::NW_R_NOTIMPLEMENTED;
#endif
}
