// The RTSP client against a scripted server on loopback, for what a real server will not do: endless
// login demands, oversized or broken answers, silence, frames on channels never set up, and a
// connection that drops while media flows over it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetAddr.h"
#include "platform/Time.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"
#include "support/HeldNames.h"
#include "support/RtspServer.h"

namespace {

// Accepts one connection and answers each request with what the script returns for it (the request's
// text and its CSeq); an empty answer closes the connection.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& request, int cseq, int index)>;
    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        // The address is value-initialised, so sin_port stays zero and bind lets the kernel pick
        // any free loopback port; getsockname below reads back the one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, 1);
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread starts only once m_port is known, and Run accepts a single connection, so
        // each server serves one client for its whole life.
        m_thread = std::thread([this] { Run(); });
    }
    // Both sockets are shut down before join so that Run, blocked in accept or recv, can return;
    // the descriptors are closed only after join, so Run never touches a closed one.
    ~ScriptedServer() {
        shutdown(m_listen, SHUT_RDWR);
        // m_conn is -1 until Run's accept succeeds, so a server nobody connected to skips this.
        if (int conn = m_conn.load(); conn >= 0)
            shutdown(conn, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        if (m_conn >= 0)
            close(m_conn);
    }
    // The URL carries the login u:p, which the Digest tests rely on, and the port the kernel
    // chose.
    std::string Url() const { return "rtsp://u:p@127.0.0.1:" + std::to_string(m_port) + "/s"; }
    // Counts every complete request Run read, including those answered with silence or by closing.
    int Requests() const { return m_requests.load(); }

private:
    // A request is everything up to and including the first blank line; any body after it would be
    // taken as the start of the next request.
    void Run() {
        m_conn = accept(m_listen, nullptr, nullptr);
        if (m_conn < 0)
            return;
        // The five-second receive time-out bounds each recv; when it passes, recv fails and Run
        // ends, so a quiet client cannot keep the thread alive.
        timeval tv{5, 0};
        setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string in;
        char buf[4096];
        // Index counts requests on this connection from 0, so a script can answer the first
        // request (say DESCRIBE) differently from the rest.
        int index = 0;
        while (true) {
            // Requests already buffered are answered before reading again, so several requests
            // that arrive in one recv are each answered in turn.
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = recv(m_conn, buf, sizeof(buf), 0);
                if (n <= 0)
                    return;
                in.append(buf, static_cast<size_t>(n));
                continue;
            }
            std::string request = in.substr(0, end + 4);
            in.erase(0, end + 4);
            ++m_requests;
            size_t c = request.find("CSeq: ");
            // The number after "CSeq: " is read with atoi, so "CSeq: 3\r\n" gives 3; a request
            // without the header gets 0.
            int cseq = c == std::string::npos ? 0 : atoi(request.c_str() + c + 6);
            std::string answer = m_script(request, cseq, index++);
            // An empty answer shuts the connection down so the client sees its end; the descriptor
            // itself is closed by the destructor.
            if (answer.empty()) {
                shutdown(m_conn, SHUT_RDWR);
                return;
            }
            // With "-" nothing is sent but Run keeps reading, which lets tests drive the client
            // into its response time-out. MSG_NOSIGNAL makes a send to a gone peer fail instead of
            // raising SIGPIPE.
            if (answer != "-")  // "-": stay silent
                send(m_conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    Script m_script;
    int m_listen = -1;
    // Atomic because Run writes it on the server thread while the destructor reads it on the test
    // thread.
    std::atomic<int> m_conn{-1};
    uint16_t m_port = 0;
    std::thread m_thread;
    // Atomic because the test thread reads it through Requests while Run increments it.
    std::atomic<int> m_requests{0};
};

// Holds the latest result a handler was given: code 0 on success, an RTSP status such as 401, or a
// negative error; text is the body or the message.
struct Outcome {
    bool done = false;
    int code = 0;
    std::string text;
    // Casts its client to Client, so it may only be given to requests of Client or types derived
    // from it.
    static void Handler(RTSPClient* c, int code, const char* text);
};

struct Client : RTSPClient {
    // Passes -1 as the last argument, where Stalled passes a connected socket.
    Client(UsageEnvironment& env, const std::string& url) : RTSPClient(env, url.c_str(), 0, nullptr, 0, -1) {}
    Outcome outcome;
};

void Outcome::Handler(RTSPClient* c, int code, const char* text) {
    Outcome& o = static_cast<Client*>(c)->outcome;
    o.done = true;
    o.code = code;
    // The text is copied into a string so tests can check it after the handler has returned.
    o.text = text;
}

class RTSPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own scheduler and environment, so delayed-task counts start from
        // zero.
        m_scheduler = BasicTaskScheduler::createNew();
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
    }
    void TearDown() override {
        // The environment, built on the scheduler, is reclaimed before the scheduler is deleted.
        m_env->reclaim();
        delete m_scheduler;
    }
    // Steps the loop until the condition holds or the limit passes.
    template <class Pred>
    bool RunUntil(Pred pred, uint32_t ms = 5000) {
        // Each pass runs one scheduler step; the final pred() call means a condition met on the
        // last step still counts.
        uint64_t end = plat::MonotonicMs() + ms;
        while (!pred() && plat::MonotonicMs() < end)
            m_scheduler->SingleStep();
        return pred();
    }
    BasicTaskScheduler* m_scheduler = nullptr;
    UsageEnvironment* m_env = nullptr;
};

