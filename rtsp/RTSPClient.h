#pragma once
// An RTSP client on the event loop: one TCP connection to the server, requests answered through
// response handlers, RTP and RTCP interleaved on the same connection when asked, and Basic or Digest
// login (from the URL's user:password or an Authenticator) with one retry after a 401.
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostResolver.h"
#include "rtsp/Media.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPMessage.h"

class Authenticator {
public:
    Authenticator() = default;
    Authenticator(const char* username, const char* password)
        : m_username(username ? username : ""), m_password(password ? password : "") {}
    const char* username() const { return m_username.c_str(); }
    const char* password() const { return m_password.c_str(); }
    void setUsernameAndPassword(const char* username, const char* password) {
        m_username = username ? username : "";
        m_password = password ? password : "";
    }
    bool empty() const { return m_username.empty(); }

private:
    std::string m_username, m_password;
};

class RTSPClient : public Medium {
public:
    // resultCode 0: success, resultString is the answer's body (the session description of DESCRIBE).
    // resultCode > 0: the server's status code, resultString its status line text.
    // resultCode < 0: a network or protocol failure (minus an errno value, or kHostNotFound when the
    // server's name does not resolve) with its text.
    // The text belongs to the client and lasts for the call. The handler may close the client.
    typedef void(responseHandler)(RTSPClient* rtspClient, int resultCode, const char* resultString);
    static constexpr int kHostNotFound = -100000;  // below every minus errno value

    static constexpr size_t kMaxOutputBytes = 1024 * 1024;  // requests and interleaved RTCP waiting to go
    static constexpr unsigned kDefaultResponseTimeoutSeconds = 20;

    static RTSPClient* createNew(UsageEnvironment& env, const char* rtspURL, int verbosityLevel = 0,
                                 const char* applicationName = nullptr, unsigned short tunnelOverHTTPPortNum = 0,
                                 int socketNumToServer = -1);
    ~RTSPClient() override;

    // Each send returns the request's CSeq (0 when it could not even be queued; the handler was then
    // called already).
    unsigned sendOptionsCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    unsigned sendDescribeCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    unsigned sendSetupCommand(MediaSubsession& subsession, responseHandler* handler, bool streamOutgoing = false,
                              bool streamUsingTCP = false, bool forceMulticastOnUnspecified = false,
                              Authenticator* authenticator = nullptr);
    unsigned sendPlayCommand(MediaSession& session, responseHandler* handler, double start = 0.0f,
                             double end = -1.0f, float scale = 1.0f, Authenticator* authenticator = nullptr);
    unsigned sendPlayCommand(MediaSession& session, responseHandler* handler, const char* absStartTime,
                             const char* absEndTime = nullptr, float scale = 1.0f,
                             Authenticator* authenticator = nullptr);
    unsigned sendTeardownCommand(MediaSession& session, responseHandler* handler,
                                 Authenticator* authenticator = nullptr);

    void setUserAgentString(const char* userAgentName) { m_userAgent = userAgentName ? userAgentName : ""; }
    // The URL requests go to until a DESCRIBE answer names another base; its user:password log in.
    void setBaseURL(const char* url);
    const char* url() const { return m_baseUrl.c_str(); }
    unsigned sessionTimeoutParameter() const { return m_sessionTimeout; }
    void setResponseTimeout(unsigned seconds) { m_responseTimeoutSeconds = seconds; }
    // Frames and bytes seen on the connection, for statistics.
    uint64_t bytesReceived() const { return m_bytesReceived; }
    uint64_t bytesSent() const { return m_bytesSent; }

protected:
    RTSPClient(UsageEnvironment& env, const char* rtspURL, int verbosityLevel, const char* applicationName,
               unsigned short tunnelOverHTTPPortNum, int socketNumToServer);

private:
    struct Request {
        unsigned cseq = 0;
        std::string method, url;
        std::string extraHeaders;
        responseHandler* handler = nullptr;
        std::weak_ptr<MediaSubsession*> subsession;
        std::weak_ptr<MediaSession*> session;
        bool usingTcp = false;
        unsigned authAttempts = 0;
        uint64_t deadlineUs = 0;
    };

