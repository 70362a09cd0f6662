// RTMP URLs, stream names, query arguments of the application name and the connect object reader.
#include "rtmp/RTMPUrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "rtmp/Command.h"

using RTMP::RTMPUrl;

namespace {

TEST(RTMPUrlParse, Table) {
    struct Case {
        const char* url;
        int scheme;
        const char* host;
        int port;
        const char* app;
        const char* stream;
    } cases[] = {
        {"rtmp://host/app/inst/stream.flv", RTMPUrl::SCHEME_RTMP, "host", 1935, "app/inst", "stream"},
        {"rtmp://host:1936/live/movie.mp4", RTMPUrl::SCHEME_RTMP, "host", 1936, "live", "mp4:movie.mp4"},
        {"RTMPE://host/app", RTMPUrl::SCHEME_RTMPE, "host", 1935, "app", ""},
        {"rtmp://host:0/app", RTMPUrl::SCHEME_RTMP, "host", 1935, "app", ""},
        {"rtmp://host/ondemand/mp4:clip.f4v", RTMPUrl::SCHEME_RTMP, "host", 1935, "ondemand", "mp4:clip.f4v"},
        {"rtmp://host/vod/song.mp3", RTMPUrl::SCHEME_RTMP, "host", 1935, "vod", "mp3:song"},
        {"rtmp://host/vod?slist=a.flv&b=1", RTMPUrl::SCHEME_RTMP, "host", 1935, "vod", "a.flv"},
        {"rtmpt://h/a", RTMPUrl::SCHEME_RTMPT, "h", 1935, "a", ""},
        {"rtmps://h/a", RTMPUrl::SCHEME_RTMPS, "h", 1935, "a", ""},
        {"rtmfp://h/a", RTMPUrl::SCHEME_RTMFP, "h", 1935, "a", ""},
        {"RtmpTE://h/a", RTMPUrl::SCHEME_RTMPTE, "h", 1935, "a", ""},
        {"http://h/a", RTMPUrl::SCHEME_RTMP, "h", 1935, "a", ""},
        {"rtmp://127.0.0.1:19350/live/name", RTMPUrl::SCHEME_RTMP, "127.0.0.1", 19350, "live", "name"},
        {"rtmp://host/live?udata=abc", RTMPUrl::SCHEME_RTMP, "host", 1935, "live?udata=abc", ""},
        {"rtmp://host/live/", RTMPUrl::SCHEME_RTMP, "host", 1935, "live", ""},
        {"rtmp://host", RTMPUrl::SCHEME_RTMP, "host", 1935, "", ""},
        {"rtmp://host/app/inst/dir/clip.mp4", RTMPUrl::SCHEME_RTMP, "host", 1935, "app/inst", "mp4:dir/clip.mp4"},
        {"rtmp://host/live/mp4:x.mp4", RTMPUrl::SCHEME_RTMP, "host", 1935, "live", "mp4:x.mp4"},
        {"rtmp://host/live/a.FLV", RTMPUrl::SCHEME_RTMP, "host", 1935, "live", "a.FLV"},
        // IPv6 literals: the colons inside the brackets are the address's.
        {"rtmp://[::1]:1936/live/s", RTMPUrl::SCHEME_RTMP, "::1", 1936, "live", "s"},
        {"rtmp://[::1]/live/s", RTMPUrl::SCHEME_RTMP, "::1", 1935, "live", "s"},
        {"rtmp://[fe80::1:2]:19350/app", RTMPUrl::SCHEME_RTMP, "fe80::1:2", 19350, "app", ""},
    };
    for (const Case& c : cases) {
        RTMPUrl url;
        ASSERT_TRUE(url.ParseUrl(c.url)) << c.url;
        EXPECT_EQ(url.GetScheme(), c.scheme) << c.url;
        EXPECT_STREQ(url.GetHost(), c.host) << c.url;
        EXPECT_EQ(url.GetPort(), c.port) << c.url;
        EXPECT_STREQ(url.GetApp(), c.app) << c.url;
        EXPECT_STREQ(url.GetStreamName(), c.stream) << c.url;
        EXPECT_STREQ(url.GetTcUrl(), c.url) << c.url;
    }
}

TEST(RTMPUrlParse, FailuresAndKeptValues) {
    RTMPUrl url;
    EXPECT_FALSE(url.ParseUrl(nullptr));
    EXPECT_FALSE(url.ParseUrl("host/app"));
    EXPECT_FALSE(url.ParseUrl("rtmp://"));
    // A bracket left open, or anything but ":port" after it, is no address.
    EXPECT_FALSE(url.ParseUrl("rtmp://[::1/app"));
    EXPECT_FALSE(url.ParseUrl("rtmp://[::1]x/app"));

    // An over-long port text or one out of range keeps the port parsed before.
    ASSERT_TRUE(url.ParseUrl("rtmp://host:1940/app"));
    ASSERT_TRUE(url.ParseUrl("rtmp://host:123456/app"));
    EXPECT_EQ(url.GetPort(), 1940);
    ASSERT_TRUE(url.ParseUrl("rtmp://host:70000/app"));
    EXPECT_EQ(url.GetPort(), 1940);
    ASSERT_TRUE(url.ParseUrl("rtmp://host:-1/app"));
    EXPECT_EQ(url.GetPort(), 1940);

    // An over-long authority keeps the host; the rest is still parsed.
    std::string longHost = "rtmp://" + std::string(300, 'h') + "/app2/s";
    ASSERT_TRUE(url.ParseUrl(longHost.c_str()));
    EXPECT_STREQ(url.GetHost(), "host");
    EXPECT_STREQ(url.GetApp(), "app2");
    EXPECT_STREQ(url.GetStreamName(), "s");

    // Over-long values are cut to their buffers.
    std::string longApp = "rtmp://h/" + std::string(2000, 'a');
    ASSERT_TRUE(url.ParseUrl(longApp.c_str()));
    EXPECT_EQ(std::strlen(url.GetApp()), RTMPUrl::kAppSize - 1);
    EXPECT_EQ(std::strlen(url.GetTcUrl()), RTMPUrl::kUrlSize - 1);
}

// The longest authority, stream name and tcUrl a URL may give are kept whole; one byte more is refused
// (the authority) or cut (the others).
TEST(RTMPUrlParse, LongestPartsAreKept) {
    const std::string host(RTMPUrl::kMaxHostLength, 'h');
    RTMPUrl url;
    ASSERT_TRUE(url.ParseUrl(("rtmp://" + host + "/live/s").c_str()));
    EXPECT_TRUE(url.HasAddress());
    EXPECT_EQ(url.GetHost(), host);
    ASSERT_TRUE(url.ParseUrl(("rtmp://" + host + "h/live/s").c_str()));
    EXPECT_FALSE(url.HasAddress());
    EXPECT_EQ(url.GetHost(), host);

    const std::string prefix = "rtmp://h/";
    const std::string tcUrl = prefix + std::string(RTMPUrl::kUrlSize - 1 - prefix.size(), 'a');
    ASSERT_TRUE(url.ParseUrl(tcUrl.c_str()));
    EXPECT_EQ(url.GetTcUrl(), tcUrl);
    ASSERT_TRUE(url.ParseUrl((tcUrl + "a").c_str()));
    EXPECT_EQ(url.GetTcUrl(), tcUrl);

    const std::size_t longest = RTMPUrl::kStreamNameSize - 1;
    const struct {
        std::string text;
        std::string name;
    } names[] = {
        {std::string(longest, 's'), std::string(longest, 's')},
        {std::string(longest + 1, 's'), std::string(longest, 's')},
        // The prefix counts: the name after it is cut four bytes sooner.
        {std::string(longest, 's') + ".mp4", "mp4:" + std::string(longest - 4, 's')},
        {std::string(longest, 's') + ".mp3", "mp3:" + std::string(longest - 4, 's')},
    };
    for (const auto& c : names) {
        ASSERT_TRUE(url.SetStreamName(c.text.c_str()));
        EXPECT_EQ(url.GetStreamName(), c.name) << c.text.size();
    }
}

// A login before the host is no part of the address, and never reaches the tcUrl sent upstream.
TEST(RTMPUrlParse, LoginIsTakenOutOfTheHostAndTheTcUrl) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* app;
        const char* stream;
        const char* tcUrl;
    } cases[] = {
        {"rtmp://alice:s3cret@host:1936/live/cam", "host", 1936, "live", "cam", "rtmp://host:1936/live/cam"},
        {"rtmp://alice@host/live/cam", "host", 1935, "live", "cam", "rtmp://host/live/cam"},
        {"rtmp://@host/live", "host", 1935, "live", "", "rtmp://host/live"},
        // The login ends at the authority's last '@': a password may hold one.
        {"rtmp://alice:p@ss:w@127.0.0.1:19350/live/s", "127.0.0.1", 19350, "live", "s", "rtmp://127.0.0.1:19350/live/s"},
        {"rtmp://a:b@[::1]:1936/live/s", "::1", 1936, "live", "s", "rtmp://[::1]:1936/live/s"},
        // An '@' after the authority is the path's.
        {"rtmp://host/live/a@b", "host", 1935, "live", "a@b", "rtmp://host/live/a@b"},
        {"rtmp://alice:s3cret@host/live?token=t@k", "host", 1935, "live?token=t@k", "", "rtmp://host/live?token=t@k"},
    };
    for (const Case& c : cases) {
        RTMPUrl url;
        ASSERT_TRUE(url.ParseUrl(c.url)) << c.url;
        EXPECT_TRUE(url.HasAddress()) << c.url;
        EXPECT_STREQ(url.GetHost(), c.host) << c.url;
        EXPECT_EQ(url.GetPort(), c.port) << c.url;
        EXPECT_STREQ(url.GetApp(), c.app) << c.url;
        EXPECT_STREQ(url.GetStreamName(), c.stream) << c.url;
        EXPECT_STREQ(url.GetTcUrl(), c.tcUrl) << c.url;
    }
}

