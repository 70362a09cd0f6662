/*
 * Translates errno values into a Win32/Winsock-style numbering, keeps a per-thread last error in
 * that numbering, and finds message text for such numbers. ErrnoToError is the single mapping
 * point: listed errno values go through kErrnoMap, other classic C runtime numbers below 35 pass
 * unchanged, and anything else is tagged with kErrErrnoBit. SetLastErrorFromErrno stores the
 * mapped number in a thread_local slot that GetLastError reads back. SystemMessage runs the other
 * way: tagged numbers get libc text, others the fixed kMessages table, then Winsock numbers fall
 * back to the text of the errno paired with them.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// Per thread, so one thread's failure never overwrites another's last error; 0 means no error.
thread_local uint32_t t_lastError = 0;

struct ErrnoMap {
    int err;
    uint32_t code;
};

// errno values whose number differs from the one the tables expect. Numbers up to 34 are the classic
// C runtime ones and are shared by both systems, so they pass through unless listed here.
const ErrnoMap kErrnoMap[] = {
    {EINTR, kErrWsaIntr},
    {EAGAIN, kErrWsaWouldBlock},
    {EFAULT, kErrWsaFault},
    {EMFILE, kErrWsaMFile},
    {EPIPE, kErrWsaConnAborted},
    {ENAMETOOLONG, kErrWsaNameTooLong},
    {ENOSYS, kErrNotSupported},
    {ENOTEMPTY, kErrWsaNotEmpty},
    {ELOOP, kErrWsaLoop},
    {EREMOTE, kErrWsaRemote},
    {EUSERS, kErrWsaUsers},
    {ENOTSOCK, kErrWsaNotSock},
    {EDESTADDRREQ, kErrWsaDestAddrReq},
    {EMSGSIZE, kErrWsaMsgSize},
    {EPROTOTYPE, kErrWsaProtoType},
    {ENOPROTOOPT, kErrWsaNoProtoOpt},
    {EPROTONOSUPPORT, kErrWsaProtoNoSupport},
    {ESOCKTNOSUPPORT, kErrWsaSockTNoSupport},
    {EOPNOTSUPP, kErrWsaOpNotSupp},
    {EPFNOSUPPORT, kErrWsaPfNoSupport},
    {EAFNOSUPPORT, kErrWsaAfNoSupport},
    {EADDRINUSE, kErrWsaAddrInUse},
    {EADDRNOTAVAIL, kErrWsaAddrNotAvail},
    {ENETDOWN, kErrWsaNetDown},
    {ENETUNREACH, kErrWsaNetUnreach},
    {ENETRESET, kErrWsaNetReset},
    {ECONNABORTED, kErrWsaConnAborted},
    {ECONNRESET, kErrWsaConnReset},
    {ENOBUFS, kErrWsaNoBufs},
    {EISCONN, kErrWsaIsConn},
    {ENOTCONN, kErrWsaNotConn},
    {ESHUTDOWN, kErrWsaShutdown},
    {ETOOMANYREFS, kErrWsaTooManyRefs},
    {ETIMEDOUT, kErrWsaTimedOut},
    {ECONNREFUSED, kErrWsaConnRefused},
    {EHOSTDOWN, kErrWsaHostDown},
    {EHOSTUNREACH, kErrWsaHostUnreach},
    {EALREADY, kErrWsaAlready},
    {EINPROGRESS, kErrWsaInProgress},
    {ESTALE, kErrWsaStale},
    {EDQUOT, kErrWsaDQuot},
    {ECANCELED, kErrOperationAborted},
    {ETIME, kErrSemTimeout},
};

constexpr uint32_t kCRuntimeCount = 35;  // 0 .. ERANGE

struct Message {
    uint32_t code;
    const char* text;
};

// The system messages the code base can meet, for the numbers the mapping above produces.
const Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {50, "The request is not supported."},
    {64, "The specified network name is no longer available."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1222, "The network is not present or not started."},
    {1223, "The operation was canceled by the user."},
    {1225, "The remote computer refused the network connection."},
    {1229, "An operation was attempted on a nonexistent network connection."},
    {1231, "The network location cannot be reached."},
    {1232, "The network location cannot be reached."},
    {1234, "No service is operating at the destination network endpoint on the remote system."},
    {1235, "The request was aborted."},
    {1236, "The network connection was aborted by the local system."},
};

}  // namespace

// Examples: ENOENT (2) is unlisted and below 35, so it stays 2; EAGAIN becomes 10035; an unlisted
// 200 becomes 0x200000C8.
uint32_t ErrnoToError(int err)
{
    if (err == 0)
        return 0;
    // The table is searched before the pass-through rule, so listed numbers below 35 such as EINTR
    // or EPIPE are remapped rather than kept.
    for (const ErrnoMap& m : kErrnoMap) {
        if (m.err == err)
            return m.code;
    }
    // Negative values fail this test and are tagged like any other unmapped value.
    if (err > 0 && static_cast<uint32_t>(err) < kCRuntimeCount)
        return static_cast<uint32_t>(err);
    return kErrErrnoBit | static_cast<uint32_t>(err);
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }
// Reads errno at the moment of the call, so it must run before anything else that could change
// errno.
uint32_t SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }
uint32_t SetLastErrorFromErrno(int err)
{
    t_lastError = ErrnoToError(err);
    return t_lastError;
}

uint32_t CRuntimeErrorCount() { return kCRuntimeCount; }

// Returns null for any code of 35 or more, including mapped Winsock numbers.
const char* CRuntimeErrorText(uint32_t code)
{
    if (code >= kCRuntimeCount)
        return nullptr;
    if (code == 0)
        return "No error";
    // strerror's table is static and, for these classic numbers, the same on every libc.
    return std::strerror(static_cast<int>(code));
}

bool SystemMessage(uint32_t code, std::string* text)
{
    // Cleared first so every false return leaves the string empty.
    text->clear();
    // A tagged number is an errno kept as is: the bit is stripped and libc is asked directly.
    if (code & kErrErrnoBit) {
        int err = static_cast<int>(code & ~kErrErrnoBit);
        char buf[256];
        const char* s = strerror_r(err, buf, sizeof buf);
        // Unknown numbers come back as generated "Unknown error N" text, which counts as no
        // message.
        if (!s || std::strncmp(s, "Unknown error", 13) == 0)
            return false;
        *text = s;
        return true;
    }
    // Fixed texts are tried before the errno fallback, so numbers such as 995 or 1225 use this
    // wording.
    for (const Message& m : kMessages) {
        if (m.code == code) {
            *text = m.text;
            return true;
        }
    }
    // Socket numbers carry the socket's own wording from the matching errno.
    for (const ErrnoMap& m : kErrnoMap) {
        // A Winsock number listed twice takes the first pair: 10053 gets EPIPE's text, not
        // ECONNABORTED's.
        if (m.code == code && code >= 10000) {
            char buf[256];
            const char* s = strerror_r(m.err, buf, sizeof buf);
            *text = s ? s : "";
            return !text->empty();
        }
    }
    return false;
}

}  // namespace plat
