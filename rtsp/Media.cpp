/*
 * Runs the frame request cycle between sources and sinks. A FramedSource stores one pending
 * request (buffer, size and callbacks) in getNextFrame and has the subclass fill it through
 * doGetNextFrame. It then answers through afterGetting or handleClosure, and both clear the
 * awaiting flag before calling out. A MediaSink holds only a weak pointer to its source's alive
 * token. The source's destructor nulls that token, so a sink that stops or dies later never calls
 * into a destroyed source.
 */
#include "rtsp/Media.h"

Medium::~Medium() = default;

// Nulls the pointer that every aliveToken holder shares, so sinks see null from here on.
FramedSource::~FramedSource() {
    *m_alive = nullptr;
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterFunc,
                                void* afterClientData, onCloseFunc* closeFunc, void* closeClientData,
                                moreRoomFunc* moreRoom) {
    // A request made while one is pending is dropped; the first request's buffer and callbacks
    // stay.
    if (m_isCurrentlyAwaitingData)
        return;
    fTo = to;
    fMaxSize = maxSize;
    // Result fields are zeroed, so a subclass that sets only some of them reports zeros for the
    // rest.
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fDurationInMicroseconds = 0;
    m_afterGettingFunc = afterFunc;
    m_afterGettingClientData = afterClientData;
    m_onCloseFunc = closeFunc;
    m_onCloseClientData = closeClientData;
    m_moreRoomFunc = moreRoom;
    m_isCurrentlyAwaitingData = true;
    doGetNextFrame();
}

void FramedSource::stopGettingFrames() {
    m_isCurrentlyAwaitingData = false;
    m_afterGettingFunc = nullptr;
    m_onCloseFunc = nullptr;
    m_moreRoomFunc = nullptr;
    doStopGettingFrames();
}

void FramedSource::afterGetting(FramedSource* source) {
    // The flag is cleared before the callback so the reader can ask for the next frame from inside
    // it.
    source->m_isCurrentlyAwaitingData = false;
    if (source->m_afterGettingFunc)
        source->m_afterGettingFunc(source->m_afterGettingClientData, source->fFrameSize,
                                   source->fNumTruncatedBytes, source->fPresentationTime,
                                   source->fDurationInMicroseconds);
}

bool FramedSource::makeRoomFor(unsigned size) {
    if (size <= fMaxSize)
        return true;
    if (!m_moreRoomFunc)
        return false;
    // The reader is called with the after-getting client data; there is no separate client data
    // for this callback.
    unsigned char* to = m_moreRoomFunc(m_afterGettingClientData, size);
    if (!to)
        return false;
    fTo = to;
    fMaxSize = size;
    return true;
}

void FramedSource::handleClosure() {
    m_isCurrentlyAwaitingData = false;
    // The callback is taken and cleared before it runs, so a nested handleClosure inside it calls
    // nothing.
    onCloseFunc* f = m_onCloseFunc;
    m_onCloseFunc = nullptr;
    if (f)
        f(m_onCloseClientData);
}

bool MediaSink::startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData) {
    if (fSource != nullptr)
        return false;
    fSource = &source;
    m_sourceAlive = source.aliveToken();
    m_afterFunc = afterFunc;
    m_afterClientData = afterClientData;
    return continuePlaying();
}

FramedSource* MediaSink::_LiveSource() const {
    // Null once the source's destructor has cleared the shared pointer.
    std::shared_ptr<FramedSource*> alive = m_sourceAlive.lock();
    return alive ? *alive : nullptr;
}

void MediaSink::stopPlaying() {
    if (FramedSource* s = _LiveSource())
        s->stopGettingFrames();
    nextTask().cancel();
    fSource = nullptr;
    m_afterFunc = nullptr;
}

MediaSink::~MediaSink() {
    if (FramedSource* s = _LiveSource())
        s->stopGettingFrames();
}

void MediaSink::onSourceClosure(void* clientData) {
    static_cast<MediaSink*>(clientData)->onSourceClosure();
}

// fSource and the callback are cleared before it runs, so the callback may start playing again.
void MediaSink::onSourceClosure() {
    nextTask().cancel();
    fSource = nullptr;
    afterPlayingFunc* f = m_afterFunc;
    m_afterFunc = nullptr;
    if (f)
        f(m_afterClientData);
}
