/*
 * Parses an SDP session description into sdpwire::Session and builds a MediaSession with one
 * MediaSubsession per m= section. ParseSdp walks the text line by line. Lines before the first m=
 * set session-level fields, and later lines go to the latest media. The total size, line length,
 * media count and fmtp entries are all capped. A subsession's initiate binds an even/odd UDP port
 * pair and creates the RTP source and RTCP instance on it; deInitiate and the destructor close
 * both. parseSPropParameterSets turns a comma-separated base64 list into an owned record array.
 */
#include "rtsp/MediaSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "rtsp/RTSPMessage.h"

namespace sdpwire {

namespace {

// Characters are cast to unsigned char first, because passing a negative char to tolower or
// toupper is undefined.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
// Strips spaces, tabs and carriage returns at both ends; an all-blank string returns empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Only decimal digits are accepted, with no sign or blanks. The 10-digit cap keeps the 64-bit
// accumulator from overflowing before the max check. Example: "65536" with max 65535 fails, and
// "0080" gives 80.
bool ParseUnsigned(const std::string& s, unsigned max, unsigned& out) {
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// The payload types of the audio/video profile that need no rtpmap.
void StaticPayload(int pt, std::string& codec, unsigned& clock, unsigned& channels) {
    // An unlisted payload type leaves codec, clock and channels unchanged, and initiate later
    // refuses a media whose codec stays empty.
    struct Entry { int pt; const char* codec; unsigned clock; unsigned channels; };
    static const Entry table[] = {{0, "PCMU", 8000, 1},  {3, "GSM", 8000, 1},    {8, "PCMA", 8000, 1},
                                  {10, "L16", 44100, 2}, {11, "L16", 44100, 1},  {14, "MPA", 90000, 1},
                                  {26, "JPEG", 90000, 1}, {32, "MPV", 90000, 1}, {33, "MP2T", 90000, 1}};
    for (const Entry& e : table)
        if (e.pt == pt) {
            codec = e.codec;
            clock = e.clock;
            channels = e.channels;
        }
}

// Only the session level passes non-null strings for clock= ranges; a media-level clock= range is
// ignored. Start and end are the trimmed text on either side of the first dash. Both are cleared
// when the start is empty or either side exceeds 64 characters. Other forms go to the npt parser,
// which sets has, start and end only on success, so a bad range keeps earlier values.
void ParseRangeAttribute(const std::string& value, bool& has, double& start, double& end, std::string* absStart,
                         std::string* absEnd) {
    if (value.compare(0, 6, "clock=") == 0) {
        if (!absStart)
            return;
        std::string r = value.substr(6);
        size_t dash = r.find('-');
        *absStart = Trim(r.substr(0, dash));
        *absEnd = dash == std::string::npos ? "" : Trim(r.substr(dash + 1));
        if (absStart->size() > 64 || absEnd->size() > 64 || absStart->empty())
            absStart->clear(), absEnd->clear();
        return;
    }
    double s, e;
    if (rtspwire::ParseRangeNpt(value, s, e)) {
        has = true;
        start = s;
        end = e;
    }
}

}  // namespace

// out is reset first, so after a failure it holds whatever was parsed before the error.
bool ParseSdp(const std::string& text, Session& out, std::string& error) {
    out = Session{};
    if (text.size() > kMaxSdpLength) {
        error = "session description too long";
        return false;
    }
    bool sawVersion = false;
    Media* media = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // The length is checked before the line is copied, so an oversized line is refused
        // uncopied. A final line with no newline ends at the text's end.
        if (end - pos > kMaxSdpLineLength) {
            error = "session description line too long";
            return false;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Lines not of the form x=..., blank ones included, are skipped without error.
        if (line.size() < 2 || line[1] != '=')
            continue;
        char type = line[0];
        std::string value = line.substr(2);
        if (type == 'v') {
            sawVersion = true;
        } else if (type == 's' && !media) {
            // Only before the first m= line; a later s= is ignored.
            out.name = value;
        } else if (type == 'c') {
            // c=IN IP4 address[/ttl]
            std::string addr;
            // The address is the last space-separated word with any /ttl cut off. Example: "IN IP4
            // host/127" gives host. With no space, the address becomes empty.
            size_t sp = value.rfind(' ');
            if (sp != std::string::npos)
                addr = value.substr(sp + 1, value.find('/', sp) == std::string::npos ? std::string::npos
                                                                                     : value.find('/', sp) - sp - 1);
            (media ? media->connectionAddress : out.connectionAddress) = addr;
        } else if (type == 'm') {
            // The check runs before adding, so exactly one m= line past kMaxMediaCount fails the
            // whole parse.
            if (out.media.size() >= kMaxMediaCount) {
                error = "too many media in the session description";
                return false;
            }
            // m=<media> <port>[/<count>] <proto> <fmt> ...
            std::vector<std::string> f;
            size_t s = 0;
            // Splits into at most four words. Runs of spaces yield no empty words, and every
            // format after the first is dropped.
            while (s < value.size() && f.size() < 4) {
                size_t sp = value.find(' ', s);
                if (sp != s)
                    f.push_back(value.substr(s, sp == std::string::npos ? std::string::npos : sp - s));
                if (sp == std::string::npos)
                    break;
                s = sp + 1;
            }
            out.media.emplace_back();
            media = &out.media.back();
            // A media inherits any session c= address seen so far; its own later c= line overrides
            // it.
            media->connectionAddress = out.connectionAddress;
            if (f.size() >= 1)
                media->medium = f[0];
            unsigned port = 0, pt = 0;
            // Any /count after the port is cut off before parsing; an invalid port leaves the
            // field as constructed.
            if (f.size() >= 2 && ParseUnsigned(f[1].substr(0, f[1].find('/')), 65535, port))
                media->port = static_cast<uint16_t>(port);
            if (f.size() >= 3)
                media->protocol = f[2];
            // Only the first format is kept, within 0 to 127. A static type fills in codec, clock
            // and channels, and a matching rtpmap later overrides them.
            if (f.size() >= 4 && ParseUnsigned(Trim(f[3]), 127, pt)) {
                media->payloadFormat = static_cast<int>(pt);
                StaticPayload(media->payloadFormat, media->codec, media->clockRate, media->channels);
            }
        } else if (type == 'a') {
            size_t colon = value.find(':');
            std::string name = value.substr(0, colon);
            std::string attr = colon == std::string::npos ? "" : value.substr(colon + 1);
            if (name == "control") {
                (media ? media->control : out.control) = Trim(attr);
            } else if (name == "range") {
                // Only the session level passes the strings that hold absolute clock= ranges.
                if (media)
                    ParseRangeAttribute(Trim(attr), media->hasRange, media->rangeStart, media->rangeEnd, nullptr,
                                        nullptr);
                else
                    ParseRangeAttribute(Trim(attr), out.hasRange, out.rangeStart, out.rangeEnd, &out.absStart,
                                        &out.absEnd);
            } else if (media && name == "rtpmap") {
                // rtpmap:<pt> <codec>/<clock>[/<channels>]
                size_t sp = attr.find(' ');
                unsigned pt;
                // An rtpmap for any payload type other than the media's own is skipped, and
                // continue moves to the next line.
                if (sp == std::string::npos || !ParseUnsigned(attr.substr(0, sp), 127, pt) ||
                    static_cast<int>(pt) != media->payloadFormat)
                    continue;
                std::string enc = Trim(attr.substr(sp + 1));
                size_t s1 = enc.find('/');
                // The codec is upper-cased, which is what initiate's H264 comparison relies on.
                // Example: "h264/90000" sets codec H264 and clock 90000, leaving channels
                // unchanged. A number that fails to parse keeps the earlier value.
                media->codec = Upper(enc.substr(0, s1));
                if (s1 != std::string::npos) {
                    size_t s2 = enc.find('/', s1 + 1);
                    unsigned v;
                    if (ParseUnsigned(enc.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1),
                                      100000000, v))
                        media->clockRate = v;
                    if (s2 != std::string::npos && ParseUnsigned(enc.substr(s2 + 1), 255, v))
                        media->channels = v;
                }
            } else if (media && name == "fmtp") {
                size_t sp = attr.find(' ');
                unsigned pt;
                // As with rtpmap, fmtp lines for other payload types are skipped.
                if (sp == std::string::npos || !ParseUnsigned(attr.substr(0, sp), 127, pt) ||
                    static_cast<int>(pt) != media->payloadFormat)
                    continue;
                std::string params = attr.substr(sp + 1);
                size_t s = 0;
                // Parameters are split on semicolons, and names are trimmed and lower-cased for
                // attrVal_str's lower-cased lookup. A parameter without = maps to an empty string,
                // and a repeated name keeps its last value.
                while (s < params.size()) {
                    size_t semi = params.find(';', s);
                    std::string p = Trim(params.substr(s, semi == std::string::npos ? std::string::npos : semi - s));
                    s = semi == std::string::npos ? params.size() : semi + 1;
                    if (p.empty())
                        continue;
                    // Once the map holds kMaxAttributesPerMedia names, the rest of the line is
                    // dropped.
                    if (media->fmtp.size() >= kMaxAttributesPerMedia)
                        break;
                    size_t eq = p.find('=');
                    media->fmtp[Lower(Trim(p.substr(0, eq)))] = eq == std::string::npos ? "" : Trim(p.substr(eq + 1));
                }
            }
        }
    }
    // A missing v= fails only after every line has been read.
    if (!sawVersion) {
        error = "no v= line in the session description";
        return false;
    }
    return true;
}

}  // namespace sdpwire

