// RTMP URL fuzz target: URL parsing, stream names, the query of an application name, and the reader of the
// connect command's object. Input: a mode byte, a text up to the first zero byte, then the rest.
// The text goes through ParseUrl, SetStreamName and (as an application name) ParseQuery. The rest is,
// under mode bit 1, an AMF0 value as a connect command carries it; otherwise the members of a connect
// object: zero-separated strings for the text members and eight-byte doubles for the numbers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NW/NWBuffer.h"
#include "NW/NWStream.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmp/RTMPUrl.h"

using RTMP::RTMPUrl;

namespace {

void WithinLimit(const char* text, std::size_t limit) {
    if (strnlen(text, limit) >= limit)
        std::abort();
}

// Every text stays shorter than its limit; scheme and port stay in their ranges.
void Check(const RTMPUrl& url) {
    WithinLimit(url.GetApp(), RTMPUrl::kAppSize);
    WithinLimit(url.GetFlashVer(), RTMPUrl::kFlashVerSize);
    WithinLimit(url.GetSwfUrl(), RTMPUrl::kUrlSize);
    WithinLimit(url.GetTcUrl(), RTMPUrl::kUrlSize);
    WithinLimit(url.GetPageUrl(), RTMPUrl::kUrlSize);
    WithinLimit(url.GetHost(), RTMPUrl::kHostSize);
    WithinLimit(url.GetStreamName(), RTMPUrl::kStreamNameSize);
    if (url.GetScheme() < RTMPUrl::SCHEME_NONE || url.GetScheme() > RTMPUrl::SCHEME_RTMFP)
        std::abort();
    if (url.GetPort() == 0)
        std::abort();
    // Keys hold no separators, and a look-up answers with the first pair of its key.
    for (std::size_t i = 0; i < url.GetQueryCount(); ++i) {
        const RTMPUrl::QueryArgPairS& pair = url.GetQueryPair(i);
        if (pair.key == nullptr || std::strchr(pair.key, '&') || std::strchr(pair.key, '='))
            std::abort();
        std::size_t first = 0;
        while (std::strcmp(url.GetQueryPair(first).key, pair.key) != 0)
            ++first;
        if (first == i && url.GetQueryArg(pair.key, true) != pair.value)
            std::abort();
    }
}

AMF::AMFVarPtr DecodeObject(const uint8_t* data, std::size_t size) {
    NW::NWBuffer payload;
    if (size)
        payload.Write(data, uint32_t(size));
    AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
    NW::NWBIStream in(&payload);
    in.SetContext(&ctx);
    try {
        return AMF::Decode(in);
    } catch (int) {
        return AMF::AMFVarPtr();
    }
}

AMF::AMFVarPtr BuildObject(const uint8_t* data, std::size_t size) {
    AMF::AMFVarPtr object(new AMF::AMF0Object);
    AMF::AMF0Object* connect = AMF::AsObject(object);
    static const char* const texts[] = {"app", "flashVer", "swfUrl", "tcUrl", "pageUrl"};
    for (const char* name : texts) {
        if (size == 0)
            break;
        std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
        connect->SetMember(name, AMF::NewAMFString(reinterpret_cast<const char*>(data), uint32_t(length)));
        std::size_t used = length < size ? length + 1 : length;
        data += used;
        size -= used;
    }
    static const char* const numbers[] = {"capabilities",  "audioCodecs",    "videoCodecs",
                                          "videoFunction", "objectEncoding", "secureId"};
    for (const char* name : numbers) {
        if (size < sizeof(double))
            break;
        double value;
        std::memcpy(&value, data, sizeof(value));
        connect->SetNumber(name, value);
        data += sizeof(double);
        size -= sizeof(double);
    }
    if (size)
        connect->SetBool("fpad", (data[0] & 1) != 0);
    return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    std::size_t textLength = strnlen(reinterpret_cast<const char*>(data), size);
    const std::string text(reinterpret_cast<const char*>(data), textLength);
    std::size_t used = textLength < size ? textLength + 1 : textLength;
    data += used;
    size -= used;

    RTMPUrl url;
    const bool parsed = url.ParseUrl(text.c_str());
    const std::size_t scheme = text.find("://");
    const bool hasRest = scheme != std::string::npos && scheme + 3 < text.size();
    // A bracketed (IPv6 literal) host may still be refused when its brackets are malformed.
    const std::string authority = hasRest ? text.substr(scheme + 3, text.find('/', scheme + 3) - (scheme + 3)) : "";
    if (parsed ? !hasRest : (hasRest && authority.find('[') == std::string::npos))
        std::abort();
    Check(url);
    // A login never stays in the host nor in the tcUrl that goes upstream, and the shown form of the
    // text keeps nothing of it.
    if (parsed) {
        if (std::strchr(url.GetHost(), '@'))
            std::abort();
        const std::string tcUrl = url.GetTcUrl();
        const std::size_t tcRest = tcUrl.find("://");
        if (tcRest != std::string::npos && tcUrl.substr(tcRest + 3, tcUrl.find_first_of("/?", tcRest + 3) - (tcRest + 3))
                                                   .find('@') != std::string::npos)
            std::abort();
    }
    const std::string shown = RTMPUrl::ShownUrl(text.c_str());
    if (hasRest) {
        const std::size_t query = std::min(text.find_first_of("?#", scheme + 3), text.size());
        if (text.substr(scheme + 3, query - (scheme + 3)).find('@') != std::string::npos &&
            shown.compare(0, scheme + 7, text.substr(0, scheme + 3) + "***@") != 0)
            std::abort();
    }
    if (shown.size() > text.size() + 3 * (1 + std::count(text.begin(), text.end(), '=')))
        std::abort();
    if (url.SetStreamName(text.c_str()) != !text.empty())
        std::abort();
    Check(url);
    url.SetApp(text.c_str());
    if (!url.ParseQuery())
        std::abort();
    Check(url);
    url.GetQueryArg("udata", false);

    AMF::AMFVarPtr object = (mode & 1) ? DecodeObject(data, size) : BuildObject(data, size);
    const bool read = url.ReadConnectObject(object);
    if (read != (AMF::AsAnonymousObject(object) != nullptr))
        std::abort();
    Check(url);
    url.GetQueryArg("udata", false);
    // A second connect on the same record replaces the pairs of the first.
    const std::size_t pairs = url.GetQueryCount();
    if (read && (!url.ReadConnectObject(object) || url.GetQueryCount() != pairs))
        std::abort();
    return 0;
}