// A URL that parses but names no host or no usable port is nothing to connect to.
TEST(RTMPUrlParse, AddressIsMissingWithoutAHostOrWithABadPort) {
    const char* refused[] = {
        "rtmp:///live/cam",        "rtmp://:1935/live",         "rtmp://alice:s3cret@/live",
        "rtmp://host:99999/live",  "rtmp://host:123456/live",   "rtmp://host:-1/live",
        "rtmp://[]:1935/live",
    };
    for (const char* text : refused) {
        RTMPUrl url;
        ASSERT_TRUE(url.ParseUrl("rtmp://good:1940/app")) << text;
        EXPECT_TRUE(url.HasAddress());
        ASSERT_TRUE(url.ParseUrl(text)) << text;
        EXPECT_FALSE(url.HasAddress()) << text;
    }
    RTMPUrl url;
    std::string longHost = "rtmp://" + std::string(300, 'h') + "/app";
    ASSERT_TRUE(url.ParseUrl(longHost.c_str()));
    EXPECT_FALSE(url.HasAddress());
    EXPECT_FALSE(url.ParseUrl("rtmp://"));
    EXPECT_FALSE(url.HasAddress());
}

TEST(RTMPUrlShown, LoginAndQueryValuesAreMasked) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtmp://host:1935/live/cam", "rtmp://host:1935/live/cam"},
        {"rtmp://alice:s3cret@host:1935/live/cam", "rtmp://***@host:1935/live/cam"},
        {"rtmp://alice@host/live", "rtmp://***@host/live"},
        {"rtmp://host/live/cam?token=abc&user=bob&flag", "rtmp://host/live/cam?token=***&user=***&flag"},
        {"rtmp://host/live?token=", "rtmp://host/live?token="},
        {"rtmp://a:b@host/live?token=xyz", "rtmp://***@host/live?token=***"},
        // A password with a bare '/' is no login to a parser, and still hidden.
        {"rtmp://alice:pa/ss@host/live", "rtmp://***@host/live"},
        {"rtsp://alice:s3cret@[::1]:554/stream?auth=k#frag", "rtsp://***@[::1]:554/stream?auth=***"},
        {"rtmp://[::1/live", "rtmp://[::1/live"},
        {"rtmp://", "rtmp://"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RTMPUrl::ShownUrl(c.url), c.shown) << c.url;
    EXPECT_EQ(RTMPUrl::ShownUrl(nullptr), "");
}

