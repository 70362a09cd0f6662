#include "indexmaker/core/IndexMakerMain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "NW/NWResult.h"
#include "flv/FLVIndex.h"
#include "indexmaker/core/GetOption.h"
#include "platform/File.h"

namespace {

const char kUsage[] =
    "usage: QVXIndexMaker [-f file.flv]\n"
    "  -f file.flv   build (or check, and rebuild when stale) file.flv.idx beside the video and exit;\n"
    "                no window, no display needed\n"
    "  -h, --help    this text\n"
    "Without -f the window opens: 文件 > 打开文件/打开文件夹 adds videos, 索引 > 开始创建 builds their indexes.\n"
    "Exit status: 0 built or up to date, 1 failed (or no display for the window), 2 wrong usage,\n"
    "255 the file does not exist.\n";

std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileId IdOf(const std::string& path) {
    struct stat s;
    FileId id;
    if (::stat(path.c_str(), &s) == 0) {
        id.exists = true;
        id.device = s.st_dev;
        id.inode = s.st_ino;
    }
    return id;
}

// A command line the tool does not take: what is left over, then the usage. Opening the window
// instead would hide the mistake, or fail for want of a display and look like a missing file.
int Misused(const char* extra) {
    if (extra)
        std::fprintf(stderr, "QVXIndexMaker: unexpected argument '%s'\n", extra);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

std::string IndexFailureText(const char* flvPath, uint32_t result) {
    const std::string path = flvPath ? flvPath : "";
    if (result == NW::NW_R_INVALIDFILE) {
        // The builder says only "cannot be used": find out which way.
        if (::access(path.c_str(), R_OK) != 0)
            return errno == EACCES ? "permission denied" : std::strerror(errno);
        // The server's own check, so that the tool refuses what the server would not play, in its words.
        const char* why = nullptr;
        if (FLVUtils::FLVIndex::CheckFileHeader(path.c_str(), &why) != 0 && why)
            return std::string("not an FLV file that can be played: the file ") + why;
        return "not an FLV file";
    }
    if (result == NW::NW_R_UNEXPECTED) {
        const std::string folder = FolderOf(path);
        if (::access(folder.c_str(), W_OK) != 0)
            return "cannot write the index: folder " + folder + " is not writable";
        return "cannot write the index " + path + ".idx";
    }
    return std::string(NW::NWResultText(result)) + " (code " + std::to_string(result) + ")";
}

int IndexMakerMain(int argc, char** argv, RunWindowAppFunc runWindowApp, IndexBuildFunc build) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (;;) {
        int c = GetOption(argc, argv, "f:");
        if (c == -1) {
            if (g_getOption.index < argc)
                return Misused(argv[g_getOption.index]);
            return runWindowApp ? runWindowApp(argc, argv) : 0;
        }
        // The parser has said what is wrong with the option.
        if (c != 'f')
            return Misused(nullptr);
        if (g_getOption.index < argc)
            return Misused(argv[g_getOption.index]);
        const char* path = g_getOption.argument;
        if (!plat::PathExists(path)) {
            std::fprintf(stderr, "QVXIndexMaker: %s: file not found\n", path);
            return -1;
        }
        if (plat::PathIsDirectory(path)) {
            std::fprintf(stderr, "QVXIndexMaker: %s: is a directory; -f takes one FLV file\n", path);
            return 1;
        }
        const std::string idx = std::string(path) + ".idx";
        const FileId before = IdOf(idx);
        uint32_t result = build(path, nullptr);
        if (result != 0) {
            std::fprintf(stderr, "QVXIndexMaker: %s: %s\n", path, IndexFailureText(path, result).c_str());
            return 1;
        }
        // A rebuilt index replaces the old one by a rename, so an unchanged file is one found valid.
        const FileId after = IdOf(idx);
        if (before.exists && after.exists && before.device == after.device && before.inode == after.inode)
            std::printf("QVXIndexMaker: %s is up to date\n", idx.c_str());
        else
            std::printf("QVXIndexMaker: wrote %s\n", idx.c_str());
        return 0;
    }
}
