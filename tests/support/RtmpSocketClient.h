#pragma once
// A blocking RTMP client over a real loopback socket, built on RtmpPeer: handshake, connect, commands
// and waiting for the server's messages with a time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/RtmpPeer.h"

namespace qvxtest {

using namespace std::chrono_literals;

// A connected socket; with receiveBuffer, its receive buffer is that small from the start (the window it
// offers stays small, so that what it does not read waits at the sender).
inline int Dial(uint16_t port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Bytes that arrive within the time; stops early at EOF.
inline std::vector<uint8_t> RecvFor(int fd, std::chrono::milliseconds wait, size_t want = SIZE_MAX, bool* eof = nullptr) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            break;
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
        if (n <= 0) {
            if (eof)
                *eof = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// A client connection: handshake, connect, and reading messages.
struct Client {
    qvxtest::RtmpPeer peer;
    int fd = -1;
    ~Client() {
        if (fd >= 0)
            close(fd);
    }
    bool Handshake(uint16_t port, int receiveBuffer = 0) {
        fd = Dial(port, receiveBuffer);
        if (fd < 0 || !SendAll(fd, peer.Hello()))
            return false;
        std::vector<uint8_t> s = RecvFor(fd, 5s, 1 + 2 * 1536);
        if (s.size() != 1 + 2 * 1536)
            return false;
        return SendAll(fd, peer.Answer(s));
    }
    // Waits for a message matching the test, reading more as it arrives: returns as soon as one has come,
    // even one read together with the end of the connection (null, with *eof set, when the end came
    // without one).
    const qvxtest::PeerMessage* WaitFor(const std::function<bool(const qvxtest::PeerMessage&)>& match,
                                        std::chrono::milliseconds wait = 5s, bool* eof = nullptr) {
        const auto end = std::chrono::steady_clock::now() + wait;
        size_t seen = 0;
        bool closed = false;
        for (;;) {
            auto& got = peer.Received();
            for (; seen < got.size(); ++seen)
                if (match(got[seen]))
                    return &got[seen];
            if (closed) {
                if (eof)
                    *eof = true;
                return nullptr;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            uint8_t buf[65536];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                closed = true;
            else
                peer.Take(std::vector<uint8_t>(buf, buf + n));
        }
    }
    std::string Connect(uint16_t port, const char* app = "live") {
        if (!Handshake(port) || !SendAll(fd, peer.Connect(app)))
            return "";
        const qvxtest::PeerMessage* m = WaitFor([](const qvxtest::PeerMessage& m) { return m.name == "_result"; });
        return m ? m->InfoString("clientid") : "";
    }
    // True when the server closes the socket within the time.
    bool ClosedWithin(std::chrono::milliseconds wait) {
        bool eof = false;
        WaitFor([](const qvxtest::PeerMessage&) { return false; }, wait, &eof);
        return eof;
    }
};

template <class F>
inline bool Eventually(F f, std::chrono::milliseconds wait = 5s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

}  // namespace qvxtest
