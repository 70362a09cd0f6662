#pragma once
// A runtime for connection tests over loopback: a task manager with one task, a socket manager, timers,
// a rate limiter, and a listener on 127.0.0.1 whose accepted sockets go to OnAccepted.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "NW/NWRateLimiter.h"
#include "NW/NWSockAddr.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"
#include "NW/NWTimer.h"

namespace qvxtest {

class LoopbackRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        taskMgr = new NW::NWTaskMgr;
        ASSERT_EQ(taskMgr->Start(3, 0, 0), 0u);
        task = new NW::NWTask;
        ASSERT_EQ(task->Create(taskMgr, 0), 0u);
        sockMgr = new NW::NWSocketMgr;
        ASSERT_EQ(sockMgr->Init(0), 0u);
        ASSERT_EQ(NW::NWTimerMgr::Create(&timerMgr), 0u);
        limiter = new NW::NWRateLimiter;
        ASSERT_EQ(limiter->Start(taskMgr, timerMgr), 0u);
        ASSERT_EQ(NW::NWSocket::Create(sockMgr, NW::NW_AF_INET, NW::NW_SOCK_TCP, &listener), 0u);
        NW::NWSockAddr a;
        uint8_t lo[4] = {127, 0, 0, 1};
        nw_sockaddr_fromin(&a, lo, 0);
        ASSERT_EQ(listener->Bind(&a, 1), 0u);
        ASSERT_EQ(listener->Listen(0), 0u);
        NW::NWSockAddr bound;
        ASSERT_EQ(listener->GetSockName(&bound), 0u);
        port = nw_sockaddr_getport(&bound);
        ASSERT_EQ(listener->Accept(task, &LoopbackRuntime::_Accepted, this), 0u);
    }
    void TearDown() override {
        listener->Cancel(nullptr, NW::NW_SOCK_CANCEL_ALL);
        NW::NWSocket::Detach(&listener);
        NW::NWSocketMgr::Destroy(&sockMgr);
        NW::NWRateLimiter::Destroy(&limiter);
        NW::NWTimerMgr::Destroy(&timerMgr);
        NW::NWTask::Detach(&task);
        NW::NWTaskMgr::Destroy(&taskMgr);
    }

    // A socket the listener accepted, on the task; the runtime drops its own reference afterwards.
    virtual void OnAccepted(NW::NWSocket* socket) = 0;

    // Up to n bytes (exactly n unless the peer closes or 10 seconds pass).
    static std::vector<uint8_t> RecvN(int fd, size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            uint8_t buf[65536];
            ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    NW::NWTaskMgr* taskMgr = nullptr;
    NW::NWTask* task = nullptr;
    NW::NWSocketMgr* sockMgr = nullptr;
    NW::NWSocket* listener = nullptr;
    NW::NWTimerMgr* timerMgr = nullptr;
    NW::NWRateLimiter* limiter = nullptr;
    uint16_t port = 0;

private:
    static void _Accepted(NW::NWTask*, NW::NWTaskEvent* event) {
        auto* self = static_cast<LoopbackRuntime*>(event->argument);
        auto* ic = static_cast<NW::NWSockICEvent*>(event);
        if (ic->result == 0 && ic->socket) {
            self->OnAccepted(ic->socket);
            NW::NWSocket::Detach(&ic->socket);
            self->listener->Accept(self->task, &LoopbackRuntime::_Accepted, self);
        }
        ic->Free();
    }
};

}  // namespace qvxtest
