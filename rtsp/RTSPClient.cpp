/*
 * RTSPClient keeps one TCP connection to an RTSP server, opened by the first request either
 * directly for an address literal or after an asynchronous name lookup. Each request gets a CSeq,
 * is appended to an output buffer flushed as the non-blocking socket allows, and waits in
 * m_pending until a response with that CSeq comes, a tick finds its deadline passed, or the
 * connection fails; each way ends in its handler. Incoming bytes are split into RTSP messages and
 * '$'-framed packets, which are routed by channel to the RTP source or RTCP instance of the
 * subsession set up on it. SETUP, PLAY, DESCRIBE and TEARDOWN answers update session id, channels,
 * server ports, base URL and RTP-Info. Handlers may delete the client, so a shared pointer to it,
 * nulled in the destructor, is checked after each callback.
 */
#include "rtsp/RTSPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/NetAddr.h"
#include "platform/Time.h"

namespace {

// Each recv reads at most this much onto the end of m_in.
constexpr size_t kReadChunk = 64 * 1024;
constexpr unsigned kMaxAuthAttempts = 2;  // the first answer to a 401, and one more for a stale nonce
// Request timeouts and keep-alives are checked every half second.
constexpr uint64_t kTickUs = 500000;

// Two hex digits per byte, so 8 bytes give 16 characters; _Authorization passes them as the
// per-request random value.
std::string RandomHex(unsigned bytes) {
    static thread_local std::mt19937 rng(std::random_device{}());
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < bytes; ++i) {
        unsigned v = rng() & 0xff;
        s += hex[v >> 4];
        s += hex[v & 15];
    }
    return s;
}

std::string FormatNpt(double t) {
    char buf[64];
    // Negative times clamp to zero; three decimals, so 12.3456 becomes "12.346".
    snprintf(buf, sizeof(buf), "%.3f", t < 0 ? 0.0 : t);
    return buf;
}

bool UrlMatches(const std::string& rtpInfoUrl, const std::string& controlUrl, const char* control) {
    if (rtpInfoUrl == controlUrl)
        return true;
    // Servers often name the stream by its control path alone, or by a URL that differs in host form.
    std::string c(control ? control : "");
    if (c.empty() || c == "*")
        return false;
    return rtpInfoUrl.size() >= c.size() && rtpInfoUrl.compare(rtpInfoUrl.size() - c.size(), c.size(), c) == 0;
}

}  // namespace

RTSPClient* RTSPClient::createNew(UsageEnvironment& env, const char* rtspURL, int verbosityLevel,
                                  const char* applicationName, unsigned short tunnelOverHTTPPortNum,
                                  int socketNumToServer) {
    return new RTSPClient(env, rtspURL, verbosityLevel, applicationName, tunnelOverHTTPPortNum, socketNumToServer);
}

RTSPClient::RTSPClient(UsageEnvironment& env, const char* rtspURL, int, const char* applicationName,
                       unsigned short, int socketNumToServer)
    : Medium(env), m_tickTask(env.taskScheduler()), m_self(std::make_shared<RTSPClient*>(this)) {
    if (applicationName)
        m_userAgent = applicationName;
    if (rtspURL)
        setBaseURL(rtspURL);
    // A socket handed in counts as already connected; it is made non-blocking and its handlers are
    // armed at once.
    if (socketNumToServer >= 0) {
        m_socket = socketNumToServer;
        m_connected = true;
        fcntl(m_socket, F_SETFL, fcntl(m_socket, F_GETFL) | O_NONBLOCK);
        _UpdateHandling();
    }
}

RTSPClient::~RTSPClient() {
    *m_self = nullptr;
    m_tickTask.cancel();
    _CloseSocket();
}

void RTSPClient::setBaseURL(const char* url) {
    m_baseUrl = url ? url : "";
    rtspwire::Url parsed;
    if (rtspwire::ParseUrl(m_baseUrl, parsed)) {
        // Credentials are taken from the URL only when it has a user name, so a URL without one
        // keeps those set earlier.
        if (!parsed.username.empty()) {
            m_username = parsed.username;
            m_password = parsed.password;
        }
        // Requests carry the URL without the login.
        m_baseUrl = parsed.withoutCredentials;
        // The connection target changes only when none is known yet or no connection or lookup is
        // under way.
        if (m_url.host.empty() || (m_socket < 0 && m_lookup == 0))
            m_url = parsed;
    }
}