// Names are no URLs: an '@' is part of the name, only query values are hidden.
TEST(RTMPUrlShown, NamesShowEverythingButTheirQueryValues) {
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"live/cam", "live/cam"},
        {"vod/clip.flv?token=TOK&x", "vod/clip.flv?token=***&x"},
        {"live?auth=abc", "live?auth=***"},
        {"live/user@home?k=v=w&t=", "live/user@home?k=***&t="},
        {"?", "?"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RTMPUrl::ShownName(c.name), c.shown) << c.name;
    EXPECT_EQ(RTMPUrl::ShownName(nullptr), "");
}

TEST(RTMPUrlStreamName, Table) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"song.mp3", "mp3:song"},
        {"mp3:song.mp3", "mp3:song"},
        {"movie.mp4", "mp4:movie.mp4"},
        {"clip.f4v", "mp4:clip.f4v"},
        {"mp4:clip.f4v", "mp4:clip.f4v"},
        {"live.flv", "live"},
        {"?slist=a.flv&b=1", "a.flv"},
        {"?slist=b.mp4", "mp4:b.mp4"},
        {"?other=1", "?other=1"},
        {"abc", "abc"},
        {".flv", ""},
    };
    for (const Case& c : cases) {
        RTMPUrl url;
        ASSERT_TRUE(url.SetStreamName(c.text)) << c.text;
        EXPECT_STREQ(url.GetStreamName(), c.name) << c.text;
    }
    RTMPUrl url;
    ASSERT_TRUE(url.SetStreamName("kept"));
    EXPECT_FALSE(url.SetStreamName(""));
    EXPECT_FALSE(url.SetStreamName(nullptr));
    EXPECT_STREQ(url.GetStreamName(), "kept");
}

