#pragma once
// A session description (SDP) made into a MediaSession and its MediaSubsessions: what each stream is
// (medium, codec, clock, fmtp parameters), where it is controlled (control URLs) and what range it
// covers; initiate() opens a subsession's receiving side (an RTP source and its RTCP instance).
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/Media.h"
#include "rtsp/RTPSource.h"

namespace sdpwire {

constexpr size_t kMaxSdpLength = 256 * 1024;
constexpr size_t kMaxSdpLineLength = 8192;
constexpr size_t kMaxMediaCount = 16;
constexpr size_t kMaxAttributesPerMedia = 64;

struct Media {
    std::string medium;      // "video", "audio", ...
    uint16_t port = 0;
    std::string protocol;    // "RTP/AVP"
    int payloadFormat = -1;  // the first format of the m= line
    std::string codec;       // upper case, from rtpmap or the static table
    unsigned clockRate = 0;
    unsigned channels = 1;
    std::string control;
    std::map<std::string, std::string> fmtp;  // keys in lower case
    bool hasRange = false;
    double rangeStart = 0, rangeEnd = -1;
    std::string connectionAddress;
};

struct Session {
    std::string name;
    std::string control;
    std::string connectionAddress;
    bool hasRange = false;
    double rangeStart = 0, rangeEnd = -1;
    std::string absStart, absEnd;  // from a clock= range
    std::vector<Media> media;
};

// False (with a reason) when the text is over the limits or has no v= line; unknown lines are skipped.
bool ParseSdp(const std::string& text, Session& out, std::string& error);

}  // namespace sdpwire

class MediaSession;

class MediaSubsession {
public:
    ~MediaSubsession();

    MediaSession& parentSession() const { return m_parent; }
    const char* mediumName() const { return m_sdp.medium.c_str(); }
    const char* codecName() const { return m_sdp.codec.c_str(); }
    const char* protocolName() const { return "RTP"; }
    const char* controlPath() const { return m_sdp.control.c_str(); }
    unsigned char rtpPayloadFormat() const { return static_cast<unsigned char>(m_sdp.payloadFormat); }
    unsigned rtpTimestampFrequency() const { return m_sdp.clockRate; }
    unsigned numChannels() const { return m_sdp.channels; }
    // An fmtp parameter ("" when absent); names are matched without regard to case.
    const char* attrVal_str(const char* name) const;
    unsigned attrVal_unsigned(const char* name) const;
    const char* fmtp_spropparametersets() const { return attrVal_str("sprop-parameter-sets"); }
    const char* fmtp_config() const { return attrVal_str("config"); }

    // Opens the receiving side on a pair of UDP ports (even RTP port, RTCP on the next). False with the
    // reason in the environment's result message.
    bool initiate(int useSpecialRTPoffset = -1);
    void deInitiate();
    unsigned short clientPortNum() const { return m_clientPort; }
    FramedSource* readSource() const { return m_rtpSource; }
    RTPSource* rtpSource() const { return m_rtpSource; }
    RTCPInstance* rtcpInstance() const { return m_rtcp; }

    // The range the PLAY answer gave, else the description's.
    double playStartTime() const;
    double playEndTime() const;
    // Normal play time of the frame with this presentation time: the play start plus the RTP time since
    // the RTP-Info of PLAY (or, without one, since the first frame). Available from the first frame on,
    // with or without a sender report.
    double getNormalPlayTime(const timeval& presentationTime) const;

    const char* sessionId() const { return m_sessionId.c_str(); }
    const char* controlUrl() const { return m_controlUrl.c_str(); }

    MediaSink* sink = nullptr;
    void* miscPtr = nullptr;

    // Filled in by the RTSP client.
    std::string m_sessionId;
    std::string m_controlUrl;
    int m_rtpChannel = -1, m_rtcpChannel = -1;  // interleaved channels once set up over TCP
    bool m_hasRtpInfo = false;
    uint32_t m_rtpInfoTime = 0;
    uint16_t m_rtpInfoSeq = 0;
    bool m_hasPlayRange = false;
    double m_playStart = 0, m_playEnd = -1;
    // Points at this subsession until it is deleted, for those that may outlive it.
    std::shared_ptr<MediaSubsession*> m_alive = std::make_shared<MediaSubsession*>(this);

private:
    friend class MediaSession;
    MediaSubsession(MediaSession& parent, const sdpwire::Media& sdp) : m_parent(parent), m_sdp(sdp) {}

    MediaSession& m_parent;
    sdpwire::Media m_sdp;
    unsigned short m_clientPort = 0;
    RTPSource* m_rtpSource = nullptr;
    RTCPInstance* m_rtcp = nullptr;
};

class MediaSession : public Medium {
public:
    // Null, with the reason in the environment's result message, when the description cannot be read.
    static MediaSession* createNew(UsageEnvironment& env, const char* sdpDescription);
    ~MediaSession() override;

    bool hasSubsessions() const { return !m_subsessions.empty(); }
    const std::vector<MediaSubsession*>& subsessions() const { return m_subsessions; }
    double playStartTime() const;
    double playEndTime() const;
    const char* absStartTime() const { return m_sdp.absStart.empty() ? nullptr : m_sdp.absStart.c_str(); }
    const char* absEndTime() const { return m_sdp.absEnd.empty() ? nullptr : m_sdp.absEnd.c_str(); }
    const char* controlPath() const { return m_sdp.control.c_str(); }
    const char* sessionName() const { return m_sdp.name.c_str(); }
    const char* CNAME() const { return m_cname.c_str(); }

    bool m_hasPlayRange = false;
    double m_playStart = 0, m_playEnd = -1;
    std::shared_ptr<MediaSession*> m_alive = std::make_shared<MediaSession*>(this);

private:
    MediaSession(UsageEnvironment& env, const sdpwire::Session& sdp);

    sdpwire::Session m_sdp;
    std::vector<MediaSubsession*> m_subsessions;
    std::string m_cname;
};

class MediaSubsessionIterator {
public:
    explicit MediaSubsessionIterator(const MediaSession& session) : m_session(session) {}
    MediaSubsession* next() {
        const auto& v = m_session.subsessions();
        return m_index < v.size() ? v[m_index++] : nullptr;
    }
    void reset() { m_index = 0; }

private:
    const MediaSession& m_session;
    size_t m_index = 0;
};

// Parameter sets from an sprop-parameter-sets value: comma-separated base64 records. Records that do
// not decode are skipped. Free the result with delete[].
struct SPropRecord {
    ~SPropRecord() { delete[] sPropBytes; }
    unsigned sPropLength = 0;
    unsigned char* sPropBytes = nullptr;
};
constexpr unsigned kMaxSPropRecords = 32;
SPropRecord* parseSPropParameterSets(const char* sPropParameterSetsStr, unsigned& numSPropRecords);
