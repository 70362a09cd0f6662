#pragma once
// Holds the index builds of one FLV at their start until the test opens them, and records how loads of
// that file on the blocking pool end: a build can be caught in the middle, by events, not by timing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "flv/FLVIndex.h"

namespace qvxtest {

class HeldBuild {
public:
    explicit HeldBuild(const std::string& flv) {
        std::lock_guard<std::mutex> lock(s_m);
        s_path = flv;
        s_started = s_open = s_ended = false;
        s_result = kNotEnded;
        FLVUtils::FLVIndex::s_buildHook = [](const char* p) {
            std::unique_lock<std::mutex> lock(s_m);
            if (s_path != p)
                return;
            s_started = true;
            s_cv.notify_all();
            s_cv.wait_for(lock, std::chrono::seconds(30), [] { return s_open; });
        };
        FLVUtils::FLVIndex::s_loadDoneHook = [](const char* p, uint32_t r) {
            std::lock_guard<std::mutex> lock(s_m);
            if (s_path != p)
                return;
            s_ended = true;
            s_result = r;
            s_cv.notify_all();
        };
    }
    ~HeldBuild() {
        Open();
        WaitEnded();
        FLVUtils::FLVIndex::s_buildHook = nullptr;
        FLVUtils::FLVIndex::s_loadDoneHook = nullptr;
    }
    HeldBuild(const HeldBuild&) = delete;
    HeldBuild& operator=(const HeldBuild&) = delete;

    static constexpr uint32_t kNotEnded = 99;

    // A build of the file is held at its start.
    bool WaitStarted() {
        std::unique_lock<std::mutex> lock(s_m);
        return s_cv.wait_for(lock, std::chrono::seconds(20), [] { return s_started; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(s_m);
        s_open = true;
        s_cv.notify_all();
    }
    // The load's result, or kNotEnded when it has not ended within the limit.
    uint32_t WaitEnded() {
        std::unique_lock<std::mutex> lock(s_m);
        s_cv.wait_for(lock, std::chrono::seconds(20), [] { return s_ended; });
        return s_result;
    }

private:
    static inline std::mutex s_m;
    static inline std::condition_variable s_cv;
    static inline std::string s_path;
    static inline bool s_started = false, s_open = false, s_ended = false;
    static inline uint32_t s_result = kNotEnded;
};

}  // namespace qvxtest
