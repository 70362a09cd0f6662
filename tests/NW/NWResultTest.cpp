/*
 * Checks the result-code and error-text helpers. NWResultText names library results.
 * NWWinsockErrorText and NWSystemErrorText look up system texts, and NWErrorString chains these
 * lookups. NWErrorToResult folds system codes into library results. NWException copies its texts,
 * the fatal-error hooks print and abort, and the byte-swap helpers move bytes without converting
 * them.
 */
#include "NW/NWResult.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "NW/NWString.h"

namespace {

using namespace NW;

TEST(NWResultText, Table)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "success"},
        {1, "out of memory"},
        {2, "timed out"},
        {13, "not enough free resources"},
        {14, "end of file"},
        {23, "not found"},
        {26, "I/O error"},
        {34, "unexpected error"},
        {38, "file not found"},
        {48, "AF not supported"},
        {54, "connection reset"},
        {62, "invalid pointer"},
        {63, "invalid arguments"},
        {64, "out of result range"},
        {4294967295u, "out of result range"},
    };
    // Both 64 and 4294967295 read "out of result range", so every code past the named entries
    // shares that text.
    for (const auto& c : cases)
        EXPECT_STREQ(NWResultText(c.code), c.text) << c.code;
    // Every code below 70 must give non-null, non-empty text, including codes past the named
    // entries.
    for (uint32_t code = 0; code < 70; ++code) {
        ASSERT_NE(NWResultText(code), nullptr);
        EXPECT_GT(std::strlen(NWResultText(code)), 0u);
    }
}

TEST(NWWinsockErrorText, KnownAndUnknown)
{
    EXPECT_STREQ(NWWinsockErrorText(10004), "Interrupted system call");
    EXPECT_STREQ(NWWinsockErrorText(10049), "Can't assign requested address");
    EXPECT_STREQ(NWWinsockErrorText(10060), "Connection timed out");
    EXPECT_STREQ(NWWinsockErrorText(10101), "Graceful shutdown in progress");
    // 10072 lies inside the Winsock range but has no entry, so the table has gaps. 0 is outside
    // the range entirely.
    EXPECT_EQ(NWWinsockErrorText(10072), nullptr);
    EXPECT_EQ(NWWinsockErrorText(0), nullptr);
    int known = 0;
    for (uint32_t code = 10000; code <= 11015; ++code)
        known += NWWinsockErrorText(code) != nullptr;
    // Exactly 47 codes between 10000 and 11015 have text, so adding or removing an entry breaks
    // this count.
    EXPECT_EQ(known, 47);
}

TEST(NWErrorToResult, Table)
{
    const struct {
        uint32_t code;
        uint32_t result;
    } cases[] = {
        {1, 6}, {13, 6}, {10013, 6},
        {2, 38},
        {5, 26},
        {9, 30}, {20, 30}, {22, 30}, {38, 30}, {10009, 30}, {10022, 30}, {10062, 30}, {10063, 30},
        {12, 1},
        {17, 39},
        {23, 50}, {24, 50}, {10024, 50},
        {64, 8}, {1222, 8}, {1231, 8}, {10050, 8}, {10051, 8},
        {121, 2},
        {995, 54}, {1235, 54}, {1236, 54}, {10052, 54}, {10053, 54}, {10054, 54}, {10101, 54},
        {1223, 20},
        {1225, 12}, {10061, 12},
        {1229, 40}, {10057, 40},
        {1232, 9}, {1234, 9}, {10064, 9}, {10065, 9},
        {10049, 4},
        {10055, 13},
        // Only the semaphore time-out reads as "timed out"; a socket time-out and would-block do not.
        {10060, 34}, {10035, 34}, {0, 34}, {3, 34}, {10048, 34},
    };
    // Each code is mapped once with a caller location and once without, and both calls must give
    // the same result.
    for (const auto& c : cases) {
        EXPECT_EQ(NWErrorToResult(c.code, "NWResultTest", 1), c.result) << c.code;
        EXPECT_EQ(NWErrorToResult(c.code, nullptr, 0), c.result) << c.code;
    }
}

TEST(NWErrorString, ChoosesWinsockThenRuntimeThenSystem)
{
    char buf[256];
    // Lookup order: Winsock text first, then the runtime's errno text (2), then the system message
    // (121), and finally "Unknown error: N".
    NWErrorString(10061, buf, sizeof buf);
    EXPECT_STREQ(buf, "Connection refused");
    NWErrorString(2, buf, sizeof buf);
    EXPECT_STREQ(buf, "No such file or directory");
    NWErrorString(121, buf, sizeof buf);
    EXPECT_STREQ(buf, "The semaphore timeout period has expired.");
    // 10072 has no Winsock text and no system message.
    NWErrorString(10072, buf, sizeof buf);
    EXPECT_STREQ(buf, "Unknown error: 10072");
    NWErrorString(4000000000u, buf, sizeof buf);
    // The code is printed unsigned, so 4000000000 appears as written, never as a negative number.
    EXPECT_STREQ(buf, "Unknown error: 4000000000");
}

TEST(NWErrorString, AlwaysTerminatesAShortBuffer)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    NWErrorString(10061, buf, sizeof buf);
    // Eight bytes hold seven characters plus the terminator, so "Connection refused" is cut to
    // "Connect".
    EXPECT_STREQ(buf, "Connect");
    NWErrorString(10072, buf, 1);
    // With a size of 1, only the terminator fits.
    EXPECT_STREQ(buf, "");
}

