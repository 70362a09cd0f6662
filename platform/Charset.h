#pragma once
// Character-set conversions between named sets and UTF-16 (host order), over iconv, and the code-page
// numbers the base library uses to name sets.
#include <cstddef>
#include <string>

namespace plat {

// The code page that stands for the ANSI (and OEM) code page here: paths and texts are UTF-8.
constexpr int kCodePageUtf8 = 65001;

// The code page of a character-set name (case-insensitive, aliases followed), or -1 when unknown.
int CharsetCodePage(const char* name);
// The converter's name for a code page ("CP<n>" for pages without a name of their own).
std::string CodePageCharset(int codePage);

// Converts len bytes of the set into UTF-16. False when the set is unknown or the text is not valid in it.
bool CharsetToUtf16(int codePage, const char* src, size_t len, std::u16string* out);
// Converts len UTF-16 units into the set. False when the set is unknown or a character has no form in it.
bool Utf16ToCharset(int codePage, const char16_t* src, size_t len, std::string* out);

}  // namespace plat
