#pragma once
// Result codes, their texts, the mapping of system error numbers into them, the library's exceptions,
// the fatal-error report and the byte-order functions.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NW/NWStrPtrLen.h"

namespace NW {

class NWPString;
class NWMemPool;

typedef uint32_t NWResult;

constexpr uint32_t NW_R_SUCCESS = 0;
constexpr uint32_t NW_R_NOMEMORY = 1;
constexpr uint32_t NW_R_TIMEDOUT = 2;
constexpr uint32_t NW_R_NOTHREADS = 3;
constexpr uint32_t NW_R_ADDRNOTAVAIL = 4;
constexpr uint32_t NW_R_ADDRINUSE = 5;
constexpr uint32_t NW_R_NOPERM = 6;
constexpr uint32_t NW_R_NOCONN = 7;
constexpr uint32_t NW_R_NETUNREACH = 8;
constexpr uint32_t NW_R_HOSTUNREACH = 9;
constexpr uint32_t NW_R_NETDOWN = 10;
constexpr uint32_t NW_R_HOSTDOWN = 11;
constexpr uint32_t NW_R_CONNREFUSED = 12;
constexpr uint32_t NW_R_NORESOURCES = 13;
constexpr uint32_t NW_R_EOF = 14;
constexpr uint32_t NW_R_BOUND = 15;
constexpr uint32_t NW_R_RELOAD = 16;
constexpr uint32_t NW_R_LOCKBUSY = 17;
constexpr uint32_t NW_R_EXISTS = 18;
constexpr uint32_t NW_R_NOSPACE = 19;
constexpr uint32_t NW_R_CANCELED = 20;
constexpr uint32_t NW_R_NOTBOUND = 21;
constexpr uint32_t NW_R_SHUTTINGDOWN = 22;
constexpr uint32_t NW_R_NOTFOUND = 23;
constexpr uint32_t NW_R_UNEXPECTEDEND = 24;
constexpr uint32_t NW_R_FAILURE = 25;
constexpr uint32_t NW_R_IOERROR = 26;
constexpr uint32_t NW_R_NOTIMPLEMENTED = 27;
constexpr uint32_t NW_R_UNBALANCED = 28;
constexpr uint32_t NW_R_NOMORE = 29;
constexpr uint32_t NW_R_INVALIDFILE = 30;
constexpr uint32_t NW_R_BADBASE64 = 31;
constexpr uint32_t NW_R_UNEXPECTEDTOKEN = 32;
constexpr uint32_t NW_R_QUOTA = 33;
constexpr uint32_t NW_R_UNEXPECTED = 34;
constexpr uint32_t NW_R_ALREADYRUNNING = 35;
constexpr uint32_t NW_R_IGNORE = 36;
constexpr uint32_t NW_R_MASKNONCONTIG = 37;
constexpr uint32_t NW_R_FILENOTFOUND = 38;
constexpr uint32_t NW_R_FILEEXISTS = 39;
constexpr uint32_t NW_R_NOTCONNECTED = 40;
constexpr uint32_t NW_R_RANGE = 41;
constexpr uint32_t NW_R_NOENTROPY = 42;
constexpr uint32_t NW_R_MULTICAST = 43;
constexpr uint32_t NW_R_NOTFILE = 44;
constexpr uint32_t NW_R_NOTDIRECTORY = 45;
constexpr uint32_t NW_R_QUEUEFULL = 46;
constexpr uint32_t NW_R_FAMILYMISMATCH = 47;
constexpr uint32_t NW_R_FAMILYNOSUPPORT = 48;
constexpr uint32_t NW_R_BADHEX = 49;
constexpr uint32_t NW_R_TOOMANYOPENFILES = 50;
constexpr uint32_t NW_R_NOTBLOCKING = 51;
constexpr uint32_t NW_R_UNBALANCEDQUOTES = 52;
constexpr uint32_t NW_R_INPROGRESS = 53;
constexpr uint32_t NW_R_CONNRESET = 54;
constexpr uint32_t NW_R_SOFTQUOTA = 55;
constexpr uint32_t NW_R_BADNUMBER = 56;
constexpr uint32_t NW_R_DISABLED = 57;
constexpr uint32_t NW_R_MAXSIZE = 58;
constexpr uint32_t NW_R_BADADDRESSFORM = 59;
constexpr uint32_t NW_R_BADBASE32 = 60;
constexpr uint32_t NW_R_DBERROR = 61;
constexpr uint32_t NW_R_INVALIDPOINTER = 62;
constexpr uint32_t NW_R_INVALIDARGS = 63;
constexpr uint32_t NW_R_COUNT = 64;

// Text of a result code; never null ("out of result range" above 63).
const char* NWResultText(uint32_t code);
// Text of a Winsock error number, or null when it has none.
const char* NWWinsockErrorText(uint32_t code);
// Text of any error number: Winsock text, else C runtime text, else the system message. When *owned is
// set on return the text was allocated for the caller, who gives it back with NWFreeSystemErrorText.
// May be null when nothing is known.
const char* NWSystemErrorText(uint32_t code, bool* owned);
void NWFreeSystemErrorText(const char* text);
// Writes the text of code into buf (at most size bytes, always terminated); "Unknown error: %u" when
// there is no text. Callers are serialised on one process-wide lock.
void NWErrorString(uint32_t code, char* buf, size_t size);
// Maps a C runtime, Win32 or Winsock error number to a result code. file and line are the caller's
// place and do not change the result.
uint32_t NWErrorToResult(uint32_t code, const char* file, int line);
// The system's message for a Win32 error number (at most 511 characters).
NWPString NWFormatSystemError(uint32_t code);

// The library's exception: where it was thrown and why. Both texts are copied into a region pool of the
// exception's own, so a copy never shares storage with its source.
class NWException {
public:
    NWException(const char* where, const char* message);
    NWException(const NWException& other);
    NWException& operator=(const NWException&) = delete;
    virtual ~NWException();