void RTSPClient::_CloseSocket() {
    if (m_lookup != 0) {
        envir().cancelLookUp(m_lookup);
        m_lookup = 0;
    }
    if (m_socket >= 0) {
        envir().taskScheduler().disableBackgroundHandling(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
    m_connected = m_connecting = false;
    // Unsent text and unparsed input go with the connection; pending requests stay for _Fail or
    // the tick to answer.
    m_out.clear();
    m_in.clear();
}

bool RTSPClient::_Connect(int& code, std::string& error) {
    if (m_url.host.empty()) {
        code = -EINVAL;
        error = "Invalid RTSP URL";
        return false;
    }
    // An address literal needs no name server; a name is looked up off the loop thread.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo parse literals only and never query a name server.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_url.host.c_str(), nullptr, &hints, &res) == 0 && res) {
        sockaddr_storage address{};
        // An address too large for the storage gets length 0, which _Open rejects.
        const socklen_t length = res->ai_addrlen <= sizeof(address) ? res->ai_addrlen : 0;
        memcpy(&address, res->ai_addr, length);
        freeaddrinfo(res);
        return _Open(reinterpret_cast<sockaddr*>(&address), length, code, error);
    }
    m_lookup = envir().lookUpHost(m_url.host, [this](const plat::HostLookupResult& result) { _OnResolved(result); });
    if (m_lookup == 0) {
        code = -EAGAIN;
        error = "Cannot resolve host \"" + m_url.host + "\": no event trigger left";
        return false;
    }
    // True with a lookup under way: _OnResolved opens the connection later, and requests queue in
    // m_out meanwhile.
    return true;
}

void RTSPClient::_OnResolved(const plat::HostLookupResult& result) {
    // Cleared first: the lookup is over whatever the result, and _Fail's close must not cancel it.
    m_lookup = 0;
    sockaddr_storage address{};
    uint32_t length = 0;
    if (result.busy) {
        // Retried like any failure to connect: the look-ups ahead end or are cancelled meanwhile.
        _Fail(-EAGAIN, "Cannot resolve host \"" + m_url.host + "\": " + result.error);
        return;
    }
    if (!result.found || !plat::SockAddrToSystem(result.address, result.length, &address, &length)) {
        _Fail(kHostNotFound, "Cannot resolve host \"" + m_url.host + "\"" +
                                 (result.error.empty() ? "" : ": " + result.error));
        return;
    }
    int code = 0;
    std::string error;
    if (!_Open(reinterpret_cast<sockaddr*>(&address), length, code, error))
        _Fail(code, error);
}

bool RTSPClient::_Open(const sockaddr* address, socklen_t length, int& code, std::string& error) {
    if (length == 0 || length > sizeof(m_serverAddress)) {
        code = -EAFNOSUPPORT;
        error = "Unusable server address";
        return false;
    }
    memcpy(&m_serverAddress, address, length);
    m_serverAddressLength = length;
    // The port from the URL is written into both IPv4 and IPv6 forms; other families keep theirs.
    const uint16_t port = htons(m_url.port);
    if (m_serverAddress.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(m_serverAddress).sin_port = port;
    else if (m_serverAddress.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(m_serverAddress).sin6_port = port;
    int fd = ::socket(m_serverAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        code = -errno;
        error = std::string("socket() failed: ") + strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&m_serverAddress), m_serverAddressLength) != 0 &&
        errno != EINPROGRESS) {
        code = -errno;
        error = std::string("Connection to server failed: ") + strerror(errno);
        ::close(fd);
        return false;
    }
    m_socket = fd;
    m_connecting = true;
    // Requests queued while the name was looked up go once the connect completes.
    _UpdateHandling();
    return true;
}

void RTSPClient::_UpdateHandling() {
    if (m_socket < 0)
        return;
    int conditions = TaskScheduler::SOCKET_READABLE | TaskScheduler::SOCKET_EXCEPTION;
    // Write readiness is asked only while connecting or while output waits, so an idle socket does
    // not wake the loop.
    if (m_connecting || !m_out.empty())
        conditions |= TaskScheduler::SOCKET_WRITABLE;
    envir().taskScheduler().setBackgroundHandling(m_socket, conditions, &RTSPClient::_Io, this);
}

std::string RTSPClient::_Authorization(const std::string& method, const std::string& uri) {
    // Empty until a 401 challenge has been taken and a user name is known; the nonce count rises
    // with each request and restarts with each new challenge.
    if (m_challenge.scheme == rtspwire::AuthChallenge::None || m_username.empty())
        return "";
    return "Authorization: " +
           rtspwire::AuthorizationValue(m_challenge, m_username, m_password, method, uri, ++m_nonceCount,
                                        RandomHex(8)) +
           "\r\n";
}

unsigned RTSPClient::_Send(Request r, Authenticator* authenticator) {
    // Credentials from the authenticator replace any from the URL.
    if (authenticator && !authenticator->empty()) {
        m_username = authenticator->username();
        m_password = authenticator->password();
    }
    if (m_socket < 0 && m_lookup == 0) {
        int code = 0;
        std::string error;
        // A failed connect is answered at once and the request is not queued; 0 means no request
        // was sent.
        if (!_Connect(code, error)) {
            _Answer(r.handler, code, error);
            return 0;
        }
    }
    r.cseq = m_nextCSeq++;
    // A timeout of zero seconds leaves the deadline at 0, which _Tick never expires.
    r.deadlineUs = m_responseTimeoutSeconds ? plat::MonotonicUs() + m_responseTimeoutSeconds * 1000000ull : 0;
    std::string text = r.method + " " + r.url + " RTSP/1.0\r\nCSeq: " + std::to_string(r.cseq) + "\r\n";
    text += _Authorization(r.method, r.url);
    if (!m_userAgent.empty())
        text += "User-Agent: " + m_userAgent + "\r\n";
    // DESCRIBE and OPTIONS never carry the session.
    if (!m_sessionId.empty() && r.method != "DESCRIBE" && r.method != "OPTIONS")
        text += "Session: " + m_sessionId + "\r\n";
    // The blank line after the extra headers ends the request.
    text += r.extraHeaders + "\r\n";
    // The CSeq taken above is not reused when the request is refused here.
    if (m_out.size() + text.size() > kMaxOutputBytes) {
        _Answer(r.handler, -ENOBUFS, "Too much waiting to be sent to the server");
        return 0;
    }
    unsigned cseq = r.cseq;
    m_pending[cseq] = std::move(r);
    _Write(text);
    // A tick already pending is left as it is.
    m_tickTask.scheduleIfIdle(kTickUs, &RTSPClient::_Tick, this);
    return cseq;
}

void RTSPClient::_Write(const std::string& text) {
    m_out += text;
    // Before the connection completes, text waits in m_out and write readiness is requested.
    if (m_connected)
        _Flush();
    else
        _UpdateHandling();
}

bool RTSPClient::_WriteInterleaved(uint8_t channel, const uint8_t* data, size_t length) {
    if (m_socket < 0 || length > 0xffff || m_out.size() + length + 4 > kMaxOutputBytes)
        return false;
    // Frame: '$', the channel and a big-endian 16-bit length; 300 bytes give length bytes 0x01 and
    // 0x2C.
    char header[4] = {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length)};
    m_out.append(header, 4);
    m_out.append(reinterpret_cast<const char*>(data), length);
    if (m_connected)
        _Flush();
    return true;
}

