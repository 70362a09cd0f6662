#include "indexmaker/core/BuildIndexFile.h"

#include <string>

#include "NW/NWResult.h"
#include "flv/FLVIndex.h"
#include "platform/File.h"

uint32_t BuildIndexFile(const char* flvPath, const IndexProgress& progress) {
    if (flvPath == nullptr || flvPath[0] == '\0')
        return NW::NW_R_INVALIDFILE;
    const std::string idxPath = std::string(flvPath) + ".idx";
    // The server's own writer: an index is written under a temporary name and renamed into place.
    FLVUtils::FLVIndex index;
    if (progress)
        index.SetBuildProgress(progress);
    if (plat::PathExists(idxPath.c_str()))
        return index.OpenOrRebuild(flvPath, idxPath.c_str(), false);
    return index.Build(flvPath, idxPath.c_str(), false);
}
