/*
 * Maps character-set names to code-page numbers and code pages to iconv names, and converts text
 * between a code page and UTF-16 through iconv. A name is looked up in a table whose entries give
 * either a page or another name to follow. A conversion turns the page into an iconv name and
 * always has iconv work through UTF-16LE. Convert fails the whole text on any sequence that is
 * invalid, truncated or not mapped exactly.
 */
#include "platform/Charset.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

// The character-set database: each name maps either to a code page or to another name (an alias).
struct CharsetEntry {
    const char* name;
    int codePage;       // -1 for an alias
    const char* alias;  // the name it stands for
};

const CharsetEntry kCharsets[] = {
    {"utf-8", 65001, nullptr},
    {"utf-7", 65000, nullptr},
    {"utf-16", 1200, nullptr},
    {"unicode", 1200, nullptr},
    {"unicodefffe", 1201, nullptr},
    {"utf-16be", 1201, nullptr},
    {"us-ascii", 20127, nullptr},
    {"iso-8859-1", 28591, nullptr},
    {"iso-8859-2", 28592, nullptr},
    {"iso-8859-3", 28593, nullptr},
    {"iso-8859-4", 28594, nullptr},
    {"iso-8859-5", 28595, nullptr},
    {"iso-8859-6", 28596, nullptr},
    {"iso-8859-7", 28597, nullptr},
    {"iso-8859-8", 28598, nullptr},
    {"iso-8859-9", 28599, nullptr},
    {"iso-8859-15", 28605, nullptr},
    {"windows-1250", 1250, nullptr},
    {"windows-1251", 1251, nullptr},
    {"windows-1252", 1252, nullptr},
    {"windows-1253", 1253, nullptr},
    {"windows-1254", 1254, nullptr},
    {"windows-1255", 1255, nullptr},
    {"windows-1256", 1256, nullptr},
    {"windows-1257", 1257, nullptr},
    {"windows-1258", 1258, nullptr},
    {"gb2312", 936, nullptr},
    {"gbk", 936, nullptr},
    {"gb18030", 54936, nullptr},
    {"big5", 950, nullptr},
    {"shift_jis", 932, nullptr},
    {"euc-jp", 51932, nullptr},
    {"euc-kr", 51949, nullptr},
    {"ks_c_5601-1987", 949, nullptr},
    {"koi8-r", 20866, nullptr},
    {"koi8-u", 21866, nullptr},
    {"ibm437", 437, nullptr},
    {"ibm866", 866, nullptr},
    {"ascii", -1, "us-ascii"},
    {"latin1", -1, "iso-8859-1"},
    {"iso_8859-1", -1, "iso-8859-1"},
    {"iso-latin-1", -1, "iso-8859-1"},
    {"cp1252", -1, "windows-1252"},
    {"x-cp1250", -1, "windows-1250"},
    {"x-cp1251", -1, "windows-1251"},
    {"cp936", -1, "gbk"},
    {"x-gbk", -1, "gbk"},
    {"chinese", -1, "gb2312"},
    {"csgb2312", -1, "gb2312"},
    {"gb_2312-80", -1, "gb2312"},
    {"cn-big5", -1, "big5"},
    {"x-x-big5", -1, "big5"},
    {"sjis", -1, "shift_jis"},
    {"x-sjis", -1, "shift_jis"},
    {"csshiftjis", -1, "shift_jis"},
    {"x-euc-jp", -1, "euc-jp"},
    {"korean", -1, "ks_c_5601-1987"},
    {"cp949", -1, "ks_c_5601-1987"},
    {"koi8", -1, "koi8-r"},
    {"cp437", -1, "ibm437"},
    {"cp866", -1, "ibm866"},
    {"ucs-2", -1, "unicode"},
    {"utf-16le", -1, "unicode"},
};

