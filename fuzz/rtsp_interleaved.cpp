// Interleaved stream fuzz target: the input is what arrives on an RTSP connection carrying RTP, cut into
// reads of varying sizes (the first byte seeds the cuts). Items are taken as the client takes them:
// frames on even channels go through the RTP reader, on odd channels through the RTCP reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtsp/RTP.h"
#include "rtsp/RTSPMessage.h"

using namespace rtspwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned seed = data[0] | 1;
    std::vector<uint8_t> buffer;
    size_t pos = 1;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 700;
        if (chunk > size - pos)
            chunk = size - pos;
        buffer.insert(buffer.end(), data + pos, data + pos + chunk);
        pos += chunk;
        size_t at = 0;
        while (at < buffer.size()) {
            StreamItem item;
            size_t used = 0;
            ParseResult r = ParseStreamItem(buffer.data() + at, buffer.size() - at, item, used);
            if (r == ParseResult::Error)
                return 0;  // the client drops the connection
            if (r == ParseResult::NeedMore)
                break;
            if (used == 0 || used > buffer.size() - at)
                std::abort();
            if (item.interleaved) {
                if (item.payloadOffset + item.payloadLength != used)
                    std::abort();
                const uint8_t* p = buffer.data() + at + item.payloadOffset;
                if (item.channel % 2 == 0) {
                    rtpwire::RtpHeader h;
                    rtpwire::ParseRtpHeader(p, item.payloadLength, h);
                } else {
                    rtpwire::RtcpInfo info;
                    rtpwire::ParseRtcp(p, item.payloadLength, info);
                }
            }
            at += used;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
        // What waits is always less than one whole item can be.
        if (buffer.size() > kMaxHeaderBytes + kMaxContentLength + 65540)
            std::abort();
    }
    return 0;
}