std::string Answer(int cseq, const std::string& status, const std::string& headers = "", const std::string& body = "") {
    // Extra headers must each end in "\r\n". Example: Answer(2, "200 OK") gives "RTSP/1.0 200
    // OK\r\nCSeq: 2\r\n\r\n".
    std::string a = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    // Content-Length is written only with a body, so an answer without one ends at the blank line.
    if (!body.empty())
        a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return a + "\r\n" + body;
}

TEST_F(RTSPClientTest, GivesUpAfterBoundedLoginRetries) {
    // Every request, retries included, is refused with a fresh nonce (n0, n1, ...) marked stale,
    // so the client can only stop by giving up.
    ScriptedServer server([](const std::string&, int cseq, int index) {
        return Answer(cseq, "401 Unauthorized",
                      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n" + std::to_string(index) + "\", stale=true\r\n");
    });
    Client* c = new Client(*m_env, server.Url());
    c->sendDescribeCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
    EXPECT_EQ(c->outcome.code, 401);
    // Three requests in all: the first DESCRIBE and two login retries before the 401 reaches the
    // handler.
    EXPECT_EQ(server.Requests(), 3);
    Medium::close(c);
}

// A client on one end of a socket pair whose other end reads nothing: its output fills. The handler
// closes it when a request cannot be queued, once armed.
struct Stalled : RTSPClient {
    // The client is handed one end of a socket pair; the other end is never read here, so its
    // output can only fill.
    Stalled(UsageEnvironment& env, int fd) : RTSPClient(env, "rtsp://u:p@127.0.0.1/s", 0, nullptr, 0, fd) {}
    bool closeWhenRefused = false;
    bool* closed = nullptr;
    static void Handler(RTSPClient* c, int code, const char*) {
        Stalled* s = static_cast<Stalled*>(c);
        // Only an armed client reacts, and only to -ENOBUFS: it marks itself closed and closes
        // itself from inside its own handler.
        if (code == -ENOBUFS && s->closeWhenRefused) {
            *s->closed = true;
            Medium::close(s);
        }
    }
};

TEST_F(RTSPClientTest, AHandlerMayCloseTheClientWhenItsLoginRetryCannotBeQueued) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    bool closed = false;
    Stalled* c = new Stalled(*m_env, pair[0]);
    c->closed = &closed;
    // A 4096-byte User-Agent makes every request large, so the socket's buffers fill after fewer
    // requests.
    c->setUserAgentString(std::string(4096, 'a').c_str());
    int queued = 0;
    // The loop treats a nonzero result as queued and zero as refused, so it stops at the first
    // request that no longer fits.
    while (c->sendOptionsCommand(&Stalled::Handler) != 0)
        ++queued;
    ASSERT_GT(queued, 0);
    // The retry carries a login on top: it cannot be queued either.
    c->closeWhenRefused = true;
    // CSeq 1 answers the first OPTIONS; the retry it triggers adds an Authorization header and is
    // larger still, so it is refused and the armed handler runs.
    const std::string challenge =
        Answer(1, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    ASSERT_EQ(send(pair[1], challenge.data(), challenge.size(), MSG_NOSIGNAL), ssize_t(challenge.size()));
    EXPECT_TRUE(RunUntil([&] { return closed; }));
    // Only a client that did not close itself is closed here, so it is never closed twice.
    if (!closed)
        Medium::close(c);
    close(pair[1]);
}

