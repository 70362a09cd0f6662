/*
 * Turns RTSP bytes and header values into plain structs, and builds the few values a client sends
 * back. ParseStreamItem is the entry point for reading: it checks the first byte and passes the
 * bytes to ParseInterleaved or to ParseMessage. The Message it returns then supplies header values
 * to ParseTransport, ParseSession, ParseRangeNpt, ParseRtpInfo and ParseAuthChallenge. The parsers
 * keep nothing between calls, so after NeedMore the caller passes the same bytes again with more
 * added. For sending, AuthorizationValue combines a parsed challenge and credentials through
 * DigestResponse or Base64Encode, and ParseUrl and RedactUrl prepare URLs for requests and for
 * display.
 */
#include "rtsp/RTSPMessage.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace rtspwire {

namespace {

// Leading spaces and tabs are removed, and trailing ones plus a trailing '\r', so a CRLF line that
// kept its CR still trims cleanly; " a b\r" gives "a b".
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    // The loop stops at b, so an all-blank string becomes empty rather than running past the
    // start.
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

bool IEquals(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Compares only strlen(prefix) characters, so "RTP/AVP/TCP" starts with "RTP/AVP"; a shorter
// string fails because its terminator differs from the prefix.
bool IStartsWith(const std::string& a, const char* prefix) {
    return strncasecmp(a.c_str(), prefix, strlen(prefix)) == 0;
}

// Whole-string unsigned decimal within max; false otherwise.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
    // Twenty digits is the longest any uint64_t value can take, so longer input is refused before
    // the loop. Signs, spaces and an empty string are rejected too.
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit means v never exceeds max before the next multiply, so v * 10
        // cannot wrap for any max used here; leading zeros are accepted ("007" is 7).
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

// "a-b" or "a" with ports in range.
bool ParsePortPair(const std::string& s, int& first, int& second) {
    // With no dash, npos makes substr take the whole text as the first port.
    size_t dash = s.find('-');
    uint64_t a, b;
    if (!ParseUnsigned(s.substr(0, dash), 65535, a))
        return false;
    first = static_cast<int>(a);
    if (dash == std::string::npos) {
        // A lone port implies the next one for RTCP: "5000" gives 5000 and 5001, while "65535"
        // gives 65535 and -1 because there is no next port.
        second = first + 1 <= 65535 ? first + 1 : -1;
        return true;
    }
    if (!ParseUnsigned(s.substr(dash + 1), 65535, b))
        return false;
    second = static_cast<int>(b);
    return true;
}

// Always returns at least one element: "" gives {""} and "a,,b" gives {"a", "", "b"}. Callers
// therefore index [0] without checking.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    return parts;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only a '%' followed by two hex digits is decoded, and it may be at the very end ("a%41" gives
// "aA"); "%4" or "%zz" is copied unchanged.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// out is reset first so a failed parse leaves no fields from an earlier URL.
bool ParseUrl(const std::string& text, Url& out) {
    out = Url{};
    if (text.size() > kMaxUrlLength || !IStartsWith(text, "rtsp://"))
        return false;
    std::string rest = text.substr(7);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last '@' splits credentials from host, so a password containing '@' stays in the
    // credentials.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string cred = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = cred.find(':');
        // The username runs up to the first ':'; with no ':', the whole part is the username and
        // the password stays empty.
        out.username = PercentDecode(cred.substr(0, colon));
        if (colon != std::string::npos)
            out.password = PercentDecode(cred.substr(colon + 1));
    }
    std::string portText;
    // A bracketed host is IPv6 and may itself contain ':', so the port is looked for only after
    // ']': "[::1]:8554" gives host "::1" and port text "8554".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            portText = after.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return false;
    for (char c : out.host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#')
            return false;
    // Port 0 is refused; with no port text the default from Url stays.
    if (!portText.empty()) {
        uint64_t port;
        if (!ParseUnsigned(portText, 65535, port) || port == 0)
            return false;
        out.port = static_cast<uint16_t>(port);
    }
    for (char c : out.path)
        if (static_cast<unsigned char>(c) <= ' ')
            return false;
    std::string hostPart = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
    out.withoutCredentials = "rtsp://" + hostPart;
    if (!portText.empty())
        out.withoutCredentials += ":" + std::to_string(out.port);
    if (slash != std::string::npos)
        out.withoutCredentials += out.path;
    return true;
}

std::string RedactUrl(const std::string& text) {
    const size_t scheme = text.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the path, query or fragment; its user information at its last '@'.
    size_t end = std::min(text.find_first_of("/?#", start), text.size());
    // A URL that does not parse may hold a password with a bare '/': then everything up to the last
    // '@' before any query goes.
    Url parsed;
    if (!ParseUrl(text, parsed))
        end = std::min(text.find_first_of("?#", start), text.size());
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string::npos)
        return text;
    // The '@' itself is kept, so the redacted text still shows where user information was.
    return text.substr(0, start) + "***" + text.substr(start + at);
}

// Returns a pointer into headers, which is valid only while this Message is unchanged and alive.
const std::string* Message::Header(const char* name) const {
    for (const auto& h : headers)
        if (IEquals(h.first, name))
            return &h.second;
    return nullptr;
}

std::vector<const std::string*> Message::Headers(const char* name) const {
    std::vector<const std::string*> found;
    for (const auto& h : headers)
        if (IEquals(h.first, name))
            found.push_back(&h.second);
    return found;
}

// Values above 0x7fffffff, signs and surrounding garbage all give -1, which is the same as no
// CSeq.
long Message::CSeq() const {
    const std::string* v = Header("CSeq");
    uint64_t n;
    if (!v || !ParseUnsigned(*v, 0x7fffffff, n))
        return -1;
    return static_cast<long>(n);
}

// Stateless: each call parses again from data[0], and consumed is non-zero only on Done, so the
// caller drops exactly that many bytes and keeps the rest for the next item.
ParseResult ParseMessage(const char* data, size_t length, Message& out, size_t& consumed) {
    out = Message{};
    consumed = 0;
    size_t pos = 0;
    bool first = true;
    size_t contentLength = 0;
    while (true) {
        // One line; a bare LF ends a line as well as CRLF.
        const void* nl = memchr(data + pos, '\n', std::min(length - pos, kMaxLineLength + 1));
        // No newline yet: more than kMaxLineLength bytes pending is one overlong line, and a total
        // past kMaxHeaderBytes can never finish within the header limit.
        if (!nl) {
            if (length - pos > kMaxLineLength)
                return ParseResult::Error;
            if (length > kMaxHeaderBytes)
                return ParseResult::Error;
            return ParseResult::NeedMore;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data);
        std::string line(data + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = end + 1;
        // pos counts the start line and headers only, so the body is not counted against
        // kMaxHeaderBytes.
        if (pos > kMaxHeaderBytes)
            return ParseResult::Error;
        if (first) {
            first = false;
            // A start line beginning "RTSP/" is a status line, "RTSP/1.0 200 OK"; any other line
            // must be "METHOD URI RTSP/x" with exactly three single-space-separated parts.
            if (line.compare(0, 5, "RTSP/") == 0) {
                out.isResponse = true;
                size_t sp = line.find(' ');
                if (sp == std::string::npos)
                    return ParseResult::Error;
                size_t sp2 = line.find(' ', sp + 1);
                uint64_t code;
                // The code runs to the next space, or to the end of the line when there is no
                // reason phrase; only 100 through 999 are accepted.
                if (!ParseUnsigned(line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1),
                                   999, code) || code < 100)
                    return ParseResult::Error;
                out.statusCode = static_cast<int>(code);
                out.reason = sp2 == std::string::npos ? "" : Trim(line.substr(sp2 + 1));
            } else {
                std::vector<std::string> parts = Split(line, ' ');
                if (parts.size() != 3 || parts[0].empty() || parts[2].compare(0, 5, "RTSP/") != 0)
                    return ParseResult::Error;
                // Method names may use only uppercase letters and '_'.
                for (char c : parts[0])
                    if (!isupper(static_cast<unsigned char>(c)) && c != '_')
                        return ParseResult::Error;
                out.method = parts[0];
                out.uri = parts[1];
            }
            continue;
        }
        // The empty line ends the headers; the body, if any, begins at pos.
        if (line.empty())
            break;
        if (line[0] == ' ' || line[0] == '\t') {
            // A folded header continues the one before.
            if (out.headers.empty())
                return ParseResult::Error;
            // Folded lines are joined to the previous value with one space.
            out.headers.back().second += " " + Trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return ParseResult::Error;
        // kMaxHeaderCount limits distinct headers only; folded lines add to an existing one.
        if (out.headers.size() >= kMaxHeaderCount)
            return ParseResult::Error;
        out.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    // Without Content-Length the body is empty, so any bytes after the blank line belong to the
    // next item.
    if (const std::string* cl = out.Header("Content-Length")) {
        uint64_t n;
        if (!ParseUnsigned(*cl, kMaxContentLength, n))
            return ParseResult::Error;
        contentLength = static_cast<size_t>(n);
    }
    // The headers are complete but the body is not; the whole message is parsed again on the next
    // call.
    if (length - pos < contentLength)
        return ParseResult::NeedMore;
    out.body.assign(data + pos, contentLength);
    consumed = pos + contentLength;
    return ParseResult::Done;
}

ParseResult ParseInterleaved(const uint8_t* data, size_t length, uint8_t& channel, size_t& payloadLength,
                             size_t& consumed) {
    if (length == 0)
        return ParseResult::NeedMore;
    if (data[0] != '$')
        return ParseResult::Error;
    if (length < 4)
        return ParseResult::NeedMore;
    // The length is big-endian: bytes 0x01 0x2C give 300, so that frame needs 304 bytes.
    size_t n = (static_cast<size_t>(data[2]) << 8) | data[3];
    // length is at least 4 here, so the subtraction cannot wrap.
    if (length - 4 < n)
        return ParseResult::NeedMore;
    channel = data[1];
    payloadLength = n;
    consumed = 4 + n;
    return ParseResult::Done;
}

ParseResult ParseStreamItem(const uint8_t* data, size_t length, StreamItem& out, size_t& consumed) {
    consumed = 0;
    if (length == 0)
        return ParseResult::NeedMore;
    if (data[0] == '$') {
        out.interleaved = true;
        // The payload follows the 4-byte '$', channel and length header, and its offset is
        // relative to data.
        out.payloadOffset = 4;
        return ParseInterleaved(data, length, out.channel, out.payloadLength, consumed);
    }
    out.interleaved = false;
    return ParseMessage(reinterpret_cast<const char*>(data), length, out.message, consumed);
}

bool ParseTransport(const std::string& value, Transport& out) {
    out = Transport{};
    // Several transports may be listed; a server answers with one, so the first is taken.
    std::string spec = Trim(Split(value, ',')[0]);
    std::vector<std::string> params = Split(spec, ';');
    if (params.empty() || !IStartsWith(params[0], "RTP/AVP"))
        return false;
    // Only "RTP/AVP/TCP" selects TCP; plain "RTP/AVP" and "RTP/AVP/UDP" leave it false.
    out.overTcp = IEquals(params[0], "RTP/AVP/TCP");
    for (size_t i = 1; i < params.size(); ++i) {
        std::string p = Trim(params[i]);
        size_t eq = p.find('=');
        std::string key = p.substr(0, eq), val = eq == std::string::npos ? "" : p.substr(eq + 1);
        if (IEquals(key, "multicast"))
            out.multicast = true;
        else if (IEquals(key, "interleaved")) {
            // Interleaved channels share the one-byte channel of a '$' frame, so they must be 255
            // or less; a lone "0" gives channels 0 and 1.
            if (!ParsePortPair(val, out.interleavedRtp, out.interleavedRtcp) || out.interleavedRtp > 255 ||
                out.interleavedRtcp > 255)
                return false;
        } else if (IEquals(key, "client_port")) {
            if (!ParsePortPair(val, out.clientRtpPort, out.clientRtcpPort))
                return false;
        } else if (IEquals(key, "server_port")) {
            if (!ParsePortPair(val, out.serverRtpPort, out.serverRtcpPort))
                return false;
        } else if (IEquals(key, "ssrc")) {
            // Up to eight hex digits fill 32 bits; "1A2B" gives 0x1A2B.
            if (val.empty() || val.size() > 8)
                return false;
            uint32_t v = 0;
            for (char c : val) {
                int h = HexValue(c);
                if (h < 0)
                    return false;
                v = v << 4 | static_cast<uint32_t>(h);
            }
            out.hasSsrc = true;
            out.ssrc = v;
        } else if (IEquals(key, "source")) {
            // Unknown parameters such as "mode" or "ttl" are skipped, not rejected.
            out.source = val;
        }
    }
    return true;
}

bool ParseSession(const std::string& value, SessionHeader& out) {
    out = SessionHeader{};
    std::vector<std::string> parts = Split(value, ';');
    // Split always returns at least one element, so parts[0] exists; an empty or
    // over-256-character id fails.
    out.id = Trim(parts[0]);
    if (out.id.empty() || out.id.size() > 256)
        return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string p = Trim(parts[i]);
        if (IStartsWith(p, "timeout=")) {
            uint64_t t;
            // A missing, zero or out-of-range timeout leaves the default from SessionHeader in
            // place instead of failing.
            if (ParseUnsigned(p.substr(8), 86400, t) && t > 0)
                out.timeoutSeconds = static_cast<unsigned>(t);
        }
    }
    return true;
}

namespace {
// "now" is mapped to 0; other times are one number or three colon-separated fields.
bool ParseNptTime(const std::string& s, double& out) {
    if (IEquals(s, "now")) {
        out = 0;
        return true;
    }
    if (s.empty() || s.size() > 32)
        return false;
    // hh:mm:ss[.frac] or seconds[.frac]
    double total = 0;
    std::vector<std::string> parts = Split(s, ':');
    if (parts.size() != 1 && parts.size() != 3)
        return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty())
            return false;
        char* endp = nullptr;
        // Only digits and '.' pass, so strtod never sees signs, exponents, "inf" or hex, and the
        // end check catches texts like "1.2.3".
        for (char c : p)
            if (!(isdigit(static_cast<unsigned char>(c)) || c == '.'))
                return false;
        double v = strtod(p.c_str(), &endp);
        if (endp != p.c_str() + p.size())
            return false;
        // Fields accumulate in base 60: "01:02:03.5" gives 1, then 62, then 3723.5 seconds.
        total = total * (i == 0 ? 1 : 60) + v;
    }
    out = total;
    return true;
}
}  // namespace

