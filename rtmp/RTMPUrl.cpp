/*
 * Holds what one RTMP connection is addressed to and described by. ParseUrl splits an rtmp-style
 * URL into scheme, host, port, app and stream name, while ReadConnectObject fills the same fields
 * from a connect command's AMF object. ParseQuery moves the query of the app into key/value pairs
 * held in m_pool, and GetQueryArg searches those pairs. ShownUrl and ShownName produce copies of
 * URLs and names for display, with the login and every query value masked. The swfUrl and
 * m_secureId are drawn lazily by DrawSwfUrl unless a connect object supplies them first.
 */
#include "rtmp/RTMPUrl.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "NW/NWSync.h"

namespace RTMP {

namespace {

constexpr const char* kSource = "RTMPUrl";

// Holds at most limit - 1 bytes of text, and none from a zero byte on: an AMF string may carry one, and
// every reader of the text stops there.
void SetText(std::string& target, std::size_t limit, const char* text, std::size_t length) {
    // strnlen stops at the first zero byte inside the allowed span. For example, with limit 8 and
    // text "abc\0de" of length 6, the span is min(6, 7) = 6 and the stored text is "abc".
    target.assign(text, strnlen(text, std::min(length, limit - 1)));
}

void SetText(std::string& target, std::size_t limit, const char* text) {
    // A null text stores an empty string.
    SetText(target, limit, text ? text : "", text ? std::strlen(text) : 0);
}

bool EndsWith(const char* name, std::size_t length, const char* suffix) {
    // Only the last four bytes are compared, so every suffix passed in is four characters, and
    // names shorter than four never match.
    return length >= 4 && std::memcmp(name + length - 4, suffix, 4) == 0;
}

}  // namespace

RTMPUrl::RTMPUrl()
    : m_flashVer("WIN 10,0,2,54"),
      m_tcUrl("rtmp://127.0.0.1/anyapp"),
      m_capabilities(0),
      m_audioCodecs(0),
      m_videoCodecs(0),
      m_videoFunction(0),
      m_objectEncoding(0),
      m_scheme(SCHEME_NONE),
      m_secureId(0),
      m_port(kDefaultPort),
      m_fpad(0),
      // Drawing 1023 random characters costs more than the rest of an accepted connection's setup, and
      // a server connection overwrites them: they are drawn on first read.
      m_swfUrlPending(true) {}

RTMPUrl::~RTMPUrl() = default;

// This method is const yet writes m_swfUrlPending, m_swfUrl and m_secureId. It fills kUrlSize - 1
// random alphanumeric characters and makes m_secureId their checksum, so the two always agree
// after a draw.
void RTMPUrl::DrawSwfUrl() const {
    m_swfUrlPending = false;
    m_swfUrl.resize(kUrlSize - 1);
    NW::NWRandomAlnum(&m_swfUrl[0], uint32_t(m_swfUrl.size()));
    m_secureId = Checksum(m_swfUrl.data(), m_swfUrl.size());
}

// Sums big-endian 16-bit words, folds the carries and returns the one's complement. A trailing odd
// byte is added as a low byte, without a shift. For the bytes 01 02 03 the sum is 0x0102 + 0x03 =
// 0x0105, and the result is 0xFEFA.
uint16_t RTMPUrl::Checksum(const void* bytes, std::size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < length)
        sum += p[i];
    // Folded until no carry is left (twice suffices for inputs of these buffers' sizes).
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

std::string RTMPUrl::ShownUrl(const char* url) {
    if (url == nullptr)
        return std::string();
    std::string text(url);
    const std::size_t scheme = text.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t query = std::min(text.find_first_of("?#", start), text.size());
    // The login ends at the last '@' before the query: a password with a bare '/' in it, which no
    // parser takes for a login, is hidden as well.
    const std::size_t at = text.rfind('@', query == 0 ? 0 : query - 1);
    std::string shown;
    // The at >= start check ignores an '@' inside the scheme part. Without a login, everything up
    // to the query is copied unchanged.
    if (at != std::string::npos && at >= start && query > start)
        shown = text.substr(0, start) + "***" + text.substr(at, query - at);
    else
        shown = text.substr(0, query);
    AppendShownQuery(text, query, &shown);
    return shown;
}

std::string RTMPUrl::ShownName(const char* name) {
    if (name == nullptr)
        return std::string();
    const std::string text(name);
    // Only '?' ends a name, unlike ShownUrl, which also stops at '#'.
    const std::size_t query = std::min(text.find('?'), text.size());
    std::string shown = text.substr(0, query);
    AppendShownQuery(text, query, &shown);
    return shown;
}

void RTMPUrl::AppendShownQuery(const std::string& text, std::size_t query, std::string* shown) {
    // Query values are tokens and keys as often as not: each one becomes "***".
    std::size_t i = query;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find('&', i + 1), text.size());
        const std::size_t equals = text.find('=', i);
        if (equals < end) {
            shown->append(text, i, equals + 1 - i);
            if (equals + 1 < end)
                *shown += "***";
        } else {
            shown->append(text, i, end - i);
        }
        i = end;
    }
}

