/*
 * Tests NWPString, whose copies all share one buffer so a write through any copy is seen by every
 * other, with capacities that are powers of two starting at 4. It also tests NWString, which is
 * copy-on-write: copies share text until one of them writes, the empty text is a static string
 * reporting RefCount -1, and RefCount reads 0 while GetBuffer is outstanding. The remaining tests
 * cover the hex helpers, UTF-16 construction through NWMBConv, and NWStrPtrLen, a
 * pointer-and-length view that tells a null pointer apart from an empty string.
 */
#include "NW/NWString.h"

#include "NW/NWMBConv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using NW::NWPString;
using NW::NWString;
using NW::NWStrPtrLen;

// --- NWPString ---------------------------------------------------------------------------------------------

TEST(NWPString, NewStringIsEmptyWithCapacityFour) {
    // A capacity of 4 holds three characters plus the terminator.
    NWPString s;
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 4u);
    EXPECT_STREQ(s.c_str(), "");
}

// Capacity is the smallest power of two that holds the text plus terminator, never below 4: "abcd"
// needs 5 and gets 8, "abcdefg" needs 8 and keeps 8, and "abcdefgh" needs 9 and gets 16.
TEST(NWPString, CapacityGrowsByPowersOfTwo) {
    struct Case {
        const char* append;
        uint32_t capacity;
    } cases[] = {{"abc", 4}, {"abcd", 8}, {"abcdefg", 8}, {"abcdefgh", 16}, {"", 4}};
    for (const Case& c : cases) {
        NWPString s;
        s.Append(c.append);
        EXPECT_EQ(s.capacity(), c.capacity) << c.append;
        EXPECT_STREQ(s.c_str(), c.append);
    }
}

// Copy construction and assignment both join the existing buffer, giving three holders, so one
// append through a shows up in b and c.
TEST(NWPString, CopiesShareOneBufferAndSeeEachOthersWrites) {
    NWPString a("ab");
    NWPString b = a;
    NWPString c;
    c = b;
    EXPECT_TRUE(a.SharesWith(b));
    EXPECT_EQ(a.ShareCount(), 3);
    a.AppendChar('x');
    EXPECT_STREQ(b.c_str(), "abx");
    EXPECT_STREQ(c.c_str(), "abx");
    // Growth far past the first block (reallocation, maybe out of place) stays visible through every copy.
    std::string expect = "abx";
    for (int i = 0; i < 2000; ++i) {
        b.AppendInt(i);
        expect += std::to_string(i);
    }
    EXPECT_EQ(std::string(a.c_str()), expect);
    EXPECT_EQ(std::string(c.c_str()), expect);
    EXPECT_EQ(a.length(), expect.size());
    EXPECT_GE(a.capacity(), expect.size() + 1);
    EXPECT_EQ(a.capacity() & (a.capacity() - 1), 0u) << "capacity stays a power of two";
    // Clearing through one copy empties the shared buffer for all holders and returns its capacity
    // to 4.
    c.Clear();
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.capacity(), 4u);
}

// The count falls when the scoped copy ends. Assigning other makes a leave its old buffer and join
// other's, so other's count becomes 2, and self-assignment through a reference leaves both text
// and count as they were.
TEST(NWPString, DroppingCopiesReleasesTheShare) {
    NWPString a("x");
    {
        NWPString b(a);
        EXPECT_EQ(a.ShareCount(), 2);
    }
    EXPECT_EQ(a.ShareCount(), 1);
    NWPString other("y");
    a = other;
    EXPECT_STREQ(a.c_str(), "y");
    const NWPString& alias = a;
    a = alias;  // self-assignment keeps the text alive
    EXPECT_STREQ(a.c_str(), "y");
    EXPECT_EQ(other.ShareCount(), 2);
}