TEST(RTMPUrlQuery, PairsAndLookup) {
    RTMPUrl url;
    url.SetApp("live?udata=abc&x&empty=&&k=v=w");
    ASSERT_TRUE(url.ParseQuery());
    EXPECT_STREQ(url.GetApp(), "live");
    ASSERT_EQ(url.GetQueryCount(), 4u);
    EXPECT_STREQ(url.GetQueryPair(0).key, "udata");
    EXPECT_STREQ(url.GetQueryPair(0).value, "abc");
    EXPECT_STREQ(url.GetQueryPair(1).key, "x");
    EXPECT_EQ(url.GetQueryPair(1).value, nullptr);
    EXPECT_STREQ(url.GetQueryPair(2).value, "");
    EXPECT_STREQ(url.GetQueryPair(3).key, "k");
    EXPECT_STREQ(url.GetQueryPair(3).value, "v=w");
    EXPECT_STREQ(url.GetQueryArg("UDATA", false), "abc");
    EXPECT_EQ(url.GetQueryArg("UDATA", true), nullptr);
    EXPECT_STREQ(url.GetQueryArg("udata", true), "abc");
    EXPECT_EQ(url.GetQueryArg("missing", false), nullptr);

    RTMPUrl plain;
    plain.SetApp("live");
    EXPECT_TRUE(plain.ParseQuery());
    EXPECT_EQ(plain.GetQueryCount(), 0u);
}

TEST(RTMPUrlChecksum, DefaultSecureIdAndKnownValues) {
    // Big-endian words summed with end-around carry, an odd byte added as itself, complemented.
    EXPECT_EQ(RTMPUrl::Checksum("", 0), 0xFFFF);
    const uint8_t words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // 0x0001 + 0xF203 + 0xF4F5 + 0xF6F7 = 0x2DDF0 -> 0xDDF2 -> complement 0x220D
    EXPECT_EQ(RTMPUrl::Checksum(words, sizeof(words)), 0x220D);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(RTMPUrl::Checksum(odd, sizeof(odd)), uint16_t(~(0x1234 + 0x56)));

    RTMPUrl url;
    EXPECT_EQ(std::strlen(url.GetSwfUrl()), RTMPUrl::kUrlSize - 1);
    EXPECT_EQ(url.GetSecureId(), RTMPUrl::Checksum(url.GetSwfUrl(), RTMPUrl::kUrlSize - 1));
    EXPECT_STREQ(url.GetFlashVer(), "WIN 10,0,2,54");
    EXPECT_STREQ(url.GetTcUrl(), "rtmp://127.0.0.1/anyapp");
    EXPECT_EQ(url.GetScheme(), RTMPUrl::SCHEME_NONE);
    EXPECT_EQ(url.GetPort(), 1935);
}