// A linear scan that ignores case; the first entry with the name wins.
const CharsetEntry* FindCharset(const char* name) {
    for (const CharsetEntry& e : kCharsets)
        if (::strcasecmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

struct PageName {
    int codePage;
    const char* iconvName;
};

// Pages whose iconv name is not "CP<n>". A page absent here falls back to that form, so
// windows-1252 (1252) becomes "CP1252" and gbk (936) becomes "CP936".
const PageName kPageNames[] = {
    {65001, "UTF-8"},       {65000, "UTF-7"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
    {20127, "ASCII"},       {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28605, "ISO-8859-15"}, {54936, "GB18030"},
    {51932, "EUC-JP"},      {51949, "EUC-KR"},      {20866, "KOI8-R"},      {21866, "KOI8-U"},
};

// Runs one iconv conversion of the whole input; false on any invalid or unconvertible sequence.
bool Convert(const std::string& to, const std::string& from, const char* src, size_t len, std::string* out) {
    out->clear();
    // The target set comes first. A name iconv does not know fails here, so an unknown page fails
    // the conversion before any input is read.
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char* in = const_cast<char*>(src);
    size_t inLeft = len;
    char chunk[1024];
    bool ok = true;
    // Each pass fills the 1024-byte chunk. E2BIG only means the chunk is full, so its bytes are
    // kept and the loop goes on with the input left. EILSEQ, or EINVAL for a sequence cut off at
    // the end, stops it. Empty input skips the loop and succeeds.
    while (inLeft > 0) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
        // This runs before the error check, so on failure out still holds what was converted
        // before the bad sequence.
        out->append(chunk, sizeof chunk - oLeft);
        if (r == size_t(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
        // glibc counts characters it replaced or could not map exactly; treat them as unconvertible.
        if (r != size_t(-1) && r > 0) {
            ok = false;
            break;
        }
    }
    if (ok) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        ::iconv(cd, nullptr, nullptr, &o, &oLeft);  // the shift state's closing bytes
        out->append(chunk, sizeof chunk - oLeft);
    }
    ::iconv_close(cd);
    return ok;
}

}  // namespace

int CharsetCodePage(const char* name) {
    if (name == nullptr || *name == '\0')
        return -1;
    // Bounded, so an alias cycle in the table could never hang a lookup.
    for (int hops = 0; hops < 8; ++hops) {
        // Names are followed through aliases: "ucs-2" leads to "unicode" and then to 1200, and
        // "cp1252" leads to "windows-1252" and then to 1252. "CP1252" in any case is not in the
        // table and gives -1.
        const CharsetEntry* e = FindCharset(name);
        if (e == nullptr)
            return -1;
        if (e->alias == nullptr)
            return e->codePage;
        name = e->alias;
    }
    return -1;
}

// Never fails, even for a negative page; whether iconv knows the name only shows at iconv_open.
std::string CodePageCharset(int codePage) {
    for (const PageName& p : kPageNames)
        if (p.codePage == codePage)
            return p.iconvName;
    char name[32];
    std::snprintf(name, sizeof name, "CP%d", codePage);
    return name;
}

bool CharsetToUtf16(int codePage, const char* src, size_t len, std::u16string* out) {
    out->clear();
    // -1 is what CharsetCodePage returns for an unknown name, so its result can be passed in
    // unchecked.
    if (codePage < 0)
        return false;
    std::string bytes;
    if (!Convert("UTF-16LE", CodePageCharset(codePage), src, len, &bytes))
        return false;
    // Each unit is built low byte first, matching the UTF-16LE asked of iconv, so the values are
    // right whatever the host's byte order.
    out->resize(bytes.size() / 2);
    for (size_t i = 0; i < out->size(); ++i)
        (*out)[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
    return true;
}

bool Utf16ToCharset(int codePage, const char16_t* src, size_t len, std::string* out) {
    out->clear();
    if (codePage < 0)
        return false;
    // Each unit is split the same way: u'é' (0x00E9) becomes the bytes E9 00.
    std::string bytes(len * 2, '\0');
    for (size_t i = 0; i < len; ++i) {
        bytes[2 * i] = char(src[i] & 0xFF);
        bytes[2 * i + 1] = char(src[i] >> 8);
    }
    return Convert(CodePageCharset(codePage), "UTF-16LE", bytes.data(), bytes.size(), out);
}

}  // namespace plat
