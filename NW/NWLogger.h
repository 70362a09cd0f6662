#pragma once
// Logging: one process-wide logger fans each message out to its sinks; the sink kind is a file in a
// "log" folder that appends one stamped line per message passing its threshold.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "NW/NWThread.h"
#include "platform/Time.h"

namespace NW {

constexpr int NW_LOG_FATAL = 0;
constexpr int NW_LOG_ERROR = 1;
constexpr int NW_LOG_WARNING = 2;
constexpr int NW_LOG_INFO = 3;
constexpr int NW_LOG_DEBUG = 4;
constexpr int NW_LOG_FINE = 5;
constexpr int NW_LOG_FINEST = 6;

class NWLogBase {
public:
    NWLogBase() = default;
    virtual ~NWLogBase() = default;
    virtual void Write(int level, const char* file, int line, const char* function, const char* text) = 0;
    virtual void Dump(const char* file, int line, const char* function, const void* bytes, uint32_t count) {}

    // -1 writes nothing; otherwise levels up to the threshold are written.
    void SetThreshold(int32_t level) { m_threshold = level; }
    int32_t GetThreshold() const { return m_threshold; }

protected:
    int32_t m_threshold = -1;
};

class NWLogFile : public NWLogBase {
public:
    // name null means "nw_log.log". With useCurrentFolder the file goes to "<current folder>/log/",
    // otherwise to "log/" beside the executable. A file that does not open stays closed for good.
    NWLogFile(const char* name, bool useCurrentFolder);
    // The same under an explicit base folder.
    NWLogFile(const std::string& baseFolder, const char* name);
    ~NWLogFile() override;

    void Write(int level, const char* file, int line, const char* function, const char* text) override;
    void Dump(const char* file, int line, const char* function, const void* bytes, uint32_t count) override;

    bool IsOpen() const { return m_stream != nullptr; }
    const std::string& GetPath() const { return m_path; }
    void Flush();

    // The stamp source of every line; null restores local time. Tests fix it.
    typedef plat::LocalTime (*Clock)();
    static void SetClock(Clock clock);
    // Forgets whether the last text ended a line (the next line starts with a line feed again).
    static void ResetLineState();

private:
    // A whole line: stamp, source place, level word and the longest message text.
    static constexpr size_t kMaxLine = 8192;
    void Open(const std::string& baseFolder, const char* name);
    // Whether nothing is in the file yet (asked once, at the sink's first write): a file does not start
    // with the line feed that separates a line from the one before.
    bool _AtStart();

    NWCriticalSection m_lock;
    std::string m_path;
    FILE* m_stream = nullptr;
    bool m_firstWrite = true;
};

class NWLogger {
public:
    static constexpr size_t kMaxMessage = 4096;

    // Made on first use and never destroyed.
    static NWLogger* Instance();

    // Formats (cut at 4095 characters) and hands the text to every sink in order.
    void Log(int level, const char* file, int line, const char* function, const char* format, va_list args);
    void LogDump(const char* file, int line, const char* function, const void* bytes, uint32_t count);

    // Adds a file sink with threshold level. False, and no sink added, when the file cannot be opened.
    static bool AddLogFile(const char* name, int level, bool useCurrentFolder);
    // Adds any sink; the logger keeps it for the life of the process.
    void AddSink(NWLogBase* sink);
    size_t GetSinkCount();

private:
    NWLogger() = default;
    NWCriticalSection m_lock;  // guards the sink list; sinks are never removed
    std::vector<NWLogBase*> m_sinks;
};

// text as it may be shown on a terminal or in a line of the log: line breaks, ESC and every other C0 or
// C1 control character and DEL become visible escapes ("\n", "\x1b", "\u009b"), as do bytes that are
// not UTF-8, so that a name a client chose can neither start a line nor colour one. Everything else,
// any other character included, stays as it is.
std::string NWEscapeControls(const char* text, size_t length);
inline std::string NWEscapeControls(const std::string& text) { return NWEscapeControls(text.data(), text.size()); }

void NWLogFatal(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void NWLogError(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void NWLogWarning(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void NWLogDebug(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace NW
