#pragma once
// The warnings the process logs while a LogLines lives, to look for a text in. The logger keeps its
// sinks for good: one capturing sink is added on first use and shared.
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWLogger.h"

namespace qvxtest {

class LogLines {
public:
    LogLines() { Capture::Get().Start(); }
    ~LogLines() { Capture::Get().Stop(); }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : Capture::Get().Lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    std::string All() const {
        std::string all;
        for (const std::string& line : Capture::Get().Lines())
            all += line + "\n";
        return all;
    }

private:
    class Capture : public NW::NWLogBase {
    public:
        static Capture& Get() {
            static Capture* capture = [] {
                auto* c = new Capture;
                c->SetThreshold(NW::NW_LOG_WARNING);
                NW::NWLogger::Instance()->AddSink(c);
                return c;
            }();
            return *capture;
        }
        void Write(int, const char*, int, const char*, const char* text) override {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_on)
                m_lines.push_back(text);
        }
        void Start() {
            std::lock_guard<std::mutex> lock(m_lock);
            m_on = true;
            m_lines.clear();
        }
        void Stop() {
            std::lock_guard<std::mutex> lock(m_lock);
            m_on = false;
        }
        std::vector<std::string> Lines() {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_lines;
        }

    private:
        std::mutex m_lock;
        bool m_on = false;
        std::vector<std::string> m_lines;
    };
};


}  // namespace qvxtest
