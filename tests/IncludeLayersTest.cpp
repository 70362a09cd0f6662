// The layers of the tree, checked on its #include lines: every library folder may include its own
// headers and those of the folders it stands on, directly or through another, and nothing above it.
// Every library gets the whole tree as its include root, so the compiler would take an upward include
// without a word; this test is what refuses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each folder stands on directly (the folders below those come with them). Keep it in step with
// the LINK lists of CMakeLists.txt and indexmaker/CMakeLists.txt.
const std::map<std::string, std::vector<std::string>> kStandsOn = {
    {"platform", {}},                           // only it knows it runs on Linux
    {"NW", {"platform"}},                       // the base library
    {"rtmpmsg", {"NW"}},                        // AMF values and RTMP messages
    {"rtmp", {"rtmpmsg"}},                      // chunk stream, commands, handshake, URLs
    {"flv", {"rtmpmsg"}},                       // FLV files and indexes: no RTMP layer
    {"media", {"flv"}},                         // the live hub and the file player: no chunk stream
    {"rtsp", {"platform"}},                     // the RTSP/RTP client: not even the base library
    {"conn", {"media", "rtmp", "rtsp"}},        // connections, fronts, streams, RTSP ingest
    {"bridge", {"NW"}},                         // the queue half of the bridge to JavaScript
    // The binding: everything below it, nothing of the programs around it.
    {"src", {"conn", "bridge"}},
    // The test module's native hooks: the binding, and the example server's application they host.
    {"tests/src", {"src", "examples"}},
    // The desktop tool: its core on the FLV code alone, its window over the core, the program on both.
    {"indexmaker/core", {"flv"}},
    {"indexmaker/window", {"indexmaker/core"}},
    {"indexmaker", {"indexmaker/window"}},
};

// Programs and tests around the libraries: they may include any library, but not the binding, which
// only builds inside the JavaScript host.
const std::set<std::string> kOutside = {"examples", "tests", "bench", "fuzz"};
const std::string kBinding = "src";

struct Violation {
    std::string where;  // file:line
    std::string text;
};

std::set<std::string> Allowed(const std::string& folder) {
    std::set<std::string> allowed = {folder};
    std::vector<std::string> open = {folder};
    while (!open.empty()) {
        const std::string next = open.back();
        open.pop_back();
        auto it = kStandsOn.find(next);
        if (it == kStandsOn.end())
            continue;
        for (const std::string& below : it->second)
            if (allowed.insert(below).second)
                open.push_back(below);
    }
    return allowed;
}

// The folder of the tree a path (relative to the root, with '/') belongs to: the longest table entry
// that is a prefix of it, or its first component.
std::string FolderOf(const std::string& path) {
    std::string best;
    for (const auto& [folder, uses] : kStandsOn)
        if (path.compare(0, folder.size() + 1, folder + "/") == 0 && folder.size() > best.size())
            best = folder;
    if (!best.empty())
        return best;
    const size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsSource(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".c" || ext == ".inl";
}

// A folder of the tree's own: not hidden, not a build tree, not the JavaScript packages.
bool IsTreeFolder(const fs::path& dir) {
    const std::string name = dir.filename().string();
    return !name.empty() && name[0] != '.' && name != "node_modules" && !fs::exists(dir / "CMakeCache.txt");
}

bool HasSources(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && IsSource(entry.path()))
            return true;
    return false;
}

// Checks every source under root's folders of the table and outside list; an include counts when its
// first component is a folder of the tree (system and third-party headers are not checked).
std::vector<Violation> CheckTree(const fs::path& root, size_t* includesSeen = nullptr) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    std::set<std::string> topFolders;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory() && IsTreeFolder(entry.path()))
            topFolders.insert(entry.path().filename().string());

    std::vector<Violation> found;
    size_t seen = 0;
    for (const std::string& top : topFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !IsSource(entry.path()))
                continue;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            const std::string folder = FolderOf(file);
            const bool outside = kOutside.count(folder) != 0;
            if (!outside && kStandsOn.count(folder) == 0)
                continue;  // reported by the coverage check
            const std::set<std::string> allowed = Allowed(folder);
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch match;
                if (!std::regex_search(line, match, kInclude))
                    continue;
                const std::string target = match[1].str();
                const size_t slash = target.find('/');
                if (slash == std::string::npos || topFolders.count(target.substr(0, slash)) == 0)
                    continue;
                ++seen;
                const std::string targetFolder = FolderOf(target);
                const bool ok = outside ? targetFolder != kBinding : allowed.count(targetFolder) != 0;
                if (!ok)
                    found.push_back({file + ":" + std::to_string(number),
                                     folder + " includes \"" + target + "\", which it does not stand on"});
            }
        }
    }
    if (includesSeen)
        *includesSeen = seen;
    return found;
}

std::string Describe(const std::vector<Violation>& violations) {
    std::string out;
    for (const Violation& v : violations)
        out += "  " + v.where + ": " + v.text + "\n";
    return out;
}

TEST(IncludeLayersTest, NoIncludePointsUpward) {
    size_t seen = 0;
    const std::vector<Violation> violations = CheckTree(QVX_SOURCE_DIR, &seen);
    EXPECT_GT(seen, 0u) << "no include of the tree's own was found: the check is not reading the sources";
    EXPECT_TRUE(violations.empty()) << "includes against the layer order:\n" << Describe(violations);
}

// A new folder of sources has to take its place in the table, or it would escape the check.
TEST(IncludeLayersTest, EveryFolderOfSourcesHasAPlace) {
    const fs::path root = QVX_SOURCE_DIR;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory() || !IsTreeFolder(entry.path()) || !HasSources(entry.path()))
            continue;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(kStandsOn.count(name) != 0 || kOutside.count(name) != 0)
            << name << "/ holds sources but has no row in the layer table";
    }
}

// The check itself: a base-library header that includes the protocol is caught, and the same include
// from the protocol's side is not.
TEST(IncludeLayersTest, AnUpwardIncludeIsCaught) {
    const fs::path root = fs::temp_directory_path() / ("qvx-layers-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* dir : {"NW", "rtmp", "rtmpmsg", "tests"})
        fs::create_directories(root / dir);
    std::ofstream(root / "rtmpmsg" / "Packet.h") << "#pragma once\n";
    std::ofstream(root / "rtmp" / "Command.h") << "#pragma once\n#include \"rtmpmsg/Packet.h\"\n";
    std::ofstream(root / "tests" / "CommandTest.cpp") << "#include \"rtmp/Command.h\"\n";
    std::ofstream(root / "NW" / "NWBuffer.h") << "#pragma once\n#include <vector>\n\n  #  include \"rtmp/Command.h\"\n";
    const std::vector<Violation> violations = CheckTree(root);
    fs::remove_all(root);
    ASSERT_EQ(violations.size(), 1u) << Describe(violations);
    EXPECT_EQ(violations[0].where, "NW/NWBuffer.h:4");
}

}  // namespace