void RTSPClient::_Flush() {
    while (!m_out.empty() && m_socket >= 0) {
        ssize_t n = ::send(m_socket, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            // Other errors leave the buffer and the handling as they are.
            return;  // the read side sees the failure and reports it
        }
        m_bytesSent += static_cast<uint64_t>(n);
        // Only the bytes actually sent are removed, so a partial send resumes where it stopped.
        m_out.erase(0, static_cast<size_t>(n));
    }
    _UpdateHandling();
}

void RTSPClient::_Io(void* self, int mask) {
    RTSPClient* c = static_cast<RTSPClient*>(self);
    // Held across the calls below, any of which may run a handler that deletes the client.
    std::shared_ptr<RTSPClient*> alive = c->m_self;
    if (c->m_connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(c->m_socket, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (mask & TaskScheduler::SOCKET_EXCEPTION)) {
            // An exception without a pending socket error is still a failed connect.
            if (err == 0)
                err = ECONNREFUSED;
            c->_Fail(-err, std::string("Connection to server failed: ") + strerror(err));
            return;
        }
        // Still in progress: wait for the socket to become writable.
        if (!(mask & TaskScheduler::SOCKET_WRITABLE))
            return;
        c->_OnConnected();
    }
    // Connecting may have failed the client or closed it through a handler.
    if (!*alive || c->m_socket < 0)
        return;
    if (mask & TaskScheduler::SOCKET_WRITABLE && c->m_connected)
        c->_Flush();
    if (mask & (TaskScheduler::SOCKET_READABLE | TaskScheduler::SOCKET_EXCEPTION))
        c->_OnReadable();
}