namespace {

uint32_t RandomU32() {
    // One generator per thread, seeded once.
    static thread_local std::mt19937 rng(std::random_device{}());
    return rng();
}

// The socket is nonblocking, close-on-exec and bound on every interface; a bind failure closes it
// and returns -1.
int BindUdp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // Room for a burst of a large key frame between two turns of the loop.
    int size = 2 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

// Ports in the dynamic range, even for RTP.
constexpr unsigned kPortTries = 64;

}  // namespace

// The alive token is cleared first, so its holders see null before the RTP source and RTCP
// instance are closed.
MediaSubsession::~MediaSubsession() {
    *m_alive = nullptr;
    deInitiate();
}

// Lookup ignores case because ParseSdp stores fmtp names lower-cased. A null or unknown name gives
// an empty string, never null.
const char* MediaSubsession::attrVal_str(const char* name) const {
    std::string key(name ? name : "");
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto it = m_sdp.fmtp.find(key);
    return it == m_sdp.fmtp.end() ? "" : it->second.c_str();
}

// strtoul reads an empty or non-numeric value as 0, so a missing parameter reads as 0.
unsigned MediaSubsession::attrVal_unsigned(const char* name) const {
    return static_cast<unsigned>(strtoul(attrVal_str(name), nullptr, 10));
}

