// Pulls an RTSP stream with the rtsp/ client and prints what arrives: the session description, then
// each second the units, pictures and bytes received per subsession and the latest play time.
//
//   rtsp_pull rtsp://[user:pass@]host[:port]/path [seconds] [tcp]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"

namespace {

class PrintingSink : public MediaSink {
public:
    // Each frame is read into this fixed-size buffer; the counters are public so main can print
    // them while the sink runs.
    PrintingSink(UsageEnvironment& env, MediaSubsession& sub) : MediaSink(env), m_sub(sub), m_buffer(2764800) {}
    unsigned units = 0, pictures = 0, truncated = 0;
    uint64_t bytes = 0;
    double npt = 0;

protected:
    // Asks the source for one frame, with _After as the completion and onSourceClosure for the
    // end; _After calls this again, so frames are pulled one at a time for as long as the source
    // delivers.
    bool continuePlaying() override {
        fSource->getNextFrame(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), &_After, this,
                              &MediaSink::onSourceClosure, this);
        return true;
    }

private:
    // Counts a picture each time the presentation time changes, since units of one picture share a
    // time: with times 1.00, 1.00 and 1.04 and m_last starting at zero, the three units give 2
    // pictures. A nonzero cut means the frame overflowed m_buffer and is counted as truncated.
    static void _After(void* self, unsigned size, unsigned cut, timeval pt, unsigned) {
        PrintingSink* s = static_cast<PrintingSink*>(self);
        ++s->units;
        s->bytes += size;
        s->truncated += cut ? 1 : 0;
        if (pt.tv_sec != s->m_last.tv_sec || pt.tv_usec != s->m_last.tv_usec)
            ++s->pictures;
        s->m_last = pt;
        s->npt = s->m_sub.getNormalPlayTime(pt);
        s->continuePlaying();
    }
    MediaSubsession& m_sub;
    std::vector<uint8_t> m_buffer;
    timeval m_last{};
};

// Drives DESCRIBE, then one SETUP per subsession strictly in turn, then PLAY; next is the index of
// the subsession whose SETUP is outstanding, and failed tells main to stop.
struct Puller : RTSPClient {
    Puller(UsageEnvironment& env, const char* url, bool tcp) : RTSPClient(env, url, 0, nullptr, 0, -1), tcp(tcp) {}
    bool tcp;
    bool failed = false;
    MediaSession* session = nullptr;
    size_t next = 0;

    // Fails on an error code, on a description that yields no session, or on a session without
    // subsessions; text is printed only when the server answered with an error.
    static void Described(RTSPClient* c, int code, const char* text) {
        Puller* p = static_cast<Puller*>(c);
        if (code != 0 || !(p->session = MediaSession::createNew(p->envir(), text)) || !p->session->hasSubsessions()) {
            std::fprintf(stderr, "DESCRIBE failed: %d %s\n", code, code ? text : p->envir().getResultMsg());
            p->failed = true;
            return;
        }
        std::printf("%s\n", text);
        p->SetupNext();
    }
    // Subsessions that cannot be initiated are skipped; PLAY goes out once every subsession has
    // been tried, even if none was set up.
    void SetupNext() {
        while (next < session->subsessions().size()) {
            MediaSubsession* s = session->subsessions()[next];
            if (s->initiate()) {
                sendSetupCommand(*s, &Puller::SetUp, false, tcp);
                return;
            }
            std::fprintf(stderr, "%s/%s: %s\n", s->mediumName(), s->codecName(), envir().getResultMsg());
            ++next;
        }
        sendPlayCommand(*session, &Puller::Played);
    }
    static void SetUp(RTSPClient* c, int code, const char* text) {
        Puller* p = static_cast<Puller*>(c);
        // Because only one SETUP is outstanding at a time, the reply belongs to subsession next;
        // incrementing here lets SetupNext continue with the following one.
        MediaSubsession* s = p->session->subsessions()[p->next++];
        if (code == 0) {
            s->rtpSource()->setPacketReorderingThresholdTime(1000000);
            s->sink = new PrintingSink(p->envir(), *s);
            s->sink->startPlaying(*s->readSource(), nullptr, nullptr);
        } else {
            std::fprintf(stderr, "SETUP of %s/%s failed: %d %s\n", s->mediumName(), s->codecName(), code, text);
        }
        p->SetupNext();
    }
    // Success needs no action: the sinks already started in SetUp.
    static void Played(RTSPClient* c, int code, const char* text) {
        if (code != 0) {
            std::fprintf(stderr, "PLAY failed: %d %s\n", code, text);
            static_cast<Puller*>(c)->failed = true;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s rtsp://[user:pass@]host[:port]/path [seconds] [tcp]\n", argv[0]);
        return 2;
    }
    // A non-numeric value gives 0 seconds, so the loop below ends at once.
    double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    bool tcp = argc > 3 && std::strcmp(argv[3], "tcp") == 0;
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    Puller* p = new Puller(*env, argv[1], tcp);
    p->setUserAgentString("QVXJS/rtsp_pull");
    p->sendDescribeCommand(&Puller::Described);
    uint64_t start = plat::MonotonicMs(), lastPrint = start;
    // Stops on a DESCRIBE or PLAY failure or when the time runs out; each SingleStep runs one
    // round of the scheduler, where all the callbacks above happen.
    while (!p->failed && plat::MonotonicMs() - start < seconds * 1000) {
        scheduler->SingleStep();
        // Subsessions without a sink (initiate or SETUP failed) are skipped.
        if (plat::MonotonicMs() - lastPrint >= 1000 && p->session) {
            lastPrint = plat::MonotonicMs();
            for (MediaSubsession* s : p->session->subsessions())
                if (PrintingSink* k = static_cast<PrintingSink*>(s->sink))
                    std::printf("%s/%s: %u units, %u pictures, %llu bytes, %u cut, play time %.3f s%s\n",
                                s->mediumName(), s->codecName(), k->units, k->pictures,
                                static_cast<unsigned long long>(k->bytes), k->truncated, k->npt,
                                s->rtpSource()->hasBeenSynchronizedUsingRTCP() ? " (synced)" : "");
        }
    }
    if (p->session) {
        p->sendTeardownCommand(*p->session, nullptr);
        for (MediaSubsession* s : p->session->subsessions())
            Medium::close(s->sink);
        Medium::close(p->session);
    }
    // Read before p is closed.
    bool failed = p->failed;
    Medium::close(p);
    env->reclaim();
    delete scheduler;
    return failed ? 1 : 0;
}
