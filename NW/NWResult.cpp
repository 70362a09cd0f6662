/*
 * Turns result codes and socket and system error numbers into text, maps system error numbers onto
 * result codes, and carries error text in exceptions. NWSystemErrorText tries the socket table,
 * then the C runtime's texts, then the platform message, which it returns as a malloc'd copy that
 * the caller frees with NWFreeSystemErrorText. NWErrorString wraps that lookup under a
 * process-wide lock and writes into a caller's buffer. Fatal errors go through a replaceable
 * report function and then abort the process.
 */
#include "NW/NWResult.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "NW/NWMemPool.h"
#include "NW/NWString.h"
#include "platform/Error.h"
#include "platform/Sync.h"

namespace NW {

namespace {

// Indexed by result code, so the order must follow the NW_R_ codes, with a text for each index
// from 0 to NW_R_COUNT - 1.
const char* const kResultTexts[NW_R_COUNT] = {
    "success",
    "out of memory",
    "timed out",
    "no available threads",
    "address not available",
    "address in use",
    "permission denied",
    "no pending connections",
    "network unreachable",
    "host unreachable",
    "network down",
    "host down",
    "connection refused",
    "not enough free resources",
    "end of file",
    "socket already bound",
    "reload",
    "lock busy",
    "already exists",
    "ran out of space",
    "operation canceled",
    "socket is not bound",
    "shutting down",
    "not found",
    "unexpected end of input",
    "generic failure",
    "I/O error",
    "not implemented",
    "unbalanced parentheses",
    "no more",
    "invalid file",
    "bad base64 encoding",
    "unexpected token",
    "quota reached",
    "unexpected error",
    "already running",
    "ignore",
    "addr mask not contiguous",
    "file not found",
    "file already exists",
    "socket is not connected",
    "out of range",
    "out of entropy",
    "invalid use of multicast",
    "not a file",
    "not a directory",
    "queue is full",
    "address family mismatch",
    "AF not supported",
    "bad hex encoding",
    "too many open files",
    "not blocking",
    "unbalanced quotes",
    "operation in progress",
    "connection reset",
    "soft quota reached",
    "not a valid number",
    "disabled",
    "max size",
    "invalid address format",
    "bad base32 encoding",
    "database error",
    "invalid pointer",
    "invalid arguments",
};

struct WinsockText {
    uint32_t code;
    const char* text;
};

// NWWinsockErrorText searches this table linearly; a number missing here gives null.
const WinsockText kWinsockTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network system is unavailable"},
    {10092, "Winsock version out of range"},
    {10093, "WSAStartup not yet called"},
    {10101, "Graceful shutdown in progress"},
};

// Never destroyed: error texts may be wanted while static destructors run.
plat::CriticalSection& ErrorStringLock()
{
    static plat::CriticalSection* s_lock = new plat::CriticalSection;
    return *s_lock;
}

void DefaultFatalReport(const char* file, int line, const char* format, va_list args)
{
    // Prints "file:line: fatal error: ", then the formatted message and a newline, and flushes so
    // the text is out before abort; a null file prints as empty.
    std::fprintf(stderr, "%s:%d: %s: ", file ? file : "", line, "fatal error");
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

NWFatalReportFunc g_fatalReport = &DefaultFatalReport;

}  // namespace

const char* NWResultText(uint32_t code)
{
    // A code past the table gets a fixed text instead of an out-of-bounds read.
    if (code >= NW_R_COUNT)
        return "out of result range";
    return kResultTexts[code];
}

const char* NWWinsockErrorText(uint32_t code)
{
    for (const WinsockText& w : kWinsockTexts) {
        if (w.code == code)
            return w.text;
    }
    return nullptr;
}

const char* NWSystemErrorText(uint32_t code, bool* owned)
{
    if (owned)
        *owned = false;
    // The socket table is tried only for 10000 to 11015; a number in that range that is not listed
    // falls through to the later lookups.
    if (code >= 10000 && code <= 11015) {
        if (const char* text = NWWinsockErrorText(code))
            return text;
    }
    // A number below the C runtime's count takes its text, which the caller does not own.
    if (code < plat::CRuntimeErrorCount())
        return plat::CRuntimeErrorText(code);
    std::string message;
    if (!plat::SystemMessage(code, &message))
        return nullptr;
    // The platform message lives in a local string, so it is copied to the heap; *owned tells the
    // caller to free it with NWFreeSystemErrorText.
    char* copy = static_cast<char*>(std::malloc(message.size() + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, message.c_str(), message.size() + 1);
    if (owned)
        *owned = true;
    return copy;
}

void NWFreeSystemErrorText(const char* text) { std::free(const_cast<char*>(text)); }

void NWErrorString(uint32_t code, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    // The lookup and the copy into buf run under the shared lock, so calls from different threads
    // are serialised.
    plat::ScopedLock lock(ErrorStringLock());
    bool owned = false;
    const char* text = NWSystemErrorText(code, &owned);
    // snprintf truncates to size - 1 characters and always terminates; a number with no text
    // prints as "Unknown error: 1234".
    if (text)
        std::snprintf(buf, size, "%s", text);
    else
        std::snprintf(buf, size, "Unknown error: %u", code);
    if (owned)
        NWFreeSystemErrorText(text);
}

uint32_t NWErrorToResult(uint32_t code, const char* file, int line)
{
    // Numbers from different sources can map to one result: 13 and 10013 both give NW_R_NOPERM,
    // and 1225 and 10061 both give NW_R_CONNREFUSED. Any unlisted number gives NW_R_UNEXPECTED.
    switch (code) {
    case 1: case 13: case 10013:
        return NW_R_NOPERM;
    case 2:
        return NW_R_FILENOTFOUND;
    case 5:
        return NW_R_IOERROR;
    case 9: case 20: case 22: case 38: case 10009: case 10022: case 10062: case 10063:
        return NW_R_INVALIDFILE;
    case 12:
        return NW_R_NOMEMORY;
    case 17:
        return NW_R_FILEEXISTS;
    case 23: case 24: case 10024:
        return NW_R_TOOMANYOPENFILES;
    case 64: case 1222: case 1231: case 10050: case 10051:
        return NW_R_NETUNREACH;
    case 121:
        return NW_R_TIMEDOUT;
    case 995: case 1235: case 1236: case 10052: case 10053: case 10054: case 10101:
        return NW_R_CONNRESET;
    case 1223:
        return NW_R_CANCELED;
    case 1225: case 10061:
        return NW_R_CONNREFUSED;
    case 1229: case 10057:
        return NW_R_NOTCONNECTED;
    case 1232: case 1234: case 10064: case 10065:
        return NW_R_HOSTUNREACH;
    case 10049:
        return NW_R_ADDRNOTAVAIL;
    case 10055:
        return NW_R_NORESOURCES;
    default:
        return NW_R_UNEXPECTED;
    }
}

NWPString NWFormatSystemError(uint32_t code)
{
    std::string message;
    // When the number has no message, the text for kErrMrMidNotFound is used instead.
    if (!plat::SystemMessage(code, &message))
        plat::SystemMessage(plat::kErrMrMidNotFound, &message);
    // The message is capped at 511 bytes before it is turned into a string.
    if (message.size() > 511)
        message.resize(511);
    return NWPString(message.c_str(), static_cast<uint32_t>(message.size()));
}

NWException::NWException() = default;

NWException::NWException(const char* where, const char* message)
{
    Init(where, where ? static_cast<uint32_t>(std::strlen(where)) : 0, message,
         message ? static_cast<uint32_t>(std::strlen(message)) : 0);
}

NWException::NWException(const NWException& other)
{
    // The copy builds its own pool and duplicates the text, so each exception releases only its
    // own pool.
    Init(other.m_where.Text(), other.m_where.Length(), other.m_message.Text(), other.m_message.Length());
}

void NWException::Init(const char* where, uint32_t whereLen, const char* message, uint32_t messageLen)
{
    // Each exception owns one pool that holds its strings; if no pool can be made, the constructor
    // throws bad_alloc.
    m_pool = NWMemPool::Create();
    if (!m_pool)
        throw std::bad_alloc();
    if (where)
        m_where = NWStrPtrLen(m_pool->StrNDup(where, whereLen), whereLen);
    if (message)
        m_message = NWStrPtrLen(m_pool->StrNDup(message, messageLen), messageLen);
}

NWException::~NWException()
{
    if (m_pool)
        m_pool->DecRef();
}

NWStrPtrLen NWException::GetWhere() const { return m_where; }
NWStrPtrLen NWException::GetMessage() const { return m_message; }

CWin32Exception::CWin32Exception(const char* where, uint32_t code) : m_code(code)
{
    // The message is the system's text for code, as NWFormatSystemError builds and caps it.
    NWPString message = NWFormatSystemError(code);
    Init(where, where ? static_cast<uint32_t>(std::strlen(where)) : 0, message.c_str(), message.length());
}

CWin32Exception::CWin32Exception(const CWin32Exception& other) : NWException(other), m_code(other.m_code) {}

CWin32Exception::~CWin32Exception() = default;

NWFatalReportFunc NWSetFatalReport(NWFatalReportFunc report)
{
    NWFatalReportFunc old = g_fatalReport;
    // Null restores the default report; the previous function is returned so a caller can put it
    // back.
    g_fatalReport = report ? report : &DefaultFatalReport;
    return old;
}

void nw_fatal_error(const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The report gets the arguments as a va_list, and abort follows, so a report that returns
    // still ends the process.
    g_fatalReport(file, line, format, args);
    va_end(args);
    std::abort();
}

void nw_runtime_check_failed(const char* file, int line, const char* expression)
{
    // Reports "RUNTIME_CHECK(expression) failed" through the fatal path, so this call never
    // returns.
    nw_fatal_error(file, line, "RUNTIME_CHECK(%s) %s", expression, "failed");
}

}  // namespace NW