bool MediaSubsession::initiate(int) {
    UsageEnvironment& env = m_parent.envir();
    // A second call after success does nothing and reports success.
    if (m_rtpSource)
        return true;
    if (m_sdp.codec.empty() || m_sdp.payloadFormat < 0) {
        env.setResultMsg("Unknown payload format or codec name");
        return false;
    }
    if (m_sdp.clockRate == 0) {
        env.setResultMsg("No RTP timestamp frequency for the codec");
        return false;
    }
    int rtpFd = -1, rtcpFd = -1;
    // The loop ends once an RTCP socket exists or kPortTries pairs have failed. A pair whose RTCP
    // port is taken closes its RTP socket and tries another.
    for (unsigned i = 0; i < kPortTries && rtcpFd < 0; ++i) {
        // The random index is doubled, which keeps the RTP port even, and RTCP takes the next odd
        // port. Example: index 100 gives 49352 and 49353. The highest pair is 65532 and 65533.
        uint16_t port = static_cast<uint16_t>(49152 + (RandomU32() % ((65534 - 49152) / 2)) * 2);
        rtpFd = BindUdp(port);
        if (rtpFd < 0)
            continue;
        rtcpFd = BindUdp(static_cast<uint16_t>(port + 1));
        if (rtcpFd < 0) {
            ::close(rtpFd);
            rtpFd = -1;
            continue;
        }
        m_clientPort = port;
    }
    if (rtcpFd < 0) {
        env.setResultErrMsg("Failed to create the RTP and RTCP sockets: ", errno);
        return false;
    }
    // Only a video media whose upper-cased codec is exactly H264 is flagged.
    bool isH264 = strcmp(m_sdp.medium.c_str(), "video") == 0 && m_sdp.codec == "H264";
    m_rtpSource = new RTPSource(env, static_cast<unsigned char>(m_sdp.payloadFormat), m_sdp.clockRate, isH264);
    m_rtpSource->startUdp(rtpFd);
    m_rtcp = new RTCPInstance(env, rtcpFd, m_rtpSource, m_parent.CNAME());
    return true;
}

