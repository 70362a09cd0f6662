#pragma once
// The base objects of the RTSP layer: every object lives on one environment and is freed through
// Medium::close; a FramedSource hands out one frame per getNextFrame request, and a MediaSink keeps
// asking its source for frames until it stops or the source closes.
#include <sys/time.h>

#include <cstdint>
#include <memory>

#include "rtsp/UsageEnvironment.h"

class Medium {
public:
    static void close(Medium* medium) { delete medium; }
    UsageEnvironment& envir() const { return m_env; }
    OwnedTask& nextTask() { return m_nextTask; }

protected:
    explicit Medium(UsageEnvironment& env) : m_env(env), m_nextTask(env.taskScheduler()) {}
    virtual ~Medium();

private:
    UsageEnvironment& m_env;
    OwnedTask m_nextTask;  // cancelled when the object is closed
};

class FramedSource : public Medium {
public:
    // frameSize is what was copied, numTruncatedBytes what did not fit into maxSize.
    typedef void afterGettingFunc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    typedef void onCloseFunc(void* clientData);
    // Asked (with the after-getting client data) when the next frame is larger than the buffer: room for
    // `size` bytes, or null to have the frame cut to the buffer.
    typedef unsigned char* moreRoomFunc(void* clientData, unsigned size);

    // Asks for the next frame into `to` (maxSize bytes). The answer comes later, from the event loop,
    // never from inside this call. Asking again before the answer is a caller error (ignored).
    void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                      void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData,
                      moreRoomFunc* moreRoom = nullptr);
    void stopGettingFrames();
    bool isCurrentlyAwaitingData() const { return m_isCurrentlyAwaitingData; }
    // The source has ended: tells whoever waits for a frame.
    void handleClosure();
    // Points at this source until it is closed, for sinks that may outlive it.
    const std::shared_ptr<FramedSource*>& aliveToken() const { return m_alive; }

protected:
    explicit FramedSource(UsageEnvironment& env) : Medium(env) {}
    ~FramedSource() override;
    virtual void doGetNextFrame() = 0;
    virtual void doStopGettingFrames() {}
    // Called by the subclass once the request's fields below are filled in.
    static void afterGetting(FramedSource* source);
    // For a frame of `size` bytes: asks the reader for a larger buffer when fMaxSize is smaller (fTo and
    // fMaxSize then name the new one); false when the frame still does not fit.
    bool makeRoomFor(unsigned size);

    unsigned char* fTo = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    struct timeval fPresentationTime {};
    unsigned fDurationInMicroseconds = 0;

private:
    afterGettingFunc* m_afterGettingFunc = nullptr;
    void* m_afterGettingClientData = nullptr;
    onCloseFunc* m_onCloseFunc = nullptr;
    void* m_onCloseClientData = nullptr;
    moreRoomFunc* m_moreRoomFunc = nullptr;
    bool m_isCurrentlyAwaitingData = false;
    std::shared_ptr<FramedSource*> m_alive = std::make_shared<FramedSource*>(this);
};

class MediaSink : public Medium {
public:
    typedef void afterPlayingFunc(void* clientData);
    // False when the sink is already playing or the source is null.
    bool startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
    virtual void stopPlaying();
    FramedSource* source() const { return fSource; }

protected:
    explicit MediaSink(UsageEnvironment& env) : Medium(env) {}
    ~MediaSink() override;
    // Asks the source for the next frame; false when that cannot be done.
    virtual bool continuePlaying() = 0;
    // For subclasses to pass as the source's closure function.
    static void onSourceClosure(void* clientData);
    void onSourceClosure();

    FramedSource* fSource = nullptr;

private:
    // The source, or null once it was closed under us.
    FramedSource* _LiveSource() const;

    std::weak_ptr<FramedSource*> m_sourceAlive;
    afterPlayingFunc* m_afterFunc = nullptr;
    void* m_afterClientData = nullptr;
};