void RTSPClient::_OnConnected() {
    m_connecting = false;
    m_connected = true;
    // Sends what was queued while connecting.
    _Flush();
}

void RTSPClient::_OnReadable() {
    if (m_connecting)
        return;
    std::shared_ptr<RTSPClient*> alive = m_self;
    size_t old = m_in.size();
    // The buffer grows by a full chunk before recv and shrinks to the bytes received afterwards.
    m_in.resize(old + kReadChunk);
    ssize_t n = ::recv(m_socket, m_in.data() + old, kReadChunk, MSG_DONTWAIT);
    if (n <= 0) {
        m_in.resize(old);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // A read of zero bytes means the server closed the stream, reported as ECONNRESET.
        int err = n == 0 ? ECONNRESET : errno;
        _Fail(-err, n == 0 ? "The server closed the connection" : std::string("recv() failed: ") + strerror(err));
        return;
    }
    m_bytesReceived += static_cast<uint64_t>(n);
    m_in.resize(old + static_cast<size_t>(n));
    _Dispatch();
}

bool RTSPClient::_Dispatch() {
    std::shared_ptr<RTSPClient*> alive = m_self;
    // Parsed bytes are erased once at the end rather than per item.
    size_t pos = 0;
    // A handler below may have closed the client: it is looked at only while alive.
    while (*alive && pos < m_in.size() && m_socket >= 0) {
        size_t consumed = 0;
        rtspwire::StreamItem item;
        rtspwire::ParseResult r = rtspwire::ParseStreamItem(m_in.data() + pos, m_in.size() - pos, item, consumed);
        if (r == rtspwire::ParseResult::NeedMore)
            break;
        if (r == rtspwire::ParseResult::Error) {
            // A malformed stream fails the whole connection and every pending request.
            _Fail(-EPROTO, "Malformed answer from the server");
            return *alive != nullptr;
        }
        if (item.interleaved) {
            // Copy out: a handler below may close the client and its buffer with it.
            std::vector<uint8_t> payload(m_in.begin() + static_cast<long>(pos + item.payloadOffset),
                                         m_in.begin() + static_cast<long>(pos + item.payloadOffset + item.payloadLength));
            pos += consumed;
            _HandleInterleaved(item.channel, payload.data(), payload.size());
            continue;
        }
        pos += consumed;
        const rtspwire::Message& m = item.message;
        if (!m.isResponse) {
            // Requests from the server (GET_PARAMETER, ANNOUNCE ...) are not served.
            std::string reply = "RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(m.CSeq() < 0 ? 0 : m.CSeq()) +
                                "\r\n\r\n";
            _Write(reply);
            continue;
        }
        // False means the client was destroyed: its members, m_in included, must not be touched.
        if (!_HandleResponse(m))
            return false;
    }
    // _Fail clears m_in, which can leave pos past its end; the check keeps the erase in range.
    if (*alive && pos > 0 && pos <= m_in.size())
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(pos));
    return *alive != nullptr;
}

