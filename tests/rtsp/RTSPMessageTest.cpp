// RTSP text on the wire: responses and the limits on them, interleaved frames, the headers a client
// reads, logins (the worked Digest example of the HTTP authentication document), URLs and base64.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/RTSPMessage.h"

using namespace rtspwire;

namespace {

TEST(RTSPMessageTest, ParsesResponsesAndWaitsForWholeBodies) {
    const std::string text =
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://h/test/\r\nContent-Type: application/sdp\r\n"
        "Content-Length: 10\r\nX-Folded: a\r\n  b\r\n\r\n0123456789RTSP/1.0";
    Message m;
    size_t used = 0;
    ASSERT_EQ(ParseMessage(text.data(), text.size(), m, used), ParseResult::Done);
    EXPECT_TRUE(m.isResponse);
    EXPECT_EQ(m.statusCode, 200);
    EXPECT_EQ(m.reason, "OK");
    EXPECT_EQ(m.CSeq(), 3);
    ASSERT_NE(m.Header("content-base"), nullptr);
    EXPECT_EQ(*m.Header("CONTENT-BASE"), "rtsp://h/test/");
    EXPECT_EQ(*m.Header("X-Folded"), "a b");
    EXPECT_EQ(m.body, "0123456789");
    EXPECT_EQ(used, text.size() - 8);
    // Every cut short of the whole message waits for more.
    for (size_t cut = 0; cut < used; ++cut)
        EXPECT_EQ(ParseMessage(text.data(), cut, m, used = 0), ParseResult::NeedMore) << cut;

    const std::string bareLf = "RTSP/1.0 401 Unauthorized\nCSeq: 1\nWWW-Authenticate: Basic realm=\"r\"\n\n";
    ASSERT_EQ(ParseMessage(bareLf.data(), bareLf.size(), m, used), ParseResult::Done);
    EXPECT_EQ(m.statusCode, 401);
    EXPECT_EQ(used, bareLf.size());

    const std::string request = "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    ASSERT_EQ(ParseMessage(request.data(), request.size(), m, used), ParseResult::Done);
    EXPECT_FALSE(m.isResponse);
    EXPECT_EQ(m.method, "GET_PARAMETER");
    EXPECT_EQ(m.CSeq(), 9);
}

TEST(RTSPMessageTest, RefusesMessagesOverTheLimits) {
    struct Case {
        const char* what;
        std::string text;
    };
    std::string manyLongHeaders = "RTSP/1.0 200 OK\r\n";
    while (manyLongHeaders.size() <= kMaxHeaderBytes)
        manyLongHeaders += "X-Pad: " + std::string(2000, 'p') + "\r\n";
    std::string manyHeaders = "RTSP/1.0 200 OK\r\n";
    for (size_t i = 0; i <= kMaxHeaderCount; ++i)
        manyHeaders += "X: 1\r\n";
    const Case cases[] = {
        {"line without end", "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxLineLength + 10, 'a')},
        {"headers over the byte limit", manyLongHeaders},
        {"too many headers", manyHeaders + "\r\n"},
        {"huge content length", "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kMaxContentLength + 1) + "\r\n\r\n"},
        {"negative content length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n"},
        {"content length overflow", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"bad status", "RTSP/1.0 2x0 OK\r\n\r\n"},
        {"garbage start", "\x01\x02\x03 hello\r\n\r\n"},
        {"header without colon", "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Message m;
        size_t used = 0;
        EXPECT_EQ(ParseMessage(c.text.data(), c.text.size(), m, used), ParseResult::Error) << c.what;
    }
}

TEST(RTSPMessageTest, CutsInterleavedFrames) {
    const uint8_t frame[] = {'$', 3, 0, 2, 0xaa, 0xbb, '$'};
    uint8_t channel = 0;
    size_t length = 0, used = 0;
    for (size_t cut = 0; cut < 6; ++cut)
        EXPECT_EQ(ParseInterleaved(frame, cut, channel, length, used), ParseResult::NeedMore) << cut;
    ASSERT_EQ(ParseInterleaved(frame, sizeof(frame), channel, length, used), ParseResult::Done);
    EXPECT_EQ(channel, 3);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(used, 6u);
    const uint8_t notFrame[] = {'R', 0, 0, 0};
    EXPECT_EQ(ParseInterleaved(notFrame, 4, channel, length, used), ParseResult::Error);
    const uint8_t empty[] = {'$', 0, 0, 0};
    ASSERT_EQ(ParseInterleaved(empty, 4, channel, length, used), ParseResult::Done);
    EXPECT_EQ(length, 0u);
}

TEST(RTSPMessageTest, ReadsTransportSessionRangeAndRtpInfo) {
    Transport t;
    ASSERT_TRUE(ParseTransport("RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=1A2B3C4D;mode=\"PLAY\"", t));
    EXPECT_TRUE(t.overTcp);
    EXPECT_EQ(t.interleavedRtp, 4);
    EXPECT_EQ(t.interleavedRtcp, 5);
    EXPECT_TRUE(t.hasSsrc);
    EXPECT_EQ(t.ssrc, 0x1A2B3C4Du);
    ASSERT_TRUE(ParseTransport("RTP/AVP;unicast;client_port=50000-50001;server_port=6970-6971", t));
    EXPECT_FALSE(t.overTcp);
    EXPECT_EQ(t.serverRtpPort, 6970);
    EXPECT_EQ(t.serverRtcpPort, 6971);
    EXPECT_FALSE(ParseTransport("RTP/AVP/TCP;interleaved=300-301", t));
    EXPECT_FALSE(ParseTransport("RTP/AVP;server_port=70000-70001", t));
    EXPECT_FALSE(ParseTransport("RAW/RAW/UDP;unicast", t));
    EXPECT_FALSE(ParseTransport("RTP/AVP;ssrc=123456789", t));

    SessionHeader s;
    ASSERT_TRUE(ParseSession("ABCD1234;timeout=30", s));
    EXPECT_EQ(s.id, "ABCD1234");
    EXPECT_EQ(s.timeoutSeconds, 30u);
    ASSERT_TRUE(ParseSession("xyz", s));
    EXPECT_EQ(s.timeoutSeconds, 60u);
    EXPECT_FALSE(ParseSession("", s));

    struct RangeCase {
        const char* text;
        bool ok;
        double start, end;
    } ranges[] = {{"npt=0-", true, 0, -1},        {"npt=now-", true, 0, -1},
                  {"npt=1.5-10.25", true, 1.5, 10.25}, {"npt=00:01:02.5-", true, 62.5, -1},
                  {"clock=19961108T142300Z-", false, 0, 0}, {"npt=abc-", false, 0, 0}, {"npt=5", false, 0, 0}};
    for (const RangeCase& c : ranges) {
        double a = -7, b = -7;
        ASSERT_EQ(ParseRangeNpt(c.text, a, b), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(a, c.start) << c.text;
            EXPECT_DOUBLE_EQ(b, c.end) << c.text;
        }
    }

    std::vector<RtpInfoEntry> info;
    ASSERT_TRUE(ParseRtpInfo("url=rtsp://h/t/stream=0;seq=65535;rtptime=4294967295, url=rtsp://h/t/stream=1;seq=7", info));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].url, "rtsp://h/t/stream=0");
    EXPECT_EQ(info[0].seq, 65535);
    EXPECT_EQ(info[0].rtpTime, 4294967295u);
    EXPECT_TRUE(info[1].hasSeq);
    EXPECT_FALSE(info[1].hasRtpTime);
    ASSERT_TRUE(ParseRtpInfo("url=x;seq=70000;rtptime=5000000000", info));
    EXPECT_FALSE(info[0].hasSeq);
    EXPECT_FALSE(info[0].hasRtpTime);
}

TEST(RTSPMessageTest, DigestMatchesTheWorkedExample) {
    AuthChallenge c;
    ASSERT_TRUE(ParseAuthChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                   "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                   c));
    EXPECT_EQ(c.scheme, AuthChallenge::Digest);
    EXPECT_EQ(c.realm, "testrealm@host.com");
    EXPECT_EQ(c.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(c.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_EQ(DigestResponse("Mufasa", c.realm, "Circle Of Life", c.nonce, "GET", "/dir/index.html", "auth",
                             "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
    std::string header = AuthorizationValue(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(header.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos);
    EXPECT_NE(header.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);

    // Without qop (what RTSP servers mostly send) the response is MD5(HA1:nonce:HA2).
    std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
    std::string ha2 = Md5Hex("DESCRIBE:rtsp://h/t");
    EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "n1", "DESCRIBE", "rtsp://h/t"),
              Md5Hex(ha1 + ":n1:" + ha2));
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");

    AuthChallenge b;
    ASSERT_TRUE(ParseAuthChallenge("Basic realm=\"WallyWorld\"", b));
    EXPECT_EQ(AuthorizationValue(b, "Aladdin", "open sesame", "GET", "/", 1, ""), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    EXPECT_FALSE(ParseAuthChallenge("Digest realm=\"r\"", c)) << "no nonce";
    EXPECT_FALSE(ParseAuthChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", c));
    EXPECT_FALSE(ParseAuthChallenge("Digest realm=\"unterminated, nonce=\"n", c));
    EXPECT_FALSE(ParseAuthChallenge("Bearer x", c));
    // A realm carrying quotes cannot break out of the quoted value we send back.
    ASSERT_TRUE(ParseAuthChallenge("Digest realm=\"a\\\"b\", nonce=\"n\"", c));
    EXPECT_EQ(c.realm, "a\"b");
    EXPECT_NE(AuthorizationValue(c, "u", "p", "DESCRIBE", "rtsp://h/", 1, "c").find("realm=\"a\\\"b\""),
              std::string::npos);
}

TEST(RTSPMessageTest, ParsesUrls) {
    struct Case {
        const char* text;
        bool ok;
        const char* user;
        const char* pass;
        const char* host;
        uint16_t port;
        const char* path;
        const char* clean;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/test", true, "", "", "127.0.0.1", 8554, "/test", "rtsp://127.0.0.1:8554/test"},
        {"rtsp://cam.example/", true, "", "", "cam.example", 554, "/", "rtsp://cam.example/"},
        {"rtsp://u:p%40ss@h:1/a/b?c", true, "u", "p@ss", "h", 1, "/a/b?c", "rtsp://h:1/a/b?c"},
        {"rtsp://[::1]:9000/x", true, "", "", "::1", 9000, "/x", "rtsp://[::1]:9000/x"},
        {"RTSP://h", true, "", "", "h", 554, "/", "rtsp://h"},
        {"http://h/x", false, "", "", "", 0, "", ""},
        {"rtsp://h:0/x", false, "", "", "", 0, "", ""},
        {"rtsp://h:99999/x", false, "", "", "", 0, "", ""},
        {"rtsp:///x", false, "", "", "", 0, "", ""},
        {"rtsp://h/a b", false, "", "", "", 0, "", ""},
        {"rtsp://h/a\r\nX: y", false, "", "", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        Url u;
        ASSERT_EQ(ParseUrl(c.text, u), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(u.username, c.user) << c.text;
        EXPECT_EQ(u.password, c.pass) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.withoutCredentials, c.clean) << c.text;
    }
    Url u;
    EXPECT_FALSE(ParseUrl("rtsp://h/" + std::string(kMaxUrlLength, 'a'), u));
}

TEST(RTSPMessageTest, RedactsTheUserInformationOfUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://alice:s3cret@127.0.0.1:8554/test", "rtsp://***@127.0.0.1:8554/test"},
        {"rtsp://alice@cam/x", "rtsp://***@cam/x"},
        {"rtsp://u:p%40ss@h:1/a/b?c", "rtsp://***@h:1/a/b?c"},
        {"rtsp://u:p@ss@h/a", "rtsp://***@h/a"},          // an unencoded '@' in the password
        {"rtsp://u:p/ss@h/a", "rtsp://***@h/a"},          // an unencoded '/': the URL does not parse
        {"rtsp://u:p@[::1]:9000/x", "rtsp://***@[::1]:9000/x"},
        {"rtsp://h/path@x", "rtsp://h/path@x"},           // an '@' in the path is not a login
        {"rtsp://h:1/a?user=a@b", "rtsp://h:1/a?user=a@b"},
        {"rtsp://h", "rtsp://h"},
        {"u:p@h/x", "***@h/x"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(RedactUrl(text), shown) << text;
}

TEST(RTSPMessageTest, ResolvesControlUrls) {
    struct Case {
        const char* base;
        const char* control;
        const char* url;
    } cases[] = {
        {"rtsp://h/test/", "stream=0", "rtsp://h/test/stream=0"},
        {"rtsp://h/test", "trackID=1", "rtsp://h/test/trackID=1"},
        {"rtsp://h/test", "*", "rtsp://h/test"},
        {"rtsp://h/test", "", "rtsp://h/test"},
        {"rtsp://h/test", "rtsp://other/x", "rtsp://other/x"},
        {"rtsp://h/test/", "/abs", "rtsp://h/test/abs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveControlUrl(c.base, c.control), c.url) << c.base << " + " << c.control;
}

TEST(RTSPMessageTest, Base64) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(Base64Decode("Z0LAHtkAoD2wEQAAAwABAAADADIPFi5I", out));
    EXPECT_EQ(out.size(), 24u);
    EXPECT_EQ(out[0], 0x67);
    EXPECT_EQ(Base64Encode(out.data(), out.size()), "Z0LAHtkAoD2wEQAAAwABAAADADIPFi5I");
    ASSERT_TRUE(Base64Decode("aM4G4g==", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x68, 0xce, 0x06, 0xe2}));
    EXPECT_FALSE(Base64Decode("aM4G*g==", out));
    EXPECT_FALSE(Base64Decode("aM==4G4g", out));
    const uint8_t one[] = {0xff};
    EXPECT_EQ(Base64Encode(one, 1), "/w==");
}

}  // namespace