    // A null text reads as a null view of length 0.
    virtual NWStrPtrLen GetWhere() const;
    virtual NWStrPtrLen GetMessage() const;

    // Never null: "" for a null text.
    const char* Where() const { return m_where.c_str(); }
    const char* Message() const { return m_message.c_str(); }

protected:
    // For subclasses that work out their message before copying it in.
    NWException();
    void Init(const char* where, uint32_t whereLen, const char* message, uint32_t messageLen);

private:
    NWStrPtrLen m_where;
    NWStrPtrLen m_message;
    NWMemPool* m_pool = nullptr;
};

// An exception that carries the Win32 error number of a failed system call; the message is the
// system's text for it.
class CWin32Exception : public NWException {
public:
    CWin32Exception(const char* where, uint32_t code);
    CWin32Exception(const CWin32Exception& other);
    ~CWin32Exception() override;

    uint32_t GetCode() const { return m_code; }

private:
    uint32_t m_code;
};

// The process-wide fatal report: (file, line, format, arguments). Returns the previous one; null restores
// the default, which writes "<file>:<line>: fatal error: <message>\n" to standard error.
typedef void (*NWFatalReportFunc)(const char* file, int line, const char* format, va_list args);
NWFatalReportFunc NWSetFatalReport(NWFatalReportFunc report);

// Reports through the fatal report and aborts the process.
[[noreturn]] void nw_fatal_error(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reports "RUNTIME_CHECK(<expression>) failed" and aborts: a system call that cannot fail has failed.
[[noreturn]] void nw_runtime_check_failed(const char* file, int line, const char* expression);

// Byte order: the host is little-endian, the wire big-endian.
inline uint16_t nw_byteswap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t nw_byteswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t nw_byteswap64(uint64_t v) { return __builtin_bswap64(v); }
// Floats are reversed as bytes in memory, never converted through an integer.
inline float nw_byteswap_float(float v)
{
    unsigned char b[4], r[4];
    std::memcpy(b, &v, 4);
    for (int i = 0; i < 4; ++i) r[i] = b[3 - i];
    float out;
    std::memcpy(&out, r, 4);
    return out;
}
inline double nw_byteswap_double(double v)
{
    unsigned char b[8], r[8];
    std::memcpy(b, &v, 8);
    for (int i = 0; i < 8; ++i) r[i] = b[7 - i];
    double out;
    std::memcpy(&out, r, 8);
    return out;
}

}  // namespace NW