bool ParseRangeNpt(const std::string& value, double& start, double& end) {
    std::string v = Trim(value);
    // Only the first range of a list is used.
    v = Trim(Split(v, ';')[0]);
    if (!IStartsWith(v, "npt="))
        return false;
    std::string r = v.substr(4);
    size_t dash = r.find('-');
    if (dash == std::string::npos)
        return false;
    // "npt=10-" leaves b empty, so end stays -1 to mean open; "npt=-5" fails because start is
    // empty.
    std::string a = Trim(r.substr(0, dash)), b = Trim(r.substr(dash + 1));
    if (!ParseNptTime(a, start))
        return false;
    end = -1;
    if (!b.empty() && !ParseNptTime(b, end))
        return false;
    return true;
}

bool ParseRtpInfo(const std::string& value, std::vector<RtpInfoEntry>& out) {
    out.clear();
    // Entries are separated by commas; URLs hold no unescaped commas in practice.
    for (const std::string& entry : Split(value, ',')) {
        // Parsing fails outright after 64 entries rather than returning a partial list.
        if (out.size() >= 64)
            return false;
        RtpInfoEntry e;
        // Parameters without '=' are skipped, and seq or rtptime values out of range or not
        // numbers are dropped without failing the entry.
        for (const std::string& raw : Split(entry, ';')) {
            std::string p = Trim(raw);
            size_t eq = p.find('=');
            if (eq == std::string::npos)
                continue;
            std::string key = p.substr(0, eq), val = p.substr(eq + 1);
            uint64_t n;
            if (IEquals(key, "url"))
                e.url = val;
            else if (IEquals(key, "seq") && ParseUnsigned(val, 0xffff, n)) {
                e.hasSeq = true;
                e.seq = static_cast<uint16_t>(n);
            } else if (IEquals(key, "rtptime") && ParseUnsigned(val, 0xffffffffull, n)) {
                e.hasRtpTime = true;
                e.rtpTime = static_cast<uint32_t>(n);
            }
        }
        // Entries without a url are dropped; the result is true only if at least one entry
        // remains.
        if (!e.url.empty())
            out.push_back(e);
    }
    return !out.empty();
}

