// The index tool's batch: 100 FLV files (20 MB each) indexed through the list's 24 build slots, against
// the same files indexed one after another in the same run. Both runs read from the page cache (the
// files are read once before either), so the ratio shows how the slots spread the parsing over the
// cores until the disk would be the limit. QVX_BENCH_QUICK=1 uses small files.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "indexmaker/core/BuildIndexFile.h"
#include "indexmaker/core/FileListView.h"

namespace {

using Clock = std::chrono::steady_clock;

void Put24(std::string& s, uint32_t v) {
    s += char(v >> 16);
    s += char(v >> 8);
    s += char(v);
}
void Put32(std::string& s, uint32_t v) {
    Put24(s, v >> 8);
    s += char(v);
}

void PutTag(std::string& s, uint8_t type, uint32_t ts, const std::string& data) {
    s += char(type);
    Put24(s, static_cast<uint32_t>(data.size()));
    Put24(s, ts & 0xFFFFFF);
    s += char(ts >> 24);
    Put24(s, 0);
    s += data;
    Put32(s, static_cast<uint32_t>(11 + data.size()));
}

// An H.264/AAC-shaped FLV of about size bytes: 25 video frames a second with a keyframe every 50,
// audio every 23 ms.
std::string MakeFlv(size_t size) {
    std::string s("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    PutTag(s, 9, 0, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff", 10));
    PutTag(s, 8, 0, std::string("\xaf\x00\x12\x10", 4));
    uint32_t frame = 0, audioTs = 0;
    while (s.size() < size) {
        uint32_t ts = frame * 40;
        while (audioTs <= ts) {
            PutTag(s, 8, audioTs, std::string("\xaf\x01", 2) + std::string(300, 'a'));
            audioTs += 23;
        }
        bool key = frame % 50 == 0;
        std::string data = key ? std::string("\x17\x01\x00\x00\x00", 5) : std::string("\x27\x01\x00\x00\x00", 5);
        data += std::string(key ? 30000 : 6000, 'v');
        PutTag(s, 9, ts, data);
        ++frame;
    }
    return s;
}

void RemoveIndexes(const std::vector<std::string>& files) {
    for (const std::string& f : files)
        ::unlink((f + ".idx").c_str());
}

}  // namespace

int main() {
    const bool quick = std::getenv("QVX_BENCH_QUICK") != nullptr;
    const int count = 100;
    const size_t size = quick ? (256u << 10) : (20u << 20);

    char tmpl[] = "/tmp/qvx-bench-indexmaker-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string image = MakeFlv(size);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(dir + "/video" + std::to_string(i) + ".flv");
        std::ofstream(files.back(), std::ios::binary) << image;
    }

    int failures = 0;
    auto t0 = Clock::now();
    for (const std::string& f : files)
        failures += BuildIndexFile(f.c_str()) != 0;
    double serial = std::chrono::duration<double>(Clock::now() - t0).count();
    RemoveIndexes(files);

    double batch = 0;
    {
        FileListView list;
        if (list.Create(nullptr, BuildIndexFile) != 0) {
            std::fprintf(stderr, "index_maker: the build slots cannot start\n");
            return 1;
        }
        for (const std::string& f : files)
            list.AddRow(f.c_str(), static_cast<int64_t>(image.size()));
        t0 = Clock::now();
        list.StartIndexing();
        while (list.GetFinished() < static_cast<uint32_t>(count))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        batch = std::chrono::duration<double>(Clock::now() - t0).count();
        for (int i = 0; i < count; ++i)
            failures += list.GetRowText(i, FileListView::kColumnProgress) != "100%";
    }
    RemoveIndexes(files);
    std::system(("rm -rf '" + dir + "'").c_str());

    unsigned cores = std::thread::hardware_concurrency();
    std::printf("index_maker: %d files of %zu bytes: one at a time %.3f s, 24 slots %.3f s, speed-up %.2fx "
                "(%u cores)%s\n",
                count, image.size(), serial, batch, batch > 0 ? serial / batch : 0.0, cores,
                failures ? " [some builds failed]" : "");
    return 0;
}
