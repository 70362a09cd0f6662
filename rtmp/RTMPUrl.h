#pragma once
// The addressing record of one RTMP connection. The client side fills it from an "rtmp://" URL and builds
// its connect command from it; the server side fills it from the object of the "connect" command it
// receives and looks query arguments of the application name up in it.
//
// Each text is held at its size; a value over its limit below is cut, whether it comes from a URL, the
// application or a peer's connect command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NW/NWMemPool.h"
#include "rtmpmsg/AMF.h"

namespace RTMP {

class RTMPUrl {
public:
    // Limits of the texts: each keeps at most its limit - 1 bytes, and a longer value is cut to that.
    static constexpr std::size_t kAppSize = 260;
    static constexpr std::size_t kFlashVerSize = 32;
    static constexpr std::size_t kUrlSize = 1024;  // swfUrl, tcUrl and pageUrl
    static constexpr std::size_t kHostSize = 260;
    static constexpr std::size_t kStreamNameSize = 1024;
    // Longest authority ("host:port") and port text accepted from a URL.
    static constexpr std::size_t kMaxHostLength = 255;
    static constexpr std::size_t kMaxPortLength = 5;
    static constexpr uint16_t kDefaultPort = 1935;

    enum Scheme : int32_t {
        SCHEME_NONE = -1,
        SCHEME_RTMP = 0,
        SCHEME_RTMPT = 1,
        SCHEME_RTMPS = 2,
        SCHEME_RTMPE = 3,
        SCHEME_RTMPTE = 4,
        SCHEME_RTMFP = 5,
    };

    // One query argument of the application name; value is null for a key without "=".
    struct QueryArgPairS {
        const char* key;
        const char* value;
    };

    RTMPUrl();
    RTMPUrl(const RTMPUrl&) = delete;
    RTMPUrl& operator=(const RTMPUrl&) = delete;
    ~RTMPUrl();

    // Fills scheme, host, port, application and stream name from url; false only without "://" or
    // without anything after it. A login ("user:password@") before the host is taken out: it is
    // neither the host nor part of the tcUrl sent upstream.
    bool ParseUrl(const char* url);
    // Whether the last ParseUrl found a host and a usable port (an empty host, an over-long authority
    // or a port out of 1..65535 leave the values parsed before, which nobody asked to connect to).
    bool HasAddress() const { return m_hasAddress; }
    // The URL as it may be shown or logged: a login becomes "***@" and every query value "***".
    static std::string ShownUrl(const char* url);
    // A stream or application name as it may be shown or logged: every query value "***"
    // ("cam?token=***"); the rest as it is.
    static std::string ShownName(const char* name);
    // Stream name from the part of a URL after the application ("mp4:"/"mp3:" prefixes, ".flv" dropped).
    bool SetStreamName(const char* text);
    // Cuts the application name at "?" and appends the "&"-separated pairs after it.
    bool ParseQuery();
    // The value of the first pair whose key matches, or null (also for a key without value).
    const char* GetQueryArg(const char* key, bool caseSensitive) const;
    // Server side: takes the connect parameters from the command object; false when it is not an
    // anonymous AMF0 object (typed objects, arrays and AMF3 objects are refused, as the command's
    // property look-up refuses them).
    bool ReadConnectObject(const AMF::AMFVarPtr& object);
    // Attaches the two values the client connection sends with its connect (connect data, extra
    // arguments); they replace the ones held before.
    void SetHandlers(const AMF::AMFVarPtr& first, const AMF::AMFVarPtr& second);
    const AMF::AMFVarPtr& GetFirstHandler() const { return m_handlers[0]; }
    const AMF::AMFVarPtr& GetSecondHandler() const { return m_handlers[1]; }
    // Takes the attached values out (the connect command consumes them).
    AMF::AMFVarPtr TakeFirstHandler();
    AMF::AMFVarPtr TakeSecondHandler();

    // A text read stays valid until the record next changes.
    const char* GetApp() const { return m_app.c_str(); }
    const char* GetFlashVer() const { return m_flashVer.c_str(); }
    // A record nobody filled has 1023 random letters and digits for a SWF URL and their checksum for a
    // secure id, drawn when first read (a server connection replaces both before anyone reads them).
    const char* GetSwfUrl() const {
        DrawDefaultSwfUrl();
        return m_swfUrl.c_str();
    }
    const char* GetTcUrl() const { return m_tcUrl.c_str(); }
    const char* GetPageUrl() const { return m_pageUrl.c_str(); }
    const char* GetHost() const { return m_host.c_str(); }
    const char* GetStreamName() const { return m_streamName.c_str(); }
    bool GetFpad() const { return m_fpad != 0; }
    int32_t GetCapabilities() const { return m_capabilities; }
    int32_t GetAudioCodecs() const { return m_audioCodecs; }
    int32_t GetVideoCodecs() const { return m_videoCodecs; }
    int32_t GetVideoFunction() const { return m_videoFunction; }
    int32_t GetObjectEncoding() const { return m_objectEncoding; }
    uint16_t GetSecureId() const {
        DrawDefaultSwfUrl();
        return m_secureId;
    }
    int32_t GetScheme() const { return m_scheme; }
    uint16_t GetPort() const { return m_port; }
    std::size_t GetQueryCount() const { return m_query.size(); }
    const QueryArgPairS& GetQueryPair(std::size_t index) const { return m_query[index]; }

    void SetApp(const char* text);
    void SetFlashVer(const char* text);
    void SetTcUrl(const char* text);
    void SetPageUrl(const char* text);
    void SetFpad(bool fpad) { m_fpad = fpad ? 1 : 0; }
    void SetCapabilities(int32_t value) { m_capabilities = value; }
    void SetAudioCodecs(int32_t value) { m_audioCodecs = value; }
    void SetVideoCodecs(int32_t value) { m_videoCodecs = value; }
    void SetVideoFunction(int32_t value) { m_videoFunction = value; }
    void SetObjectEncoding(int32_t value) { m_objectEncoding = value; }

    // The Internet checksum of bytes (one's-complement sum of big-endian words, complemented).
    static uint16_t Checksum(const void* bytes, std::size_t length);

private:
    // Appends text from query on (its "?" and what follows) with every value "***".
    static void AppendShownQuery(const std::string& text, std::size_t query, std::string* shown);
    void ClearQuery();
    void DrawDefaultSwfUrl() const {
        if (m_swfUrlPending)
            DrawSwfUrl();
    }
    void DrawSwfUrl() const;

    // A connection carries one record: its texts are held at their size, not at their limits.
    std::string m_app;
    std::string m_flashVer;
    mutable std::string m_swfUrl;
    std::string m_tcUrl;
    std::string m_pageUrl;
    std::string m_host;
    std::string m_streamName;
    int32_t m_capabilities;
    int32_t m_audioCodecs;
    int32_t m_videoCodecs;
    int32_t m_videoFunction;
    int32_t m_objectEncoding;
    int32_t m_scheme;
    mutable uint16_t m_secureId;
    uint16_t m_port;
    uint8_t m_fpad;
    mutable bool m_swfUrlPending;
    bool m_hasAddress = false;
    AMF::AMFVarPtr m_handlers[2];
    std::vector<QueryArgPairS> m_query;
    NW::StackMemPool m_pool;  // the texts of the query pairs
};

}  // namespace RTMP