void RTMPUrl::SetApp(const char* text) { SetText(m_app, kAppSize, text); }
void RTMPUrl::SetFlashVer(const char* text) { SetText(m_flashVer, kFlashVerSize, text); }
void RTMPUrl::SetTcUrl(const char* text) { SetText(m_tcUrl, kUrlSize, text); }
void RTMPUrl::SetPageUrl(const char* text) { SetText(m_pageUrl, kUrlSize, text); }

// The whole URL is stored as tcUrl before any check. The method returns false only for a null URL,
// a URL without "://", nothing after "://", or a malformed bracketed host. A bad host or port
// returns true with m_hasAddress false.
bool RTMPUrl::ParseUrl(const char* url) {
    const char* function = "RTMP::RTMPUrl::ParseUrl";
    if (url == nullptr)
        return false;
    std::size_t urlLength = std::strlen(url);
    SetText(m_tcUrl, kUrlSize, url, urlLength);
    m_scheme = SCHEME_RTMP;
    m_hasAddress = false;

    // Only the first six characters are lowered, and the zero padding keeps memcmp within the
    // array for short URLs.
    char lower[7] = {};
    for (std::size_t i = 0; i < 6 && i < urlLength; ++i)
        lower[i] = char(std::tolower(static_cast<unsigned char>(url[i])));

    const char* separator = std::strstr(url, "://");
    if (separator == nullptr)
        return false;
    std::size_t schemeLength = std::size_t(separator - url);
    // An unrecognised scheme keeps the SCHEME_RTMP set above.
    if (schemeLength == 4 && std::memcmp(lower, "rtmp", 4) == 0)
        m_scheme = SCHEME_RTMP;
    else if (schemeLength == 5 && std::memcmp(lower, "rtmpt", 5) == 0)
        m_scheme = SCHEME_RTMPT;
    else if (schemeLength == 5 && std::memcmp(lower, "rtmps", 5) == 0)
        m_scheme = SCHEME_RTMPS;
    else if (schemeLength == 5 && std::memcmp(lower, "rtmpe", 5) == 0)
        m_scheme = SCHEME_RTMPE;
    else if (schemeLength == 5 && std::memcmp(lower, "rtmfp", 5) == 0)
        m_scheme = SCHEME_RTMFP;
    else if (schemeLength == 6 && std::memcmp(lower, "rtmpte", 6) == 0)
        m_scheme = SCHEME_RTMPTE;

    const char* rest = separator + 3;
    if (*rest == '\0')
        return false;

    // The authority ends at the first '/' or '?'.
    std::size_t authorityLength = std::strcspn(rest, "/?");
    // A login ("user:password@host") is no part of the address, and the tcUrl the upstream gets and
    // the statistics show must not carry it.
    const char* at = nullptr;
    for (std::size_t i = authorityLength; i > 0 && at == nullptr; --i)
        if (rest[i - 1] == '@')
            at = rest + i - 1;
    if (at) {
        const std::size_t cut = std::size_t(at + 1 - rest);
        std::string tcUrl(url, std::size_t(rest - url));
        tcUrl.append(at + 1);
        SetText(m_tcUrl, kUrlSize, tcUrl.c_str(), tcUrl.size());
        rest = at + 1;
        authorityLength -= cut;
    }
    // An IPv6 literal is bracketed ("[::1]:1935"): its own colons are not the port's.
    const char* hostStart = rest;
    const char* portSearch = rest;
    std::size_t hostLength = 0;
    bool bracketed = false;
    if (*rest == '[') {
        // The closing bracket must lie inside the authority. The host then excludes both brackets.
        const char* close = static_cast<const char*>(std::memchr(rest, ']', authorityLength));
        if (close == nullptr)
            return false;
        bracketed = true;
        hostStart = rest + 1;
        hostLength = std::size_t(close - hostStart);
        portSearch = close + 1;
    }
    const std::size_t searchLength = authorityLength - std::size_t(portSearch - rest);
    const char* colon = static_cast<const char*>(std::memchr(portSearch, ':', searchLength));
    if (bracketed && searchLength > 0 && colon != portSearch)
        return false;  // something other than ":port" after the bracket
    // Without brackets, the host runs up to the first colon, so an unbracketed IPv6 address is cut
    // at its first colon.
    if (!bracketed)
        hostLength = colon ? std::size_t(colon - rest) : authorityLength;
    bool hasAddress = hostLength > 0;
    // The length checked includes the port. When it is too long, m_host keeps its previous value.
    if (authorityLength > kMaxHostLength) {
        NW::NWLogError(kSource, __LINE__, function, "Hostname exceeds 255 characters!");
        hasAddress = false;
    } else {
        SetText(m_host, kHostSize, hostStart, hostLength);
    }

    if (colon) {
        const char* portText = colon + 1;
        std::size_t portLength = std::size_t(rest + authorityLength - portText);
        if (portLength > kMaxPortLength) {
            NW::NWLogError(kSource, __LINE__, function, "Port number is longer than 5 characters!");
            hasAddress = false;
        } else {
            // atoi yields 0 for non-digit text, so ":abc" and ":0" both select kDefaultPort.
            // "70000" fails the range check, and m_port stays as it was.
            const int port = std::atoi(std::string(portText, portLength).c_str());
            // Wrapping 70000 into 16 bits would connect to a port nobody asked for.
            if (port < 0 || port > 0xFFFF) {
                NW::NWLogError(kSource, __LINE__, function, "Port number is out of range[%d]!", port);
                hasAddress = false;
            } else {
                m_port = port ? uint16_t(port) : kDefaultPort;
            }
        }
    }
    m_hasAddress = hasAddress;

    const char* after = rest + authorityLength;
    // A single '/' between the authority and the path is dropped.
    const char* path = *after == '/' ? after + 1 : after;
    std::size_t pathLength = std::strlen(path);
    const char* question = std::strchr(path, '?');
    std::size_t appLength;
    // There are three ways to choose the app. With an "slist=" query and text after '?', the app
    // is what precedes '?'. A path starting with "ondemand/" gives the app "ondemand". Otherwise
    // the app runs up to the second slash. For example, "live/inst/s" gives app "live/inst" with
    // stream "s", and "live/s" gives app "live" with stream "s".
    if (question && question < path + pathLength - 1 && std::strstr(path, "slist=")) {
        appLength = std::size_t(question - path);
    } else if (std::strncmp(path, "ondemand/", 9) == 0) {
        appLength = 8;
    } else {
        // app[/instance]: the stream name starts after the second slash when there is one.
        const char* slash1 = std::strchr(path, '/');
        const char* slash2 = slash1 ? std::strchr(slash1 + 1, '/') : nullptr;
        appLength = slash2 ? std::size_t(slash2 - path) : slash1 ? std::size_t(slash1 - path) : pathLength;
    }
    SetText(m_app, kAppSize, path, appLength);

    // In the slist case the stream text starts at '?', which SetStreamName recognises.
    const char* stream = path + appLength;
    if (*stream == '/')
        ++stream;
    if (*stream)
        SetStreamName(stream);
    return true;
}

