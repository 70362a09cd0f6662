/*
 * Checks the platform error layer. Errno values are mapped into Win32/Winsock-style numbers and
 * then on through NW::NWErrorToResult. An errno with no entry gets its own tagged code. The last
 * error is kept per thread, and SystemMessage and CRuntimeErrorText look up text for codes.
 */
#include "platform/Error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "NW/NWResult.h"

namespace {

struct ErrnoCase {
    int err;
    uint32_t code;    // number in the Win32/Winsock numbering
    uint32_t result;  // what the result table makes of it
};

// errno through the mapping and on into the result table: the path every failed system call takes.
const ErrnoCase kErrnoCases[] = {
    {EPERM, 1, NW::NW_R_NOPERM},
    {ENOENT, 2, NW::NW_R_FILENOTFOUND},
    {EIO, 5, NW::NW_R_IOERROR},
    {EBADF, 9, NW::NW_R_INVALIDFILE},
    {ENOMEM, 12, NW::NW_R_NOMEMORY},
    {EACCES, 13, NW::NW_R_NOPERM},
    {EEXIST, 17, NW::NW_R_FILEEXISTS},
    {ENOTDIR, 20, NW::NW_R_INVALIDFILE},
    {EINVAL, 22, NW::NW_R_INVALIDFILE},
    {ENFILE, 23, NW::NW_R_TOOMANYOPENFILES},
    {EMFILE, 10024, NW::NW_R_TOOMANYOPENFILES},
    {ENOSPC, 28, NW::NW_R_UNEXPECTED},
    {EAGAIN, 10035, NW::NW_R_UNEXPECTED},
    {EINPROGRESS, 10036, NW::NW_R_UNEXPECTED},
    {EADDRINUSE, 10048, NW::NW_R_UNEXPECTED},
    {EADDRNOTAVAIL, 10049, NW::NW_R_ADDRNOTAVAIL},
    {ENETDOWN, 10050, NW::NW_R_NETUNREACH},
    {ENETUNREACH, 10051, NW::NW_R_NETUNREACH},
    {ENETRESET, 10052, NW::NW_R_CONNRESET},
    {ECONNABORTED, 10053, NW::NW_R_CONNRESET},
    {EPIPE, 10053, NW::NW_R_CONNRESET},
    {ECONNRESET, 10054, NW::NW_R_CONNRESET},
    {ENOBUFS, 10055, NW::NW_R_NORESOURCES},
    {ENOTCONN, 10057, NW::NW_R_NOTCONNECTED},
    {ETIMEDOUT, 10060, NW::NW_R_UNEXPECTED},
    {ECONNREFUSED, 10061, NW::NW_R_CONNREFUSED},
    {ELOOP, 10062, NW::NW_R_INVALIDFILE},
    {ENAMETOOLONG, 10063, NW::NW_R_INVALIDFILE},
    {EHOSTDOWN, 10064, NW::NW_R_HOSTUNREACH},
    {EHOSTUNREACH, 10065, NW::NW_R_HOSTUNREACH},
    {ECANCELED, 995, NW::NW_R_CONNRESET},
    {ENOSYS, 50, NW::NW_R_UNEXPECTED},
};

TEST(ErrnoMapping, MapsIntoTheNumbersTheTablesUse)
{
    for (const ErrnoCase& c : kErrnoCases) {
        SCOPED_TRACE(c.err);
        // The code and the result are checked apart, since the mapping is many-to-one. EPIPE and
        // ECONNABORTED both become 10053, and EPERM (1) and EACCES (13) both end as NW_R_NOPERM.
        EXPECT_EQ(plat::ErrnoToError(c.err), c.code);
        EXPECT_EQ(NW::NWErrorToResult(plat::ErrnoToError(c.err), __FILE__, __LINE__), c.result);
    }
    // Zero errno maps to zero, meaning no error, not to a tagged code.
    EXPECT_EQ(plat::ErrnoToError(0), 0u);
}

TEST(ErrnoMapping, UnlistedErrnoKeepsItsNumberOutsideTheTables)
{
    // ENONET is 64 on Linux, which would read as a Win32 network error if passed through raw.
    uint32_t code = plat::ErrnoToError(ENONET);
    // The unlisted errno is ORed with kErrErrnoBit so it cannot collide with a table number. The
    // result table then falls back to NW_R_UNEXPECTED for it.
    EXPECT_EQ(code, plat::kErrErrnoBit | static_cast<uint32_t>(ENONET));
    EXPECT_EQ(NW::NWErrorToResult(code, __FILE__, __LINE__), NW::NW_R_UNEXPECTED);
    std::string text;
    // SystemMessage still yields text for such a tagged code.
    ASSERT_TRUE(plat::SystemMessage(code, &text));
    EXPECT_FALSE(text.empty());
}

TEST(LastError, IsPerThread)
{
    plat::SetLastErrorFromErrno(ECONNREFUSED);
    EXPECT_EQ(plat::GetLastError(), 10061u);
    uint32_t other = 1;
    // A new thread starts with last error 0, and its SetLastError(5) never reaches this thread's
    // 10061.
    std::thread t([&] { other = plat::GetLastError(); plat::SetLastError(5); });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(plat::GetLastError(), 10061u);
    errno = ENOENT;
    // With no argument it reads errno, here ENOENT, stores the mapped code 2 and returns it.
    EXPECT_EQ(plat::SetLastErrorFromErrno(), 2u);
    EXPECT_EQ(plat::GetLastError(), 2u);
}

TEST(SystemMessage, KnowsTheNumbersTheCodeProduces)
{
    std::string text;
    EXPECT_TRUE(plat::SystemMessage(121, &text));
    EXPECT_EQ(text, "The semaphore timeout period has expired.");
    EXPECT_TRUE(plat::SystemMessage(10061, &text));
    EXPECT_FALSE(text.empty());
    // 10072 has no message: the call returns false and empties text, which the previous call had
    // filled.
    EXPECT_FALSE(plat::SystemMessage(10072, &text));
    EXPECT_TRUE(text.empty());
    // An index equal to the count is past the end and yields nullptr.
    EXPECT_EQ(plat::CRuntimeErrorText(plat::CRuntimeErrorCount()), nullptr);
    EXPECT_STREQ(plat::CRuntimeErrorText(2), "No such file or directory");
}

}  // namespace