void RTSPClient::_HandleInterleaved(uint8_t channel, const uint8_t* data, size_t length) {
    auto it = m_channels.find(channel);
    // Entries hold weak references, so packets for a subsession that is gone are dropped too.
    if (it == m_channels.end())
        return;  // a channel we did not set up
    std::shared_ptr<MediaSubsession*> sub = it->second.lock();
    if (!sub || !*sub)
        return;
    MediaSubsession* s = *sub;
    // The RTP channel is tried first, then the RTCP channel.
    if (channel == s->m_rtpChannel && s->rtpSource())
        s->rtpSource()->handleInterleavedPacket(data, length);
    else if (channel == s->m_rtcpChannel && s->rtcpInstance())
        s->rtcpInstance()->handleInterleavedPacket(data, length);
}

bool RTSPClient::_HandleResponse(const rtspwire::Message& m) {
    long cseq = m.CSeq();
    // A negative or unknown CSeq matches nothing.
    auto it = cseq >= 0 ? m_pending.find(static_cast<unsigned>(cseq)) : m_pending.end();
    if (it == m_pending.end())
        return true;  // not ours, or answered already
    Request req = std::move(it->second);
    // Erased before any handler runs, so a second answer with the same CSeq is ignored.
    m_pending.erase(it);
    // Held from here: a handler the request's retry calls may close the client.
    std::shared_ptr<RTSPClient*> alive = m_self;
    if (_RetryWithLogin(m, req))
        return *alive != nullptr;
    // Non-2xx answers reach the handler with the status code as result code; 2xx ones give 0
    // unless SETUP reports an error.
    if (m.statusCode < 200 || m.statusCode >= 300)
        return _Answer(req.handler, m.statusCode, std::to_string(m.statusCode) + " " + m.reason);

    std::string result;
    int code = 0;
    if (req.method == "DESCRIBE")
        result = _OnDescribeResponse(m);
    else if (req.method == "SETUP")
        code = _OnSetupResponse(m, req, result);
    else if (req.method == "PLAY")
        _OnPlayResponse(m, req);
    else if (req.method == "TEARDOWN")
        m_sessionId.clear();
    return _Answer(req.handler, code, result);
}

bool RTSPClient::_Answer(responseHandler* handler, int code, const std::string& text) {
    std::shared_ptr<RTSPClient*> alive = m_self;
    // The result message is set even when there is no handler.
    envir().setResultMsg(text.c_str());
    if (handler)
        handler(this, code, text.c_str());
    return *alive != nullptr;
}

bool RTSPClient::_RetryWithLogin(const rtspwire::Message& m, Request& req) {
    // At most two tries with credentials, and only when a user name is known.
    if (m.statusCode != 401 || m_username.empty() || req.authAttempts >= kMaxAuthAttempts)
        return false;
    // Prefer Digest: Basic would send the password in the clear.
    rtspwire::AuthChallenge best, c;
    for (const std::string* v : m.Headers("WWW-Authenticate"))
        if (rtspwire::ParseAuthChallenge(*v, c) &&
            (best.scheme == rtspwire::AuthChallenge::None || c.scheme == rtspwire::AuthChallenge::Digest))
            best = c;
    // A new nonce or scheme means the last credentials were computed for a challenge the server no
    // longer uses.
    bool nonceChanged = best.nonce != m_challenge.nonce || best.scheme != m_challenge.scheme;
    // The first 401 is always retried; a second only when the challenge changed or is marked
    // stale, so repeated refusals end at the handler.
    if (best.scheme == rtspwire::AuthChallenge::None || !(req.authAttempts == 0 || nonceChanged || best.stale))
        return false;
    m_challenge = best;
    m_nonceCount = 0;
    ++req.authAttempts;
    // _Send gives the retry a new CSeq and a new deadline.
    _Send(std::move(req), nullptr);
    return true;
}

std::string RTSPClient::_OnDescribeResponse(const rtspwire::Message& m) {
    const std::string* base = m.Header("Content-Base");
    if (!base)
        base = m.Header("Content-Location");
    // Later control URLs resolve against this base; an over-long value is ignored.
    if (base && !base->empty() && base->size() <= rtspwire::kMaxUrlLength)
        m_baseUrl = *base;
    // The body, normally SDP, is the handler's result text.
    return m.body;
}