TEST_F(RTSPClientTest, SendsDigestLoginWithTheRequestUri) {
    std::string seen;
    // The first request is challenged with nonce "abc"; the retry that carries the login is kept
    // in seen.
    ScriptedServer server([&](const std::string& req, int cseq, int index) {
        if (index == 0)
            return Answer(cseq, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\"\r\n");
        seen = req;
        // The Content-Base becomes the client's URL, which the url() check below reads.
        return Answer(cseq, "200 OK", "Content-Base: rtsp://127.0.0.1/base/\r\n", "v=0\r\n");
    });
    Client* c = new Client(*m_env, server.Url());
    c->setUserAgentString("QVXJS/4.0");
    c->sendDescribeCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
    EXPECT_EQ(c->outcome.code, 0);
    EXPECT_EQ(c->outcome.text, "v=0\r\n");
    EXPECT_STREQ(c->url(), "rtsp://127.0.0.1/base/");
    std::string uri = "rtsp://127.0.0.1:" + server.Url().substr(server.Url().rfind(':') + 1);
    // The expected Digest response is computed from user, realm, password, nonce, method and URI,
    // and must appear quoted in the retry.
    std::string expected = rtspwire::DigestResponse("u", "r", "p", "abc", "DESCRIBE", uri);
    EXPECT_NE(seen.find("response=\"" + expected + "\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("User-Agent: QVXJS/4.0\r\n"), std::string::npos);
    EXPECT_EQ(seen.find("u:p@"), std::string::npos) << "the login never travels in the URL";
    Medium::close(c);
}

TEST_F(RTSPClientTest, DropsTheConnectionOnOversizedOrBrokenAnswers) {
    // A body length far too large, a header line past kMaxLineLength with no end, and a status
    // line that is not RTSP: each must fail the request with a negative code.
    const std::string answers[] = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: " + std::string(rtspwire::kMaxLineLength + 100, 'x'),
        "HTTP/1.1 200 OK garbage\r\n\r\n",
    };
    for (const std::string& bad : answers) {
        // The lambda holds bad by reference; it runs on the server thread while bad lives for this
        // whole iteration.
        ScriptedServer server([&](const std::string&, int, int) { return bad; });
        Client* c = new Client(*m_env, server.Url());
        c->sendDescribeCommand(&Outcome::Handler);
        ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
        EXPECT_LT(c->outcome.code, 0) << bad.substr(0, 40);
        Medium::close(c);
    }
}

TEST_F(RTSPClientTest, TimesOutWithoutAnAnswerAndFailsWhenRefused) {
    // The server stays silent on every request, so only the client's response time-out can end
    // DESCRIBE.
    ScriptedServer server([](const std::string&, int, int) { return std::string("-"); });
    Client* c = new Client(*m_env, server.Url());
    c->setResponseTimeout(1);
    c->sendDescribeCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
    EXPECT_EQ(c->outcome.code, -ETIMEDOUT);
    Medium::close(c);

    // A port nobody listens on.
    c = new Client(*m_env, "rtsp://127.0.0.1:" + std::to_string(qvxtest::FreeTcpPort()) + "/x");
    c->sendDescribeCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
    EXPECT_LT(c->outcome.code, 0);
    Medium::close(c);
}

// A SETUP answer sets the subsession's channels, or fails the request when it lacks what it needs.
TEST_F(RTSPClientTest, TakesTheChannelsOfASetupAnswerOrRefusesAnIncompleteOne) {
    // A single H.264 video track whose control is track1, enough for one subsession.
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    const std::string bad = "Missing or bad Session or Transport header in the SETUP answer";
    const struct {
        std::string headers;
        int code;
        std::string text;
        int rtp, rtcp;
    } cases[] = {
        {"Session: 1234\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n", 0, "", 4, 5},
        {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", -EPROTO, bad, -1, -1},
        {"Session: 1234\r\n", -EPROTO, bad, -1, -1},
        {"Session: 1234\r\nTransport: RTP/AVP/TCP;unicast\r\n", -EPROTO, "No interleaved channels in the SETUP answer",
         -1, -1},
    };
    for (const auto& k : cases) {
        ScriptedServer server([&](const std::string&, int cseq, int index) {
            // Index 0 is the DESCRIBE, answered with the SDP; every later request gets this case's
            // headers.
            return index == 0 ? Answer(cseq, "200 OK", "Content-Base: rtsp://127.0.0.1/s/\r\n", sdp)
                              : Answer(cseq, "200 OK", k.headers);
        });
        Client* c = new Client(*m_env, server.Url());
        c->sendDescribeCommand(&Outcome::Handler);
        ASSERT_TRUE(RunUntil([&] { return c->outcome.done; }));
        // The session is built from the DESCRIBE body, which the handler left in outcome.text.
        MediaSession* session = MediaSession::createNew(*m_env, c->outcome.text.c_str());
        ASSERT_TRUE(session && session->subsessions()[0]->initiate()) << c->outcome.text;
        MediaSubsession* sub = session->subsessions()[0];
        // The outcome is reset so the next wait ends on the SETUP answer, not on the DESCRIBE one
        // already recorded.
        c->outcome = Outcome();
        // The last argument asks for TCP, as Ingest passes its overTcp flag there.
        c->sendSetupCommand(*sub, &Outcome::Handler, false, true);
        ASSERT_TRUE(RunUntil([&] { return c->outcome.done; })) << k.headers;
        EXPECT_EQ(c->outcome.code, k.code) << k.headers;
        EXPECT_EQ(c->outcome.text, k.text) << k.headers;
        EXPECT_EQ(sub->m_rtpChannel, k.rtp) << k.headers;
        EXPECT_EQ(sub->m_rtcpChannel, k.rtcp) << k.headers;
        // The session is closed before the client that set it up.
        Medium::close(session);
        Medium::close(c);
    }
}

TEST_F(RTSPClientTest, AClosedClientLeavesNoTaskBehindAfterRequestsSentFromItsTick) {
    // Requests the client's own tick sends (a keep-alive) or makes a handler send (after a time-out)
    // must not leave a second tick waiting: it would run on the client once closed.
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    std::atomic<int> keepAlives{0};
    ScriptedServer server([&](const std::string& req, int cseq, int index) -> std::string {
        // rfind at position 0 tests whether the request starts with OPTIONS, the keep-alive this
        // test counts.
        if (req.rfind("OPTIONS", 0) == 0) {
            ++keepAlives;
            return Answer(cseq, "200 OK");
        }
        if (index == 0)
            return Answer(cseq, "200 OK", "Content-Base: rtsp://127.0.0.1/s/\r\n", sdp);
        // timeout=1 in the Session header is what makes the client send keep-alives quickly.
        return Answer(cseq, "200 OK", "Session: 12345678;timeout=1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    });
    struct Session : Client {
        using Client::Client;
        MediaSession* session = nullptr;
        static void Described(RTSPClient* c, int code, const char* text) {
            Session* s = static_cast<Session*>(c);
            s->session = code == 0 ? MediaSession::createNew(s->envir(), text) : nullptr;
            // SETUP reports through Outcome::Handler, so outcome.done marks the SETUP answer, not
            // DESCRIBE.
            if (s->session && s->session->subsessions()[0]->initiate())
                s->sendSetupCommand(*s->session->subsessions()[0], &Outcome::Handler, false, true);
        }
    };
    Session* s = new Session(*m_env, server.Url());
    s->sendDescribeCommand(&Session::Described);
    ASSERT_TRUE(RunUntil([&] { return s->outcome.done; }));
    ASSERT_EQ(s->outcome.code, 0) << s->outcome.text;
    // At least one keep-alive means the client's own tick has sent a request before it is closed.
    ASSERT_TRUE(RunUntil([&] { return keepAlives.load() >= 1; }));
    Medium::close(s->session);
    Medium::close(s);
    // Zero delayed tasks shows no tick of the closed client is still waiting to run.
    EXPECT_EQ(m_scheduler->DelayedTaskCount(), 0u) << "after keep-alives";

    ScriptedServer silent([](const std::string&, int, int) { return std::string("-"); });
    struct Retry : Client {
        using Client::Client;
        int timeouts = 0;
        static void Again(RTSPClient* c, int code, const char*) {
            Retry* r = static_cast<Retry*>(c);
            // Only the first time-out sends OPTIONS from inside the handler; a second time-out is
            // counted but sends nothing.
            if (code == -ETIMEDOUT && ++r->timeouts == 1)
                r->sendOptionsCommand(&Retry::Again);
        }
    };
    Retry* r = new Retry(*m_env, silent.Url());
    r->setResponseTimeout(1);
    r->sendDescribeCommand(&Retry::Again);
    ASSERT_TRUE(RunUntil([&] { return r->timeouts >= 1; }));
    // The client is closed while the OPTIONS its handler sent is still waiting for an answer.
    Medium::close(r);
    EXPECT_EQ(m_scheduler->DelayedTaskCount(), 0u) << "after a request sent by a time-out handler";
}

// Counts frames and notices the end of its source.
class CountingSink : public MediaSink {
public:
    explicit CountingSink(UsageEnvironment& env) : MediaSink(env) {}
    int frames = 0;
    bool ended = false;
    static void Ended(void* self) { static_cast<CountingSink*>(self)->ended = true; }

protected:
    bool continuePlaying() override {
        // Each call asks the source for one frame into the 1024-byte buffer; onSourceClosure runs
        // when the source ends.
        fSource->getNextFrame(m_buf, sizeof(m_buf), &_After, this, &MediaSink::onSourceClosure, this);
        return true;
    }

private:
    static void _After(void* self, unsigned, unsigned, timeval, unsigned) {
        CountingSink* s = static_cast<CountingSink*>(self);
        ++s->frames;
        // Asking again at once keeps frames flowing until the source ends.
        s->continuePlaying();
    }
    unsigned char m_buf[1024];
};

std::string Interleaved(uint8_t channel, uint16_t seq) {
    // A 12-byte RTP header (version 2, payload type 96, no marker, timestamp low byte = seq, SSRC
    // 1) and the two payload bytes 0x41 0x01, a single NAL unit of type 1.
    std::string rtp = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq), 0, 0, 0,
                       static_cast<char>(seq), 0, 0, 0, 1, '\x41', 1};
    // The '$' frame header gives the channel and a big-endian two-byte length; the high byte is 0
    // because the packet is 14 bytes.
    std::string f = {'$', static_cast<char>(channel), 0, static_cast<char>(rtp.size())};
    return f + rtp;
}

TEST_F(RTSPClientTest, TakesMediaOnlyOnItsChannelsAndEndsTheSourceWhenTheConnectionDrops) {
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
    std::string setup;
    ScriptedServer server([&](const std::string& req, int cseq, int index) -> std::string {
        switch (index) {
        case 0:
            // This frame comes before the DESCRIBE answer, when no channel is set up, so it must
            // not count.
            return Interleaved(0, 1) + Answer(cseq, "200 OK", "Content-Base: rtsp://127.0.0.1/s/\r\n", sdp);
        case 1:
            setup = req;
            return Answer(cseq, "200 OK", "Session: 12345678;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        case 2: {
            // The RTP-Info header makes the subsession record m_hasRtpInfo, checked at the end.
            std::string out = Answer(cseq, "200 OK", "Session: 12345678\r\nRTP-Info: url=rtsp://127.0.0.1/s/track1;seq=10;rtptime=10\r\n");
            // Three frames on the set-up channel, one on a channel never set up, and a zero-length frame.
            out += Interleaved(0, 10) + Interleaved(7, 11) + Interleaved(0, 11) + std::string("$\x00\x00\x00", 4) +
                   Interleaved(0, 12);
            return out;
        }
        default:
            // The OPTIONS sent after PLAY is the fourth request, index 3, so the connection drops
            // here.
            return std::string();  // then the connection drops
        }
    });
    struct Flow : Client {
        using Client::Client;
        MediaSession* session = nullptr;
        CountingSink* sink = nullptr;
        std::string error;
        static void Described(RTSPClient* c, int code, const char* text) {
            Flow* f = static_cast<Flow*>(c);
            f->session = code == 0 ? MediaSession::createNew(f->envir(), text) : nullptr;
            if (!f->session || !f->session->subsessions()[0]->initiate()) {
                f->error = "describe";
                return;
            }
            f->sendSetupCommand(*f->session->subsessions()[0], &Flow::SetUp, false, true);
        }
        static void SetUp(RTSPClient* c, int code, const char*) {
            Flow* f = static_cast<Flow*>(c);
            if (code != 0) {
                f->error = "setup";
                return;
            }
            MediaSubsession* s = f->session->subsessions()[0];
            f->sink = new CountingSink(f->envir());
            s->sink = f->sink;
            // Ended is the callback run when playing stops, which sets the flag the wait below
            // looks for.
            f->sink->startPlaying(*s->readSource(), &CountingSink::Ended, f->sink);
            f->sendPlayCommand(*f->session, &Flow::Played);
        }
        static void Played(RTSPClient* c, int code, const char*) {
            Flow* f = static_cast<Flow*>(c);
            if (code != 0)
                f->error = "play";
            // Its answer is the dropped connection, which fails this request and ends the sink's
            // source.
            f->sendOptionsCommand(&Outcome::Handler);  // answered by the connection dropping
        }
    };
    Flow* f = new Flow(*m_env, server.Url());
    f->sendDescribeCommand(&Flow::Described);
    // Waits until a step fails or the sink has seen its source end.
    ASSERT_TRUE(RunUntil([&] { return !f->error.empty() || (f->sink && f->sink->ended); }));
    EXPECT_TRUE(f->error.empty()) << f->error;
    EXPECT_NE(setup.find("SETUP rtsp://127.0.0.1/s/track1 RTSP/1.0"), std::string::npos) << setup;
    EXPECT_NE(setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos) << setup;
    // Exactly three frames: seq 10, 11 and 12 on channel 0; the seq 11 on channel 7 and the
    // zero-length frame are not delivered.
    EXPECT_EQ(f->sink->frames, 3);
    EXPECT_TRUE(f->outcome.done);
    EXPECT_LT(f->outcome.code, 0);
    EXPECT_TRUE(f->session->subsessions()[0]->m_hasRtpInfo);
    Medium::close(f->sink);
    Medium::close(f->session);
    Medium::close(f);
}

std::string WithHost(const std::string& url, const std::string& host) {
    const size_t at = url.find("127.0.0.1");
    return url.substr(0, at) + host + url.substr(at + 9);
}

// Ticks on the loop every 10 ms, as the RTP and keep-alives of other sessions would.
struct Ticker {
    // The task reschedules itself on every tick, so ticks keep growing only while the loop is free
    // to run tasks.
    explicit Ticker(TaskScheduler& scheduler) : task(scheduler) { task.schedule(10000, &Ticker::Tick, this); }
    static void Tick(void* self) {
        Ticker* t = static_cast<Ticker*>(self);
        ++t->ticks;
        t->task.schedule(10000, &Ticker::Tick, t);
    }
    OwnedTask task;
    int ticks = 0;
};

// Names under ".held.test" wait for their (test's own) name server until released.
TEST_F(RTSPClientTest, NamesWaitingForTheirServerHoldUpNoOtherSessionOfTheLoop) {
    auto names = qvxtest::HeldNames::Make();
    // Look-ups go through the test's name server, which keeps names under ".held.test" unanswered
    // until they are released.
    m_env->setHostLookup(names->Func());
    auto describe = [](const std::string&, int cseq, int) { return Answer(cseq, "200 OK", "", "v=0\r\n"); };
    ScriptedServer slowServer(describe), otherServer(describe);
    Ticker ticker(*m_scheduler);
    std::vector<Client*> slow;
    for (int i = 0; i < 3; ++i) {
        // Three clients on held names, all pointing at slowServer's port.
        slow.push_back(new Client(*m_env, WithHost(slowServer.Url(), "s" + std::to_string(i) + ".held.test")));
        slow.back()->sendDescribeCommand(&Outcome::Handler);
    }
    Client* other = new Client(*m_env, WithHost(otherServer.Url(), "other.test"));
    other->sendDescribeCommand(&Outcome::Handler);
    // The other session is answered and the loop's tasks keep running while the names are still held.
    ASSERT_TRUE(RunUntil([&] { return other->outcome.done && ticker.ticks >= 20; }, 3000));
    EXPECT_EQ(other->outcome.code, 0) << other->outcome.text;
    EXPECT_EQ(names->Held(), 3);
    for (Client* c : slow)
        EXPECT_FALSE(c->outcome.done);
    // No request reached slowServer, as none of its names has been answered yet.
    EXPECT_EQ(slowServer.Requests(), 0);
    EXPECT_EQ(m_env->lookUpsWaiting(), 3u);
    // The answer comes back on the loop, which connects to the address found, at the URL's port.
    names->Release("s0.held.test");
    ASSERT_TRUE(RunUntil([&] { return slow[0]->outcome.done; }));
    EXPECT_EQ(slow[0]->outcome.code, 0) << slow[0]->outcome.text;
    EXPECT_EQ(slow[0]->outcome.text, "v=0\r\n");
    EXPECT_EQ(m_env->lookUpsWaiting(), 2u);
    // Closing the clients removes their look-ups, leaving none waiting.
    for (Client* c : slow)
        Medium::close(c);
    Medium::close(other);
    EXPECT_EQ(m_env->lookUpsWaiting(), 0u);
    // Released only after the clients are closed, so their answers have nobody to reach.
    names->ReleaseAll();
}

// A look-up nobody waits for any more leaves the resolver's queue (its client closed, or its request
// timed out), and one already under way is dropped: no answer reaches a closed client.
TEST_F(RTSPClientTest, ALookUpNobodyWaitsForIsDroppedAndNeverAnswered) {
    auto names = qvxtest::HeldNames::Make();
    m_env->setHostLookup(names->Func());
    ScriptedServer server([](const std::string&, int cseq, int) { return Answer(cseq, "200 OK"); });
    const std::string closedPort = std::to_string(qvxtest::FreeTcpPort());
    auto at = [&](const std::string& host) { return "rtsp://" + host + ":" + closedPort + "/x"; };
    // Every worker held.
    std::vector<Client*> held;
    // One client per resolver worker, each on a held name and a port nobody listens on, so every
    // worker is busy.
    for (uint32_t i = 0; i < plat::HostResolver::kMaxWorkers; ++i) {
        held.push_back(new Client(*m_env, at("h" + std::to_string(i) + ".held.test")));
        held.back()->sendOptionsCommand(&Outcome::Handler);
    }
    // Once every worker holds a name, the next two look-ups can only wait in the queue.
    ASSERT_TRUE(names->WaitHeld(int(plat::HostResolver::kMaxWorkers)));
    Client* closed = new Client(*m_env, at("closed.test"));
    closed->sendOptionsCommand(&Outcome::Handler);
    Client* expired = new Client(*m_env, at("expired.test"));
    expired->setResponseTimeout(1);
    expired->sendOptionsCommand(&Outcome::Handler);
    // All workers' look-ups plus the two queued ones.
    EXPECT_EQ(m_env->lookUpsWaiting(), plat::HostResolver::kMaxWorkers + 2);
    Medium::close(closed);
    // The expired client's look-up times out while still queued.
    ASSERT_TRUE(RunUntil([&] { return expired->outcome.done; }, 5000));
    EXPECT_EQ(expired->outcome.code, -ETIMEDOUT);
    Medium::close(held[0]);  // under way
    // The closed client's and the expired client's queued look-ups and held[0]'s in-progress one
    // are gone; with four workers, six waiting drop to three.
    EXPECT_EQ(m_env->lookUpsWaiting(), plat::HostResolver::kMaxWorkers - 1);
    // The remaining held look-ups are answered; their clients connect to the closed port and are
    // refused.
    names->ReleaseAll();
    // Served in order: had the two waited on in the queue, they would have started before this one.
    Client* next = new Client(*m_env, WithHost(server.Url(), "next.test"));
    next->sendOptionsCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return next->outcome.done; }));
    EXPECT_EQ(next->outcome.code, 0) << next->outcome.text;
    // Neither dropped look-up was ever started by the name server.
    EXPECT_EQ(names->Started("closed.test") + names->Started("expired.test"), 0);
    EXPECT_EQ(server.Requests(), 1) << "only the next client's request reached the server";
    ASSERT_TRUE(RunUntil([&] { return held[1]->outcome.done && held[2]->outcome.done && held[3]->outcome.done; }));
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_EQ(held[i]->outcome.code, -ECONNREFUSED) << held[i]->outcome.text;
    EXPECT_EQ(m_env->lookUpsWaiting(), 0u);
    for (size_t i = 1; i < held.size(); ++i)
        Medium::close(held[i]);
    Medium::close(expired);
    Medium::close(next);
    EXPECT_EQ(m_scheduler->DelayedTaskCount(), 0u);
}