    unsigned _Send(Request r, Authenticator* authenticator);
    void _Write(const std::string& text);
    bool _WriteInterleaved(uint8_t channel, const uint8_t* data, size_t length);
    // Connects to an address literal at once, or starts looking the name up (the connect follows
    // the answer). False, with the failure, when neither could be started.
    bool _Connect(int& code, std::string& error);
    bool _Open(const sockaddr* address, socklen_t length, int& code, std::string& error);
    void _OnResolved(const plat::HostLookupResult& result);
    void _Flush();
    void _UpdateHandling();
    static void _Io(void* self, int mask);
    void _OnReadable();
    void _OnConnected();
    bool _Dispatch();  // false when this client was closed by a handler
    bool _HandleResponse(const rtspwire::Message& m);  // false when this client was closed by a handler
    // The request's result to the environment and its handler; false when the handler closed this client.
    bool _Answer(responseHandler* handler, int code, const std::string& text);
    // Sends req again (taking it) with a login when a 401 asks for one it can still answer; false,
    // req left as it was, otherwise.
    bool _RetryWithLogin(const rtspwire::Message& m, Request& req);
    // What a successful answer does for each method: the result text (the session description of
    // DESCRIBE), and for SETUP the result code.
    std::string _OnDescribeResponse(const rtspwire::Message& m);
    int _OnSetupResponse(const rtspwire::Message& m, const Request& req, std::string& result);
    void _OnPlayResponse(const rtspwire::Message& m, const Request& req);
    // The subsession's media over this connection's channels, or over UDP to the server's ports.
    void _UseInterleaved(MediaSubsession& sub, const rtspwire::Transport& t);
    void _UseServerPorts(MediaSubsession& sub, const rtspwire::Transport& t);
    void _HandleInterleaved(uint8_t channel, const uint8_t* data, size_t length);
    void _Fail(int code, const std::string& text);  // fails every pending request and drops the connection
    void _CloseSocket();
    static void _Tick(void* self);
    std::string _SessionUrl(const MediaSession& session) const;
    std::string _SubsessionUrl(const MediaSubsession& subsession) const;
    std::string _Authorization(const std::string& method, const std::string& uri);

    std::string m_baseUrl;
    rtspwire::Url m_url;
    std::string m_userAgent;
    std::string m_username, m_password;
    rtspwire::AuthChallenge m_challenge;
    uint32_t m_nonceCount = 0;

    int m_socket = -1;
    uint64_t m_lookup = 0;  // the server's name being looked up (the environment's look-up id)
    bool m_connected = false;
    bool m_connecting = false;
    sockaddr_storage m_serverAddress{};
    socklen_t m_serverAddressLength = 0;
    std::string m_out;
    std::vector<uint8_t> m_in;
    unsigned m_nextCSeq = 1;
    std::map<unsigned, Request> m_pending;
    std::string m_sessionId;
    unsigned m_sessionTimeout = 0;
    uint64_t m_lastKeepAliveUs = 0;
    unsigned m_responseTimeoutSeconds = kDefaultResponseTimeoutSeconds;
    OwnedTask m_tickTask;  // time-outs and keep-alives, while requests wait or a session is open
    int m_nextChannel = 0;
    // Interleaved channel -> subsession (RTP even, RTCP odd); the session may be closed before us.
    std::map<uint8_t, std::weak_ptr<MediaSubsession*>> m_channels;
    // Every subsession set up on this connection, whatever its transport: they end when it fails.
    std::vector<std::weak_ptr<MediaSubsession*>> m_setUp;
    std::shared_ptr<RTSPClient*> m_self;  // cleared when closed, so handlers and writers can tell
    uint64_t m_bytesReceived = 0, m_bytesSent = 0;
};