TEST(NWSystemErrorText, OwnedOnlyForSystemMessages)
{
    bool owned = true;
    // Winsock text is static, so owned is false. A system message is owned and must go back
    // through NWFreeSystemErrorText.
    EXPECT_STREQ(NWSystemErrorText(10054, &owned), "Connection reset by peer");
    EXPECT_FALSE(owned);
    const char* text = NWSystemErrorText(995, &owned);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(owned);
    NWFreeSystemErrorText(text);
    // An unknown code gives null and clears owned, so the caller has nothing to free.
    EXPECT_EQ(NWSystemErrorText(10072, &owned), nullptr);
    EXPECT_FALSE(owned);
}

TEST(NWFormatSystemError, FallsBackToTheLookupsOwnError)
{
    EXPECT_STREQ(NWFormatSystemError(121).c_str(), "The semaphore timeout period has expired.");
    NWPString unknown = NWFormatSystemError(10072);
    // When the system has no message, the text describes the lookup's own failure instead of being
    // empty.
    EXPECT_NE(std::string(unknown.c_str()).find("cannot find message text"), std::string::npos);
}

TEST(NWException, CopiesTextsIntoItsOwnStorage)
{
    std::string where = "NW::CPlex::Create";
    std::string message = "out of blocks";
    NWException e(where.c_str(), message.c_str());
    where.assign(where.size(), '#');
    message.assign(message.size(), '#');
    EXPECT_STREQ(e.Where(), "NW::CPlex::Create");
    EXPECT_STREQ(e.Message(), "out of blocks");
    EXPECT_EQ(e.GetWhere().Length(), 17u);

    NWException copy(e);
    EXPECT_STREQ(copy.Message(), "out of blocks");
    EXPECT_NE(copy.GetMessage().Text(), e.GetMessage().Text());  // no shared storage
}

TEST(NWException, NullTextsAreEmpty)
{
    NWException e("NWSysEvent::Create()", nullptr);
    // A null message stays null in GetMessage(), but Message() turns it into "" for callers that
    // print it.
    EXPECT_EQ(e.GetMessage().Text(), nullptr);
    EXPECT_EQ(e.GetMessage().Length(), 0u);
    EXPECT_STREQ(e.Message(), "");
    NWException both(nullptr, nullptr);
    EXPECT_TRUE(both.GetWhere().IsNull());
}

TEST(NWException, ThrownAndCaughtByBase)
{
    try {
        // The message is built from code 121 through the system-text lookup, and the code is kept
        // for GetCode.
        throw CWin32Exception("NWSysEvent::Set()", 121);
    } catch (const NWException& e) {
        EXPECT_STREQ(e.Where(), "NWSysEvent::Set()");
        EXPECT_STREQ(e.Message(), "The semaphore timeout period has expired.");
        const auto* w = dynamic_cast<const CWin32Exception*>(&e);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->GetCode(), 121u);
        CWin32Exception copy(*w);
        EXPECT_EQ(copy.GetCode(), 121u);
        EXPECT_STREQ(copy.Message(), e.Message());
    }
}

TEST(NWFatalError, RuntimeCheckWritesOneLineAndAborts)
{
    // The threadsafe style re-runs the test binary up to the death statement, so only the child
    // process aborts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored, including the newline, so the report must be exactly one line in
    // the form file:line: fatal error: RUNTIME_CHECK(cond) failed.
    EXPECT_DEATH(nw_runtime_check_failed("NWTimer", 10, "x == 0"),
                 "^NWTimer:10: fatal error: RUNTIME_CHECK\\(x == 0\\) failed\n");
}

namespace {
std::string g_reported;
// Capture writes to stderr because EXPECT_DEATH matches only what the dying process prints there.
void Capture(const char* file, int line, const char* format, va_list args)
{
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_reported = std::string(file) + ":" + std::to_string(line) + ":" + buf;
    std::fputs(g_reported.c_str(), stderr);
}
}  // namespace

TEST(NWFatalError, ReplacedReportIsUsed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            NWSetFatalReport(&Capture);
            nw_fatal_error("NetConn", 7, "bad %s %d", "state", 3);
        },
        "NetConn:7:bad state 3");
    EXPECT_EQ(NWSetFatalReport(nullptr), NWSetFatalReport(nullptr));
}

TEST(ByteOrder, Swaps)
{
    // Worked values: 0x1234 becomes 0x3412, and eight bytes 01..08 come out as 08..01.
    EXPECT_EQ(nw_byteswap16(0x1234), 0x3412);
    EXPECT_EQ(nw_byteswap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(nw_byteswap64(0x0102030405060708ull), 0x0807060504030201ull);
    // 1.0 big-endian is 3F F0 00 ..; read as little-endian bytes it is the value with those bytes reversed.
    const unsigned char wire[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    double raw;
    std::memcpy(&raw, wire, 8);
    EXPECT_EQ(nw_byteswap_double(raw), 1.0);
    EXPECT_EQ(nw_byteswap_double(nw_byteswap_double(-2.5)), -2.5);
    const unsigned char fwire[4] = {0x40, 0x49, 0x0F, 0xDB};  // pi as a big-endian float
    float fraw;
    std::memcpy(&fraw, fwire, 4);
    EXPECT_FLOAT_EQ(nw_byteswap_float(fraw), 3.14159265f);
    // A NaN pattern survives: the bytes are moved, never converted.
    const unsigned char nan[8] = {0x01, 0, 0, 0, 0, 0, 0xF0, 0x7F};
    double n;
    std::memcpy(&n, nan, 8);
    // The result is compared with memcmp because a NaN never compares equal to itself with ==.
    double back = nw_byteswap_double(nw_byteswap_double(n));
    EXPECT_EQ(std::memcmp(&back, nan, 8), 0);
}

}  // namespace