// A request that timed out while its name was looked up is never sent: the next request's connect
// carries only that request.
TEST_F(RTSPClientTest, ARequestThatTimedOutDuringItsLookUpIsNeverSent) {
    auto names = qvxtest::HeldNames::Make();
    m_env->setHostLookup(names->Func());
    std::mutex lock;
    std::vector<std::string> seen;
    // The script runs on the server thread, so seen is guarded by the mutex the test thread also
    // takes below.
    ScriptedServer server([&](const std::string& request, int cseq, int) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(request.substr(0, request.find(' ')));
        return Answer(cseq, "200 OK");
    });
    Client* client = new Client(*m_env, WithHost(server.Url(), "late.held.test"));
    client->setResponseTimeout(1);
    // The OPTIONS waits on a held name and times out before the name is known.
    client->sendOptionsCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return client->outcome.done; }, 5000));
    EXPECT_EQ(client->outcome.code, -ETIMEDOUT);
    // Only now does the name resolve, after the OPTIONS has already timed out.
    names->ReleaseAll();
    client->outcome = Outcome();
    client->sendDescribeCommand(&Outcome::Handler);
    ASSERT_TRUE(RunUntil([&] { return client->outcome.done; }, 5000));
    EXPECT_EQ(client->outcome.code, 0) << client->outcome.text;
    {
        std::lock_guard<std::mutex> g(lock);
        // Only the DESCRIBE reached the server: the timed-out OPTIONS was never sent on the new
        // connection.
        EXPECT_EQ(seen, std::vector<std::string>{"DESCRIBE"});
    }
    Medium::close(client);
}

