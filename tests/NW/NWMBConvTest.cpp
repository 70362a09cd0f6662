#include "NW/NWMBConv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NW/NWString.h"

using namespace NW;

namespace {

std::u16string Decode(NWMBConv& conv, const char* text) {
    int n = conv.MultiByteToWide(nullptr, text, 0);
    if (n < 0)
        return u"<invalid>";
    std::u16string out(size_t(n) + 1, u'\0');
    EXPECT_EQ(conv.MultiByteToWide(out.data(), text, n + 1), n);
    out.resize(size_t(n));
    return out;
}

std::string Encode(NWMBConv& conv, const std::u16string& text) {
    int n = conv.WideToMultiByte(nullptr, text.c_str(), 0);
    std::string out(size_t(n) + 1, '\0');
    EXPECT_EQ(conv.WideToMultiByte(out.data(), text.c_str(), n + 1), n);
    out.resize(size_t(n));
    return out;
}

}  // namespace

TEST(NWMBConvTest, StrictUtf8Decoding) {
    NWMBConvUTF8& utf8 = NWMBConvUTF8::Instance();
    struct Case {
        const char* bytes;
        std::u16string expected;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE4\xB8\xAD", u"\u4E2D"},
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"\xC0\x80", u"<invalid>"},          // overlong NUL
        {"\xE0\x80\xAF", u"<invalid>"},      // overlong slash
        {"\x80", u"<invalid>"},              // lone continuation byte
        {"\xC3(", u"<invalid>"},             // second byte is not a continuation
        {"\xE4\xB8", u"<invalid>"},          // cut short by the terminator
        {"\xF4\x90\x80\x80", u"<invalid>"},  // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},  // U+10FFFF itself
        {"\xED\x9F\xBF", u"\uD7FF"},         // just below the surrogates
        {"\xEE\x80\x80", u"\uE000"},         // just above them
        {"\xED\xA0\x80", u"<invalid>"},      // an encoded high surrogate
        {"\xED\xBF\xBF", u"<invalid>"},      // an encoded low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", u"<invalid>"},  // a pair encoded one half at a time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Decode(utf8, c.bytes), c.expected);
    }
}

TEST(NWMBConvTest, DestinationSizeLimitsTheOutput) {
    NWMBConvUTF8& utf8 = NWMBConvUTF8::Instance();
    char16_t dest[3] = {0x7777, 0x7777, 0x7777};
    EXPECT_EQ(utf8.MultiByteToWide(dest, "abcdef", 2), 2);
    EXPECT_EQ(dest[1], u'b');
    EXPECT_EQ(dest[2], 0x7777);  // nothing past the given size
    char out[4] = {'#', '#', '#', '#'};
    // A four-byte sequence that does not fit is left out whole.
    EXPECT_EQ(utf8.WideToMultiByte(out, u"a\U0001F600", 4), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], '\0');
}