bool ParseAuthChallenge(const std::string& value, AuthChallenge& out) {
    out = AuthChallenge{};
    std::string v = Trim(value);
    size_t sp = v.find(' ');
    std::string scheme = v.substr(0, sp);
    if (IEquals(scheme, "Basic"))
        out.scheme = AuthChallenge::Basic;
    else if (IEquals(scheme, "Digest"))
        out.scheme = AuthChallenge::Digest;
    else
        return false;
    // With no space after the scheme there are no parameters, which Basic allows.
    size_t i = sp == std::string::npos ? v.size() : sp + 1;
    // key=value or key="quoted value", separated by commas.
    while (i < v.size()) {
        // Spaces and commas between parameters are skipped; parsing ends at the first stretch
        // without '='.
        while (i < v.size() && (v[i] == ' ' || v[i] == ','))
            ++i;
        size_t eq = v.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string key = Trim(v.substr(i, eq - i));
        i = eq + 1;
        std::string val;
        if (i < v.size() && v[i] == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // A backslash escapes the next character, so \" inside quotes is kept as a quote.
                if (v[i] == '\\' && i + 1 < v.size())
                    ++i;
                val += v[i++];
            }
            if (i >= v.size())
                return false;  // unterminated quote
            ++i;
        } else {
            // An unquoted value runs to the next comma; the comma is left for the skip at the top
            // of the loop.
            size_t comma = v.find(',', i);
            val = Trim(v.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
            i = comma == std::string::npos ? v.size() : comma;
        }
        if (IEquals(key, "realm"))
            out.realm = val;
        else if (IEquals(key, "nonce"))
            out.nonce = val;
        else if (IEquals(key, "opaque"))
            out.opaque = val;
        else if (IEquals(key, "algorithm"))
            out.algorithm = val;
        else if (IEquals(key, "qop"))
            out.qop = val;
        else if (IEquals(key, "stale"))
            out.stale = IEquals(val, "true");
    }
    // Digest needs a nonce, and only MD5 (or no algorithm, which means MD5) can be answered by
    // DigestResponse.
    if (out.scheme == AuthChallenge::Digest) {
        if (out.nonce.empty())
            return false;
        if (!out.algorithm.empty() && !IEquals(out.algorithm, "MD5"))
            return false;
    }
    return true;
}