bool RTMPUrl::SetStreamName(const char* text) {
    // Null or empty text leaves the current name untouched.
    if (text == nullptr || *text == '\0')
        return false;
    const char* name = text;
    std::size_t length = std::strlen(text);
    bool whole = true;
    // A name such as "?slist=a.mp4&x" uses only its first list item, "a.mp4". Such a name keeps
    // its ".flv" ending.
    if (text[0] == '?') {
        if (const char* list = std::strstr(text, "slist=")) {
            name = list + 6;
            length = std::strcspn(name, "&");
            whole = false;
        }
    }

    const char* prefix = nullptr;
    // ".f4v" and ".mp4" keep the extension and gain "mp4:", so "clip.mp4" becomes "mp4:clip.mp4".
    // ".mp3" loses the extension and gains "mp3:", so "song.mp3" becomes "mp3:song".
    if (EndsWith(name, length, ".f4v") || EndsWith(name, length, ".mp4")) {
        prefix = "mp4:";
    } else if (EndsWith(name, length, ".flv")) {
        if (whole)
            length -= 4;
    } else if (EndsWith(name, length, ".mp3")) {
        length -= 4;
        prefix = "mp3:";
    }

    // A name already carrying the prefix is not prefixed twice: "mp3:song.mp3" becomes "mp3:song".
    if (prefix && !(length >= 4 && std::memcmp(name, prefix, 4) == 0)) {
        std::string rest;
        // The text after the prefix is limited to kStreamNameSize - 5 bytes, so the prefixed name
        // still fits the same limit as an unprefixed one.
        SetText(rest, kStreamNameSize - 4, name, length);
        m_streamName = prefix + rest;
    } else {
        SetText(m_streamName, kStreamNameSize, name, length);
    }
    return true;
}

void RTMPUrl::ClearQuery() {
    // The pairs point into the pool's strings, so both are cleared together.
    m_query.clear();
    m_pool.Clear();
}