// Four threads each take and drop 10000 references to the buffer. A final count of 1 shows that no
// increment or decrement was lost between threads.
TEST(NWPString, SharingAcrossThreadsKeepsTheCount) {
    NWPString s("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 5000; ++i) {
                NWPString copy(s);
                NWPString other;
                other = copy;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(s.ShareCount(), 1);
    EXPECT_STREQ(s.c_str(), "shared");
}

// Constructors that build new text, from joining, Mid or a prefix length, get a buffer of their
// own, so appending to the Mid result leaves a unchanged.
TEST(NWPString, MakingANewTextDoesNotShare) {
    NWPString a("hello");
    NWPString joined(a, " world");
    EXPECT_STREQ(joined.c_str(), "hello world");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_FALSE(joined.SharesWith(a));
    NWPString mid = a.Mid(0);
    mid.AppendChar('!');
    EXPECT_STREQ(a.c_str(), "hello");
    NWPString firstThree("abcdef", 3);
    EXPECT_STREQ(firstThree.c_str(), "abc");
}

// Mid clamps a start past the end to an empty result and cuts count at the end of the text, and a
// negative start gives the characters from position 0. As the expectations show, Slice(1, 3)
// covers indexes 1 through 3, and an end before the start gives an empty string.
TEST(NWPString, MidAndSlice) {
    NWPString s("hello");
    struct Case {
        int start, count;
        const char* expect;
    } cases[] = {
        {2, NWPString::npos, "llo"}, {4, 10, "o"}, {9, 1, ""}, {0, 0, ""},
        {0, 5, "hello"},            {5, 1, ""},  {1, 3, "ell"}, {-3, 2, "he"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(s.Mid(c.start, c.count).c_str(), c.expect) << c.start << "," << c.count;
    EXPECT_STREQ(s.Slice(1, 3).c_str(), "ell");
    EXPECT_STREQ(s.Slice(3, 2).c_str(), "");
}

// Find returns the index where the substring starts, and -1 when it is absent or null.
TEST(NWPString, Searching) {
    NWPString s("a/b/c");
    EXPECT_EQ(s.FindChar('/'), 1);
    EXPECT_EQ(s.FindChar('/', 2), 3);
    EXPECT_EQ(s.FindChar('/', 4), NWPString::npos);
    EXPECT_EQ(s.FindChar('x'), -101);
    EXPECT_EQ(s.FindChar('a', 100), -101);
    EXPECT_EQ(s.Find("b/c"), 2);
    EXPECT_EQ(s.Find("zz"), -1);
    EXPECT_EQ(s.Find(nullptr), -1);
}

// Format appends to the existing text rather than replacing it, and 64-bit arguments through %llu
// and %zu print in full.
TEST(NWPString, FormatAppendsAndHandles64BitArguments) {
    NWPString s("a");
    s.Format("%d", 5);
    EXPECT_STREQ(s.c_str(), "a5");
    s.Format("|%llu|%zu|%p", 18446744073709551615ull, size_t(7), static_cast<void*>(nullptr));
    EXPECT_STREQ(s.c_str(), "a5|18446744073709551615|7|(nil)");

    NWPString n;
    // The minimum int is written as -2147483647 - 1 because 2147483648 does not fit in an int. The
    // += overloads append unsigned and signed values as decimal text.
    n.AppendInt(-2147483647 - 1);
    n += " ";
    n += uint32_t(4294967295u);
    n += " ";
    n += int32_t(-1);
    EXPECT_STREQ(n.c_str(), "-2147483648 4294967295 -1");
}

// One Format call adds at most 1023 characters, so "x" followed by 3000 q's yields a length of 1 +
// 1023.
TEST(NWPString, FormatKeepsAtMost1023Characters) {
    std::string big(3000, 'q');
    NWPString s("x");
    s.Format("%s", big.c_str());
    EXPECT_EQ(s.length(), 1u + 1023u);
}

// Assign rewrites the shared buffer, so b sees "new" as well.
TEST(NWPString, AssignReplacesTheSharedText) {
    NWPString a("old text");
    NWPString b(a);
    a.Assign("new");
    EXPECT_STREQ(b.c_str(), "new");
    // A source inside the string itself survives the clear that Assign starts with.
    a.Assign("abcdefghijklmnop");
    a.Assign(a.c_str() + 4);
    EXPECT_STREQ(a.c_str(), "efghijklmnop");
    a.Assign(static_cast<const char*>(nullptr));
    EXPECT_EQ(a.length(), 0u);
    NWString cow("from cow");
    a.Assign(cow);
    EXPECT_STREQ(a.c_str(), "from cow");
}

// The source is the string's own buffer, which may move as it grows. Each pass doubles the length,
// so six passes give 3 * 2^6 = 192.
TEST(NWPString, SelfAppendReadsTheOldText) {
    NWPString s("abc");
    for (int i = 0; i < 6; ++i)
        s.Append(s.c_str(), s.length());
    EXPECT_EQ(s.length(), 3u * 64);
    for (uint32_t i = 0; i < s.length(); i += 3)
        ASSERT_EQ(std::memcmp(s.At(i), "abc", 3), 0) << i;
}

// GetAppendBuffer(5) makes room after "ab". Committing 5 gives length 7 in capacity 8, and any
// commit that would leave no byte for the terminator, such as 1 or 100 more, leaves the length at
// 7.
TEST(NWPString, AppendBufferAndCommit) {
    NWPString s("ab");
    char* p = s.GetAppendBuffer(5);
    std::memcpy(p, "cdefg", 5);
    s.CommitAppend(5);
    EXPECT_STREQ(s.c_str(), "abcdefg");
    EXPECT_EQ(s.capacity(), 8u);
    s.CommitAppend(1);  // would leave no room for the terminator
    EXPECT_EQ(s.length(), 7u);
    s.CommitAppend(100);
    EXPECT_EQ(s.length(), 7u);
}

// Only ASCII A-Z are lowered; bytes at 0x80 and above, and punctuation, are left alone.
TEST(NWPString, MakeLowerChangesOnlyAsciiLetters) {
    NWPString s("ABC/Def\xC3\x89.FLV");  // the UTF-8 bytes of a capital E-acute stay as they are
    s.MakeLower();
    EXPECT_STREQ(s.c_str(), "abc/def\xC3\x89.flv");
}

// Equality takes the stored length into account: withZero holds an embedded zero byte and has
// length 3, so it differs from "a" even though both read as "a" up to the first zero byte.
TEST(NWPString, Equality) {
    NWPString s("abc");
    EXPECT_TRUE(s.Equals("abc"));
    EXPECT_FALSE(s.Equals("abcd"));
    EXPECT_FALSE(s.Equals("ab"));
    EXPECT_FALSE(s.Equals(nullptr));
    EXPECT_TRUE(s == NWPString("abc"));
    EXPECT_FALSE(s == NWPString("abd"));
    NWPString withZero("a\0b", 3);
    EXPECT_EQ(withZero.length(), 3u);
    EXPECT_FALSE(withZero == NWPString("a"));
}

// NWBytesToHex writes two uppercase digits per byte, and all 256 byte values survive the round
// trip. NWHexToBytes accepts either case and returns false for an odd digit count or a non-hex
// character.
TEST(NWPString, HexHelpers) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x9F};
    EXPECT_STREQ(NW::NWBytesToHex(bytes, 3).c_str(), "00AB9F");
    EXPECT_STREQ(NW::NWBytesToHex(bytes, 0).c_str(), "");
    uint8_t all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(i);
    NWPString hex = NW::NWBytesToHex(all, 256);
    ASSERT_EQ(hex.length(), 512u);
    uint8_t back[256] = {};
    ASSERT_TRUE(NW::NWHexToBytes(hex.c_str(), hex.length(), back));
    EXPECT_EQ(std::memcmp(all, back, 256), 0);
    uint8_t out[4];
    EXPECT_TRUE(NW::NWHexToBytes("0aFf", 4, out));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_FALSE(NW::NWHexToBytes("abc", 3, out));
    EXPECT_FALSE(NW::NWHexToBytes("zz", 2, out));
}

// --- NWString ----------------------------------------------------------------------------------------------

TEST(NWString, CapacityFollowsSixteenByteSteps) {
    // The table fits 16 * (length / 16 + 1) + 3: length 15 gives 19, and length 16 gives 35.
    struct Case {
        uint32_t length, capacity;
    } cases[] = {{1, 19}, {15, 19}, {16, 35}, {31, 35}, {32, 51}};
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        NWString s(text.c_str());
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(s.capacity(), c.capacity) << c.length;
    }
}

