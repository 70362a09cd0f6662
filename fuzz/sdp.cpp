// SDP fuzz target: the input is a session description; the parsed session stays within its limits and
// every sprop-parameter-sets value is split into records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtsp/MediaSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    sdpwire::Session s;
    std::string error;
    if (!sdpwire::ParseSdp(text, s, error))
        return 0;
    if (s.media.size() > sdpwire::kMaxMediaCount)
        std::abort();
    for (const sdpwire::Media& m : s.media) {
        if (m.fmtp.size() > sdpwire::kMaxAttributesPerMedia || m.payloadFormat > 127)
            std::abort();
        auto it = m.fmtp.find("sprop-parameter-sets");
        if (it == m.fmtp.end())
            continue;
        unsigned n = 0;
        SPropRecord* r = parseSPropParameterSets(it->second.c_str(), n);
        if (n > kMaxSPropRecords || (n == 0) != (r == nullptr))
            std::abort();
        for (unsigned i = 0; i < n; ++i)
            if (r[i].sPropLength == 0 || r[i].sPropLength > it->second.size())
                std::abort();
        delete[] r;
    }
    return 0;
}