bool RTMPUrl::ParseQuery() {
    // The app keeps only the text before the first '?'. An app without '?' leaves any earlier
    // pairs in place.
    const std::size_t question = m_app.find('?');
    if (question == std::string::npos)
        return true;
    const std::string query = m_app.substr(question + 1);
    m_app.resize(question);
    if (!m_pool) {
        try {
            m_pool.Create(false);
        } catch (const NW::NWException&) {
            return false;
        }
    }
    const char* piece = query.c_str();
    // Empty pieces between '&'s are skipped. A key without '=' gets a null value, and duplicate
    // keys are all kept in order. For example, "a=1&&b" yields (a, "1") and (b, null). On a copy
    // failure, the pairs added so far remain.
    while (*piece) {
        std::size_t length = std::strcspn(piece, "&");
        if (length) {
            const char* equals = static_cast<const char*>(std::memchr(piece, '=', length));
            std::size_t keyLength = equals ? std::size_t(equals - piece) : length;
            QueryArgPairS pair;
            pair.key = m_pool.StrNDup(piece, keyLength);
            pair.value = equals ? m_pool.StrNDup(equals + 1, length - keyLength - 1) : nullptr;
            if (pair.key == nullptr || (equals && pair.value == nullptr))
                return false;
            m_query.push_back(pair);
        }
        piece += length;
        if (*piece == '&')
            ++piece;
    }
    return true;
}

const char* RTMPUrl::GetQueryArg(const char* key, bool caseSensitive) const {
    if (key == nullptr)
        return nullptr;
    // The first matching pair wins. A missing key and a key given without '=' both return nullptr.
    for (const QueryArgPairS& pair : m_query) {
        if (caseSensitive ? std::strcmp(pair.key, key) == 0 : strcasecmp(pair.key, key) == 0)
            return pair.value;
    }
    return nullptr;
}

bool RTMPUrl::ReadConnectObject(const AMF::AMFVarPtr& object) {
    // The object a command's properties are read from (MCommand::GetCommandObjectProperty): a typed
    // object is no connect object there, so it is none here either.
    AMF::AMF0Object* connect = AMF::AsAnonymousObject(object);
    if (connect == nullptr)
        return false;
    // A connect without swfUrl therefore leaves it empty with m_secureId 0, and no random draw
    // follows. Other members that are absent or of another type keep their earlier values.
    m_swfUrlPending = false;
    m_swfUrl.clear();
    m_secureId = 0;
    // The pairs describe this connect's application; a repeated connect must not pile them up.
    ClearQuery();

    if (AMF::AMFString* text = AMF::AsString(connect->GetMember("app"))) {
        SetText(m_app, kAppSize, text->c_str(), text->length());
        // The result of ParseQuery is not checked, so a pool failure still lets the connect object
        // be read.
        ParseQuery();
    }
    if (AMF::AMFString* text = AMF::AsString(connect->GetMember("flashVer")))
        SetText(m_flashVer, kFlashVerSize, text->c_str(), text->length());
    if (AMF::AMFString* text = AMF::AsString(connect->GetMember("swfUrl")))
        SetText(m_swfUrl, kUrlSize, text->c_str(), text->length());
    if (AMF::AMFString* text = AMF::AsString(connect->GetMember("tcUrl")))
        SetText(m_tcUrl, kUrlSize, text->c_str(), text->length());
    if (AMF::AMFString* text = AMF::AsString(connect->GetMember("pageUrl")))
        SetText(m_pageUrl, kUrlSize, text->c_str(), text->length());
    if (AMF::AMFBool* flag = AMF::AsBool(connect->GetMember("fpad")))
        m_fpad = flag->GetValue() ? 1 : 0;
    // Network doubles go through the checked conversion: NaN and out-of-range values cannot trap.
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("capabilities")))
        m_capabilities = number->GetInteger();
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("audioCodecs")))
        m_audioCodecs = number->GetInteger();
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("videoCodecs")))
        m_videoCodecs = number->GetInteger();
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("videoFunction")))
        m_videoFunction = number->GetInteger();
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("objectEncoding")))
        m_objectEncoding = number->GetInteger();
    if (AMF::AMFNumber* number = AMF::AsNumber(connect->GetMember("secureId")))
        m_secureId = uint16_t(uint32_t(number->GetInteger()));
    return true;
}

void RTMPUrl::SetHandlers(const AMF::AMFVarPtr& first, const AMF::AMFVarPtr& second) {
    m_handlers[0] = first;
    m_handlers[1] = second;
}

// The stored handler is moved out to the caller. The slot keeps whatever the move leaves in it.
AMF::AMFVarPtr RTMPUrl::TakeFirstHandler() { return std::move(m_handlers[0]); }

AMF::AMFVarPtr RTMPUrl::TakeSecondHandler() { return std::move(m_handlers[1]); }

}  // namespace RTMP