// RTCP is closed before the RTP source it was given. Both pointers are nulled, so a later call
// closes nothing twice.
void MediaSubsession::deInitiate() {
    Medium::close(m_rtcp);
    m_rtcp = nullptr;
    Medium::close(m_rtpSource);
    m_rtpSource = nullptr;
}

// Order of precedence: the subsession's own play range, then its SDP range, then the session's.
double MediaSubsession::playStartTime() const {
    if (m_hasPlayRange)
        return m_playStart;
    if (m_sdp.hasRange)
        return m_sdp.rangeStart;
    return m_parent.playStartTime();
}

double MediaSubsession::playEndTime() const {
    if (m_hasPlayRange)
        return m_playEnd;
    if (m_sdp.hasRange)
        return m_sdp.rangeEnd;
    return m_parent.playEndTime();
}

// Seconds are counted from the RTP-Info timestamp when known, else from the source's first
// timestamp, and added to the play start. With no source or no reference, the result is 0.
double MediaSubsession::getNormalPlayTime(const timeval& presentationTime) const {
    if (!m_rtpSource)
        return 0;
    uint32_t ref;
    if (m_hasRtpInfo)
        ref = m_rtpInfoTime;
    else if (!m_rtpSource->firstTimestamp(ref))
        return 0;
    double seconds;
    if (!m_rtpSource->secondsSince(presentationTime, ref, seconds))
        return 0;
    return playStartTime() + seconds;
}

MediaSession* MediaSession::createNew(UsageEnvironment& env, const char* sdpDescription) {
    sdpwire::Session sdp;
    std::string error;
    // A null description and a parse error both set the result message and return null.
    if (!sdpDescription || !sdpwire::ParseSdp(sdpDescription, sdp, error)) {
        env.setResultMsg(sdpDescription ? error.c_str() : "no session description");
        return nullptr;
    }
    return new MediaSession(env, sdp);
}

MediaSession::MediaSession(UsageEnvironment& env, const sdpwire::Session& sdp) : Medium(env), m_sdp(sdp) {
    char host[256] = "localhost";
    // Passing one byte less than the buffer keeps its zero-initialised last byte, so a truncated
    // name stays terminated.
    gethostname(host, sizeof(host) - 1);
    m_cname = host;
    // One subsession per parsed media, in SDP order; the destructor deletes them.
    for (const sdpwire::Media& m : m_sdp.media)
        m_subsessions.push_back(new MediaSubsession(*this, m));
}

MediaSession::~MediaSession() {
    *m_alive = nullptr;
    for (MediaSubsession* s : m_subsessions)
        delete s;
}

double MediaSession::playStartTime() const {
    if (m_hasPlayRange)
        return m_playStart;
    return m_sdp.hasRange ? m_sdp.rangeStart : 0;
}

double MediaSession::playEndTime() const {
    if (m_hasPlayRange)
        return m_playEnd;
    // With no range, the start is 0 and the end is -1.
    return m_sdp.hasRange ? m_sdp.rangeEnd : -1;
}

// Parts that fail to decode or decode empty are skipped. The caller owns the new[] array and each
// record's new[] bytes. Null and a count of 0 result when nothing decodes.
SPropRecord* parseSPropParameterSets(const char* text, unsigned& numSPropRecords) {
    numSPropRecords = 0;
    if (!text || !*text)
        return nullptr;
    std::vector<std::vector<uint8_t>> records;
    std::string s(text);
    size_t start = 0;
    // Comparing with <= lets the empty part after a trailing comma be tried; at most
    // kMaxSPropRecords records are kept.
    while (start <= s.size() && records.size() < kMaxSPropRecords) {
        size_t comma = s.find(',', start);
        std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::vector<uint8_t> bytes;
        if (rtspwire::Base64Decode(part, bytes) && !bytes.empty())
            records.push_back(std::move(bytes));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (records.empty())
        return nullptr;
    SPropRecord* out = new SPropRecord[records.size()];
    for (size_t i = 0; i < records.size(); ++i) {
        out[i].sPropLength = static_cast<unsigned>(records[i].size());
        out[i].sPropBytes = new unsigned char[records[i].size()];
        memcpy(out[i].sPropBytes, records[i].data(), records[i].size());
    }
    numSPropRecords = static_cast<unsigned>(records.size());
    return out;
}