int RTSPClient::_OnSetupResponse(const rtspwire::Message& m, const Request& req, std::string& result) {
    std::shared_ptr<MediaSubsession*> subRef = req.subsession.lock();
    MediaSubsession* sub = subRef ? *subRef : nullptr;
    rtspwire::SessionHeader session;
    const std::string* sh = m.Header("Session");
    rtspwire::Transport t;
    const std::string* th = m.Header("Transport");
    // The headers are checked even when the subsession is gone, so a bad answer is still reported.
    if (!sh || !rtspwire::ParseSession(*sh, session) || !th || !rtspwire::ParseTransport(*th, t)) {
        result = "Missing or bad Session or Transport header in the SETUP answer";
        return -EPROTO;
    }
    if (!sub)
        return 0;
    // The first SETUP sets the client's session and its timeout; later ones only set their
    // subsession's id.
    if (m_sessionId.empty()) {
        m_sessionId = session.id;
        m_sessionTimeout = session.timeoutSeconds;
    }
    sub->m_sessionId = session.id;
    // Kept so _Fail can end this subsession's source when the connection drops.
    m_setUp.push_back(sub->m_alive);
    // UDP only when neither the server's transport nor the request asked for TCP.
    if (!t.overTcp && !req.usingTcp) {
        _UseServerPorts(*sub, t);
        return 0;
    }
    if (t.interleavedRtp < 0) {
        result = "No interleaved channels in the SETUP answer";
        return -EPROTO;
    }
    _UseInterleaved(*sub, t);
    return 0;
}

void RTSPClient::_UseInterleaved(MediaSubsession& sub, const rtspwire::Transport& t) {
    sub.m_rtpChannel = t.interleavedRtp;
    // Without an explicit RTCP channel, the RTP channel plus one is used; above 255 there is none.
    sub.m_rtcpChannel = t.interleavedRtcp >= 0 ? t.interleavedRtcp : t.interleavedRtp + 1;
    if (sub.m_rtcpChannel > 255)
        sub.m_rtcpChannel = -1;
    m_channels[static_cast<uint8_t>(sub.m_rtpChannel)] = sub.m_alive;
    if (sub.m_rtcpChannel >= 0)
        m_channels[static_cast<uint8_t>(sub.m_rtcpChannel)] = sub.m_alive;
    if (sub.rtpSource())
        sub.rtpSource()->switchToInterleaved();
    if (sub.rtcpInstance()) {
        std::weak_ptr<RTSPClient*> weak = m_self;
        int ch = sub.m_rtcpChannel;
        sub.rtcpInstance()->switchToInterleaved([weak, ch](const uint8_t* d, size_t n) {
            std::shared_ptr<RTSPClient*> c = weak.lock();
            // The writer holds a weak reference, so it returns false once the client is destroyed.
            return c && *c && ch >= 0 && (*c)->_WriteInterleaved(static_cast<uint8_t>(ch), d, n);
        });
    }
}

void RTSPClient::_UseServerPorts(MediaSubsession& sub, const rtspwire::Transport& t) {
    sockaddr_storage a = m_serverAddress;
    // The RTP source gets the server's address to filter senders by host.
    if (t.serverRtpPort > 0 && sub.rtpSource())
        sub.rtpSource()->setServerAddress(a, m_serverAddressLength);
    if (t.serverRtcpPort > 0 && sub.rtcpInstance()) {
        // The RTCP copy takes the server's RTCP port.
        if (a.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(t.serverRtcpPort));
        else
            reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(t.serverRtcpPort));
        sub.rtcpInstance()->setServerAddress(a, m_serverAddressLength);
    }
}

void RTSPClient::_OnPlayResponse(const rtspwire::Message& m, const Request& req) {
    std::shared_ptr<MediaSession*> sesRef = req.session.lock();
    MediaSession* session = sesRef ? *sesRef : nullptr;
    if (!session)
        return;
    double start, end;
    // The play range is recorded only when the Range header parses as npt.
    if (const std::string* range = m.Header("Range"); range && rtspwire::ParseRangeNpt(*range, start, end)) {
        session->m_hasPlayRange = true;
        session->m_playStart = start;
        session->m_playEnd = end;
    }
    std::vector<rtspwire::RtpInfoEntry> info;
    const std::string* ri = m.Header("RTP-Info");
    if (!ri || !rtspwire::ParseRtpInfo(*ri, info))
        return;
    for (MediaSubsession* sub : session->subsessions()) {
        std::string url = _SubsessionUrl(*sub);
        for (const rtspwire::RtpInfoEntry& e : info) {
            // The first entry with an RTP time whose URL matches is taken for each subsession.
            if (!e.hasRtpTime || !UrlMatches(e.url, url, sub->controlPath()))
                continue;
            sub->m_hasRtpInfo = true;
            sub->m_rtpInfoTime = e.rtpTime;
            sub->m_rtpInfoSeq = e.seq;
            break;
        }
    }
}

