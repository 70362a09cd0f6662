#pragma once
// Converters between multibyte text and UTF-16, and character sets chosen by name. Paths and texts on
// this platform are UTF-8, so the default converter is the UTF-8 one and the OEM conversion is the identity.
#include <cstdint>

namespace NW {

class NWPString;

// The two conversions. A null destination asks for the length needed (terminator not counted); with a
// destination, at most destSize units are written and the result is terminated when there is room.
// -1 reports text that cannot be converted.
class NWMBConv {
public:
    NWMBConv() = default;
    NWMBConv(const NWMBConv&) = delete;
    NWMBConv& operator=(const NWMBConv&) = delete;

    virtual int MultiByteToWide(char16_t* dest, const char* src, int destSize);
    virtual int WideToMultiByte(char* dest, const char16_t* src, int destSize);
    virtual ~NWMBConv();

    // The process-wide default converter (UTF-8 here).
    static NWMBConv& Default();
};

// Strict UTF-8: overlong forms, stray continuation bytes, encoded surrogates and values past U+10FFFF
// give -1. The default converter turns each of their bytes into U+FFFD instead.
class NWMBConvUTF8 : public NWMBConv {
public:
    int MultiByteToWide(char16_t* dest, const char* src, int destSize) override;
    int WideToMultiByte(char* dest, const char16_t* src, int destSize) override;

    static NWMBConvUTF8& Instance();
};

// Converts nothing.
class NWMBConvUTF7 : public NWMBConv {
public:
    int MultiByteToWide(char16_t* dest, const char* src, int destSize) override;
    int WideToMultiByte(char* dest, const char16_t* src, int destSize) override;
};

// A character set known by name.
class NWCharacterSet {
public:
    explicit NWCharacterSet(const char* name);
    NWCharacterSet(const NWCharacterSet&) = delete;
    NWCharacterSet& operator=(const NWCharacterSet&) = delete;
    virtual ~NWCharacterSet();

    virtual int MultiByteToWide(char16_t* dest, const char* src, int destSize) = 0;
    virtual int WideToMultiByte(char* dest, const char16_t* src, int destSize) = 0;
    virtual bool IsValid() const = 0;

    const char* GetName() const { return m_name; }

private:
    char* m_name;
};

// Forwards to a converter (the UTF-8 one).
class ID_CharSet : public NWCharacterSet {
public:
    ID_CharSet(const char* name, NWMBConv* conv) : NWCharacterSet(name), m_conv(conv) {}

    int MultiByteToWide(char16_t* dest, const char* src, int destSize) override;
    int WideToMultiByte(char* dest, const char16_t* src, int destSize) override;
    bool IsValid() const override { return true; }

private:
    NWMBConv* m_conv;
};

// A code page, converted through the system's character-set conversions.
class CP_CharSet : public NWCharacterSet {
public:
    CP_CharSet(const char* name, int codePage) : NWCharacterSet(name), m_codePage(codePage) {}

    // With a destination the count includes the terminator, without one it does not; -1 on failure.
    int MultiByteToWide(char16_t* dest, const char* src, int destSize) override;
    int WideToMultiByte(char* dest, const char16_t* src, int destSize) override;
    bool IsValid() const override { return m_codePage != -1; }

    int GetCodePage() const { return m_codePage; }

private:
    int m_codePage;
};

// A converter for a character-set name, opened on first use. Without a set, bytes widen one to one and
// units above 255 narrow to "?".
class NWCSConv : public NWMBConv {
public:
    explicit NWCSConv(const char* name);
    ~NWCSConv() override;

    int MultiByteToWide(char16_t* dest, const char* src, int destSize) override;
    int WideToMultiByte(char* dest, const char16_t* src, int destSize) override;

private:
    NWCharacterSet* CharSet();

    char* m_name;
    NWCharacterSet* m_charSet = nullptr;
    bool m_openPending = true;
};

// Null for a null name or a name nobody knows; "UTF8"/"UTF-8" (any case) give the UTF-8 set.
NWCharacterSet* nw_charset_open(const char* name);
// The code page of a character-set name (aliases followed), -1 when unknown; no name gives the ANSI
// code page (UTF-8 here, 65001).
int nw_charset_codepage(const char* name);
// UTF-8 to the OEM code page (the identity here). Returns the length; 0 for a null text.
uint32_t NWUtf8ToOem(const char* text, NWPString& out);

}  // namespace NW