std::string Md5Hex(const std::string& data) {
    // EVP_Digest sets n to the digest size, 16 for MD5, so the output is 32 lowercase hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string DigestResponse(const std::string& username, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri,
                           const std::string& qop, const std::string& nc, const std::string& cnonce) {
    // HA1 covers the credentials and HA2 the request, as in HTTP Digest; the password is not sent.
    std::string ha1 = Md5Hex(username + ":" + realm + ":" + password);
    std::string ha2 = Md5Hex(method + ":" + uri);
    // Without qop the response is MD5(HA1:nonce:HA2); with qop it also covers nc, cnonce and qop.
    if (qop.empty())
        return Md5Hex(ha1 + ":" + nonce + ":" + ha2);
    return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

namespace {
// Header parameter values go inside quotes: quotes and backslashes from the peer must not break out.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        // CR and LF are dropped so a value cannot end the header line and start another.
        if (c == '\r' || c == '\n')
            continue;
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string AuthorizationValue(const AuthChallenge& challenge, const std::string& username,
                               const std::string& password, const std::string& method, const std::string& uri,
                               uint32_t nonceCount, const std::string& cnonce) {
    // Basic sends base64 of "user:pass" and ignores realm and nonce.
    if (challenge.scheme == AuthChallenge::Basic) {
        std::string cred = username + ":" + password;
        return "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
    }
    bool useQop = false;
    // qop may list several options, such as "auth,auth-int"; only "auth" is used, and without it
    // the older qop-less form is sent.
    for (const std::string& q : Split(challenge.qop, ','))
        if (IEquals(Trim(q), "auth"))
            useQop = true;
    char nc[16];
    // The nonce count goes out as eight hex digits: 1 becomes "00000001".
    snprintf(nc, sizeof(nc), "%08x", nonceCount);
    std::string response = DigestResponse(username, challenge.realm, password, challenge.nonce, method, uri,
                                          useQop ? "auth" : "", nc, cnonce);
    std::string v = "Digest username=" + Quoted(username) + ", realm=" + Quoted(challenge.realm) +
                    ", nonce=" + Quoted(challenge.nonce) + ", uri=" + Quoted(uri) +
                    ", response=" + Quoted(response);
    if (!challenge.opaque.empty())
        v += ", opaque=" + Quoted(challenge.opaque);
    if (useQop)
        v += std::string(", qop=auth, nc=") + nc + ", cnonce=" + Quoted(cnonce);
    return v;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(const uint8_t* data, size_t length) {
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes give 8.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length)
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length)
            v |= data[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        // Missing bytes in the last group become '=': "Ma" is 0x4D6100 and gives "TWE=".
        out += i + 1 < length ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < length ? kB64[v & 63] : '=';
    }
    return out;
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        // '=' is accepted anywhere after the data and in any number; after it only whitespace or
        // more '=' may follow.
        if (c == '=') {
            padding = true;
            continue;
        }
        if (padding)
            return false;  // data after padding
        // A NUL is handled apart from the search because strchr would find the terminator of kB64
        // and give 64.
        const char* p = c ? strchr(kB64, c) : nullptr;
        int v;
        if (p)
            v = static_cast<int>(p - kB64);
        else if (c == '-')  // the URL-safe alphabet, which some cameras use
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return false;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        // Every 6 bits are collected, and a byte is output whenever 8 are ready. Leftover bits at
        // the end, from padding, are dropped, so "TWE=" decodes to "Ma".
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return true;
}

std::string ResolveControlUrl(const std::string& base, const std::string& control) {
    if (control.empty() || control == "*")
        return base;
    // Absolute URLs, including rtsps, are returned unchanged.
    if (IStartsWith(control, "rtsp://") || IStartsWith(control, "rtsps://"))
        return control;
    if (!base.empty() && base.back() == '/')
        return base + (control[0] == '/' ? control.substr(1) : control);
    return base + (control[0] == '/' ? "" : "/") + control;
}

}  // namespace rtspwire