// A default, "" or zero-count string is the static empty string, with RefCount -1 and a shared
// c_str pointer, and AssignBytes with zero bytes returns a string to it. The (text, start, count)
// constructor takes count characters from start, or the rest of the text when count is omitted.
TEST(NWString, EmptyIsTheStaticString) {
    NWString a;
    NWString b("");
    NWString c("abc", 1, 0);
    for (const NWString* s : {&a, &b, &c}) {
        EXPECT_EQ(s->RefCount(), -1);
        EXPECT_STREQ(s->c_str(), "");
    }
    EXPECT_EQ(a.c_str(), b.c_str());
    NWString d("text");
    d.AssignBytes(0, "x");
    EXPECT_EQ(d.RefCount(), -1);
    NWString e("abcdef", 2, 3);
    EXPECT_STREQ(e.c_str(), "cde");
    NWString f("abcdef", 2);
    EXPECT_STREQ(f.c_str(), "cdef");
}

// Copies share one pointer with a count of 3. The append detaches b, dropping a's count to 2, then
// Truncate detaches c, dropping it to 1, and Assign on d leaves a untouched.
TEST(NWString, CopiesShareUntilOneWrites) {
    NWString a("hello");
    NWString b(a);
    NWString c;
    c = a;
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.RefCount(), 3);

    ASSERT_TRUE(b.AppendBytes(6, " world"));
    EXPECT_STREQ(b.c_str(), "hello world");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_EQ(a.RefCount(), 2);
    EXPECT_EQ(b.RefCount(), 1);

    c.Truncate(2);
    EXPECT_STREQ(c.c_str(), "he");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_EQ(a.RefCount(), 1);

    NWString d(a);
    ASSERT_TRUE(d.Assign("other"));
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_STREQ(d.c_str(), "other");
}