void RTSPClient::_Fail(int code, const std::string& text) {
    std::shared_ptr<RTSPClient*> alive = m_self;
    // Closing first means a handler that sends a request starts a new connection.
    _CloseSocket();
    envir().setResultMsg(text.c_str());
    // The session ends with its connection: sources fed over it (interleaved) have ended, and so have
    // those over UDP, which a server drops with the connection or soon after.
    m_channels.clear();
    std::vector<std::weak_ptr<MediaSubsession*>> setUp;
    // Swapped out, so handlers that send requests or set up again fill fresh containers.
    setUp.swap(m_setUp);
    for (const std::weak_ptr<MediaSubsession*>& weak : setUp) {
        std::shared_ptr<MediaSubsession*> sub = weak.lock();
        if (sub && *sub && (*sub)->rtpSource())
            (*sub)->rtpSource()->markEnded();
    }
    std::map<unsigned, Request> pending;
    pending.swap(m_pending);
    // Pending requests are answered in CSeq order with the failure code, stopping if a handler
    // destroys the client.
    for (auto& [cseq, req] : pending) {
        if (req.handler)
            req.handler(this, code, text.c_str());
        if (!*alive)
            return;
    }
}

void RTSPClient::_Tick(void* self) {
    RTSPClient* c = static_cast<RTSPClient*>(self);
    std::shared_ptr<RTSPClient*> alive = c->m_self;
    uint64_t now = plat::MonotonicUs();
    // A handler may send requests, fail the connection or close the client: every expired request is
    // looked up afresh, and the client is left alone once closed.
    std::vector<unsigned> expired;
    // Expired CSeqs are collected before any handler runs, since handlers may change m_pending.
    for (const auto& [cseq, req] : c->m_pending)
        if (req.deadlineUs && now > req.deadlineUs)
            expired.push_back(cseq);
    for (unsigned cseq : expired) {
        auto it = c->m_pending.find(cseq);
        if (it == c->m_pending.end())
            continue;
        Request req = std::move(it->second);
        c->m_pending.erase(it);
        if (req.handler)
            req.handler(c, -ETIMEDOUT, "No answer from the server in time");
        if (!*alive)
            return;
    }
    // A look-up that no request waits for any more holds up the others of the loop's resolver for nothing;
    // the text of the requests that timed out goes with it, or the next connect would send it.
    if (c->m_lookup != 0 && c->m_pending.empty())
        c->_CloseSocket();
    // A session the server would let expire is kept alive with OPTIONS.
    if (!c->m_sessionId.empty() && c->m_connected && c->m_sessionTimeout > 0 &&
        now - c->m_lastKeepAliveUs > c->m_sessionTimeout * 1000000ull / 2) {
        // The first pass only starts the clock and sends nothing.
        if (c->m_lastKeepAliveUs != 0) {
            Request r;
            r.method = "OPTIONS";
            r.url = c->m_baseUrl;
            c->_Send(std::move(r), nullptr);
        }
        c->m_lastKeepAliveUs = now;
    }
    // A request sent above has already scheduled the next tick. Requests wait for a name look-up too.
    if ((c->m_socket >= 0 || c->m_lookup != 0) && (!c->m_pending.empty() || !c->m_sessionId.empty()))
        c->m_tickTask.scheduleIfIdle(kTickUs, &RTSPClient::_Tick, c);
}

std::string RTSPClient::_SessionUrl(const MediaSession& session) const {
    return rtspwire::ResolveControlUrl(m_baseUrl, session.controlPath());
}

