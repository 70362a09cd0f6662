#include "NW/NWLogger.h"

#include <atomic>
#include <cstring>

#include "platform/System.h"

namespace NW {

namespace {

const char* const kLevelWords[] = {
    "fatal error!", "error!", "warning!", "information.", "debug.", "fine.", "finest.",
};

// Whether the text of the last line written (by any file sink) ended in a line feed: then the next
// line needs no line feed of its own.
std::atomic<bool> g_textEndedLine{false};
std::atomic<bool> g_dumpEndedLine{false};
std::atomic<NWLogFile::Clock> g_clock{nullptr};

void FormatTime(char* buf, size_t size)
{
    NWLogFile::Clock clock = g_clock.load();
    plat::LocalTime t = clock ? clock() : plat::NowLocal();
    std::snprintf(buf, size, "%4d.%02d.%02d--%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The length of the UTF-8 character at text (2 to 4), or 0 when none starts there.
size_t Utf8Length(const unsigned char* text, size_t available)
{
    const unsigned char c = text[0];
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || n > available)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // No overlong form, surrogate or code point past U+10FFFF.
    if ((c == 0xE0 && text[1] < 0xA0) || (c == 0xED && text[1] > 0x9F) || (c == 0xF0 && text[1] < 0x90) ||
        (c == 0xF4 && text[1] > 0x8F))
        return 0;
    return n;
}

}  // namespace

std::string NWEscapeControls(const char* text, size_t length)
{
    std::string out;
    if (text == nullptr)
        return out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    char escape[8];
    for (size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++i;
            continue;
        }
        if (c < 0x80) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            ++i;
            continue;
        }
        const size_t n = Utf8Length(p + i, length - i);
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            ++i;
        } else if (n == 2 && c == 0xC2 && p[i + 1] <= 0x9F) {
            // A C1 control: U+0080 to U+009F (CSI among them).
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(p[i + 1]));
            out += escape;
            i += 2;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

// ---- NWLogFile ----

NWLogFile::NWLogFile(const char* name, bool useCurrentFolder)
{
    Open(useCurrentFolder ? plat::CurrentDirectory() : plat::ExecutableDirectory(), name);
}

NWLogFile::NWLogFile(const std::string& baseFolder, const char* name) { Open(baseFolder, name); }

NWLogFile::~NWLogFile()
{
    if (m_stream)
        std::fclose(m_stream);
}

void NWLogFile::Open(const std::string& baseFolder, const char* name)
{
    std::string folder = baseFolder + "/log/";
    if (!plat::DirectoryExists(folder))
        plat::MakeDirectory(folder);  // one level; a failure shows as the open failing below
    m_path = folder + (name ? name : "nw_log.log");
    m_stream = std::fopen(m_path.c_str(), "a+b");
    // Each line goes out whole in one append, flushed as it is written: "tail -f" sees it at once, a
    // crash loses nothing, and lines of processes sharing the file keep their order.
    if (m_stream)
        std::setvbuf(m_stream, nullptr, _IOFBF, kMaxLine);
}

void NWLogFile::Flush()
{
    NWLockGuard guard(m_lock);
    if (m_stream)
        std::fflush(m_stream);
}

void NWLogFile::SetClock(Clock clock) { g_clock.store(clock); }

void NWLogFile::ResetLineState()
{
    g_textEndedLine.store(false);
    g_dumpEndedLine.store(false);
}

bool NWLogFile::_AtStart()
{
    if (!m_firstWrite)
        return false;
    m_firstWrite = false;
    // Another writer of the same file may have begun it meanwhile: its size tells, not our own past.
    return std::fseek(m_stream, 0, SEEK_END) == 0 && std::ftell(m_stream) == 0;
}

void NWLogFile::Write(int level, const char* file, int line, const char* function, const char* text)
{
    if (m_threshold < 0 || level > m_threshold || level < NW_LOG_FATAL || level > NW_LOG_FINEST)
        return;
    NWLockGuard guard(m_lock);
    if (!m_stream)
        return;
    if (!text)
        text = "";
    const char* word = kLevelWords[level];
    // No seek to the end: the stream only appends (every write lands at the end), and a seek here
    // costs a stat, a seek and a read of the file's last block for each line, and splits a line that
    // crosses a block boundary into two writes.
    char stamp[64];
    FormatTime(stamp, sizeof stamp);
    const bool atStart = _AtStart();
    // Texts hold names clients chose: no control character of theirs reaches the file, and a line
    // ends only where a text ends in a line feed.
    size_t length = std::strlen(text);
    const bool endsLine = length > 0 && text[length - 1] == '\n';
    const std::string shown = NWEscapeControls(text, endsLine ? length - 1 : length);
    const char* format = g_textEndedLine.load() || atStart ? "[%s][%s:%d][%s]:%s%s" : "\n[%s][%s:%d][%s]:%s%s";
    std::fprintf(m_stream, format, stamp, file ? file : "", line, word, shown.c_str(), endsLine ? "\n" : "");
    std::fflush(m_stream);
    g_textEndedLine.store(endsLine);
}

void NWLogFile::Dump(const char* file, int line, const char* function, const void* bytes, uint32_t count)
{
    if (!bytes || count == 0)
        return;
    NWLockGuard guard(m_lock);
    if (!m_stream)
        return;
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    auto shown = [](unsigned char c) { return (c >= 0x21 && c <= 0x7E) ? static_cast<char>(c) : '`'; };
    char stamp[64];
    FormatTime(stamp, sizeof stamp);
    char title[64];
    std::snprintf(title, sizeof title, "Binary Data:%u bytes.", count);
    std::fprintf(m_stream, _AtStart() ? "[%s]:[%s:%d]:[%s]:\n" : "\n[%s]:[%s:%d]:[%s]:\n", stamp, file ? file : "",
                 line, title);
    for (uint32_t i = 0; i < count; ++i) {
        std::fprintf(m_stream, "%02X ", b[i]);
        uint32_t col = i % 16;
        if (col == 7)
            std::fputs("  ", m_stream);
        if (col == 15) {
            std::fputs("        |", m_stream);
            for (uint32_t k = i - 15; k <= i; ++k)
                std::fputc(shown(b[k]), m_stream);
            std::fputc('|', m_stream);
            if (i + 1 < count)
                std::fputc('\n', m_stream);
        }
    }
    uint32_t rest = count % 16;
    if (rest != 0) {
        for (uint32_t k = rest; k < 16; ++k)
            std::fputs("   ", m_stream);
        if (rest < 8)
            std::fputs("  ", m_stream);
        std::fputs("        |", m_stream);
        for (uint32_t k = count - rest; k < count; ++k)
            std::fputc(shown(b[k]), m_stream);
    }
    std::fflush(m_stream);
    g_dumpEndedLine.store(false);
}

// ---- NWLogger ----

NWLogger* NWLogger::Instance()
{
    // Never destroyed: threads may still log while static destructors run.
    static NWLogger* s_instance = new NWLogger;
    return s_instance;
}

void NWLogger::Log(int level, const char* file, int line, const char* function, const char* format, va_list args)
{
    char text[kMaxMessage];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    NWLockGuard guard(m_lock);
    for (NWLogBase* sink : m_sinks)
        sink->Write(level, file, line, function, text);
}

void NWLogger::LogDump(const char* file, int line, const char* function, const void* bytes, uint32_t count)
{
    NWLockGuard guard(m_lock);
    for (NWLogBase* sink : m_sinks)
        sink->Dump(file, line, function, bytes, count);
}

bool NWLogger::AddLogFile(const char* name, int level, bool useCurrentFolder)
{
    NWLogger* logger = Instance();
    NWLogFile* sink = new NWLogFile(name, useCurrentFolder);
    if (!sink->IsOpen()) {
        delete sink;
        return false;
    }
    sink->SetThreshold(level);
    logger->AddSink(sink);
    return true;
}

void NWLogger::AddSink(NWLogBase* sink)
{
    if (!sink)
        return;
    NWLockGuard guard(m_lock);
    m_sinks.push_back(sink);
}

size_t NWLogger::GetSinkCount()
{
    NWLockGuard guard(m_lock);
    return m_sinks.size();
}

#define NW_LOG_ENTRY(name, level)                                                                  \
    void name(const char* file, int line, const char* function, const char* format, ...)          \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        NWLogger::Instance()->Log(level, file, line, function, format, args);                      \
        va_end(args);                                                                              \
    }

NW_LOG_ENTRY(NWLogFatal, NW_LOG_FATAL)
NW_LOG_ENTRY(NWLogError, NW_LOG_ERROR)
NW_LOG_ENTRY(NWLogWarning, NW_LOG_WARNING)
NW_LOG_ENTRY(NWLogDebug, NW_LOG_DEBUG)

#undef NW_LOG_ENTRY

}  // namespace NW