// A sole owner grows its own buffer and keeps RefCount 1. Zero and negative lengths append nothing
// yet still return true.
TEST(NWString, ExclusiveBufferGrowsInPlaceOfCopying) {
    NWString s("a");
    std::string expect = "a";
    for (int i = 0; i < 500; ++i) {
        std::string piece = std::to_string(i);
        ASSERT_TRUE(s.AppendBytes(int(piece.size()), piece.data()));
        expect += piece;
    }
    EXPECT_EQ(std::string(s.c_str()), expect);
    EXPECT_EQ(s.RefCount(), 1);
    EXPECT_GE(s.capacity(), s.length());
    EXPECT_TRUE(s.AppendBytes(0, "ignored"));
    EXPECT_TRUE(s.AppendBytes(-5, "ignored"));
    EXPECT_EQ(std::string(s.c_str()), expect);
}

// The source is the string's own text across reallocations: five doublings of 10 give 320.
// AssignBytes from an offset inside the same text yields "567".
TEST(NWString, AppendingItsOwnTextAcrossAReallocation) {
    NWString s("0123456789");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(s.AppendBytes(int(s.length()), s.c_str()));
    EXPECT_EQ(s.length(), 320u);
    for (uint32_t i = 0; i < s.length(); i += 10)
        ASSERT_EQ(std::memcmp(s.c_str() + i, "0123456789", 10), 0);
    ASSERT_TRUE(s.AssignBytes(3, s.c_str() + 5));
    EXPECT_STREQ(s.c_str(), "567");
}

// Concat builds a new string and leaves both operands alone, and a RefCount of 1 afterwards shows
// the result does not hold a's buffer.
TEST(NWString, ConcatLeavesBothOperands) {
    NWString a("ab");
    NWString b("cd");
    NWString c = NWString::Concat(a, b);
    EXPECT_STREQ(c.c_str(), "abcd");
    EXPECT_STREQ(a.c_str(), "ab");
    NWString d = NWString::Concat(NWString(), b);
    EXPECT_STREQ(d.c_str(), "cd");
    NWString e = NWString::Concat(a, a);
    EXPECT_STREQ(e.c_str(), "abab");
    EXPECT_EQ(a.RefCount(), 1);
}