TEST(NWMBConvTest, Utf16EncodingPairsOnlyHighThenLow) {
    NWMBConvUTF8& utf8 = NWMBConvUTF8::Instance();
    struct Case {
        std::u16string units;
        std::string expected;
    } cases[] = {
        {u"A\u00E9\u4E2D", "A\xC3\xA9\xE4\xB8\xAD"},
        {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {std::u16string{0xD83D}, "\xEF\xBF\xBD"},                       // lone high surrogate
        {std::u16string{0xDE00, 0x41}, "\xEF\xBF\xBD" "A"},              // lone low surrogate
        {std::u16string{0xDC00, 0xDC00}, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // two lows are not a pair
        {std::u16string{0xD83D, 0x41}, "\xEF\xBF\xBD" "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(utf8, c.units), c.expected);
}

TEST(NWMBConvTest, DefaultConverterIsLenientUtf8) {
    NWMBConv& conv = NWMBConv::Default();
    EXPECT_EQ(Decode(conv, "a\xC0\x80z"), (std::u16string{u'a', 0xFFFD, 0xFFFD, u'z'}));
    // An encoded surrogate is no character: its bytes become U+FFFD, so a pair encoded one half at a
    // time cannot pass for the real character (names that differ in bytes stay different in text).
    EXPECT_EQ(Decode(conv, "a\xED\xA0\x80z"), (std::u16string{u'a', 0xFFFD, 0xFFFD, 0xFFFD, u'z'}));
    EXPECT_NE(Decode(conv, "\xED\xA0\xBD\xED\xB8\x80"), Decode(conv, "\xF0\x9F\x98\x80"));
    EXPECT_EQ(Decode(conv, "\xF4\x90\x80\x80"), std::u16string(4, char16_t(0xFFFD)));
    EXPECT_EQ(Encode(conv, u"\u4E2D"), "\xE4\xB8\xAD");
    // NWString builds through a converter.
    NWString s(u"caf\u00E9", conv);
    EXPECT_TRUE(s.Equals("caf\xC3\xA9"));
}

TEST(NWMBConvTest, CharsetLookup) {
    std::unique_ptr<NWCharacterSet> u(nw_charset_open("utf-8"));
    ASSERT_NE(u, nullptr);
    EXPECT_NE(dynamic_cast<ID_CharSet*>(u.get()), nullptr);
    EXPECT_TRUE(u->IsValid());
    std::unique_ptr<NWCharacterSet> u2(nw_charset_open("UTF8"));
    EXPECT_NE(dynamic_cast<ID_CharSet*>(u2.get()), nullptr);
    EXPECT_EQ(nw_charset_open("no-such-charset"), nullptr);
    EXPECT_EQ(nw_charset_open(nullptr), nullptr);
    EXPECT_EQ(nw_charset_codepage("GB2312"), 936);
    EXPECT_EQ(nw_charset_codepage("latin1"), 28591);  // an alias
    EXPECT_EQ(nw_charset_codepage(nullptr), 65001);
    EXPECT_EQ(nw_charset_codepage("bogus"), -1);
}

TEST(NWMBConvTest, CodePageConversionsCountTheTerminatorWithADestination) {
    std::unique_ptr<NWCharacterSet> gbk(nw_charset_open("gbk"));
    ASSERT_NE(gbk, nullptr);
    EXPECT_TRUE(gbk->IsValid());
    const char* zhong = "\xD6\xD0";  // U+4E2D in GBK
    EXPECT_EQ(gbk->MultiByteToWide(nullptr, zhong, 0), 1);
    char16_t wide[4];
    EXPECT_EQ(gbk->MultiByteToWide(wide, zhong, 4), 2);
    EXPECT_EQ(wide[0], 0x4E2D);
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(gbk->MultiByteToWide(wide, zhong, 1), -1);  // no room for the terminator
    char narrow[4];
    EXPECT_EQ(gbk->WideToMultiByte(narrow, u"\u4E2D", 4), 3);
    EXPECT_EQ(std::string(narrow), zhong);

    std::unique_ptr<NWCharacterSet> latin(nw_charset_open("iso-8859-1"));
    ASSERT_NE(latin, nullptr);
    EXPECT_EQ(latin->WideToMultiByte(nullptr, u"\u4E2D", 0), -1);  // no form in Latin-1
}

TEST(NWMBConvTest, NamedConverterFallsBackToBytes) {
    NWCSConv none(nullptr);
    char16_t wide[8];
    EXPECT_EQ(none.MultiByteToWide(wide, "\xE9z", 8), 2);
    EXPECT_EQ(wide[0], 0xE9);
    EXPECT_EQ(wide[2], 0);
    char narrow[8];
    EXPECT_EQ(none.WideToMultiByte(narrow, u"a\u4E2D", 8), 2);
    EXPECT_EQ(std::string(narrow), "a?");

    NWCSConv big5("big5");
    EXPECT_EQ(big5.WideToMultiByte(nullptr, u"\u4E2D", 0), 2);

    NWMBConvUTF7 utf7;
    EXPECT_EQ(utf7.MultiByteToWide(wide, "abc", 8), 0);
}

TEST(NWMBConvTest, OemConversionIsTheIdentity) {
    NWPString out;
    EXPECT_EQ(NWUtf8ToOem("video/\xE4\xB8\xAD.flv", out), 13u);
    EXPECT_TRUE(out.Equals("video/\xE4\xB8\xAD.flv"));
    EXPECT_EQ(NWUtf8ToOem(nullptr, out), 0u);
}
