#pragma once
// RTSP on the wire, without sockets: URLs, responses (and requests a server may send), the interleaved
// "$" frames that share the connection, the headers a client reads (Transport, Session, Range,
// RTP-Info, WWW-Authenticate), Basic and Digest authorisation, and base64. Every length that comes from
// the peer is checked here against the limits below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rtspwire {

constexpr size_t kMaxLineLength = 4096;          // one header or start line
constexpr size_t kMaxHeaderBytes = 32 * 1024;    // start line and headers together
constexpr size_t kMaxHeaderCount = 64;
constexpr size_t kMaxContentLength = 256 * 1024; // a session description is a few KB
constexpr size_t kMaxUrlLength = 2048;

struct Url {
    std::string username, password;  // percent-decoded
    std::string host;                // without brackets for IPv6
    uint16_t port = 554;
    std::string path;                // from the first '/' on ("/" when absent)
    std::string withoutCredentials;  // rtsp://host[:port]/path, as sent in requests
};
// False for anything that is not rtsp://[user[:pass]@]host[:port][/path] within kMaxUrlLength.
bool ParseUrl(const std::string& text, Url& out);
// The URL as it may be shown, stored for display or logged: any user information before the host
// becomes "***" (rtsp://***@host/path). Works on any text, parsable or not.
std::string RedactUrl(const std::string& text);

struct Message {
    bool isResponse = false;
    int statusCode = 0;            // responses
    std::string reason;            // responses
    std::string method, uri;       // requests from the server
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    std::string body;

    // First header of this name (case-insensitive), or null.
    const std::string* Header(const char* name) const;
    std::vector<const std::string*> Headers(const char* name) const;
    // CSeq as a number, or -1 when absent or malformed.
    long CSeq() const;
};

enum class ParseResult { NeedMore, Done, Error };

// Parses one message at the start of data. Done: `consumed` bytes make it up. NeedMore: nothing can be
// said until more bytes come (and the bytes so far stay within the limits). Error: the stream is broken
// (over a limit, malformed start line or header, bad Content-Length).
ParseResult ParseMessage(const char* data, size_t length, Message& out, size_t& consumed);

// An interleaved frame: '$', channel, 16-bit big-endian length, payload. Done: channel and the payload
// (data + 4, payloadLength) are set and consumed covers the frame. Error when data does not start with '$'.
ParseResult ParseInterleaved(const uint8_t* data, size_t length, uint8_t& channel, size_t& payloadLength,
                             size_t& consumed);

// What the server's side of the connection carries: messages and interleaved frames, one after another.
struct StreamItem {
    bool interleaved = false;
    uint8_t channel = 0;
    size_t payloadOffset = 0, payloadLength = 0;  // within the data given, for interleaved frames
    Message message;                                // otherwise
};
ParseResult ParseStreamItem(const uint8_t* data, size_t length, StreamItem& out, size_t& consumed);

struct Transport {
    bool overTcp = false;
    bool multicast = false;
    int interleavedRtp = -1, interleavedRtcp = -1;
    int clientRtpPort = -1, clientRtcpPort = -1;
    int serverRtpPort = -1, serverRtcpPort = -1;
    bool hasSsrc = false;
    uint32_t ssrc = 0;
    std::string source;
};
bool ParseTransport(const std::string& value, Transport& out);

struct SessionHeader {
    std::string id;
    unsigned timeoutSeconds = 60;
};
bool ParseSession(const std::string& value, SessionHeader& out);

// "npt=START-[END]"; "now" counts as 0. end is -1 when open. False for other units or malformed ranges.
bool ParseRangeNpt(const std::string& value, double& start, double& end);

struct RtpInfoEntry {
    std::string url;
    bool hasSeq = false, hasRtpTime = false;
    uint16_t seq = 0;
    uint32_t rtpTime = 0;
};
bool ParseRtpInfo(const std::string& value, std::vector<RtpInfoEntry>& out);

struct AuthChallenge {
    enum Scheme { None, Basic, Digest } scheme = None;
    std::string realm, nonce, opaque, algorithm, qop;
    bool stale = false;
};
// Parses one WWW-Authenticate value. False when it is neither Basic nor Digest or lacks its realm
// (and, for Digest, its nonce).
bool ParseAuthChallenge(const std::string& value, AuthChallenge& out);

std::string Md5Hex(const std::string& data);
// The Digest "response" value; with qop "auth" the nc and cnonce take part.
std::string DigestResponse(const std::string& username, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri,
                           const std::string& qop = "", const std::string& nc = "", const std::string& cnonce = "");
// The whole Authorization header value for a request.
std::string AuthorizationValue(const AuthChallenge& challenge, const std::string& username,
                               const std::string& password, const std::string& method, const std::string& uri,
                               uint32_t nonceCount, const std::string& cnonce);

std::string Base64Encode(const uint8_t* data, size_t length);
// Skips whitespace; false on other characters outside the alphabet or misplaced padding.
bool Base64Decode(const std::string& text, std::vector<uint8_t>& out);

// Joins a control attribute to a base URL: absolute URLs stay, "*" and "" give the base, others are
// appended after one '/'.
std::string ResolveControlUrl(const std::string& base, const std::string& control);

}  // namespace rtspwire