// GetBuffer detaches s from its shared copy and marks it 0 while open, so a copy made during the
// write gets text of its own. ReleaseBuffer sets the length to the written text up to its
// terminator, 16 here, and restores the count to 1. Even on the empty string, GetBuffer(0) gives a
// writable buffer, which then becomes a private one with count 1.
TEST(NWString, GetBufferAndReleaseBuffer) {
    NWString s("abc");
    NWString shared(s);
    char* p = s.GetBuffer(40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.RefCount(), 0);
    EXPECT_STREQ(shared.c_str(), "abc") << "the copy was detached before the direct write";
    std::strcpy(p, "written directly");
    // A copy taken while the buffer is being written gets its own text, never the buffer itself.
    NWString during(s);
    EXPECT_NE(during.c_str(), s.c_str());
    EXPECT_STREQ(during.c_str(), "written directly");
    s.ReleaseBuffer();
    EXPECT_EQ(s.RefCount(), 1);
    EXPECT_EQ(s.length(), 16u);
    EXPECT_STREQ(s.c_str(), "written directly");

    NWString empty;
    char* q = empty.GetBuffer(0);
    ASSERT_NE(q, nullptr);
    empty.ReleaseBuffer();
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.RefCount(), 1);
}

// A moved-from string is left as the static empty string. Reserve on a shared copy detaches it
// with its text intact, so u's count returns to 1.
TEST(NWString, ReserveAndMove) {
    NWString s;
    ASSERT_TRUE(s.Reserve(100));
    EXPECT_GE(s.capacity(), 100u);
    EXPECT_EQ(s.length(), 0u);
    NWString t("moved");
    NWString u(std::move(t));
    EXPECT_STREQ(u.c_str(), "moved");
    EXPECT_EQ(t.RefCount(), -1);  // NOLINT: moved-from is the empty string
    NWString v(u);
    ASSERT_TRUE(v.Reserve(200));
    EXPECT_STREQ(v.c_str(), "moved");
    EXPECT_EQ(u.RefCount(), 1);
}

// The converter turns UTF-16 into UTF-8, so e-acute becomes the two bytes C3 A9 and the length is
// 6 bytes. The last argument stops after three characters, and empty or null input gives the
// static empty string.
TEST(NWString, BuiltFromUtf16ThroughAConverter) {
    NW::NWMBConv& conv = NW::NWMBConv::Default();
    NWString s(u"h\u00e9llo", conv);
    EXPECT_STREQ(s.c_str(), "h\xC3\xA9llo");
    EXPECT_EQ(s.length(), 6u);
    NWString cut(u"hello", conv, 3);
    EXPECT_STREQ(cut.c_str(), "hel");
    EXPECT_EQ(cut.length(), 3u);
    NWString empty(u"", conv);
    EXPECT_EQ(empty.RefCount(), -1);
    NWString none(static_cast<const char16_t*>(nullptr), conv);
    EXPECT_EQ(none.RefCount(), -1);
}

// --- NWStrPtrLen -------------------------------------------------------------------------------------------

TEST(NWStrPtrLen, Equality) {
    // A view built from null has length 0 and equals only another null view, never "". Views
    // compare by length and bytes, so the first three characters of "abcdef" equal "abc", and the
    // constexpr case shows Length can be computed at compile time.
    const NWStrPtrLen abc("abc");
    const NWStrPtrLen none(nullptr);
    EXPECT_EQ(abc.Length(), 3u);
    EXPECT_EQ(none.Length(), 0u);
    struct Case {
        const NWStrPtrLen& view;
        const char* text;
        bool equal;
    } cases[] = {{abc, "abc", true}, {abc, "abcd", false}, {abc, "ab", false}, {abc, nullptr, false},
                 {none, nullptr, true}, {none, "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.view.Equals(c.text), c.equal) << (c.text ? c.text : "(null)");
    EXPECT_TRUE(none.Equals(NWStrPtrLen()));
    EXPECT_FALSE(none.Equals(NWStrPtrLen("")));
    EXPECT_TRUE(abc.Equals(NWStrPtrLen("abcdef", 3)));
    EXPECT_FALSE(abc.Equals(NWStrPtrLen("abd")));
    static constexpr NWStrPtrLen kConstant("ENOMEM");
    static_assert(kConstant.Length() == 6);
}
