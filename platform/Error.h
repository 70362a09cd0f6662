#pragma once
// Error numbers. The base library's tables speak the numbers of the system it was first written for
// (C runtime numbers below 35, Win32 numbers such as 121 or 995, Winsock numbers 10004-10101), so errno
// is mapped into that numbering once, here, and every table above works unchanged.
#include <cstdint>
#include <string>

namespace plat {

// Win32/Winsock numbers the rest of the code names.
constexpr uint32_t kErrNone = 0;
constexpr uint32_t kErrNotPermitted = 1;       // EPERM
constexpr uint32_t kErrFileNotFound = 2;       // ENOENT
constexpr uint32_t kErrIo = 5;                 // EIO
constexpr uint32_t kErrBadFile = 9;            // EBADF
constexpr uint32_t kErrNoMemory = 12;          // ENOMEM
constexpr uint32_t kErrAccess = 13;            // EACCES
constexpr uint32_t kErrExists = 17;            // EEXIST
constexpr uint32_t kErrNotDir = 20;
constexpr uint32_t kErrInvalid = 22;           // EINVAL
constexpr uint32_t kErrNoSpace = 28;
constexpr uint32_t kErrNotSupported = 50;      // ENOSYS
constexpr uint32_t kErrSemTimeout = 121;       // a timed wait ran out
constexpr uint32_t kErrOperationAborted = 995; // ECANCELED: I/O cancelled because its handle closed
constexpr uint32_t kErrCancelled = 1223;
constexpr uint32_t kErrMrMidNotFound = 317;    // no message text for a number
constexpr uint32_t kErrWsaIntr = 10004;
constexpr uint32_t kErrWsaFault = 10014;
constexpr uint32_t kErrWsaMFile = 10024;       // EMFILE
constexpr uint32_t kErrWsaWouldBlock = 10035;  // EAGAIN
constexpr uint32_t kErrWsaInProgress = 10036;
constexpr uint32_t kErrWsaAlready = 10037;
constexpr uint32_t kErrWsaNotSock = 10038;
constexpr uint32_t kErrWsaDestAddrReq = 10039;
constexpr uint32_t kErrWsaMsgSize = 10040;
constexpr uint32_t kErrWsaProtoType = 10041;
constexpr uint32_t kErrWsaNoProtoOpt = 10042;
constexpr uint32_t kErrWsaProtoNoSupport = 10043;
constexpr uint32_t kErrWsaSockTNoSupport = 10044;
constexpr uint32_t kErrWsaOpNotSupp = 10045;
constexpr uint32_t kErrWsaPfNoSupport = 10046;
constexpr uint32_t kErrWsaAfNoSupport = 10047;
constexpr uint32_t kErrWsaAddrInUse = 10048;
constexpr uint32_t kErrWsaAddrNotAvail = 10049;
constexpr uint32_t kErrWsaNetDown = 10050;
constexpr uint32_t kErrWsaNetUnreach = 10051;
constexpr uint32_t kErrWsaNetReset = 10052;
constexpr uint32_t kErrWsaConnAborted = 10053;  // also EPIPE: the peer is gone
constexpr uint32_t kErrWsaConnReset = 10054;
constexpr uint32_t kErrWsaNoBufs = 10055;
constexpr uint32_t kErrWsaIsConn = 10056;
constexpr uint32_t kErrWsaNotConn = 10057;
constexpr uint32_t kErrWsaShutdown = 10058;
constexpr uint32_t kErrWsaTooManyRefs = 10059;
constexpr uint32_t kErrWsaTimedOut = 10060;
constexpr uint32_t kErrWsaConnRefused = 10061;
constexpr uint32_t kErrWsaLoop = 10062;
constexpr uint32_t kErrWsaNameTooLong = 10063;
constexpr uint32_t kErrWsaHostDown = 10064;
constexpr uint32_t kErrWsaHostUnreach = 10065;
constexpr uint32_t kErrWsaNotEmpty = 10066;
constexpr uint32_t kErrWsaUsers = 10068;
constexpr uint32_t kErrWsaDQuot = 10069;
constexpr uint32_t kErrWsaStale = 10070;
constexpr uint32_t kErrWsaRemote = 10071;

// errno values with no counterpart keep their own number under this bit (the application-defined
// range of the Win32 numbering), so nothing collides with a table entry and the text stays available.
constexpr uint32_t kErrErrnoBit = 0x20000000u;

// Maps an errno value into the numbering above. 0 stays 0.
uint32_t ErrnoToError(int err);

// The calling thread's last error (Win32 numbering).
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Maps the current errno, stores it as the last error and returns it.
uint32_t SetLastErrorFromErrno();
// Maps err, stores it as the last error and returns it.
uint32_t SetLastErrorFromErrno(int err);

// Number of error numbers the C runtime has texts for (0 .. count-1).
uint32_t CRuntimeErrorCount();
// The C runtime's text for code (code < CRuntimeErrorCount()), else null. Static storage.
const char* CRuntimeErrorText(uint32_t code);

// The system's message for a Win32/Winsock number, without a trailing line end. False when there is
// none; then *text is left empty.
bool SystemMessage(uint32_t code, std::string* text);

}  // namespace plat