TEST_F(RTSPClientTest, AnUnknownHostIsReportedNotFoundAndARefusalAsRefused) {
    const std::string closedPort = std::to_string(qvxtest::FreeTcpPort());
    const struct {
        std::string url;
        int code;
        std::string text;
    } cases[] = {
        {"rtsp://nonexistent.invalid:554/x", RTSPClient::kHostNotFound, "Cannot resolve host \"nonexistent.invalid\": "},
        {"rtsp://127.0.0.1:" + closedPort + "/x", -ECONNREFUSED, "Connection to server failed: Connection refused"},
    };
    for (const auto& c : cases) {
        Client* client = new Client(*m_env, c.url);
        client->sendDescribeCommand(&Outcome::Handler);
        ASSERT_TRUE(RunUntil([&] { return client->outcome.done; })) << c.url;
        EXPECT_EQ(client->outcome.code, c.code) << c.url;
        // Only the expected prefix is compared, since the rest of the message comes from the
        // resolver or the system.
        EXPECT_EQ(client->outcome.text.substr(0, c.text.size()), c.text) << client->outcome.text;
        // The client also leaves its message as the environment's result message.
        EXPECT_STREQ(m_env->getResultMsg(), client->outcome.text.c_str());
        Medium::close(client);
    }
    // Neither failure leaves a delayed task behind.
    EXPECT_EQ(m_scheduler->DelayedTaskCount(), 0u);
}

}  // namespace
