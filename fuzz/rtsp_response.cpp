// RTSP response fuzz target: the input is what a server sends. Messages are parsed one after another;
// the headers a client reads (Transport, Session, Range, RTP-Info, WWW-Authenticate, Content-Base as a
// URL) go through their parsers, and a login answer is built from every challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtsp/RTSPMessage.h"

using namespace rtspwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        Message m;
        size_t used = 0;
        ParseResult r = ParseMessage(reinterpret_cast<const char*>(data + pos), size - pos, m, used);
        if (r != ParseResult::Done)
            break;
        if (used == 0 || used > size - pos || m.body.size() > kMaxContentLength || m.headers.size() > kMaxHeaderCount)
            std::abort();
        pos += used;
        for (const auto& [name, value] : m.headers) {
            Transport t;
            if (ParseTransport(value, t) && (t.interleavedRtp > 255 || t.serverRtpPort > 65535))
                std::abort();
            SessionHeader s;
            ParseSession(value, s);
            double a, b;
            ParseRangeNpt(value, a, b);
            std::vector<RtpInfoEntry> info;
            ParseRtpInfo(value, info);
            AuthChallenge c;
            if (ParseAuthChallenge(value, c)) {
                std::string v = AuthorizationValue(c, "user", "pass", "DESCRIBE", "rtsp://h/x", 1, "abc");
                if (v.find('\n') != std::string::npos || v.find('\r') != std::string::npos)
                    std::abort();  // nothing from the server may start a header of its own
            }
            Url u;
            if (ParseUrl(value, u) && u.host.empty())
                std::abort();
            ResolveControlUrl(value, name);
        }
        m.CSeq();
    }
    return 0;
}