TEST(RTMPUrlConnect, ReadsMembersOfTheRightType) {
    AMF::AMFVarPtr object(new AMF::AMF0Object);
    AMF::AMF0Object* connect = AMF::AsObject(object);
    connect->SetString("app", "live?udata=abc&x");
    connect->SetString("flashVer", "FMLE/3.0 (compatible; FMSc/1.0)");
    connect->SetString("swfUrl", "http://x/p.swf");
    connect->SetString("tcUrl", "rtmp://127.0.0.1:1935/live");
    connect->SetBool("fpad", true);
    connect->SetNumber("capabilities", 239.0);
    connect->SetNumber("audioCodecs", 3575.0);
    connect->SetNumber("videoCodecs", 252.0);
    connect->SetNumber("videoFunction", 1.0);
    connect->SetNumber("objectEncoding", 3.0);
    connect->SetString("pageUrl", "http://x/");
    connect->SetNumber("secureId", 70000.0);  // truncated to 16 bits

    RTMPUrl url;
    ASSERT_TRUE(url.ReadConnectObject(object));
    EXPECT_STREQ(url.GetApp(), "live");
    EXPECT_STREQ(url.GetQueryArg("udata", false), "abc");
    EXPECT_STREQ(url.GetFlashVer(), "FMLE/3.0 (compatible; FMSc/1.0)");
    EXPECT_STREQ(url.GetSwfUrl(), "http://x/p.swf");
    EXPECT_STREQ(url.GetTcUrl(), "rtmp://127.0.0.1:1935/live");
    EXPECT_STREQ(url.GetPageUrl(), "http://x/");
    EXPECT_TRUE(url.GetFpad());
    EXPECT_EQ(url.GetCapabilities(), 239);
    EXPECT_EQ(url.GetAudioCodecs(), 3575);
    EXPECT_EQ(url.GetVideoCodecs(), 252);
    EXPECT_EQ(url.GetVideoFunction(), 1);
    EXPECT_EQ(url.GetObjectEncoding(), 3);
    EXPECT_EQ(url.GetSecureId(), uint16_t(70000));

    // A repeated connect replaces the pairs instead of piling them up.
    ASSERT_TRUE(url.ReadConnectObject(object));
    EXPECT_EQ(url.GetQueryCount(), 2u);
}

// The default SWF URL is drawn once, whichever of it and the secure id is read first, and a connect
// object read before either leaves no default behind.
TEST(RTMPUrlConnect, DefaultSwfUrlDrawnOnceAndReplacedByAConnect) {
    RTMPUrl byId;
    const uint16_t id = byId.GetSecureId();
    const std::string swf = byId.GetSwfUrl();
    EXPECT_EQ(swf.size(), RTMPUrl::kUrlSize - 1);
    EXPECT_EQ(id, RTMPUrl::Checksum(swf.data(), swf.size()));
    EXPECT_EQ(byId.GetSwfUrl(), swf);

    AMF::AMFVarPtr object(new AMF::AMF0Object);
    AMF::AsObject(object)->SetString("app", "live");
    RTMPUrl connected;
    ASSERT_TRUE(connected.ReadConnectObject(object));
    EXPECT_STREQ(connected.GetSwfUrl(), "");
    EXPECT_EQ(connected.GetSecureId(), 0);
}

TEST(RTMPUrlConnect, WrongTypesAndHostileNumbers) {
    RTMPUrl url;
    EXPECT_FALSE(url.ReadConnectObject(AMF::AMFVarPtr()));
    EXPECT_FALSE(url.ReadConnectObject(AMF::NewAMFString("app")));
    EXPECT_NE(url.GetSwfUrl()[0], '\0');  // a refused object changes nothing

    AMF::AMFVarPtr object(new AMF::AMF0Object);
    AMF::AMF0Object* connect = AMF::AsObject(object);
    connect->SetNumber("app", 1.0);            // wrong type: ignored
    connect->SetString("objectEncoding", "3");  // wrong type: ignored
    connect->SetNumber("capabilities", std::nan(""));
    connect->SetNumber("audioCodecs", 1e300);
    connect->SetNumber("videoCodecs", -1e300);
    connect->SetNumber("videoFunction", std::numeric_limits<double>::infinity());
    url.SetApp("before");
    ASSERT_TRUE(url.ReadConnectObject(object));
    EXPECT_STREQ(url.GetApp(), "before");
    EXPECT_EQ(url.GetObjectEncoding(), 0);
    EXPECT_STREQ(url.GetSwfUrl(), "");  // cleared even when the object has none
    EXPECT_EQ(url.GetSecureId(), 0);
    EXPECT_EQ(url.GetCapabilities(), 0);
    EXPECT_EQ(url.GetAudioCodecs(), INT32_MAX);
    EXPECT_EQ(url.GetVideoCodecs(), INT32_MIN);
    EXPECT_EQ(url.GetVideoFunction(), INT32_MAX);

    // Over-long strings are cut to the buffers.
    connect->SetString("app", std::string(5000, 'a').c_str());
    connect->SetString("flashVer", std::string(100, 'f').c_str());
    ASSERT_TRUE(url.ReadConnectObject(object));
    EXPECT_EQ(std::strlen(url.GetApp()), RTMPUrl::kAppSize - 1);
    EXPECT_EQ(std::strlen(url.GetFlashVer()), RTMPUrl::kFlashVerSize - 1);
}