std::string RTSPClient::_SubsessionUrl(const MediaSubsession& subsession) const {
    const char* control = subsession.controlPath();
    // An empty or "*" control path falls back to the session URL.
    if (!control || !*control || strcmp(control, "*") == 0)
        return _SessionUrl(subsession.parentSession());
    return rtspwire::ResolveControlUrl(m_baseUrl, control);
}

// OPTIONS and DESCRIBE go to the base URL, which a DESCRIBE answer may replace.
unsigned RTSPClient::sendOptionsCommand(responseHandler* handler, Authenticator* authenticator) {
    Request r;
    r.method = "OPTIONS";
    r.url = m_baseUrl;
    r.handler = handler;
    return _Send(std::move(r), authenticator);
}

unsigned RTSPClient::sendDescribeCommand(responseHandler* handler, Authenticator* authenticator) {
    Request r;
    r.method = "DESCRIBE";
    r.url = m_baseUrl;
    r.extraHeaders = "Accept: application/sdp\r\n";
    r.handler = handler;
    return _Send(std::move(r), authenticator);
}

unsigned RTSPClient::sendSetupCommand(MediaSubsession& subsession, responseHandler* handler, bool,
                                      bool streamUsingTCP, bool, Authenticator* authenticator) {
    Request r;
    r.method = "SETUP";
    r.url = _SubsessionUrl(subsession);
    r.handler = handler;
    r.subsession = subsession.m_alive;
    r.usingTcp = streamUsingTCP;
    // TCP takes the next pair of channels: 0-1 for the first SETUP, then 2-3, and so on; past 254
    // the request is refused without being sent.
    if (streamUsingTCP) {
        if (m_nextChannel > 254) {
            if (handler)
                handler(this, -ENOSPC, "No interleaved channels left");
            return 0;
        }
        r.extraHeaders = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(m_nextChannel) + "-" +
                         std::to_string(m_nextChannel + 1) + "\r\n";
        m_nextChannel += 2;
    } else {
        // UDP asks for the subsession's client port and the one after it for RTCP.
        unsigned port = subsession.clientPortNum();
        r.extraHeaders = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                         std::to_string(port + 1) + "\r\n";
    }
    return _Send(std::move(r), authenticator);
}

unsigned RTSPClient::sendPlayCommand(MediaSession& session, responseHandler* handler, double start, double end,
                                     float scale, Authenticator* authenticator) {
    Request r;
    r.method = "PLAY";
    r.url = _SessionUrl(session);
    r.handler = handler;
    r.session = session.m_alive;
    // The end is sent only when it lies after the start, so start 0 and end 0 give "npt=0.000-".
    r.extraHeaders = "Range: npt=" + FormatNpt(start) + "-" + (end > start ? FormatNpt(end) : "") + "\r\n";
    // Scale is added only when it differs from 1.
    if (scale != 1.0f) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%f", static_cast<double>(scale));
        r.extraHeaders += std::string("Scale: ") + buf + "\r\n";
    }
    return _Send(std::move(r), authenticator);
}

unsigned RTSPClient::sendPlayCommand(MediaSession& session, responseHandler* handler, const char* absStartTime,
                                     const char* absEndTime, float scale, Authenticator* authenticator) {
    Request r;
    r.method = "PLAY";
    r.url = _SessionUrl(session);
    r.handler = handler;
    r.session = session.m_alive;
    std::string range = std::string("clock=") + (absStartTime ? absStartTime : "") + "-" + (absEndTime ? absEndTime : "");
    // Line breaks are replaced by spaces, so the caller's strings cannot add header lines.
    for (char& ch : range)
        if (ch == '\r' || ch == '\n')
            ch = ' ';
    r.extraHeaders = "Range: " + range + "\r\n";
    if (scale != 1.0f) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%f", static_cast<double>(scale));
        r.extraHeaders += std::string("Scale: ") + buf + "\r\n";
    }
    return _Send(std::move(r), authenticator);
}

// The session id is cleared only when the server answers with success.
unsigned RTSPClient::sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                         Authenticator* authenticator) {
    Request r;
    r.method = "TEARDOWN";
    r.url = _SessionUrl(session);
    r.handler = handler;
    r.session = session.m_alive;
    return _Send(std::move(r), authenticator);
}