// Texts are held at their size, under the same limits as ever: the longest of each is kept whole, one
// byte more is cut, and nothing from a zero byte of an AMF string on is held.
TEST(RTMPUrlConnect, EachTextKeepsItsLimit) {
    const struct {
        const char* member;
        std::size_t limit;
        const char* (RTMPUrl::*get)() const;
    } cases[] = {
        {"app", RTMPUrl::kAppSize, &RTMPUrl::GetApp},
        {"flashVer", RTMPUrl::kFlashVerSize, &RTMPUrl::GetFlashVer},
        {"swfUrl", RTMPUrl::kUrlSize, &RTMPUrl::GetSwfUrl},
        {"tcUrl", RTMPUrl::kUrlSize, &RTMPUrl::GetTcUrl},
        {"pageUrl", RTMPUrl::kUrlSize, &RTMPUrl::GetPageUrl},
    };
    for (const auto& c : cases) {
        const std::string longest(c.limit - 1, 'x');
        for (const std::string& text : {longest, longest + "y"}) {
            AMF::AMFVarPtr object(new AMF::AMF0Object);
            AMF::AsObject(object)->SetString(c.member, text.c_str());
            RTMPUrl url;
            ASSERT_TRUE(url.ReadConnectObject(object)) << c.member;
            EXPECT_EQ((url.*c.get)(), longest) << c.member << " of " << text.size();
        }
        AMF::AMFVarPtr object(new AMF::AMF0Object);
        AMF::AsObject(object)->SetMember(c.member, AMF::NewAMFString("ab\0?k=v", 7));
        RTMPUrl url;
        ASSERT_TRUE(url.ReadConnectObject(object)) << c.member;
        EXPECT_STREQ((url.*c.get)(), "ab") << c.member;
        EXPECT_EQ(url.GetQueryCount(), 0u) << c.member;
    }
}

// The server reads a connect both ways: the command's property look-up and the URL's connect object.
// They take the same values as the connect object, only the anonymous AMF0 object.
TEST(RTMPUrlConnect, AgreesWithTheCommandOnTheObject) {
    auto withApp = [](AMF::AMFVarPtr object) {
        AMF::AsTable(object)->SetString("app", "live");
        return object;
    };
    const struct {
        const char* name;
        AMF::AMFVarPtr object;
        bool accepted;
    } cases[] = {
        {"anonymous object", withApp(AMF::AMFVarPtr(new AMF::AMF0Object)), true},
        {"typed object", withApp(AMF::AMFVarPtr(new AMF::AMF0TObject)), false},
        {"ECMA array", withApp(AMF::AMFVarPtr(new AMF::AMF0ECMAArray)), false},
        {"AMF3 object", withApp(AMF::AMFVarPtr(new AMF::AMF3Object)), false},
        {"strict array", AMF::AMFVarPtr(new AMF::AMF0SArray), false},
        {"null", AMF::NewAMFNull(), false},
    };
    for (const auto& c : cases) {
        RTMP::MCommand reader;
        reader.ClearArguments();
        reader.AddString("connect");
        reader.AddNumber(1);
        reader.AddArgument(c.object);
        const bool byCommand = bool(reader.GetCommandObjectProperty("app"));
        RTMPUrl url;
        url.SetApp("before");
        const bool byUrl = url.ReadConnectObject(c.object);
        EXPECT_EQ(byCommand, c.accepted) << c.name;
        EXPECT_EQ(byUrl, c.accepted) << c.name;
        EXPECT_STREQ(url.GetApp(), c.accepted ? "live" : "before") << c.name;
    }
}

TEST(RTMPUrlHandlers, OwnedAndReplaced) {
    RTMPUrl url;
    AMF::AMFVarPtr data = AMF::NewAMFString("data");
    AMF::AMFVarPtr args = AMF::NewAMFNumber(1.0);
    url.SetHandlers(data, args);
    EXPECT_TRUE(url.GetFirstHandler() == data);
    EXPECT_TRUE(url.GetSecondHandler() == args);
    AMF::AMFVarPtr taken = url.TakeFirstHandler();
    EXPECT_TRUE(taken == data);
    EXPECT_FALSE(url.GetFirstHandler());
    url.SetHandlers(AMF::AMFVarPtr(), AMF::AMFVarPtr());
    EXPECT_FALSE(url.GetSecondHandler());
}

}  // namespace
